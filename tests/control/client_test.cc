/*
 * Tests control::Client against a local TestServer that records each request. CoordFixture routes
 * by path: /v1/coordkey answers with the public half of a fresh key pair unless coordKeyReply
 * replaces it, while /v1/register and /v1/poll return the scriptable registerReply and pollReply.
 * route reads these fields at request time, so a test may change an answer between calls. The
 * tests then inspect the recorded requests to check key caching, the proof of possession, URL
 * joining, error mapping to APIError, session token handling, the response size limit, the time
 * limit and cancellation.
 */
#include "control/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "control/test_server.h"
#include "pop/pop.h"
#include "support/support.h"
#include "types/records.h"

namespace qmr::control {
namespace {

using testing::Recorded;
using testing::Reply;
using testing::TestServer;

constexpr const char* kAuthKey = "auth-secret-0123";

// CoordFixture answers the key fetch with a real key pair and lets each test script the
// register and poll answers.
class CoordFixture : public ::testing::Test {
 protected:
  // Fresh node and coord keys are generated for each test, and the server sends every request to
  // route.
  CoordFixture()
      : coordPriv_(*types::GenerateKey()),
        nodePriv_(*types::GenerateKey()),
        server_([this](const Recorded& r) { return route(r); }) {}

  Reply route(const Recorded& r) {
    if (r.target == "/v1/coordkey") {
      if (coordKeyReply) return *coordKeyReply;
      return Reply{.status = 200, .body = types::ToJSON(types::CoordKeyResponse{coordPriv_.PublicKey().String()})};
    }
    if (r.target == "/v1/register") return registerReply;
    if (r.target == "/v1/poll") return pollReply;
    return Reply{.status = 404, .body = "not found"};
  }

  // `suffix` is appended to the server URL so the tests can check how the client trims slashes
  // from its base URL.
  std::unique_ptr<Client> newClient(std::string_view suffix = "") {
    auto c = std::make_unique<Client>(server_.url() + std::string(suffix), kAuthKey, HTTPOptions{.proxy = ProxySettings{}});
    c->SetNodeKey(nodePriv_);
    return c;
  }

