/*
 * Picks the local API's default address and checks addresses the user gives. On Windows every path
 * must be a named pipe under \\.\pipe\; elsewhere a path that starts with two backslashes gets the
 * same pipe check, and any other path must fit a Unix socket address. The default socket is placed
 * in a qmrnet directory under the per-user config directory, or under the temp directory when that
 * is empty.
 */
#include "daemon/socketpath.h"

#include <filesystem>

#include "base/strings.h"
#include "base/userdir.h"

namespace qmr::daemon {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
// The longest path a Unix socket address holds (sun_path less its terminating NUL).
constexpr size_t kMaxSocketPath = 107;

}  // namespace

std::string DefaultSocketPath() {
#ifdef _WIN32
  return std::string(kPipePath);
#else
  std::string dir = base::UserConfigDir();
  // An empty config directory falls back to the system temp directory rather than a relative path.
  std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(dir);
  return SocketPathInStateDir((base / "qmrnet").string());
#endif
}

std::string SocketPathInStateDir(std::string_view stateDir) {
  return (std::filesystem::path(stateDir) / "qmrd.sock").string();
}

base::Status validatePipePath(std::string_view path) {
  // The path must be longer than the prefix, so "\\.\pipe\" alone fails; the comparison ignores
  // case, so "\\.\PIPE\x" passes.
  if (path.size() > kPipePrefix.size() && base::EqualFold(path.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return base::Ok();
  }
  return base::Fail("invalid Windows named-pipe path " + base::Quote(path) + R"( (want \\.\pipe\<name>))",
                    base::ErrorKind::kInvalid);
}

base::Status ValidateSocketPath(std::string_view path) {
#ifdef _WIN32
  return validatePipePath(path);
#else
  // The pipe check comes first, so a pipe-style path reports the pipe error rather than the
  // socket-file errors below.
  if (isPipePath(path)) return validatePipePath(path);
  if (path.empty()) return base::Fail("empty local API socket path", base::ErrorKind::kInvalid);
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail("invalid local API socket path " + base::Quote(path) + ": contains a NUL byte",
                      base::ErrorKind::kInvalid);
  }
  // A path of exactly 107 bytes passes; a path of 108 bytes fails.
  if (path.size() > kMaxSocketPath) {
    return base::Fail("invalid local API socket path " + base::Quote(path) + ": longer than " +
                          std::to_string(kMaxSocketPath) + " bytes",
                      base::ErrorKind::kInvalid);
  }
  // Only a trailing slash is rejected; whether the path or its directory exists is not checked
  // here.
  if (path.back() == '/') {
    return base::Fail("invalid local API socket path " + base::Quote(path) + ": names a directory",
                      base::ErrorKind::kInvalid);
  }
  return base::Ok();
#endif
}

}  // namespace qmr::daemon
