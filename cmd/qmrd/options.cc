/*
 * Turns the process environment into a name-to-value map and the qmrd flags into Options.
 * ParseCommandLine gives each flag a default, some taken from environment variables, so an
 * explicit flag always wins over the variable. Help yields status 0 with usage text. A parse error
 * or an unknown -engine yields status 2 with a message and usage. Only a clean parse fills
 * ParseOutcome::options.
 */
#include "qmrd/options.h"

#include <unistd.h>

#include <filesystem>

#include "base/flags.h"
#include "base/strings.h"
#include "base/userdir.h"

extern char** environ;

namespace qmr::qmrd {
namespace {

// A missing name gives an empty string, the same as a variable set to empty.
std::string Get(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string Hostname() {
  char buf[256] = {};
  // The zeroed buffer and the size-1 limit keep a NUL at the end even if the name is cut short. On
  // failure the -hostname default is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Environment ReadEnvironment() {
  Environment env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // The split is at the first '=', so a value may itself contain '='. Entries with no '=' are
    // dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> splitCSV(const std::string& value) {
  std::vector<std::string> out;
  // A blank value returns at once. " a, ,b " gives {"a", "b"}.
  if (base::TrimSpace(value).empty()) return out;
  for (const auto& piece : base::Split(value, ",")) {
    auto trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string defaultStateDir() {
  std::string base = base::UserConfigDir();
  // With no per-user config directory, the state lives under the temporary directory instead.
  if (base.empty()) return (std::filesystem::temp_directory_path() / "qmrnet").string();
  return (std::filesystem::path(base) / "qmrnet").string();
}

std::string defaultEngine() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Environment& env) {
  // An empty variable counts as unset and gives `fallback`.
  auto env_or = [&](const char* name, std::string fallback = "") {
    std::string v = Get(env, name);
    return v.empty() ? fallback : v;
  };
  Options o;
  base::FlagSet fs("qmrd");
  // Defaults are computed before parsing, so Hostname() and defaultStateDir() run even when the
  // flags override them.
  fs.String("coord", &o.coord, env_or("QMR_COORD", "http://127.0.0.1:8080"), "coord base URL");
  fs.String("authkey", &o.authkey, env_or("QMR_AUTHKEY"), "auth key presented to coord");
  fs.String("state", &o.state, defaultStateDir(), "state directory");
  fs.String("socket", &o.socket, "", "local API unix socket path (default: <state>/qmrd.sock)");
  fs.String("hostname", &o.hostname, Hostname(), "device name advertised to the mesh");
  // Only the parse happens here. Main rejects 0 and anything above 65535 before narrowing to
  // uint16_t.
  fs.Uint("port", &o.port, 51820, "WireGuard listen port");
  fs.String("role", &o.role, "plain", "node role: plain | exit | subnet-router");
  fs.String("advertise-routes", &o.advertise_routes, "", "comma-separated CIDRs to advertise (subnet-router)");
  fs.String("tags", &o.tags, "", "comma-separated ACL tags for this device (e.g. tag:server)");
  fs.String("stun", &o.stun, env_or("QMR_STUN"), "STUN server for public-endpoint discovery (host:port)");
  fs.Bool("accept-routes", &o.accept_routes, false, "accept subnet routes advertised by subnet-router peers");
  fs.Bool("enable-nat", &o.enable_nat, false,
          "exit node: forward + masquerade mesh traffic to the internet (Linux/macOS, root)");
  fs.String("dns-addr", &o.dns_addr, "", "bind the VerirAZO server on this address, e.g. 100.100.100.100:53");
  fs.Bool("magic-dns", &o.magic_dns, false,
          "run VerirAZO on loopback and install it as the system resolver (mesh names + upstream forwarding)");
  fs.String("split-tunnel", &o.split_tunnel, "",
            "path to a JSON split-tunnel ruleset (direct/tunnel/block by domain/CIDR/GeoIP)");
  fs.Bool("kill-switch", &o.kill_switch, false, "fail closed (block non-tunnel traffic) while an exit is active");
  fs.String("tunnel-dns", &o.tunnel_dns, "",
            "UDP resolver host[:port] used while an exit is active (prevents DNS leaks; requires -magic-dns)");
  fs.String("gui", &o.gui, "", "serve the local web GUI on this loopback address, e.g. 127.0.0.1:8088");
  fs.String("verify-key", &o.verify_key, env_or("QMR_VERIFY_KEY"),
            "base64 key-authority public key; drop peers whose credential fails to verify (§5)");
  fs.String("relay", &o.relay, env_or("QMR_RELAY"),
            "qmr-relay address (host:port) for the fallback WireGuard transport when peers can't connect directly");
  fs.Bool("disco-probe", &o.disco_probe, false,
          "advertise out-of-band disco endpoints for relay->direct upgrade probing (experimental, off by default)");
  fs.Bool("force-relay", &o.force_relay, false, "route all peer traffic through the relay (not just as a fallback)");
  fs.String("engine", &o.engine, defaultEngine(),
            "platform profile for the tunnel, NAT and resolver: windows | linux | stub (stub changes nothing)");

  ParseOutcome out;
  // The kHelp and kError outcomes leave `options` empty. Main prints `output` to stderr and exits
  // with `exit_status`.
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kHelp:
      out.exit_status = 0;
      out.output = fs.Usage();
      return out;
    case base::FlagSet::Outcome::kError:
      out.exit_status = 2;
      out.output = fs.Message() + "\n" + fs.Usage();
      return out;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  // Any value besides the three profiles is reported like a flag error, with status 2 and usage.
  if (o.engine != "windows" && o.engine != "linux" && o.engine != "stub") {
    out.exit_status = 2;
    out.output = "invalid value " + base::Quote(o.engine) + " for flag -engine: want windows, linux or stub\n" + fs.Usage();
    return out;
  }
  out.options = std::move(o);
  return out;
}

}  // namespace qmr::qmrd
