// StubEngine accepts every configuration, keeps it in memory and only logs. It is what
// the daemon runs on without a data plane, and what the daemon's tests run against.
#pragma once

#include <mutex>

#include "wgengine/engine.h"

namespace qmr::wgengine {

class StubEngine final : public Engine, public PeerStatsReporter {
 public:
  explicit StubEngine(base::Logger log) : log_(std::move(log)) {}

  base::Status Close() override { return Down(); }
  base::Status Down() override;
  std::vector<types::Key> Peers() override;
  base::Status Reconfigure(Config cfg) override;
  base::Status Up() override;
  base::Result<PeerStatsMap> PeerStats() override;

 private:
  const base::Logger log_;
  std::mutex mu_;  // guards the fields below
  bool up_ = false;
  Config cfg_;
  PeerStatsMap stats_;
};

}  // namespace qmr::wgengine
