// The daemon's command line and environment, turned into a checked set of options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace qmr::qmrd {

// Environment is the part of the process environment qmrd reads.
using Environment = std::map<std::string, std::string>;
Environment ReadEnvironment();

struct Options {
  std::string coord, authkey, state, socket, hostname, role, advertise_routes, tags, stun;
  uint64_t port = 51820;
  bool accept_routes = false, enable_nat = false, magic_dns = false, kill_switch = false;
  std::string dns_addr, split_tunnel, tunnel_dns, gui, verify_key, relay;
  bool disco_probe = false, force_relay = false;
  std::string engine;
};

// ParseOutcome is either options to run with or an exit status with text for stderr.
struct ParseOutcome {
  std::optional<Options> options;
  int exit_status = 0;
  std::string output;
};
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Environment& env);

// splitCSV splits at commas, trims each piece and drops empty ones; a value that is
// blank gives an absent (empty) list.
std::vector<std::string> splitCSV(const std::string& value);

// defaultStateDir is the per-user configuration directory joined with "qmrnet", else
// the temporary directory joined with "qmrnet".
std::string defaultStateDir();
// defaultEngine is the platform's profile.
std::string defaultEngine();

}  // namespace qmr::qmrd
