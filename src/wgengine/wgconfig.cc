/*
 * Renders WireGuard configuration text from a Config through one function, render. Its flags
 * choose the full document (with Address and DNS) and whether each default route is written as two
 * /1 halves. wgConfig, WgQuickConfig and WgSetConf never split. windowsTunnelConfig and
 * windowsSyncConfig split unless the kill switch is on, which gives the same text as rendering the
 * copy made by windowsSplitDefaults. Peer sections are written ordered by key text, so the same
 * peers in a different order render identically.
 */
#include "wgengine/wgconfig.h"

#include <algorithm>
#include <charconv>

namespace qmr::wgengine {
namespace {

// AppendPrefix writes "addr/bits" straight into the document.
void AppendPrefix(std::string& out, const netaddr::Prefix& p) {
  out += p.addr().String();
  // Four bytes hold any prefix length up to 128, which is three digits.
  char bits[4];
  auto [end, ec] = std::to_chars(bits, bits + sizeof bits, p.Bits());
  out += '/';
  out.append(bits, ec == std::errc() ? end : bits);
}

template <class T>
void AppendJoined(std::string& out, const std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].String();
  }
}

// AppendAllowedIPs writes the list, with each default route replaced by its halves when
// `split` is set: the same text as rendering windowsSplitDefaults, without copying peers.
void AppendAllowedIPs(std::string& out, const std::vector<netaddr::Prefix>& ips, bool split) {
  bool first = true;
  // The first flag is shared across the whole list, so separators fall correctly even when one
  // default route expands into two entries.
  auto put = [&](const netaddr::Prefix& p) {
    if (!first) out += ", ";
    first = false;
    AppendPrefix(out, p);
  };
  for (const auto& p : ips) {
    if (split && p.Bits() == 0) {
      for (const auto& half : defaultRouteHalves(p.addr().Is6())) put(half);
    } else {
      put(p);
    }
  }
}

std::string render(bool full, const Config& cfg, bool split) {
  std::string out;
  // The reservation is a size estimate only; the string still grows if the text is longer.
  out.reserve(128 + cfg.Peers.size() * 150);
  out += "[Interface]\nPrivateKey = ";
  out += cfg.PrivateKey.String();
  out += '\n';
  // A port of 0 leaves the line out.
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

  // Sections are ordered by the key text; the caller's peer order is left alone.
  std::vector<std::string> keys;
  keys.reserve(cfg.Peers.size());
  for (const auto& p : cfg.Peers) keys.push_back(p.PublicKey.String());
  // Sorting indices instead of peers leaves cfg untouched and avoids copying peers. stable_sort
  // keeps peers with equal key text in their input order.
  std::vector<size_t> order(cfg.Peers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  for (size_t i : order) {
    const Peer& peer = cfg.Peers[i];
    out += "\n[Peer]\nPublicKey = ";
    out += keys[i];
    out += '\n';
    if (!peer.AllowedIPs.empty()) {
      out += "AllowedIPs = ";
      AppendAllowedIPs(out, peer.AllowedIPs, split);
      out += '\n';
    }
    if (!peer.Endpoints.empty()) {
      out += "Endpoint = ";
      // Only the first endpoint is written; any further endpoints do not appear in the document.
      out += peer.Endpoints.front();
      out += '\n';
    }
    // A keepalive of 0 or less leaves the line out.
    if (peer.Keepalive > 0) {
      out += "PersistentKeepalive = ";
      out += std::to_string(peer.Keepalive);
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::string wgConfig(bool full, const Config& cfg) { return render(full, cfg, false); }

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
  // With the kill switch on, the /0 route is kept so that the tunnel service's block stays in
  // force.
  if (cfg.KillSwitch) return out;
  for (auto& peer : out.Peers) {
    bool has_default = std::any_of(peer.AllowedIPs.begin(), peer.AllowedIPs.end(),
                                   [](const netaddr::Prefix& p) { return p.Bits() == 0; });
    if (!has_default) continue;
    std::vector<netaddr::Prefix> split;
    // Each /0 adds one net entry, so size+2 covers one IPv4 and one IPv6 default without
    // reallocating.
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

// Passing !KillSwitch as the split flag reproduces the rule of windowsSplitDefaults without
// copying the configuration.
std::string windowsTunnelConfig(const Config& cfg) { return render(true, cfg, !cfg.KillSwitch); }

std::string windowsSyncConfig(const Config& cfg) { return render(false, cfg, !cfg.KillSwitch); }

std::vector<netaddr::Prefix> ParseAllowedIPs(const std::vector<std::string>& list) {
  std::vector<netaddr::Prefix> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    auto p = netaddr::ParsePrefix(s);
    // Unparsable strings are dropped silently, so an all-invalid list gives an empty result rather
    // than an error.
    if (p) out.push_back(*p);
  }
  return out;
}

}  // namespace qmr::wgengine
