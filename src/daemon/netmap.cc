// Network-map application: turns a map into the engine configuration, the kill-switch
// policy, the exit NAT, the DNS upstreams, the status record and the name zone.
#include <algorithm>

#include "base/strings.h"
#include "daemon/daemon.h"
#include "dns/zone.h"
#include "netguard/netguard.h"
#include "routing/routing.h"
#include "sign/sign.h"
#include "wgengine/engine.h"
#include "wgengine/wgconfig.h"

namespace qmr::daemon {

namespace {

constexpr int kPeerKeepalive = 5;

bool isDefaultRoute(const netaddr::Prefix& p) { return p.Bits() == 0; }

}  // namespace

// Each mesh address becomes a host prefix with its zone dropped: /32 for IPv4, /128 for IPv6.
std::vector<netaddr::Prefix> meshAddrsAsPrefixes(const std::vector<netaddr::Addr>& addrs) {
  std::vector<netaddr::Prefix> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    netaddr::Addr plain = a.WithZone("");
    out.emplace_back(plain, plain.BitLen());
  }
  return out;
}

// Endpoints that do not parse are dropped without a log.
std::vector<netaddr::AddrPort> parseAddrPorts(const std::vector<std::string>& endpoints) {
  std::vector<netaddr::AddrPort> out;
  for (const auto& e : endpoints) {
    if (auto ap = netaddr::ParseAddrPort(e)) out.push_back(*ap);
  }
  return out;
}

// Only single-address prefixes equal to one of the peer's own mesh addresses survive; any
// advertised subnet is removed.
std::vector<netaddr::Prefix> keepMeshOnly(const std::vector<netaddr::Prefix>& prefixes,
                                          const std::vector<netaddr::Addr>& mesh) {
  std::vector<netaddr::Prefix> out;
  for (const auto& p : prefixes) {
    if (!p.IsSingleIP()) continue;
    if (std::find(mesh.begin(), mesh.end(), p.addr()) != mesh.end()) out.push_back(p);
  }
  return out;
}

