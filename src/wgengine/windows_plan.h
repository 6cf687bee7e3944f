// Extra routes of the Windows engine while a peer carries the IPv4 default route: host
// routes that keep the exit's endpoint and the physical endpoints on the physical path,
// direct routes over that path, and block routes to the loopback pseudo-interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wgengine/engine.h"

namespace qmr::wgengine {

// windowsManagedRoute is a route this engine created and must remove again.
struct windowsManagedRoute {
  netaddr::Prefix prefix;
  std::string interfaceIndex;  // decimal, as passed to the cmdlets
  std::string nextHop;         // as passed to the cmdlets; "0.0.0.0" or "::" for on-link

  friend bool operator==(const windowsManagedRoute&, const windowsManagedRoute&) = default;
};

struct windowsRoutePlan {
  bool defaultRoute = false;            // some peer carries the IPv4 default route
  std::vector<netaddr::Prefix> direct;  // empty unless defaultRoute
  std::vector<netaddr::Prefix> block;   // empty unless defaultRoute
  std::vector<netaddr::Addr> pinned;    // host routes over the physical path, no duplicates

  friend bool operator==(const windowsRoutePlan&, const windowsRoutePlan&) = default;
};

bool peerHasDefaultRoute(const Peer& peer);
windowsRoutePlan planWindowsRoutes(const Config& cfg);

// routeLookup is what the machine would use to reach an address.
struct routeLookup {
  std::string interfaceIndex;
  std::optional<netaddr::Addr> nextHop;
  bool found = false;
};
// parseRouteGetOutput reads "<index>|<next hop>" as written by the lookup script.
routeLookup parseRouteGetOutput(std::string_view out);
routeLookup routeGet(const netaddr::Addr& address);
// routeDefaultPath gives the machine's path to the internet (the route to 1.1.1.1).
routeLookup routeDefaultPath();

// windowsHostPrefix gives the /32 or /128 route to one address, without its zone.
netaddr::Prefix windowsHostPrefix(const netaddr::Addr& a);

std::string windowsRouteNextHop(const netaddr::Prefix& prefix, const std::optional<netaddr::Addr>& nextHop);

// Route scripts, one line each.
std::string routeGetScript(const netaddr::Addr& address);
std::string createRouteScript(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                              const std::string& nextHop, int metric);
std::string removeRouteScript(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                              const std::string& nextHop);

// windowsCreateRoute gives true only when it created the route; a route that already
// existed is not ours and must never be removed.
base::Result<bool> windowsCreateRoute(const netaddr::Prefix& prefix, const std::optional<netaddr::Addr>& nextHop,
                                      const std::string& interfaceIndex, bool blackhole);
// windowsRemoveExactRoute removes the route with exactly this prefix, index and next hop;
// a route already gone is no failure.
base::Status windowsRemoveExactRoute(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                                     const std::string& nextHop);

}  // namespace qmr::wgengine
