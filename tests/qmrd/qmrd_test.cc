// Runs the qmrd program and checks what its start-up does with its command line,
// environment and state directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using qmr::testing::BinaryPath;
using qmr::testing::Process;
using qmr::testing::ReadFile;
using qmr::testing::RunProgram;
using qmr::testing::TempDir;

// A coordination URL nothing listens on: start-up never needs the server.
std::string DeadCoord() { return "http://127.0.0.1:" + std::to_string(qmr::testing::FreeTcpPort()); }

// Builds a qmrd command with the stub engine, an unused coordination URL and the given state
// directory, then appends the extra flags. Extra flags come last, so a repeated -coord or -state
// in a case overrides the default one, as the invalid coord and empty state cases show. The QMR_
// variables are removed so the host environment cannot supply values.
Process::Options Qmrd(const TempDir& state, std::vector<std::string> extra) {
  Process::Options o;
  o.argv = {BinaryPath("qmrd"), "-engine", "stub", "-coord", DeadCoord(), "-state", state.str()};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.unset_env = {"QMR_COORD", "QMR_AUTHKEY", "QMR_STUN", "QMR_VERIFY_KEY", "QMR_RELAY", "QMR_SOCKET"};
  return o;
}

// Each refused setting must end the process with status 1 and log its own ERROR record, without
// ever reaching the "qmrd starting" line.
TEST(QmrdStartup, RefusedConfigurationsExitOneWithTheirRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string record;  // msg and attributes as they appear on the line
  } cases[] = {
      {{"-port", "0"}, "level=ERROR msg=\"-port must be between 1 and 65535\" port=0"},
      {{"-port", "65536"}, "level=ERROR msg=\"-port must be between 1 and 65535\" port=65536"},
      {{"-magic-dns", "-tunnel-dns", "https://dns.example/dns-query"},
       "level=ERROR msg=\"-tunnel-dns must be a plain UDP resolver host[:port]; DoH URLs are not supported yet\""},
      {{"-tunnel-dns", "10.0.0.53"},
       "level=ERROR msg=\"-tunnel-dns requires -magic-dns (or -dns-addr) so a resolver can redirect DNS through the tunnel\""},
      {{"-coord", "127.0.0.1:8080"},
       "level=ERROR msg=\"init failed\" err=\"invalid coord URL \\\"127.0.0.1:8080\\\": expected http(s)://host\""},
      {{"-coord", "ftp://coord.example"},
       "level=ERROR msg=\"init failed\" err=\"invalid coord URL \\\"ftp://coord.example\\\": expected http(s)://host\""},
      {{"-coord", "http://"}, "level=ERROR msg=\"init failed\" err=\"invalid coord URL \\\"http://\\\": expected http(s)://host\""},
      {{"-role", "router"}, "level=ERROR msg=\"init failed\" err=\"invalid node role \\\"router\\\"\""},
      {{"-enable-nat"}, "level=ERROR msg=\"init failed\" err=\"enable-nat requires the exit role\""},
      {{"-role", "plain", "-enable-nat", "-advertise-routes", "10.0.0.0/24"},
       "level=ERROR msg=\"init failed\" err=\"enable-nat requires the exit role\""},
      {{"-role", "exit", "-enable-nat", "-advertise-routes", "10.0.0.0/24"},
       "level=ERROR msg=\"init failed\" err=\"advertise-routes requires the subnet-router role\""},
      {{"-state", ""}, "level=ERROR msg=\"init failed\" err=\"state directory is required\""},
      {{"-split-tunnel", "/nonexistent/rules.json"}, "level=ERROR msg=\"read split-tunnel rules\" err="},
  };
  for (const auto& c : cases) {
    TempDir state;
    auto r = RunProgram(Qmrd(state, c.args));
    EXPECT_EQ(r.status, 1) << c.record << "\n" << r.err;
    // find looks for the record anywhere on stderr, so the missing rules file case matches on its
    // err= prefix alone.
    EXPECT_NE(r.err.find(c.record), std::string::npos) << "want " << c.record << "\ngot " << r.err;
    EXPECT_EQ(r.err.find("qmrd starting"), std::string::npos);
  }
}

