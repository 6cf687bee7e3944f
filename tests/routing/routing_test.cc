/*
 * Tests for parsing split-tunnel routing documents into an engine: the default action, direct and
 * block prefix lists ordered most specific first, exact host rules and suffix rules. Parse returns
 * either the engine or an error whose text names the failing rule by its index. The accessors
 * expose the parsed tables, so each test checks them directly.
 */
#include "routing/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qmr::routing {
namespace {

// Turns prefixes into their text form so whole lists compare as strings.
std::vector<std::string> texts(const std::vector<netaddr::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(ParseTest, EmptyDocumentTunnelsEverything) {
  auto e = Parse("{}");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->defaultAction(), "tunnel");
  EXPECT_TRUE(e->DirectPrefixes().empty());
  EXPECT_TRUE(e->BlockPrefixes().empty());
  EXPECT_TRUE(e->exact().empty());
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Actions are case-sensitive, a prefix length with a leading zero is refused, and rules are
  // counted from 0. A JSON value of the wrong shape is reported as a parse error rather than a
  // rule error.
  const Case cases[] = {
      {R"({"rules":[{"cidrs":["10.0.0.0/8"],"action":"Direct"}]})", R"(routing: rule 0: invalid action "Direct")"},
      {R"({"rules":[{"action":"block"},{"action":""}]})", R"(routing: rule 1: invalid action "")"},
      {R"({"rules":[{"cidrs":["10.0.0.0/8","bogus"],"action":"direct"}]})", R"(routing: rule 0: bad cidr "bogus": )"},
      {R"({"rules":[{"cidrs":["10.0.0.0/08"],"action":"direct"}]})", R"(routing: rule 0: bad cidr "10.0.0.0/08": )"},
      {R"({"rules":[{"geoip":{"xx":["300.0.0.0/8"]},"action":"block"}]})",
       R"(routing: rule 0: bad geoip cidr "300.0.0.0/8": )"},
      {"not json", "routing: parse: "},
      {R"({"rules":{"action":"block"}})", "routing: parse: "},
      {R"({"rules":[{"cidrs":"10.0.0.0/8","action":"block"}]})", "routing: parse: "},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.doc);
    ASSERT_FALSE(e) << c.doc;
    EXPECT_TRUE(e.error().text().starts_with(c.want)) << c.doc << " gave " << e.error().text();
  }
}

TEST(ParseTest, PrefixesMostSpecificFirstWithHostBitsKept) {
  // Field names match without regard to case ("Rules", "CIDRs", "Action"), while action values
  // must be lower case.
  auto e = Parse(R"({"Rules":[
      {"CIDRs":["10.0.0.0/8"],"Action":"direct"},
      {"cidrs":["10.1.0.0/16","192.0.2.5/24"],"action":"direct"},
      {"cidrs":["203.0.113.0/24"],"action":"tunnel"},
      {"cidrs":["2001:db8::/32"],"action":"block"}]})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(texts(e->DirectPrefixes()), (std::vector<std::string>{"192.0.2.5/24", "10.1.0.0/16", "10.0.0.0/8"}));
  EXPECT_EQ(texts(e->BlockPrefixes()), (std::vector<std::string>{"2001:db8::/32"}));
  // cidrs() holds all five prefixes, including the tunnel and block ones.
  EXPECT_EQ(e->cidrs().size(), 5u);
}

TEST(ParseTest, GeoipLabelsContributeEveryPrefix) {
  auto e = Parse(R"({"rules":[{"geoip":{"aa":["198.51.100.0/24"],"bb":["203.0.113.0/25","2001:db8::/48"]},
                               "action":"block"}]})");
  ASSERT_TRUE(e) << e.error().text();
  auto got = texts(e->BlockPrefixes());
  // The test does not fix the order across geoip labels, so the list is sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.0/24", "2001:db8::/48", "203.0.113.0/25"}));
  EXPECT_TRUE(e->DirectPrefixes().empty());
}

TEST(ParseTest, HostRulesNormalisedAndSuffixesLongestFirst) {
  auto e = Parse(R"({"default":"direct","rules":[
      {"domains":[" NAS-01. "],"suffixes":["Example.com","corp.example.com."],"action":"direct"},
      {"domains":["nas-01"],"action":"block"}]})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->defaultAction(), "direct");
  // " NAS-01. " and "nas-01" normalise to the same key, so only one exact entry remains.
  ASSERT_EQ(e->exact().size(), 1u);
  EXPECT_EQ(e->exact().at("nas-01"), "block");  // a later rule overwrites an earlier one
  ASSERT_EQ(e->suffixes().size(), 2u);
  // Suffixes are longest first, so "corp.example.com" is tried before "example.com".
  EXPECT_EQ(e->suffixes()[0].suffix, "corp.example.com");
  EXPECT_EQ(e->suffixes()[1].suffix, "example.com");
}

TEST(NormalizeHostTest, Cases) {
  EXPECT_EQ(normalizeHost("  Host.Example.  "), "host.example");
  EXPECT_EQ(normalizeHost("a.."), "a.");  // only one trailing dot goes
  EXPECT_EQ(normalizeHost(""), "");
}

}  // namespace
}  // namespace qmr::routing
