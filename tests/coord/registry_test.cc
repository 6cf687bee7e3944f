/*
 * Exercises the coordinator registry on a real SQLite store: admission by auth key, session token
 * and proof of possession, checks on roles, routes and endpoints, token refresh on polls, offline
 * sweeps, version movement, persistence across a reopen, and signing of every node. Reopen drops
 * the registry before the store and rebuilds both over the same database file, so anything a test
 * sees after it must have been stored. Request builds a registration proved at the fixture's fixed
 * clock. Any later change to the role, routes or proof time needs a fresh call to Prove, because
 * the proof binds them.
 */
#include "coord/registry.h"

#include <gtest/gtest.h>

#include "coord/sqlite_store.h"
#include "crypto/crypto.h"
#include "pop/pop.h"
#include "sign/sign.h"
#include "support/support.h"

namespace qmr::coord {
namespace {

using base::Time;

// These names must match the first two spec lines in Reopen. kKey carries tags and a user;
// kOnceKey is single-use.
constexpr char kKey[] = "reusable-key-1";
constexpr char kOnceKey[] = "single-use-key-1";

// The fixture runs a registry on a real SQLite store in a temporary directory.
class RegistryTest : public ::testing::Test {
 protected:
  // The coordinator key is made once per test and kept across Reopen, so proofs made before a
  // restart still verify after it.
  void SetUp() override {
    coord_priv_ = *types::GenerateKey();
    Reopen();
  }

  // The registry is reset before the store because Registry::Open was given *store_ by reference.
  // The optional tweak runs after all defaults, so it can override any of them.
  void Reopen(std::function<void(RegistryOptions&)> tweak = nullptr) {
    registry_.reset();
    store_.reset();
    auto st = SqliteStore::Open(dir_.str() + "/coord.db");
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    RegistryOptions o;
    o.coord_private = coord_priv_;
    std::vector<AuthKey> keys;
    // Three keys: a reusable one with tags and a user, a single-use one, and one whose expiry lies
    // well before the fixture clock, so using it always gives auth_key_expired.
    for (const char* spec : {"reusable-key-1 tags=tag:web,tag:db user=alice", "single-use-key-1 single-use",
                             "expired-key-1 expires=2020-01-01T00:00:00Z"}) {
      keys.push_back(*ParseAuthKeyLine(spec));
    }
    o.auth_keys = *AuthKeySet::Build(std::move(keys));
    o.relays = {"relay.example:443|tlscamo|relay.example"};
    // With offline_after at 30 s, a sweep at now+31 finds a node last seen at now stale. With
    // token_refresh at 3600 s, a poll at exactly now+3600 is due for a new token.
    o.offline_after = std::chrono::seconds(30);
    o.token_refresh = std::chrono::seconds(3600);
    // Logger that drops every line, keeping test output quiet.
    o.log = base::Logger([](std::string_view) {}, base::Level::kError);
    if (tweak) tweak(o);
    auto r = Registry::Open(std::move(o), *store_, now_);
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
  }

  // Passing "" as authkey builds a request that must rely on a session token instead.
  types::RegisterRequest Request(const types::Key& priv, std::string hostname, std::string authkey = kKey) {
    types::RegisterRequest req;
    req.AuthKey = std::move(authkey);
    req.NodeKey = priv.PublicKey();
    req.Hostname = std::move(hostname);
    req.Role = "plain";
    req.Endpoints = {"192.0.2.1:41641"};
    // The proof time equals the time later passed to Register, so it sits inside the freshness
    // window.
    Prove(req, priv, now_.Unix());
    return req;
  }

  // The proof covers the time, role, advertised routes and node key, and is made for the
  // coordinator's public key.
  void Prove(types::RegisterRequest& req, const types::Key& priv, int64_t when) {
    req.ProofTime = when;
    auto proof = pop::Prove(pop::Context(when, req.Role, req.AdvertiseRoutes, req.NodeKey), priv,
                            coord_priv_.PublicKey());
    req.Proof.assign(proof->begin(), proof->end());
  }

  // On a parse failure the test is marked failed but an empty map is still returned, so the caller
  // keeps running.
  types::Netmap Map(const std::string& id) {
    types::Netmap m;
    auto s = types::FromJSON(registry_->MapJSON(id), &m);
    EXPECT_TRUE(s) << s.error().text();
    return m;
  }

  // known defaults to 0, a version no map has, so CheckPoll sees the node as behind.
  types::PollRequest PollOf(const Registration& reg, uint64_t known = 0) {
    types::PollRequest p;
    p.NodeID = reg.node_id;
    p.SessionToken = reg.token;
    p.KnownVersion = known;
    p.Endpoints = {"192.0.2.1:41641"};
    return p;
  }

