/*
 * Drives RealEngine, the Windows tunnel engine, through tools placed first on PATH. Each tool
 * records its command line and the files it was given, and answers from rules matched in order.
 * The checks cover the exact program calls and log records for Up, Reconfigure, Down and
 * PeerStats. Up only locates the tools. The first Reconfigure secures the config directory,
 * uninstalls the old service, resolves the physical path, pins endpoints, writes the config file,
 * installs the service and adds routes. Later calls either do nothing, run syncconf in place, or
 * reinstall. The two decision functions behind that choice are tested directly, and so is how
 * every failure removes the routes the engine created.
 */
#include "wgengine/real.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "standins/standins.h"
#include "support/support.h"
#include "tests/wgengine/fixtures.h"
#include "wgengine/wgconfig.h"
#include "wgengine/windows_tools.h"

namespace qmr::wgengine {
namespace {
namespace fs = std::filesystem;
using qmr::testing::Answer;
using qmr::testing::StandIns;
using testing::A;
using testing::KeyOf;
using testing::P;
using testing::Ps;

// Polls for the qmr0 adapter every 250 ms for up to ten seconds. Exit 1 means the adapter never
// appeared, which the "adapter" failure case uses.
const std::string kWaitScript =
    "$deadline = (Get-Date).AddSeconds(10); while ((Get-Date) -lt $deadline) { if (Get-NetAdapter -Name 'qmr0' "
    "-ErrorAction SilentlyContinue) { exit 0 }; Start-Sleep -Milliseconds 250 }; exit 1";
const std::string kLookupScript =
    "$r = Find-NetRoute -RemoteIPAddress '1.1.1.1' -ErrorAction SilentlyContinue | Select-Object -First 1; "
    "if ($null -eq $r) { exit 1 }; Write-Output ($r.InterfaceIndex.ToString() + '|' + $r.NextHop)";

// Two peers, keys 2 and 3, each with a 5-second keepalive. Neither covers a default route, so no
// pinning or split routes are needed.
Config MeshConfig() {
  Config c;
  c.PrivateKey = KeyOf(1);
  c.ListenPort = 51820;
  c.Addresses = Ps({"100.64.0.1/32"});
  c.DNSServers = {A("100.64.0.1")};
  c.Peers.push_back({KeyOf(2), {"198.51.100.2:51820"}, Ps({"100.64.0.2/32"}), 5});
  c.Peers.push_back({KeyOf(3), {"198.51.100.3:51820"}, Ps({"100.64.0.3/32", "10.3.0.0/16"}), 5});
  return c;
}

// ExitConfig routes all traffic through peer 9, with endpoints to pin and split routes.
Config ExitConfig() {
  Config c = MeshConfig();
  c.Peers.push_back({KeyOf(9), {"[::ffff:198.51.100.7]:51820"}, Ps({"100.64.0.9/32", "0.0.0.0/0", "::/0"}), 5});
  c.PhysicalEndpoints = {A("198.51.100.7"), A("192.0.2.10")};
  c.DirectRoutes = Ps({"192.0.2.0/24"});
  c.BlockRoutes = Ps({"203.0.113.0/24"});
  return c;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Putting the tools first on PATH makes RealEngine find these programs instead of any others.
    // Unsetting ProgramFiles blocks the Program Files lookup.
    tools_.PutFirstOnPath();
    ::unsetenv("ProgramFiles");
    confDir_ = tools_.Dir() + "/ProgramData/QuimbrelMesh";
    engine_ = std::make_unique<RealEngine>(log_.logger(), confDir_);
    // The machine's internet path, and a route command that creates what it is asked to.
    tools_.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\r\n"});
    tools_.On("powershell.exe", {"New-NetRoute"}, {.out = "created\r\n"});
  }

  std::string conf() const { return confDir_ + "/qmr0.conf"; }
  std::string sync() const { return confDir_ + "/qmr0.sync.conf"; }

