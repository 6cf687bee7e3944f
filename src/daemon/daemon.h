// Daemon is the central object of qmrd: it owns the node's state, runs the control
// session and applies network maps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "daemon/config.h"
#include "daemon/status.h"
#include "netaddr/addr.h"
#include "types/key.h"
#include "types/records.h"

namespace qmr::control {
class Client;
}
namespace qmr::dns {
class Zone;
class Server;
class SystemResolver;
}  // namespace qmr::dns
namespace qmr::exitstack {
class NAT;
}
namespace qmr::wgengine {
struct Config;
struct PeerStat;
using PeerStatsMap = std::unordered_map<types::Key, PeerStat>;
}  // namespace qmr::wgengine

namespace qmr::daemon {

// ExitTransition is the answer of checkExitRouteTransition: the matching exit's name,
// whether it may carry default traffic now, and whether that differs from what the last
// map application installed.
struct ExitTransition {
  std::string name;
  bool ready = false;
  bool changed = false;
};

// A handshake older than this is stale; an exit path change asks for a handshake no
// earlier than this tolerance before it.
inline constexpr std::chrono::seconds kExitHandshakeMaxAge{180};
inline constexpr std::chrono::seconds kExitHandshakeTolerance{1};

class Daemon {
 public:
  // New validates the configuration, fills defaults and loads or creates the node state.
  static base::Result<std::unique_ptr<Daemon>> New(Config config);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // PublicKey gives the node's X25519 public key.
  types::Key PublicKey() const;
  // Run brings the node up and keeps the control session alive until `ctx` ends; it
  // gives the context's error after a normal stop, or the start error.
  base::Status Run(const base::Context& ctx);

  // Status gives a deep copy of the status record with the current lifecycle state.
  daemon::Status Status() const;
  // SetExit chooses an exit by name or mesh IP; ClearExit returns to direct egress.
  base::Status SetExit(const std::string& choice);
  base::Status ClearExit();
  // Resolve gives the IPv4 address of a mesh name, else its IPv6 address, else nothing.
  std::optional<netaddr::Addr> Resolve(const std::string& name) const;

  const Config& config() const { return cfg_; }
  const base::Logger& logger() const { return log_; }

  // Map application and the exit checks; public so that the path-switch loop, the
  // benchmarks and tests drive them the way the daemon's own tasks do.
  base::Status applyNetmap(const types::Netmap& nm);
  void reapplyNetmap();
  bool exitReadyForPeer(base::Time now, const types::Key& key);
  ExitTransition checkExitRouteTransition(const wgengine::PeerStatsMap& stats, base::Time now);
  // setExitHandshakeAfter records a path change of the exit: its default routes wait for
  // a handshake no older than the tolerance before `t`.
  void setExitHandshakeAfter(base::Time t);

 private:
  explicit Daemon(Config cfg);

  // Lifecycle and control session.
  void setState(std::string_view s);
  void markControlRetrying();
  base::Status session(const base::Context& ctx);
  void controlLoop(const base::Context& ctx);

  // Endpoint gathering.
  std::vector<std::string> localEndpoints();
  std::vector<std::string> discoEndpoints();

  // VerirAZO.
  void startDNS(const base::Context& ctx, std::vector<std::function<void()>>& cleanups,
                std::vector<std::jthread>& tasks);
  void updateDNSUpstreams(bool exitRouted);
  std::string effectiveDNS(bool exitRouted);

  // Exit NAT.
  void enableExitNAT();
  void disableExitNAT();

  // Kill switch.
  bool updateKillSwitch(bool exitSelected, const std::vector<std::string>& exitEndpoints);
  std::vector<netaddr::AddrPort> controlAllowEndpoints();
  std::vector<netaddr::AddrPort> relayAllowEndpoints(const netaddr::AddrPort& relayAddr,
                                                     const std::vector<std::string>& relaySpecs);
  std::vector<netaddr::Addr> exitPhysicalEndpoints();
  std::string engineInterfaceName();

