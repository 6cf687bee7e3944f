// Per-peer paths and the path-switch loop. This build has no relay transport and no
// disco prober, so every peer is configured with its advertised endpoints and no probe
// labels a path; the loop still watches the exit's handshake and the data plane's health.
#include "daemon/daemon.h"
#include "wgengine/engine.h"

namespace qmr::daemon {

namespace {
constexpr std::chrono::seconds kSwitchInterval{3};
constexpr int kRecoveryAfterFailures = 3;
}  // namespace

Daemon::PeerEndpoints Daemon::peerEndpoints(const types::Node& node) {
  // Without a relay bridge a peer's traffic goes to its advertised endpoints; with
  // force-relay it waits without an endpoint until a relay connects.
  if (cfg_.ForceRelay) return {};
  return {node.Endpoints, false};
}

void Daemon::setPathType(const types::Key& key, std::string_view label) {
  std::lock_guard lock(mu_);
  pathType_[key] = std::string(label);
}

std::string Daemon::currentPathType(const types::Key& key) {
  std::lock_guard lock(mu_);
  auto it = pathType_.find(key);
  return it == pathType_.end() ? std::string() : it->second;
}

void Daemon::refreshPaths(const std::vector<types::Node>& peers) {
  // Disco probes are not part of this build: no path gets labelled.
  (void)peers;
}

void Daemon::relaySwitchLoop(const base::Context& ctx) {
  auto* reporter = wgengine::As<wgengine::PeerStatsReporter>(engine_);
  if (reporter == nullptr) {
    log_.Debug("relay fallback: engine has no stats reporter; auto-switch disabled");
    return;
  }
  while (!ctx.WaitFor(kSwitchInterval)) {
    auto stats = reporter->PeerStats();
    if (!stats) {
      recordDataPlaneHealth(&stats.error());
      continue;
    }
    recordDataPlaneHealth(nullptr);
    ExitTransition t = checkExitRouteTransition(*stats, base::Time::Now());
    if (!t.changed) continue;
    if (t.ready) {
      log_.Info("exit handshake ready; enabling full-tunnel routes", {{"exit", t.name}});
    } else {
      log_.Warn("exit handshake stale; restoring direct egress", {{"exit", t.name}});
    }
    reapplyNetmap();
  }
}

void Daemon::recordDataPlaneHealth(const base::Error* err) {
  int failures;
  uint64_t version;
  {
    std::lock_guard lock(mu_);
    if (err == nullptr) {
      dataPlaneFailures_ = 0;
      return;
    }
    failures = ++dataPlaneFailures_;
    version = lastNetmap_.Version;
    if (failures >= kRecoveryAfterFailures) dataPlaneFailures_ = 0;
  }
  if (failures < kRecoveryAfterFailures || version == 0) return;
  auto* recoverer = wgengine::As<wgengine::DataPlaneRecoverer>(engine_);
  if (recoverer == nullptr || !recoverer->DataPlaneRecoveryEnabled()) return;
  log_.Warn("data plane health checks failed; attempting automatic recovery", {{"failures", failures}, {"err", *err}});
  if (auto s = recoverer->RecoverDataPlane(); !s) {
    log_.Error("automatic data plane recovery failed", {{"err", s.error()}});
  } else {
    log_.Info("automatic data plane recovery completed");
  }
}

}  // namespace qmr::daemon
