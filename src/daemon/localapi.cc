/*
 * Binds the local API to a running daemon and starts serving it. NewLocalAPI wraps the daemon in a
 * backend whose methods forward straight to the daemon's own, so handlers see only the
 * LocalBackend interface. Serve validates the socket path, opens the platform listener and hands
 * it to the HTTP server together with the router and admitPeer.
 */
#include "daemon/localapi.h"

#include "daemon/daemon.h"
#include "daemon/socketpath.h"

namespace qmr::daemon {
namespace {

class DaemonBackend final : public LocalBackend {
 public:
  explicit DaemonBackend(Daemon& d) : d_(d) {}
  daemon::Status Status() const override { return d_.Status(); }
  base::Status SetExit(const std::string& name) override { return d_.SetExit(name); }
  base::Status ClearExit() override { return d_.ClearExit(); }
  std::optional<netaddr::Addr> Resolve(const std::string& name) const override { return d_.Resolve(name); }

 private:
  Daemon& d_;
};

}  // namespace

LocalAPI NewLocalAPI(Daemon& d, std::string path) {
  return LocalAPI(std::make_shared<DaemonBackend>(d), std::move(path), d.logger());
}

base::Status LocalAPI::Serve(const base::Context& ctx) const {
  if (auto s = ValidateSocketPath(path_); !s) return s;
  auto listener = listenLocal(path_);
  if (!listener) return base::Fail(listener.error());
  return serveMux(ctx, *this, std::move(*listener), log_);
}

base::Status serveMux(const base::Context& ctx, const LocalAPI& api, LocalListener listener, const base::Logger& log) {
  return serveHandler(ctx, std::move(listener), api.buildMux(), log, admitPeer);
}

}  // namespace qmr::daemon
