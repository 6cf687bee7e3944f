/*
 * Tests the mesh zone. sanitizeLabel turns node and user names into DNS labels, and normalizeName
 * gives a trimmed, lower-case name ending in a dot. Zone builds node.user.suffix entries from a
 * node list plus the own node through Rebuild. Lookups ignore case, surrounding spaces and the
 * final dot. InZone checks the suffix at label boundaries, while Has needs an actual entry.
 */
#include "dns/zone.h"

#include <gtest/gtest.h>

namespace qmr::dns {
namespace {

netaddr::Addr IP(std::string_view text) { return *netaddr::ParseAddr(text); }

types::Node MakeNode(std::string name, std::string user, std::vector<netaddr::Addr> ips) {
  types::Node n;
  n.Name = std::move(name);
  n.User = std::move(user);
  n.MeshIPs = std::move(ips);
  return n;
}

// From the table, letters are lower-cased and spaces, underscores and dots become hyphens one for
// one, so doubles stay doubled. Other ASCII symbols and tabs are dropped, edge hyphens and
// whitespace are trimmed, and an empty result becomes "device". Some multi-byte characters map to
// an ASCII letter and others are dropped, as the escaped cases show. No length limit is applied.
TEST(SanitizeLabel, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Office PC #2", "office-pc-2"},
      {"Lab_Team", "lab-team"},
      {"K\xC3\xBChlschrank", "khlschrank"},
      {"", "device"},
      {"   ", "device"},
      {"#!?", "device"},
      {"---", "device"},
      {"-x-", "x"},
      {"a..b", "a--b"},
      {"two  spaces", "two--spaces"},
      {"  Trimmed\t", "trimmed"},
      {"tab\tinside", "tabinside"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"\xC4\xB0stanbul", "istanbul"},
      {"a-very-long-label-that-is-not-shortened-even-past-sixty-three-characters-xyz",
       "a-very-long-label-that-is-not-shortened-even-past-sixty-three-characters-xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLabel(c.in), c.want) << c.in;
}

TEST(NormalizeName, LowerCasesTrimsAndEndsInDot) {
  EXPECT_EQ(normalizeName(" Laptop.Alice.QMR.internal "), "laptop.alice.qmr.internal.");
  EXPECT_EQ(normalizeName("a.b."), "a.b.");
  EXPECT_EQ(normalizeName("a_b"), "a_b.");  // nothing is replaced
}

// The suffix is stored lower-cased. FQDN sanitises both labels, so empty names become "device".
TEST(Zone, FQDNAndSuffix) {
  Zone z("QMR.Internal");
  EXPECT_EQ(z.Suffix(), "qmr.internal");
  EXPECT_EQ(z.FQDN("Office PC #2", "Lab_Team"), "office-pc-2.lab-team.qmr.internal.");
  EXPECT_EQ(z.FQDN("", ""), "device.device.qmr.internal.");
}

// Matching respects label boundaries: the bare suffix is inside, while xqmr.internal is outside.
TEST(Zone, InZone) {
  Zone z(kMeshSuffix);
  for (std::string_view in : {"qmr.internal", "QMR.internal.", "x.qmr.internal", "a.b.qmr.internal."}) {
    EXPECT_TRUE(z.InZone(in)) << in;
  }
  for (std::string_view out : {"internal", "xqmr.internal", "qmr.internal.example", "example.com.", "."}) {
    EXPECT_FALSE(z.InZone(out)) << out;
  }
}

class ZoneTest : public ::testing::Test {
 protected:
  Zone zone{kMeshSuffix};
  types::Node self = MakeNode("Laptop", "Alice", {IP("100.64.0.1"), IP("fd7a::1")});
};

TEST_F(ZoneTest, LookupIgnoresCaseAndFinalDot) {
  zone.Rebuild({}, self);
  for (std::string_view name : {"laptop.alice.qmr.internal.", "LAPTOP.Alice.Qmr.Internal", " laptop.alice.qmr.internal "}) {
    EXPECT_EQ(zone.LookupA(name), IP("100.64.0.1")) << name;
    EXPECT_EQ(zone.LookupAAAA(name), IP("fd7a::1")) << name;
    EXPECT_TRUE(zone.Has(name)) << name;
  }
  // Resolve gives the IPv4 address when the name has one.
  EXPECT_EQ(Resolve(zone, "Laptop.Alice.qmr.internal"), IP("100.64.0.1"));
}

// InZone only checks the suffix, so names with no entry are in zone but not Has.
TEST_F(ZoneTest, NamesWithoutAddresses) {
  zone.Rebuild({}, self);
  EXPECT_TRUE(zone.InZone("qmr.internal"));
  EXPECT_FALSE(zone.Has("qmr.internal"));
  EXPECT_TRUE(zone.InZone("alice.qmr.internal"));
  EXPECT_FALSE(zone.Has("alice.qmr.internal"));
  // Lookups take the sanitised labels, nothing else.
  EXPECT_FALSE(zone.LookupA("Laptop.Alice.qmr.internal.example"));
  EXPECT_FALSE(Resolve(zone, "nobody.alice.qmr.internal"));
}

// Entries are kept per family, and a later address of the same family replaces an earlier one.
TEST_F(ZoneTest, RebuildOrderAndFamilies) {
  types::Node twin = MakeNode("laptop", "alice", {IP("100.64.0.9")});
  types::Node two_v4 = MakeNode("Server", "Bob", {IP("100.64.0.2"), IP("100.64.0.3"), netaddr::Addr()});
  types::Node v6_only = MakeNode("phone", "bob", {IP("fd7a::5")});
  types::Node mapped = MakeNode("mapped", "bob", {IP("::ffff:100.64.0.7")});
  zone.Rebuild({twin, two_v4, v6_only, mapped}, self);

  // A peer named like the own node replaces its IPv4 entry; the own IPv6 stays.
  EXPECT_EQ(zone.LookupA("laptop.alice.qmr.internal"), IP("100.64.0.9"));
  EXPECT_EQ(zone.LookupAAAA("laptop.alice.qmr.internal"), IP("fd7a::1"));
  // The later of two IPv4 addresses wins; the invalid one is skipped.
  EXPECT_EQ(zone.LookupA("server.bob.qmr.internal"), IP("100.64.0.3"));
  EXPECT_FALSE(zone.LookupAAAA("server.bob.qmr.internal"));
  // IPv6 only: Resolve gives the IPv6 address.
  EXPECT_FALSE(zone.LookupA("phone.bob.qmr.internal"));
  EXPECT_EQ(Resolve(zone, "phone.bob.qmr.internal"), IP("fd7a::5"));
  // An IPv4-mapped address counts as IPv6.
  EXPECT_EQ(zone.LookupAAAA("mapped.bob.qmr.internal"), IP("::ffff:100.64.0.7"));
  EXPECT_FALSE(zone.LookupA("mapped.bob.qmr.internal"));

  // Nodes that left the map are gone after the next rebuild.
  zone.Rebuild({}, self);
  EXPECT_FALSE(zone.Has("server.bob.qmr.internal"));
  EXPECT_FALSE(zone.Has("phone.bob.qmr.internal"));
  EXPECT_EQ(zone.LookupA("laptop.alice.qmr.internal"), IP("100.64.0.1"));
}

}  // namespace
}  // namespace qmr::dns