  // Installed brings the engine up with `cfg` applied and forgets the calls so far.
  void Installed(const Config& cfg) {
    ASSERT_TRUE(engine_->Up().has_value());
    // Installed must be called after the engine has been created, and it leaves the engine up with
    // cfg as its last applied state.
    auto s = engine_->Reconfigure(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    tools_.ClearInvocations();
    log_.clear();
  }

  std::string installLine() const { return "wireguard.exe /installtunnelservice " + conf(); }
  std::string aclFile(const std::string& path) const {
    // Takes the file out of ACL inheritance and grants full control to exactly two SIDs. The
    // directory variant adds (OI)(CI) so that files created in it inherit the same grant.
    return "icacls.exe " + path + " /inheritance:r /grant:r *S-1-5-18:(F) *S-1-5-32-544:(F)";
  }
  static std::string ps(const std::string& script) {
    return "powershell.exe -NoProfile -NonInteractive -Command " + script;
  }
  // The calls of a full reinstall without extra routes.
  std::vector<std::string> plainReinstall() const {
    // A reinstall always uninstalls first, even if nothing was installed. It looks up the physical
    // path, secures and installs the file, then waits for the adapter.
    return {"wireguard.exe /uninstalltunnelservice qmr0", ps(kLookupScript), aclFile(conf()), installLine(),
            ps(kWaitScript)};
  }

  StandIns tools_;
  testing::LogCapture log_;
  std::string confDir_;
  std::unique_ptr<RealEngine> engine_;
};

TEST_F(RealEngineTest, FirstReconfigureInstallsThenIdenticalOneDoesNothing) {
  // Reconfigure before Up fails at once and leaves the interface name empty.
  auto early = engine_->Reconfigure(MeshConfig());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "wgengine: interface is not up");
  EXPECT_EQ(engine_->InterfaceName(), "");

  ASSERT_TRUE(engine_->Up().has_value());
  // A second Up also succeeds, so repeated calls are accepted.
  ASSERT_TRUE(engine_->Up().has_value());
  EXPECT_EQ(engine_->InterfaceName(), "qmr0");
  EXPECT_TRUE(tools_.Invocations().empty());  // nothing is installed by Up

  Config cfg = MeshConfig();
  ASSERT_TRUE(engine_->Reconfigure(cfg).has_value());
  // The directory ACL is set before the first reinstall. Calls[4] below is therefore the install,
  // after the directory ACL, the uninstall, the lookup and the file ACL.
  std::vector<std::string> want = {"icacls.exe " + confDir_ +
                                   " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)(F) *S-1-5-32-544:(OI)(CI)(F)"};
  for (const auto& l : plainReinstall()) want.push_back(l);
  EXPECT_EQ(tools_.Lines(), want);
  auto calls = tools_.Invocations();
  EXPECT_EQ(calls[4].files.at(conf()), windowsTunnelConfig(cfg));
  EXPECT_EQ(qmr::testing::ReadFile(conf()), windowsTunnelConfig(cfg));
  // The config directory is created with owner-only permissions (0700 on POSIX).
  EXPECT_EQ(fs::status(confDir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"level=INFO msg=\"wg: interface up\" iface=qmr0",
                                                    "level=INFO msg=\"wg: Windows tunnel service reconfigured\" "
                                                    "iface=qmr0 peers=2"}));

  // The same state again, peers in another order: nothing runs, nothing is logged.
  tools_.ClearInvocations();
  log_.clear();
  // Swapping the peers does not count as a change, so the peer list is compared regardless of
  // order.
  std::swap(cfg.Peers[0], cfg.Peers[1]);
  ASSERT_TRUE(engine_->Reconfigure(cfg).has_value());
  EXPECT_TRUE(tools_.Invocations().empty());
  EXPECT_TRUE(log_.lines().empty());

  // After Down and Up the first Reconfigure installs again, although nothing changed.
  ASSERT_TRUE(engine_->Down().has_value());
  ASSERT_TRUE(engine_->Up().has_value());
  tools_.ClearInvocations();
  ASSERT_TRUE(engine_->Reconfigure(cfg).has_value());
  // Down and Up forget the applied state, so the same config is installed again. The directory ACL
  // is not repeated because it already succeeded once.
  EXPECT_EQ(tools_.Lines(), plainReinstall());  // the directory's access list was set once
}

