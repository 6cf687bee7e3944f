/*
 * Tests how a Server's upstream list is chosen: InitialUpstreams at start, then NextUpstreamMode
 * and ApplyUpstreams each time a map is applied. Between applications the list switches between
 * the system list and a tunnel resolver while an exit is routed. CountingResolver stands in for
 * the SystemResolver so tests can count cache flushes and make them fail. The Switching fixture
 * keeps one UpstreamMode across calls, and EffectiveDNS gives the status string reported for each
 * state.
 */
#include "dns/upstreams.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/strings.h"
#include "dns_testing.h"

namespace qmr::dns {
namespace {

using Strings = std::vector<std::string>;

// CountingResolver records cache flushes; its flush can be made to fail.
class CountingResolver : public SystemResolver {
 public:
  // Returns whatever the test stored in current. Install and Restore do nothing and succeed.
  std::vector<std::string> CurrentUpstreams() override { return current; }
  base::Status FlushCache() override {
    ++flushes;
    if (fail_flush) return base::Fail("flush refused");
    return base::Ok();
  }
  base::Status Install(std::string_view) override { return base::Ok(); }
  base::Status Restore() override { return base::Ok(); }
  Strings current;
  int flushes = 0;
  bool fail_flush = false;
};

// A configured list takes precedence. An empty one falls back to the resolver's current list, and
// with neither the result is empty.
TEST(InitialUpstreams, ConfiguredListWinsOverTheManager) {
  CountingResolver m;
  m.current = {"192.0.2.1:53"};
  EXPECT_EQ(InitialUpstreams({"198.51.100.1:53"}, &m), Strings{"198.51.100.1:53"});
  EXPECT_EQ(InitialUpstreams({}, &m), Strings{"192.0.2.1:53"});
  EXPECT_TRUE(InitialUpstreams({}, nullptr).empty());
}

// Steps a daemon through map applications the way it does: decide under its lock, then
// apply without it.
class Switching : public ::testing::Test {
 protected:
  // mode persists across calls, so each decision compares against the state recorded by the
  // previous Apply.
  void Apply(bool exit_routed, std::string_view tunnel_dns, Server* srv) {
    UpstreamSwitch sw = NextUpstreamMode(mode, exit_routed, tunnel_dns);
    ApplyUpstreams(srv, &manager, sw, tunnel_dns, system, log);
  }
  Strings Current() { return *server->currentUpstreams(); }

  std::shared_ptr<Zone> zone = NewZone(kMeshSuffix);
  std::unique_ptr<Server> server = *NewServer(zone, "127.0.0.1:0", {"192.0.2.1:53"});
  Strings system = {"192.0.2.1:53", "[2001:db8::1]:53"};
  UpstreamMode mode;
  CountingResolver manager;
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view l) { lines.emplace_back(l); }, base::Level::kDebug};
};

// Flushes rise only when the chosen list changes: on the first application, on the switch to the
// tunnel and on the switch back. Repeated states leave the count alone, and the status is either
// "system" or the tunnel resolver as configured.
TEST_F(Switching, TunnelResolverWhileAnExitIsRouted) {
  const std::string tunnel = "192.0.2.53";
  struct Step {
    bool exit_routed;
    Strings want;
    int flushes;
    std::string status;
  } steps[] = {
      // The first application counts as a change.
      {false, system, 1, "system"},
      {false, system, 1, "system"},
      {true, {"192.0.2.53:53"}, 2, "192.0.2.53"},
      {true, {"192.0.2.53:53"}, 2, "192.0.2.53"},
      {false, system, 3, "system"},
      {false, system, 3, "system"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    Apply(s.exit_routed, tunnel, server.get());
    EXPECT_EQ(Current(), s.want);
    EXPECT_EQ(manager.flushes, s.flushes);
    EXPECT_EQ(EffectiveDNS(s.exit_routed, tunnel, true), s.status);
  }
}

// With no tunnel resolver, routing an exit changes nothing after the first application, so the
// count stays at one flush.
TEST_F(Switching, WithoutTunnelResolverTheSystemListStays) {
  Apply(false, "", server.get());
  Apply(true, "", server.get());
  EXPECT_EQ(Current(), system);
  EXPECT_EQ(manager.flushes, 1);
  EXPECT_EQ(EffectiveDNS(true, "", true), "system");
}

// The tunnel resolver is normalised like normalizeResolver: IPv6 is bracketed with ":53", and
// host:port is kept.
TEST_F(Switching, TunnelResolverForms) {
  for (auto [tunnel, want] : std::vector<std::pair<std::string, std::string>>{
           {"2001:db8::53", "[2001:db8::53]:53"}, {"dns.example:5353", "dns.example:5353"}}) {
    Apply(true, tunnel, server.get());
    EXPECT_EQ(Current(), Strings{want});
    EXPECT_EQ(EffectiveDNS(true, tunnel, true), tunnel);  // as configured, not normalised
  }
}

// With a null server nothing is flushed, yet the mode is still recorded. EffectiveDNS with a false
// last argument reports "system".
TEST_F(Switching, WithoutServerOnlyTheBookkeepingHappens) {
  Apply(true, "192.0.2.53", nullptr);
  EXPECT_EQ(manager.flushes, 0);
  EXPECT_TRUE(mode.known);
  EXPECT_TRUE(mode.tunnel);
  EXPECT_EQ(EffectiveDNS(true, "192.0.2.53", false), "system");
  // The mode was recorded, so the same state later is no change.
  EXPECT_FALSE(NextUpstreamMode(mode, true, "192.0.2.53").changed);
}

// The switch happens even though the flush fails. The failure becomes exactly one WARN line with
// the error quoted.
TEST_F(Switching, FlushFailureIsLoggedAndIgnored) {
  manager.fail_flush = true;
  Apply(true, "192.0.2.53", server.get());
  EXPECT_EQ(Current(), Strings{"192.0.2.53:53"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("DNS cache flush after upstream switch failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("err=\"flush refused\""), std::string::npos) << lines[0];
}

// With no system resolvers, outside names get NXDOMAIN until an exit routes them to the
// tunnel resolver.
TEST(SwitchingEndToEnd, TunnelResolverAnswersWhileTheExitIsRouted) {
  // Runs with no resolver manager and an empty system list, so only the tunnel resolver can ever
  // be an upstream.
  testing::Dnsmasq tunnel_resolver({"192.0.2.10 www.example.test"});
  testing::RunningServer srv;
  UpstreamMode mode;
  base::Logger log;
  auto apply = [&](bool exit_routed) {
    ApplyUpstreams(&srv.server(), nullptr, NextUpstreamMode(mode, exit_routed, tunnel_resolver.addr()),
                   tunnel_resolver.addr(), {}, log);
  };
  apply(false);
  EXPECT_EQ(testing::Dig(srv.port(), {"www.example.test", "A"}).status, "NXDOMAIN");
  apply(true);
  auto r = testing::Dig(srv.port(), {"www.example.test", "A"});
  EXPECT_EQ(r.status, "NOERROR");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_NE(r.answers[0].find("192.0.2.10"), std::string::npos);
  apply(false);
  EXPECT_EQ(testing::Dig(srv.port(), {"www.example.test", "A"}).status, "NXDOMAIN");
}

}  // namespace
}  // namespace qmr::dns
