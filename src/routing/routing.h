// Split-tunnel rule sets: which destinations bypass the tunnel ("direct"), follow it
// ("tunnel") or are black-holed ("block") while an exit peer carries the default route.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netaddr/addr.h"

namespace qmr::routing {

// Action is "direct", "tunnel" or "block".
using Action = std::string;
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kTunnel = "tunnel";
inline constexpr std::string_view kBlock = "block";

struct suffixRule {
  std::string suffix;
  Action action;
};

struct cidrRule {
  netaddr::Prefix prefix;  // as written: host bits are kept
  Action action;
};

// One rule object of the file.
struct ruleItem {
  std::vector<std::string> domains;
  std::vector<std::string> suffixes;
  std::vector<std::string> cidrs;
  std::map<std::string, std::vector<std::string>> geoip;
  std::string action;
};

// Engine is a parsed rule set; it is fixed once built.
class Engine {
 public:
  // DirectPrefixes and BlockPrefixes give the prefixes of the CIDR rules with that
  // action, most specific first.
  std::vector<netaddr::Prefix> DirectPrefixes() const { return prefixesFor(kDirect); }
  std::vector<netaddr::Prefix> BlockPrefixes() const { return prefixesFor(kBlock); }

  // Host-name rules and the default action are kept as parsed; nothing consults them yet.
  const std::map<std::string, Action>& exact() const { return exact_; }
  const std::vector<suffixRule>& suffixes() const { return suffixes_; }
  const std::vector<cidrRule>& cidrs() const { return cidrs_; }
  const Action& defaultAction() const { return def_; }

 private:
  friend base::Result<Engine> build(std::string_view def, const std::vector<ruleItem>& rules);
  std::vector<netaddr::Prefix> prefixesFor(std::string_view action) const;

  std::map<std::string, Action> exact_;
  std::vector<suffixRule> suffixes_;
  std::vector<cidrRule> cidrs_;
  Action def_;
};

// Parse decodes a JSON rule file (keys matched without regard to case) and builds it.
base::Result<Engine> Parse(std::string_view bytes);

// build validates the rules in order and sorts suffixes and prefixes longest first.
base::Result<Engine> build(std::string_view def, const std::vector<ruleItem>& rules);

// normalizeHost trims white space, lower-cases and drops one trailing dot.
std::string normalizeHost(std::string_view text);

bool validAction(std::string_view action);

}  // namespace qmr::routing
