// The cost of one local answer without the sockets: parse the query, look the name up,
// build the reply; beside the cost of parsing alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "dns/ldns_include.h"
#include "dns/message.h"

namespace {

using namespace qmr;

// Builds a wire-format A query with the RD flag. The ldns output buffer is copied into Bytes, then
// freed with free, and the packet is freed too.
dns::Bytes Query(const char* name) {
  ldns_pkt* pkt = ldns_pkt_query_new(ldns_dname_new_frm_str(name), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, pkt, &size);
  dns::Bytes out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

// Node i gets 100.64.(i/250).(i%250+1), as on the benchmark server; self is an empty Node.
std::shared_ptr<dns::Zone> BenchZone(int names) {
  std::vector<types::Node> peers;
  for (int i = 0; i < names; ++i) {
    types::Node n;
    n.Name = "node" + std::to_string(i);
    n.User = "bench";
    n.MeshIPs = {netaddr::Addr::V4(100, 64, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1))};
    peers.push_back(std::move(n));
  }
  auto zone = dns::NewZone(dns::kMeshSuffix);
  zone->Rebuild(peers, types::Node{});
  return zone;
}

void BM_ParseQuery(benchmark::State& state) {
  dns::Bytes q = Query("node7.bench.qmr.internal.");
  for (auto _ : state) benchmark::DoNotOptimize(dns::parseQuery(q));
}
BENCHMARK(BM_ParseQuery);

void BM_LocalAnswer(benchmark::State& state) {
  auto zone = BenchZone(static_cast<int>(state.range(0)));
  // The mixed case puts matching a name whose case differs from the zone's on the timed path.
  dns::Bytes q = Query("Node7.Bench.qmr.internal.");
  for (auto _ : state) {
    // Parsing stays inside the loop, so this times a full local answer. BM_ParseQuery gives the
    // parsing share to subtract.
    auto parsed = dns::parseQuery(q);
    benchmark::DoNotOptimize(dns::localReply(*parsed, *zone, true));
  }
}
// Comparing 10 names with 10,000 shows whether the lookup grows with zone size.
BENCHMARK(BM_LocalAnswer)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
