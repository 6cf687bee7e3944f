/*
 * Drives the local HTTP API end to end. Each test starts a RunningServer on a socket inside a
 * fresh TempDir, sends requests with curl through Curl, and checks status codes, headers, bodies
 * and the socket file itself. The backend is either a real Daemon built by NewTestDaemon or a
 * FixedBackend, whose status and SetExit delay the test sets. The tests cover routing and method
 * rules, JSON escaping, the header size limit, shutdown while a request is in progress, socket
 * file modes and takeover rules, and refusal by peer credentials.
 */
#include "daemon/localapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "daemon/daemon.h"
#include "harness.h"

namespace qmr::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The daemon is only built, never run; EXPECT rather than ASSERT lets it return nullptr, which the
// caller's ASSERT_TRUE catches.
std::unique_ptr<Daemon> NewTestDaemon(const TempDir& dir) {
  Config cfg;
  cfg.CoordURL = "http://127.0.0.1:9";
  cfg.StateDir = (dir.path() / "state").string();
  auto d = Daemon::New(std::move(cfg));
  EXPECT_TRUE(d) << d.error().text();
  return d ? std::move(*d) : nullptr;
}

// FixedBackend answers with a status given by the test; SetExit can be made slow.
class FixedBackend : public LocalBackend {
 public:
  // FixedBackend's Resolve always finds nothing and ClearExit always succeeds.
  daemon::Status Status() const override { return status; }
  base::Status SetExit(const std::string&) override {
    entered = true;
    std::this_thread::sleep_for(delay);
    return base::Ok();
  }
  base::Status ClearExit() override { return base::Ok(); }
  std::optional<netaddr::Addr> Resolve(const std::string&) const override { return std::nullopt; }

  daemon::Status status;
  std::chrono::milliseconds delay{0};
  // Atomic because SetExit runs on a server thread while the test polls this flag.
  std::atomic<bool> entered = false;
};

class LocalAPITest : public ::testing::Test {
 protected:
  // The run directory does not exist yet, so the server must create it; SocketFileRules checks the
  // mode it gets.
  std::string Socket() const { return (dir_.path() / "run" / "qmrd.sock").string(); }
  TempDir dir_;
};

