// The kill-switch policy handed to the enforcer on every map, and the server addresses
// that must stay on the physical network while the default route goes into the tunnel.
#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "daemon/daemon.h"
#include "daemon/relay_spec.h"
#include "netguard/netguard.h"

namespace qmr::daemon {

namespace {

struct CoordHost {
  std::string host;
  std::string port;
};

// coordHost gives the coordination server's host name and port (explicit, else the
// scheme's default), or nothing when the URL has no host.
std::optional<CoordHost> coordHost(const std::string& coordURL) {
  auto url = base::ParseURL(coordURL);
  if (!url || url->host.empty()) return std::nullopt;
  std::string port = url->port;
  // "http" gets port 80; any other scheme, https included, gets 443.
  if (port.empty()) port = url->scheme == "http" ? "80" : "443";
  return CoordHost{url->host, port};
}

bool isGlobalUnicast(const netaddr::Addr& a) {
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocalUnicast()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    return true;
  }
  return a.As16()[0] != 0xff;  // IPv6 multicast
}

}  // namespace

bool Daemon::updateKillSwitch(bool exitSelected, const std::vector<std::string>& exitEndpoints) {
  // With the kill switch off, the enforcer is never called and the switch reports disarmed.
  if (!cfg_.KillSwitch) return false;
  netaddr::AddrPort relayAddr;
  std::vector<std::string> relaySpecs;
  {
    std::lock_guard lock(mu_);
    relayAddr = relayAddr_;
    relaySpecs = relaySpecs_;
  }
  netguard::Policy p;
  // The policy is applied even with no exit selected, with Enabled false; relay endpoints are
  // added only when an exit is selected.
  p.Enabled = exitSelected;
  p.TunnelEndpoints = parseAddrPorts(exitEndpoints);
  if (exitSelected) p.RelayEndpoints = relayAllowEndpoints(relayAddr, relaySpecs);
  p.ControlEndpoints = controlAllowEndpoints();
  p.AllowCIDRs = netguard::DefaultAllowCIDRs();
  p.TunnelInterface = engineInterfaceName();
  // An apply failure is logged and reported as disarmed (false).
  if (auto s = guard_->Apply(p); !s) {
    log_.Error("kill switch apply failed \u2014 reporting DISARMED", {{"err", s.error()}});
    return false;
  }
  // Returns true only when an exit is selected and the enforcer accepted the policy.
  return exitSelected;
}

std::vector<netaddr::AddrPort> Daemon::controlAllowEndpoints() {
  auto ch = coordHost(cfg_.CoordURL);
  if (!ch) return {};
  unsigned long long port = 0;
  // A port that does not parse or is above 65535 gives no control endpoint.
  if (!base::ParseUint(ch->port, 65535, &port)) return {};
  // A literal IP host is used directly, unmapped; a host name goes through resolveRelayHost with
  // "host:port" as its key.
  if (auto ip = netaddr::ParseAddr(ch->host)) {
    return {netaddr::AddrPort(ip->Unmap(), static_cast<uint16_t>(port))};
  }
  return resolveRelayHost(netaddr::JoinHostPort(ch->host, ch->port), ch->host, ch->port);
}

std::vector<netaddr::AddrPort> Daemon::relayAllowEndpoints(const netaddr::AddrPort& relayAddr,
                                                           const std::vector<std::string>& relaySpecs) {
  std::vector<netaddr::AddrPort> out;
  // Duplicates are dropped and first-seen order is kept.
  auto add = [&out](const netaddr::AddrPort& ap) {
    if (std::find(out.begin(), out.end(), ap) == out.end()) out.push_back(ap);
  };
  if (relayAddr.IsValid()) add(relayAddr);
  for (const auto& spec : relaySpecs) {
    // Each spec is reduced to its address: text that does not split as host:port is skipped, a
    // literal ip:port is added as is, and otherwise each valid resolved address is added.
    std::string addr = relaySpecAddress(spec);
    auto hp = netaddr::SplitHostPort(addr);
    if (!hp) continue;
    if (auto ap = netaddr::ParseAddrPort(addr)) {
      add(*ap);
      continue;
    }
    for (const auto& ap : resolveRelayHost(addr, hp->first, hp->second)) {
      if (ap.IsValid()) add(ap);
    }
  }
  return out;
}

// Collects the coordination server's addresses, then the relay addresses, each unmapped, limited
// to global unicast and deduplicated.
std::vector<netaddr::Addr> Daemon::exitPhysicalEndpoints() {
  std::vector<netaddr::Addr> out;
  auto take = [&out](const netaddr::Addr& raw) {
    netaddr::Addr a = raw.Unmap();
    if (!isGlobalUnicast(a)) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (auto url = base::ParseURL(cfg_.CoordURL)) {
    // A literal IP host is taken directly; a non-empty host name is resolved.
    if (auto ip = netaddr::ParseAddr(url->host)) {
      take(*ip);
    } else if (!url->host.empty()) {
      auto ch = coordHost(cfg_.CoordURL);
      for (const auto& ap : resolveRelayHost(netaddr::JoinHostPort(ch->host, ch->port), ch->host, ch->port)) {
        take(ap.addr());
      }
    }
  }
  netaddr::AddrPort relayAddr;
  std::vector<std::string> relaySpecs;
  {
    std::lock_guard lock(mu_);
    relayAddr = relayAddr_;
    relaySpecs = relaySpecs_;
  }
  // Relay addresses come from the same allow list the kill switch builds, reduced to bare
  // addresses.
  for (const auto& ap : relayAllowEndpoints(relayAddr, relaySpecs)) take(ap.addr());
  // Addr orders IPv4 before IPv6 and each family numerically.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qmr::daemon
