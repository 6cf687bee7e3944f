// A recording engine and a small network-map builder for the daemon's in-process tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "netguard/netguard.h"
#include "support/support.h"
#include "wgengine/engine.h"

namespace qmr::daemon::testing {

// RecordingEngine keeps every configuration it is given and answers statistics and the
// exit-handshake question as the test sets them.
class RecordingEngine : public wgengine::Engine,
                        public wgengine::PeerStatsReporter,
                        public wgengine::ExitHandshakeGater {
 public:
  // Lifecycle calls succeed with no effect, and Peers is always empty.
  base::Status Close() override { return base::Ok(); }
  base::Status Down() override { return base::Ok(); }
  std::vector<types::Key> Peers() override { return {}; }
  // Every configuration is stored under mu; tests read them back through last and count.
  base::Status Reconfigure(wgengine::Config cfg) override {
    std::lock_guard lock(mu);
    configs.push_back(std::move(cfg));
    return base::Ok();
  }
  base::Status Up() override { return base::Ok(); }
  // statsFail makes statistics fail; otherwise a copy of stats, as the test last set it, is
  // returned.
  base::Result<wgengine::PeerStatsMap> PeerStats() override {
    std::lock_guard lock(mu);
    if (statsFail) return base::Fail("stats unavailable");
    return stats;
  }
  bool RequiresExitHandshake() override { return requireHandshake; }

  // At least one Reconfigure must have happened first, since back() on an empty vector is
  // undefined.
  wgengine::Config last() {
    std::lock_guard lock(mu);
    return configs.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return configs.size();
  }

  // Public so tests can set statistics and flags directly.
  std::mutex mu;
  std::vector<wgengine::Config> configs;
  wgengine::PeerStatsMap stats;
  bool statsFail = false;
  bool requireHandshake = false;
};

// FailingEnforcer refuses every policy.
class FailingEnforcer : public netguard::Enforcer {
 public:
  // Every Apply fails while Clear succeeds and Current is always the empty policy, so only arming
  // the kill switch fails.
  base::Status Apply(const netguard::Policy&) override { return base::Fail("firewall busy"); }
  base::Status Clear() override { return base::Ok(); }
  netguard::Policy Current() const override { return {}; }
};

// All 32 bytes equal the seed, so a small number names a peer's key in assertions.
inline types::Key keyOf(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return types::Key(b);
}

inline types::Node node(std::string name, types::NodeRole role, std::string meshIP, uint8_t seed,
                        std::vector<std::string> allowed = {}, std::vector<std::string> endpoints = {}) {
  types::Node n;
  n.ID = "id-" + name;
  n.Name = std::move(name);
  n.User = "mesh";
  n.Role = std::move(role);
  n.Key = keyOf(seed);
  // meshIP must parse; the result is dereferenced unchecked.
  n.MeshIPs = {*netaddr::ParseAddr(meshIP)};
  n.AllowedIPs = allowed.empty() ? std::vector<std::string>{meshIP + "/32"} : std::move(allowed);
  n.Endpoints = std::move(endpoints);
  n.Online = true;
  return n;
}

}  // namespace qmr::daemon::testing
