// The client side of the local API, used by qmr: one HTTP request per call over the
// platform's local transport, each within 3 seconds.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "daemon/status.h"

namespace qmr::daemon {

// FetchStatus reads the daemon's status record.
base::Result<daemon::Status> FetchStatus(const std::string& socket);
// UseExit chooses an exit by name or mesh IP; the daemon's refusal is the error text.
base::Status UseExit(const std::string& socket, const std::string& name);
// ClearExit returns to direct egress.
base::Status ClearExit(const std::string& socket);
// Resolve gives the address of a mesh name, or the error "<name> not found".
base::Result<std::string> Resolve(const std::string& socket, const std::string& name);

struct localResponse {
  int status = 0;
  std::string body;
};

// localClient sends requests to the local API at `socket`, whatever host a URL would
// name; `limit` bounds connecting, sending and receiving together.
class localClient {
 public:
  static constexpr std::chrono::seconds kLimit{3};
  explicit localClient(std::string socket, std::chrono::milliseconds limit = kLimit)
      : socket_(std::move(socket)), limit_(limit) {}

  // Do sends one request for `target` (path and query) and reads the whole answer.
  base::Result<localResponse> Do(std::string_view method, std::string_view target,
                                 std::string_view contentType = {}) const;

 private:
  std::string socket_;
  std::chrono::milliseconds limit_;
};

// postLocal posts an empty JSON body; an answer outside the 200 range is an error
// whose text is the answer's body (its first 4096 bytes, trimmed).
base::Status postLocal(const std::string& socket, std::string_view target);

}  // namespace qmr::daemon
