// The local API: HTTP/1.1 on the platform's local transport, through which qmr (and,
// on a loopback port, the web GUI) reads the status, chooses or clears the exit node and
// resolves mesh names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/localipc.h"
#include "daemon/status.h"
#include "netaddr/addr.h"

namespace qmr::daemon {

class Daemon;

struct LocalRequest {
  std::string method;
  std::string target;  // path and query as sent
};

struct LocalResponse {
  int status = 200;
  std::string contentType;                                   // none when empty
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::string body;
};

using LocalHandler = std::function<LocalResponse(const LocalRequest&)>;

// LocalBackend is what the handlers call: the daemon's operations. The daemon's own
// implementation takes its locks itself, so handlers hold none.
class LocalBackend {
 public:
  virtual ~LocalBackend() = default;
  virtual daemon::Status Status() const = 0;
  virtual base::Status SetExit(const std::string& name) = 0;
  virtual base::Status ClearExit() = 0;
  virtual std::optional<netaddr::Addr> Resolve(const std::string& name) const = 0;
};

class LocalAPI {
 public:
  LocalAPI(std::shared_ptr<LocalBackend> d, std::string path, base::Logger log)
      : d_(std::move(d)), path_(std::move(path)), log_(std::move(log)) {}

  // Serve validates the path, listens and serves until `ctx` ends; it gives no error
  // after a shutdown, else the reason serving could not start or stopped.
  base::Status Serve(const base::Context& ctx) const;
  // buildMux gives the router of every route, bound to the daemon.
  LocalHandler buildMux() const;
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<LocalBackend> d_;
  std::string path_;
  base::Logger log_;
};

// NewLocalAPI serves the daemon `d`, which must outlive the API, at `path`.
LocalAPI NewLocalAPI(Daemon& d, std::string path);

// serveMux serves the router of `api` on an open listener.
base::Status serveMux(const base::Context& ctx, const LocalAPI& api, LocalListener listener, const base::Logger& log);

// AdmitFunc decides whether an accepted connection may be served.
using AdmitFunc = std::function<bool(int fd, std::string* who)>;

// serveHandler runs the HTTP server on `listener` until `ctx` ends: 5 s to read a
// request header of at most 16384 bytes, 30 s idle keep-alive, and on cancellation a
// graceful shutdown that lets requests in progress finish for up to 2 s. The listener's
// clean-up runs after the shutdown.
base::Status serveHandler(const base::Context& ctx, LocalListener listener, LocalHandler handler,
                          const base::Logger& log, AdmitFunc admit = nullptr);

}  // namespace qmr::daemon
