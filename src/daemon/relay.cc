// Relay fallback as far as this build has it: the candidate specifications are kept and
// the host cache serves the kill switch's allow lists, but no relay transport exists, so
// every dial fails and the node runs on direct paths only.
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/host_lookup.h"
#include "daemon/relay_spec.h"

namespace qmr::daemon {

namespace {
constexpr std::chrono::seconds kRelayDNSTTL{300};
constexpr std::chrono::seconds kRelayDNSNegativeTTL{30};
constexpr std::chrono::milliseconds kLookupLimit{2000};
constexpr std::chrono::seconds kReconnectFirst{2};
constexpr std::chrono::seconds kReconnectCap{30};
}  // namespace

std::string relaySpecAddress(std::string_view spec) {
  size_t bar = spec.find('|');
  return std::string(spec.substr(0, bar));
}

bool Daemon::ensureRelay(const base::Context& ctx, const std::vector<std::string>& specs) {
  (void)ctx;
  {
    std::lock_guard lock(mu_);
    if (relayDialing_ || specs.empty()) return false;
    relayDialing_ = true;
  }
  std::vector<std::string> tried;
  for (const auto& spec : specs) {
    if (spec.empty()) continue;
    std::string addr = relaySpecAddress(spec);
    tried.push_back(addr);
    log_.Debug("relay connect failed, trying next", {{"addr", addr}, {"err", "relay: no relay transport in this build"}});
  }
  log_.Error("no advertised relay reachable; continuing without relay fallback", {{"tried", tried}});
  std::lock_guard lock(mu_);
  relayDialing_ = false;
  return false;
}

void Daemon::relayReconnectLoop(const base::Context& ctx) {
  std::chrono::seconds delay = kReconnectFirst;
  while (!ctx.WaitFor(delay)) {
    std::vector<std::string> specs;
    {
      std::lock_guard lock(mu_);
      specs = relaySpecs_;
    }
    if (specs.empty()) {
      delay = kReconnectFirst;
    } else if (ensureRelay(ctx, specs)) {
      reapplyNetmap();
      delay = kReconnectFirst;
    } else if (delay < kReconnectCap) {
      delay *= 2;
    }
  }
}

void Daemon::closeRelay() {
  // No relay client or bridge is ever created in this build; nothing to close.
}

std::vector<netaddr::AddrPort> Daemon::resolveRelayHost(const std::string& key, const std::string& host,
                                                        const std::string& port) {
  std::vector<netaddr::AddrPort> stale;
  {
    std::lock_guard lock(relayDNSMu_);
    if (auto it = relayDNSCache_.find(key); it != relayDNSCache_.end()) {
      if (base::Clock::now() < it->second.expiry) return it->second.addrs;
      stale = it->second.addrs;
    }
  }
  std::vector<netaddr::AddrPort> found;
  unsigned long long p = 0;
  if (base::ParseUint(port, 65535, &p)) {
    for (const auto& a : lookupHost(host, kLookupLimit)) {
      found.emplace_back(a.Unmap(), static_cast<uint16_t>(p));
    }
  }
  if (!found.empty()) {
    relayDNSPut(key, found, kRelayDNSTTL);
    return found;
  }
  relayDNSPut(key, stale, kRelayDNSNegativeTTL);
  return stale;
}

void Daemon::relayDNSPut(const std::string& key, std::vector<netaddr::AddrPort> addrs, std::chrono::seconds ttl) {
  std::lock_guard lock(relayDNSMu_);
  relayDNSCache_[key] = relayDNSEntry{std::move(addrs), base::Clock::now() + ttl};
}

}  // namespace qmr::daemon
