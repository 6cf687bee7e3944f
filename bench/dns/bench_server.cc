// qmr-dns-bench-server: the mesh DNS server with a zone of N nodes, for load runs.
// Node i is "node<i>.bench.qmr.internal." with 100.64.<i/250>.<i%250+1> and
// fd7a:115c::<i+1>. Runs until SIGINT or SIGTERM.
//
//   qmr-dns-bench-server LISTEN-ADDR NAMES [UPSTREAM...]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "dns/server.h"
#include "dns/zone.h"

using namespace qmr;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qmr-dns-bench-server LISTEN-ADDR NAMES [UPSTREAM...]\n");
    return 2;
  }
  // atoi gives 0 for a non-numeric argument, which leaves a zone holding only the server's own
  // node.
  int names = std::atoi(argv[2]);
  // Every argument after NAMES becomes an upstream; there may be none.
  std::vector<std::string> upstreams(argv + 3, argv + argc);

  std::vector<types::Node> peers;
  for (int i = 0; i < names; ++i) {
    types::Node n;
    n.Name = "node" + std::to_string(i);
    n.User = "bench";
    n.MeshIPs = {netaddr::Addr::V4(100, 64, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)),
                 *netaddr::ParseAddr("fd7a:115c::" + std::to_string(i + 1))};
    peers.push_back(std::move(n));
  }
  types::Node self;
  self.Name = "bench-server";
  self.User = "bench";
  auto zone = dns::NewZone(dns::kMeshSuffix);
  zone->Rebuild(peers, self);

  auto server = dns::NewServer(zone, argv[1], upstreams);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask is set before the serving thread starts, so that thread inherits it and only sigwait
  // receives the signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Serve runs until cancel() below cancels ctx; join then waits for it to return.
  std::thread serving([&, ctx = ctx] { (void)(*server)->Serve(ctx); });
  std::fprintf(stderr, "serving %d names on %s\n", names, (*server)->LocalAddr().String().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  serving.join();
  return 0;
}
