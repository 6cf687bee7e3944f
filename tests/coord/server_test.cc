// qmr-coord as a process on loopback: enrolment, refusals, long polls, restarts and
// signed credentials, spoken to over plain HTTP/1.1.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <future>

#include "base/strings.h"
#include "pop/pop.h"
#include "sign/sign.h"
#include "support/support.h"
#include "types/records.h"

namespace qmr::coord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using qmr::testing::Process;

// These keys are handed to the process through -authkey flags in Start, the first with a tag and
// user.
constexpr char kKey[] = "integration-key-1";
constexpr char kOnceKey[] = "integration-once-1";

// status is -1 when the response could not be read, with the error text in body.
struct Reply {
  int status = 0;
  std::string body;
};

// Post sends one request on a fresh connection and gives the status and body.
Reply Send(int port, http::verb method, const std::string& target, const std::string& body) {
  // Each call uses its own io_context and connection, so requests never share a socket.
  asio::io_context io;
  beast::tcp_stream stream(io);
  // This connect overload throws on failure instead of returning an error.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  // 11 selects HTTP/1.1.
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (method == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // prepare_payload sets Content-Length from the body, including 0 for GET.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The body limit is raised well above the parser default so large maps are read whole.
  parser.body_limit(64 << 20);
  beast::error_code ec;
  // Read errors come back as a Reply rather than an exception, so a test can assert on a dropped
  // connection.
  http::read(stream, buf, parser, ec);
  if (ec) return Reply{-1, ec.message()};
  return Reply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

types::ErrorResponse ErrorOf(const Reply& r) {
  types::ErrorResponse e;
  // A parse failure marks the test failed and returns a default ErrorResponse.
  EXPECT_TRUE(types::FromJSON(r.body, &e)) << r.body;
  return e;
}

class CoordServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = qmr::testing::BinaryPath("qmr-coord");
    // The coordinator binary must already be built.
    ASSERT_TRUE(std::filesystem::exists(bin_)) << bin_;
    // The signing key path lives in the temporary directory, so every Start reuses the same
    // authority key.
    signing_key_ = (dir_.path() / "authority.key").string();
    Start();
  }

  // Start may be called again after Stop. It picks a new port but keeps the data directory and
  // signing key, which is what the restart test relies on.
  void Start() {
    port_ = qmr::testing::FreeTcpPort();
    coord_ = std::make_unique<Process>(Process::Options{
        .argv = {bin_, "-listen", "127.0.0.1:" + std::to_string(port_), "-data", (dir_.path() / "data").string(),
                 "-authkey", std::string(kKey) + " tags=tag:web user=alice", "-authkey",
                 std::string(kOnceKey) + " single-use", "-relay", "127.0.0.1:3478|obfs|s3cret", "-signing-key",
                 signing_key_, "-create-signing-key", "-poll-timeout", "20", "-verbose"}});
    // Requests are only sent once the process reports it is listening.
    ASSERT_TRUE(coord_->WaitForStderr("qmr-coord listening")) << coord_->Stderr();
    auto key = Get("/v1/coordkey");
    ASSERT_EQ(key.status, 200);
    types::CoordKeyResponse ck;
    ASSERT_TRUE(types::FromJSON(key.body, &ck));
    // The coordinator key is fetched on every start because Prove binds proofs to it.
    coord_pub_ = *types::ParseKey(ck.PublicKey);
  }

  Reply Get(const std::string& path) { return Send(port_, http::verb::get, path, ""); }
  Reply Post(const std::string& path, const std::string& body) { return Send(port_, http::verb::post, path, body); }

  types::RegisterRequest Registration(const types::Key& priv, const std::string& host, std::string authkey = kKey) {
    types::RegisterRequest req;
    req.AuthKey = std::move(authkey);
    req.NodeKey = priv.PublicKey();
    req.Hostname = host;
    req.Role = "plain";
    req.Endpoints = {"127.0.0.1:41641"};
    // The process checks proof time against its own clock, so the proof uses the real system time
    // rather than a fixed one.
    Prove(req, priv, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count());
    return req;
  }

  void Prove(types::RegisterRequest& req, const types::Key& priv, int64_t when) {
    req.ProofTime = when;
    auto proof = pop::Prove(pop::Context(when, req.Role, req.AdvertiseRoutes, req.NodeKey), priv, coord_pub_);
    // A failed ASSERT here only leaves Prove; the calling test goes on with the request unproved.
    ASSERT_TRUE(proof);
    req.Proof.assign(proof->begin(), proof->end());
  }

  // Failures are recorded with EXPECT, and whatever parsed is still returned.
  types::RegisterResponse MustRegister(const types::RegisterRequest& req) {
    auto r = Post("/v1/register", types::ToJSON(req));
    EXPECT_EQ(r.status, 200) << r.body;
    types::RegisterResponse out;
    EXPECT_TRUE(types::FromJSON(r.body, &out)) << r.body;
    return out;
  }

  types::PollResponse Poll(const std::string& id, const std::string& token, uint64_t known, int* status = nullptr) {
    types::PollRequest p;
    p.NodeID = id;
    p.SessionToken = token;
    p.KnownVersion = known;
    p.Endpoints = {"127.0.0.1:41641"};
    auto r = Post("/v1/poll", types::ToJSON(p));
    if (status) *status = r.status;
    types::PollResponse out;
    // Bodies are parsed only on 200; callers that pass status check refusals themselves.
    if (r.status == 200) {
      EXPECT_TRUE(types::FromJSON(r.body, &out)) << r.body;
    }
    return out;
  }

  qmr::testing::TempDir dir_;
  std::string bin_, signing_key_;
  int port_ = 0;
  std::unique_ptr<Process> coord_;
  types::Key coord_pub_;
};

