/*
 * Tests Windows route planning and the PowerShell commands that apply it. planWindowsRoutes
 * produces a non-empty windowsRoutePlan only when some peer carries the IPv4 default route, and
 * then collects the host addresses to pin. parseRouteGetOutput reads the "index|nexthop" line that
 * routeDefaultPath and routeGet obtain through Find-NetRoute. windowsCreateRoute and
 * windowsRemoveExactRoute build Get-NetRoute, New-NetRoute and Remove-NetRoute scripts keyed by
 * prefix, interface index and next hop. The command tests register rules on tools_ that answer
 * powershell.exe calls by argument text, then inspect the recorded invocations.
 */
#include "wgengine/windows_plan.h"

#include <gtest/gtest.h>

#include "standins/standins.h"
#include "tests/wgengine/fixtures.h"

namespace qmr::wgengine {
namespace {
using testing::A;
using testing::KeyOf;
using testing::P;
using testing::Ps;

// Builds a peer under KeyOf(9) that by default carries both the IPv4 and IPv6 default routes.
Peer ExitPeer(std::vector<std::string> endpoints, std::vector<netaddr::Prefix> ips = Ps({"0.0.0.0/0", "::/0"})) {
  return Peer{KeyOf(9), std::move(endpoints), std::move(ips), 5};
}

TEST(PlanWindowsRoutesTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::vector<netaddr::Addr> physical;
    windowsRoutePlan want;
  };
  const auto direct = Ps({"192.0.2.0/24"});
  const auto block = Ps({"203.0.113.0/24", "2001:db8:bad::/48"});
  // An empty expected plan means nothing applies. Otherwise the plan holds true, the config's
  // direct and block routes, and the pinned addresses: exit endpoints first, in peer order, then
  // physical endpoints.
  const Case cases[] = {
      {"no default route: everything else ignored",
       {Peer{KeyOf(2), {"198.51.100.1:1"}, Ps({"100.64.0.2/32", "10.0.0.0/8"}), 5}},
       {A("192.0.2.10")},
       {}},
      {"IPv6 default route alone does not count", {ExitPeer({"198.51.100.7:51820"}, Ps({"::/0"}))}, {}, {}},
      {"only the first endpoint is pinned",
       {ExitPeer({"198.51.100.7:51820", "203.0.113.9:51820"})},
       {},
       {true, direct, block, {A("198.51.100.7")}}},
      {"mapped exit endpoint pinned as IPv4, physical duplicate dropped",
       {ExitPeer({"[::ffff:198.51.100.7]:51820"})},
       {A("::ffff:198.51.100.7"), A("192.0.2.10"), A("198.51.100.7"), A("2001:db8::5"), A("192.0.2.10")},
       {true, direct, block, {A("198.51.100.7"), A("192.0.2.10"), A("2001:db8::5")}}},
      {"exit without endpoints still pins the physical endpoints",
       {ExitPeer({})},
       {A("192.0.2.10")},
       {true, direct, block, {A("192.0.2.10")}}},
      {"host-name endpoint is not pinned", {ExitPeer({"exit.example:51820"})}, {}, {true, direct, block, {}}},
      {"two exits pin both endpoints in peer order",
       {ExitPeer({"[2001:db8::7]:51820"}), Peer{KeyOf(4), {"198.51.100.8:1"}, Ps({"10.9.0.0/16", "0.0.0.0/0"}), 5}},
       {},
       {true, direct, block, {A("2001:db8::7"), A("198.51.100.8")}}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Peers = c.peers;
    cfg.PhysicalEndpoints = c.physical;
    cfg.DirectRoutes = direct;
    cfg.BlockRoutes = block;
    // The same direct and block routes go into every case, so they reappear in every non-empty
    // plan.
    EXPECT_EQ(planWindowsRoutes(cfg), c.want) << c.name;
  }
}

TEST(RouteLookupTest, ParsesTheLookupOutput) {
  struct Case {
    const char* out;
    bool found;
    const char* index;
    const char* hop;  // nullptr: absent
  };
  // Fields are trimmed of spaces and CR/LF. A next hop that is missing or not an IP leaves nextHop
  // empty but keeps found true. An empty index, a missing separator or a third field means not
  // found.
  const Case cases[] = {
      {"12|192.168.1.1\r\n", true, "12", "192.168.1.1"},
      {"  7 | fe80::1 ", true, "7", "fe80::1"},
      {"7|", true, "7", nullptr},
      {"7|not-an-ip", true, "7", nullptr},
      {"|192.168.1.1", false, "", nullptr},
      {"7", false, "", nullptr},
      {"7|1.1.1.1|x", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseRouteGetOutput(c.out);
    EXPECT_EQ(r.found, c.found) << c.out;
    EXPECT_EQ(r.interfaceIndex, c.index) << c.out;
    EXPECT_EQ(r.nextHop.has_value(), c.hop != nullptr) << c.out;
    if (c.hop && r.nextHop) {
      EXPECT_EQ(r.nextHop->String(), c.hop);
    }
  }
}

TEST(RouteNextHopTest, OnLinkFollowsTheFamilyOfThePrefix) {
  EXPECT_EQ(windowsRouteNextHop(P("2001:db8::/32"), std::nullopt), "::");
  EXPECT_EQ(windowsRouteNextHop(P("10.0.0.0/8"), std::nullopt), "0.0.0.0");
  EXPECT_EQ(windowsRouteNextHop(P("10.0.0.0/8"), A("192.168.1.1")), "192.168.1.1");
  EXPECT_EQ(windowsHostPrefix(A("fe80::1%eth0")).String(), "fe80::1/128");
  EXPECT_EQ(windowsHostPrefix(A("198.51.100.7")).String(), "198.51.100.7/32");
}

class RouteCommandsTest : public ::testing::Test {
 protected:
  // Runs before each test so the helpers' powershell.exe calls are answered by the rules given to
  // tools_.On and are recorded.
  void SetUp() override { tools_.PutFirstOnPath(); }
  qmr::testing::StandIns tools_;
};

TEST_F(RouteCommandsTest, LookupRunsFindNetRouteForTheInternetPath) {
  tools_.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n", .err = "noise"});
  auto r = routeDefaultPath();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.interfaceIndex, "12");
  auto calls = tools_.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Script(),
            "$r = Find-NetRoute -RemoteIPAddress '1.1.1.1' -ErrorAction SilentlyContinue | Select-Object -First 1; "
            "if ($null -eq $r) { exit 1 }; Write-Output ($r.InterfaceIndex.ToString() + '|' + $r.NextHop)");

