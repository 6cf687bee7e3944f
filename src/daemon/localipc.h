// The local API's transport, one backend per platform: a listener that admits only
// the daemon's own user and administrators, and the client's dialer. On Windows this
// is the named pipe with its security descriptor; elsewhere a Unix domain socket.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace qmr::daemon {

struct LocalListener {
  base::UniqueFd fd;              // a listening stream socket
  std::function<void()> cleanup;  // run once the server has stopped
};

// listenLocal opens the listener at `path`. A socket file left behind by a daemon that
// is gone is replaced; a live one, or anything that is not a socket, is an error.
base::Result<LocalListener> listenLocal(const std::string& path);

// admitPeer checks the credentials of an accepted connection; on refusal `who`
// describes the peer for the log.
bool admitPeer(int fd, std::string* who);

// dialLocal connects to the local API at `path`, giving up when `ctx` ends.
base::Result<base::UniqueFd> dialLocal(const base::Context& ctx, const std::string& path);

}  // namespace qmr::daemon
