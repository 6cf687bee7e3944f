/*
 * Implements the Windows engine by running the WireGuard for Windows tools as separate processes.
 * Reconfigure needs a prior Up and tries three paths in order: keep the applied state when nothing
 * relevant changed, update in place with wg syncconf, or reinstall the tunnel service with its
 * routes. mu_ guards the applied configuration, its rendered text, the applied flag and the routes
 * this engine created; ifaceMu_ guards only the interface name, so InterfaceName and PeerStats
 * never wait for a reconfiguration. When both are held, mu_ is taken first.
 */
#include "wgengine/real.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unordered_map>

#include "atomicfile/atomicfile.h"
#include "base/context.h"
#include "base/strings.h"
#include "proc/run.h"
#include "wgengine/wgconfig.h"
#include "wgengine/windows_tools.h"

namespace qmr::wgengine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTunnelFile = "qmr0.conf";
constexpr std::string_view kSyncFile = "qmr0.sync.conf";

// makeConfigDir creates `dir` and its missing parents, each readable by the owner only.
base::Status makeConfigDir(const std::string& dir) {
  // Walks up from dir collecting the missing ancestors, then creates them top down so each parent
  // exists before its child.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::Wrap("wgengine: create Windows config directory",
                                          base::Error::FromErrno(errno, "mkdir " + it->string())));
    }
  }
  // Catches an existing path that is a file rather than a directory, which the loop above never
  // examines.
  if (!fs::is_directory(dir, ec)) {
    return base::Fail(base::Error::Wrap("wgengine: create Windows config directory",
                                        base::Error("mkdir " + dir + ": not a directory")));
  }
  return base::Ok();
}

bool hasZeroLengthRoute(const Peer& p) {
  for (const auto& ip : p.AllowedIPs) {
    if (ip.Bits() == 0) return true;
  }
  return false;
}

}  // namespace

// PhysicalEndpoints, DirectRoutes and BlockRoutes are compared directly; all other fields count
// only through the rendered tunnel document, so a change that leaves the rendering identical is
// treated as no change.
bool windowsReconfigureUnchanged(const Config& oldCfg, const Config& newCfg) {
  return oldCfg.PhysicalEndpoints == newCfg.PhysicalEndpoints && oldCfg.DirectRoutes == newCfg.DirectRoutes &&
         oldCfg.BlockRoutes == newCfg.BlockRoutes && windowsTunnelConfig(oldCfg) == windowsTunnelConfig(newCfg);
}

bool windowsSyncconfSufficient(const Config& oldCfg, const Config& newCfg) {
  // Any difference in interface-level fields or route inputs needs a full reinstall.
  if (oldCfg.PrivateKey != newCfg.PrivateKey || oldCfg.ListenPort != newCfg.ListenPort ||
      oldCfg.KillSwitch != newCfg.KillSwitch) {
    return false;
  }
  if (oldCfg.Addresses != newCfg.Addresses || oldCfg.DNSServers != newCfg.DNSServers ||
      oldCfg.PhysicalEndpoints != newCfg.PhysicalEndpoints || oldCfg.DirectRoutes != newCfg.DirectRoutes ||
      oldCfg.BlockRoutes != newCfg.BlockRoutes) {
    return false;
  }
  // Same count and every new key found among the old ones: old {A,B} and new {A,C} fails at C; old
  // {A,B} and new {B,A} passes when each peer's allowed IPs match.
  if (oldCfg.Peers.size() != newCfg.Peers.size()) return false;
  // A key listed twice in the old set counts with its later entry.
  std::unordered_map<types::Key, const Peer*> old;
  old.reserve(oldCfg.Peers.size());
  for (const auto& p : oldCfg.Peers) old[p.PublicKey] = &p;
  for (const auto& p : newCfg.Peers) {
    auto it = old.find(p.PublicKey);
    if (it == old.end()) return false;
    const Peer& was = *it->second;
    if (was.AllowedIPs != p.AllowedIPs) return false;
    // Moving an exit peer's endpoint moves the host route pinned for it: reinstall.
    if (hasZeroLengthRoute(p) && was.Endpoints != p.Endpoints) return false;
  }
  return true;
}

