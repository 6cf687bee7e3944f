// Load run of the coordination server: registrations per second with 1,000 nodes, and the
// cost of waking every parked long poll after one change, against the time of one poll
// answered at once measured in the same run.
//
//   coord_load [nodes]
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "coord/registry.h"
#include "coord/server.h"
#include "coord/sqlite_store.h"
#include "pop/pop.h"

namespace {

using namespace qmr;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Converts any steady-clock duration to fractional milliseconds for printing; for example, 1,500
// microseconds gives 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Client is one keep-alive connection used synchronously.
struct Client {
  // Each Client owns its own io_context, so the registration threads can each hold one without
  // sharing an executor.
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buf;
  // The connection is opened in the constructor; a failed connect throws here rather than on the
  // first Post.
  explicit Client(const asio::ip::tcp::endpoint& ep) { stream.connect(ep); }
  // Writes one request and reads one response on the same stream, so calls on one Client must not
  // overlap. The member buffer keeps any bytes read past one response for the next read.
  std::string Post(const std::string& target, const std::string& body) {
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    http::response_parser<http::string_body> p;
    // Sets the body limit to 64 << 20 = 67,108,864 bytes, above beast's default for responses, so
    // a full network map of many nodes fits.
    p.body_limit(64 << 20);
    http::read(stream, buf, p);
    // Any status other than 200 ends the whole run with exit code 1, so no printed figure includes
    // a failed request.
    if (p.get().result_int() != 200) {
      std::fprintf(stderr, "status %u: %s\n", p.get().result_int(), p.get().body().c_str());
      std::exit(1);
    }
    return p.get().body();
  }
};

// Each node's poll gets its own connection and coroutine. `sent` lets main know every request is
// out. `last` is this node's own slot, so no two coroutines write the same time point.
asio::awaitable<void> ParkedPoll(asio::ip::tcp::endpoint ep, std::string body, std::atomic<int>* sent,
                                 std::atomic<int>* answered, Clock::time_point* last) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(ep, asio::use_awaitable);
  http::request<http::string_body> req(http::verb::post, "/v1/poll", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  // Counted after the write completes, not after connect, so main's wait on `sent` means the
  // request has reached the server's socket.
  ++*sent;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  co_await http::async_read(stream, buf, p, asio::use_awaitable);
  *last = Clock::now();
  // Counted only after the time is stored, so once main sees `answered` reach `nodes`, every slot
  // of `last` holds its answer time.
  ++*answered;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 1,000 nodes when no argument is given.
  int nodes = argc > 1 ? std::atoi(argv[1]) : 1000;
  rlimit rl;
  // Raises the soft open-file limit to the hard one. The fan-out holds one client socket per node,
  // and the server in this same process holds the other end, so about 2 × nodes descriptors are
  // open at once.
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The process id in the name keeps concurrent runs from sharing one database.
  auto dir = std::filesystem::temp_directory_path() / ("coord_load." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A new SQLite file each run, so the registry starts with no nodes.
  auto store = *coord::SqliteStore::Open((dir / "coord.db").string());
  coord::RegistryOptions ro;
  ro.coord_private = *types::GenerateKey();
  // This is the only configured key; every request built by `make` names it.
  ro.auth_keys = *coord::AuthKeySet::Build({*coord::ParseAuthKeyLine("load-run-key-1")});
  // The logger drops every line, so logging stays out of the timings.
  ro.log = base::Logger([](std::string_view) {}, base::Level::kError);
  auto registry = *coord::Registry::Open(std::move(ro), *store, base::Time::Now());
  coord::ServerOptions so;
  // Port 0 lets the system choose a free port; LocalAddress reports the one chosen.
  so.listen = "127.0.0.1:0";
  so.log = base::Logger([](std::string_view) {}, base::Level::kError);
  auto server = *coord::Server::Start(so, *registry);
  auto la = server->LocalAddress();
  asio::ip::tcp::endpoint ep(asio::ip::make_address(la.addr().String()), la.port());
  // Each proof is made against this public key, so it must be read from the running registry.
  auto coord_pub = registry->CoordPublicKey();

  // Requests with their proofs are prepared first; only the HTTP exchange is timed.
  auto make = [&](int i) {
    // A new key pair per request makes every registration a distinct node.
    auto priv = *types::GenerateKey();
    types::RegisterRequest req;
    req.AuthKey = "load-run-key-1";
    req.NodeKey = priv.PublicKey();
    req.Hostname = "node" + std::to_string(i);
    req.Role = "plain";
    req.Endpoints = {"127.0.0.1:" + std::to_string(10000 + i)};
    req.ProofTime = base::Time::Now().Unix();
    // The proof binds the same ProofTime, Role, AdvertiseRoutes and NodeKey that the request
    // carries.
    auto proof = *pop::Prove(pop::Context(req.ProofTime, req.Role, req.AdvertiseRoutes, req.NodeKey), priv, coord_pub);
    req.Proof.assign(proof.begin(), proof.end());
    return req;
  };
  std::vector<types::RegisterRequest> reqs;
  // Key generation and proofs all happen before t0, keeping that work out of the registration
  // rate.
  for (int i = 0; i < nodes; ++i) reqs.push_back(make(i));

  constexpr int kClients = 8;
  std::vector<types::RegisterResponse> regs(nodes);
  auto t0 = Clock::now();
  {
    // The jthreads join at the closing brace, so reg_time runs until the last registration has
    // been answered.
    std::vector<std::jthread> threads;
    std::atomic<int> next{0};
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&] {
        Client cl(ep);
        // `next++` hands out 0, 1, 2, … across all threads, so each request is sent once and each
        // regs[i] is written by one thread. With 1,000 nodes, indices 0–999 are each taken once,
        // then each thread draws one value of 1,000 or more and stops.
        for (int i; (i = next++) < nodes;) types::FromJSON(cl.Post("/v1/register", types::ToJSON(reqs[i])), &regs[i]);
      });
    }
  }
  auto reg_time = Clock::now() - t0;
  // For example, 1,000 registrations in 400 ms print 2500 per second.
  std::printf("registrations: %d in %.1f ms, %.0f per second (%d keep-alive clients)\n", nodes, Ms(reg_time),
              nodes / std::chrono::duration<double>(reg_time).count(), kClients);

  // Baseline: one poll answered at once (known version 0), full map of `nodes` nodes.
  uint64_t version = registry->Version();
  Client single(ep);
  // The poll uses node i's NodeID and SessionToken from its registration reply, and resends its
  // registered endpoints.
  auto poll_body = [&](int i, uint64_t known) {
    types::PollRequest p;
    p.NodeID = regs[i].NodeID;
    p.SessionToken = regs[i].SessionToken;
    p.KnownVersion = known;
    p.Endpoints = reqs[i].Endpoints;
    return types::ToJSON(p);
  };
  single.Post("/v1/poll", poll_body(0, 0));  // settles node 0's session
  constexpr int kSingles = 50;
  auto t1 = Clock::now();
  size_t map_bytes = 0;
  // All 50 polls ask the same question; map_bytes keeps the size of the last reply.
  for (int k = 0; k < kSingles; ++k) map_bytes = single.Post("/v1/poll", poll_body(0, 0)).size();
  // Mean time per poll; for example, 100 ms over 50 polls gives 2 ms.
  auto one_poll = (Clock::now() - t1) / kSingles;
  // Read again after the polls, so the parked polls name the version current now. An older version
  // would be answered at once and fail the check below.
  version = registry->Version();

  // Fan-out: every node parks a poll at the current version; one registration wakes all.
  asio::io_context cio;
  // Atomics, because the coroutines on client_thread update them while main reads them.
  std::atomic<int> sent{0}, answered{0};
  std::vector<Clock::time_point> last(nodes);
  for (int i = 0; i < nodes; ++i) {
    // The coroutines are only queued here; none starts until client_thread calls run.
    asio::co_spawn(cio, ParkedPoll(ep, poll_body(i, version), &sent, &answered, &last[i]), asio::detached);
  }
  // One thread drives every parked connection. run returns once all coroutines have finished.
  std::jthread client_thread([&] { cio.run(); });
  while (sent < nodes) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server park them all
  // An early answer means some poll was not parked, so a fan-out time would not measure wake-up;
  // the run fails instead.
  if (answered != 0) {
    std::fprintf(stderr, "%d polls answered before the change\n", answered.load());
    return 1;
  }
  // Index `nodes` is past every registered node, so the extra node's hostname and port are new.
  auto extra = make(nodes);
  Client changer(ep);
  auto t2 = Clock::now();
  // t2 is taken before the POST, so the fan-out includes handling the change itself.
  changer.Post("/v1/register", types::ToJSON(extra));
  while (answered < nodes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The latest answer time minus t2 is how long the slowest parked poll took to return.
  auto fan_out = *std::max_element(last.begin(), last.end()) - t2;
  client_thread.join();

  std::printf("single poll answered at once: %.3f ms (map of %d nodes, %zu bytes)\n", Ms(one_poll), nodes, map_bytes);
  std::printf("poll fan-out: %d parked polls all answered %.1f ms after one change (%.3f ms per poll, %.2fx a single poll)\n",
              nodes, Ms(fan_out), Ms(fan_out) / nodes, Ms(fan_out) / nodes / Ms(one_poll));
  // Teardown runs in reverse of construction: server, then registry, then store. The directory is
  // removed only after the database is closed.
  server->Shutdown();
  server.reset();
  registry.reset();
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
