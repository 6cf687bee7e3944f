// Run: start-up in a fixed order, the control loop with its back-off, and the shutdown
// that runs the start-up's cleanups in reverse.
#include <thread>

#include "control/client.h"
#include "daemon/daemon.h"
#include "daemon/state.h"
#include "exitstack/nat.h"
#include "wgengine/engine.h"

namespace qmr::daemon {

namespace {

// The back-off stops growing once it has reached this; the first value past it is 32 s.
constexpr std::chrono::seconds kBackoffCap{30};

}  // namespace

// Run blocks until ctx ends: it brings the engine up, records a cleanup for each thing it sets up,
// starts the background loops, then hands control to controlLoop; whatever happens afterwards, it
// returns a failure carrying ctx's error, or Canceled when ctx reports none.
base::Status Daemon::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    runCtx_ = ctx;
  }
  setState(kStateStarting);

  // If the engine fails to come up, nothing else has started yet, so the error returns with no
  // cleanups to run.
  if (auto s = engine_->Up(); !s) return s;
  std::vector<std::function<void()>> cleanups;
  // The engine's cleanup is first in the list, so it runs last on shutdown, after everything that
  // depends on it.
  cleanups.push_back([this] { (void)engine_->Down(); });

  // Disco responders: the tunnel's own data plane owns the WireGuard port, and the probe
  // responder is not part of this build.
  if (cfg_.DisableDisco) {
    log_.Debug("disco responder disabled (real data plane owns the WG port)");
  } else {
    log_.Debug("disco responder not started", {{"err", "disco responder is not available in this build"}});
  }
  if (cfg_.EnableDiscoProbe && !cfg_.ForceRelay && cfg_.ListenPort != 65535) {
    log_.Warn("disco probe responder failed to start", {{"err", "disco probe responder is not available in this build"}});
  }

  if (cfg_.Role == types::kRoleExit && cfg_.EnableNAT) {
    {
      std::lock_guard lock(natMu_);
      // Only the "windows" profile gets the NAT built by exitstack::New; every other profile gets
      // the log-only one.
      exitNAT_ = cfg_.Profile == "windows" ? exitstack::New(log_) : exitstack::NewLogOnly(log_);
    }
    // The NAT cleanup is registered only when a NAT was created above.
    cleanups.push_back([this] { disableExitNAT(); });
  }

  std::vector<std::jthread> tasks;
  // startDNS may append to both cleanups and tasks, so its cleanups run before the NAT's and the
  // engine's.
  startDNS(ctx, cleanups, tasks);

  tasks.emplace_back([this, ctx] { relaySwitchLoop(ctx); });
  tasks.emplace_back([this, ctx] { relayReconnectLoop(ctx); });

  // The spec is stored before the first dial so relayReconnectLoop keeps retrying it; the result
  // of ensureRelay is ignored because that loop takes over after a failure.
  if (!cfg_.RelayAddr.empty()) {
    std::vector<std::string> specs{cfg_.RelayAddr};
    {
      std::lock_guard lock(mu_);
      relaySpecs_ = specs;
    }
    ensureRelay(ctx, specs);
  }
  cleanups.push_back([this] { closeRelay(); });

  // controlLoop returns only once ctx is done or a session fails with a canceled error.
  controlLoop(ctx);

  setState(kStateStopped);
  base::Error result = ctx.Err().value_or(base::Error::Canceled());
  // In reverse order of registration: closeRelay, then any DNS cleanups, then the NAT, then engine
  // Down.
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  // Destroying each std::jthread joins it, so Run returns only after every background loop has
  // exited.
  tasks.clear();  // every task watches ctx, which has ended
  return base::Fail(result);
}

// Failed sessions wait 1, 2, 4, 8, 16 and then 32 s; the back-off stays at 32 from then on,
// because 32 is not below the cap.
void Daemon::controlLoop(const base::Context& ctx) {
  std::chrono::seconds backoff{1};
  while (!ctx.Done()) {
    auto s = session(ctx);
    if (s) {
      backoff = std::chrono::seconds{1};
      continue;
    }
    // Cancellation ends the loop quietly, with no warning and no retry state.
    if (ctx.Done() || s.error().Is(base::ErrorKind::kCanceled)) return;
    log_.Warn("control session ended, retrying", {{"err", s.error()}, {"backoff", backoff}});
    markControlRetrying();
    // WaitFor returns true when ctx ended during the wait.
    if (ctx.WaitFor(backoff)) return;
    if (backoff < kBackoffCap) backoff *= 2;
  }
}

// session registers, saves the node ID and token, applies the first netmap, then long-polls with
// the last applied version and applies each changed map; it returns only with an error from
// Register or Poll.
base::Status Daemon::session(const base::Context& ctx) {
  types::RegisterRequest req;
  req.NodeKey = PublicKey();
  req.Hostname = cfg_.Hostname;
  req.Endpoints = localEndpoints();
  req.DiscoEndpoints = discoEndpoints();
  req.Role = cfg_.Role;
  req.AdvertiseRoutes = cfg_.AdvertiseRoutes;
  req.Tags = cfg_.Tags;
  auto reg = client_->Register(ctx, std::move(req));
  if (!reg) return base::Fail(reg.error());

  std::string nodeID = reg->NodeID;
  {
    std::lock_guard lock(mu_);
    nodeID_ = nodeID;
  }
  // Failures to save are logged but not fatal; the session carries on with the values it holds in
  // memory.
  if (auto s = saveNodeID(cfg_.StateDir, nodeID); !s) log_.Warn("persist node ID failed", {{"err", s.error()}});
  std::string savedToken = client_->Token();
  if (auto s = saveSessionToken(cfg_.StateDir, savedToken); !s) {
    log_.Warn("persist session token failed", {{"err", s.error()}});
  }

  // A netmap that fails to apply is logged and the state still becomes Running.
  if (auto s = applyNetmap(reg->Netmap); !s) log_.Error("apply netmap failed", {{"err", s.error()}});
  setState(kStateRunning);
  std::string meshIP;
  {
    std::lock_guard lock(mu_);
    meshIP = status_.Self.MeshIP;
  }
  log_.Info("mesh up", {{"node", nodeID}, {"ip", meshIP}, {"peers", reg->Netmap.Peers.size()}});

  // known carries the version of the last netmap into each Poll.
  uint64_t known = reg->Netmap.Version;
  for (;;) {
    auto poll = client_->Poll(ctx, nodeID, known, localEndpoints(), discoEndpoints());
    if (!poll) return base::Fail(poll.error());
    // Checked after every successful poll, changed or not, and written only when it differs from
    // the last token saved, so unchanged polls cost no disk write.
    if (std::string token = client_->Token(); token != savedToken) {
      if (auto s = saveSessionToken(cfg_.StateDir, token); !s) {
        log_.Warn("persist refreshed session token failed", {{"err", s.error()}});
      }
      savedToken = token;
    }
    // An unchanged poll keeps known as it is.
    if (!poll->Changed) continue;
    if (auto s = applyNetmap(poll->Netmap); !s) log_.Error("apply netmap failed", {{"err", s.error()}});
    known = poll->Netmap.Version;
    log_.Info("netmap updated", {{"version", known}, {"peers", poll->Netmap.Peers.size()}});
  }
}

}  // namespace qmr::daemon