// A command line that cannot be parsed exits 2 with the flag usage on stderr: a non-numeric or
// negative port, an unknown flag, an unknown engine name, or a flag missing its value. -h prints
// the same usage to stderr but exits 0.
TEST(QmrdStartup, MalformedCommandLineExitsTwoAndHelpZero) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-port", "x"}, {"-port", "-1"}, {"-no-such-flag"}, {"-engine", "vm"}, {"-coord"}}) {
    TempDir state;
    auto r = RunProgram(Qmrd(state, args));
    EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage of qmrd:"), std::string::npos);
  }
  TempDir state;
  auto help = RunProgram(Qmrd(state, {"-h"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -kill-switch\n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("node role: plain | exit | subnet-router"), std::string::npos);
}

TEST(QmrdStartup, StartsLogsAndStopsCleanly) {
  TempDir parent;
  fs::path state = parent.path() / "fresh";
  Process::Options o;
  // Single dashes, double dashes and the = form are all accepted; 65535 is the top of the allowed
  // port range, and the tags value has spaces and an empty piece.
  o.argv = {BinaryPath("qmrd"), "--engine=stub", "-coord", DeadCoord(), "--state", state.string(), "-port=65535",
            "-role", "exit", "-kill-switch", "-tags", " tag:a, ,tag:b"};
  o.unset_env = {"QMR_SOCKET"};
  Process p(o);
  ASSERT_TRUE(p.WaitForStderr("msg=\"qmrd starting\"")) << p.Stderr();
  std::string err = p.Stderr();
  // The "fresh" state directory does not exist beforehand. Start-up creates it with mode 0700 and
  // writes the key file with mode 0600.
  std::string key = ReadFile(state / "node.key");
  EXPECT_EQ(key.size(), 44u);
  struct stat st;
  ASSERT_EQ(::stat((state / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The logged public key is the one derived from the stored private key: 44 base64 characters.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("msg=\"qmrd starting\" pubkey=\"([A-Za-z0-9+/]{43}=)\" state=(\\S+) socket=(\\S+)")))
      << err;
  // The log carries the public key, so it must differ from the stored private key text; the socket
  // defaults to qmrd.sock inside the state directory.
  EXPECT_NE(m[1].str(), key);
  EXPECT_EQ(m[2].str(), state.string());
  EXPECT_EQ(m[3].str(), (state / "qmrd.sock").string());
  // Tags are trimmed and the empty piece is dropped, and a warning says they are requests only.
  EXPECT_NE(err.find("level=WARN msg=\"client -tags are requests only; the coord accepts ACL tags solely from the "
                     "enrolling authkey or identity provider\" tags=\"[tag:a tag:b]\""),
            std::string::npos)
      << err;
  EXPECT_EQ(p.Stop(), 0) << p.Stderr();
}

// QMR_SOCKET sets the socket path, and a -socket flag wins over it when both are given, since the
// second run keeps the environment entry.
TEST(QmrdStartup, SocketPathFromEnvironmentAndFlag) {
  TempDir state;
  auto o = Qmrd(state, {});
  o.env["QMR_SOCKET"] = (state.path() / "env.sock").string();
  {
    // This first daemon lives only inside the block, so it has stopped before the second one
    // starts on the same state directory.
    Process p(o);
    ASSERT_TRUE(p.WaitForStderr("qmrd starting")) << p.Stderr();
    EXPECT_NE(p.Stderr().find("socket=" + (state.path() / "env.sock").string()), std::string::npos);
    EXPECT_EQ(p.Stop(), 0);
  }
  o.argv.push_back("-socket");
  o.argv.push_back((state.path() / "flag.sock").string());
  Process p(o);
  ASSERT_TRUE(p.WaitForStderr("qmrd starting")) << p.Stderr();
  EXPECT_NE(p.Stderr().find("socket=" + (state.path() / "flag.sock").string()), std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

// A key file the daemon cannot use as a device key stops start-up with status 1. The file is left
// exactly as it was rather than replaced by a new identity.
TEST(QmrdStartup, DamagedKeyStopsStartupAndIsKept) {
  TempDir state;
  const std::string zero_key(44, 'A');
  qmr::testing::WriteFile(state.path() / "node.key", zero_key);
  auto r = RunProgram(Qmrd(state, {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=ERROR msg=\"init failed\" err=\"invalid device key " + (state.path() / "node.key").string() +
                       ": refusing to replace the existing identity\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(state.path() / "node.key"), zero_key);
}

// Two daemons started together on an empty directory must end up with one identity: both log the
// same public key. Five rounds give the race several chances to show.
TEST(QmrdStartup, TwoDaemonsOnOneEmptyDirectoryAgreeOnTheKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir state;
    Process a(Qmrd(state, {}));
    Process b(Qmrd(state, {}));
    ASSERT_TRUE(a.WaitForStderr("qmrd starting")) << a.Stderr();
    ASSERT_TRUE(b.WaitForStderr("qmrd starting")) << b.Stderr();
    std::smatch ma, mb;
    std::string ea = a.Stderr(), eb = b.Stderr();
    ASSERT_TRUE(std::regex_search(ea, ma, std::regex("pubkey=(\\S+)")));
    ASSERT_TRUE(std::regex_search(eb, mb, std::regex("pubkey=(\\S+)")));
    EXPECT_EQ(ma[1].str(), mb[1].str());
    EXPECT_EQ(a.Stop(), 0) << a.Stderr();
    EXPECT_EQ(b.Stop(), 0) << b.Stderr();
  }
}

// Several stop signals in a row still give one orderly exit with status 0.
TEST(QmrdStartup, RepeatedStopSignalsEndOnce) {
  TempDir state;
  Process p(Qmrd(state, {}));
  ASSERT_TRUE(p.WaitForStderr("qmrd starting"));
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace

namespace {

// Malformed rules JSON and bad verify keys each exit 1 with their own record. A valid rules file
// and a valid key let start-up proceed, and each is announced in the log.
TEST(QmrdStartup, SplitTunnelAndVerifyKeyChecks) {
  TempDir state;
  qmr::testing::WriteFile(state.path() / "bad.json", "{not json");
  auto bad = RunProgram(Qmrd(state, {"-split-tunnel", (state.path() / "bad.json").string()}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("level=ERROR msg=\"parse split-tunnel rules\" err="), std::string::npos) << bad.err;

  qmr::testing::WriteFile(state.path() / "rules.json",
                          R"({"rules":[{"cidrs":["10.0.0.0/8","192.168.0.0/16"],"action":"direct"},)"
                          R"({"cidrs":["203.0.113.0/24"],"action":"block"},{"domains":["example.org"],"action":"direct"}]})");
  Process split(Qmrd(state, {"-split-tunnel", (state.path() / "rules.json").string()}));
  ASSERT_TRUE(split.WaitForStderr("qmrd starting")) << split.Stderr();
  EXPECT_NE(split.Stderr().find("level=INFO msg=\"split-tunnel enabled\" path=" + (state.path() / "rules.json").string() +
                                " direct=2 block=1"),
            std::string::npos)
      << split.Stderr();
  EXPECT_EQ(split.Stop(), 0);

  // Both an invalid base64 string and a key of the wrong length are refused under the same
  // message.
  for (const char* key : {"not-base64!", "AAAA"}) {
    auto r = RunProgram(Qmrd(state, {"-verify-key", key}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("level=ERROR msg=\"parse -verify-key\" err="), std::string::npos) << r.err;
  }
  // The short key's log record carries the sign package's length error.
  auto short_key = RunProgram(Qmrd(state, {"-verify-key", "AAAA"}));
  EXPECT_NE(short_key.err.find("err=\"sign: bad authority public key length\""), std::string::npos) << short_key.err;

  // A valid key is accepted and announced; it is 32 bytes of base64.
  Process p(Qmrd(state, {"-verify-key", std::string(43, 'B') + "="}));
  ASSERT_TRUE(p.WaitForStderr("qmrd starting")) << p.Stderr();
  EXPECT_NE(p.Stderr().find("level=INFO msg=\"peer credential verification enabled\""), std::string::npos);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