// Reads wg show dump output: tab-separated lines, each peer line carrying public key, preshared
// key, endpoint, allowed IPs, latest handshake in Unix seconds, received bytes, sent bytes and
// keepalive.
PeerStatsMap parseWgDump(std::string_view out) {
  PeerStatsMap stats;
  for (const auto& line : base::Split(base::TrimSpace(out), "\n")) {
    auto fields = base::Split(line, "\t");
    if (fields.size() < 7) continue;  // the interface line has 4
    auto key = types::ParseKey(fields[0]);
    if (!key) continue;
    PeerStat st;
    long long secs = 0;
    auto [p, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), secs);
    // A handshake value of 0 means none yet and leaves LatestHandshake zero; a value that does not
    // parse completely is treated the same way.
    if (ec == std::errc() && p == fields[4].data() + fields[4].size() && secs != 0) {
      st.LatestHandshake = base::Time::FromUnix(secs);
    }
    long long rx = 0;
    auto [q, ec2] = std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), rx);
    if (ec2 == std::errc() && q == fields[5].data() + fields[5].size()) st.RxBytes = rx;
    stats[*key] = st;
  }
  return stats;
}

base::Status RealEngine::Up() {
  std::lock_guard lock(mu_);
  if (up_) return base::Ok();
  auto name = createInterface(log_);
  if (!name) return base::Fail(name.error());
  {
    // The name is published under ifaceMu_, nested inside mu_, so readers of InterfaceName need
    // only the inner lock.
    std::lock_guard ilock(ifaceMu_);
    iface_ = *name;
  }
  up_ = true;
  log_.Info("wg: interface up", {{"iface", *name}});
  return base::Ok();
}

base::Status RealEngine::Reconfigure(Config cfg) {
  std::lock_guard lock(mu_);
  // An empty interface name counts as not up, so Reconfigure fails instead of writing a config for
  // no tunnel.
  if (!up_ || InterfaceName().empty()) return base::Fail("wgengine: interface is not up");
  return reconfigureLocked(std::move(cfg));
}

base::Status RealEngine::reconfigureLocked(Config cfg) {
  // Rejected before any file or service is touched, so the applied state stays as it was.
  if (cfg.KillSwitch && !cfg.DirectRoutes.empty()) {
    return base::Fail("wgengine: Windows direct routes are incompatible with the WireGuard /0 kill switch");
  }
  if (auto wg = wireGuardWindowsPath(); !wg) return base::Fail(wg.error());
  // The directory is created on every call; securing runs once, and a failure leaves
  // confDirSecured_ false so the next call retries it.
  if (auto s = makeConfigDir(confDir_); !s) return s;
  if (!confDirSecured_) {
    if (auto s = secureWindowsConfigDir(confDir_); !s) return s;
    confDirSecured_ = true;
  }
  std::string tunnelPath = (fs::path(confDir_) / kTunnelFile).string();

  // Until a full reinstall has succeeded, neither the unchanged check nor syncconf is tried, since
  // there is no installed tunnel to compare with or edit.
  if (windowsApplied_) {
    if (unchangedLocked(cfg)) {
      // The new record is stored even when unchanged, since fields that do not affect the
      // rendering may differ; cfgText_ stays valid because the rendering is equal.
      cfg_ = std::move(cfg);
      return base::Ok();
    }
    if (windowsSyncconfSufficient(cfg_, cfg)) {
      std::string text = windowsTunnelConfig(cfg);
      auto s = syncconfWindowsLocked(tunnelPath, cfg, text);
      if (s) {
        cfg_ = std::move(cfg);
        cfgText_ = std::move(text);
        log_.Info("wg: Windows tunnel updated in place", {{"iface", InterfaceName()}, {"peers", cfg_.Peers.size()}});
        return base::Ok();
      }
      log_.Warn("wg: syncconf failed; reinstalling the tunnel service", {{"err", s.error()}});
    }
  }
  return fullReinstallLocked(std::move(cfg), tunnelPath);
}

