/*
 * Keeps the mesh names of the current map in two tables, one per address family, keyed by the
 * normalised FQDN. Rebuild assembles fresh tables from the nodes without holding the lock and
 * swaps them in under the exclusive lock. The lookups normalise the queried name the same way and
 * read under the shared lock, so each query sees the old map or the new one whole.
 */
#include "dns/zone.h"

#include <mutex>
#include <utility>

#include "base/strings.h"

namespace qmr::dns {

namespace {

// Two letters outside ASCII lower-case to ASCII: KELVIN SIGN to "k" and LATIN CAPITAL
// LETTER I WITH DOT ABOVE to "i". Every other non-ASCII character is dropped.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";
constexpr std::string_view kDottedI = "\xC4\xB0";

}  // namespace

// Example: "  My_Laptop (2) " becomes "my-laptop-2". Space, underscore, hyphen and dot each become
// one hyphen, and other ASCII punctuation is dropped. Runs of hyphens are kept, only leading and
// trailing ones are cut, and an empty result gives "device".
std::string sanitizeLabel(std::string_view text) {
  std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string out;
  out.reserve(lowered.size());
  std::string_view s = lowered;
  while (!s.empty()) {
    if (s.starts_with(kKelvin)) {
      out.push_back('k');
      s.remove_prefix(kKelvin.size());
      continue;
    }
    if (s.starts_with(kDottedI)) {
      out.push_back('i');
      s.remove_prefix(kDottedI.size());
      continue;
    }
    // Each remaining byte is judged on its own, so the bytes of any other multi-byte character
    // fail both tests and vanish.
    char c = s.front();
    s.remove_prefix(1);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == ' ' || c == '_' || c == '-' || c == '.') {
      out.push_back('-');
    }
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "device";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string normalizeName(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

Zone::Zone(std::string_view suffix) : suffix_(base::ToLower(suffix)) {}

std::shared_ptr<Zone> NewZone(std::string_view suffix) { return std::make_shared<Zone>(suffix); }

std::string Zone::FQDN(std::string_view device, std::string_view user) const {
  return sanitizeLabel(device) + "." + sanitizeLabel(user) + "." + suffix_ + ".";
}

void Zone::Rebuild(const std::vector<types::Node>& peers, const types::Node& self) {
  Table a;
  Table aaaa;
  auto add = [&](const types::Node& node) {
    std::string name = FQDN(node.Name, node.User);
    for (const netaddr::Addr& ip : node.MeshIPs) {
      if (!ip.IsValid()) continue;
      (ip.Is4() ? a : aaaa)[name] = ip;
    }
  };
  add(self);
  for (const types::Node& peer : peers) add(peer);

  // The tables are built before locking, so readers are held up only for the two swaps. A node
  // with several IPv4 addresses keeps only the last one under its name.
  std::unique_lock lock(mu_);
  a_.swap(a);
  aaaa_.swap(aaaa);
  // The old tables are freed after the lock is released.
  lock.unlock();
}

std::optional<netaddr::Addr> Zone::LookupA(std::string_view name) const {
  std::string key = normalizeName(name);
  std::shared_lock lock(mu_);
  auto it = a_.find(key);
  if (it == a_.end()) return std::nullopt;
  return it->second;
}

std::optional<netaddr::Addr> Zone::LookupAAAA(std::string_view name) const {
  std::string key = normalizeName(name);
  std::shared_lock lock(mu_);
  auto it = aaaa_.find(key);
  if (it == aaaa_.end()) return std::nullopt;
  return it->second;
}

bool Zone::Has(std::string_view name) const {
  std::string key = normalizeName(name);
  std::shared_lock lock(mu_);
  return a_.contains(key) || aaaa_.contains(key);
}

bool Zone::InZone(std::string_view name) const {
  // normalizeName always appends the final dot, so pop_back is valid even for empty input. With
  // suffix "qmr.internal", "a.qmr.internal" matches but "xqmr.internal" does not, because the byte
  // before the suffix must be a dot.
  std::string n = normalizeName(name);
  n.pop_back();
  return n == suffix_ || (n.size() > suffix_.size() && n.ends_with(suffix_) && n[n.size() - suffix_.size() - 1] == '.');
}

std::optional<netaddr::Addr> Resolve(const Zone& zone, std::string_view name) {
  // IPv4 wins when a name has both families.
  if (auto a = zone.LookupA(name)) return a;
  return zone.LookupAAAA(name);
}

}  // namespace qmr::dns
