/*
 * Drives the daemon's map handling against the recording engine and a stub or failing enforcer,
 * then checks the last engine configuration, the enforcer policy, status, name resolution and the
 * log. Every daemon built by make shares the fixture's engine and enforcer, so engine_->last()
 * reflects whichever daemon applied most recently. mesh gives peers keyed by seeds 2 to 5: a plain
 * laptop, exits exit-a and exit-b, and a subnet router. Exit choice goes through SetExit and
 * ClearExit and is saved in the state directory, and handshake gating decides when an exit's
 * default routes reach the engine.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/fixture.h"
#include "routing/routing.h"
#include "sign/sign.h"

namespace qmr::daemon {
namespace {

using testing::node;
using testing::RecordingEngine;

// Prefixes turned to text so vectors compare readably.
std::vector<std::string> texts(const std::vector<netaddr::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

class NetmapTest : public ::testing::Test {
 protected:
  // make builds a daemon on the test engine; each gets its own state directory unless
  // `state` names one to share.
  std::unique_ptr<Daemon> make(Config cfg = {}, std::string state = "") {
    if (cfg.CoordURL.empty()) cfg.CoordURL = "http://127.0.0.1:9";
    // A numbered directory per daemon, unless the caller names one to share as the restart test
    // does.
    if (state.empty()) state = "state" + std::to_string(++made_);
    cfg.StateDir = (dir_.path() / state).string();
    cfg.Engine = engine_;
    if (!cfg.Enforcer) cfg.Enforcer = enforcer_;
    // Log lines are appended under logMu_ and read back through log().
    cfg.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(logMu_);
      log_ += std::string(l) + "\n";
    }, base::Level::kInfo);
    auto d = Daemon::New(std::move(cfg));
    EXPECT_TRUE(d) << d.error().text();
    return std::move(*d);
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // A map with a plain peer, two exits and a subnet router advertising 10.0.0.0/24.
  types::Netmap mesh(uint64_t version = 1) {
    types::Netmap nm;
    nm.Version = version;
    nm.Self = node("self", "plain", "100.64.0.1", 1);
    nm.Peers = {node("laptop", "plain", "100.64.0.2", 2, {}, {"198.51.100.2:51820"}),
                node("exit-a", "exit", "100.64.0.3", 3, {"100.64.0.3/32", "0.0.0.0/0", "::/0"}, {"203.0.113.3:51820"}),
                node("exit-b", "exit", "100.64.0.4", 4, {"100.64.0.4/32", "0.0.0.0/0", "::/0"}),
                node("router", "subnet-router", "100.64.0.5", 5, {"100.64.0.5/32", "10.0.0.0/24", "bogus"})};
    return nm;
  }

  // Finds a peer by keyOf(seed). On a miss it records a failure and returns the first peer so the
  // test can continue.
  const wgengine::Peer& peerOf(const wgengine::Config& c, uint8_t seed) {
    for (const auto& p : c.Peers) {
      if (p.PublicKey == testing::keyOf(seed)) return p;
    }
    ADD_FAILURE() << "no peer " << int(seed);
    return c.Peers.front();
  }

  qmr::testing::TempDir dir_;
  int made_ = 0;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<netguard::StubEnforcer> enforcer_ = std::make_shared<netguard::StubEnforcer>(base::Logger());
  std::mutex logMu_;
  std::string log_;
};

TEST_F(NetmapTest, ExitAndSubnetPolicyByPreferredExit) {
  struct Case {
    std::string preferred;
    bool acceptRoutes;
    std::vector<std::string> exitA, exitB, router;
    std::string activeExit;
  };
  const std::vector<std::string> exitAFull{"100.64.0.3/32", "0.0.0.0/0", "::/0"};
  // Exits get their default routes only when chosen; the router's subnet appears only when
  // acceptRoutes is set. A preferred exit may match by name or mesh IP, and names are
  // case-sensitive.
  const Case cases[] = {
      {"", false, {"100.64.0.3/32"}, {"100.64.0.4/32"}, {"100.64.0.5/32"}, ""},
      {"exit-a", false, exitAFull, {"100.64.0.4/32"}, {"100.64.0.5/32"}, "exit-a"},
      {"100.64.0.3", true, exitAFull, {"100.64.0.4/32"}, {"100.64.0.5/32", "10.0.0.0/24"}, "exit-a"},
      {"nobody", true, {"100.64.0.3/32"}, {"100.64.0.4/32"}, {"100.64.0.5/32", "10.0.0.0/24"}, ""},
      {"laptop", false, {"100.64.0.3/32"}, {"100.64.0.4/32"}, {"100.64.0.5/32"}, ""},  // not an exit
      {"EXIT-A", false, {"100.64.0.3/32"}, {"100.64.0.4/32"}, {"100.64.0.5/32"}, ""},  // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    Config cfg;
    cfg.AcceptRoutes = c.acceptRoutes;
    auto d = make(cfg);
    ASSERT_TRUE(d->applyNetmap(mesh()));  // preferred exit empty: none selected
    if (!c.preferred.empty()) {
      auto s = d->SetExit(c.preferred);
      // SetExit succeeds exactly when some exit matches.
      ASSERT_EQ(bool(s), !c.activeExit.empty()) << (s ? "" : s.error().text());
      if (!s) {
        EXPECT_EQ(s.error().text(), "no exit node matching \"" + c.preferred + "\" (use `qmr exit list`)");
      }
    }
    auto cfgNow = engine_->last();
    EXPECT_EQ(texts(peerOf(cfgNow, 3).AllowedIPs), c.exitA);
    EXPECT_EQ(texts(peerOf(cfgNow, 4).AllowedIPs), c.exitB);
    EXPECT_EQ(texts(peerOf(cfgNow, 5).AllowedIPs), c.router);
    EXPECT_EQ(peerOf(cfgNow, 2).Keepalive, 5);
    EXPECT_EQ(peerOf(cfgNow, 3).Endpoints, std::vector<std::string>{"203.0.113.3:51820"});
    auto st = d->Status();
    EXPECT_EQ(st.ActiveExit, c.activeExit);
    EXPECT_FALSE(st.KillSwitch);
    ASSERT_TRUE(st.Peers);
    // Status peers follow map order, so index 1 is exit-a and index 2 is exit-b.
    EXPECT_EQ((*st.Peers)[1].PathType, c.activeExit.empty() ? "-" : "exit");
    EXPECT_EQ((*st.Peers)[2].PathType, "-");
  }
}

TEST_F(NetmapTest, EngineConfigurationAndStatusRecord) {
  Config cfg;
  cfg.ListenPort = 41641;
  cfg.ManageResolv = true;
  cfg.DNSAddr = "100.100.100.100:53";
  auto d = make(cfg);
  auto nm = mesh(7);
  // With no mesh IP, laptop's status MeshIP is empty and its name does not resolve.
  nm.Peers[0].MeshIPs.clear();
  ASSERT_TRUE(d->applyNetmap(nm));
  auto c = engine_->last();
  EXPECT_EQ(c.ListenPort, 41641);
  // The engine addresses come from the map's self node.
  EXPECT_EQ(texts(c.Addresses), std::vector<std::string>{"100.64.0.1/32"});
  ASSERT_EQ(c.DNSServers.size(), 1u);
  EXPECT_EQ(c.DNSServers[0].String(), "100.100.100.100");
  ASSERT_EQ(c.Peers.size(), 4u);  // map order
  EXPECT_EQ(c.Peers[0].PublicKey, testing::keyOf(2));
  EXPECT_EQ(c.Peers[3].PublicKey, testing::keyOf(5));

  auto st = d->Status();
  EXPECT_EQ(st.State, "Stopped");  // the lifecycle state wins over the map's "Running"
  EXPECT_EQ(st.Version, 7u);
  EXPECT_EQ(st.Self.Name, "self");
  EXPECT_EQ(st.Self.PathType, "-");
  EXPECT_EQ(st.DNS, "system");
  ASSERT_TRUE(st.Peers);
  ASSERT_EQ(st.Peers->size(), 4u);
  EXPECT_EQ((*st.Peers)[0].MeshIP, "");
  EXPECT_EQ((*st.Peers)[0].KeyShort, testing::keyOf(2).ShortString());

  // The name zone follows the map.
  EXPECT_EQ(d->Resolve("laptop.mesh.qmr.internal"), std::nullopt);
  ASSERT_TRUE(d->Resolve("exit-a.mesh.qmr.internal"));
  EXPECT_EQ(d->Resolve("exit-a.mesh.qmr.internal")->String(), "100.64.0.3");

  // A DNS address whose host is a name gives no DNS server.
  Config named;
  named.ManageResolv = true;
  named.DNSAddr = "localhost:53";
  auto d2 = make(named);
  ASSERT_TRUE(d2->applyNetmap(nm));
  EXPECT_TRUE(engine_->last().DNSServers.empty());
}

TEST_F(NetmapTest, PeersFailingVerificationLeaveOnlyTheEngine) {
  Config cfg;
  // The test nodes carry no signatures, so all four peers fail verification against this key.
  cfg.VerifyKey = std::vector<uint8_t>(32, 7);
  auto d = make(cfg);
  ASSERT_TRUE(d->applyNetmap(mesh()));
  EXPECT_TRUE(engine_->last().Peers.empty());
  ASSERT_EQ(d->Status().Peers->size(), 4u);
  // Status and the name zone still list dropped peers; only the engine configuration loses them.
  EXPECT_TRUE(d->Resolve("router.mesh.qmr.internal"));
  EXPECT_EQ(qmr::testing::Count(log(), "dropping peer: bad authority signature"), 4u);
  // A dropped exit cannot be selected for routing.
  ASSERT_TRUE(d->SetExit("exit-a"));
  EXPECT_EQ(d->Status().ActiveExit, "");
}

TEST_F(NetmapTest, SplitTunnelAndPhysicalEndpointsOnlyWhileTheExitIsRouted) {
  auto rules = routing::Parse(R"({"rules":[{"cidrs":["192.0.2.0/24"],"action":"direct"},
                                           {"cidrs":["198.18.0.0/15"],"action":"block"}]})");
  ASSERT_TRUE(rules);
  Config cfg;
  cfg.CoordURL = "http://[2001:db8::5]:8080";
  cfg.SplitTunnel = std::make_shared<routing::Engine>(*rules);
  auto d = make(cfg);
  auto nm = mesh();
  // The expected physical endpoints are the two public relays and the IPv6 coordinator host,
  // sorted. The loopback relay, the portless entry and the relay's secret part do not appear.
  nm.Relays = {"203.0.113.9:443|obfs|secret", "198.51.100.7:443", "127.0.0.1:443", "noport"};
  ASSERT_TRUE(d->applyNetmap(nm));
  // With no exit routed, neither split-tunnel routes nor physical endpoints are set.
  EXPECT_TRUE(engine_->last().DirectRoutes.empty());
  EXPECT_TRUE(engine_->last().PhysicalEndpoints.empty());

  ASSERT_TRUE(d->SetExit("exit-b"));
  auto c = engine_->last();
  EXPECT_EQ(texts(c.DirectRoutes), std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(texts(c.BlockRoutes), std::vector<std::string>{"198.18.0.0/15"});
  std::vector<std::string> phys;
  for (const auto& a : c.PhysicalEndpoints) phys.push_back(a.String());
  EXPECT_EQ(phys, (std::vector<std::string>{"198.51.100.7", "203.0.113.9", "2001:db8::5"}));
  EXPECT_FALSE(c.KillSwitch);
}

TEST_F(NetmapTest, KillSwitchPolicy) {
  Config cfg;
  cfg.KillSwitch = true;
  cfg.CoordURL = "http://198.51.100.10";
  auto d = make(cfg);
  ASSERT_TRUE(d->applyNetmap(mesh()));
  auto p = enforcer_->Current();
  // No exit chosen means the policy is not enabled, even with the kill switch configured.
  EXPECT_FALSE(p.Enabled);
  EXPECT_TRUE(p.RelayEndpoints.empty());
  ASSERT_EQ(p.ControlEndpoints.size(), 1u);
  // An http URL without a port yields port 80.
  EXPECT_EQ(p.ControlEndpoints[0].String(), "198.51.100.10:80");
  EXPECT_EQ(p.AllowCIDRs.size(), 7u);
  EXPECT_FALSE(d->Status().KillSwitch);
  EXPECT_FALSE(engine_->last().KillSwitch);

  ASSERT_TRUE(d->SetExit("exit-a"));
  p = enforcer_->Current();
  EXPECT_TRUE(p.Enabled);
  ASSERT_EQ(p.TunnelEndpoints.size(), 1u);
  EXPECT_EQ(p.TunnelEndpoints[0].String(), "203.0.113.3:51820");
  EXPECT_TRUE(d->Status().KillSwitch);
  EXPECT_TRUE(engine_->last().KillSwitch);

  Config https;
  https.KillSwitch = true;
  https.CoordURL = "https://198.51.100.10/";
  auto d2 = make(https);
  ASSERT_TRUE(d2->applyNetmap(mesh()));
  // An https URL without a port yields port 443.
  EXPECT_EQ(enforcer_->Current().ControlEndpoints[0].String(), "198.51.100.10:443");

  Config unresolvable;
  unresolvable.KillSwitch = true;
  unresolvable.CoordURL = "http://coord.invalid:8080";
  auto d3 = make(unresolvable);
  ASSERT_TRUE(d3->applyNetmap(mesh()));
  // A host that does not resolve gives no control endpoints, but applying the map still succeeds.
  EXPECT_TRUE(enforcer_->Current().ControlEndpoints.empty());
}

TEST_F(NetmapTest, KillSwitchOffNeverCallsTheEnforcer) {
  auto d = make();
  ASSERT_TRUE(d->applyNetmap(mesh()));
  ASSERT_TRUE(d->SetExit("exit-a"));
  // Without the kill switch the enforcer is never reached, so no "policy applied" line is logged.
  EXPECT_EQ(qmr::testing::Count(log(), "killswitch: policy applied"), 0u);
  EXPECT_FALSE(d->Status().KillSwitch);
}

TEST_F(NetmapTest, EnforcerFailureKeepsThePreviousConfiguration) {
  Config cfg;
  cfg.KillSwitch = true;
  cfg.Enforcer = std::make_shared<testing::FailingEnforcer>();
  auto d = make(cfg);
  ASSERT_TRUE(d->applyNetmap(mesh()));  // no exit selected: disarmed is what is wanted
  const size_t applied = engine_->count();
  auto s = d->SetExit("exit-a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "kill switch could not be armed for the selected exit");
  // The engine count is unchanged: a failed arm pushes no new configuration.
  EXPECT_EQ(engine_->count(), applied);
  EXPECT_EQ(d->Status().ActiveExit, "");
  EXPECT_NE(log().find("kill switch apply failed \u2014 reporting DISARMED"), std::string::npos);
  // The choice was not kept: the next map still has no exit.
  ASSERT_TRUE(d->applyNetmap(mesh(2)));
  EXPECT_EQ(d->Status().ActiveExit, "");
}

TEST_F(NetmapTest, ExitSelectionBeforeAnyMap) {
  auto d = make();
  auto s = d->SetExit("exit-a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no exit node matching \"exit-a\" (use `qmr exit list`)");
  EXPECT_TRUE(d->ClearExit());
  // ClearExit applied the empty map once; reapplyNetmap adds nothing while no map is stored.
  EXPECT_EQ(engine_->count(), 1u);  // the empty map was applied
  d->reapplyNetmap();               // nothing stored yet: nothing applied
  EXPECT_EQ(engine_->count(), 1u);
}

TEST_F(NetmapTest, PreferredExitPersistsAcrossRestartsAsTyped) {
  {
    auto d = make({}, "kept");
    ASSERT_TRUE(d->applyNetmap(mesh()));
    ASSERT_TRUE(d->SetExit("100.64.0.4"));
    EXPECT_EQ(d->Status().ActiveExit, "exit-b");
  }
  // The saved preference is the text as typed, the mesh IP, not the name it resolved to.
  EXPECT_EQ(qmr::testing::ReadFile(dir_.path() / "kept" / "preferred-exit"), "100.64.0.4");
  {
    auto d = make({}, "kept");
    ASSERT_TRUE(d->applyNetmap(mesh()));
    EXPECT_EQ(d->Status().ActiveExit, "exit-b");
    EXPECT_EQ(texts(peerOf(engine_->last(), 4).AllowedIPs),
              (std::vector<std::string>{"100.64.0.4/32", "0.0.0.0/0", "::/0"}));
    ASSERT_TRUE(d->ClearExit());
  }
  // ClearExit leaves the preference file empty.
  EXPECT_EQ(qmr::testing::ReadFile(dir_.path() / "kept" / "preferred-exit"), "");
}

TEST_F(NetmapTest, HandshakeGatesTheExitsDefaultRoutes) {
  engine_->requireHandshake = true;
  auto d = make();
  ASSERT_TRUE(d->applyNetmap(mesh()));
  ASSERT_TRUE(d->SetExit("exit-a"));
  // Selected but no handshake yet: default routes held back, status still names it.
  EXPECT_EQ(texts(peerOf(engine_->last(), 3).AllowedIPs), std::vector<std::string>{"100.64.0.3/32"});
  EXPECT_EQ(d->Status().ActiveExit, "exit-a");

  const base::Time now = base::Time::Now();
  // The result gives the selected exit's name, whether it is ready, and whether readiness changed
  // since the last check.
  auto t = d->checkExitRouteTransition(engine_->stats, now);
  EXPECT_EQ(t.name, "exit-a");
  EXPECT_FALSE(t.ready);
  EXPECT_FALSE(t.changed);

  // A handshake 10 s old makes the exit ready, and that change is reported only once.
  engine_->stats[testing::keyOf(3)].LatestHandshake = base::Time(now.sys() - std::chrono::seconds(10));
  t = d->checkExitRouteTransition(engine_->stats, now);
  EXPECT_TRUE(t.ready);
  EXPECT_TRUE(t.changed);
  d->reapplyNetmap();
  EXPECT_EQ(peerOf(engine_->last(), 3).AllowedIPs.size(), 3u);
  EXPECT_FALSE(d->checkExitRouteTransition(engine_->stats, now).changed);

  // A path change asks for a handshake after it; an older one no longer counts.
  d->setExitHandshakeAfter(now);
  t = d->checkExitRouteTransition(engine_->stats, now);
  EXPECT_FALSE(t.ready);
  EXPECT_TRUE(t.changed);

  // Statistics unavailable: the last decision for the same exit stands.
  d->setExitHandshakeAfter(base::Time());
  // With statistics failing, reapplying keeps the earlier ready decision for exit-a only, not for
  // exit-b.
  engine_->statsFail = true;
  d->reapplyNetmap();
  EXPECT_EQ(peerOf(engine_->last(), 3).AllowedIPs.size(), 3u);
  EXPECT_TRUE(d->exitReadyForPeer(now, testing::keyOf(3)));
  EXPECT_FALSE(d->exitReadyForPeer(now, testing::keyOf(4)));
}

TEST_F(NetmapTest, WithoutHandshakeGatingExitsAreReadyAtOnce) {
  auto d = make();
  ASSERT_TRUE(d->applyNetmap(mesh()));
  ASSERT_TRUE(d->SetExit("exit-a"));
  // Without gating every exit peer counts as ready at once, even one that is not selected.
  EXPECT_TRUE(d->exitReadyForPeer(base::Time::Now(), testing::keyOf(4)));
  EXPECT_FALSE(d->checkExitRouteTransition({}, base::Time::Now()).changed);
}

TEST(HandshakeIsFreshTest, AgeAndTolerance) {
  const base::Time now = base::Time::FromUnix(1'700'000'000);
  auto ago = [&](double s) {
    return base::Time(now.sys() - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
  };
  struct Case {
    base::Time latest, after;
    bool fresh;
    const char* what;
  };
  // A never-set time is not fresh, and an age up to 180 s inclusive is. A handshake up to 0.5 s
  // before the path change still counts, one 1 s before does not, and the 180 s limit still
  // applies after a change.
  const Case cases[] = {
      {base::Time(), base::Time(), false, "never"},
      {ago(179), base::Time(), true, "179 s old"},
      {ago(180), base::Time(), true, "exactly 180 s old"},
      {ago(181), base::Time(), false, "181 s old"},
      {ago(10.5), ago(10), true, "0.5 s before the path change"},
      {ago(11), ago(10), false, "1 s before the path change"},
      {ago(5), ago(10), true, "after the path change"},
      {ago(200), ago(250), false, "stale even though after the path change"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshakeIsFresh(c.latest, now, c.after), c.fresh) << c.what;
}

TEST(HelpersTest, PrefixAndEndpointHelpers) {
  // The "%eth0" zone does not appear in the resulting prefix.
  auto v6 = *netaddr::ParseAddr("fd7a::1%eth0");
  auto got = meshAddrsAsPrefixes({*netaddr::ParseAddr("100.64.0.1"), v6});
  EXPECT_EQ(texts(got), (std::vector<std::string>{"100.64.0.1/32", "fd7a::1/128"}));

  // Unparseable text and an unbracketed IPv6 with port are skipped, leaving two endpoints.
  auto eps = parseAddrPorts({"198.51.100.1:1", "nope", "[2001:db8::1]:2", "2001:db8::1:3"});
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[1].String(), "[2001:db8::1]:2");

  std::vector<netaddr::Prefix> ps;
  for (auto t : {"100.64.0.5/32", "10.0.0.0/24", "100.64.0.9/32", "fd7a::5/128", "100.64.0.5/31"}) {
    ps.push_back(*netaddr::ParsePrefix(t));
  }
  // Only exact host prefixes of the given mesh addresses survive; the /31 containing one of them
  // and all other prefixes are dropped.
  auto kept = keepMeshOnly(ps, {*netaddr::ParseAddr("100.64.0.5"), *netaddr::ParseAddr("fd7a::5")});
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"100.64.0.5/32", "fd7a::5/128"}));
}

}  // namespace
}  // namespace qmr::daemon
