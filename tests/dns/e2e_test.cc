// The mesh DNS server inside a running qmrd joined to a coordination server, asked with
// dig, and `qmr dns` asking the same daemon through its local API.
#include <gtest/gtest.h>

#include <filesystem>

#include "dns/ldns_include.h"
#include "dns_testing.h"
#include "support/support.h"

namespace qmr::dns {
namespace {

using namespace std::chrono_literals;
using qmr::testing::BinaryPath;
using qmr::testing::Process;

constexpr char kAuthKey[] = "dns-e2e-key-0001";

class MeshDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    int coord_port = qmr::testing::FreeTcpPort();
    coord_url = "http://127.0.0.1:" + std::to_string(coord_port);
    coord = std::make_unique<Process>(Process::Options{
        .argv = {BinaryPath("qmr-coord"), "-listen", "127.0.0.1:" + std::to_string(coord_port), "-data",
                 (dir.path() / "coord").string(), "-authkey", std::string(kAuthKey) + " user=Lab_Team"}});
    ASSERT_TRUE(coord->WaitForStderr("qmr-coord listening")) << coord->Stderr();

    dns_port = qmr::testing::FreeUdpPort();
    alpha = StartNode("alpha", "Alpha Box", {"-dns-addr", "127.0.0.1:" + std::to_string(dns_port)});
    beta = StartNode("beta", "beta", {});
    ASSERT_TRUE(alpha->WaitForStderr("VerirAZO server listening")) << alpha->Stderr();
    // Ready once alpha's zone holds beta, which comes with a network map.
    ASSERT_TRUE(qmr::testing::WaitUntil(
        [&] { return testing::Dig(dns_port, {"beta.lab-team.qmr.internal", "A"}, 1).answers.size() == 1; }, 30s))
        << alpha->Stderr();
  }

  std::unique_ptr<Process> StartNode(const std::string& dirname, const std::string& hostname,
                                     std::vector<std::string> extra) {
    auto state = dir.path() / dirname;
    std::filesystem::create_directories(state);
    std::vector<std::string> argv = {BinaryPath("qmrd"), "-engine", "stub", "-coord", coord_url, "-authkey", kAuthKey,
                                     "-state", state.string(), "-hostname", hostname,
                                     "-port", std::to_string(qmr::testing::FreeUdpPort()),
                                     "-socket", (state / "qmrd.sock").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(Process::Options{.argv = argv, .unset_env = {"QMR_COORD", "QMR_AUTHKEY"}});
  }

  qmr::testing::RunResult Qmr(std::vector<std::string> args) {
    args.insert(args.begin(), BinaryPath("qmr"));
    return qmr::testing::RunProgram(
        {.argv = args, .env = {{"QMR_SOCKET", (dir.path() / "alpha" / "qmrd.sock").string()}, {"QMR_LANG", "en"}}});
  }

  qmr::testing::TempDir dir;
  std::string coord_url;
  int dns_port = 0;
  std::unique_ptr<Process> coord, alpha, beta;
};

TEST_F(MeshDNS, AnswersMeshNamesWithAuthority) {
  auto beta_a = testing::Dig(dns_port, {"BETA.Lab-Team.qmr.internal", "A"});
  ASSERT_EQ(beta_a.answers.size(), 1u) << beta_a.raw;
  EXPECT_EQ(beta_a.status, "NOERROR");
  EXPECT_EQ(beta_a.flags, (std::set<std::string>{"qr", "aa"}));  // RD asked by dig, not echoed; no upstreams
  EXPECT_TRUE(beta_a.answers[0].starts_with("BETA.Lab-Team.qmr.internal. 300 IN A ")) << beta_a.answers[0];
  std::string beta_ip = beta_a.answers[0].substr(beta_a.answers[0].rfind(' ') + 1);

  // The own node is in the zone as well; the device label comes from the host name.
  auto self = testing::Dig(dns_port, {"alpha-box.lab-team.qmr.internal.", "A"});
  ASSERT_EQ(self.answers.size(), 1u) << self.raw;
  EXPECT_NE(self.answers[0].substr(self.answers[0].rfind(' ') + 1), beta_ip);

  struct Case {
    std::vector<std::string> args;
    std::string status;
    size_t answers;
  } cases[] = {
      {{"beta.lab-team.qmr.internal", "MX"}, "NOERROR", 0},
      {{"nobody.lab-team.qmr.internal", "MX"}, "NXDOMAIN", 0},
      {{"qmr.internal", "A"}, "NXDOMAIN", 0},
      {{"www.example.com", "A"}, "NXDOMAIN", 0},
  };
  for (const auto& c : cases) {
    auto r = testing::Dig(dns_port, c.args);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.answers.size(), c.answers) << r.raw;
    EXPECT_EQ(r.flags, (std::set<std::string>{"qr", "aa"})) << r.raw;  // RA clear: no upstreams
  }

  // Two questions: only the first is answered.
  auto reply = testing::Exchange(dns_port,
                                 testing::BuildQuery("beta.lab-team.qmr.internal.", LDNS_RR_TYPE_A, 0x0A0B, true,
                                                     {{"alpha-box.lab-team.qmr.internal.", LDNS_RR_TYPE_A}}),
                                 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(((*reply)[4] << 8) | (*reply)[5], 1);  // QDCOUNT
  EXPECT_EQ(((*reply)[6] << 8) | (*reply)[7], 1);  // ANCOUNT

  // qmr dns resolves the same name through the local API, case and final dot aside.
  auto q = Qmr({"dns", "Beta.Lab-Team.qmr.internal."});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, beta_ip + "\n");
  auto missing = Qmr({"dns", "nobody.lab-team.qmr.internal"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qmr: nobody.lab-team.qmr.internal not found\n");
}

}  // namespace
}  // namespace qmr::dns
