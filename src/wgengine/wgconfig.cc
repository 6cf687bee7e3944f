#include "wgengine/wgconfig.h"

#include <algorithm>

namespace qmr::wgengine {
namespace {

template <class T>
void AppendJoined(std::string& out, const std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].String();
  }
}

}  // namespace

std::string wgConfig(bool full, const Config& cfg) {
  std::string out;
  out.reserve(128 + cfg.Peers.size() * 160);
  out += "[Interface]\nPrivateKey = ";
  out += cfg.PrivateKey.String();
  out += '\n';
  if (cfg.ListenPort != 0) {
    out += "ListenPort = ";
    out += std::to_string(cfg.ListenPort);
    out += '\n';
  }
  if (full && !cfg.Addresses.empty()) {
    out += "Address = ";
    AppendJoined(out, cfg.Addresses);
    out += '\n';
  }
  if (full && !cfg.DNSServers.empty()) {
    out += "DNS = ";
    AppendJoined(out, cfg.DNSServers);
    out += '\n';
  }

  // Sort a list of (key text, peer) pairs; the caller's peer order is left alone.
  std::vector<std::pair<std::string, const Peer*>> peers;
  peers.reserve(cfg.Peers.size());
  for (const auto& p : cfg.Peers) peers.emplace_back(p.PublicKey.String(), &p);
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [key, peer] : peers) {
    out += "\n[Peer]\nPublicKey = ";
    out += key;
    out += '\n';
    if (!peer->AllowedIPs.empty()) {
      out += "AllowedIPs = ";
      AppendJoined(out, peer->AllowedIPs);
      out += '\n';
    }
    if (!peer->Endpoints.empty()) {
      out += "Endpoint = ";
      out += peer->Endpoints.front();
      out += '\n';
    }
    if (peer->Keepalive > 0) {
      out += "PersistentKeepalive = ";
      out += std::to_string(peer->Keepalive);
      out += '\n';
    }
  }
  return out;
}

std::string WgQuickConfig(const Config& cfg) { return wgConfig(true, cfg); }
std::string WgSetConf(const Config& cfg) { return wgConfig(false, cfg); }

std::array<netaddr::Prefix, 2> defaultRouteHalves(bool ipv6) {
  if (ipv6) {
    std::array<uint8_t, 16> hi{};
    hi[0] = 0x80;
    return {netaddr::Prefix(netaddr::Addr::V6({}), 1), netaddr::Prefix(netaddr::Addr::V6(hi), 1)};
  }
  return {netaddr::Prefix(netaddr::Addr::V4(0, 0, 0, 0), 1), netaddr::Prefix(netaddr::Addr::V4(128, 0, 0, 0), 1)};
}

Config windowsSplitDefaults(const Config& cfg) {
  Config out = cfg;
  if (cfg.KillSwitch) return out;
  for (auto& peer : out.Peers) {
    bool has_default = std::any_of(peer.AllowedIPs.begin(), peer.AllowedIPs.end(),
                                   [](const netaddr::Prefix& p) { return p.Bits() == 0; });
    if (!has_default) continue;
    std::vector<netaddr::Prefix> split;
    split.reserve(peer.AllowedIPs.size() + 2);
    for (const auto& p : peer.AllowedIPs) {
      if (p.Bits() != 0) {
        split.push_back(p);
        continue;
      }
      for (const auto& half : defaultRouteHalves(p.addr().Is6())) split.push_back(half);
    }
    peer.AllowedIPs = std::move(split);
  }
  return out;
}

std::string windowsTunnelConfig(const Config& cfg) { return WgQuickConfig(windowsSplitDefaults(cfg)); }

std::vector<netaddr::Prefix> ParseAllowedIPs(const std::vector<std::string>& list) {
  std::vector<netaddr::Prefix> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    auto p = netaddr::ParsePrefix(s);
    if (p) out.push_back(*p);
  }
  return out;
}

}  // namespace qmr::wgengine
