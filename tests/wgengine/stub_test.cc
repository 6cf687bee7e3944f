/*
 * Drives the stub engine through Reconfigure, Up, Reconfigure, Down and Close, in that order. It
 * checks that the stub offers only the statistics capability and that its statistics are empty. It
 * also checks that every step is logged as a structured line, in call order.
 */
#include "wgengine/stub.h"

#include <gtest/gtest.h>

#include "tests/wgengine/fixtures.h"

namespace qmr::wgengine {
namespace {
using testing::KeyOf;
using testing::Ps;

TEST(StubEngineTest, LifecycleRecordsAndCapabilities) {
  testing::LogCapture log;
  auto engine = NewStub(log.logger());
  // The stub reports statistics and offers nothing else.
  EXPECT_NE(As<PeerStatsReporter>(engine), nullptr);
  EXPECT_EQ(As<ExitHandshakeGater>(engine), nullptr);
  EXPECT_EQ(As<InterfaceNamer>(engine), nullptr);
  EXPECT_EQ(As<DataPlaneRecoverer>(engine), nullptr);
  // PeerStats returns an optional, and the stub gives a present but empty result rather than no
  // value.
  auto stats = As<PeerStatsReporter>(engine)->PeerStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->empty());

  // Accepted before Up, logged like any other.
  Config c;
  c.ListenPort = 51820;
  c.Addresses = Ps({"100.64.0.1/32", "fd7a::1/128"});
  c.DirectRoutes = Ps({"192.0.2.0/24"});
  c.Peers.push_back({KeyOf(2), {"198.51.100.7:51820", "[2001:db8::1]:1"}, Ps({"100.64.0.2/32", "0.0.0.0/0"}), 5});
  c.Peers.push_back({KeyOf(3), {}, {}, 5});
  // Reconfigure succeeds before Up. Peers then lists the keys in config order, including peer 3,
  // which has no endpoints or allowed IPs.
  ASSERT_TRUE(engine->Reconfigure(c).has_value());
  EXPECT_EQ(engine->Peers(), (std::vector<types::Key>{KeyOf(2), KeyOf(3)}));
  ASSERT_TRUE(engine->Up().has_value());
  ASSERT_TRUE(engine->Reconfigure(Config{}).has_value());
  ASSERT_TRUE(engine->Down().has_value());
  ASSERT_TRUE(engine->Close().has_value());

  const std::string k2 = KeyOf(2).ShortString(), k3 = KeyOf(3).ShortString();
  // Each reconfigure logs one INFO summary followed by one DEBUG line per peer in config order.
  // Lists containing spaces are quoted, and empty lists print as []. Down and Close both log
  // "interface down", which is why that line appears twice.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
      "level=INFO msg=\"wg stub: reconfigured\" addresses=\"[100.64.0.1/32 fd7a::1/128]\" listenPort=51820 "
      "peers=2 directRoutes=1 blockRoutes=0",
      "level=DEBUG msg=\"wg stub: peer\" key=" + k2 +
          " allowedIPs=\"[100.64.0.2/32 0.0.0.0/0]\" endpoints=\"[198.51.100.7:51820 [2001:db8::1]:1]\"",
      "level=DEBUG msg=\"wg stub: peer\" key=" + k3 + " allowedIPs=[] endpoints=[]",
      "level=INFO msg=\"wg stub: interface up (no real TUN; build with -tags wgreal for the kernel/userspace data "
      "plane)\"",
      "level=INFO msg=\"wg stub: reconfigured\" addresses=[] listenPort=0 peers=0 directRoutes=0 blockRoutes=0",
      "level=INFO msg=\"wg stub: interface down\"",
      "level=INFO msg=\"wg stub: interface down\"",
  }));
  // The final empty reconfigure cleared the peer list, and Close leaves it empty.
  EXPECT_TRUE(engine->Peers().empty());
}

}  // namespace
}  // namespace qmr::wgengine
