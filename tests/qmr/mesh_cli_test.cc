// qmr against real daemons: a qmr-coord, an exit node and a plain node, both qmrd with
// the stub engine, and qmr and curl talking to the plain node's socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "daemon/status.h"
#include "localapi/harness.h"
#include "support/support.h"

namespace qmr {
namespace {

using testing::Process;
using testing::TempDir;

// The same key goes to the coordinator and to each node through -authkey.
constexpr char kAuthKey[] = "cli-e2e-key-0001";

class MeshCLITest : public ::testing::Test {
 protected:
  // Starts the coordinator on a free TCP port and waits for its listening line before starting the
  // exit node and the laptop. Then waits up to 30 s until the laptop reports Running with exactly
  // one peer that has a mesh IP; the tests take that peer, via Peers->front(), as the exit node.
  void SetUp() override {
    int port = testing::FreeTcpPort();
    coordURL_ = "http://127.0.0.1:" + std::to_string(port);
    coord_ = std::make_unique<Process>(Process::Options{
        .argv = {testing::BinaryPath("qmr-coord"), "-listen", "127.0.0.1:" + std::to_string(port), "-data",
                 (dir_.path() / "coord").string(), "-authkey", kAuthKey}});
    ASSERT_TRUE(coord_->WaitForStderr("qmr-coord listening")) << coord_->Stderr();
    exit_ = StartNode("exit-a", {"-role", "exit"});
    laptop_ = StartNode("laptop", {});
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          auto st = Status();
          return st.State == "Running" && st.Peers && st.Peers->size() == 1 && !st.Peers->front().MeshIP.empty();
        },
        std::chrono::seconds(30)))
        << laptop_->Stderr();
  }

  std::unique_ptr<Process> StartNode(const std::string& name, std::vector<std::string> extra) {
    auto state = dir_.path() / name;
    // Each node has its own state directory, a free UDP port, a separate DNS port and a socket
    // inside its state directory; the stub engine is used.
    std::vector<std::string> argv = {testing::BinaryPath("qmrd"), "-engine", "stub", "-coord", coordURL_,
                                     "-authkey", kAuthKey, "-state", state.string(), "-hostname", name,
                                     "-port", std::to_string(testing::FreeUdpPort()),
                                     "-dns-addr", "127.0.0.1:" + std::to_string(testing::FreeUdpPort()),
                                     "-socket", (state / "qmrd.sock").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // QMR_COORD and QMR_AUTHKEY are unset so the daemon sees only the flag values.
    return std::make_unique<Process>(Process::Options{.argv = argv, .unset_env = {"QMR_COORD", "QMR_AUTHKEY"}});
  }

  std::string Socket() const { return (dir_.path() / "laptop" / "qmrd.sock").string(); }

  testing::RunResult Qmr(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Process::Options o;
    o.argv = {testing::BinaryPath("qmr")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Locale variables are cleared so output is English unless a test passes LANG or QMR_LANG.
    o.unset_env = {"QMR_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    // emplace does not replace a QMR_SOCKET the caller already set; by default every call talks to
    // the laptop.
    env.emplace("QMR_SOCKET", Socket());
    o.env = env;
    return testing::RunProgram(o);
  }

  daemon::Status Status() {
    daemon::Status st;
    auto r = Qmr({"status", "--json"});
    // Any failure yields an empty Status, whose State is not "Running", so WaitUntil predicates
    // simply keep polling.
    if (r.status != 0 || !daemon::FromJSON(r.out, &st)) return {};
    return st;
  }

  TempDir dir_;
  std::string coordURL_;
  std::unique_ptr<Process> coord_, exit_, laptop_;
};

TEST_F(MeshCLITest, CommandsAgainstARunningDaemon) {
  daemon::Status st = Status();
  // SetUp waited for exactly one peer, so front() is the exit node.
  const auto exitPeer = st.Peers->front();
  EXPECT_EQ(exitPeer.Name, "exit-a");
  EXPECT_EQ(exitPeer.Role, "exit");

  auto r = Qmr({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("State:   Running\nCoord:   " + coordURL_ + "\nSelf:    " + st.Self.MeshIP +
                                "  laptop  (" + st.Self.KeyShort + ")\n"))
      << r.out;
  EXPECT_NE(r.out.find("\nNetmap:  v" + std::to_string(st.Version) + ", 1 peer\n\nMESH IP"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n" + exitPeer.MeshIP), std::string::npos) << r.out;

  r = Qmr({"exit", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(exitPeer.MeshIP + "  exit-a  yes"), std::string::npos) << r.out;

  r = Qmr({"exit", "use", "exit-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Now routing all traffic through exit \"exit-a\".\n");
  EXPECT_TRUE(testing::WaitUntil([&] { return Status().ActiveExit == "exit-a"; }));
  EXPECT_NE(Qmr({"exit", "list"}).out.find("← in use"), std::string::npos);

  r = Qmr({"exit", "clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Direct egress resumed (no exit node).\n");
  EXPECT_EQ(Status().ActiveExit, "");

  // An exit chosen by mesh IP is still recorded in ActiveExit under the peer's name.
  r = Qmr({"exit", "use", exitPeer.MeshIP});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Now routing all traffic through exit \"" + exitPeer.MeshIP + "\".\n");
  EXPECT_EQ(Status().ActiveExit, "exit-a");
  // "exit none" clears the exit like "exit clear".
  EXPECT_EQ(Qmr({"exit", "none"}).status, 0);
  EXPECT_EQ(Status().ActiveExit, "");

  r = Qmr({"exit", "use", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qmr: no exit node matching \"ghost\" (use `qmr exit list`)\n");
  // The laptop itself, a plain node, cannot be chosen as an exit.
  r = Qmr({"exit", "use", "laptop"});
  EXPECT_EQ(r.status, 1) << "a plain node is no exit";

  r = Qmr({"dns", "nobody.mesh.qmr.internal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qmr: nobody.mesh.qmr.internal not found\n");
  // Lookup ignores case and accepts a trailing dot.
  r = Qmr({"dns", "EXIT-A.mesh.qmr.internal."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, exitPeer.MeshIP + "\n");

  // LANG alone selects Japanese output; QMR_LANG as zh_CN.UTF-8 selects Chinese.
  auto ja = Qmr({"status"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_TRUE(ja.out.starts_with("状態： Running\n")) << ja.out;
  EXPECT_NE(ja.out.find("ネットマップ： v" + std::to_string(st.Version) + "、1 ピア"), std::string::npos) << ja.out;
  auto zh = Qmr({"exit", "list"}, {{"LANG", "ja_JP.UTF-8"}, {"QMR_LANG", "zh-Hans"}});
  EXPECT_EQ(zh.status, 0);
  auto zhStatus = Qmr({"status"}, {{"QMR_LANG", "zh_CN.UTF-8"}});
  EXPECT_TRUE(zhStatus.out.starts_with("状态： Running\n")) << zhStatus.out;
  EXPECT_NE(zhStatus.out.find("出口： 无（直连出网）"), std::string::npos) << zhStatus.out;
}

TEST_F(MeshCLITest, CurlSeesTheWireRules) {
  auto st = daemon::Curl(Socket(), {}, "/localapi/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers["content-type"], "application/json");
  EXPECT_TRUE(st.body.ends_with("}\n"));
  auto head = daemon::Curl(Socket(), {"-I"}, "/localapi/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto missing = daemon::Curl(Socket(), {}, "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrong = daemon::Curl(Socket(), {"-X", "DELETE"}, "/localapi/exit/use");
  EXPECT_EQ(wrong.status, 405);
  // Against the real daemon exit/use lists GET, HEAD and POST as allowed.
  EXPECT_EQ(wrong.headers["allow"], "GET, HEAD, POST");
  auto bad = daemon::Curl(Socket(), {"-X", "POST"}, "/localapi/exit/use?name=%3Cnone%3E");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "no exit node matching \"<none>\" (use `qmr exit list`)\n");
}

}  // namespace
}  // namespace qmr