// The map is stored first, so reapplyNetmap can replay it even when this application fails later;
// mu_ is held only for short assignments and is released before any call to another method.
base::Status Daemon::applyNetmap(const types::Netmap& nm) {
  std::string preferred;
  std::optional<base::Context> runCtx;
  {
    std::lock_guard lock(mu_);
    lastNetmap_ = nm;
    preferred = preferredExit_;
    runCtx = runCtx_;
  }

  // Relay candidates: a configured relay overrides whatever the map offers. No
  // connection exists in this build, so there is nothing to rotate away.
  std::vector<std::string> relays = cfg_.RelayAddr.empty() ? nm.Relays : std::vector<std::string>{cfg_.RelayAddr};
  {
    std::lock_guard lock(mu_);
    relaySpecs_ = relays;
  }
  // The relay is only started once a run context has been set.
  if (runCtx && !relays.empty()) ensureRelay(*runCtx, relays);

  wgengine::Config wcfg;
  wcfg.PrivateKey = priv_;
  wcfg.ListenPort = cfg_.ListenPort;
  wcfg.Addresses = meshAddrsAsPrefixes(nm.Self.MeshIPs);
  if (cfg_.ManageResolv) {
    if (auto hp = netaddr::SplitHostPort(cfg_.DNSAddr)) {
      if (auto ip = netaddr::ParseAddr(hp->first)) wcfg.DNSServers.push_back(*ip);
    }
  }

  std::string exitName;
  types::Key exitKey;
  std::vector<std::string> exitEndpoints;
  bool exitRouted = false;
  const base::Time now = base::Time::Now();
  wcfg.Peers.reserve(nm.Peers.size());
  for (const auto& peer : nm.Peers) {
    // With a verify key configured, peers whose signature fails are left out of the engine
    // configuration, though the status built below still lists every peer of the map.
    if (!cfg_.VerifyKey.empty() && !sign::Verify(cfg_.VerifyKey, peer.Sig, peer)) {
      log_.Warn("dropping peer: bad authority signature", {{"name", peer.Name}, {"key", peer.Key.ShortString()}});
      continue;
    }
    std::vector<netaddr::Prefix> allowed = wgengine::ParseAllowedIPs(peer.AllowedIPs);

    if (peer.Role == types::kRoleExit) {
      bool ready = false;
      // When several exit peers match, the last one wins.
      if (exitMatches(peer, preferred)) {
        exitName = peer.Name;
        exitKey = peer.Key;
        exitEndpoints = peer.Endpoints;
        ready = exitReadyForPeer(now, peer.Key);
        exitRouted = ready;
      }
      // An exit that is not selected, or is selected but not yet ready, loses its default route,
      // so among exit peers only a ready selected one keeps it.
      if (!ready) std::erase_if(allowed, isDefaultRoute);
    } else if (peer.Role == types::kRoleSubnetRouter && !cfg_.AcceptRoutes) {
      allowed = keepMeshOnly(allowed, peer.MeshIPs);
    }

    std::string joined = base::Join(peer.Endpoints, ",");
    {
      std::lock_guard lock(mu_);
      std::string& seen = epSeen_[peer.Key];
      // A changed endpoint list resets the relay and receive tracking kept for the peer.
      if (seen != joined) {
        seen = std::move(joined);
        relayed_.erase(peer.Key);
        directSince_.erase(peer.Key);
        relaySince_.erase(peer.Key);
        lastRx_.erase(peer.Key);
        rxProgress_.erase(peer.Key);
      }
    }

    PeerEndpoints eps = peerEndpoints(peer);
    if (eps.relay) setPathType(peer.Key, "relay");

    wgengine::Peer wp;
    wp.PublicKey = peer.Key;
    wp.Endpoints = std::move(eps.endpoints);
    wp.AllowedIPs = std::move(allowed);
    wp.Keepalive = kPeerKeepalive;
    wcfg.Peers.push_back(std::move(wp));
  }

  // Split-tunnel routes and physical endpoints only apply while traffic goes through an exit.
  if (exitRouted) {
    if (cfg_.SplitTunnel) {
      wcfg.DirectRoutes = cfg_.SplitTunnel->DirectPrefixes();
      wcfg.BlockRoutes = cfg_.SplitTunnel->BlockPrefixes();
    }
    wcfg.PhysicalEndpoints = exitPhysicalEndpoints();
  }
  wcfg.KillSwitch = cfg_.KillSwitch && exitRouted;

  {
    std::lock_guard lock(mu_);
    exitPeerKey_ = exitKey;
    exitRouted_ = exitRouted;
  }
  // Step for the relay bridge's peer list: no bridge exists in this build.

  const bool exitSelected = !exitName.empty();
  // The kill switch follows the selection, not readiness; when it is configured but cannot be
  // armed, the method fails before the engine is reconfigured.
  const bool armed = updateKillSwitch(exitSelected, exitEndpoints);
  if (cfg_.KillSwitch && exitSelected && !armed) {
    return base::Fail("kill switch could not be armed for the selected exit");
  }

  // An engine error returns early, leaving NAT, DNS upstreams, status and zone as they were.
  if (auto s = engine_->Reconfigure(std::move(wcfg)); !s) return s;

  enableExitNAT();
  updateDNSUpstreams(exitRouted);

  daemon::Status st;
  st.State = std::string(kStateRunning);
  st.CoordURL = cfg_.CoordURL;
  st.Version = nm.Version;
  st.Self = peerStatusFromNode(nm.Self);
  st.ActiveExit = exitName;
  st.KillSwitch = armed;
  st.DNS = effectiveDNS(exitRouted);
  std::vector<PeerStatus>& peers = st.Peers.emplace();
  peers.reserve(nm.Peers.size());
  for (const auto& peer : nm.Peers) {
    PeerStatus ps = peerStatusFromNode(peer);
    if (std::string label = currentPathType(peer.Key); !label.empty()) ps.PathType = std::move(label);
    // The selected exit is labelled "exit", overriding any tracked path type.
    if (peer.Role == types::kRoleExit && !exitName.empty() && peer.Name == exitName) ps.PathType = "exit";
    peers.push_back(std::move(ps));
  }
  {
    std::lock_guard lock(mu_);
    status_ = std::move(st);
  }

  zone_->Rebuild(nm.Peers, nm.Self);
  refreshPaths(nm.Peers);
  return base::Ok();
}

void Daemon::reapplyNetmap() {
  types::Netmap nm;
  {
    std::lock_guard lock(mu_);
    // Version 0 means no map has been applied yet.
    if (lastNetmap_.Version == 0) return;
    nm = lastNetmap_;
  }
  // Failures are only logged.
  if (auto s = applyNetmap(nm); !s) log_.Error("relay fallback reapply failed", {{"err", s.error()}});
}

}  // namespace qmr::daemon
