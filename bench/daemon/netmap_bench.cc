// Cost of applying a network map with the stub engine, per peer, for maps of 10, 1,000
// and 10,000 peers. The per-peer figure stays flat when the work grows linearly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "support/support.h"
#include "wgengine/engine.h"

namespace qmr {
namespace {

// Builds peer i deterministically. The key holds the low four bytes of i and a final byte of 1,
// and the address is 100.(64 + i>>16).(i>>8).(i); for example, i = 300 gives 100.64.1.44.
types::Node peer(int i) {
  types::Node n;
  n.ID = "n" + std::to_string(i);
  n.Name = "node-" + std::to_string(i);
  n.User = "mesh";
  std::array<uint8_t, 32> k{};
  for (int b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
  k[31] = 1;
  n.Key = types::Key(k);
  auto ip = netaddr::Addr::V4(100, static_cast<uint8_t>(64 + (i >> 16)), static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i));
  n.MeshIPs = {ip};
  n.AllowedIPs = {ip.String() + "/32"};
  n.Endpoints = {"198.51.100." + std::to_string(i % 250 + 1) + ":" + std::to_string(40000 + i % 20000)};
  // Every 50th peer, including peer 0 ("node-0"), is an exit; otherwise every 7th is a subnet
  // router. For example, 0 and 350 are exits and 7 is a subnet router.
  n.Role = i % 50 == 0 ? "exit" : (i % 7 == 0 ? "subnet-router" : "plain");
  if (n.Role == "exit") n.AllowedIPs.insert(n.AllowedIPs.end(), {"0.0.0.0/0", "::/0"});
  if (n.Role == "subnet-router") n.AllowedIPs.push_back("10." + std::to_string(i % 250) + ".0.0/16");
  n.Online = true;
  return n;
}

void BM_ApplyNetmap(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  testing::TempDir dir;
  base::Logger quiet([](std::string_view) {}, base::Level::kError);
  daemon::Config cfg;
  cfg.CoordURL = "http://127.0.0.1:9";
  cfg.StateDir = dir.str();
  cfg.Logger = quiet;
  cfg.Engine = wgengine::NewStub(quiet);
  auto d = daemon::Daemon::New(cfg);
  if (!d) {
    state.SkipWithError(d.error().text().c_str());
    return;
  }
  types::Netmap nm;
  nm.Version = 1;
  // Self takes index peers + 1, outside 0..peers-1, so it never duplicates a peer's key or
  // address.
  nm.Self = peer(peers + 1);
  for (int i = 0; i < peers; ++i) nm.Peers.push_back(peer(i));
  if (!(*d)->SetExit("node-0")) {
    // Before the first map nothing matches; apply once and choose the exit then.
    (void)(*d)->applyNetmap(nm);
    (void)(*d)->SetExit("node-0");
  }
  for (auto _ : state) {
    // Each iteration applies a map with a new version number.
    ++nm.Version;
    if (auto s = (*d)->applyNetmap(nm); !s) state.SkipWithError(s.error().text().c_str());
  }
  state.counters["peers"] = peers;
  // kIsRate divides iterations × peers by the elapsed time, and kInvert turns that rate into time
  // per peer.
  state.counters["ns_per_peer"] = benchmark::Counter(static_cast<double>(state.iterations()) * peers,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Sizes from 10 to 10,000 peers show whether the per-peer cost stays flat.
BENCHMARK(BM_ApplyNetmap)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qmr

BENCHMARK_MAIN();
