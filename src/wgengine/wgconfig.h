// The WireGuard configuration documents the Windows engine hands to the tunnel service
// and to `wg syncconf`, and the default-route rewrite that precedes them. All pure.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "wgengine/engine.h"

namespace qmr::wgengine {

// wgConfig renders `cfg`; `full` adds the "Address" and "DNS" lines. Peer sections are
// sorted by the text of their public keys.
std::string wgConfig(bool full, const Config& cfg);
// WgQuickConfig is the full document the tunnel service is installed from.
std::string WgQuickConfig(const Config& cfg);
// WgSetConf is the reduced document `wg syncconf` accepts.
std::string WgSetConf(const Config& cfg);

// defaultRouteHalves gives 0.0.0.0/1 and 128.0.0.0/1, or ::/1 and 8000::/1.
std::array<netaddr::Prefix, 2> defaultRouteHalves(bool ipv6);
// windowsSplitDefaults replaces each default route by its two halves unless the kill
// switch is on: the tunnel service blocks everything outside the tunnel only while a peer
// carries a route of length 0, so the halves route the same traffic without that block.
Config windowsSplitDefaults(const Config& cfg);
// windowsTunnelConfig is WgQuickConfig(windowsSplitDefaults(cfg)): the content of the
// tunnel file, and the form in which two configurations are compared.
std::string windowsTunnelConfig(const Config& cfg);

// windowsSyncConfig is WgSetConf(windowsSplitDefaults(cfg)), the in-place update document.
std::string windowsSyncConfig(const Config& cfg);

// ParseAllowedIPs parses "addr/len" strings, dropping those that do not parse.
std::vector<netaddr::Prefix> ParseAllowedIPs(const std::vector<std::string>& list);

}  // namespace qmr::wgengine
