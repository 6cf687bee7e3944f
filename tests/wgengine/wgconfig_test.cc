/*
 * Checks the text renderings of a Config. WgQuickConfig writes the interface section with Address
 * and DNS, WgSetConf leaves those two out, and both append peer sections sorted by key text. The
 * windows renderings are shown to equal those same renderings applied to windowsSplitDefaults.
 * That function replaces each default route with its two /1 halves unless KillSwitch is set.
 * ParseAllowedIPs is checked to drop, without error, every entry it cannot parse.
 */
#include "wgengine/wgconfig.h"

#include <gtest/gtest.h>

#include "tests/wgengine/fixtures.h"

namespace qmr::wgengine {
namespace {
using testing::KeyOf;
using testing::P;
using testing::Ps;

// Interface fields shared by the tests; each test adds its own peers.
Config BaseConfig() {
  Config c;
  c.PrivateKey = KeyOf(1);
  c.ListenPort = 51820;
  c.Addresses = Ps({"100.64.0.1/32", "fd7a::1/128"});
  c.DNSServers = {testing::A("100.100.100.100"), testing::A("fd7a::53")};
  return c;
}

TEST(WgConfigTest, FullAndReducedRenderingsOfAWholeConfig) {
  Config c = BaseConfig();
  // Given out of key order: sections come sorted by the key text (AgIC... < AwMD...).
  c.Peers.push_back({KeyOf(3), {"198.51.100.7:51820", "[2001:db8::1]:51820"}, Ps({"100.64.0.3/32"}), 5});
  // Peer 2 has no endpoints, no allowed IPs and keepalive 0, so its section holds only PublicKey.
  // Empty fields and a zero keepalive are omitted.
  c.Peers.push_back({KeyOf(2), {}, {}, 0});
  const std::string k1 = KeyOf(1).String(), k2 = KeyOf(2).String(), k3 = KeyOf(3).String();
  ASSERT_LT(k2, k3);

  // Peer 3 lists two endpoints, but only the first is written as Endpoint.
  const std::string peers =
      "\n[Peer]\nPublicKey = " + k2 + "\n"
      "\n[Peer]\nPublicKey = " + k3 + "\nAllowedIPs = 100.64.0.3/32\nEndpoint = 198.51.100.7:51820\n"
      "PersistentKeepalive = 5\n";
  EXPECT_EQ(WgQuickConfig(c), "[Interface]\nPrivateKey = " + k1 + "\nListenPort = 51820\n"
                              "Address = 100.64.0.1/32, fd7a::1/128\nDNS = 100.100.100.100, fd7a::53\n" + peers);
  EXPECT_EQ(WgSetConf(c), "[Interface]\nPrivateKey = " + k1 + "\nListenPort = 51820\n" + peers);
  // The caller's list is not reordered.
  EXPECT_EQ(c.Peers[0].PublicKey, KeyOf(3));
}

TEST(WgConfigTest, InterfaceOnlyWithoutPortOrPeers) {
  Config c;
  c.PrivateKey = KeyOf(1);
  // With no port, addresses, DNS or peers, only the PrivateKey line is emitted.
  EXPECT_EQ(WgQuickConfig(c), "[Interface]\nPrivateKey = " + KeyOf(1).String() + "\n");
}

TEST(WgConfigTest, PrefixesKeepHostBitsAndMappedAddressesTheirForm) {
  Config c;
  c.PrivateKey = KeyOf(1);
  c.Peers.push_back({KeyOf(2), {}, Ps({"10.1.2.3/8", "::ffff:10.0.0.1/128"}), 0});
  EXPECT_NE(WgSetConf(c).find("AllowedIPs = 10.1.2.3/8, ::ffff:10.0.0.1/128\n"), std::string::npos);
}

TEST(WgConfigTest, DefaultRoutesAreSplitUnlessTheKillSwitchIsOn) {
  Config c = BaseConfig();
  c.Peers.push_back({KeyOf(2), {}, Ps({"100.64.0.2/32", "0.0.0.0/0", "::/0", "::ffff:0.0.0.0/0"}), 0});
  c.Peers.push_back({KeyOf(3), {}, Ps({"100.64.0.3/32"}), 0});

  Config split = windowsSplitDefaults(c);
  EXPECT_EQ(split.Peers[0].AllowedIPs,
            Ps({"100.64.0.2/32", "0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "::/1", "8000::/1"}));
  EXPECT_EQ(split.Peers[1].AllowedIPs, c.Peers[1].AllowedIPs);
  EXPECT_EQ(split.Addresses, c.Addresses);
  EXPECT_EQ(c.Peers[0].AllowedIPs.size(), 4u);  // the argument is untouched
  EXPECT_NE(windowsTunnelConfig(c).find("AllowedIPs = 100.64.0.2/32, 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1,"),
            std::string::npos);

  EXPECT_EQ(windowsTunnelConfig(c), WgQuickConfig(split));
  EXPECT_EQ(windowsSyncConfig(c), WgSetConf(split));

  c.KillSwitch = true;
  EXPECT_EQ(windowsSplitDefaults(c), c);
  EXPECT_EQ(windowsTunnelConfig(c), WgQuickConfig(c));
  EXPECT_EQ(windowsSyncConfig(c), WgSetConf(c));
  EXPECT_NE(windowsTunnelConfig(c).find("AllowedIPs = 100.64.0.2/32, 0.0.0.0/0, ::/0,"), std::string::npos);
}

TEST(WgConfigTest, DefaultRouteHalves) {
  auto v4 = defaultRouteHalves(false);
  auto v6 = defaultRouteHalves(true);
  EXPECT_EQ(v4[0].String(), "0.0.0.0/1");
  EXPECT_EQ(v4[1].String(), "128.0.0.0/1");
  EXPECT_EQ(v6[0].String(), "::/1");
  EXPECT_EQ(v6[1].String(), "8000::/1");
}

TEST(WgConfigTest, ParseAllowedIPsDropsWhatDoesNotParse) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "bogus", "fd00::/8"}, {"10.0.0.0/8", "fd00::/8"}},
      {{"10.0.0.0/08"}, {}},
      {{"10.0.0.0/33", "::/129", "fe80::1%eth0/64", "10.0.0.1", "-1.0.0.0/8", ""}, {}},
      {{"192.168.1.77/24", "0.0.0.0/0"}, {"192.168.1.77/24", "0.0.0.0/0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : ParseAllowedIPs(c.in)) got.push_back(p.String());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qmr::wgengine
