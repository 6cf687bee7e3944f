// The stub manager changes nothing on the machine; it only reports what it was asked.
#include "dns/resolv_managers.h"

namespace qmr::dns {

namespace {

class resolvStub final : public SystemResolver {
 public:
  explicit resolvStub(base::Logger logger) : logger_(std::move(logger)) {}

  std::vector<std::string> CurrentUpstreams() override { return {}; }
  base::Status FlushCache() override {
    logger_.Debug("stub resolver: cache flush skipped");
    return base::Ok();
  }
  base::Status Install(std::string_view server_host) override {
    logger_.Info("stub resolver: system resolver left unchanged", {{"server", server_host}});
    return base::Ok();
  }
  base::Status Restore() override {
    logger_.Info("stub resolver: nothing to restore");
    return base::Ok();
  }

 private:
  base::Logger logger_;
};

}  // namespace

std::unique_ptr<SystemResolver> newResolvStub(const base::Logger& logger) {
  return std::make_unique<resolvStub>(logger);
}

}  // namespace qmr::dns