// unchangedLocked is windowsReconfigureUnchanged(cfg_, cfg) with the stored rendering reused;
// equal records render equal documents, so they need no rendering at all.
bool RealEngine::unchangedLocked(const Config& cfg) const {
  if (cfg == cfg_) return true;
  return cfg_.PhysicalEndpoints == cfg.PhysicalEndpoints && cfg_.DirectRoutes == cfg.DirectRoutes &&
         cfg_.BlockRoutes == cfg.BlockRoutes && windowsTunnelConfig(cfg) == cfgText_;
}

base::Status RealEngine::fullReinstallLocked(Config cfg, const std::string& tunnelPath) {
  // Cleared first so that any failure below sends the next Reconfigure down this path again.
  windowsApplied_ = false;
  clearRoutesLocked();
  const std::string name(kTunnelName);
  if (auto wg = wireGuardWindowsPath()) runIgnored(*wg, {"/uninstalltunnelservice", name});

  // The old tunnel is gone, so this sees the machine's own default route.
  routeLookup path = routeDefaultPath();
  windowsRoutePlan plan = planWindowsRoutes(cfg);
  // Pinned and direct routes need the physical default path; when the plan has a default route and
  // neither an interface index nor a next hop was found, nothing is installed.
  if (plan.defaultRoute && (!plan.pinned.empty() || !plan.direct.empty()) && path.interfaceIndex.empty() &&
      !path.nextHop) {
    return base::Fail("wgengine: cannot resolve the physical Windows path for the exit endpoint / direct routes");
  }

  auto addRoute = [&](const netaddr::Prefix& prefix, const std::optional<netaddr::Addr>& hop,
                      const std::string& index, bool blackhole) -> base::Status {
    auto created = windowsCreateRoute(prefix, hop, index, blackhole);
    if (!created) return base::Fail(created.error());
    // Only routes this call actually created are recorded, so clearRoutesLocked removes only those
    // and leaves routes that existed before.
    if (*created) windowsRoutes_.push_back({prefix, index, windowsRouteNextHop(prefix, hop)});
    return base::Ok();
  };

  // Endpoint host routes go in before the service is installed, so traffic to those endpoints
  // keeps the physical path once the tunnel holds the default route.
  for (const auto& addr : plan.pinned) {
    if (auto s = addRoute(windowsHostPrefix(addr), path.nextHop, path.interfaceIndex, false); !s) {
      clearRoutesLocked();
      return base::Fail(base::Error::Wrap("wgengine: pin Windows exit endpoint " + addr.String(), s.error()));
    }
  }

  std::string text = windowsTunnelConfig(cfg);
  // Every failure from here on removes the routes created so far; once the service is installed,
  // failures also uninstall it.
  if (auto s = atomicfile::WriteFile(tunnelPath, text); !s) {
    clearRoutesLocked();
    return base::Fail(base::Error::Wrap("wgengine: write Windows tunnel config", s.error()));
  }
  if (auto s = secureWindowsConfig(tunnelPath); !s) {
    clearRoutesLocked();
    return s;
  }
  auto wg = wireGuardWindowsPath();
  base::Status installed = wg ? run(log_, *wg, {"/installtunnelservice", tunnelPath}) : base::Fail(wg.error());
  if (!installed) {
    clearRoutesLocked();
    return base::Fail(
        base::Error::Wrap("wgengine: install Windows tunnel service (run qmrd as Administrator)", installed.error()));
  }
  if (auto s = waitWindowsTunnel(name, kAdapterTimeout); !s) {
    clearRoutesLocked();
    uninstallLogged();
    return s;
  }

  // Direct and block routes are installed only when the plan has a default route, and only after
  // the tunnel is up.
  if (plan.defaultRoute) {
    for (const auto& prefix : plan.direct) {
      if (auto s = addRoute(prefix, path.nextHop, path.interfaceIndex, false); !s) {
        clearRoutesLocked();
        uninstallLogged();
        return base::Fail(base::Error::Wrap("wgengine: add Windows direct route " + prefix.String(), s.error()));
      }
    }
    for (const auto& prefix : plan.block) {
      if (auto s = addRoute(prefix, std::nullopt, "1", true); !s) {
        clearRoutesLocked();
        uninstallLogged();
        return base::Fail(base::Error::Wrap("wgengine: add Windows block route " + prefix.String(), s.error()));
      }
    }
  }

  // State is committed only after every step succeeded, so after a failure Peers still reports the
  // previous configuration.
  cfg_ = std::move(cfg);
  cfgText_ = std::move(text);
  windowsApplied_ = true;
  log_.Info("wg: Windows tunnel service reconfigured", {{"iface", InterfaceName()}, {"peers", cfg_.Peers.size()}});
  return base::Ok();
}

