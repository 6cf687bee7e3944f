// HTTPClient carries HTTP/1.1 exchanges over TCP or TLS for the control client: one
// overall time limit per exchange, cancellation by the caller's context, persistent
// connections, a bounded response body and the proxy settings users expect. Calls block
// the calling thread; the sockets live on the client's own I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/proxy.h"

namespace qmr::control {

// Response bodies longer than this are refused.
inline constexpr size_t kMaxResponseBytes = 8 << 20;
inline constexpr std::chrono::seconds kDefaultTimeLimit{60};

struct HTTPOptions {
  // Overall limit per exchange: connecting, sending, and reading headers and body.
  base::Duration timeLimit = kDefaultTimeLimit;
  // caFile, when set, names a PEM file whose certificates are trusted in place of the
  // system roots (a coordination server with a private CA).
  std::string caFile;
  // proxy defaults to the settings of the environment at construction.
  std::optional<ProxySettings> proxy;
};

struct HTTPRequest {
  std::string method;       // "GET" or "POST"
  std::string url;          // absolute http or https URL
  std::string contentType;  // set only with a body
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Do runs one exchange. Errors read "coord <path>: <reason>"; the time limit gives
  // ErrorKind::kDeadlineExceeded, a cancelled context its own error, and a body over
  // kMaxResponseBytes "coord response exceeds 8388608 bytes".
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request);

  const HTTPOptions& options() const { return options_; }

 private:
  struct Impl;
  const HTTPOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::control