TEST_F(RealEngineTest, EndpointChangeWithoutDefaultRouteUpdatesInPlace) {
  Installed(MeshConfig());
  Config next = MeshConfig();
  next.Peers[0].Endpoints = {"203.0.113.2:41641"};
  next.Peers[1].Keepalive = 25;
  // A new plain endpoint and a different keepalive can be applied without reinstalling.
  ASSERT_TRUE(engine_->Reconfigure(next).has_value());

  // Both files are secured before syncconf runs. Calls[2] is the syncconf call.
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{aclFile(conf()), aclFile(sync()),
                                                      "wg.exe syncconf qmr0 " + sync()}));
  // syncconf receives the wg set form of the config after windowsSplitDefaults, while qmr0.conf is
  // rewritten with the full tunnel format.
  EXPECT_EQ(tools_.Invocations()[2].files.at(sync()), WgSetConf(windowsSplitDefaults(next)));
  // The temporary sync file is deleted once syncconf returns.
  EXPECT_FALSE(fs::exists(sync()));
  EXPECT_EQ(qmr::testing::ReadFile(conf()), windowsTunnelConfig(next));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "level=INFO msg=\"wg: Windows tunnel updated in place\" iface=qmr0 peers=2"}));

  // The updated state is what later calls compare against.
  tools_.ClearInvocations();
  ASSERT_TRUE(engine_->Reconfigure(next).has_value());
  EXPECT_TRUE(tools_.Invocations().empty());
}

TEST_F(RealEngineTest, FailingSyncconfFallsBackToAReinstallInTheSameCall) {
  Installed(MeshConfig());
  // The final argument 1 limits this failure to a single syncconf call.
  tools_.On("wg.exe", {"syncconf"}, {.out = "Unable to modify interface", .exit = 1}, 1);
  Config next = MeshConfig();
  next.Peers[0].Endpoints = {"203.0.113.2:41641"};
  auto s = engine_->Reconfigure(next);
  ASSERT_TRUE(s.has_value()) << s.error().text();

  std::vector<std::string> want = {aclFile(conf()), aclFile(sync()), "wg.exe syncconf qmr0 " + sync()};
  for (const auto& l : plainReinstall()) want.push_back(l);
  // A failed syncconf leads straight into the full reinstall sequence in the same Reconfigure
  // call. The call still reports success.
  EXPECT_EQ(tools_.Lines(), want);
  EXPECT_FALSE(fs::exists(sync()));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The command runner logs the failed command and its output. The engine then logs a warning that
  // carries the wrapped error.
  EXPECT_EQ(lines[0], "level=ERROR msg=\"command failed\" cmd=" + tools_.BinDir() +
                          "/wg.exe args=\"[syncconf qmr0 " + sync() + "]\" output=\"Unable to modify interface\"");
  EXPECT_EQ(lines[1], "level=WARN msg=\"wg: syncconf failed; reinstalling the tunnel service\" "
                      "err=\"wgengine: wg syncconf: exit status 1\"");
  EXPECT_EQ(lines[2], "level=INFO msg=\"wg: Windows tunnel service reconfigured\" iface=qmr0 peers=2");
}

TEST_F(RealEngineTest, ChangesTheTunnelCannotTakeInPlaceReinstall) {
  struct Case {
    const char* name;
    Config base;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"exit endpoint", ExitConfig(), [](Config& c) { c.Peers[2].Endpoints = {"198.51.100.8:51820"}; }},
      {"added peer", MeshConfig(), [](Config& c) { c.Peers.push_back({KeyOf(4), {}, Ps({"100.64.0.4/32"}), 5}); }},
      {"allowed IPs", MeshConfig(), [](Config& c) { c.Peers[1].AllowedIPs.pop_back(); }},
      {"kill switch", [] { Config c = ExitConfig(); c.DirectRoutes.clear(); return c; }(),
       [](Config& c) { c.KillSwitch = true; }},
      {"block routes", ExitConfig(), [](Config& c) { c.BlockRoutes.push_back(P("198.18.0.0/15")); }},
      {"listen port", MeshConfig(), [](Config& c) { c.ListenPort = 41641; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine over the same directory starts with no applied state, so each case begins with
    // a full install. Down at the end of the loop undoes it.
    engine_ = std::make_unique<RealEngine>(log_.logger(), confDir_);
    Installed(c.base);
    Config next = c.base;
    c.change(next);
    ASSERT_TRUE(engine_->Reconfigure(next).has_value());
    auto lines = tools_.Lines();
    // Exactly one install and no wg.exe call show that the path was a reinstall and not an
    // in-place update.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), installLine()), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("wg.exe"); }),
              0);
    EXPECT_EQ(qmr::testing::ReadFile(conf()), windowsTunnelConfig(next));
    ASSERT_TRUE(engine_->Down().has_value());
  }
}