base::Status RealEngine::syncconfWindowsLocked(const std::string& path, const Config& cfg,
                                              const std::string& tunnelText) {
  auto wg = wgWindowsPath();
  if (!wg) return base::Fail(wg.error());
  if (auto s = atomicfile::WriteFile(path, tunnelText); !s) {
    return base::Fail(base::Error::Wrap("wgengine: write Windows tunnel config", s.error()));
  }
  if (auto s = secureWindowsConfig(path); !s) return s;
  std::string syncPath = (fs::path(confDir_) / kSyncFile).string();
  if (auto s = atomicfile::WriteFile(syncPath, windowsSyncConfig(cfg)); !s) {
    return base::Fail(base::Error::Wrap("wgengine: write Windows syncconf document", s.error()));
  }
  // Removes the syncconf document on every return after it was written, including a failed
  // securing step or a failed wg call.
  struct RemoveOnReturn {
    const std::string& path;
    ~RemoveOnReturn() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{syncPath};
  if (auto s = secureWindowsConfig(syncPath); !s) return s;
  if (auto s = run(log_, *wg, {"syncconf", std::string(kTunnelName), syncPath}); !s) {
    return base::Fail(base::Error::Wrap("wgengine: wg syncconf", s.error()));
  }
  return base::Ok();
}

void RealEngine::clearRoutesLocked() {
  // Removal failures are ignored and the list is emptied regardless, so a route that could not be
  // removed is no longer tracked.
  for (const auto& r : windowsRoutes_) (void)windowsRemoveExactRoute(r.prefix, r.interfaceIndex, r.nextHop);
  windowsRoutes_.clear();
}

void RealEngine::uninstallLogged() { deleteInterface(log_, std::string(kTunnelName)); }

base::Status RealEngine::Down() {
  std::lock_guard lock(mu_);
  if (!up_) return base::Ok();
  clearRoutesLocked();
  uninstallLogged();
  std::error_code ec;
  fs::remove(fs::path(confDir_) / kTunnelFile, ec);
  windowsApplied_ = false;
  up_ = false;
  // iface_ is not cleared here, so InterfaceName and PeerStats still see the old name after Down.
  log_.Info("wg: interface down", {{"iface", InterfaceName()}});
  return base::Ok();
}

std::vector<types::Key> RealEngine::Peers() {
  std::lock_guard lock(mu_);
  std::vector<types::Key> keys;
  keys.reserve(cfg_.Peers.size());
  for (const auto& p : cfg_.Peers) keys.push_back(p.PublicKey);
  return keys;
}

std::string RealEngine::InterfaceName() {
  std::lock_guard lock(ifaceMu_);
  return iface_;
}

base::Status RealEngine::RecoverDataPlane() {
  std::lock_guard lock(mu_);
  return base::Fail("wgengine: automatic data-plane recovery is unsupported on windows");
}

base::Result<PeerStatsMap> RealEngine::PeerStats() {
  std::string name = InterfaceName();
  if (name.empty()) return PeerStatsMap{};
  auto wg = wgWindowsPath();
  if (!wg) return base::Fail(wg.error());
  proc::Command cmd;
  cmd.argv = {*wg, "show", name, "dump"};
  auto out = proc::Run(base::Context::Background(), cmd);
  if (!out) return base::Fail(out.error());
  if (!out->Success()) return base::Fail(out->ExitError());
  return parseWgDump(out->out);
}

}  // namespace qmr::wgengine
