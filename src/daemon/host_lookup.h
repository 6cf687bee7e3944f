// Host name lookups with a time limit, for the allow lists of the kill switch.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "netaddr/addr.h"

namespace qmr::daemon {

// lookupHost asks the system resolver for the addresses of both families of `host`, in
// the resolver's order. A failure or a lookup slower than `limit` gives no addresses; a
// slow lookup finishes on its own thread and its answer is dropped.
std::vector<netaddr::Addr> lookupHost(const std::string& host, std::chrono::milliseconds limit);

}  // namespace qmr::daemon
