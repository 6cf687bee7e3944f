// Cost of the checks every network map pays: an unchanged Reconfigure of the tunnel-service
// engine and the rendering of the tunnel file, for growing peer counts. Copying the
// configuration (which Reconfigure takes by value) is the baseline of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>

#include "standins/standins.h"
#include "wgengine/real.h"
#include "wgengine/wgconfig.h"

namespace qmr::wgengine {
namespace {

types::Key KeyFor(uint32_t n, uint8_t salt) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((n * 2654435761u) >> (i % 4 * 8)) ^ salt ^ i;
  return types::Key(b);
}

// MeshOf gives a mesh of n peers, one of them an exit with split routes.
Config MeshOf(int64_t n) {
  Config c;
  c.PrivateKey = KeyFor(0, 0x55);
  c.ListenPort = 51820;
  c.Addresses = {*netaddr::ParsePrefix("100.64.0.1/32"), *netaddr::ParsePrefix("fd7a:115c:a1e0::1/128")};
  c.DNSServers = {*netaddr::ParseAddr("100.64.0.1")};
  for (int64_t i = 0; i < n; ++i) {
    auto u = static_cast<uint32_t>(i + 2);
    Peer p;
    p.PublicKey = KeyFor(u, 0);
    p.Endpoints = {"198.51." + std::to_string(u / 256 % 256) + "." + std::to_string(u % 256) + ":51820"};
    p.AllowedIPs = {netaddr::Prefix(netaddr::Addr::V4(100, 64, static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)), 32)};
    if (i == 0) {
      p.AllowedIPs.push_back(*netaddr::ParsePrefix("0.0.0.0/0"));
      p.AllowedIPs.push_back(*netaddr::ParsePrefix("::/0"));
    }
    p.Keepalive = 5;
    c.Peers.push_back(std::move(p));
  }
  c.PhysicalEndpoints = {*netaddr::ParseAddr("192.0.2.10")};
  c.BlockRoutes = {*netaddr::ParsePrefix("203.0.113.0/24")};
  return c;
}

void BM_CopyConfig(benchmark::State& state) {
  Config cfg = MeshOf(state.range(0));
  for (auto _ : state) {
    Config copy = cfg;
    benchmark::DoNotOptimize(copy);
  }
  state.SetComplexityN(state.range(0));
}

void BM_WindowsTunnelConfig(benchmark::State& state) {
  Config cfg = MeshOf(state.range(0));
  for (auto _ : state) {
    std::string text = windowsTunnelConfig(cfg);
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

// ReconfigureUnchanged measures a Reconfigure handed an equal configuration, as the daemon
// hands it a freshly built one after every network map. With `reordered` the peers come
// in another order, which only the rendered comparison can see through.
void ReconfigureUnchanged(benchmark::State& state, bool reordered) {
  // The first Reconfigure installs through the stand-ins; every later one finds nothing changed.
  qmr::testing::StandIns tools;
  tools.PutFirstOnPath();
  tools.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n"});
  tools.On("powershell.exe", {"New-NetRoute"}, {.out = "created\n"});
  RealEngine engine(base::Logger([](std::string_view) {}, base::Level::kError), tools.Dir() + "/QuimbrelMesh");
  Config cfg = MeshOf(state.range(0));
  if (!engine.Up() || !engine.Reconfigure(cfg)) {
    state.SkipWithError("installing through the stand-ins failed");
    return;
  }
  const size_t installCalls = tools.Invocations().size();
  Config next = cfg;
  if (reordered) std::reverse(next.Peers.begin(), next.Peers.end());
  for (auto _ : state) {
    state.PauseTiming();
    Config fresh = next;
    state.ResumeTiming();
    auto s = engine.Reconfigure(std::move(fresh));
    benchmark::DoNotOptimize(s);
  }
  if (tools.Invocations().size() != installCalls) state.SkipWithError("an unchanged Reconfigure ran a program");
  state.SetComplexityN(state.range(0));
  (void)engine.Down();
}

BENCHMARK(BM_CopyConfig)->Arg(10)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowsTunnelConfig)
    ->Arg(10)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
void BM_ReconfigureUnchanged(benchmark::State& state) { ReconfigureUnchanged(state, false); }
void BM_ReconfigureUnchangedReordered(benchmark::State& state) { ReconfigureUnchanged(state, true); }

BENCHMARK(BM_ReconfigureUnchanged)
    ->Arg(10)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReconfigureUnchangedReordered)
    ->Arg(10)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qmr::wgengine

BENCHMARK_MAIN();
