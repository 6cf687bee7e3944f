/*
 * Covers netaddr parsing and formatting. ParseAddr, ParsePrefix and ParseAddrPort are checked for
 * canonical text, round trips through String and the inputs they refuse, with one exact error text
 * each for Addr and Prefix. Addr comparison, ordering and Unmap, and Prefix Masked, Contains and
 * Overlaps are checked on small examples.
 */
#include "netaddr/addr.h"

#include <gtest/gtest.h>

namespace qmr::netaddr {
namespace {

TEST(Addr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // canonical text
    int bits;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},         // first longest run
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", 128},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},      // a single zero group stays
      {"fd7a:115c:a1e0::", "fd7a:115c:a1e0::", 128},
      {"0:0:0:0:0:0:0:0", "::", 128},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},                     // longer run wins
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().text();
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // Parsing the canonical text must give back an equal Addr.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a) << c.in;
  }
}

TEST(Addr, RejectsMalformed) {
  // Refused: leading zeros, out-of-range octets, trailing space, too many groups, two "::", an
  // empty zone, a zone on IPv4 and brackets.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.-1", "1.2.3.4 ", "::1::2",
                          "1:2:3:4:5:6:7:8:9", "12345::", "fe80::1%", "%eth0", "1.2.3.4%eth0", "1:2:3:4:5:6:7::8:9",
                          "::ffff:1.2.3", "g::1", "1:2:3:4:5:6:7:8::", "[::1]"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
  auto r = ParseAddr("01.2.3.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero");
}

TEST(Addr, UnmapAndOrdering) {
  auto mapped = ParseAddr("::ffff:10.0.0.1").value();
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), ParseAddr("10.0.0.1").value());
  EXPECT_TRUE(mapped.Unmap().Is4());
  // The family is part of the value, so a mapped address never equals its IPv4 form.
  EXPECT_NE(mapped, mapped.Unmap());  // different families compare unequal
  auto v6 = ParseAddr("2001:db8::1").value();
  EXPECT_EQ(v6.Unmap(), v6);
  // Ordering is numeric, not textual (9 before 10), and every IPv4 address sorts before any IPv6
  // one.
  EXPECT_LT(ParseAddr("10.0.0.9").value(), ParseAddr("10.0.0.10").value());
  EXPECT_LT(ParseAddr("255.0.0.0").value(), ParseAddr("::").value());
  // A default Addr is invalid and prints "invalid IP".
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_FALSE(Addr().IsValid());
}

TEST(Prefix, ParseRules) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {
      {"10.0.0.0/24", "10.0.0.0/24"},
      {"10.0.0.5/24", "10.0.0.5/24"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
  };
  for (const auto& c : ok) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->String(), c.out);
  }
  // The bit count must be plain decimal in range: no sign, leading zero, space, hex or second
  // slash; zones are refused in prefixes.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08",
                          "10.0.0.0/", "10.0.0.0/ 8", "fe80::1%eth0/64", "/8", "10.0.0.0/8/8", "10.0.0.0/0x8"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
  EXPECT_EQ(ParsePrefix("10.0.0.0/08").error().text(), "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\"");
}

TEST(Prefix, MaskedContainsOverlaps) {
  auto p = ParsePrefix("10.1.2.3/16").value();
  EXPECT_EQ(p.Masked().String(), "10.1.0.0/16");
  EXPECT_TRUE(p.Contains(ParseAddr("10.1.255.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("10.2.0.1").value()));
  // Contains is false across families, even for the mapped form of an address inside the prefix.
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:10.1.0.1").value()));  // other family
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0").value().Contains(ParseAddr("8.8.8.8").value()));
  EXPECT_TRUE(p.Overlaps(ParsePrefix("10.0.0.0/8").value()));
  EXPECT_FALSE(p.Overlaps(ParsePrefix("10.2.0.0/16").value()));
  EXPECT_EQ(ParsePrefix("2001:db8::1/32").value().Masked().String(), "2001:db8::/32");
}

TEST(AddrPort, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:51820", "[::1]:51820"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},
  };
  for (const auto& c : ok) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap) << c.in << ": " << ap.error().text();
    EXPECT_EQ(ap->String(), c.out);
  }
  // IPv6 needs brackets and IPv4 must not have them; the port must be decimal in 0 to 65535, and
  // host names are refused.
  for (const char* bad : {"1.2.3.4", "::1:80", "[1.2.3.4]:80", "1.2.3.4:65536", "1.2.3.4:-1", "[::1]", "[::1]:",
                          "host:80", "1.2.3.4:8o"}) {
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  }
  auto hp = SplitHostPort("[::1]:53").value();
  EXPECT_EQ(hp.first, "::1");
  EXPECT_EQ(hp.second, "53");
  // JoinHostPort brackets the IPv6 literal but not a name.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.org", "53"), "example.org:53");
}

}  // namespace
}  // namespace qmr::netaddr