TEST_F(CoordServerTest, EnrolsWithAuthKeyAndProof) {
  auto priv = *types::GenerateKey();
  auto req = Registration(priv, "Office PC");
  req.Tags = {"tag:admin"};  // asked for, not granted: tags come from the auth key
  auto reg = MustRegister(req);
  ASSERT_FALSE(reg.NodeID.empty());
  EXPECT_FALSE(reg.SessionToken.empty());
  const auto& self = reg.Netmap.Self;
  EXPECT_EQ(self.ID, reg.NodeID);
  // "Office PC" comes back lowercased with the space turned into a hyphen.
  EXPECT_EQ(self.Name, "office-pc");
  EXPECT_EQ(self.User, "alice");
  EXPECT_EQ(self.Key, priv.PublicKey());
  EXPECT_EQ(self.Tags, std::vector<std::string>{"tag:web"});
  ASSERT_EQ(self.MeshIPs.size(), 2u);
  EXPECT_TRUE(netaddr::ParsePrefix("100.64.0.0/10")->Contains(self.MeshIPs[0])) << self.MeshIPs[0].String();
  // The second mesh address is IPv6 with first byte 0xfd, a unique local address.
  EXPECT_EQ(self.MeshIPs[1].As16()[0], 0xfd);
  // AllowedIPs of a plain node are just its two mesh addresses as host prefixes.
  EXPECT_EQ(self.AllowedIPs, (std::vector<std::string>{self.MeshIPs[0].String() + "/32", self.MeshIPs[1].String() + "/128"}));
  EXPECT_TRUE(self.Online);
  EXPECT_GT(reg.Netmap.Version, 0u);
  EXPECT_EQ(reg.Netmap.Relays, std::vector<std::string>{"127.0.0.1:3478|obfs|s3cret"});
  // Neither auth keys nor tokens reach the log.
  EXPECT_EQ(coord_->Stderr().find(kKey), std::string::npos);
  EXPECT_EQ(coord_->Stderr().find(reg.SessionToken), std::string::npos);
  // The secret part of the relay string is also kept out of the log.
  EXPECT_EQ(coord_->Stderr().find("s3cret"), std::string::npos);
}

