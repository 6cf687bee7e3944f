// The daemon's side of VerirAZO: starting the server and the system resolver, and
// switching the upstreams while an exit carries all traffic.
#include "daemon/daemon.h"
#include "dns/resolv.h"
#include "dns/server.h"
#include "dns/upstreams.h"
#include "dns/zone.h"
#include "netaddr/addr.h"

namespace qmr::daemon {

void Daemon::startDNS(const base::Context& ctx, std::vector<std::function<void()>>& cleanups,
                      std::vector<std::jthread>& tasks) {
  // An empty DNSAddr means no DNS server runs, and nothing is added to cleanups or tasks.
  if (cfg_.DNSAddr.empty()) return;

  std::shared_ptr<dns::SystemResolver> manager;
  // A system-resolver manager is built only when ManageResolv is set; if that fails, the server is
  // not started either, and the failure is logged under the same message as a server failure.
  if (cfg_.ManageResolv) {
    dns::ResolverOptions opts;
    opts.profile = cfg_.Profile;
    opts.ctx = ctx;
    opts.logger = log_;
    auto m = dns::NewSystemResolver(opts);
    if (m) {
      manager = std::move(*m);
    } else {
      log_.Error("dns server start failed", {{"err", m.error()}});
      return;
    }
  }
  // The initial upstreams come from the configured list and, when a manager exists, from the
  // manager.
  std::vector<std::string> upstreams = dns::InitialUpstreams(cfg_.DNSUpstreams, manager.get());

  auto created = dns::NewServer(zone_, cfg_.DNSAddr, upstreams);
  if (!created) {
    log_.Error("dns server start failed", {{"err", created.error()}});
    return;
  }
  std::shared_ptr<dns::Server> server = std::move(*created);
  log_.Info("VerirAZO server listening", {{"addr", server->LocalAddr().String()}, {"upstreams", upstreams.size()}});
  {
    // The server and the system upstream list are published under mu_ so that updateDNSUpstreams
    // and effectiveDNS can read them.
    std::lock_guard lock(mu_);
    dnsServer_ = server;
    dnsSystemUpstrms_ = upstreams;
  }
  // Serve runs on a task thread until ctx ends; the Close cleanup captures the same server.
  tasks.emplace_back([server, ctx] { (void)server->Serve(ctx); });
  cleanups.push_back([server] { (void)server->Close(); });

  if (!manager) return;
  auto hostPort = netaddr::SplitHostPort(cfg_.DNSAddr);
  // A DNSAddr that does not split as host:port leaves the resolver uninstalled, and the manager is
  // dropped.
  if (!hostPort) return;
  const std::string host = hostPort->first;
  // The Windows manager never fails here; the resolver file on Linux can, and then the
  // machine keeps its own resolvers and there is nothing to restore.
  if (auto installed = manager->Install(host); !installed) {
    log_.Error("install system resolver failed", {{"err", installed.error()}});
    return;
  }
  log_.Info("resolv.conf now points at VerirAZO", {{"server", host}});
  {
    std::lock_guard lock(mu_);
    // systemResolver_ is set, and the Restore cleanup registered, only after Install succeeds.
    systemResolver_ = manager;
  }
  cleanups.push_back([this, manager] {
    (void)manager->Restore();
    std::lock_guard lock(mu_);
    systemResolver_.reset();
  });
}

void Daemon::updateDNSUpstreams(bool exitRouted) {
  std::shared_ptr<dns::Server> server;
  std::shared_ptr<dns::SystemResolver> manager;
  std::vector<std::string> system;
  dns::UpstreamSwitch sw;
  {
    // The mode is read, advanced and written back in one lock hold, so the switch is worked out
    // from a single consistent mode.
    std::lock_guard lock(mu_);
    server = dnsServer_;
    manager = systemResolver_;
    system = dnsSystemUpstrms_;
    dns::UpstreamMode mode{dnsModeKnown_, dnsTunnelMode_};
    sw = dns::NextUpstreamMode(mode, exitRouted, cfg_.TunnelDNS);
    dnsModeKnown_ = mode.known;
    dnsTunnelMode_ = mode.tunnel;
  }
  // Without a server nothing is applied, although the stored mode has already advanced.
  if (!server) return;
  dns::ApplyUpstreams(server.get(), manager.get(), sw, cfg_.TunnelDNS, system, log_);
}

std::string Daemon::effectiveDNS(bool exitRouted) {
  bool haveServer;
  {
    std::lock_guard lock(mu_);
    haveServer = dnsServer_ != nullptr;
  }
  return dns::EffectiveDNS(exitRouted, cfg_.TunnelDNS, haveServer);
}

}  // namespace qmr::daemon
