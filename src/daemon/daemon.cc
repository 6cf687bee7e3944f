#include "daemon/daemon.h"

#include "base/strings.h"
#include "base/url.h"
#include "daemon/state.h"

namespace qmr::daemon {

using base::Fail;

base::Status validateRoleConfig(std::string_view os, const Config& cfg) {
  if (cfg.EnableNAT && cfg.Role != types::kRoleExit) return Fail("enable-nat requires the exit role");
  if (!cfg.AdvertiseRoutes.empty() && cfg.Role != types::kRoleSubnetRouter) {
    return Fail("advertise-routes requires the subnet-router role");
  }
  (void)os;  // the split-tunnel rule set check joins here with the routing package
  return base::Ok();
}

base::Result<std::unique_ptr<Daemon>> Daemon::New(Config cfg) {
  auto url = base::ParseURL(cfg.CoordURL);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return Fail("invalid coord URL " + base::Quote(cfg.CoordURL) + ": expected http(s)://host");
  }
  if (cfg.StateDir.empty()) return Fail("state directory is required");
  if (cfg.Role.empty()) cfg.Role = types::kRolePlain;
  if (cfg.Role != types::kRolePlain && cfg.Role != types::kRoleExit && cfg.Role != types::kRoleSubnetRouter) {
    return Fail("invalid node role " + base::Quote(cfg.Role));
  }
  if (auto s = validateRoleConfig(cfg.Profile == "windows" ? "windows" : "linux", cfg); !s) return Fail(s.error());
  if (!cfg.Logger) cfg.Logger = base::DefaultLogger();
  if (cfg.ListenPort == 0) cfg.ListenPort = 51820;

  auto st = loadOrCreateState(cfg.StateDir);
  if (!st) return Fail(st.error());

  std::unique_ptr<Daemon> d(new Daemon(std::move(cfg)));
  d->priv_ = st->priv;
  d->nodeID_ = st->nodeID;
  d->preferredExit_ = st->preferredExit;
  d->status_.State = std::string(kStateStopped);
  d->status_.CoordURL = d->cfg_.CoordURL;
  return d;
}

Daemon::Daemon(Config cfg) : cfg_(std::move(cfg)), log_(*cfg_.Logger), state_(kStateStopped) {}

Daemon::~Daemon() = default;

types::Key Daemon::PublicKey() const { return priv_.PublicKey(); }

void Daemon::setState(std::string_view s) {
  std::lock_guard lock(mu_);
  state_ = std::string(s);
  status_.State = state_;
}

base::Status Daemon::Run(const base::Context& ctx) {
  setState(kStateStarting);
  ctx.Wait();
  setState(kStateStopped);
  return Fail(ctx.Err().value_or(base::Error::Canceled()));
}

daemon::Status Daemon::Status() const {
  std::lock_guard lock(mu_);
  daemon::Status s = status_;
  s.State = state_;
  return s;
}

base::Status Daemon::SetExit(const std::string& choice) {
  return Fail("no exit node matching " + base::Quote(choice) + " (use `qmr exit list`)");
}

base::Status Daemon::ClearExit() { return base::Ok(); }

std::optional<netaddr::Addr> Daemon::Resolve(const std::string&) const { return std::nullopt; }

}  // namespace qmr::daemon
