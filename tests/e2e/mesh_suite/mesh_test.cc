/*
 * Runs end-to-end mesh tests against real qmr-coord and qmrd processes and against daemons run
 * in-process on a thread. Coord starts a coordination server on a free loopback port and waits for
 * its listening line. Node starts a qmrd with the stub engine pointed at that server, while
 * Running drives an in-process daemon under a cancellable context and LogLines gathers that
 * daemon's records under a mutex. Each Node or in-process daemon takes its server's URL when it is
 * built, so its Coord is created first. Tests poll log text or Status() values instead of
 * sleeping, then check the order of events, files left in the state directory and error text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "standins/standins.h"
#include "support/support.h"
#include "wgengine/engine.h"

namespace qmr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;

// Shared by the default Coord, every Node and every in-process config, so they all register with
// one key; a Coord given another key refuses them all.
constexpr char kAuthKey[] = "mesh-e2e-key-0001";

// Coord is a qmr-coord process on a free loopback port.
class Coord {
 public:
  // port_ is picked before the process starts and is reused by url(). A poll timeout of 55 makes
  // the server hold each long poll open that long, so a change seen much sooner was pushed by the
  // server.
  explicit Coord(std::string authKey = kAuthKey) : port_(testing::FreeTcpPort()) {
    proc_ = std::make_unique<Process>(Process::Options{
        .argv = {testing::BinaryPath("qmr-coord"), "-listen", "127.0.0.1:" + std::to_string(port_), "-data",
                 (data_.path() / "coord").string(), "-authkey", authKey, "-poll-timeout", "55"}});
    // Waiting for the listening line means the nodes created next find the server accepting. On a
    // miss the failure carries the server's stderr.
    EXPECT_TRUE(proc_->WaitForStderr("qmr-coord listening")) << proc_->Stderr();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& proc() { return *proc_; }

 private:
  // proc_ is declared last, so it is destroyed before this directory, which it was given as its
  // data path.
  testing::TempDir data_;
  int port_;
  std::unique_ptr<Process> proc_;
};

// Node is a qmrd process with the stub engine and its own state directory.
class Node {
 public:
  Node(const Coord& coord, const std::string& name, std::vector<std::string> extra = {},
       const std::string& preferredExit = "") {
    // The directory must exist before preferred-exit is written into it and before qmrd starts
    // using it.
    std::filesystem::create_directories(state());
    // Seeds a remembered exit so the daemon starts out with that choice; used by the restart test
    // with "exit1".
    if (!preferredExit.empty()) testing::WriteFile(state() / "preferred-exit", preferredExit);
    // Each node gets its own UDP port and its own socket inside its state directory, so several
    // nodes can run side by side.
    std::vector<std::string> argv = {testing::BinaryPath("qmrd"), "-engine", "stub", "-coord", coord.url(),
                                     "-authkey", kAuthKey, "-state", state().string(), "-hostname", name,
                                     "-port", std::to_string(testing::FreeUdpPort()),
                                     "-socket", (state() / "qmrd.sock").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Clearing these variables keeps values from the test's own environment away from qmrd, so
    // only the flags above set the server and key.
    proc_ = std::make_unique<Process>(Process::Options{.argv = argv, .unset_env = {"QMR_COORD", "QMR_AUTHKEY"}});
  }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  Process& proc() { return *proc_; }

 private:
  // Declared before proc_, so the state directory outlives the process that uses it.
  testing::TempDir dir_;
  std::unique_ptr<Process> proc_;
};

// LogLines collects an in-process daemon's records.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned logger captures this, so the LogLines must outlive every daemon that logs through
  // it. Records below info level are dropped.
  base::Logger logger() {
    return base::Logger(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        },
        base::Level::kInfo);
  }
  size_t count(const std::string& needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Each line adds at most one, even if it holds the needle twice.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Joins all records with newlines, for use in failure messages.
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Running runs an in-process daemon on its own thread until destroyed.
class Running {
 public:
  // The cancel function is stored before the thread starts, so Stop can always reach it. The
  // daemon runs from construction until Stop or destruction.
  explicit Running(std::unique_ptr<daemon::Daemon> d) : d_(std::move(d)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // result_ is written only by this thread and read in Stop only after join, so the two never
    // touch it at once.
    thread_ = std::thread([this, ctx] { result_ = d_->Run(ctx); });
  }
  ~Running() { Stop(); }
  // Stop can be called more than once: later calls find the thread joined and return the stored
  // result again. The destructor calls it, so a daemon is cancelled and joined even when an
  // assertion returns early.
  base::Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  // The daemon stays reachable after Stop, which lets tests read a "Stopped" state.
  daemon::Daemon& operator*() { return *d_; }
  daemon::Daemon* operator->() { return d_.get(); }

 private:
  std::unique_ptr<daemon::Daemon> d_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
};

// Builds a config for an in-process daemon bound to the given Coord, with a fresh UDP port. Disco
// is turned off, and records go to the caller's LogLines.
daemon::Config inProcess(const Coord& coord, const std::filesystem::path& state, const std::string& name,
                         LogLines& log) {
  daemon::Config cfg;
  cfg.CoordURL = coord.url();
  cfg.AuthKey = kAuthKey;
  cfg.StateDir = state.string();
  cfg.Hostname = name;
  cfg.ListenPort = static_cast<uint16_t>(testing::FreeUdpPort());
  cfg.DisableDisco = true;
  cfg.Logger = log.logger();
  return cfg;
}

// On failure this records a non-fatal test failure with the error text and returns nullptr.
std::unique_ptr<daemon::Daemon> mustNew(daemon::Config cfg) {
  auto d = daemon::Daemon::New(std::move(cfg));
  EXPECT_TRUE(d) << d.error().text();
  return d ? std::move(*d) : nullptr;
}

TEST(MeshTest, NodesRegisterAndLearnOfJoinersThroughTheLongPoll) {
  Coord coord;
  Node a(coord, "alpha"), b(coord, "bravo");
  ASSERT_TRUE(a.proc().WaitForStderr("msg=\"mesh up\"")) << a.proc().Stderr();
  ASSERT_TRUE(b.proc().WaitForStderr("msg=\"mesh up\"")) << b.proc().Stderr();
  // Alpha first reports peers=1 once bravo is in its map, which proves both registered before the
  // joiner arrives.
  ASSERT_TRUE(testing::WaitUntil([&] { return a.proc().Stderr().find("peers=1") != std::string::npos; }))
      << a.proc().Stderr();

  // Identity and session survive in the state directory after the first registration.
  EXPECT_EQ(testing::ReadFile(a.state() / "node.key").size(), 44u);
  EXPECT_FALSE(testing::ReadFile(a.state() / "node.id").empty());
  EXPECT_FALSE(testing::ReadFile(a.state() / "session.token").empty());

  // A third node joins; the others hear of it while their polls are held open (the
  // server would otherwise answer only after 55 s).
  const auto joined = std::chrono::steady_clock::now();
  // Created after a timestamp, so the time printed below measures how long the others take to
  // learn of it.
  Node c(coord, "charlie");
  ASSERT_TRUE(c.proc().WaitForStderr("msg=\"mesh up\"")) << c.proc().Stderr();
  for (Node* n : {&a, &b}) {
    // Twenty seconds is well under the server's 55 s poll timeout, so a netmap update inside it
    // came from the held poll and not from a timeout.
    ASSERT_TRUE(n->proc().WaitForStderr("msg=\"netmap updated\"", seconds(20))) << n->proc().Stderr();
    // An earlier "netmap updated" line may carry the old peer count, so the stderr is polled until
    // one line shows two peers.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return std::regex_search(n->proc().Stderr(), std::regex("netmap updated\" version=\\d+ peers=2"));
    }));
  }
  // Printed for information only; no bound is asserted on this time.
  std::cerr << "joiner seen by both peers after "
            << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - joined).count()
            << " ms\n";
  EXPECT_NE(c.proc().Stderr().find("peers=2"), std::string::npos);
  // The stub engine logs a reconfiguration when a new map reaches it.
  EXPECT_NE(a.proc().Stderr().find("msg=\"wg stub: reconfigured\""), std::string::npos);

  // A stop signal ends the daemon cleanly.
  EXPECT_EQ(a.proc().Stop(), 0) << a.proc().Stderr();
}

TEST(MeshTest, StopSignalRunsTheShutdownInReverseOrder) {
  Coord coord;
  // A free UDP port serves as the DNS listen address, so the exit node's DNS server can bind
  // without clashing.
  const int dnsPort = testing::FreeUdpPort();
  Node exit(coord, "exit1", {"-role", "exit", "-enable-nat", "-dns-addr", "127.0.0.1:" + std::to_string(dnsPort)});
  // Waiting for the last startup step makes sure the whole startup ran before the stop signal is
  // sent.
  ASSERT_TRUE(exit.proc().WaitForStderr("exit NAT enabled")) << exit.proc().Stderr();
  ASSERT_EQ(exit.proc().Stop(), 0) << exit.proc().Stderr();
  const std::string log = exit.proc().Stderr();
  const std::vector<std::string> order = {"wg stub: interface up", "VerirAZO server listening", "msg=\"mesh up\"",
                                          "exit NAT disabled", "wg stub: interface down"};
  size_t at = 0;
  // Each step is searched from where the previous one was found, so a step that appears only
  // earlier counts as missing. Startup steps come first, then NAT is disabled before the interface
  // goes down, the reverse of how they were set up.
  for (const auto& step : order) {
    size_t next = log.find(step, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = next;
  }
}

TEST(MeshTest, ExitChosenByNameOrAddressIsKeptAndInForceAfterRestart) {
  Coord coord;
  Node exitNode(coord, "exit1", {"-role", "exit", "-enable-nat"});
  ASSERT_TRUE(exitNode.proc().WaitForStderr("msg=\"mesh up\"")) << exitNode.proc().Stderr();

  testing::TempDir dir;
  LogLines log;
  // A single stub engine is handed to both in-process daemons below; its logger drops every
  // record.
  auto engine = wgengine::NewStub(base::Logger([](std::string_view) {}, base::Level::kError));
  std::string exitIP;
  {
    auto cfg = inProcess(coord, dir.path(), "client", log);
    cfg.Engine = engine;
    Running d(mustNew(cfg));
    // The only peer is the exit node, so its entry gives the mesh IP used below.
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto st = d->Status();
      return st.Peers && st.Peers->size() == 1;
    })) << log.all();
    auto st = d->Status();
    EXPECT_EQ(st.State, "Running");
    exitIP = (*st.Peers)[0].MeshIP;
    EXPECT_EQ(st.ActiveExit, "");

    // The exit is chosen once by hostname and, after clearing, once by mesh IP; both resolve to
    // "exit1", and the peer's path type becomes "exit".
    ASSERT_TRUE(d->SetExit("exit1"));
    EXPECT_EQ(d->Status().ActiveExit, "exit1");
    EXPECT_EQ((*d->Status().Peers)[0].PathType, "exit");
    ASSERT_TRUE(d->ClearExit());
    EXPECT_EQ(d->Status().ActiveExit, "");
    ASSERT_TRUE(d->SetExit(exitIP));
    EXPECT_EQ(d->Status().ActiveExit, "exit1");
    // "client" is this daemon's own hostname and not an exit node, so it is refused with text that
    // points to the exit list.
    auto bad = d->SetExit("client");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no exit node matching \"client\" (use `qmr exit list`)");
    // Stopping cancels the run context, so Run returns a cancellation error and the state becomes
    // Stopped.
    EXPECT_TRUE(d.Stop().error().Is(base::ErrorKind::kCanceled));
    EXPECT_EQ(d->Status().State, "Stopped");
  }
  // The file holds the mesh IP, which was the argument of the last successful SetExit.
  EXPECT_EQ(testing::ReadFile(dir.path() / "preferred-exit"), exitIP);

  // A new daemon on the same state routes through the exit from its first map on.
  auto cfg = inProcess(coord, dir.path(), "client", log);
  cfg.Engine = engine;
  // This reuses the same LogLines, so the log now holds records from both daemons.
  Running d(mustNew(cfg));
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Status().ActiveExit == "exit1"; })) << log.all();

  // The same through a qmrd process: with the kill switch on, the policy of its first map
  // is already armed for the remembered exit.
  Node client(coord, "client2", {"-kill-switch"}, "exit1");
  ASSERT_TRUE(client.proc().WaitForStderr("msg=\"mesh up\"")) << client.proc().Stderr();
  EXPECT_NE(client.proc().Stderr().find("msg=\"killswitch: policy applied (stub)\" enabled=true"), std::string::npos)
      << client.proc().Stderr();
  EXPECT_NE(exitNode.proc().Stderr().find("exit NAT enabled"), std::string::npos);
}

TEST(MeshTest, RefusingServerBacksOffWhileTheStateStaysStarting) {
  Coord coord("another-key-0002");  // refuses our key with 401
  testing::TempDir dir;
  LogLines log;
  Running d(mustNew(inProcess(coord, dir.path(), "refused", log)));
  // The back-off doubles from 1 s to 2 s to 4 s. Each value must appear exactly once, and the
  // state stays Starting because no map ever arrives.
  for (const char* b : {"backoff=1s", "backoff=2s", "backoff=4s"}) {
    ASSERT_TRUE(testing::WaitUntil([&] { return log.count(b) == 1; }, seconds(30))) << log.all();
    EXPECT_EQ(d->Status().State, "Starting");
  }
  EXPECT_NE(log.all().find("msg=\"control session ended, retrying\" err=\"coord error invalid_auth_key (401)"),
            std::string::npos)
      << log.all();
  // A refused registration leaves no session token behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session.token"));
  // Stopping during a back-off wait ends it at once with the cancellation.
  auto result = d.Stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(d->Status().State, "Stopped");
}

TEST(MeshTest, StateStaysRunningWhileRetryingAfterAMap) {
  // Held through a pointer so the server can be destroyed partway through the test.
  auto coord = std::make_unique<Coord>();
  testing::TempDir dir;
  LogLines log;
  Running d(mustNew(inProcess(*coord, dir.path(), "lonely", log)));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.count("msg=\"mesh up\"") == 1; })) << log.all();
  const auto before = d->Status();
  // A non-zero version shows that a map was received before the server goes away.
  ASSERT_NE(before.Version, 0u);
  coord.reset();  // the server goes away during the long poll
  ASSERT_TRUE(testing::WaitUntil([&] { return log.count("control session ended, retrying") >= 1; })) << log.all();
  auto st = d->Status();
  // Once a map has been received, losing the server keeps the state Running, along with that map's
  // version and self address.
  EXPECT_EQ(st.State, "Running");
  EXPECT_EQ(st.Version, before.Version);
  EXPECT_EQ(st.Self.MeshIP, before.Self.MeshIP);
}

TEST(MeshTest, WindowsProfileInstallsTheTunnelBeforeTheExitNAT) {
  testing::StandIns tools;
  tools.PutFirstOnPath();
  tools.On("powershell.exe", {"Find-NetRoute"}, {.out = "12|192.168.1.1\n"});
  testing::TempDir programData;
  // ProgramData points at a temporary directory for the Windows profile's files; it is cleared
  // again after the daemon stops.
  setenv("ProgramData", programData.str().c_str(), 1);

  Coord coord;
  testing::TempDir dir;
  LogLines log;
  auto cfg = inProcess(coord, dir.path(), "winexit", log);
  cfg.Profile = "windows";
  cfg.Role = "exit";
  cfg.EnableNAT = true;
  cfg.Engine = wgengine::New(log.logger());
  {
    Running d(mustNew(cfg));
    ASSERT_TRUE(testing::WaitUntil([&] { return log.count("exit NAT enabled (Windows/WinNAT)") == 1; })) << log.all();
    EXPECT_TRUE(d.Stop().error().Is(base::ErrorKind::kCanceled));
  }
  unsetenv("ProgramData");

  auto lines = tools.Lines();
  // Returns lines.size() when the needle is not found, so the ASSERT_LT checks below also prove
  // presence.
  auto find = [&](const std::string& needle, size_t from) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  };
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const size_t install = find("wireguard.exe /installtunnelservice", 0);
  const size_t natOn = find("New-NetNat -Name 'QuimbrelMesh' -InternalIPInterfaceAddressPrefix '100.64.0.0/10'", 0);
  // NAT removal is searched after the NAT setup, and uninstall after that, so the checks below
  // require install, NAT on, NAT off and uninstall in that order.
  const size_t natOff = find("Remove-NetNat", natOn + 1);
  const size_t uninstall = find("wireguard.exe /uninstalltunnelservice qmr0", natOff);
  ASSERT_LT(install, natOn) << all;
  ASSERT_LT(natOn, lines.size()) << all;
  // The NAT setup line must also look up the qmr0 adapter, which only exists once the tunnel is
  // installed.
  EXPECT_NE(lines[natOn].find("Get-NetAdapter -Name 'qmr0'"), std::string::npos) << lines[natOn];
  ASSERT_LT(natOff, lines.size()) << all;
  EXPECT_LT(uninstall, lines.size()) << all;
}

}  // namespace
}  // namespace qmr
