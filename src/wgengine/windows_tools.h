// Running the WireGuard for Windows tools, icacls.exe and PowerShell: program lookup,
// the logging and the quiet runner, access lists, and the wait for the tunnel adapter.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qmr::wgengine {

inline constexpr std::string_view kTunnelName = "qmr0";

// findWindowsWireGuardBinary looks the tool up anew on every call: "<name>.exe" on PATH,
// then "<name>" on PATH, then $ProgramFiles/WireGuard/<name>.exe if it is a file.
base::Result<std::string> findWindowsWireGuardBinary(std::string_view name);
inline base::Result<std::string> wireGuardWindowsPath() { return findWindowsWireGuardBinary("wireguard"); }
inline base::Result<std::string> wgWindowsPath() { return findWindowsWireGuardBinary("wg"); }

// run is the logging runner: both output streams captured together; a failure to start
// or a non-zero exit is logged as ERROR "command failed" and returned unchanged.
base::Status run(const base::Logger& log, const std::string& program, const std::vector<std::string>& args);
// runQuiet fails with "<program> [<args>]: <cause>: <output>" and does not log.
base::Status runQuiet(const std::string& program, const std::vector<std::string>& args);
// runIgnored runs the program and waits for it, discarding status and output.
void runIgnored(const std::string& program, const std::vector<std::string>& args);

// powershellArgs gives the argument list that runs `script` in a plain PowerShell.
std::vector<std::string> powershellArgs(std::string script);
inline constexpr std::string_view kPowerShell = "powershell.exe";

// psQuote puts a value between single quotes for a PowerShell script.
std::string psQuote(std::string_view value);

// Access lists: only the local system account and the Administrators group keep access.
base::Status secureWindowsConfigDir(const std::string& dir);
base::Status secureWindowsConfig(const std::string& file);

// waitWindowsTunnel waits up to `timeout` (whole seconds, at least 1) for the adapter.
base::Status waitWindowsTunnel(const std::string& name, std::chrono::nanoseconds timeout);

// createInterface locates wireguard.exe and names the tunnel; deleteInterface uninstalls
// the tunnel service, ignoring every failure.
base::Result<std::string> createInterface(const base::Logger& log);
void deleteInterface(const base::Logger& log, const std::string& name);

}  // namespace qmr::wgengine
