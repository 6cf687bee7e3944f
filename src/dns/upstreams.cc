/*
 * Chooses the DNS server's forwarding list: the configured or system resolvers, or only the tunnel
 * resolver while traffic is exit-routed. NextUpstreamMode updates the caller-held mode and yields
 * the switch used by UpstreamsFor and ApplyUpstreams.
 */
#include "dns/upstreams.h"

namespace qmr::dns {

std::vector<std::string> InitialUpstreams(const std::vector<std::string>& configured, SystemResolver* manager) {
  // A non-empty configured list wins; the system's list is used only when none is configured and a
  // manager exists.
  if (configured.empty() && manager != nullptr) return manager->CurrentUpstreams();
  return configured;
}

UpstreamSwitch NextUpstreamMode(UpstreamMode& mode, bool exit_routed, std::string_view tunnel_dns) {
  UpstreamSwitch sw;
  sw.tunnel = exit_routed && !tunnel_dns.empty();
  // The first call always counts as a change; afterwards only a flip of tunnel does.
  sw.changed = !mode.known || sw.tunnel != mode.tunnel;
  mode.known = true;
  mode.tunnel = sw.tunnel;
  return sw;
}

std::vector<std::string> UpstreamsFor(const UpstreamSwitch& sw, std::string_view tunnel_dns,
                                      const std::vector<std::string>& system_upstreams) {
  if (sw.tunnel) return {normalizeResolver(tunnel_dns)};
  return system_upstreams;
}

void ApplyUpstreams(Server* server, SystemResolver* manager, const UpstreamSwitch& sw, std::string_view tunnel_dns,
                    const std::vector<std::string>& system_upstreams, const base::Logger& logger) {
  if (server == nullptr) return;
  server->SetUpstreams(UpstreamsFor(sw, tunnel_dns, system_upstreams));
  // The list is replaced on every call, but the cache is flushed only on a switch, and a failed
  // flush is only logged.
  if (!sw.changed || manager == nullptr) return;
  if (auto st = manager->FlushCache(); !st) {
    logger.Warn("DNS cache flush after upstream switch failed", {{"err", st.error()}});
  }
}

std::string EffectiveDNS(bool exit_routed, std::string_view tunnel_dns, bool have_server) {
  if (exit_routed && !tunnel_dns.empty() && have_server) return std::string(tunnel_dns);
  return "system";
}

}  // namespace qmr::dns