  tools_.ClearRules();
  // A nonzero exit makes the lookup not found, even though stdout would parse.
  tools_.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n", .exit = 1});
  EXPECT_FALSE(routeGet(A("192.0.2.1")).found);
}

TEST_F(RouteCommandsTest, CreateReportsCreatedOnlyForANewRoute) {
  // Each rule matches on the single-quoted prefix, so each create call gets its own reply.
  tools_.On("powershell.exe", {"'198.51.100.7/32'"}, {.out = "created\r\n"});
  tools_.On("powershell.exe", {"'10.0.0.0/8'"}, {.out = "existing\n"});
  tools_.On("powershell.exe", {"'2001:db8::/32'"}, {.out = "New-NetRoute : Access is denied", .exit = 1});

  auto created = windowsCreateRoute(P("198.51.100.7/32"), A("192.168.1.1"), "12", false);
  ASSERT_TRUE(created.has_value());
  // "created" (after CRLF is trimmed) yields true and "existing" yields false. A nonzero exit
  // becomes an error naming the prefix, the exit status and the output.
  EXPECT_TRUE(*created);
  auto existing = windowsCreateRoute(P("10.0.0.0/8"), std::nullopt, "1", true);
  ASSERT_TRUE(existing.has_value());
  EXPECT_FALSE(*existing);
  auto failed = windowsCreateRoute(P("2001:db8::/32"), std::nullopt, "3", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "powershell.exe create route 2001:db8::/32: exit status 1: New-NetRoute : Access is denied");

  auto calls = tools_.Invocations();
  ASSERT_EQ(calls.size(), 3u);
  // The script first searches the active store for a route with the same prefix, index and next
  // hop, and exits early if it finds one. Only otherwise does it call New-NetRoute, here with
  // metric 1.
  EXPECT_EQ(calls[0].Script(),
            "$r = Get-NetRoute -DestinationPrefix '198.51.100.7/32' -InterfaceIndex 12 -PolicyStore ActiveStore "
            "-ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq '192.168.1.1' } | Select-Object -First 1; "
            "if ($null -ne $r) { Write-Output 'existing'; exit 0 }; New-NetRoute -DestinationPrefix '198.51.100.7/32' "
            "-InterfaceIndex 12 -NextHop '192.168.1.1' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | "
            "Out-Null; Write-Output 'created'");
  // A black hole goes on-link with metric 0.
  EXPECT_NE(calls[1].Script().find("-InterfaceIndex 1 -NextHop '0.0.0.0' -RouteMetric 0 "), std::string::npos);
  // An on-link IPv6 route uses "::" as its next hop.
  EXPECT_NE(calls[2].Script().find("-NextHop '::' -RouteMetric 1 "), std::string::npos);
}

// The index is checked before any command runs. An empty index has its own message, while injected
// text or a negative number is rejected as invalid. The quoted index in the message has its
// backslash escaped.
TEST_F(RouteCommandsTest, BadInterfaceIndexesFailBeforeAnythingRuns) {
  auto empty = windowsCreateRoute(P("10.0.0.0/8"), std::nullopt, "", false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "wgengine: no Windows interface index for route 10.0.0.0/8");
  auto injected = windowsCreateRoute(P("10.0.0.0/8"), std::nullopt, "1; Remove-Item C:\\", false);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().text(), "wgengine: invalid Windows interface index \"1; Remove-Item C:\\\\\"");
  auto remove = windowsRemoveExactRoute(P("10.0.0.0/8"), "-1", "0.0.0.0");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().text(), "wgengine: invalid Windows interface index \"-1\"");
  EXPECT_TRUE(tools_.Invocations().empty());
}

TEST_F(RouteCommandsTest, RemoveSelectsTheExactRoute) {
  ASSERT_TRUE(windowsRemoveExactRoute(P("192.0.2.0/24"), "12", "192.168.1.1").has_value());
  // The first remove succeeds because no rule exists yet. This rule then makes the second call
  // exit 2, and the error shows the full argument list and the trimmed output. Errors from the
  // inner cmdlets are silenced, so only the process exit status causes a failure.
  tools_.On("powershell.exe", {}, {.out = "  boom \n", .exit = 2});
  auto failed = windowsRemoveExactRoute(P("192.0.2.0/24"), "12", "192.168.1.1");
  ASSERT_FALSE(failed.has_value());
  const std::string script =
      "Get-NetRoute -DestinationPrefix '192.0.2.0/24' -InterfaceIndex 12 -PolicyStore ActiveStore -ErrorAction "
      "SilentlyContinue | Where-Object { $_.NextHop -eq '192.168.1.1' } | Remove-NetRoute -Confirm:$false "
      "-ErrorAction SilentlyContinue";
  EXPECT_EQ(failed.error().text(),
            "powershell.exe [-NoProfile -NonInteractive -Command " + script + "]: exit status 2: boom");
  auto calls = tools_.Invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Script(), script);
}

}  // namespace
}  // namespace qmr::wgengine
