#include "netguard/netguard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmr::netguard {
namespace {

TEST(DefaultAllowCIDRsTest, SevenPrefixesInOrder) {
  std::vector<std::string> got;
  for (const auto& p : DefaultAllowCIDRs()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/8", "::1/128", "100.64.0.0/10", "10.0.0.0/8", "172.16.0.0/12",
                                           "192.168.0.0/16", "fe80::/10"}));
}

TEST(StubEnforcerTest, RecordsAndLogsEachPolicy) {
  std::vector<std::string> lines;
  // lines is read right after Apply, so the test relies on the logger calling back before Apply
  // returns.
  base::Logger log([&](std::string_view l) { lines.emplace_back(l); }, base::Level::kInfo);
  StubEnforcer e(log);
  EXPECT_FALSE(e.Current().Enabled);

  Policy p;
  p.Enabled = true;
  p.TunnelEndpoints = {*netaddr::ParseAddrPort("198.51.100.7:41641")};
  p.AllowCIDRs = DefaultAllowCIDRs();
  p.TunnelInterface = "qmr0";
  ASSERT_TRUE(e.Apply(p));
  EXPECT_TRUE(e.Current().Enabled);
  EXPECT_EQ(e.Current().TunnelEndpoints, p.TunnelEndpoints);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"killswitch: policy applied (stub)\""), std::string::npos) << lines[0];
  // The log line carries counts rather than the lists: 7 allowed prefixes and 1 tunnel endpoint.
  EXPECT_NE(lines[0].find("enabled=true allowCIDRs=7 tunnelEndpoints=1"), std::string::npos) << lines[0];

  ASSERT_TRUE(e.Clear());
  EXPECT_FALSE(e.Current().Enabled);
  EXPECT_TRUE(e.Current().AllowCIDRs.empty());
}

}  // namespace
}  // namespace qmr::netguard