TEST_F(CoordServerTest, RefusesBadRegistrationsWithoutCrashing) {
  auto priv = *types::GenerateKey();
  auto other = *types::GenerateKey();
  // The single-use key is spent by a first node.
  MustRegister(Registration(other, "first", kOnceKey));

  auto wrong_proof = Registration(priv, "n");
  // Flipping one bit breaks the proof while every other field stays valid.
  wrong_proof.Proof[0] ^= 1;
  auto stale = Registration(priv, "n");
  // Re-proved one hour before the current time, outside the freshness window.
  Prove(stale, priv, stale.ProofTime - 3600);
  auto no_proof = Registration(priv, "n");
  no_proof.Proof.clear();
  no_proof.ProofTime = 0;
  auto bad_role = Registration(priv, "n");
  bad_role.Role = "gateway";
  // Re-proving binds the unknown role, so the refusal is invalid_role, not invalid_proof.
  Prove(bad_role, priv, bad_role.ProofTime);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"wrong proof", types::ToJSON(wrong_proof), 401, "invalid_proof"},
      {"stale proof time", types::ToJSON(stale), 401, "stale_proof"},
      {"missing proof", types::ToJSON(no_proof), 401, "invalid_proof"},
      {"unknown auth key", types::ToJSON(Registration(priv, "n", "no-such-key-1")), 401, "invalid_auth_key"},
      {"spent single-use key", types::ToJSON(Registration(priv, "n", kOnceKey)), 401, "auth_key_spent"},
      {"unknown role", types::ToJSON(bad_role), 400, "invalid_role"},
      {"malformed JSON", "{\"nodeKey\": ", 400, "invalid_json"},
      {"not an object", "[1,2]", 400, "invalid_json"},
      {"wrong field type", "{\"nodeKey\": 5}", 400, "invalid_request"},
      {"oversized body", "{\"hostname\":\"" + std::string(70000, 'a') + "\"}", 413, "request_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/v1/register", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto e = ErrorOf(r);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_FALSE(e.Message.empty());
  }
  int status = 0;
  // A poll with an unknown node ID and token is refused as unauthenticated.
  Poll("n0000", "not-a-token", 0, &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Get("/nowhere").status, 404);
  // The register route exists but only for POST, hence 405.
  EXPECT_EQ(Get("/v1/register").status, 405);
  EXPECT_EQ(Get("/healthz").status, 200);
  // The process survived every malformed request.
  EXPECT_TRUE(coord_->Running());
  // A refused node key got nothing: it can still enrol properly.
  MustRegister(Registration(priv, "n"));
}

TEST_F(CoordServerTest, LongPollWakesOnAnotherNodesChange) {
  auto a = MustRegister(Registration(*types::GenerateKey(), "alpha"));
  uint64_t known = a.Netmap.Version;

  auto started = std::chrono::steady_clock::now();
  // The poll runs on another thread because the server holds it open until the map changes or the
  // 20 s timeout ends.
  auto waiting = std::async(std::launch::async, [&] { return Poll(a.NodeID, a.SessionToken, known); });
  // Still pending after 300 ms shows the server is holding the poll.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "poll answered at once";
  auto changed_at = std::chrono::steady_clock::now();
  // Registering beta raises the version and should wake a's poll.
  auto b = MustRegister(Registration(*types::GenerateKey(), "beta"));
  auto res = waiting.get();
  auto woke_after = std::chrono::steady_clock::now() - changed_at;
  EXPECT_TRUE(res.Changed);
  EXPECT_GT(res.Netmap.Version, known);
  ASSERT_EQ(res.Netmap.Peers.size(), 1u);
  EXPECT_EQ(res.Netmap.Peers[0].ID, b.NodeID);
  // The poll timeout is 20 s: an answer well before it came from the wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::printf("poll woken %lld ms after the change\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(woke_after).count()));

  // An old known version is answered at once.
  auto old = Poll(a.NodeID, a.SessionToken, 1);
  EXPECT_TRUE(old.Changed);
}

