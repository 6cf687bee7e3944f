/*
 * Implements exit-node NAT on Windows by building PowerShell scripts and running them through
 * powershell.exe with captured output. Enable records the interface only after its script
 * succeeds, and Disable uses that recorded interface to build the undo script. Every name and
 * prefix reaches a script through quoted(), so it is read as one literal.
 */
#include "exitstack/nat.h"

#include "base/context.h"
#include "base/strings.h"
#include "proc/run.h"

namespace qmr::exitstack {

namespace {

std::string quoted(std::string_view text) { return "'" + psSingleQuote(text) + "'"; }

base::Status powershell(const std::string& script) {
  // -NoProfile and -NonInteractive keep user profile scripts and prompts out of the run; the whole
  // script is passed as one argument.
  return sh("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
}

class windowsNAT final : public NAT {
 public:
  explicit windowsNAT(base::Logger log) : log_(std::move(log)) {}

  base::Status Enable(std::string_view meshCIDR, std::string_view iface) override {
    if (auto s = powershell(windowsNATEnableScript(meshCIDR, iface)); !s) {
      return base::Wrapf("exitstack: enable Windows NAT", s.error());
    }
    // The interface is stored only after success, so a failed Enable leaves Disable as a no-op.
    iface_ = std::string(iface);
    log_.Info("exit NAT enabled (Windows/WinNAT)", {{"meshCIDR", meshCIDR}, {"iface", iface_}});
    return base::Ok();
  }

  base::Status Disable() override {
    if (iface_.empty()) return base::Ok();
    std::string script = windowsNATDisableScript(iface_);
    // The interface is cleared before the script runs, so after a failed Disable the next Disable
    // returns success without retrying.
    iface_.clear();
    if (auto s = powershell(script); !s) return base::Wrapf("exitstack: disable Windows NAT", s.error());
    return base::Ok();
  }

 private:
  const base::Logger log_;
  std::string iface_;  // interface of the last successful Enable; empty when off
};

}  // namespace

// Example: it's becomes it''s, which PowerShell reads back as it's inside single quotes.
std::string psSingleQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string windowsNATEnableScript(std::string_view meshCIDR, std::string_view iface) {
  std::string s;
  // Stop makes each failing cmdlet end the script; the two lookups that use SilentlyContinue are
  // exempt.
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$adapter = Get-NetAdapter -Name " + quoted(iface) + " -ErrorAction Stop\n";
  s += "Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Enabled\n";
  // An existing NAT of the same name is removed first, so Enable can be repeated.
  s += "Get-NetNat -Name " + quoted(kNATName) + " -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false\n";
  s += "try {\n";
  s += "  New-NetNat -Name " + quoted(kNATName) + " -InternalIPInterfaceAddressPrefix " + quoted(meshCIDR) +
       " | Out-Null\n";
  // If creating the NAT fails, forwarding is switched back off before the error is rethrown.
  s += "} catch {\n";
  s += "  Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Disabled "
       "-ErrorAction SilentlyContinue\n";
  s += "  throw\n";
  s += "}\n";
  return s;
}

std::string windowsNATDisableScript(std::string_view iface) {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  // Each step tolerates absence, so the script also succeeds when the NAT or adapter is already
  // gone.
  s += "Get-NetNat -Name " + quoted(kNATName) + " -ErrorAction SilentlyContinue | Remove-NetNat -Confirm:$false\n";
  s += "$adapter = Get-NetAdapter -Name " + quoted(iface) + " -ErrorAction SilentlyContinue\n";
  s += "if ($adapter -ne $null) {\n";
  s += "  Set-NetIPInterface -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -Forwarding Disabled "
       "-ErrorAction SilentlyContinue\n";
  s += "}\n";
  return s;
}

base::Status sh(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.combine_output = true;
  auto out = proc::Run(base::Context::Background(), cmd);
  // The message head repeats the program and all arguments, so a PowerShell failure shows the
  // whole script.
  std::string head = program + " [" + base::Join(args, " ") + "]: ";
  if (!out) return base::Fail(head + out.error().text() + ": ");
  if (!out->Success()) return base::Fail(head + out->ExitError().text() + ": " + out->out);
  return base::Ok();
}

std::unique_ptr<NAT> New(const base::Logger& logger) { return std::make_unique<windowsNAT>(logger); }

}  // namespace qmr::exitstack
