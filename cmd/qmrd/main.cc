// qmrd: the node daemon. Reads flags and environment, checks what can be checked before
// anything is touched, builds the Daemon and runs it until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "netguard/netguard.h"
#include "routing/routing.h"
#include "sign/sign.h"
#include "wgengine/engine.h"
#include "qmrd/options.h"

namespace {

using qmr::base::Logger;

// StopSignals turns SIGINT and SIGTERM into a cancellation of the run context. The
// signals stay blocked until the process exits, so further ones neither kill the
// process nor start a second shutdown.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Block before any thread starts so that every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }

  void CancelOnSignal(qmr::base::CancelFunc cancel) {
    std::thread([set = set_, cancel = std::move(cancel)] {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
      // Swallow further stop signals until the process ends.
      for (;;) sigwait(&set, &sig);
    }).detach();
  }

 private:
  sigset_t set_;
};

int Main(int argc, char** argv) {
  StopSignals signals;
  auto env = qmr::qmrd::ReadEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = qmr::qmrd::ParseCommandLine(args, env);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }
  const auto& o = *parsed.options;
  Logger log;

  if (o.port == 0 || o.port > 65535) {
    log.Error("-port must be between 1 and 65535", {{"port", static_cast<unsigned long long>(o.port)}});
    return 1;
  }
  const bool kill_switch = o.kill_switch && o.role != "exit";
  auto routes = qmr::qmrd::splitCSV(o.advertise_routes);
  auto tags = qmr::qmrd::splitCSV(o.tags);
  if (!tags.empty()) {
    log.Warn("client -tags are requests only; the coord accepts ACL tags solely from the enrolling authkey or identity provider",
             {{"tags", tags}});
  }

  std::string split_tunnel_rules;
  std::shared_ptr<const qmr::routing::Engine> split_tunnel;
  if (!o.split_tunnel.empty()) {
    std::ifstream in(o.split_tunnel, std::ios::binary);
    if (!in) {
      log.Error("read split-tunnel rules",
                {{"err", qmr::base::Error::FromErrno(errno, "open " + o.split_tunnel)}});
      return 1;
    }
    split_tunnel_rules.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      log.Error("read split-tunnel rules", {{"err", qmr::base::Error::FromErrno(errno, "read " + o.split_tunnel)}});
      return 1;
    }
    auto rules = qmr::routing::Parse(split_tunnel_rules);
    if (!rules) {
      log.Error("parse split-tunnel rules", {{"err", rules.error()}});
      return 1;
    }
    size_t direct = 0, block = 0;
    for (const auto& rule : rules->cidrs()) {
      direct += rule.action == qmr::routing::kDirect;
      block += rule.action == qmr::routing::kBlock;
    }
    log.Info("split-tunnel enabled", {{"path", o.split_tunnel}, {"direct", direct}, {"block", block}});
    split_tunnel = std::make_shared<const qmr::routing::Engine>(std::move(*rules));
  }

  if (!o.tunnel_dns.empty()) {
    if (qmr::base::HasPrefix(o.tunnel_dns, "http://") || qmr::base::HasPrefix(o.tunnel_dns, "https://")) {
      log.Error("-tunnel-dns must be a plain UDP resolver host[:port]; DoH URLs are not supported yet");
      return 1;
    }
    if (o.dns_addr.empty() && !o.magic_dns) {
      log.Error("-tunnel-dns requires -magic-dns (or -dns-addr) so a resolver can redirect DNS through the tunnel");
      return 1;
    }
  }

  std::vector<uint8_t> verify_key;
  if (!o.verify_key.empty()) {
    auto key = qmr::sign::ParsePublicKey(o.verify_key);
    if (!key) {
      log.Error("parse -verify-key", {{"err", key.error()}});
      return 1;
    }
    verify_key = std::move(*key);
    log.Info("peer credential verification enabled");
  }

  std::string socket_path = o.socket;
  if (socket_path.empty()) socket_path = env.count("QMR_SOCKET") ? env.at("QMR_SOCKET") : "";
  if (socket_path.empty()) socket_path = (std::filesystem::path(o.state) / "qmrd.sock").string();

  // Until the Linux data plane exists, the stub stands in for the linux profile.
  auto engine = o.engine == "windows" ? qmr::wgengine::New(log) : qmr::wgengine::NewStub(log);
  auto enforcer = qmr::netguard::NewStubEnforcer(log);

  qmr::daemon::Config cfg;
  cfg.CoordURL = o.coord;
  cfg.AuthKey = o.authkey;
  cfg.StateDir = o.state;
  cfg.Hostname = o.hostname;
  cfg.ListenPort = static_cast<uint16_t>(o.port);
  cfg.Role = o.role;
  cfg.AdvertiseRoutes = routes;
  cfg.Tags = tags;
  cfg.STUNAddr = o.stun;
  cfg.AcceptRoutes = o.accept_routes;
  cfg.EnableNAT = o.enable_nat;
  cfg.DNSAddr = o.dns_addr.empty() && o.magic_dns ? "127.0.0.1:53" : o.dns_addr;
  cfg.ManageResolv = o.magic_dns;
  cfg.KillSwitch = kill_switch;
  cfg.TunnelDNS = o.tunnel_dns;
  cfg.RelayAddr = o.relay;
  cfg.ForceRelay = o.force_relay;
  cfg.EnableDiscoProbe = o.disco_probe;
  cfg.DisableDisco = true;
  cfg.SplitTunnel = split_tunnel;
  cfg.VerifyKey = verify_key;
  cfg.Engine = engine;
  cfg.Enforcer = enforcer;
  cfg.Logger = log;
  cfg.Profile = o.engine == "linux" ? "stub" : o.engine;

  auto d = qmr::daemon::Daemon::New(cfg);
  if (!d) {
    log.Error("init failed", {{"err", d.error()}});
    return 1;
  }
  log.Info("qmrd starting", {{"pubkey", (*d)->PublicKey().String()}, {"state", o.state}, {"socket", socket_path}});

  auto [ctx, cancel] = qmr::base::WithCancel(qmr::base::Context::Background());
  signals.CancelOnSignal(cancel);

  // The local API lives until the process ends; it is not waited for.
  std::thread([api = qmr::daemon::NewLocalAPI(**d, socket_path), ctx = ctx, log] {
    if (auto s = api.Serve(ctx); !s) log.Error("local API exited", {{"err", s.error()}});
  }).detach();

  auto result = (*d)->Run(ctx);
  int status = 0;
  if (!result && !result.error().IsContextError()) {
    log.Error("daemon exited", {{"err", result.error()}});
    status = 1;
  }
  // The local API thread is not waited for and may still use the daemon: end the
  // process here, before anything it uses is destroyed.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
