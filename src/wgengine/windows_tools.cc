/*
 * Runs the external programs the Windows engine relies on and turns their results into statuses.
 * runCombined starts a program with both streams captured together, and runFailure reduces the
 * outcome to an error plus output. run logs a failure, runQuiet folds the command line and output
 * into the error, and runIgnored discards the result. The rest builds on these: locating WireGuard
 * binaries, tightening ACLs with icacls, quoting and wrapping PowerShell scripts, waiting for the
 * tunnel adapter, and uninstalling the tunnel service.
 */
#include "wgengine/windows_tools.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "proc/run.h"

namespace qmr::wgengine {
namespace {

// runCombined starts the program with both output streams in one capture.
base::Result<proc::Output> runCombined(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.combine_output = true;
  return proc::Run(base::Context::Background(), cmd);
}

// runFailure gives the process failure and the captured output of an unsuccessful run.
std::optional<std::pair<base::Error, std::string>> runFailure(const base::Result<proc::Output>& out) {
  // A program that could not start gives its error with empty output, a non-zero exit gives the
  // exit error with the captured output, and success gives nullopt.
  if (!out) return std::make_pair(out.error(), std::string());
  if (!out->Success()) return std::make_pair(out->ExitError(), out->out);
  return std::nullopt;
}

base::Status icacls(const std::string& path, std::vector<std::string> grants, std::string_view failure) {
  // /inheritance:r drops inherited entries, and /grant:r replaces rather than adds to the rights
  // of each listed principal.
  std::vector<std::string> args{path, "/inheritance:r", "/grant:r"};
  for (auto& g : grants) args.push_back(std::move(g));
  auto fail = runFailure(runCombined("icacls.exe", args));
  if (!fail) return base::Ok();
  const auto& [cause, output] = *fail;
  return base::Fail(base::Error(std::string(failure) + ": " + cause.text() + ": " + std::string(base::TrimSpace(output)),
                                cause.kind()));
}

}  // namespace

base::Result<std::string> findWindowsWireGuardBinary(std::string_view name) {
  std::string exe = std::string(name) + ".exe";
  // The search order is name.exe on PATH, then the bare name on PATH, then
  // ProgramFiles\WireGuard\name.exe.
  if (auto p = proc::LookPath(exe)) return *p;
  if (auto p = proc::LookPath(std::string(name))) return *p;
  const char* pf = std::getenv("ProgramFiles");
  if (pf && *pf) {
    std::filesystem::path candidate = std::filesystem::path(pf) / "WireGuard" / exe;
    std::error_code ec;
    // The error_code overloads keep filesystem errors from throwing, and a directory with that
    // name is not accepted.
    if (std::filesystem::exists(candidate, ec) && !std::filesystem::is_directory(candidate, ec)) {
      return candidate.string();
    }
  }
  return base::Fail("wgengine: " + std::string(name) +
                    ".exe was not found in PATH or Program Files\\WireGuard (install WireGuard for Windows)");
}

base::Status run(const base::Logger& log, const std::string& program, const std::vector<std::string>& args) {
  auto fail = runFailure(runCombined(program, args));
  if (!fail) return base::Ok();
  log.Error("command failed", {{"cmd", program}, {"args", args}, {"output", fail->second}});
  return base::Fail(fail->first);
}

base::Status runQuiet(const std::string& program, const std::vector<std::string>& args) {
  auto fail = runFailure(runCombined(program, args));
  if (!fail) return base::Ok();
  return base::Fail(program + " [" + base::Join(args, " ") + "]: " + fail->first.text() + ": " +
                    std::string(base::TrimSpace(fail->second)));
}

void runIgnored(const std::string& program, const std::vector<std::string>& args) {
  (void)runCombined(program, args);
}

std::vector<std::string> powershellArgs(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

std::string psQuote(std::string_view value) {
  // A single quote inside a single-quoted PowerShell string is written twice.
  std::string out = "'";
  for (char c : value) {
    // For example, it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

base::Status secureWindowsConfigDir(const std::string& dir) {
  // The two well-known SIDs are LocalSystem and Administrators. (OI)(CI) makes their full-control
  // grants inherit to the files and subdirectories of the directory.
  return icacls(dir, {"*S-1-5-18:(OI)(CI)(F)", "*S-1-5-32-544:(OI)(CI)(F)"},
                "wgengine: secure Windows config directory ACL");
}

base::Status secureWindowsConfig(const std::string& file) {
  // A file has no children, so its grants carry no inheritance flags.
  return icacls(file, {"*S-1-5-18:(F)", "*S-1-5-32-544:(F)"}, "wgengine: secure Windows tunnel config ACL");
}

base::Status waitWindowsTunnel(const std::string& name, std::chrono::nanoseconds timeout) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Timeouts under one second round up to one; for example, 500 ms becomes 1.
  if (secs < 1) secs = 1;
  // The script polls every 250 ms and exits with 0 as soon as an adapter with this name exists.
  std::string script = "$deadline = (Get-Date).AddSeconds(" + std::to_string(secs) +
                       "); while ((Get-Date) -lt $deadline) { if (Get-NetAdapter -Name " + psQuote(name) +
                       " -ErrorAction SilentlyContinue) { exit 0 }; Start-Sleep -Milliseconds 250 }; exit 1";
  auto out = runCombined(std::string(kPowerShell), powershellArgs(std::move(script)));
  if (out && out->Success()) return base::Ok();
  // Any failure, whether the process did not start or exited non-zero, is reported as a timeout.
  return base::Fail("wgengine: timed out waiting for Windows tunnel adapter " + base::Quote(name));
}

base::Result<std::string> createInterface(const base::Logger&) {
  // Nothing is created here: the call succeeds with kTunnelName once wireGuardWindowsPath
  // resolves.
  auto path = wireGuardWindowsPath();
  if (!path) return base::Fail(path.error());
  return std::string(kTunnelName);
}

void deleteInterface(const base::Logger& log, const std::string& name) {
  auto path = wireGuardWindowsPath();
  // Without a WireGuard path the uninstall is skipped. A failed uninstall is logged by run and
  // otherwise ignored.
  if (!path) return;
  (void)run(log, *path, {"/uninstalltunnelservice", name});
}

}  // namespace qmr::wgengine
