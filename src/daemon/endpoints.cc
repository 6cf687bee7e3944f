// The endpoints this node advertises: its interface addresses with the WireGuard port,
// then any configured extra endpoints. No STUN client is part of this build, so the
// public address is not discovered.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "daemon/daemon.h"

namespace qmr::daemon {

namespace {

// interfaceEndpoints pairs every interface address (other than loopback and link-local
// unicast) with `port`, first occurrence kept.
std::vector<std::string> interfaceEndpoints(uint16_t port) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    netaddr::Addr a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      a = netaddr::Addr::V4(b);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      a = netaddr::Addr::V6(b).Unmap();
    } else {
      continue;
    }
    if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
    std::string text = netaddr::AddrPort(a, port).String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<std::string> Daemon::localEndpoints() {
  if (cfg_.ForceRelay) return {};
  std::vector<std::string> out = interfaceEndpoints(cfg_.ListenPort);
  for (const auto& e : cfg_.ExtraEndpoints) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Daemon::discoEndpoints() {
  // The disco probe responder is not part of this build, so there is nothing to advertise.
  return {};
}

}  // namespace qmr::daemon
