// The mesh name zone: every node of the current network map under one name
// "<device>.<user>.<suffix>." mapped to its mesh addresses.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netaddr/addr.h"
#include "types/records.h"

namespace qmr::dns {

// The mesh DNS suffix: two lower-case labels, no leading or trailing dot.
inline constexpr std::string_view kMeshSuffix = "qmr.internal";

class Zone {
 public:
  // The suffix is lower-cased; the name tables start empty.
  explicit Zone(std::string_view suffix);
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  const std::string& Suffix() const { return suffix_; }
  // FQDN gives "<device label>.<user label>.<suffix>." for a node's Name and User.
  std::string FQDN(std::string_view device, std::string_view user) const;

  // Rebuild replaces the tables with the names of `self` and then `peers`, in that order;
  // a later node wins over an earlier one with the same name. Readers never see a
  // half-built zone.
  void Rebuild(const std::vector<types::Node>& peers, const types::Node& self);

  // Lookups accept any letter case, with or without the final dot.
  std::optional<netaddr::Addr> LookupA(std::string_view name) const;
  std::optional<netaddr::Addr> LookupAAAA(std::string_view name) const;
  // Has is true when the name has an IPv4 or an IPv6 address.
  bool Has(std::string_view name) const;
  // InZone is true for the suffix itself and every name below it.
  bool InZone(std::string_view name) const;

 private:
  using Table = std::unordered_map<std::string, netaddr::Addr>;
  const std::string suffix_;
  mutable std::shared_mutex mu_;
  Table a_;     // guarded by mu_
  Table aaaa_;  // guarded by mu_
};

// NewZone makes the zone the daemon shares with its DNS server and local API.
std::shared_ptr<Zone> NewZone(std::string_view suffix);

// normalizeName trims white space, lower-cases and appends "." when missing; nothing is
// removed or replaced.
std::string normalizeName(std::string_view name);
// sanitizeLabel turns a free-form node or user name into one DNS label.
std::string sanitizeLabel(std::string_view text);

// Resolve gives a mesh name's IPv4 address, else its IPv6 address, else nothing.
std::optional<netaddr::Addr> Resolve(const Zone& zone, std::string_view name);

}  // namespace qmr::dns
