// The Windows manager: the machine's resolvers come from PowerShell; the operating system
// reaches the mesh DNS server through the tunnel interface's DNS setting, so Install and
// Restore change nothing.
#include "base/context.h"
#include "dns/resolv_managers.h"
#include "proc/run.h"
#include "wgengine/windows_tools.h"

namespace qmr::dns {

namespace {

class resolvWindows final : public SystemResolver {
 public:
  explicit resolvWindows(base::Context ctx) : ctx_(std::move(ctx)) {}

  std::vector<std::string> CurrentUpstreams() override {
    std::string script = "$ErrorActionPreference = 'Stop'\n"
                         "Get-DnsClientServerAddress -AddressFamily IPv4,IPv6 |\n"
                         "  Where-Object { $_.InterfaceAlias -ne '" +
                         std::string(wgengine::kTunnelName) +
                         "' } |\n"
                         "  ForEach-Object { $_.ServerAddresses }";
    proc::Command cmd{.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script}};
    auto out = proc::Run(ctx_, cmd);
    if (!out || !out->Success()) return {};
    return parseWindowsDNSUpstreams(out->out);
  }
  base::Status FlushCache() override { return base::Ok(); }
  base::Status Install(std::string_view) override { return base::Ok(); }
  base::Status Restore() override { return base::Ok(); }

 private:
  base::Context ctx_;
};

}  // namespace

std::unique_ptr<SystemResolver> newResolvWindows(const base::Context& ctx) {
  return std::make_unique<resolvWindows>(ctx);
}

}  // namespace qmr::dns
