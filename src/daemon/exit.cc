// Exit selection by name or mesh address, its persistence, and the handshake readiness
// that gates the exit's default routes.
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/state.h"
#include "wgengine/engine.h"

namespace qmr::daemon {

bool exitMatches(const types::Node& peer, std::string_view choice) {
  if (peer.Role != types::kRoleExit) return false;
  if (peer.Name == choice) return true;
  for (const auto& ip : peer.MeshIPs) {
    if (ip.String() == choice) return true;
  }
  return false;
}

// Example: latest 10:00:00 and now 10:02:00 gives an age of 120 s, which is fresh when after is
// zero. With after at 10:00:01, latest + 1 s is not strictly later, so it is stale. An age of
// exactly 180 s still passes.
bool handshakeIsFresh(base::Time latest, base::Time now, base::Time after) {
  if (latest.IsZero()) return false;
  if (now.sys() - latest.sys() > kExitHandshakeMaxAge) return false;
  if (after.IsZero()) return true;
  return latest.sys() + kExitHandshakeTolerance > after.sys();
}

// Checks the choice against a copy of the last map, sets preferredExit_, reapplies that map, and
// restores the old choice if applying fails.
base::Status Daemon::SetExit(const std::string& choice) {
  types::Netmap nm;
  {
    std::lock_guard lock(mu_);
    nm = lastNetmap_;
  }
  bool found = false;
  for (const auto& p : nm.Peers) {
    if (exitMatches(p, choice)) {
      found = true;
      break;
    }
  }
  // A choice with no matching exit fails before any state changes.
  if (!found) return base::Fail("no exit node matching " + base::Quote(choice) + " (use `qmr exit list`)");
  std::string old;
  {
    std::lock_guard lock(mu_);
    old = preferredExit_;
    preferredExit_ = choice;
  }
  // applyNetmap is called without mu_ held.
  if (auto s = applyNetmap(nm); !s) {
    std::lock_guard lock(mu_);
    preferredExit_ = old;
    return s;
  }
  // A persistence failure is only logged; the new choice stays in effect in memory.
  if (auto s = savePreferredExit(cfg_.StateDir, choice); !s) {
    log_.Warn("persist preferred exit failed", {{"err", s.error()}});
  }
  return base::Ok();
}

// Does no matching check; it always clears the choice and reapplies the last map.
base::Status Daemon::ClearExit() {
  std::string old;
  types::Netmap nm;
  {
    std::lock_guard lock(mu_);
    old = preferredExit_;
    preferredExit_.clear();
    nm = lastNetmap_;
  }
  if (auto s = applyNetmap(nm); !s) {
    std::lock_guard lock(mu_);
    preferredExit_ = old;
    return s;
  }
  if (auto s = savePreferredExit(cfg_.StateDir, ""); !s) {
    log_.Warn("persist preferred exit failed", {{"err", s.error()}});
  }
  return base::Ok();
}

namespace {

// Gating applies only when the engine exposes ExitHandshakeGater and that gater asks for it.
bool requiresExitHandshake(const std::shared_ptr<wgengine::Engine>& engine) {
  auto* gater = wgengine::As<wgengine::ExitHandshakeGater>(engine);
  return gater != nullptr && gater->RequiresExitHandshake();
}

}  // namespace

bool Daemon::exitReadyForPeer(base::Time now, const types::Key& key) {
  // For engines that do not gate, the exit is always ready.
  if (!requiresExitHandshake(engine_)) return true;
  auto* reporter = wgengine::As<wgengine::PeerStatsReporter>(engine_);
  // A gating engine without a stats reporter never reports the exit ready.
  if (reporter == nullptr) return false;
  auto stats = reporter->PeerStats();
  if (!stats) {
    // Keep the last decision for the same exit; another exit waits for a handshake.
    std::lock_guard lock(mu_);
    return key == exitPeerKey_ && exitRouted_;
  }
  base::Time after;
  {
    std::lock_guard lock(mu_);
    // The after bound applies only to the current exit peer; any other peer is judged on age
    // alone.
    if (key == exitPeerKey_) after = exitHandshakeAfter_;
  }
  auto it = stats->find(key);
  return it != stats->end() && handshakeIsFresh(it->second.LatestHandshake, now, after);
}

ExitTransition Daemon::checkExitRouteTransition(const wgengine::PeerStatsMap& stats, base::Time now) {
  // Without gating, an empty transition is returned, with ready and changed both false.
  if (!requiresExitHandshake(engine_)) return {};
  std::string preferred;
  types::Netmap nm;
  types::Key exitKey;
  bool routed;
  base::Time after;
  {
    std::lock_guard lock(mu_);
    preferred = preferredExit_;
    nm = lastNetmap_;
    exitKey = exitPeerKey_;
    routed = exitRouted_;
    after = exitHandshakeAfter_;
  }
  // The first matching peer in map order decides; if none matches, the result is empty.
  for (const auto& p : nm.Peers) {
    if (!exitMatches(p, preferred)) continue;
    const bool same = p.Key == exitKey;
    auto it = stats.find(p.Key);
    ExitTransition t;
    t.name = p.Name;
    t.ready = it != stats.end() && handshakeIsFresh(it->second.LatestHandshake, now, same ? after : base::Time());
    // For the same exit, changed compares readiness with what was installed (routed true and ready
    // false gives changed); a different exit always counts as changed.
    t.changed = same ? t.ready != routed : true;
    return t;
  }
  return {};
}

void Daemon::setExitHandshakeAfter(base::Time t) {
  std::lock_guard lock(mu_);
  exitHandshakeAfter_ = t;
}

}  // namespace qmr::daemon
