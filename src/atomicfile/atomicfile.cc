#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace qmr::atomicfile {
namespace {

// writeTemp writes `data` to a new file ".<base>.tmp-<random>" beside `path` with `mode`,
// synced and closed, and gives its name; on failure nothing is left behind.
base::Result<std::string> writeTemp(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + tmp));
  auto fail = [&](int err, const std::string& op) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, op + " " + tmp));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, "sync");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(errno, "close");
  return tmp;
}

}  // namespace

base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = writeTemp(path, data, mode);
  if (!tmp) return base::Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int rename_err = errno;
    // Some platforms refuse to rename over an existing file; remove it and try once more.
    if (::unlink(path.c_str()) != 0) {
      ::unlink(tmp->c_str());
      return base::Fail(base::Error::FromErrno(rename_err, "rename " + *tmp + " " + path));
    }
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp->c_str());
      return base::Fail(base::Error::FromErrno(err, "rename " + *tmp + " " + path));
    }
  }
  return base::Ok();
}

base::Status CreateFile(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = writeTemp(path, data, mode);
  if (!tmp) return base::Fail(tmp.error());
  // link fails when `path` exists, so of two creators exactly one wins.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return base::Fail(base::Error::FromErrno(err, "create " + path));
  return base::Ok();
}

}  // namespace qmr::atomicfile
