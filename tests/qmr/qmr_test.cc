// The qmr program against the real local API server: texts, tables, JSON, languages
// and exit statuses. The status comes from a fixed record where exact layouts are
// checked, and from a real Daemon where the daemon's own answers matter.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "daemon/daemon.h"
#include "localapi/harness.h"

namespace qmr {
namespace {

using daemon::PeerStatus;
using testing::TempDir;

// Top-level usage text. The no-argument, help and unknown-command cases below compare stderr
// against it byte for byte, so any change to the program's usage output must be mirrored here.
const std::string kUsage =
    "qmr — Quimbrel Mesh CLI\n"
    "\n"
    "Usage:\n"
    "  qmr status [--json]     show mesh state and peers\n"
    "  qmr exit list           list available exit nodes\n"
    "  qmr version             print version\n"
    "\n"
    "The daemon (qmrd) must be running. Socket: $QMR_SOCKET or <config>/qmrnet/qmrd.sock\n";

// Backend for the local API that serves whatever status the test stores and records exit changes
// instead of acting on them. Each SetExit call appends the requested name to exits, and each
// ClearExit appends an empty string, so a test can read every request in order. The mutex guards
// status and exits, which the API server reaches while the test thread inspects them.
class FixedBackend : public daemon::LocalBackend {
 public:
  daemon::Status Status() const override {
    std::lock_guard lock(mu);
    return status;
  }
  base::Status SetExit(const std::string& name) override {
    std::lock_guard lock(mu);
    exits.push_back(name);
    return base::Ok();
  }
  base::Status ClearExit() override {
    std::lock_guard lock(mu);
    exits.push_back("");
    return base::Ok();
  }
  // Every lookup misses.
  std::optional<netaddr::Addr> Resolve(const std::string&) const override { return std::nullopt; }

  mutable std::mutex mu;
  daemon::Status status;
  std::vector<std::string> exits;
};

// Status used by most cases: one own node, an online exit peer that is also the active exit, and
// an offline plain peer. The kill switch is armed and a DNS address is set, so every optional line
// of the text layout is present.
daemon::Status SampleStatus() {
  daemon::Status st;
  st.State = "Running";
  st.CoordURL = "http://coord.test:8080";
  st.Version = 7;
  st.Self = {"self", "100.64.0.1", "SELFKEY1…", "plain", true, "-"};
  // Peer fields follow the printed columns: name, mesh IP, key, role, online, path. The second
  // peer's longer address sets the MESH IP column width below.
  st.Peers = std::vector<PeerStatus>{{"exit-a", "100.64.0.2", "EXITKEYA…", "exit", true, "exit"},
                                     {"laptop", "100.64.0.10", "LAPTOP00…", "plain", false, "-"}};
  st.ActiveExit = "exit-a";
  st.KillSwitch = true;
  st.DNS = "100.100.100.100";
  return st;
}

class QmrTest : public ::testing::Test {
 protected:
  // Each test starts with the sample status installed before the server begins serving on the
  // per-test socket.
  void SetUp() override {
    backend_->status = SampleStatus();
    server_.Start(daemon::LocalAPI(backend_, socket_, base::DefaultLogger()));
  }

