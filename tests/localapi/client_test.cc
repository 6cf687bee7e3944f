/*
 * Tests the local API client against a unix-socket server whose handler is a Recorder. Each client
 * call becomes one HTTP request, and its method and target are recorded. Before each call the
 * tests set the canned answer, then check decoding, query escaping and error text. A last test
 * covers a missing socket file and a listener that never answers.
 */
#include "daemon/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>

#include "harness.h"

namespace qmr::daemon {
namespace {

using testing::TempDir;

// Recorder answers every request with a canned answer and keeps what it was asked.
struct Recorder {
  // The lock covers the record so that Seen on the test thread reads a consistent list while the
  // server is running.
  LocalHandler Handler() {
    return [this](const LocalRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target);
      return answer;
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  LocalResponse answer;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.StartHandler(rec_.Handler()); }
  std::string Socket() const { return server_.path(); }

  TempDir dir_;
  Recorder rec_;
  // Declared after dir_ and rec_, so the server is built after them and destroyed before them,
  // while the socket path and handler are still valid.
  RunningServer server_{(dir_.path() / "qmrd.sock").string()};
};

TEST_F(ClientTest, RequestsAndTheirAnswers) {
  rec_.answer.status = 204;
  // The name holds a space, a plus, a slash and a non-ASCII letter. The recorded target shows the
  // space as "+" and the others percent-encoded as UTF-8.
  ASSERT_TRUE(UseExit(Socket(), "my exit+1/é"));
  ASSERT_TRUE(ClearExit(Socket()));
  rec_.answer = {200, "application/json", {}, R"({"ip":"100.64.0.7"})" "\n"};
  auto ip = Resolve(Socket(), "laptop.alice.qmr.internal.");
  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(*ip, "100.64.0.7");
  // "STATE" still fills State and the unknown "extra" field is ignored.
  rec_.answer = {200, "application/json", {}, R"({"STATE":"Running","netmapVersion":3,"extra":1,"peers":[{"name":"a","Online":true}]})"};
  auto st = FetchStatus(Socket());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->State, "Running");
  EXPECT_EQ(st->Version, 3u);
  ASSERT_TRUE(st->Peers);
  EXPECT_TRUE((*st->Peers)[0].Online);

  EXPECT_EQ(rec_.Seen(), (std::vector<std::string>{
                             "POST /localapi/exit/use?name=my+exit%2B1%2F%C3%A9",
                             "POST /localapi/exit/clear",
                             "GET /localapi/resolve?name=laptop.alice.qmr.internal.",
                             "GET /localapi/status",
                         }));
}

TEST_F(ClientTest, FailuresCarryTheDaemonsText) {
  // Surrounding whitespace is trimmed from the daemon's error text.
  rec_.answer = {400, "text/plain; charset=utf-8", {}, "  no exit node matching \"x\" (use `qmr exit list`)\n"};
  auto s = UseExit(Socket(), "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no exit node matching \"x\" (use `qmr exit list`)");

  // Only the first 4096 bytes of an error body are read.
  rec_.answer = {500, "text/plain; charset=utf-8", {}, std::string(5000, 'e')};
  s = ClearExit(Socket());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().size(), 4096u);

  rec_.answer = {404, "text/plain; charset=utf-8", {}, "NXDOMAIN\n"};
  // A 404 from resolve becomes "<name> not found", with the name as given.
  auto ip = Resolve(Socket(), "Ghost.alice.qmr.internal");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().text(), "Ghost.alice.qmr.internal not found");

  // A status answered with plain text is a decoding error, whatever the status code.
  rec_.answer = {500, "text/plain; charset=utf-8", {}, "internal error\n"};
  auto st = FetchStatus(Socket());
  EXPECT_FALSE(st);
}

TEST(Client, TransportErrors) {
  TempDir dir;
  auto missing = FetchStatus((dir.path() / "nothing.sock").string());
  ASSERT_FALSE(missing);
  // A missing socket file fails with the system's error text.
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();

  // A listener that never answers: the request gives up at the client's limit.
  std::string path = (dir.path() / "silent.sock").string();
  auto l = listenLocal(path);
  ASSERT_TRUE(l);
  // With a 200 ms limit and a server that never replies, the request fails with a deadline error.
  auto r = localClient(path, std::chrono::milliseconds(200)).Do("GET", "/localapi/status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded)) << r.error().text();
}

}  // namespace
}  // namespace qmr::daemon
