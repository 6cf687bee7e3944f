// RealEngine drives the WireGuard for Windows tunnel service "qmr0" through external
// programs. On each Reconfigure it picks the cheapest way to the desired state: nothing
// (unchanged), `wg syncconf` (in place), or a full reinstall of the service with its routes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "wgengine/engine.h"
#include "wgengine/windows_plan.h"

namespace qmr::wgengine {

class RealEngine final : public Engine,
                         public PeerStatsReporter,
                         public ExitHandshakeGater,
                         public InterfaceNamer,
                         public DataPlaneRecoverer {
 public:
  RealEngine(base::Logger log, std::string confDir) : log_(std::move(log)), confDir_(std::move(confDir)) {}

  base::Status Close() override { return Down(); }
  base::Status Down() override;
  std::vector<types::Key> Peers() override;
  base::Status Reconfigure(Config cfg) override;
  base::Status Up() override;

  base::Result<PeerStatsMap> PeerStats() override;
  bool RequiresExitHandshake() override { return true; }
  std::string InterfaceName() override;
  bool DataPlaneRecoveryEnabled() override { return false; }
  base::Status RecoverDataPlane() override;

  const std::string& confDir() const { return confDir_; }
  // The time given to the tunnel adapter to appear after the service is installed.
  static constexpr std::chrono::seconds kAdapterTimeout{10};

 private:
  base::Status reconfigureLocked(Config cfg);
  bool unchangedLocked(const Config& cfg) const;
  base::Status fullReinstallLocked(Config cfg, const std::string& tunnelPath);
  base::Status syncconfWindowsLocked(const std::string& path, const Config& cfg, const std::string& tunnelText);
  void clearRoutesLocked();
  void uninstallLogged();

  const base::Logger log_;
  const std::string confDir_;

  // mu_ serialises Up, Reconfigure and Down, which run external programs one after the
  // other; it guards the fields below it. The interface name has its own short lock so
  // that InterfaceName and PeerStats never wait for a reinstall.
  std::mutex mu_;
  bool up_ = false;
  Config cfg_;
  std::string cfgText_;  // windowsTunnelConfig(cfg_), kept so that each check renders once
  std::vector<windowsManagedRoute> windowsRoutes_;
  bool windowsApplied_ = false;
  bool confDirSecured_ = false;

  std::mutex ifaceMu_;
  std::string iface_;
};

// The two decision rules of Reconfigure.
bool windowsReconfigureUnchanged(const Config& oldCfg, const Config& newCfg);
bool windowsSyncconfSufficient(const Config& oldCfg, const Config& newCfg);

// parseWgDump reads the output of `wg show <name> dump` into per-peer statistics.
PeerStatsMap parseWgDump(std::string_view out);

}  // namespace qmr::wgengine
