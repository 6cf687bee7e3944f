// The Linux manager: the machine's resolvers are the "nameserver" lines of the resolver
// file, and Install points that file at the mesh DNS server. The original stays beside
// it, hard-linked under a second name, until Restore renames it back; a crash in between
// leaves the original there, and the next start puts it back before anything reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "dns/resolv_managers.h"
#include "netaddr/addr.h"

namespace qmr::dns {

namespace {

constexpr std::string_view kBackupSuffix = ".qmr-orig";

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// syncDir makes a rename or link in the directory of `path` durable.
void syncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// keptSettings gives the lines of a resolver file other than its name servers that still
// apply with the mesh DNS server in front: search domains and options.
std::string keptSettings(std::string_view original) {
  std::string out;
  for (const std::string& line : base::Split(original, "\n")) {
    std::string_view l = base::TrimSpace(line);
    std::string_view keyword = l.substr(0, l.find_first_of(" \t"));
    if (keyword == "search" || keyword == "domain" || keyword == "options") {
      out.append(l);
      out.push_back('\n');
    }
  }
  return out;
}

class resolvLinux final : public SystemResolver {
 public:
  resolvLinux(std::string path, base::Logger logger)
      : path_(std::move(path)), backup_(path_ + std::string(kBackupSuffix)), logger_(std::move(logger)) {}

  // recoverLeftover puts back an original that an earlier run did not restore.
  base::Status recoverLeftover() {
    if (!exists(backup_)) return base::Ok();
    if (auto st = Restore(); !st) return st;
    logger_.Warn("resolver file restored after an unclean stop", {{"path", path_}});
    return base::Ok();
  }

  std::vector<std::string> CurrentUpstreams() override {
    // While installed, the machine's own resolvers are in the kept original.
    auto text = readFile(exists(backup_) ? backup_ : path_);
    if (!text) return {};
    return parseResolvConfUpstreams(*text);
  }

  // A plain resolver file has no cache of its own to flush.
  base::Status FlushCache() override { return base::Ok(); }

  base::Status Install(std::string_view server_host) override {
    auto ip = netaddr::ParseAddr(server_host);
    if (!ip) return base::Fail("dns: resolver address " + base::Quote(server_host) + " is not an IP address");
    if (!exists(backup_)) {
      // A hard link keeps the original exactly, a symbolic link included.
      if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, backup_.c_str(), 0) != 0) {
        return base::Fail(base::Error::Wrap("dns: keep original resolver file",
                                            base::Error::FromErrno(errno, "link " + path_ + " " + backup_)));
      }
      syncDir(path_);
    }
    // Settings the original carries on; an original we cannot read simply has none.
    auto original = readFile(backup_);
    std::string content = "# Written by qmrd while it runs; the original is " + backup_ + " until qmrd stops.\n" +
                          "nameserver " + ip->String() + "\n" + keptSettings(original ? *original : "");
    if (auto st = atomicfile::WriteFile(path_, content, 0644); !st) {
      return base::Wrapf("dns: point resolver file at " + ip->String(), st.error());
    }
    return base::Ok();
  }

  base::Status Restore() override {
    if (!exists(backup_)) return base::Ok();
    if (::rename(backup_.c_str(), path_.c_str()) != 0) {
      return base::Fail(base::Error::Wrap("dns: restore resolver file",
                                          base::Error::FromErrno(errno, "rename " + backup_ + " " + path_)));
    }
    syncDir(path_);
    return base::Ok();
  }

 private:
  const std::string path_;
  const std::string backup_;
  base::Logger logger_;
};

}  // namespace

base::Result<std::unique_ptr<SystemResolver>> newResolvLinux(const std::string& path, const base::Logger& logger) {
  auto r = std::make_unique<resolvLinux>(path, logger);
  if (auto st = r->recoverLeftover(); !st) return base::Fail(st.error());
  return std::unique_ptr<SystemResolver>(std::move(r));
}

}  // namespace qmr::dns
