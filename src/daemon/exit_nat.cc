// Switching the exit node's NAT on after each applied map and off when the run ends.
#include "daemon/daemon.h"
#include "exitstack/nat.h"
#include "wgengine/engine.h"

namespace qmr::daemon {

namespace {
constexpr std::string_view kMeshCIDR = "100.64.0.0/10";
constexpr std::string_view kDefaultInterface = "qmr0";
}  // namespace

std::string Daemon::engineInterfaceName() {
  auto* namer = wgengine::As<wgengine::InterfaceNamer>(engine_);
  return namer ? namer->InterfaceName() : std::string();
}

// Does nothing when no NAT object exists; uses "qmr0" when the engine reports no interface name.
// natEnabled_ is set only on success, so disable skips a failed setup.
void Daemon::enableExitNAT() {
  std::lock_guard lock(natMu_);
  if (!exitNAT_) return;
  std::string iface = engineInterfaceName();
  if (iface.empty()) iface = kDefaultInterface;
  if (auto s = exitNAT_->Enable(kMeshCIDR, iface); !s) {
    log_.Error("exit NAT setup failed", {{"err", s.error()}});
    return;
  }
  natEnabled_ = true;
}

void Daemon::disableExitNAT() {
  std::lock_guard lock(natMu_);
  if (!exitNAT_ || !natEnabled_) return;
  if (auto s = exitNAT_->Disable(); !s) log_.Warn("exit NAT teardown failed", {{"err", s.error()}});
  // The flag is cleared even when teardown fails, so a later disable does not try again.
  natEnabled_ = false;
}

}  // namespace qmr::daemon
