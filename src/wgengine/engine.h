// The engine contract: the daemon hands an engine the complete desired state of the
// tunnel on every network map and reads per-peer statistics back. Engines may offer
// optional capabilities, each a small interface the caller discovers with As<>().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "netaddr/addr.h"
#include "types/key.h"

namespace qmr::wgengine {

// Peer is one WireGuard peer of the desired state.
struct Peer {
  types::Key PublicKey;
  // Candidate "ip:port" endpoints in order of preference; only the first reaches WireGuard.
  std::vector<std::string> Endpoints;
  // A prefix of length 0 is a default route (an exit peer).
  std::vector<netaddr::Prefix> AllowedIPs;
  // Persistent keepalive in seconds; 0 or less means none.
  int Keepalive = 0;

  friend bool operator==(const Peer&, const Peer&) = default;
};

// Config is the complete desired state of the tunnel.
struct Config {
  types::Key PrivateKey;
  uint16_t ListenPort = 0;  // 0: WireGuard chooses
  // Keep default routes whole so the tunnel itself blocks traffic outside it.
  bool KillSwitch = false;
  std::vector<netaddr::Prefix> Addresses;
  std::vector<netaddr::Addr> DNSServers;
  std::vector<Peer> Peers;
  // Remote addresses that stay on the physical network while a default route points into
  // the tunnel (coordination and relay servers).
  std::vector<netaddr::Addr> PhysicalEndpoints;
  // Destinations that bypass the tunnel, and destinations black-holed, while a default
  // route points into the tunnel.
  std::vector<netaddr::Prefix> DirectRoutes;
  std::vector<netaddr::Prefix> BlockRoutes;

  friend bool operator==(const Config&, const Config&) = default;
};

// PeerStat holds the live statistics of one peer.
struct PeerStat {
  base::Time LatestHandshake;  // zero: no handshake yet
  int64_t RxBytes = 0;         // running total since the tunnel was created

  friend bool operator==(const PeerStat&, const PeerStat&) = default;
};

// PeerStatsMap maps a peer's public key to its statistics; a missing peer has none yet.
using PeerStatsMap = std::unordered_map<types::Key, PeerStat>;

// Engine is implemented by every engine. All operations may be called from any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // Close releases the engine; it is Down.
  virtual base::Status Close() = 0;
  // Down tears the tunnel down; it never fails.
  virtual base::Status Down() = 0;
  // Peers gives the public keys of the last applied configuration's peers.
  virtual std::vector<types::Key> Peers() = 0;
  // Reconfigure applies `cfg` as the complete desired state.
  virtual base::Status Reconfigure(Config cfg) = 0;
  // Up brings the tunnel interface up; a second Up does nothing.
  virtual base::Status Up() = 0;
};

// Optional capabilities.

class PeerStatsReporter {
 public:
  virtual ~PeerStatsReporter() = default;
  // PeerStats gives a fresh copy owned by the caller. It never waits for a reconfiguration.
  virtual base::Result<PeerStatsMap> PeerStats() = 0;
};

class ExitHandshakeGater {
 public:
  virtual ~ExitHandshakeGater() = default;
  // True: default traffic goes to an exit only after a fresh handshake with it was seen.
  virtual bool RequiresExitHandshake() = 0;
};

class InterfaceNamer {
 public:
  virtual ~InterfaceNamer() = default;
  // InterfaceName gives the tunnel interface's name; empty before the first Up.
  virtual std::string InterfaceName() = 0;
};

class DataPlaneRecoverer {
 public:
  virtual ~DataPlaneRecoverer() = default;
  virtual bool DataPlaneRecoveryEnabled() = 0;
  // RecoverDataPlane is called only while DataPlaneRecoveryEnabled answers true.
  virtual base::Status RecoverDataPlane() = 0;
};

// As asks an engine for an optional capability; nullptr when it does not offer it.
template <class Capability>
Capability* As(Engine& engine) {
  return dynamic_cast<Capability*>(&engine);
}
template <class Capability>
Capability* As(const std::shared_ptr<Engine>& engine) {
  return engine ? dynamic_cast<Capability*>(engine.get()) : nullptr;
}

// ConfigDir gives the engine's configuration directory: $ProgramData (or the system
// temporary directory when that is empty) joined with "QuimbrelMesh".
std::string ConfigDir();

// New gives the Windows tunnel-service engine, down, with nothing created yet.
std::shared_ptr<Engine> New(const base::Logger& log = base::DefaultLogger());
// NewStub gives the stub engine, which only keeps the configuration and logs.
std::shared_ptr<Engine> NewStub(const base::Logger& log = base::DefaultLogger());

}  // namespace qmr::wgengine
