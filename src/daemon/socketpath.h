// Where the local API listens and which paths it accepts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::daemon {

// kPipePath is the local API's named pipe on Windows.
inline constexpr std::string_view kPipePath = R"(\\.\pipe\QuimbrelMesh)";

// DefaultSocketPath gives the local API's default address: the named pipe on Windows;
// elsewhere "<per-user config dir>/qmrnet/qmrd.sock", which is the socket in the
// daemon's default state directory.
std::string DefaultSocketPath();

// SocketPathInStateDir gives the daemon's default socket for a state directory.
std::string SocketPathInStateDir(std::string_view stateDir);

// ValidateSocketPath applies the named-pipe rule to paths that start with two
// backslashes and, elsewhere than Windows, the rules of socket files to the rest.
base::Status ValidateSocketPath(std::string_view path);

// validatePipePath: case-insensitively "\\.\pipe\" followed by at least one character.
base::Status validatePipePath(std::string_view path);

// isPipePath reports whether a path is meant as a named pipe.
inline bool isPipePath(std::string_view path) { return path.starts_with(R"(\\)"); }

}  // namespace qmr::daemon
