// The control client against the real coordination server: enrolment with a proof of
// possession, signed peer credentials, long polls and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "control/client.h"
#include "sign/sign.h"
#include "support/support.h"
#include "control/test_server.h"
#include "types/key.h"

namespace qmr::control {
namespace {

using qmr::testing::BinaryPath;
using qmr::testing::Process;

// The server is started with this enrolment key and clients send it; a node built with another key
// is refused.
constexpr const char* kAuthKey = "e2e-enrolment-key-7f3a";

class CoordE2ETest : public ::testing::Test {
 protected:
  // Starts qmr-coord on a free port with a fresh data directory, creates its signing key, and sets
  // a one-second poll time-out so idle polls return quickly; the test is skipped when the binary
  // is not built.
  void SetUp() override {
    const std::string bin = BinaryPath("qmr-coord");
    if (!std::filesystem::exists(bin)) GTEST_SKIP() << "qmr-coord is not built";
    port_ = qmr::testing::FreeTcpPort();
    const std::string signingKey = (dir_.path() / "authority.key").string();
    coord_ = std::make_unique<Process>(Process::Options{
        .argv = {bin, "-listen", "127.0.0.1:" + std::to_string(port_), "-data", (dir_.path() / "data").string(),
                 "-authkey", kAuthKey, "-signing-key", signingKey, "-create-signing-key", "-poll-timeout", "1"},
        .env = {},
        .unset_env = {},
        .stdin_data = {}});
    // Requests are sent only after the server prints that it is listening on stderr.
    ASSERT_TRUE(coord_->WaitForStderr("qmr-coord listening")) << coord_->Stderr();

    // The binary is run a second time to print the public authority key, which is used to check
    // the peer signatures.
    auto printed = qmr::testing::RunProgram(
        Process::Options{.argv = {bin, "-signing-key", signingKey, "-print-authority-key"}, .env = {}, .unset_env = {},
                         .stdin_data = {}});
    ASSERT_EQ(printed.status, 0) << printed.err;
    // The printed key is trimmed of white space before it is parsed.
    auto key = sign::ParsePublicKey(base::TrimSpace(printed.out));
    ASSERT_TRUE(key) << key.error().text();
    authority_ = *key;
  }

  // The URL ends with a slash, which the client trims before adding each path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  struct Node {
    types::Key priv;
    std::unique_ptr<Client> client;
  };
  // Each node gets a new key and its own client with a ten-second time limit.
  Node newNode(std::string authKey = kAuthKey) {
    Node n{*types::GenerateKey(), std::make_unique<Client>(url(), std::move(authKey),
                                                           HTTPOptions{.timeLimit = std::chrono::seconds(10),
                                                                       .caFile = {},
                                                                       .proxy = ProxySettings{}})};
    n.client->SetNodeKey(n.priv);
    return n;
  }
  static types::RegisterRequest registration(const Node& n, std::string hostname) {
    types::RegisterRequest req;
    req.NodeKey = n.priv.PublicKey();
    req.Hostname = std::move(hostname);
    req.Role = "plain";
    req.Endpoints = {"127.0.0.1:41641"};
    return req;
  }

