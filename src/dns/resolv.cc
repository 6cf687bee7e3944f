/*
 * Finds the machine's own DNS resolvers in PowerShell output or resolver-file text and turns each
 * into a "host:53" entry. It also picks the resolver manager for a profile name. Both parsers
 * share splitFields and keep only the first occurrence of each address.
 */
#include "dns/resolv.h"

#include <set>

#include "base/strings.h"
#include "dns/resolv_managers.h"
#include "netaddr/addr.h"

namespace qmr::dns {

namespace {

// hostPort53 writes an address as "ip:53", IPv6 in square brackets.
std::string hostPort53(const netaddr::Addr& a) { return netaddr::JoinHostPort(a.String(), "53"); }

// Splits on ASCII white space, treating any run as one separator and never yielding an empty
// field: "  a \t b\n" gives {"a", "b"}.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<SystemResolver>> NewSystemResolver(const ResolverOptions& opts) {
  // The profile must match exactly; any other string, the empty one included, is a kInvalid error.
  if (opts.profile == "windows") return newResolvWindows(opts.ctx);
  if (opts.profile == "linux") return newResolvLinux(opts.resolv_conf, opts.logger);
  if (opts.profile == "stub") return newResolvStub(opts.logger);
  return base::Fail("dns: unknown resolver profile " + base::Quote(opts.profile), base::ErrorKind::kInvalid);
}

std::vector<std::string> parseWindowsDNSUpstreams(std::string_view text) {
  std::vector<std::string> out;
  std::set<netaddr::Addr> seen;
  for (const std::string& field : splitFields(text)) {
    auto ip = netaddr::ParseAddr(base::TrimSpace(field));
    // Unlike the resolver-file parser, loopback addresses are dropped here too.
    if (!ip || ip->IsUnspecified() || ip->IsLoopback()) continue;
    if (!seen.insert(*ip).second) continue;
    out.push_back(hostPort53(*ip));
  }
  return out;
}

std::vector<std::string> parseResolvConfUpstreams(std::string_view text) {
  std::vector<std::string> out;
  std::set<netaddr::Addr> seen;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> fields = splitFields(line);
    // Only lines whose first field is exactly "nameserver" count; fields after the address are
    // ignored.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    auto ip = netaddr::ParseAddr(fields[1]);
    if (!ip || ip->IsUnspecified()) continue;
    if (!seen.insert(*ip).second) continue;
    out.push_back(hostPort53(*ip));
  }
  return out;
}

std::string normalizeResolver(std::string_view resolver) {
  if (netaddr::SplitHostPort(resolver)) return std::string(resolver);
  if (resolver.find(':') == std::string_view::npos) return std::string(resolver) + ":53";
  // An IPv6 address already in brackets keeps one pair.
  if (resolver.size() >= 2 && resolver.front() == '[' && resolver.back() == ']') return std::string(resolver) + ":53";
  return "[" + std::string(resolver) + "]:53";
}

}  // namespace qmr::dns
