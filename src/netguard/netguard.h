// Kill-switch policy: what must stay reachable while traffic is forced through an exit
// peer, and the enforcer contract that puts such a policy in force.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "netaddr/addr.h"

namespace qmr::netguard {

struct Policy {
  bool Enabled = false;                            // an exit peer is selected
  std::vector<netaddr::AddrPort> TunnelEndpoints;  // the exit peer's endpoints
  std::vector<netaddr::AddrPort> RelayEndpoints;   // relays that must stay reachable
  std::vector<netaddr::AddrPort> ControlEndpoints; // the coordination server
  std::vector<netaddr::Prefix> AllowCIDRs;         // destinations always allowed
  std::string TunnelInterface;                     // empty when the engine has no name
};

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Apply makes `policy` the one in force.
  virtual base::Status Apply(const Policy& policy) = 0;
  // Clear removes any enforcement.
  virtual base::Status Clear() = 0;
  // Current gives the policy in force.
  virtual Policy Current() const = 0;
};

// StubEnforcer records and logs the policy and blocks nothing.
class StubEnforcer : public Enforcer {
 public:
  explicit StubEnforcer(base::Logger logger);
  base::Status Apply(const Policy& policy) override;
  base::Status Clear() override;
  Policy Current() const override;

 private:
  const base::Logger log_;
  mutable std::mutex mu_;
  Policy cur_;
};

// NewStubEnforcer and NewEnforcer give the enforcer the daemon uses; every profile gets
// the stub.
std::shared_ptr<Enforcer> NewStubEnforcer(base::Logger logger);
std::shared_ptr<Enforcer> NewEnforcer(base::Logger logger);

// DefaultAllowCIDRs gives loopback, the mesh's shared address space, the private IPv4
// ranges and IPv6 link-local, in that order.
std::vector<netaddr::Prefix> DefaultAllowCIDRs();

}  // namespace qmr::netguard
