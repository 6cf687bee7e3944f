#include "coord/names.h"

#include <gtest/gtest.h>

#include <set>

#include "coord/addresses.h"

namespace qmr::coord {
namespace {

TEST(Names, LabelFromHostname) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Office PC #2", "office-pc-2"}, {"Lab_Team", "lab-team"}, {"Kühlschrank", "khlschrank"},
               {"-x-", "x"}, {"", "node"}, {"!!!", "node"}, {"host.example.com", "host-example-com"}};
  for (const auto& c : cases) EXPECT_EQ(NameLabel(c.in), c.want) << c.in;
  EXPECT_EQ(NameLabel(std::string(100, 'a')).size(), 63u);
}

TEST(Names, DuplicatesGetNumbers) {
  std::set<std::string> taken = {"laptop", "laptop-2", std::string(63, 'a')};
  auto is_taken = [&](const std::string& n) { return taken.contains(n); };
  EXPECT_EQ(UniqueName("laptop", is_taken), "laptop-3");
  EXPECT_EQ(UniqueName("phone", is_taken), "phone");
  auto long_name = UniqueName(std::string(63, 'a'), is_taken);
  EXPECT_EQ(long_name, std::string(61, 'a') + "-2");
}

TEST(Addresses, IndexesSkipReservedAddresses) {
  EXPECT_EQ(IPv4ForIndex(*NextUsableIndex(0)).String(), "100.64.0.1");
  // 100.100.100.100 is left free.
  uint32_t reserved = (36u << 16) | (100u << 8) | 100u;
  EXPECT_EQ(IPv4ForIndex(reserved).String(), "100.100.100.100");
  EXPECT_EQ(*NextUsableIndex(reserved), reserved + 1);
  EXPECT_EQ(IPv4ForIndex((1u << 22) - 2).String(), "100.127.255.254");
  EXPECT_FALSE(NextUsableIndex((1u << 22) - 1));
  auto ula = *netaddr::ParsePrefix("fd12:3456:789a::/48");
  EXPECT_EQ(IPv6ForIndex(ula, 0x010203).String(), "fd12:3456:789a::1:203");
}

}  // namespace
}  // namespace qmr::coord
