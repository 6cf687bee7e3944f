/*
 * Reads and writes the files of a node's state directory. loadOrCreateState makes the directory
 * owner-only, reads the node key or creates one, then reads the optional node ID, session token
 * and preferred exit, setting mode 0600 on each file it finds. The key is created only when
 * absent; if another process creates it first, the load starts over and uses that key. The save
 * functions write single files through atomicfile.
 */
#include "daemon/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"

namespace qmr::daemon {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

std::string Join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// Reads until read returns 0 and retries reads interrupted by a signal; the descriptor is closed
// on every path. Callers detect a missing file by the kNotFound kind of the errno-based error.
base::Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// MkdirAll creates `dir` and its missing parents with `mode`, like mkdir -p -m.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  fs::path partial;
  // Iterating "/var/lib/x" yields "/", "var", "lib" and "x", so mkdir runs on "/", "/var",
  // "/var/lib" and "/var/lib/x", and EEXIST is ignored at each step.
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir " + partial.string()));
    }
  }
  struct stat st;
  // mkdir also reports EEXIST when the name is an existing file, so stat confirms that the target
  // really is a directory.
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "mkdir " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return base::Ok();
}

base::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return base::Ok();
}

}  // namespace

base::Status writeNewKey(const std::string& path, const std::string& text) {
  // Another daemon starting at the same moment sees either no key or the whole key,
  // never an empty or half-written file.
  return atomicfile::CreateFile(path, text, 0600);
}

base::Result<std::optional<std::string>> readOptionalStateFile(const std::string& path) {
  auto data = ReadAll(path);
  if (!data) {
    // A missing file is an empty optional rather than an error.
    if (data.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return Fail(Error::Wrap("read state file " + path, data.error()));
  }
  // Each file that exists has its mode tightened to 0600, whatever mode it had before.
  if (auto s = Chmod(path, 0600); !s) return Fail(Error::Wrap("secure state file " + path, s.error()));
  return std::optional<std::string>(std::move(*data));
}

base::Result<NodeState> loadOrCreateState(const std::string& dir) {
  const std::string key_path = Join(dir, kNodeKeyFile);
  NodeState st;
  // The loop repeats only when creating the key loses a race to another process.
  for (;;) {
    if (auto s = MkdirAll(dir, 0700); !s) return Fail(s.error());
    // chmod is needed because mkdir's mode is reduced by the umask, and a directory that already
    // exists keeps its old mode.
    if (auto s = Chmod(dir, 0700); !s) return Fail(Error::Wrap("secure state directory", s.error()));

    auto data = ReadAll(key_path);
    if (!data) {
      // Any read error other than a missing file fails the load; generating a key here would
      // replace the node's identity.
      if (!data.error().Is(base::ErrorKind::kNotFound)) return Fail(Error::Wrap("read device key", data.error()));
      auto key = types::GenerateKey();
      if (!key) return Fail(key.error());
      auto created = writeNewKey(key_path, key->String());
      if (!created) {
        // Another process created the key meanwhile: start over and use that one.
        if (created.error().Is(base::ErrorKind::kExists)) continue;
        return Fail(created.error());
      }
      st.priv = *key;
      break;
    }
    if (auto s = Chmod(key_path, 0600); !s) return Fail(Error::Wrap("secure device key", s.error()));
    // Surrounding whitespace is trimmed, so a key file that ends in a newline still parses.
    auto key = types::ParseKey(base::TrimSpace(*data));
    // An undecodable key or an all-zero key fails the load, and the file is left in place.
    if (!key || key->IsZero()) {
      return Fail("invalid device key " + key_path + ": refusing to replace the existing identity");
    }
    st.priv = *key;
    break;
  }

  // An absent optional file leaves its field empty; a read error on any of them fails the whole
  // load.
  struct Optional {
    const char* name;
    std::string* out;
  } optional_files[] = {
      {kNodeIDFile, &st.nodeID}, {kSessionTokenFile, &st.sessionToken}, {kPreferredExitFile, &st.preferredExit}};
  for (const auto& f : optional_files) {
    auto content = readOptionalStateFile(Join(dir, f.name));
    if (!content) return Fail(content.error());
    if (*content) *f.out = std::string(base::TrimSpace(**content));
  }
  return st;
}

base::Status saveNodeID(const std::string& dir, const std::string& id) {
  return atomicfile::WriteFile(Join(dir, kNodeIDFile), id);
}

base::Status saveSessionToken(const std::string& dir, const std::string& token) {
  // An empty token writes nothing, so a token saved earlier stays on disk.
  if (token.empty()) return base::Ok();
  return atomicfile::WriteFile(Join(dir, kSessionTokenFile), token);
}

base::Status savePreferredExit(const std::string& dir, const std::string& name) {
  // The name is trimmed, which matches the trimming applied when it is loaded.
  return atomicfile::WriteFile(Join(dir, kPreferredExitFile), base::TrimSpace(name));
}

}  // namespace qmr::daemon
