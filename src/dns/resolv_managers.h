// The resolver managers of the three platform profiles, built by NewSystemResolver.
#pragma once

#include <memory>
#include <string>

#include "dns/resolv.h"

namespace qmr::dns {

std::unique_ptr<SystemResolver> newResolvWindows(const base::Context& ctx);
// newResolvLinux puts back a resolver file an earlier run left replaced.
base::Result<std::unique_ptr<SystemResolver>> newResolvLinux(const std::string& path, const base::Logger& logger);
std::unique_ptr<SystemResolver> newResolvStub(const base::Logger& logger);

}  // namespace qmr::dns