TEST_F(RealEngineTest, ExitRoutesArePlannedCreatedAndRemovedExactly) {
  // The direct route exists already: it is not ours and must survive Down.
  tools_.ClearRules();
  tools_.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n"});
  // Answering "existing" marks this route as one the engine did not create, so Down must leave it
  // alone.
  tools_.On("powershell.exe", {"New-NetRoute", "'192.0.2.0/24'"}, {.out = "existing\n"});
  tools_.On("powershell.exe", {"New-NetRoute"}, {.out = "created\n"});
  Config cfg = ExitConfig();
  ASSERT_TRUE(engine_->Up().has_value());
  tools_.ClearInvocations();
  ASSERT_TRUE(engine_->Reconfigure(cfg).has_value());

  auto create = [](const std::string& prefix, const std::string& index, const std::string& hop, int metric) {
    // The script reuses a route with the same prefix, interface and next hop and prints
    // 'existing'. Otherwise it creates the route and prints 'created'. The engine reads that word
    // to know which routes it owns.
    return ps("$r = Get-NetRoute -DestinationPrefix '" + prefix + "' -InterfaceIndex " + index +
              " -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq '" + hop +
              "' } | Select-Object -First 1; if ($null -ne $r) { Write-Output 'existing'; exit 0 }; "
              "New-NetRoute -DestinationPrefix '" + prefix + "' -InterfaceIndex " + index + " -NextHop '" + hop +
              "' -RouteMetric " + std::to_string(metric) +
              " -PolicyStore ActiveStore -ErrorAction Stop | Out-Null; Write-Output 'created'");
  };
  // The mapped exit endpoint is pinned once, as IPv4, before the service is installed.
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{
                                "icacls.exe " + confDir_ +
                                    " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)(F) *S-1-5-32-544:(OI)(CI)(F)",
                                "wireguard.exe /uninstalltunnelservice qmr0",
                                ps(kLookupScript),
                                create("198.51.100.7/32", "12", "192.168.1.1", 1),
                                create("192.0.2.10/32", "12", "192.168.1.1", 1),
                                aclFile(conf()),
                                installLine(),
                                ps(kWaitScript),
                                create("192.0.2.0/24", "12", "192.168.1.1", 1),
                                create("203.0.113.0/24", "1", "0.0.0.0", 0),
                            }));
  // Without the kill switch the service gets the halves, never a whole default route.
  const std::string installed = tools_.Invocations()[6].files.at(conf());
  EXPECT_NE(installed.find("AllowedIPs = 100.64.0.9/32, 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1\n"),
            std::string::npos);

  tools_.ClearInvocations();
  log_.clear();
  ASSERT_TRUE(engine_->Down().has_value());
  auto remove = [](const std::string& prefix, const std::string& index, const std::string& hop) {
    // Removal matches the same prefix, interface and next hop, and runs with SilentlyContinue so
    // that a missing route does not fail Down.
    return ps("Get-NetRoute -DestinationPrefix '" + prefix + "' -InterfaceIndex " + index +
              " -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq '" + hop +
              "' } | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue");
  };
  // Only the routes reported as created are removed, in creation order, and the service is
  // uninstalled after them. The "existing" direct route is not removed.
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{
                                remove("198.51.100.7/32", "12", "192.168.1.1"),
                                remove("192.0.2.10/32", "12", "192.168.1.1"),
                                remove("203.0.113.0/24", "1", "0.0.0.0"),
                                "wireguard.exe /uninstalltunnelservice qmr0",
                            }));
  EXPECT_FALSE(fs::exists(conf()));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"level=INFO msg=\"wg: interface down\" iface=qmr0"}));
  // Down keeps the interface name. A second Down runs nothing and logs nothing.
  EXPECT_EQ(engine_->InterfaceName(), "qmr0");

  tools_.ClearInvocations();
  log_.clear();
  ASSERT_TRUE(engine_->Down().has_value());
  EXPECT_TRUE(tools_.Invocations().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RealEngineTest, KillSwitchWithDirectRoutesFailsBeforeAnyProgramRuns) {
  ASSERT_TRUE(engine_->Up().has_value());
  Config cfg = ExitConfig();
  cfg.KillSwitch = true;
  auto s = engine_->Reconfigure(cfg);
  ASSERT_FALSE(s.has_value());
  // The check runs before any program is called and before the config directory is created.
  EXPECT_EQ(s.error().text(), "wgengine: Windows direct routes are incompatible with the WireGuard /0 kill switch");
  EXPECT_TRUE(tools_.Invocations().empty());
  EXPECT_FALSE(fs::exists(confDir_));
}

