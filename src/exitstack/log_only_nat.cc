/*
 * Implements the NAT interface without touching the machine: Enable only logs and remembers the
 * interface, and Disable logs only when an Enable came first.
 */
#include "exitstack/nat.h"

namespace qmr::exitstack {

namespace {

class logOnlyNAT final : public NAT {
 public:
  explicit logOnlyNAT(base::Logger log) : log_(std::move(log)) {}

  base::Status Enable(std::string_view meshCIDR, std::string_view iface) override {
    iface_ = std::string(iface);
    log_.Info("exit NAT enabled (stub: nothing changed)", {{"meshCIDR", meshCIDR}, {"iface", iface_}});
    return base::Ok();
  }

  base::Status Disable() override {
    // Disable without a prior Enable, or a second Disable, returns success silently.
    if (iface_.empty()) return base::Ok();
    log_.Info("exit NAT disabled (stub: nothing changed)", {{"iface", iface_}});
    iface_.clear();
    return base::Ok();
  }

 private:
  const base::Logger log_;
  std::string iface_;
};

}  // namespace

std::unique_ptr<NAT> NewLogOnly(const base::Logger& logger) { return std::make_unique<logOnlyNAT>(logger); }

}  // namespace qmr::exitstack