  // Returns copies of the recorded requests whose target equals `target`, in arrival order.
  std::vector<Recorded> requestsTo(std::string_view target) const {
    std::vector<Recorded> out;
    for (auto& r : server_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  static types::RegisterRequest registration() {
    types::RegisterRequest req;
    req.NodeKey = types::Key();
    req.Hostname = "laptop";
    req.Role = "subnet-router";
    // The routes are listed out of order; the proof checked below is built from them in sorted
    // order.
    req.AdvertiseRoutes = {"10.2.0.0/16", "10.1.0.0/16"};
    return req;
  }

  types::Key coordPriv_;
  types::Key nodePriv_;
  std::optional<Reply> coordKeyReply;
  Reply registerReply{.status = 200, .body = R"({"nodeID":"n1","netmap":{"version":3},"sessionToken":"tok-1"})"};
  Reply pollReply{.status = 200, .body = R"({"changed":false,"netmap":{"version":0}})"};
  // Declared last, so it is built after the keys and replies that route reads, and destroyed
  // before them.
  TestServer server_;
};

TEST_F(CoordFixture, RegisterProvesPossessionAndFetchesTheKeyOnce) {
  // A base URL ending in "//" must still give requests to "/v1/register".
  auto client = newClient("//");
  auto first = client->Register(base::Context::Background(), registration());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->NodeID, "n1");
  EXPECT_EQ(first->Netmap.Version, 3u);
  EXPECT_EQ(client->Token(), "tok-1");
  auto second = client->Register(base::Context::Background(), registration());
  ASSERT_TRUE(second) << second.error().text();

  // The second registration uses the coord key cached from the first, so only one key request is
  // made.
  EXPECT_EQ(requestsTo("/v1/coordkey").size(), 1u);
  auto regs = requestsTo("/v1/register");
  ASSERT_EQ(regs.size(), 2u);
  // One connection carried all three exchanges.
  EXPECT_EQ(server_.connections(), 1);

  for (size_t i = 0; i < regs.size(); ++i) {
    const Recorded& r = regs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    for (const auto& [name, value] : r.headers) {
      // Only these three headers are sent; the auth key and session token travel only in the JSON
      // body.
      EXPECT_TRUE(name == "host" || name == "content-type" || name == "content-length") << name;
    }
    types::RegisterRequest got;
    ASSERT_TRUE(types::FromJSON(r.body, &got));
    EXPECT_EQ(got.AuthKey, kAuthKey);
    // The first registration has no token yet; the second sends "tok-1", taken from the first
    // answer.
    EXPECT_EQ(got.SessionToken, i == 0 ? "" : "tok-1");
    EXPECT_EQ(got.Hostname, "laptop");
    // The proof time must be within 30 seconds of the current Unix time.
    EXPECT_NEAR(static_cast<double>(got.ProofTime), static_cast<double>(base::Time::Now().Unix()), 30);
    // The server's side of the proof: its private key and the node's public key.
    const auto ctx = pop::Context(got.ProofTime, "subnet-router", {"10.1.0.0/16", "10.2.0.0/16"},
                                  nodePriv_.PublicKey());
    // The proof in the request must equal what Prove gives from the coord private key and the node
    // public key.
    auto want = pop::Prove(ctx, coordPriv_, nodePriv_.PublicKey());
    ASSERT_TRUE(want);
    EXPECT_EQ(got.Proof, pop::Bytes(want->begin(), want->end()));
  }
}

TEST_F(CoordFixture, OneSlashBetweenHostAndPath) {
  // Each suffix, none, one or three slashes, leaves baseURL equal to the server URL, so each poll
  // goes to exactly "/v1/poll".
  for (const char* suffix : {"", "/", "///"}) {
    auto client = newClient(suffix);
    EXPECT_EQ(client->baseURL(), server_.url());
    ASSERT_TRUE(client->Poll(base::Context::Background(), "n1", 0, {}, {}));
  }
  auto all = server_.requests();
  // One poll per client and nothing else: a poll does not fetch the coord key.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) EXPECT_EQ(r.target, "/v1/poll");
}

TEST_F(CoordFixture, ErrorAnswers) {
  struct Case {
    const char* name;
    std::optional<Reply> coordKey;
    Reply answer;
    bool viaRegister;
    std::string want;
    int apiStatus;  // 0: no APIError
  };
  // An APIError is produced only for a JSON error body with a non-empty code; any other failing
  // status becomes "coord <path>: status N", and failures while fetching the key are prefixed with
  // "fetch coord key".
  const Case cases[] = {
      {"api error on poll", {}, {.status = 401, .body = R"({"code":"unauthorized","message":"bad auth key"})"}, false,
       "coord error unauthorized (401): bad auth key", 401},
      {"api error on register", {}, {.status = 409, .body = R"({"code":"conflict","message":"key in use"})"}, true,
       "coord error conflict (409): key in use", 409},
      {"not JSON", {}, {.status = 502, .body = "<html>bad gateway</html>"}, false, "coord /v1/poll: status 502", 0},
      {"empty code", {}, {.status = 403, .body = R"({"code":"","message":"no"})"}, true,
       "coord /v1/register: status 403", 0},
      {"key fetch status", Reply{.status = 500, .body = "{}"}, {}, true,
       "fetch coord key: coord /v1/coordkey: status 500", 0},
      {"key not base64", Reply{.status = 200, .body = R"({"publicKey":"%%%"})"}, {}, true,
       "fetch coord key: bad coord key", 0},
      {"key of 31 bytes", Reply{.status = 200, .body = types::ToJSON(types::CoordKeyResponse{base::Base64Encode(std::string(31, 'k'))})},
       {}, true, "fetch coord key: bad coord key", 0},
  };
  for (const auto& c : cases) {
    // Leaving coordKey empty lets route serve the real key; register and poll both get the same
    // scripted answer.
    coordKeyReply = c.coordKey;
    registerReply = c.answer;
    pollReply = c.answer;
    auto client = newClient();
    // A session token is set so the checks at the end can show that neither the token nor the auth
    // key appears in the error text.
    client->SetToken("session-secret");
    base::Error err;
    if (c.viaRegister) {
      auto r = client->Register(base::Context::Background(), registration());
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    } else {
      auto r = client->Poll(base::Context::Background(), "n1", 1, {}, {});
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    }
    EXPECT_EQ(err.text(), c.want) << c.name;
    const APIError* api = err.Detail<APIError>();
    if (c.apiStatus == 0) {
      EXPECT_EQ(api, nullptr) << c.name;
    } else {
      ASSERT_NE(api, nullptr) << c.name;
      EXPECT_EQ(api->Status, c.apiStatus) << c.name;
      EXPECT_EQ(api->Text(), c.want) << c.name;
      // Still found when a caller wraps it.
      EXPECT_EQ(base::Error::Wrap("session", err).Detail<APIError>()->Status, c.apiStatus) << c.name;
    }
    EXPECT_EQ(err.text().find(kAuthKey), std::string::npos) << c.name;
    EXPECT_EQ(err.text().find("session-secret"), std::string::npos) << c.name;
  }
}

TEST_F(CoordFixture, FailedKeyFetchIsRetriedByTheNextRegistration) {
  // A failed key fetch is not cached, so the next registration asks for the key again, which makes
  // two key requests in all.
  coordKeyReply = Reply{.status = 503, .body = ""};
  auto client = newClient();
  ASSERT_FALSE(client->Register(base::Context::Background(), registration()));
  coordKeyReply.reset();
  auto r = client->Register(base::Context::Background(), registration());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(requestsTo("/v1/coordkey").size(), 2u);
}

TEST_F(CoordFixture, AllZeroCoordKeyFailsTheRegistration) {
  // A coord key equal to a default-constructed Key is refused before any registration request is
  // sent.
  coordKeyReply = Reply{.status = 200, .body = types::ToJSON(types::CoordKeyResponse{types::Key().String()})};
  auto client = newClient();
  auto r = client->Register(base::Context::Background(), registration());
  ASSERT_FALSE(r);
  EXPECT_TRUE(requestsTo("/v1/register").empty());
}

TEST_F(CoordFixture, SessionTokenIsAdoptedAndKept) {
  auto client = newClient();
  client->SetToken("persisted");
  // Decodes the session token sent in the i-th recorded poll.
  auto pollToken = [&](size_t i) {
    types::PollRequest got;
    EXPECT_TRUE(types::FromJSON(requestsTo("/v1/poll").at(i).body, &got));
    return got.SessionToken;
  };

  pollReply.body = R"({"changed":false,"netmap":{}})";
  ASSERT_TRUE(client->Poll(base::Context::Background(), "n1", 4, {"192.0.2.1:41641"}, {}));
  // An answer with no sessionToken field leaves the held token as it was.
  EXPECT_EQ(client->Token(), "persisted");
  pollReply.body = R"({"changed":true,"netmap":{"version":5},"sessionToken":"fresh"})";
  auto changed = client->Poll(base::Context::Background(), "n1", 4, {}, {});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(client->Token(), "fresh");
  pollReply.body = R"({"changed":false,"netmap":{},"sessionToken":""})";
  ASSERT_TRUE(client->Poll(base::Context::Background(), "n1", 5, {}, {}));
  // An empty sessionToken also leaves the held token unchanged.
  EXPECT_EQ(client->Token(), "fresh");

  EXPECT_EQ(pollToken(0), "persisted");
  // Each request carries the token held when it was sent: "fresh" arrived only in the answer to
  // the second poll, so the third poll is the first to send it.
  EXPECT_EQ(pollToken(1), "persisted");
  EXPECT_EQ(pollToken(2), "fresh");
  types::PollRequest first;
  ASSERT_TRUE(types::FromJSON(requestsTo("/v1/poll").at(0).body, &first));
  EXPECT_EQ(first.NodeID, "n1");
  EXPECT_EQ(first.AuthKey, kAuthKey);
  EXPECT_EQ(first.KnownVersion, 4u);
  EXPECT_EQ(first.Endpoints, std::vector<std::string>{"192.0.2.1:41641"});

  // A registration answer without a token keeps the current one too.
  registerReply.body = R"({"nodeID":"n1","netmap":{"version":6}})";
  ASSERT_TRUE(client->Register(base::Context::Background(), registration()));
  EXPECT_EQ(client->Token(), "fresh");
}

// pollBody gives a poll answer padded with white space to exactly `size` bytes.
std::string pollBody(size_t size) {
  std::string body = R"({"changed":true,"netmap":{"version":9}})";
  body.append(size - body.size(), ' ');
  return body;
}

TEST_F(CoordFixture, ResponseBodyLimit) {
  auto client = newClient();
  // A body of exactly kMaxResponseBytes is accepted, while one byte more is rejected with the
  // limit, 8388608, in the message.
  pollReply.body = pollBody(kMaxResponseBytes);
  auto atLimit = client->Poll(base::Context::Background(), "n1", 0, {}, {});
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->Netmap.Version, 9u);