TEST_F(RealEngineTest, FailuresRemoveOurRoutesAndTheNextCallStartsOver) {
  struct Case {
    const char* name;
    std::vector<std::string> contains;  // powershell/wireguard/icacls call that fails
    std::string program;
    Answer answer;
    std::string want;
    // When this is true, the last recorded call must be the uninstall.
    bool uninstalls;  // the failure comes after the install and undoes it
  };
  const Case cases[] = {
      {"no physical path", {"Find-NetRoute"}, "powershell.exe", {.exit = 1},
       "wgengine: cannot resolve the physical Windows path for the exit endpoint / direct routes", false},
      {"pin", {"New-NetRoute", "'192.0.2.10/32'"}, "powershell.exe", {.out = "denied\n", .exit = 1},
       "wgengine: pin Windows exit endpoint 192.0.2.10: powershell.exe create route 192.0.2.10/32: exit status 1: "
       "denied",
       false},
      {"file access list", {"qmr0.conf"}, "icacls.exe", {.out = "Access is denied.\n", .exit = 5},
       "wgengine: secure Windows tunnel config ACL: exit status 5: Access is denied.", false},
      {"install", {"/installtunnelservice"}, "wireguard.exe", {.out = "needs elevation", .exit = 1},
       "wgengine: install Windows tunnel service (run qmrd as Administrator): exit status 1", false},
      {"adapter", {"Get-NetAdapter"}, "powershell.exe", {.exit = 1},
       "wgengine: timed out waiting for Windows tunnel adapter \"qmr0\"", true},
      {"direct route", {"New-NetRoute", "'192.0.2.0/24'"}, "powershell.exe", {.out = "nope", .exit = 1},
       "wgengine: add Windows direct route 192.0.2.0/24: powershell.exe create route 192.0.2.0/24: exit status 1: "
       "nope",
       true},
      {"block route", {"New-NetRoute", "'203.0.113.0/24'"}, "powershell.exe", {.out = "nope", .exit = 1},
       "wgengine: add Windows block route 203.0.113.0/24: powershell.exe create route 203.0.113.0/24: exit status "
       "1: nope",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine and Up for each case, so every case starts from a first Reconfigure.
    engine_ = std::make_unique<RealEngine>(log_.logger(), confDir_);
    ASSERT_TRUE(engine_->Up().has_value());
    tools_.On(c.program, c.contains, c.answer, 1);
    // Rules are matched in order: put the failure first.
    tools_.ClearRules();
    // Adding the failing rule first after ClearRules makes it win over the general Find-NetRoute
    // and New-NetRoute rules. Count 1 lets the retry below succeed.
    tools_.On(c.program, c.contains, c.answer, 1);
    tools_.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n"});
    tools_.On("powershell.exe", {"New-NetRoute"}, {.out = "created\n"});
    tools_.ClearInvocations();

    auto s = engine_->Reconfigure(ExitConfig());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);

    // Every route created before the failure is removed again, in creation order.
    std::vector<std::string> created, removed;
    for (const auto& inv : tools_.Invocations()) {
      std::string script = inv.Script();
      auto at = script.find("-DestinationPrefix '");
      if (at == std::string::npos) continue;
      // 20 is the length of "-DestinationPrefix '", so the substring is the prefix up to the next
      // quote.
      std::string prefix = script.substr(at + 20, script.find('\'', at + 20) - at - 20);
      // Create scripts also contain Get-NetRoute, so New-NetRoute is tested first. The create call
      // that was made to fail is not counted as created.
      if (script.find("New-NetRoute") != std::string::npos) {
        if (!(c.program == "powershell.exe" && script.find(c.contains.back()) != std::string::npos)) {
          created.push_back(prefix);
        }
      } else if (script.find("Remove-NetRoute") != std::string::npos) {
        removed.push_back(prefix);
      }
    }
    // Equal vectors mean every created route was removed, in the same order in which it was
    // created.
    EXPECT_EQ(removed, created);
    auto lines = tools_.Lines();
    EXPECT_EQ(lines.back() == "wireguard.exe /uninstalltunnelservice qmr0", c.uninstalls);

    // The next call is a full reinstall and succeeds.
    tools_.ClearInvocations();
    // After a failure no applied state is kept, so the next call reinstalls in full and succeeds.
    ASSERT_TRUE(engine_->Reconfigure(ExitConfig()).has_value());
    lines = tools_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), installLine()), 1);
    ASSERT_TRUE(engine_->Down().has_value());
  }
}

