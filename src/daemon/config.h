// Config is the daemon's whole configuration, fixed for the life of a Daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "types/key.h"

namespace qmr::wgengine {
class Engine;
}
namespace qmr::netguard {
class Enforcer;
}
namespace qmr::routing {
class Engine;
}

namespace qmr::daemon {

struct Config {
  std::string CoordURL;
  std::string AuthKey;
  std::string StateDir;
  std::string Hostname;
  uint16_t ListenPort = 0;
  types::NodeRole Role;
  std::vector<std::string> AdvertiseRoutes;
  std::vector<std::string> Tags;
  std::string STUNAddr;
  std::vector<std::string> ExtraEndpoints;
  bool KillSwitch = false;
  bool AcceptRoutes = false;
  bool EnableNAT = false;
  std::string DNSAddr;
  std::vector<std::string> DNSUpstreams;
  bool ManageResolv = false;
  bool DisableDisco = false;
  std::shared_ptr<const routing::Engine> SplitTunnel;
  std::vector<uint8_t> VerifyKey;
  std::string TunnelDNS;
  std::string RelayAddr;
  bool ForceRelay = false;
  bool EnableDiscoProbe = false;
  std::shared_ptr<wgengine::Engine> Engine;
  std::shared_ptr<netguard::Enforcer> Enforcer;
  std::optional<base::Logger> Logger;

  // Platform profile ("windows", "linux" or "stub") chosen by -engine; decides which
  // operating system's rules apply and which NAT and resolver managers are built.
  std::string Profile = "stub";
};

}  // namespace qmr::daemon
