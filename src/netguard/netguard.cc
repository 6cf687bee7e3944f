/*
 * Implements the stub kill-switch enforcer, which keeps the last applied policy under a mutex and
 * logs it without blocking any traffic, along with the factory that hands it out and the built-in
 * list of always-allowed destination prefixes.
 */
#include "netguard/netguard.h"

namespace qmr::netguard {

StubEnforcer::StubEnforcer(base::Logger logger) : log_(std::move(logger)) {}

base::Status StubEnforcer::Apply(const Policy& policy) {
  // Apply, Clear and Current all take mu_, so a concurrent Current never copies a half-assigned
  // policy.
  std::lock_guard lock(mu_);
  cur_ = policy;
  log_.Info("killswitch: policy applied (stub)",
            {{"enabled", policy.Enabled},
             {"allowCIDRs", policy.AllowCIDRs.size()},
             {"tunnelEndpoints", policy.TunnelEndpoints.size()}});
  return base::Ok();
}

base::Status StubEnforcer::Clear() {
  std::lock_guard lock(mu_);
  cur_ = Policy{};
  return base::Ok();
}

Policy StubEnforcer::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::shared_ptr<Enforcer> NewStubEnforcer(base::Logger logger) {
  return std::make_shared<StubEnforcer>(std::move(logger));
}

std::shared_ptr<Enforcer> NewEnforcer(base::Logger logger) { return NewStubEnforcer(std::move(logger)); }

std::vector<netaddr::Prefix> DefaultAllowCIDRs() {
  static constexpr std::string_view kAllow[] = {"127.0.0.0/8",    "::1/128",        "100.64.0.0/10", "10.0.0.0/8",
                                                "172.16.0.0/12", "192.168.0.0/16", "fe80::/10"};
  std::vector<netaddr::Prefix> out;
  out.reserve(std::size(kAllow));
  // Each literal in kAllow parses as a prefix, so the result is dereferenced without a check.
  for (auto text : kAllow) out.push_back(*netaddr::ParsePrefix(text));
  return out;
}

}  // namespace qmr::netguard