TEST_F(RealEngineTest, DirectoryAccessListIsRetriedUntilItSucceeds) {
  ASSERT_TRUE(engine_->Up().has_value());
  // The empty argument filter makes the first icacls call fail, whatever its arguments.
  tools_.On("icacls.exe", {}, {.out = "  Access is denied.\r\n", .exit = 5}, 1);
  auto s = engine_->Reconfigure(MeshConfig());
  ASSERT_FALSE(s.has_value());
  // The tool's output is trimmed of its leading spaces and trailing CRLF in the error. Only that
  // single icacls call ran.
  EXPECT_EQ(s.error().text(), "wgengine: secure Windows config directory ACL: exit status 5: Access is denied.");
  EXPECT_EQ(tools_.Lines().size(), 1u);
  tools_.ClearInvocations();
  // A directory ACL that failed is tried again first on the next call.
  ASSERT_TRUE(engine_->Reconfigure(MeshConfig()).has_value());
  EXPECT_TRUE(tools_.Lines()[0].starts_with("icacls.exe " + confDir_ + " "));
}

TEST(RealEngineLookupTest, MissingWireGuardKeepsTheEngineDown) {
  // No wireguard.exe on PATH, and ProgramFiles points to an empty temporary directory.
  StandIns tools({"wg.exe", "powershell.exe", "icacls.exe"});
  tools.PutFirstOnPath();
  qmr::testing::TempDir programFiles;
  ::setenv("ProgramFiles", programFiles.str().c_str(), 1);
  testing::LogCapture log;
  RealEngine engine(log.logger(), tools.Dir() + "/conf");
  const std::string want =
      "wgengine: wireguard.exe was not found in PATH or Program Files\\WireGuard (install WireGuard for Windows)";

  auto s = engine.Up();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), want);
  // A directory of that name is not the program.
  fs::create_directories(programFiles.path() / "WireGuard" / "wireguard.exe");
  s = engine.Up();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(engine.InterfaceName(), "");
  EXPECT_EQ(engine.Reconfigure(Config{}).error().text(), "wgengine: interface is not up");
  EXPECT_TRUE(log.lines().empty());

  // The program under Program Files is found when it is a file.
  fs::remove(programFiles.path() / "WireGuard" / "wireguard.exe");
  qmr::testing::WriteFile(programFiles.path() / "WireGuard" / "wireguard.exe", "");
  // The lookup appends ".exe" and finds the regular file under ProgramFiles/WireGuard. Up succeeds
  // afterwards on the same engine.
  auto found = findWindowsWireGuardBinary("wireguard");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (programFiles.path() / "WireGuard" / "wireguard.exe").string());
  EXPECT_TRUE(engine.Up().has_value());
  ::unsetenv("ProgramFiles");
}

TEST_F(RealEngineTest, PeerStatsFromTheDump) {
  // Before Up, PeerStats returns an empty map without running wg.exe.
  auto before = engine_->PeerStats();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());
  EXPECT_TRUE(tools_.Invocations().empty());

  ASSERT_TRUE(engine_->Up().has_value());
  const std::string k2 = KeyOf(2).String(), k3 = KeyOf(3).String(), k4 = KeyOf(4).String();
  // The first line (interface) is skipped. In each peer line, field 5 becomes the PeerStat time
  // and field 6 its count. A bad key or a line with too few fields is dropped. An unparsable count
  // becomes 0, and a handshake of 0 becomes the zero time. A repeated key keeps its later line.
  tools_.On("wg.exe", {"show", "qmr0", "dump"},
            {.out = "privkey\tpubkey\t51820\toff\n" +
                    k2 + "\t(none)\t198.51.100.2:51820\t100.64.0.2/32\t1700000000\t1234\t99\t5\n" +
                    k3 + "\t(none)\t(none)\t100.64.0.3/32\t0\tbogus\t0\t5\n" +
                    "notakey\t(none)\t(none)\t100.64.0.5/32\t1700000000\t1\t1\t5\n" +
                    k4 + "\t(none)\t(none)\t100.64.0.4/32\t1\t2\n" +           // too few fields
                    k2 + "\t(none)\t198.51.100.2:51820\t100.64.0.2/32\t1700000100\t5678\t99\t5\n",
             .err = "warning on stderr is not read\n"});
  auto stats = engine_->PeerStats();
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->size(), 2u);
  // For key 2 the second dump line wins, which gives 1700000100 and 5678.
  EXPECT_EQ(stats->at(KeyOf(2)), (PeerStat{base::Time::FromUnix(1700000100), 5678}));
  EXPECT_EQ(stats->at(KeyOf(3)), (PeerStat{base::Time(), 0}));
  EXPECT_EQ(tools_.Lines(), (std::vector<std::string>{"wg.exe show qmr0 dump"}));

  tools_.ClearRules();
  tools_.On("wg.exe", {}, {.err = "Unable to access interface", .exit = 1});
  auto failed = engine_->PeerStats();
  ASSERT_FALSE(failed.has_value());
  // The error is the bare exit status with no wgengine prefix, and PeerStats logs nothing.
  EXPECT_EQ(failed.error().text(), "exit status 1");
  EXPECT_TRUE(log_.lines().size() == 1);  // only "wg: interface up"; failures here are not logged
}

