// The daemon's choice of forwarding targets: the machine's resolvers normally, the tunnel
// resolver alone while an exit carries all traffic. Pure decisions plus one apply step,
// so the daemon only holds its lock around UpstreamMode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "dns/resolv.h"
#include "dns/server.h"

namespace qmr::dns {

// InitialUpstreams gives the list the server starts with: the configured list, or the
// manager's current resolvers when the list is empty and a manager is given.
std::vector<std::string> InitialUpstreams(const std::vector<std::string>& configured, SystemResolver* manager);

// UpstreamMode is the daemon's bookkeeping of the mode last applied; it starts unknown.
struct UpstreamMode {
  bool known = false;
  bool tunnel = false;
};

struct UpstreamSwitch {
  bool tunnel = false;   // the tunnel resolver is to be used
  bool changed = false;  // first call, or the mode differs from the last one
};

// NextUpstreamMode decides the mode for a map application and records it in `mode`.
// Call it under the lock that guards `mode`.
UpstreamSwitch NextUpstreamMode(UpstreamMode& mode, bool exit_routed, std::string_view tunnel_dns);

// UpstreamsFor gives the list for the mode: the normalised tunnel resolver alone, or the
// system list.
std::vector<std::string> UpstreamsFor(const UpstreamSwitch& sw, std::string_view tunnel_dns,
                                      const std::vector<std::string>& system_upstreams);

// ApplyUpstreams gives `server` (if any) the list for the mode on every call, and flushes
// the system's cache through `manager` (if installed) when the mode changed. Call it
// without holding any lock.
void ApplyUpstreams(Server* server, SystemResolver* manager, const UpstreamSwitch& sw, std::string_view tunnel_dns,
                    const std::vector<std::string>& system_upstreams, const base::Logger& logger);

// EffectiveDNS is the status text of the DNS in effect: the tunnel resolver exactly as
// configured while it is used, else "system".
std::string EffectiveDNS(bool exit_routed, std::string_view tunnel_dns, bool have_server);

}  // namespace qmr::dns