  testing::TempDir dir_;
  types::Key coord_priv_;
  // Fixed clock, passed explicitly to every registry call, so no result depends on wall time.
  Time now_ = Time::FromUnix(1'800'000'000);
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<Registry> registry_;
};

// Covers three things: session-token re-admission, binding of the token to its node key, and the
// three 401 auth-key refusals.
TEST_F(RegistryTest, SessionTokenAndAuthKeyRules) {
  auto priv = *types::GenerateKey();
  auto first = registry_->Register(Request(priv, "alpha"), now_);
  ASSERT_TRUE(first) << first.error().message;

  // A session token alone re-admits the same node key with its identity.
  auto by_token = Request(priv, "alpha", "");
  by_token.SessionToken = first->token;
  auto second = registry_->Register(by_token, now_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->node_id, first->node_id);
  // Every successful registration issues a new token, even for the same node.
  EXPECT_NE(second->token, first->token);

  // The token belongs to its node key only.
  auto stolen = Request(*types::GenerateKey(), "mallory", "");
  // A fresh key presenting another node's valid token must be refused.
  stolen.SessionToken = second->token;
  auto refused = registry_->Register(stolen, now_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_session_token");

  struct Case {
    const char* authkey;
    const char* code;
  } cases[] = {{"", "auth_required"}, {"no-such-key", "invalid_auth_key"}, {"expired-key-1", "auth_key_expired"}};
  for (const auto& c : cases) {
    auto r = registry_->Register(Request(*types::GenerateKey(), "x", c.authkey), now_);
    ASSERT_FALSE(r) << c.authkey;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().status, 401);
  }
}

TEST_F(RegistryTest, SingleUseKeyStaysWithTheNodeThatSpentIt) {
  auto priv = *types::GenerateKey();
  auto first = registry_->Register(Request(priv, "alpha", kOnceKey), now_);
  ASSERT_TRUE(first);
  // The same node retrying (its answer was lost) is still admitted, across a restart too.
  Reopen();
  auto retry = registry_->Register(Request(priv, "alpha", kOnceKey), now_);
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(retry->node_id, first->node_id);
  auto other = registry_->Register(Request(*types::GenerateKey(), "beta", kOnceKey), now_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "auth_key_spent");
}

TEST_F(RegistryTest, ProofIsCheckedAgainstRoleRoutesAndTime) {
  auto priv = *types::GenerateKey();
  auto req = Request(priv, "router");
  req.Role = "subnet-router";
  req.AdvertiseRoutes = {"10.2.0.0/16"};  // the proof still binds role "plain" and no routes
  auto r = registry_->Register(req, now_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_proof");

  // Re-proving with the current role and routes also cures the invalid_proof from the first
  // attempt.
  Prove(req, priv, now_.Unix() + 299);  // inside the five-minute window
  EXPECT_TRUE(registry_->Register(req, now_));
  // 301 s in the past lies outside the window, giving stale_proof rather than invalid_proof.
  Prove(req, priv, now_.Unix() - 301);
  r = registry_->Register(req, now_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "stale_proof");
}

TEST_F(RegistryTest, RoutesAndEndpointsAreValidated) {
  struct Case {
    const char* name;
    std::string role;
    std::vector<std::string> routes;
    std::vector<std::string> endpoints;
    const char* code;
  } cases[] = {
      {"routes without subnet role", "plain", {"10.0.0.0/8"}, {}, "invalid_routes"},
      {"not a prefix", "subnet-router", {"10.0.0.0"}, {}, "invalid_routes"},
      {"overlaps mesh range", "subnet-router", {"100.100.0.0/16"}, {}, "invalid_routes"},
      {"bad endpoint", "plain", {}, {"example.com:80"}, "invalid_endpoint"},
      {"endpoint without port", "plain", {}, {"192.0.2.1:0"}, "invalid_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto priv = *types::GenerateKey();
    auto req = Request(priv, "x");
    req.Role = c.role;
    req.AdvertiseRoutes = c.routes;
    req.Endpoints = c.endpoints;
    Prove(req, priv, now_.Unix());
    auto r = registry_->Register(req, now_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, c.code);
  }
  // Every case was refused, so no node was stored.
  EXPECT_EQ(registry_->NodeCount(), 0u);
}

TEST_F(RegistryTest, PollRefreshesTokenAndKeepsOldOneUntilUsed) {
  auto reg = *registry_->Register(Request(*types::GenerateKey(), "alpha"), now_);
  auto poll = PollOf(reg);
  ASSERT_TRUE(registry_->CheckPoll(poll, now_));
  // An empty string means no new token was issued.
  EXPECT_EQ(*registry_->UpdatePoll(poll, now_), "");  // not due yet

  // Exactly token_refresh seconds after registration, so the refresh is due.
  Time later = Time::FromUnix(now_.Unix() + 3600);
  ASSERT_TRUE(registry_->CheckPoll(poll, later)->needs_update);
  auto fresh = registry_->UpdatePoll(poll, later);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->empty());
  // The answer may be lost: the old token still works, and no second refresh happens.
  EXPECT_EQ(*registry_->UpdatePoll(poll, later), "");
  // Once the node uses the new token, the old one is void.
  auto with_new = poll;
  with_new.SessionToken = *fresh;
  ASSERT_TRUE(registry_->UpdatePoll(with_new, later));
  // After the new token was used, the old one fails even in CheckPoll.
  auto old = registry_->CheckPoll(poll, later);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, "invalid_session_token");
}

TEST_F(RegistryTest, NodesGoOfflineWithoutPollsAndVersionsMove) {
  auto a = *registry_->Register(Request(*types::GenerateKey(), "alpha"), now_);
  auto b = *registry_->Register(Request(*types::GenerateKey(), "beta"), now_);
  uint64_t v = registry_->Version();
  // The map's version is the registry's current version.
  EXPECT_EQ(Map(a.node_id).Version, v);
  ASSERT_EQ(Map(a.node_id).Peers.size(), 1u);
  EXPECT_TRUE(Map(a.node_id).Peers[0].Online);

  // a waits in a poll; b polled last at registration.
  registry_->PollStarted(a.node_id);
  Time later = Time::FromUnix(now_.Unix() + 31);
  // SweepOffline returns true when it changed something, and that change raises the version.
  ASSERT_TRUE(registry_->SweepOffline(later));
  EXPECT_GT(registry_->Version(), v);
  auto m = Map(a.node_id);
  EXPECT_TRUE(m.Self.Online);
  EXPECT_FALSE(m.Peers[0].Online);
  // LastSeen keeps b's last contact, its registration at now_, not the sweep time.
  EXPECT_EQ(m.Peers[0].LastSeen, now_);

  // b comes back: a poll with its endpoints marks it online again and moves the version.
  v = registry_->Version();
  auto pb = PollOf(b);
  // The offline node's poll needs an update; UpdatePoll stores it and brings b back online.
  ASSERT_TRUE(registry_->CheckPoll(pb, later)->needs_update);
  ASSERT_TRUE(registry_->UpdatePoll(pb, later));
  EXPECT_GT(registry_->Version(), v);
  EXPECT_TRUE(Map(a.node_id).Peers[0].Online);

  // A poll that changes nothing stores nothing and keeps the version.
  v = registry_->Version();
  // Same endpoints and already online: CheckPoll reports nothing to store.
  EXPECT_FALSE(registry_->CheckPoll(pb, later)->needs_update);
  EXPECT_EQ(registry_->Version(), v);
}

TEST_F(RegistryTest, RestartKeepsIdentitiesAndNeverLowersTheVersion) {
  auto priv = *types::GenerateKey();
  auto a = *registry_->Register(Request(priv, "alpha"), now_);
  auto before = Map(a.node_id);
  uint64_t v = registry_->Version();
  auto prefix = registry_->ULAPrefix();
  Reopen();
  // The version after reopening is strictly above the old one, so a node holding the old version
  // still sees a change.
  EXPECT_GT(registry_->Version(), v);
  EXPECT_EQ(registry_->ULAPrefix(), prefix);
  auto after = Map(a.node_id);
  EXPECT_EQ(after.Self.MeshIPs, before.Self.MeshIPs);
  EXPECT_EQ(after.Self.Name, "alpha");
  // Online state does not carry over a reopen; the node is offline until it polls again.
  EXPECT_FALSE(after.Self.Online);
  // The next node gets the next address, not a reused one.
  auto b = *registry_->Register(Request(*types::GenerateKey(), "beta"), now_);
  EXPECT_NE(Map(b.node_id).Self.MeshIPs[0], before.Self.MeshIPs[0]);
  // The token issued before the restart still polls.
  EXPECT_TRUE(registry_->CheckPoll(PollOf(a), now_));
}

TEST_F(RegistryTest, SignsEveryNodeWhenAnAuthorityIsSet) {
  auto kp = crypto::Ed25519Generate();
  Reopen([&](RegistryOptions& o) {
    // The sign callback receives each node and returns the Ed25519 signature over sign::canonical
    // of that node.
    o.sign = [&](const types::Node& n) {
      auto sig = crypto::Ed25519Sign(kp.priv, sign::canonical(n));
      return types::Bytes(sig.begin(), sig.end());
    };
  });
  auto a = *registry_->Register(Request(*types::GenerateKey(), "alpha"), now_);
  // A second node gives a one peer, so both Self and a peer signature get checked.
  registry_->Register(Request(*types::GenerateKey(), "beta"), now_);
  auto m = Map(a.node_id);
  EXPECT_TRUE(sign::Verify(kp.pub, m.Self.Sig, m.Self));
  ASSERT_EQ(m.Peers.size(), 1u);
  EXPECT_TRUE(sign::Verify(kp.pub, m.Peers[0].Sig, m.Peers[0]));
}

}  // namespace
}  // namespace qmr::coord