TEST(DecisionRulesTest, UnchangedAndInPlace) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool unchanged;
    bool inPlace;
  };
  // Each case changes ExitConfig, where peer index 2 is the exit peer with the default routes.
  const Case cases[] = {
      {"same", [](Config&) {}, true, true},
      {"peers reordered", [](Config& c) { std::swap(c.Peers[0], c.Peers[2]); }, true, true},
      {"second endpoint only", [](Config& c) { c.Peers[2].Endpoints.push_back("192.0.2.99:1"); }, true, false},
      {"plain endpoint", [](Config& c) { c.Peers[0].Endpoints = {"192.0.2.1:1"}; }, false, true},
      {"keepalive", [](Config& c) { c.Peers[1].Keepalive = 25; }, false, true},
      {"exit endpoint", [](Config& c) { c.Peers[2].Endpoints = {"192.0.2.1:1"}; }, false, false},
      {"IPv6-only default route endpoint",
       [](Config& c) {
         // Giving a peer ::/0 with no endpoints rules out an in-place update.
         c.Peers[1].AllowedIPs.push_back(P("::/0"));
         c.Peers[1].Endpoints.clear();
       },
       false, false},
      {"physical endpoints reordered", [](Config& c) { std::swap(c.PhysicalEndpoints[0], c.PhysicalEndpoints[1]); },
       false, false},
      {"private key", [](Config& c) { c.PrivateKey = KeyOf(7); }, false, false},
      {"DNS", [](Config& c) { c.DNSServers.clear(); }, false, false},
      {"peer replaced", [](Config& c) { c.Peers[0].PublicKey = KeyOf(7); }, false, false},
      {"kill switch", [](Config& c) { c.KillSwitch = true; }, false, false},
  };
  const Config old = ExitConfig();
  for (const auto& c : cases) {
    Config next = old;
    c.change(next);
    EXPECT_EQ(windowsReconfigureUnchanged(old, next), c.unchanged) << c.name;
    EXPECT_EQ(windowsSyncconfSufficient(old, next), c.inPlace) << c.name;
  }

  // A key the old set holds twice is compared with its later entry.
  Config twice = MeshConfig();
  twice.Peers.push_back(twice.Peers[0]);
  twice.Peers.back().AllowedIPs = Ps({"100.64.0.20/32"});
  Config next = MeshConfig();
  next.Peers.push_back(next.Peers[1]);
  next.Peers[0].AllowedIPs = Ps({"100.64.0.20/32"});
  EXPECT_TRUE(windowsSyncconfSufficient(twice, next));
  next.Peers[0].AllowedIPs = Ps({"100.64.0.2/32"});
  EXPECT_FALSE(windowsSyncconfSufficient(twice, next));
}

TEST_F(RealEngineTest, RecoveryIsUnsupported) {
  // Recovery is reported as disabled, and a RecoverDataPlane call fails with this fixed error.
  EXPECT_FALSE(engine_->DataPlaneRecoveryEnabled());
  EXPECT_EQ(engine_->RecoverDataPlane().error().text(),
            "wgengine: automatic data-plane recovery is unsupported on windows");
}

}  // namespace
}  // namespace qmr::wgengine