  // Relay fallback and path selection.
  bool ensureRelay(const base::Context& ctx, const std::vector<std::string>& specs);
  void relayReconnectLoop(const base::Context& ctx);
  void closeRelay();
  std::vector<netaddr::AddrPort> resolveRelayHost(const std::string& key, const std::string& host,
                                                  const std::string& port);
  void relayDNSPut(const std::string& key, std::vector<netaddr::AddrPort> addrs, std::chrono::seconds ttl);
  struct PeerEndpoints {
    std::vector<std::string> endpoints;
    bool relay = false;
  };
  PeerEndpoints peerEndpoints(const types::Node& node);
  void setPathType(const types::Key& key, std::string_view label);
  std::string currentPathType(const types::Key& key);
  void refreshPaths(const std::vector<types::Node>& peers);
  void relaySwitchLoop(const base::Context& ctx);
  struct RelayMoves {
    std::vector<std::string> toRelay;
    std::vector<std::string> toDirect;
  };
  RelayMoves checkRelayTransitions(const wgengine::PeerStatsMap& stats, base::Time now);
  void recordDataPlaneHealth(const base::Error* err);

  const Config cfg_;
  const base::Logger log_;
  std::unique_ptr<control::Client> client_;
  const std::shared_ptr<wgengine::Engine> engine_;
  const std::shared_ptr<netguard::Enforcer> guard_;
  const std::shared_ptr<dns::Zone> zone_;
  types::Key priv_;

  mutable std::mutex mu_;  // guards every field below up to relayDNSMu_
  BackendState state_;
  std::string nodeID_;
  daemon::Status status_;
  std::string preferredExit_;
  types::Netmap lastNetmap_;
  types::Key exitPeerKey_;
  bool exitRouted_ = false;
  base::Time exitHandshakeAfter_;
  std::unordered_map<types::Key, std::string> pathType_;
  std::unordered_map<types::Key, bool> relayed_;
  std::unordered_map<types::Key, base::Time> directSince_;
  std::unordered_map<types::Key, base::Time> relaySince_;
  std::unordered_map<types::Key, std::string> epSeen_;
  std::unordered_map<types::Key, int64_t> lastRx_;
  std::unordered_map<types::Key, base::Time> rxProgress_;
  int dataPlaneFailures_ = 0;
  std::shared_ptr<dns::Server> dnsServer_;
  std::vector<std::string> dnsSystemUpstrms_;
  std::shared_ptr<dns::SystemResolver> systemResolver_;
  bool dnsModeKnown_ = false;
  bool dnsTunnelMode_ = false;
  // No relay client is part of this build, so no connection (bridge) ever exists; the
  // specifications in force and the dial bookkeeping are still kept.
  std::vector<std::string> relaySpecs_;
  std::string relaySpec_;
  netaddr::AddrPort relayAddr_;
  bool relayDialing_ = false;
  std::optional<base::Context> runCtx_;

  struct relayDNSEntry {
    std::vector<netaddr::AddrPort> addrs;
    base::Clock::time_point expiry;
  };
  std::mutex relayDNSMu_;  // guards relayDNSCache_ only; never held with mu_
  std::unordered_map<std::string, relayDNSEntry> relayDNSCache_;

  std::mutex natMu_;  // guards exitNAT_ and natEnabled_
  std::unique_ptr<exitstack::NAT> exitNAT_;
  bool natEnabled_ = false;
};

// validateRoleConfig checks the option combinations a role allows; `os` is "windows" for
// the Windows profile.
base::Status validateRoleConfig(std::string_view os, const Config& cfg);

// handshakeIsFresh: a handshake counts when it happened at most 180 s before `now` and,
// when `after` is set, no earlier than one second before `after`.
bool handshakeIsFresh(base::Time latest, base::Time now, base::Time after);

// meshAddrsAsPrefixes gives each address without zone as a host prefix.
std::vector<netaddr::Prefix> meshAddrsAsPrefixes(const std::vector<netaddr::Addr>& addrs);
// parseAddrPorts keeps the endpoint texts that parse as "ip:port", in order.
std::vector<netaddr::AddrPort> parseAddrPorts(const std::vector<std::string>& endpoints);
// keepMeshOnly keeps the host prefixes whose address is one of `mesh`, in order.
std::vector<netaddr::Prefix> keepMeshOnly(const std::vector<netaddr::Prefix>& prefixes,
                                          const std::vector<netaddr::Addr>& mesh);
// exitMatches: an exit peer matches a choice by its name or the text of a mesh address.
bool exitMatches(const types::Node& peer, std::string_view choice);

}  // namespace qmr::daemon
