// How long `qmr status` takes against a daemon whose mesh has many peers. The status is
// served by the real local API server on a real Unix socket, from a backend that holds
// a status record of N peers. Compare each size with the 0-peer baseline of the same
// run; the "program" variant includes starting the qmr program itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli.h"
#include "daemon/client.h"
#include "daemon/localapi.h"

namespace {

using namespace qmr;

class FixedStatus : public daemon::LocalBackend {
 public:
  explicit FixedStatus(int peers) {
    st.State = "Running";
    st.CoordURL = "https://coord.example.net";
    st.Version = 42;
    st.Self = {"self-node", "100.64.0.1", "AbCdEfGh…", "plain", true, "-"};
    st.Peers.emplace();
    for (int i = 0; i < peers; ++i) {
      std::string ip = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      st.Peers->push_back({"peer-" + std::to_string(i), ip, "Key" + std::to_string(10000 + i) + "…",
                           i % 50 == 0 ? "exit" : "plain", i % 3 != 0, i % 2 ? "direct" : "relay"});
    }
  }
  daemon::Status Status() const override { return st; }
  base::Status SetExit(const std::string&) override { return base::Ok(); }
  base::Status ClearExit() override { return base::Ok(); }
  std::optional<netaddr::Addr> Resolve(const std::string&) const override { return std::nullopt; }
  daemon::Status st;
};

// Server runs the local API for one benchmark.
class Server {
 public:
  explicit Server(int peers) {
    char tmpl[] = "/tmp/qmr-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/qmrd.sock";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::Logger quiet([](std::string_view) {}, base::Level::kError);
    daemon::LocalAPI api(std::make_shared<FixedStatus>(peers), path_, quiet);
    thread_ = std::thread([api, ctx] { (void)api.Serve(ctx); });
    while (!daemon::FetchStatus(path_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    cancel_();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// In-process: one status request, decoding and the rendered text, as qmr does them.
void BM_StatusInProcess(benchmark::State& state) {
  Server server(static_cast<int>(state.range(0)));
  auto printer = i18n::NewPrinter("en");
  for (auto _ : state) {
    auto st = daemon::FetchStatus(server.path());
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cli::statusText(*st, printer));
  }
}
BENCHMARK(BM_StatusInProcess)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The parts of one request, without the socket: encoding on the daemon's side, then
// decoding and rendering on the client's.
void BM_StatusParts(benchmark::State& state) {
  FixedStatus backend(static_cast<int>(state.range(0)));
  auto printer = i18n::NewPrinter("en");
  const std::string json = daemon::ToJSON(backend.Status());
  for (auto _ : state) {
    switch (state.range(1)) {
      case 0:
        benchmark::DoNotOptimize(daemon::ToJSON(backend.Status()));
        break;
      case 1: {
        daemon::Status st;
        benchmark::DoNotOptimize(daemon::FromJSON(json, &st));
        break;
      }
      default:
        benchmark::DoNotOptimize(cli::statusText(backend.st, printer));
    }
  }
}
BENCHMARK(BM_StatusParts)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->ArgNames({"peers", "encode_decode_render"})
    ->Unit(benchmark::kMillisecond);

int runQmr(const std::string& socket, const char* arg) {
  std::string env = "QMR_SOCKET=" + socket;
  char* envp[] = {env.data(), nullptr};
  const char* argv[] = {QMR_BINARY, arg, nullptr};
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, QMR_BINARY, &fa, nullptr, const_cast<char**>(argv), envp) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole program: start qmr, request, print, exit. `version` is the baseline of
// starting the program without a request.
void BM_QmrProgram(benchmark::State& state) {
  Server server(static_cast<int>(state.range(0)));
  const char* command = state.range(1) ? "status" : "version";
  for (auto _ : state) {
    if (runQmr(server.path(), command) != 0) {
      state.SkipWithError("qmr failed");
      break;
    }
  }
}
BENCHMARK(BM_QmrProgram)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000, 1})
    ->ArgNames({"peers", "status"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
