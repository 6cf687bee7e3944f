// System resolver managers: where the machine's own resolvers are, and how the machine is
// pointed at the mesh DNS server and back. One manager per platform profile.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qmr::dns {

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // CurrentUpstreams gives the machine's resolvers outside the tunnel as "host:port".
  virtual std::vector<std::string> CurrentUpstreams() = 0;
  // FlushCache discards the system's cached DNS answers.
  virtual base::Status FlushCache() = 0;
  // Install makes the system resolve through the server at `server_host`.
  virtual base::Status Install(std::string_view server_host) = 0;
  // Restore undoes Install.
  virtual base::Status Restore() = 0;
};

struct ResolverOptions {
  // "windows", "linux" or "stub".
  std::string profile = "stub";
  // The resolver file of the linux profile.
  std::string resolv_conf = "/etc/resolv.conf";
  // Bounds the external programs the windows profile runs.
  base::Context ctx = base::Context::Background();
  base::Logger logger;
};

// NewSystemResolver builds the manager of the profile. The linux manager first puts back
// a resolver file that an earlier run left replaced (after a crash).
base::Result<std::unique_ptr<SystemResolver>> NewSystemResolver(const ResolverOptions& opts);

// parseWindowsDNSUpstreams turns the resolver addresses PowerShell printed (white-space
// separated) into "host:53" entries: unparsable, unspecified, loopback and repeated
// addresses are skipped; the order of first appearance is kept.
std::vector<std::string> parseWindowsDNSUpstreams(std::string_view text);

// parseResolvConfUpstreams gives the "nameserver" addresses of a resolver file as
// "host:53" entries, unparsable, unspecified and repeated ones skipped.
std::vector<std::string> parseResolvConfUpstreams(std::string_view text);

// normalizeResolver gives "host:port" for a resolver written with or without a port.
std::string normalizeResolver(std::string_view resolver);

}  // namespace qmr::dns
