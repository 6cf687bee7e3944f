// Unix domain socket backend of the local API transport. The socket file is mode 0600
// in a directory created 0700, and every accepted connection must come from the
// daemon's own user or root: file modes alone can be loosened by anyone who owns the
// directory, the peer credentials cannot.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "daemon/localipc.h"
#include "daemon/socketpath.h"

namespace qmr::daemon {
namespace {

constexpr int kBacklog = 128;

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail("local API socket path " + base::Quote(path) + " is too long", base::ErrorKind::kInvalid);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

base::UniqueFd newSocket() { return base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// makeSocketDir creates the missing directories above the socket, readable by the
// owner only.
base::Status makeSocketDir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return base::Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno(errno, "create socket directory " + partial.string()));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "socket directory"));
  if (!S_ISDIR(st.st_mode)) return base::Fail(dir.string() + " is not a directory", base::ErrorKind::kInvalid);
  return base::Ok();
}

// clearStaleSocket removes a socket file nobody listens on. Anything else at the path
// is left alone and reported.
base::Status clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Error::FromErrno(errno, "local API socket " + path));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Fail("local API socket path " + path + " exists and is not a socket", base::ErrorKind::kExists);
  }
  base::UniqueFd probe = newSocket();
  if (!probe.valid()) return base::Fail(base::Error::FromErrno(errno, "socket"));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return base::Fail("local API socket " + path + " is in use by another process", base::ErrorKind::kExists);
  }
  if (errno != ECONNREFUSED) return base::Fail(base::Error::FromErrno(errno, "local API socket " + path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove stale socket " + path));
  }
  return base::Ok();
}

}  // namespace

base::Result<LocalListener> listenLocal(const std::string& path) {
  if (isPipePath(path)) {
    return base::Fail("named pipe " + base::Quote(path) + " is not available on this platform; use a socket file path",
                      base::ErrorKind::kInvalid);
  }
  auto addr = socketAddress(path);
  if (!addr) return base::Fail(addr.error());
  if (auto s = makeSocketDir(path); !s) return base::Fail(s.error());
  if (auto s = clearStaleSocket(path, *addr); !s) return base::Fail(s.error());

  base::UniqueFd fd = newSocket();
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, "socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "listen unix " + path));
  }
  // Nobody can connect before listen(), so the mode is right before the first client.
  struct stat st{};
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno(err, "listen unix " + path));
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno(err, "listen unix " + path));
  }
  LocalListener l;
  l.fd = std::move(fd);
  // Remove the socket file only while it is still ours.
  l.cleanup = [path, dev = st.st_dev, ino = st.st_ino] {
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino) ::unlink(path.c_str());
  };
  return l;
}

bool admitPeer(int fd, std::string* who) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *who = "unknown peer";
    return false;
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  *who = "uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid);
  return false;
}

base::Result<base::UniqueFd> dialLocal(const base::Context& ctx, const std::string& path) {
  std::string what = "dial unix " + path;
  auto addr = socketAddress(path);
  if (!addr) return base::Wrapf(what, addr.error());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, what));
  // A Unix socket connect only waits when the listener's queue is full: retry briefly
  // until the context ends.
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, what));
    if (ctx.WaitFor(std::chrono::milliseconds(5))) return base::Wrapf(what, *ctx.Err());
  }
}

}  // namespace qmr::daemon

#endif  // !_WIN32