  // Runs the qmr binary with the given arguments and waits for it. The locale variables are
  // removed, so output is English unless a case sets them. emplace adds the test socket only when
  // the caller's env has no QMR_SOCKET of its own.
  testing::RunResult Qmr(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testing::Process::Options o;
    o.argv = {testing::BinaryPath("qmr")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.unset_env = {"QMR_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    env.emplace("QMR_SOCKET", socket_);
    o.env = env;
    return testing::RunProgram(o);
  }

  TempDir dir_;
  // Declaration order matters: dir_ must exist before socket_ is built from it, and socket_ must
  // exist before server_ is constructed with it.
  std::string socket_ = (dir_.path() / "qmrd.sock").string();
  std::shared_ptr<FixedBackend> backend_ = std::make_shared<FixedBackend>();
  daemon::RunningServer server_{socket_};
};

TEST_F(QmrTest, StatusText) {
  auto r = Qmr({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "State:   Running\n"
            "Coord:   http://coord.test:8080\n"
            "Self:    100.64.0.1  self  (SELFKEY1…)\n"
            "Exit:    exit-a (all traffic routed via this exit)\n"
            "Kill sw: ARMED (fail closed)\n"
            "DNS:     100.100.100.100\n"
            "Netmap:  v7, 2 peers\n"
            "\n"
            "MESH IP      NAME    ROLE   PATH  ONLINE  KEY\n"
            "100.64.0.2   exit-a  exit   exit  yes     EXITKEYA…\n"
            "100.64.0.10  laptop  plain  -     no      LAPTOP00…\n");
  EXPECT_EQ(r.err, "");

  // No own address, no DNS, one peer, no exit: the optional lines go and the plural is singular.
  daemon::Status st = SampleStatus();
  st.Self.MeshIP.clear();
  st.DNS.clear();
  st.ActiveExit.clear();
  st.KillSwitch = false;
  st.Peers->pop_back();
  backend_->status = st;
  // A single-dash -json is not taken as the JSON flag: the expected output is still the text
  // layout.
  r = Qmr({"status", "-json"});
  EXPECT_EQ(r.out,
            "State:   Running\n"
            "Coord:   http://coord.test:8080\n"
            "Exit:    none (direct egress)\n"
            "Kill sw: off\n"
            "Netmap:  v7, 1 peer\n"
            "\n"
            "MESH IP     NAME    ROLE  PATH  ONLINE  KEY\n"
            "100.64.0.2  exit-a  exit  exit  yes     EXITKEYA…\n");
}

TEST_F(QmrTest, StatusJSON) {
  // An extra --verbose flag does not stop the JSON output.
  auto r = Qmr({"status", "--verbose", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"state\": \"Running\",\n  \"coordURL\": \"http://coord.test:8080\",\n"
                                "  \"netmapVersion\": 7,\n  \"self\": {\n    \"name\": \"self\",\n"))
      << r.out;
  EXPECT_NE(r.out.find("  \"peers\": [\n    {\n      \"name\": \"exit-a\",\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  \"dns\": \"100.100.100.100\"\n}\n")) << r.out;
  daemon::Status decoded;
  // Decoding the output and encoding it again must give the same JSON as the sample, so no field
  // is lost or changed in the round trip.
  ASSERT_TRUE(daemon::FromJSON(r.out, &decoded));
  EXPECT_EQ(daemon::ToJSON(decoded), daemon::ToJSON(SampleStatus()));

  // An empty Status has no peer list at all, which prints as null. Emplacing an empty list then
  // prints [], so the two states stay distinct.
  backend_->status = daemon::Status{};
  r = Qmr({"status", "--json"});
  EXPECT_NE(r.out.find("\n  \"peers\": null,\n"), std::string::npos) << r.out;
  backend_->status.Peers.emplace();
  r = Qmr({"status", "--json"});
  EXPECT_NE(r.out.find("\n  \"peers\": [],\n"), std::string::npos) << r.out;
}

TEST_F(QmrTest, ExitCommands) {
  auto r = Qmr({"exit", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only exit-role peers are listed, and the row whose name equals the active exit is marked.
  EXPECT_EQ(r.out,
            "MESH IP     NAME    ONLINE  ACTIVE\n"
            "100.64.0.2  exit-a  yes     ← in use\n");

  // An active exit that is not among the peers marks no row; no exit peer at all
  // keeps the header and adds the message.
  backend_->status.ActiveExit = "gone";
  EXPECT_EQ(Qmr({"exit", "list"}).out,
            "MESH IP     NAME    ONLINE  ACTIVE\n"
            "100.64.0.2  exit-a  yes     \n");
  // Removing the first peer leaves only the plain laptop, so no exit row remains and the column
  // widths fall back to the header widths plus two.
  backend_->status.Peers->erase(backend_->status.Peers->begin());
  EXPECT_EQ(Qmr({"exit", "list"}).out, "MESH IP  NAME  ONLINE  ACTIVE\nNo exit nodes available.\n");

  // The name is passed with its space intact, and any argument after it is ignored.
  r = Qmr({"exit", "use", "my exit", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Now routing all traffic through exit \"my exit\".\n");
  EXPECT_EQ(Qmr({"exit", "clear"}).out, "Direct egress resumed (no exit node).\n");
  // "none" is accepted as a second spelling of "clear"; both reach ClearExit.
  EXPECT_EQ(Qmr({"exit", "none"}).out, "Direct egress resumed (no exit node).\n");
  std::lock_guard lock(backend_->mu);
  // One recorded name for the use command, then an empty entry for each of the two clears.
  EXPECT_EQ(backend_->exits, (std::vector<std::string>{"my exit", "", ""}));
}

TEST_F(QmrTest, LanguageFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string netmapLine;
  };
  // Each case checks which environment variable decides the language. QMR_LANG beats LANG,
  // LC_MESSAGES beats LANG, and LC_ALL beats LC_MESSAGES. A zh region or script still picks
  // Chinese, and C or an unsupported language such as French falls back to English.
  const Case cases[] = {
      {{{"LANG", "ja_JP.UTF-8"}}, "ネットマップ： v7、2 ピア"},
      {{{"LANG", "ja_JP.UTF-8"}, {"QMR_LANG", "en"}}, "Netmap:  v7, 2 peers"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "网络图： v7，2 个对端"},
      {{{"LC_ALL", "zh-Hans"}, {"LC_MESSAGES", "ja"}}, "网络图： v7，2 个对端"},
      {{{"QMR_LANG", "zh_SG"}}, "网络图： v7，2 个对端"},
      {{{"LANG", "C"}}, "Netmap:  v7, 2 peers"},
      {{{"LANG", "fr_FR.UTF-8"}}, "Netmap:  v7, 2 peers"},
  };
  for (const auto& c : cases) {
    auto r = Qmr({"status"}, c.env);
    EXPECT_NE(r.out.find("\n" + c.netmapLine + "\n"), std::string::npos) << r.out;
  }
  auto ja = Qmr({"status"}, {{"LANG", "ja_JP.UTF-8"}});
  EXPECT_TRUE(ja.out.starts_with("状態： Running\n")) << ja.out;
  EXPECT_NE(ja.out.find("キルスイッチ： 有効"), std::string::npos);
  // Labels are translated, but the peer table keeps its English column headers.
  EXPECT_NE(ja.out.find("MESH IP      NAME"), std::string::npos) << "table headers stay as they are";
  auto zh = Qmr({"exit", "use", "exit-a"}, {{"QMR_LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(zh.out, "所有流量现已经由出口“exit-a”转发。\n");
}

TEST_F(QmrTest, UsageAndExitStatuses) {
  const std::string exitUsage =
      "usage:\n"
      "  qmr exit list            list available exit nodes\n"
      "  qmr exit use <name>      route all traffic through an exit node\n"
      "  qmr exit clear           resume direct egress\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Usage and help texts go to stderr, with status 2 for a misuse and 0 when help is asked for. A
  // leading --help wins over a following command, and a flag in command position counts as an
  // unknown command.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help", "status"}, 0, "", kUsage},
      {{"version"}, 0, "qmr (Quimbrel Mesh) — M1 dev build\n", ""},
      {{"bogus"}, 2, "", "qmr: unknown command \"bogus\"\n\n" + kUsage},
      {{"--json"}, 2, "", "qmr: unknown command \"--json\"\n\n" + kUsage},
      {{"exit"}, 2, "", exitUsage},
      {{"exit", "frob"}, 2, "", exitUsage},
      {{"exit", "use"}, 2, "", "usage: qmr exit use <name|mesh-ip>\n"},
      {{"dns"}, 2, "", "usage: qmr dns <name>   resolve a VerirAZO name (e.g. laptop.alice.qmr.internal)\n"},
  };
  for (const auto& c : cases) {
    auto r = Qmr(c.args);
    std::string what = base::Join(c.args, " ");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// With no socket file at the path, every command must fail with status 1 and a message starting
// "qmr: ".
TEST(Qmr, DaemonNotRunning) {
  TempDir dir;
  std::string socket = (dir.path() / "absent.sock").string();
  auto run = [&](std::vector<std::string> args) {
    testing::Process::Options o;
    o.argv = {testing::BinaryPath("qmr")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"QMR_SOCKET", socket}};
    return testing::RunProgram(o);
  };
  auto r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // status names the socket path it tried, then gives the connect error text, then ends with a
  // hint to start the daemon.
  EXPECT_TRUE(r.err.starts_with("qmr: cannot reach qmrd at " + socket + ": ")) << r.err;
  EXPECT_NE(r.err.find("no such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nis the daemon running? start it with: qmrd\n")) << r.err;

  r = run({"exit", "list"});
  EXPECT_EQ(r.status, 1);
  // exit list reports the failure without the socket path.
  EXPECT_TRUE(r.err.starts_with("qmr: cannot reach qmrd: ")) << r.err;
  for (auto args : {std::vector<std::string>{"exit", "use", "x"}, {"exit", "clear"}, {"dns", "a.b.qmr.internal"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("qmr: ")) << r.err;
  }
}

// A real Daemon behind the API: its refusals reach the user unchanged.
TEST(Qmr, DaemonAnswersBeforeTheFirstMap) {
  TempDir dir;
  daemon::Config cfg;
  // Runs against a real daemon whose coordination server cannot be reached, so it never receives a
  // network map.
  cfg.CoordURL = "http://127.0.0.1:9";
  cfg.StateDir = (dir.path() / "state").string();
  auto d = daemon::Daemon::New(std::move(cfg));
  ASSERT_TRUE(d) << d.error().text();
  std::string socket = (dir.path() / "qmrd.sock").string();
  daemon::RunningServer server(socket);
  server.Start(daemon::NewLocalAPI(**d, socket));
  auto run = [&](std::vector<std::string> args) {
    testing::Process::Options o;
    o.argv = {testing::BinaryPath("qmr")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // QMR_LANG=en pins the output to English.
    o.env = {{"QMR_SOCKET", socket}, {"QMR_LANG", "en"}};
    return testing::RunProgram(o);
  };
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Before the first map, the daemon reports Stopped, netmap version 0 and zero peers. An empty
  // peer list prints a message instead of a table.
  EXPECT_EQ(r.out,
            "State:   Stopped\n"
            "Coord:   http://127.0.0.1:9\n"
            "Exit:    none (direct egress)\n"
            "Kill sw: off\n"
            "Netmap:  v0, 0 peers\n"
            "\n"
            "No peers yet.\n");
  r = run({"exit", "use", "ghost"});
  EXPECT_EQ(r.status, 1);
  // The daemon's refusal reaches stderr with the qmr prefix and status 1.
  EXPECT_EQ(r.err, "qmr: no exit node matching \"ghost\" (use `qmr exit list`)\n");
  r = run({"exit", "clear"});
  // Clearing succeeds even when no exit is set.
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"dns", "Laptop.alice.qmr.internal."});
  EXPECT_EQ(r.status, 1);
  // The name is echoed as given, keeping its capital letter and trailing dot.
  EXPECT_EQ(r.err, "qmr: Laptop.alice.qmr.internal. not found\n");
}

}  // namespace
}  // namespace qmr