  pollReply.body = pollBody(kMaxResponseBytes + 1);
  auto over = client->Poll(base::Context::Background(), "n1", 0, {}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "coord response exceeds 8388608 bytes");

  // The size limit also applies to an error status; the message is the same one, not a status
  // error.
  pollReply.status = 500;
  auto overError = client->Poll(base::Context::Background(), "n1", 0, {}, {});
  ASSERT_FALSE(overError);
  EXPECT_EQ(overError.error().text(), "coord response exceeds 8388608 bytes");

  // The client recovers on a fresh connection.
  pollReply = Reply{.status = 200, .body = pollBody(100)};
  EXPECT_TRUE(client->Poll(base::Context::Background(), "n1", 0, {}, {}));
}

TEST_F(CoordFixture, PollEndsAtTheTimeLimitOrWhenCancelled) {
  // The server holds this answer for 30 seconds, much longer than either ending below.
  pollReply.delay = std::chrono::seconds(30);
  // The 250ms time limit in the options ends the poll with the deadline-exceeded kind.
  Client limited(server_.url(), kAuthKey,
                 HTTPOptions{.timeLimit = std::chrono::milliseconds(250), .caFile = {}, .proxy = ProxySettings{}});
  auto timedOut = limited.Poll(base::Context::Background(), "n1", 0, {}, {});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(base::ErrorKind::kDeadlineExceeded)) << timedOut.error().text();

  auto client = newClient();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The first recorded poll came from `limited`; waiting for the second means cancel runs while
    // this poll waits for its answer.
    qmr::testing::WaitUntil([&] { return requestsTo("/v1/poll").size() == 2; });
    cancel();
  });
  auto cancelled = client->Poll(ctx, "n1", 0, {}, {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCanceled)) << cancelled.error().text();
}

TEST_F(CoordFixture, UndecodableSuccessBodyIsAnError) {
  // "changed" holds a string where a bool is expected, and the decode error names the field.
  pollReply.body = R"({"changed":"yes"})";
  auto client = newClient();
  auto r = client->Poll(base::Context::Background(), "n1", 0, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("changed"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace qmr::control