TEST_F(CoordServerTest, StateSurvivesRestart) {
  auto pa = *types::GenerateKey();
  auto a = MustRegister(Registration(pa, "alpha"));
  auto b = MustRegister(Registration(*types::GenerateKey(), "alpha"));
  // A second node asking for "alpha" gets the name with a "-2" suffix.
  EXPECT_EQ(b.Netmap.Self.Name, "alpha-2");
  uint64_t before = b.Netmap.Version;

  // A clean stop is expected to exit with status 0.
  ASSERT_EQ(coord_->Stop(), 0) << coord_->Stderr();
  Start();

  // Re-registration with the session token alone (no auth key) keeps identity and addresses.
  auto again = Registration(pa, "alpha", "");
  again.SessionToken = a.SessionToken;
  auto a2 = MustRegister(again);
  EXPECT_EQ(a2.NodeID, a.NodeID);
  EXPECT_EQ(a2.Netmap.Self.MeshIPs, a.Netmap.Self.MeshIPs);
  EXPECT_EQ(a2.Netmap.Self.Name, "alpha");
  EXPECT_GT(a2.Netmap.Version, before);
  ASSERT_EQ(a2.Netmap.Peers.size(), 1u);
  EXPECT_EQ(a2.Netmap.Peers[0].ID, b.NodeID);
  EXPECT_FALSE(a2.Netmap.Peers[0].Online);  // not seen since the restart
  // The token it used is replaced; the new one polls.
  int status = 0;
  // Asking with a version one below the current one gets an immediate answer instead of a long
  // poll.
  Poll(a2.NodeID, a2.SessionToken, a2.Netmap.Version - 1, &status);
  EXPECT_EQ(status, 200);
}

TEST_F(CoordServerTest, CredentialsVerifyWithAuthorityKey) {
  // Run with the same key file, the binary prints the authority public key and exits.
  auto printed = qmr::testing::RunProgram(
      Process::Options{.argv = {bin_, "-signing-key", signing_key_, "-print-authority-key"}});
  ASSERT_EQ(printed.status, 0) << printed.err;
  auto authority = sign::ParsePublicKey(base::TrimSpace(printed.out));
  ASSERT_TRUE(authority) << printed.out;

  auto subnet_priv = *types::GenerateKey();
  auto subnet = Registration(subnet_priv, "router");
  subnet.Role = "subnet-router";
  subnet.AdvertiseRoutes = {"10.1.0.0/16", "192.168.7.1/24"};
  Prove(subnet, subnet_priv, subnet.ProofTime);
  MustRegister(subnet);
  auto exit_priv = *types::GenerateKey();
  auto exit = Registration(exit_priv, "exit");
  exit.Role = "exit";
  Prove(exit, exit_priv, exit.ProofTime);
  auto reg = MustRegister(exit);

  ASSERT_TRUE(sign::Verify(*authority, reg.Netmap.Self.Sig, reg.Netmap.Self));
  ASSERT_EQ(reg.Netmap.Peers.size(), 1u);
  auto peer = reg.Netmap.Peers[0];
  EXPECT_TRUE(sign::Verify(*authority, peer.Sig, peer));
  // Routes follow the peer's two mesh addresses in AllowedIPs, hence indexes 2 and 3.
  EXPECT_EQ(peer.AllowedIPs[2], "10.1.0.0/16");
  EXPECT_EQ(peer.AllowedIPs[3], "192.168.7.0/24");
  auto& self_allowed = reg.Netmap.Self.AllowedIPs;
  // The exit node's own AllowedIPs end with both default routes.
  EXPECT_EQ(std::vector<std::string>(self_allowed.begin() + 2, self_allowed.end()),
            (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  peer.Name = "impostor";
  // Changing any signed field after signing must make verification fail.
  EXPECT_FALSE(sign::Verify(*authority, peer.Sig, peer));
}

}  // namespace
}  // namespace qmr::coord
