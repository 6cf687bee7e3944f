/*
 * Checks Daemon::New: each bad configuration is refused with the exact text of the first check it
 * fails, and a minimal valid configuration gets defaults and starts in the Stopped state.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <string>

#include "routing/routing.h"
#include "support/support.h"

namespace qmr::daemon {
namespace {

// Each case starts from the same valid base, then applies one change. An empty want means New must
// accept the result.
TEST(NewTest, RefusesBadConfigurationsWithTheFirstFailingCheck) {
  // Routing engine with a CIDR-based direct rule, the kind that clashes with the Windows kill
  // switch.
  auto direct = std::make_shared<routing::Engine>(
      *routing::Parse(R"({"rules":[{"cidrs":["192.0.2.0/24"],"action":"direct"}]})"));
  // Its only direct rule matches domains, and its CIDR rule blocks, so the Windows kill-switch
  // check lets it through.
  auto domainsOnly = std::make_shared<routing::Engine>(
      *routing::Parse(R"({"rules":[{"domains":["nas.lan"],"action":"direct"},
                                   {"cidrs":["198.18.0.0/15"],"action":"block"}]})"));
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"no scheme", [](Config& c) { c.CoordURL = "coord.example:8080"; },
       "invalid coord URL \"coord.example:8080\": expected http(s)://host"},
      {"other scheme", [](Config& c) { c.CoordURL = "ftp://coord.example"; },
       "invalid coord URL \"ftp://coord.example\": expected http(s)://host"},
      {"no host", [](Config& c) { c.CoordURL = "http://"; }, "invalid coord URL \"http://\": expected http(s)://host"},
      {"no state", [](Config& c) { c.StateDir.clear(); }, "state directory is required"},
      {"bad role", [](Config& c) { c.Role = "Exit"; }, "invalid node role \"Exit\""},
      {"nat before routes", [](Config& c) {
         // Both NAT and routes are invalid for the default plain role; the NAT message shows that
         // check runs first.
         c.EnableNAT = true;
         c.AdvertiseRoutes = {"10.0.0.0/24"};
       }, "enable-nat requires the exit role"},
      {"routes on an exit", [](Config& c) {
         // With the exit role NAT passes, so the routes check is the one that fails.
         c.Role = "exit";
         c.EnableNAT = true;
         c.AdvertiseRoutes = {"10.0.0.0/24"};
       }, "advertise-routes requires the subnet-router role"},
      {"kill switch with direct rules on windows", [&](Config& c) {
         c.Profile = "windows";
         c.KillSwitch = true;
         c.SplitTunnel = direct;
       }, "on Windows, kill-switch cannot be combined with split-tunnel direct rules (the WireGuard /0 kill "
          "switch bypasses no routes)"},
      {"kill switch with direct rules elsewhere", [&](Config& c) {
         // The same kill-switch and direct-rule mix is accepted on a profile other than Windows.
         c.Profile = "stub";
         c.KillSwitch = true;
         c.SplitTunnel = direct;
       }, ""},
      {"kill switch with domain-only direct rules on windows", [&](Config& c) {
         c.Profile = "windows";
         c.KillSwitch = true;
         c.SplitTunnel = domainsOnly;
       }, ""},
      {"subnet router", [](Config& c) {
         c.Role = "subnet-router";
         c.AdvertiseRoutes = {"10.0.0.0/24"};
       }, ""},
  };
  qmr::testing::TempDir dir;
  for (const auto& c : cases) {
    Config cfg;
    cfg.CoordURL = "https://coord.example/";
    // Each case gets its own state directory, named after the case.
    cfg.StateDir = (dir.path() / c.name).string();
    cfg.Logger = base::Logger([](std::string_view) {}, base::Level::kError);
    c.change(cfg);
    auto d = Daemon::New(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().text();
      continue;
    }
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text(), c.want) << c.name;
  }
}

TEST(NewTest, FillsDefaultsAndStartsStopped) {
  qmr::testing::TempDir dir;
  Config cfg;
  cfg.CoordURL = "http://127.0.0.1:8080";
  cfg.StateDir = dir.str();
  cfg.Logger = base::Logger([](std::string_view) {}, base::Level::kError);
  auto d = Daemon::New(cfg);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->config().ListenPort, 51820);
  EXPECT_EQ((*d)->config().Role, "plain");
  // An engine and an enforcer are filled in when the configuration gives none.
  EXPECT_TRUE((*d)->config().Engine);
  EXPECT_TRUE((*d)->config().Enforcer);
  // Before any map: version 0, an empty self record and null peers.
  EXPECT_EQ(ToJSON((*d)->Status()),
            R"({"state":"Stopped","coordURL":"http://127.0.0.1:8080","netmapVersion":0,)"
            R"("self":{"name":"","meshIP":"","keyShort":"","role":"","online":false,"pathType":""},)"
            R"("peers":null,"activeExit":"","killSwitch":false,"dns":""})");
  // A node key exists straight after New, before any start.
  EXPECT_FALSE((*d)->PublicKey().IsZero());
}

}  // namespace
}  // namespace qmr::daemon
