/*
 * Plans and applies the extra Windows routes needed while a peer carries the IPv4 default route,
 * by building one-line PowerShell scripts and running them. planWindowsRoutes turns a Config into
 * a windowsRoutePlan. routeGet and routeDefaultPath ask the machine which interface index and next
 * hop reach an address. windowsCreateRoute and windowsRemoveExactRoute add or remove one route,
 * identified by prefix, interface index and next hop. Interface indexes are required to be decimal
 * because they enter the scripts unquoted, while prefixes and next hops go through psQuote.
 */
#include "wgengine/windows_plan.h"

#include <algorithm>
#include <unordered_set>

#include "base/context.h"
#include "base/strings.h"
#include "proc/run.h"
#include "wgengine/windows_tools.h"

namespace qmr::wgengine {
namespace {

// Only whether the text parses matters; the parsed value is discarded.
bool isDecimal(std::string_view s) {
  unsigned long long v = 0;
  return base::ParseUint(s, ~0ULL, &v);
}

}  // namespace

netaddr::Prefix windowsHostPrefix(const netaddr::Addr& a) {
  // The zone is stripped because the route is keyed by plain address; BitLen makes this /32 for
  // IPv4 and /128 for IPv6.
  netaddr::Addr plain = a.WithZone("");
  return netaddr::Prefix(plain, plain.BitLen());
}

bool peerHasDefaultRoute(const Peer& peer) {
  // Only an IPv4 /0 counts, so a peer carrying just ::/0 triggers no extra routes.
  return std::any_of(peer.AllowedIPs.begin(), peer.AllowedIPs.end(),
                     [](const netaddr::Prefix& p) { return p.Bits() == 0 && p.addr().Is4(); });
}

windowsRoutePlan planWindowsRoutes(const Config& cfg) {
  windowsRoutePlan plan;
  std::unordered_set<netaddr::Addr> seen;
  // Unmap folds IPv4-mapped IPv6 forms onto the plain IPv4 address so both dedupe to one entry.
  // Invalid addresses are skipped, and first-seen order is kept.
  auto pin = [&](const netaddr::Addr& raw) {
    netaddr::Addr a = raw.Unmap();
    if (a.IsValid() && seen.insert(a).second) plan.pinned.push_back(a);
  };
  for (const auto& peer : cfg.Peers) {
    if (!peerHasDefaultRoute(peer)) continue;
    plan.defaultRoute = true;
    // A default-route peer without an endpoint still sets defaultRoute but pins nothing.
    if (peer.Endpoints.empty()) continue;
    // Only the first endpoint is pinned, the same one render writes. Endpoints that do not parse
    // as address:port are skipped.
    if (auto ap = netaddr::ParseAddrPort(peer.Endpoints.front())) pin(ap->addr());
  }
  // Physical endpoints, direct routes and block routes are taken only when defaultRoute is set,
  // which keeps the header's "empty unless defaultRoute" rule.
  if (plan.defaultRoute) {
    for (const auto& a : cfg.PhysicalEndpoints) pin(a);
    plan.direct = cfg.DirectRoutes;
    plan.block = cfg.BlockRoutes;
  }
  return plan;
}

std::string routeGetScript(const netaddr::Addr& address) {
  // When no route exists the script exits with 1, which routeGet turns into found == false.
  // Otherwise it prints "index|nexthop".
  return "$r = Find-NetRoute -RemoteIPAddress " + psQuote(address.String()) +
         " -ErrorAction SilentlyContinue | Select-Object -First 1; if ($null -eq $r) { exit 1 }; "
         "Write-Output ($r.InterfaceIndex.ToString() + '|' + $r.NextHop)";
}

routeLookup parseRouteGetOutput(std::string_view out) {
  routeLookup r;
  auto pieces = base::Split(base::TrimSpace(out), "|");
  if (pieces.size() != 2 || pieces[0].empty()) return r;
  r.interfaceIndex = std::string(base::TrimSpace(pieces[0]));
  if (auto hop = netaddr::ParseAddr(base::TrimSpace(pieces[1]))) r.nextHop = *hop;
  r.found = true;
  return r;
}

routeLookup routeGet(const netaddr::Addr& address) {
  proc::Command cmd;
  cmd.argv.push_back(std::string(kPowerShell));
  for (auto& a : powershellArgs(routeGetScript(address))) cmd.argv.push_back(std::move(a));
  auto out = proc::Run(base::Context::Background(), cmd);
  // A process that did not start or exited non-zero gives a default lookup with found false.
  if (!out || !out->Success()) return {};
  return parseRouteGetOutput(out->out);
}

routeLookup routeDefaultPath() { return routeGet(netaddr::Addr::V4(1, 1, 1, 1)); }

std::string windowsRouteNextHop(const netaddr::Prefix& prefix, const std::optional<netaddr::Addr>& nextHop) {
  if (nextHop && nextHop->IsValid()) return nextHop->String();
  // With no usable next hop, the route is on-link and uses the family's unspecified address, the
  // same text recorded in windowsManagedRoute.nextHop.
  return prefix.addr().Is4() ? "0.0.0.0" : "::";
}

std::string createRouteScript(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                              const std::string& nextHop, int metric) {
  std::string p = psQuote(prefix.String());
  std::string hop = psQuote(nextHop);
  // The script first looks for an identical route in the active store. If one exists it prints
  // 'existing' and adds nothing. Otherwise New-NetRoute runs with ErrorAction Stop, so a failure
  // makes the process exit non-zero.
  return "$r = Get-NetRoute -DestinationPrefix " + p + " -InterfaceIndex " + interfaceIndex +
         " -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq " + hop +
         " } | Select-Object -First 1; if ($null -ne $r) { Write-Output 'existing'; exit 0 }; "
         "New-NetRoute -DestinationPrefix " + p + " -InterfaceIndex " + interfaceIndex + " -NextHop " + hop +
         " -RouteMetric " + std::to_string(metric) +
         " -PolicyStore ActiveStore -ErrorAction Stop | Out-Null; Write-Output 'created'";
}

std::string removeRouteScript(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                              const std::string& nextHop) {
  // Only routes matching all three keys are piped to Remove-NetRoute, and SilentlyContinue makes
  // an absent route succeed.
  return "Get-NetRoute -DestinationPrefix " + psQuote(prefix.String()) + " -InterfaceIndex " + interfaceIndex +
         " -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { $_.NextHop -eq " +
         psQuote(nextHop) + " } | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue";
}

base::Result<bool> windowsCreateRoute(const netaddr::Prefix& prefix, const std::optional<netaddr::Addr>& nextHop,
                                      const std::string& interfaceIndex, bool blackhole) {
  if (interfaceIndex.empty()) return base::Fail("wgengine: no Windows interface index for route " + prefix.String());
  // The index is placed into the script without quoting, so anything not decimal is refused before
  // a script is built.
  if (!isDecimal(interfaceIndex)) {
    return base::Fail("wgengine: invalid Windows interface index " + base::Quote(interfaceIndex));
  }
  std::string hop = windowsRouteNextHop(prefix, nextHop);
  proc::Command cmd;
  cmd.argv.push_back(std::string(kPowerShell));
  // Blackhole routes get metric 0 and all others metric 1.
  for (auto& a : powershellArgs(createRouteScript(prefix, interfaceIndex, hop, blackhole ? 0 : 1))) {
    cmd.argv.push_back(std::move(a));
  }
  // Both streams are captured together so that the PowerShell error text reaches the returned
  // error.
  cmd.combine_output = true;
  auto out = proc::Run(base::Context::Background(), cmd);
  if (!out || !out->Success()) {
    base::Error cause = out ? out->ExitError() : out.error();
    std::string captured = out ? std::string(base::TrimSpace(out->out)) : std::string();
    return base::Fail(base::Error("powershell.exe create route " + prefix.String() + ": " + cause.text() + ": " +
                                      captured,
                                  cause.kind()));
  }
  // "existing" gives false, so the caller does not record a route it did not create.
  return base::TrimSpace(out->out) == "created";
}

base::Status windowsRemoveExactRoute(const netaddr::Prefix& prefix, const std::string& interfaceIndex,
                                     const std::string& nextHop) {
  if (!isDecimal(interfaceIndex)) {
    return base::Fail("wgengine: invalid Windows interface index " + base::Quote(interfaceIndex));
  }
  return runQuiet(std::string(kPowerShell), powershellArgs(removeRouteScript(prefix, interfaceIndex, nextHop)));
}

}  // namespace qmr::wgengine
