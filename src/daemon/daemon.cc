/*
 * Builds a Daemon and tracks its lifecycle state. New checks the coordination URL, state
 * directory, role and the option combinations the role allows, then fills the logger, port, engine
 * and enforcer defaults. It loads or creates the persisted node state before the Daemon exists and
 * seeds it with the key, node ID, preferred exit and control-client credentials. state_ and
 * status_ share mu_: setState and markControlRetrying update both together, and Status copies them
 * under the same lock.
 */
#include "daemon/daemon.h"

#include "base/strings.h"
#include "base/url.h"
#include "control/client.h"
#include "daemon/state.h"
#include "dns/server.h"
#include "dns/resolv.h"
#include "dns/zone.h"
#include "exitstack/nat.h"
#include "netguard/netguard.h"
#include "routing/routing.h"
#include "wgengine/engine.h"

namespace qmr::daemon {

using base::Fail;

// Checks run in order and the first failure is returned; for example, EnableNAT with the plain
// role fails before the route check runs.
base::Status validateRoleConfig(std::string_view os, const Config& cfg) {
  if (cfg.EnableNAT && cfg.Role != types::kRoleExit) return Fail("enable-nat requires the exit role");
  if (!cfg.AdvertiseRoutes.empty() && cfg.Role != types::kRoleSubnetRouter) {
    return Fail("advertise-routes requires the subnet-router role");
  }
  // Only the Windows profile rejects this combination; a null SplitTunnel or one with no direct
  // prefixes passes.
  if (os == "windows" && cfg.KillSwitch && cfg.SplitTunnel && !cfg.SplitTunnel->DirectPrefixes().empty()) {
    return Fail(
        "on Windows, kill-switch cannot be combined with split-tunnel direct rules (the WireGuard /0 kill switch "
        "bypasses no routes)");
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Daemon>> Daemon::New(Config cfg) {
  auto url = base::ParseURL(cfg.CoordURL);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return Fail("invalid coord URL " + base::Quote(cfg.CoordURL) + ": expected http(s)://host");
  }
  if (cfg.StateDir.empty()) return Fail("state directory is required");
  // An empty role becomes plain before the role check, so leaving the role unset is accepted.
  if (cfg.Role.empty()) cfg.Role = types::kRolePlain;
  if (cfg.Role != types::kRolePlain && cfg.Role != types::kRoleExit && cfg.Role != types::kRoleSubnetRouter) {
    return Fail("invalid node role " + base::Quote(cfg.Role));
  }
  // Every profile other than "windows", including "stub", is checked with the Linux rules.
  if (auto s = validateRoleConfig(cfg.Profile == "windows" ? "windows" : "linux", cfg); !s) return Fail(s.error());
  // Defaults are filled before construction because the constructor dereferences cfg_.Logger and
  // copies Engine and Enforcer into members.
  if (!cfg.Logger) cfg.Logger = base::DefaultLogger();
  if (cfg.ListenPort == 0) cfg.ListenPort = 51820;
  if (!cfg.Engine) cfg.Engine = wgengine::NewStub(*cfg.Logger);
  if (!cfg.Enforcer) cfg.Enforcer = netguard::NewStubEnforcer(*cfg.Logger);

  // A state load failure returns before any Daemon is built, so nothing needs tearing down.
  auto st = loadOrCreateState(cfg.StateDir);
  if (!st) return Fail(st.error());

  // The constructor is private, so plain new is used instead of make_unique.
  std::unique_ptr<Daemon> d(new Daemon(std::move(cfg)));
  d->priv_ = st->priv;
  d->nodeID_ = st->nodeID;
  d->preferredExit_ = st->preferredExit;
  // The control client gets the node key and the stored session token here, before Run starts a
  // session.
  d->client_->SetNodeKey(d->priv_);
  d->client_->SetToken(st->sessionToken);
  d->status_.State = std::string(kStateStopped);
  d->status_.CoordURL = d->cfg_.CoordURL;
  return d;
}

// log_ and client_ read from cfg_ after the move, which works only because cfg_ is declared before
// them in the class.
Daemon::Daemon(Config cfg)
    : cfg_(std::move(cfg)),
      log_(*cfg_.Logger),
      client_(std::make_unique<control::Client>(cfg_.CoordURL, cfg_.AuthKey)),
      engine_(cfg_.Engine),
      guard_(cfg_.Enforcer),
      zone_(dns::NewZone(base::ToLower(dns::kMeshSuffix))),
      state_(kStateStopped) {}

Daemon::~Daemon() = default;

types::Key Daemon::PublicKey() const { return priv_.PublicKey(); }

void Daemon::setState(std::string_view s) {
  std::lock_guard lock(mu_);
  state_ = std::string(s);
  status_.State = state_;
}

void Daemon::markControlRetrying() {
  std::lock_guard lock(mu_);
  // A nonzero netmap Version means a map was applied earlier, so a control retry keeps the state
  // Running; with Version 0 it becomes Starting.
  state_ = std::string(lastNetmap_.Version != 0 ? kStateRunning : kStateStarting);
  status_.State = state_;
}

daemon::Status Daemon::Status() const {
  std::lock_guard lock(mu_);
  daemon::Status s = status_;
  s.State = state_;
  return s;
}

// Answers from the zone without taking mu_.
std::optional<netaddr::Addr> Daemon::Resolve(const std::string& name) const { return dns::Resolve(*zone_, name); }

}  // namespace qmr::daemon