TEST_F(LocalAPITest, RoutesStatusCodesAndBodies) {
  auto d = NewTestDaemon(dir_);
  ASSERT_TRUE(d);
  RunningServer server(Socket());
  server.Start(NewLocalAPI(*d, Socket()));

  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::string weird = "\"café\" <1>";
  // The expected 400 body is taken from the daemon itself, so the case below can compare exactly;
  // the ASSERT checks the non-ASCII text survives in it.
  const std::string weirdErr = d->SetExit(weird).error().text();
  ASSERT_NE(weirdErr.find("café"), std::string::npos);
  struct Case {
    std::vector<std::string> curl;
    std::string target;
    int status;
    std::string type;
    std::string body;  // exact when the route's body is text
    std::string allow;
  };
  // An empty type or allow expects the header to be absent, since operator[] on the map yields ""
  // for a missing name. A GET to exit/use is a 404, not a 405. The second exit/use case
  // percent-encodes weird and adds name=second; its body matching weirdErr shows only the first
  // name is used. The POST body sent to exit/clear is ignored and the 204 carries no content type.
  const Case cases[] = {
      {{}, "/index.html", 404, text, "404 page not found\n", ""},
      {{}, "/localapi/exit/use", 404, text, "404 page not found\n", ""},
      {{"-X", "POST"}, "/localapi/status", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {{"-X", "DELETE"}, "/", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {{"-X", "PUT"}, "/localapi/exit/clear", 405, text, "Method Not Allowed\n", "GET, HEAD, POST"},
      {{"-X", "POST"}, "/localapi/exit/use", 400, text, "no exit node matching \"\" (use `qmr exit list`)\n", ""},
      {{"-X", "POST"}, "/localapi/exit/use?name=%22caf%C3%A9%22+%3C1%3E&name=second", 400, text, weirdErr + "\n", ""},
      {{"-X", "POST", "-d", "ignored"}, "/localapi/exit/clear", 204, "", "", ""},
      {{}, "/localapi/resolve?name=laptop.alice.qmr.internal", 404, text, "NXDOMAIN\n", ""},
  };
  for (const auto& c : cases) {
    auto a = Curl(Socket(), c.curl, c.target);
    // Placed after Curl, but still tags every expectation that follows in this iteration.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(a.status, c.status) << a.curlErr;
    EXPECT_EQ(a.headers["content-type"], c.type);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers["allow"], c.allow);
  }

  auto root = Curl(Socket(), {}, "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers["content-type"], html);
  EXPECT_NE(root.body.find("<title>Quimbrel Mesh</title>"), std::string::npos);
  // /gui serves the same page as the root.
  EXPECT_EQ(Curl(Socket(), {}, "/gui").body, root.body);
  auto privacy = Curl(Socket(), {}, "/privacy");
  EXPECT_EQ(privacy.status, 200);
  EXPECT_EQ(privacy.headers["content-type"], html);
  EXPECT_NE(privacy.body.find("Location Privacy"), std::string::npos);

  auto st = Curl(Socket(), {}, "/localapi/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers["content-type"], "application/json");
  // The body is the JSON followed by exactly one newline; the last check below compares it byte
  // for byte with ToJSON plus "\n".
  ASSERT_TRUE(st.body.ends_with("}\n"));
  daemon::Status decoded;
  ASSERT_TRUE(FromJSON(st.body, &decoded));
  EXPECT_EQ(decoded.CoordURL, "http://127.0.0.1:9");
  EXPECT_EQ(st.body, ToJSON(d->Status()) + "\n");

  auto head = Curl(Socket(), {"-I"}, "/localapi/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "application/json");
  // HEAD reports the content length of the GET body while sending no body.
  EXPECT_EQ(head.headers["content-length"], std::to_string(st.body.size()));
  EXPECT_EQ(head.body, "");

  // Stop returns what Serve returned; a true status means the server shut down cleanly.
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(fs::exists(Socket())) << "the socket file is removed after shutdown";
}

TEST_F(LocalAPITest, StatusJSONEscapesMarkup) {
  auto backend = std::make_shared<FixedBackend>();
  PeerStatus p;
  p.Name = "<b>&co";
  backend->status.Peers = std::vector<PeerStatus>{p};
  RunningServer server(Socket());
  server.Start(LocalAPI(backend, Socket(), base::DefaultLogger()));
  auto a = Curl(Socket(), {}, "/localapi/status");
  EXPECT_NE(a.body.find(R"("name":"\u003cb\u003e\u0026co")"), std::string::npos) << a.body;
}

TEST_F(LocalAPITest, OversizedHeaderIsRefusedAndServerCarriesOn) {
  auto backend = std::make_shared<FixedBackend>();
  RunningServer server(Socket());
  server.Start(LocalAPI(backend, Socket(), base::DefaultLogger()));
  // A 20000-byte header gets 431; the next plain request still getting 200 shows the server keeps
  // accepting.
  auto big = Curl(Socket(), {"-H", "X-Big: " + std::string(20000, 'a')}, "/localapi/status");
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(Curl(Socket(), {}, "/localapi/status").status, 200);
}

TEST_F(LocalAPITest, ShutdownLetsARequestInProgressFinish) {
  auto backend = std::make_shared<FixedBackend>();
  // The 700 ms sleep in SetExit keeps the request open while Stop runs.
  backend->delay = std::chrono::milliseconds(700);
  RunningServer server(Socket());
  server.Start(LocalAPI(backend, Socket(), base::DefaultLogger()));
  auto slow = std::async(std::launch::async, [&] { return Curl(Socket(), {"-X", "POST"}, "/localapi/exit/use?name=x"); });
  // Waiting for entered ensures Stop begins only once the handler is inside SetExit.
  ASSERT_TRUE(testing::WaitUntil([&] { return backend->entered.load(); }));
  EXPECT_TRUE(server.Stop());
  // The request still completes with 204 after Stop returned, and afterwards nothing listens on
  // the path.
  EXPECT_EQ(slow.get().status, 204);
  EXPECT_FALSE(RunningServer::Connectable(Socket()));
}

TEST_F(LocalAPITest, SocketFileRules) {
  auto backend = std::make_shared<FixedBackend>();
  const std::string path = Socket();

  // A fresh directory is private and so is the socket.
  {
    RunningServer server(path);
    server.Start(LocalAPI(backend, path, base::DefaultLogger()));
    struct stat st{};
    ASSERT_EQ(::stat((dir_.path() / "run").c_str(), &st), 0);
    // The server creates the run directory 0700 and the socket 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server must not take over a live socket.
    auto second = LocalAPI(backend, path, base::DefaultLogger()).Serve(base::Context::Background());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("in use"), std::string::npos) << second.error().text();
    EXPECT_TRUE(RunningServer::Connectable(path));
  }

  // A socket file left behind with nobody listening is replaced.
  {
    auto l = listenLocal(path);
    ASSERT_TRUE(l);
    // Closing the fd leaves a stale socket file with nobody listening, which the next server
    // replaces.
    l->fd.Reset();  // the listener is gone, its file stays
    ASSERT_TRUE(fs::exists(path));
    RunningServer server(path);
    server.Start(LocalAPI(backend, path, base::DefaultLogger()));
    EXPECT_EQ(Curl(path, {}, "/localapi/status").status, 200);
  }

  // Anything that is not a socket is left alone.
  testing::WriteFile(path, "keep me");
  // A regular file at the path is refused as "not a socket" and its content is not touched.
  auto s = LocalAPI(backend, path, base::DefaultLogger()).Serve(base::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("not a socket"), std::string::npos) << s.error().text();
  EXPECT_EQ(testing::ReadFile(path), "keep me");

  // Paths that cannot be used are refused before anything is opened.
  auto pipe = LocalAPI(backend, R"(\\.\pipe\)", base::DefaultLogger()).Serve(base::Context::Background());
  ASSERT_FALSE(pipe);
  // The expected message quotes the path, doubling each backslash.
  EXPECT_EQ(pipe.error().text(), R"(invalid Windows named-pipe path "\\\\.\\pipe\\" (want \\.\pipe\<name>))");
  // 5 + 200 = 205 bytes, over the 107-byte limit (sun_path holds 108 including the terminating
  // zero).
  auto longPath = LocalAPI(backend, "/tmp/" + std::string(200, 'x'), base::DefaultLogger()).Serve(base::Context::Background());
  ASSERT_FALSE(longPath);
  EXPECT_NE(longPath.error().text().find("longer than 107 bytes"), std::string::npos);
}

// Another user must not get an answer even where the file modes would let it connect:
// the peer credentials decide.
TEST_F(LocalAPITest, OtherUsersAreRefused) {
  // Only root can run setpriv to make curl connect as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The log and its mutex are shared pointers because the recording logger is copied into the
  // server and called from its threads.
  auto log = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  base::Logger recording(
      [log, mu](std::string_view line) {
        std::lock_guard lock(*mu);
        log->emplace_back(line);
      },
      base::Level::kInfo);
  // Counts refusal lines naming uid 65534, the uid the test expects for the client run as nobody.
  auto refusals = [&] {
    std::lock_guard lock(*mu);
    return std::count_if(log->begin(), log->end(), [](const std::string& l) {
      return l.find("msg=\"local api connection refused\"") != std::string::npos &&
             l.find("uid 65534") != std::string::npos;
    });
  };
  auto backend = std::make_shared<FixedBackend>();
  RunningServer server(Socket());
  server.Start(LocalAPI(backend, Socket(), recording));
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

  // With the modes as made, the private directory keeps the other user out.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  auto blocked = Curl(Socket(), {}, "/localapi/status", asNobody);
  EXPECT_EQ(blocked.status, 0);
  EXPECT_EQ(blocked.curlExit, 7) << blocked.curlErr;  // could not connect
  EXPECT_EQ(refusals(), 0);

  // Opened wide on purpose, the connection gets through the file modes and is closed
  // unanswered because of its credentials.
  fs::permissions(dir_.path() / "run", fs::perms::owner_all | fs::perms::others_exec);
  // With run and the socket opened to others, connect succeeds, so only the peer-credential check
  // can refuse the request.
  fs::permissions(Socket(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                fs::perms::others_write);
  auto refused = Curl(Socket(), {}, "/localapi/status", asNobody);
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_NE(refused.curlExit, 0) << refused.curlErr;
  // Polled, since the refusal may be logged after curl has already exited.
  EXPECT_TRUE(testing::WaitUntil([&] { return refusals() == 1; }));

  // The owner (root here) is still served.
  EXPECT_EQ(Curl(Socket(), {}, "/localapi/status").status, 200);
}

}  // namespace
}  // namespace qmr::daemon
