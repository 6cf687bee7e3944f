// The status record served by the local API and shown by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/records.h"

namespace qmr::daemon {

// BackendState is "Stopped", "Starting" or "Running".
using BackendState = std::string;
inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateRunning = "Running";

struct PeerStatus {
  std::string Name;
  std::string MeshIP;
  std::string KeyShort;
  types::NodeRole Role;
  bool Online = false;
  std::string PathType;  // "direct", "relay", "exit" or "-"
};

struct Status {
  BackendState State;
  std::string CoordURL;
  uint64_t Version = 0;
  PeerStatus Self;
  std::optional<std::vector<PeerStatus>> Peers;  // null before the first map
  std::string ActiveExit;
  bool KillSwitch = false;
  std::string DNS;
};

// peerStatusFromNode gives the node as shown to the user, with PathType "-".
PeerStatus peerStatusFromNode(const types::Node& node);

// ToJSON gives the record as one JSON object (no key omitted).
std::string ToJSON(const Status& s);
base::Status FromJSON(std::string_view json, Status* out);

}  // namespace qmr::daemon