  qmr::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> coord_;
  sign::Bytes authority_;
};

TEST_F(CoordE2ETest, EnrolPollAndVerifyPeers) {
  const auto ctx = base::Context::Background();
  Node a = newNode();
  auto regA = a.client->Register(ctx, registration(a, "alpha"));
  ASSERT_TRUE(regA) << regA.error().text();
  EXPECT_FALSE(regA->NodeID.empty());
  EXPECT_FALSE(a.client->Token().empty());
  // The server echoes the node's public key as Self in the netmap.
  EXPECT_EQ(regA->Netmap.Self.Key, a.priv.PublicKey());
  ASSERT_NE(regA->Netmap.Version, 0u);

  Node b = newNode();
  auto regB = b.client->Register(ctx, registration(b, "bravo"));
  ASSERT_TRUE(regB) << regB.error().text();
  // B's first map holds A as its only peer, signed by the authority.
  ASSERT_EQ(regB->Netmap.Peers.size(), 1u);
  const types::Node& peerA = regB->Netmap.Peers[0];
  EXPECT_EQ(peerA.Key, a.priv.PublicKey());
  EXPECT_TRUE(sign::Verify(authority_, peerA.Sig, peerA));
  types::Node forged = peerA;
  forged.Name = "mallory";
  // The signature covers the name, so changing Name alone makes verification fail.
  EXPECT_FALSE(sign::Verify(authority_, forged.Sig, forged));

  // A's poll from its first map sees B, with a valid credential.
  auto poll = a.client->Poll(ctx, regA->NodeID, regA->Netmap.Version, {"127.0.0.1:41641"}, {});
  ASSERT_TRUE(poll) << poll.error().text();
  ASSERT_TRUE(poll->Changed);
  ASSERT_EQ(poll->Netmap.Peers.size(), 1u);
  EXPECT_EQ(poll->Netmap.Peers[0].Key, b.priv.PublicKey());
  EXPECT_TRUE(sign::Verify(authority_, poll->Netmap.Peers[0].Sig, poll->Netmap.Peers[0]));

  // Nothing new: the server holds the poll for its time-out and answers unchanged.
  auto idle = a.client->Poll(ctx, regA->NodeID, poll->Netmap.Version, {"127.0.0.1:41641"}, {});
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_FALSE(idle->Changed);

  // A second registration of the same node keeps its identity.
  auto again = a.client->Register(ctx, registration(a, "alpha"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->NodeID, regA->NodeID);
}

TEST_F(CoordE2ETest, UnknownEnrolmentKeyIsAnAPIError) {
  Node n = newNode("not-a-key");
  auto r = n.client->Register(base::Context::Background(), registration(n, "intruder"));
  ASSERT_FALSE(r);
  // A refused enrolment key comes back as an APIError with a 4xx status and a non-empty code.
  const APIError* api = r.error().Detail<APIError>();
  ASSERT_NE(api, nullptr) << r.error().text();
  EXPECT_GE(api->Status, 400);
  EXPECT_LT(api->Status, 500);
  EXPECT_FALSE(api->Code.empty());
  EXPECT_TRUE(base::HasPrefix(r.error().text(), "coord error ")) << r.error().text();
  // The rejected key is not repeated in the error text.
  EXPECT_EQ(r.error().text().find("not-a-key"), std::string::npos);
}

}  // namespace
}  // namespace qmr::control

namespace qmr::control {
namespace {

// qmr-coord serving HTTPS with a certificate given by flags: the client enrols when it
// trusts that certificate and refuses the server when it does not.
TEST(CoordTLSTest, EnrolsOverTLSWithTheServersCertificate) {
  // This test does not use the fixture because the server needs TLS flags and no signing key.
  const std::string bin = BinaryPath("qmr-coord");
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "qmr-coord is not built";
  qmr::testing::TempDir dir;
  // The certificate is for "localhost", so the URL below uses that name for the host check.
  const auto cert = qmr::control::testing::MakeSelfSigned("localhost");
  const auto certFile = dir.path() / "cert.pem";
  const auto keyFile = dir.path() / "key.pem";
  qmr::testing::WriteFile(certFile, cert.certPEM);
  qmr::testing::WriteFile(keyFile, cert.keyPEM);
  const int port = qmr::testing::FreeTcpPort();
  Process coord(Process::Options{
      .argv = {bin, "-listen", "127.0.0.1:" + std::to_string(port), "-data", (dir.path() / "data").string(), "-authkey",
               kAuthKey, "-tls-cert", certFile.string(), "-tls-key", keyFile.string(), "-poll-timeout", "1"},
      .env = {},
      .unset_env = {},
      .stdin_data = {}});
  ASSERT_TRUE(coord.WaitForStderr("qmr-coord listening")) << coord.Stderr();

  const std::string url = "https://localhost:" + std::to_string(port);
  // Each call builds a new client and node key that trust only the CA file given.
  auto registerWith = [&](std::string caFile) {
    auto priv = *types::GenerateKey();
    Client client(url, kAuthKey,
                  HTTPOptions{.timeLimit = std::chrono::seconds(10), .caFile = std::move(caFile), .proxy = ProxySettings{}});
    client.SetNodeKey(priv);
    types::RegisterRequest req;
    req.NodeKey = priv.PublicKey();
    req.Hostname = "tls-node";
    req.Role = "plain";
    return client.Register(base::Context::Background(), req);
  };
  // The self-signed certificate is its own issuer, so giving its file as the CA makes the client
  // trust it.
  auto trusted = registerWith(certFile.string());
  ASSERT_TRUE(trusted) << trusted.error().text() << "\n" << coord.Stderr();
  EXPECT_FALSE(trusted->NodeID.empty());
  // Self.Name in the answer is the hostname sent in the registration.
  EXPECT_EQ(trusted->Netmap.Self.Name, "tls-node");

  auto untrusted = registerWith("");  // system roots do not know the test certificate
  EXPECT_FALSE(untrusted);
}

}  // namespace
}  // namespace qmr::control
