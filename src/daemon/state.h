// The node state store: the files of the state directory.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "types/key.h"

namespace qmr::daemon {

inline constexpr const char* kNodeKeyFile = "node.key";
inline constexpr const char* kNodeIDFile = "node.id";
inline constexpr const char* kSessionTokenFile = "session.token";
inline constexpr const char* kPreferredExitFile = "preferred-exit";

// NodeState is what start-up loads from the state directory.
struct NodeState {
  types::Key priv;
  std::string nodeID;
  std::string sessionToken;
  std::string preferredExit;
};

// loadOrCreateState creates the directory (0700) and the node key when missing, and
// refuses to replace a key file it cannot decode.
base::Result<NodeState> loadOrCreateState(const std::string& dir);
// writeNewKey creates the key file (mode 0600) only if it does not exist yet, complete
// and synced; a failed write leaves no file behind.
base::Status writeNewKey(const std::string& path, const std::string& text);
// readOptionalStateFile gives the content, nothing for a missing file, or an error.
base::Result<std::optional<std::string>> readOptionalStateFile(const std::string& path);

base::Status saveNodeID(const std::string& dir, const std::string& id);
// saveSessionToken leaves the file alone for an empty token.
base::Status saveSessionToken(const std::string& dir, const std::string& token);
base::Status savePreferredExit(const std::string& dir, const std::string& name);

}  // namespace qmr::daemon
