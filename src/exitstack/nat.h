// NAT on an exit node: traffic other mesh nodes send through this node is forwarded and
// masqueraded behind the node's own address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qmr::exitstack {

// The name of the NAT object on Windows.
inline constexpr std::string_view kNATName = "QuimbrelMesh";

class NAT {
 public:
  virtual ~NAT() = default;
  // Disable undoes what the last successful Enable did.
  virtual base::Status Disable() = 0;
  // Enable masquerades traffic from `meshCIDR` arriving on the interface `iface`.
  virtual base::Status Enable(std::string_view meshCIDR, std::string_view iface) = 0;
};

// New gives the Windows NAT, driven by PowerShell scripts.
std::unique_ptr<NAT> New(const base::Logger& logger = base::DefaultLogger());
// NewLogOnly gives a NAT that changes nothing on the machine and only logs what it would
// switch; the stub profile uses it.
std::unique_ptr<NAT> NewLogOnly(const base::Logger& logger = base::DefaultLogger());

// psSingleQuote doubles every single quote so the text can stand between single quotes
// in a PowerShell script.
std::string psSingleQuote(std::string_view text);
std::string windowsNATEnableScript(std::string_view meshCIDR, std::string_view iface);
std::string windowsNATDisableScript(std::string_view iface);

// sh runs a program with its output captured; a failure reads
// "<program> [<args>]: <cause>: <output>".
base::Status sh(const std::string& program, const std::vector<std::string>& args);

}  // namespace qmr::exitstack
