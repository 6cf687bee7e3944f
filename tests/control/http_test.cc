#include "control/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "control/test_server.h"
#include "support/support.h"

namespace qmr::control {
namespace {

using namespace std::chrono_literals;
using testing::Recorded;
using testing::Reply;
using testing::TestProxy;
using testing::TestServer;

HTTPOptions direct(base::Duration limit = kDefaultTimeLimit) {
  return HTTPOptions{.timeLimit = limit, .caFile = {}, .proxy = ProxySettings{}};
}

HTTPRequest poll(const std::string& base) {
  return HTTPRequest{.method = "POST", .url = base + "/v1/poll", .contentType = "application/json", .body = "{}"};
}

TEST(HTTPClientTest, DefaultTimeLimitIsSixtySeconds) {
  EXPECT_EQ(HTTPOptions{}.timeLimit, std::chrono::seconds(60));
  EXPECT_EQ(kMaxResponseBytes, 8388608u);
}

TEST(HTTPClientTest, ReconnectsWhenTheServerClosedAnIdleConnection) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}"}; });
  HTTPClient hc(direct());
  ASSERT_TRUE(hc.Do(base::Context::Background(), poll(server.url())));
  ASSERT_TRUE(qmr::testing::WaitUntil([&] { return server.connections() == 1; }));
  server.CloseIdle();
  auto second = hc.Do(base::Context::Background(), poll(server.url()));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HTTPClientTest, ConnectionClosedByServerIsNotReused) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}", .close = true}; });
  HTTPClient hc(direct());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hc.Do(base::Context::Background(), poll(server.url())));
  EXPECT_EQ(server.connections(), 3);
}

TEST(HTTPClientTest, TimeLimitEndsASlowExchange) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}", .delay = 30s}; });
  HTTPClient hc(direct(300ms));
  const auto start = std::chrono::steady_clock::now();
  auto r = hc.Do(base::Context::Background(), poll(server.url()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "coord /v1/poll: time limit of 300ms exceeded");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(r.error().Is(base::ErrorKind::kCanceled));
  EXPECT_LT(took, 20s);  // ended by the limit, not by the server
}

TEST(HTTPClientTest, CancellingTheContextEndsAnExchangeInFlight) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}", .delay = 30s}; });
  HTTPClient hc(direct());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    qmr::testing::WaitUntil([&] { return server.requests().size() == 1; });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = hc.Do(ctx, poll(server.url()));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().text();
  EXPECT_EQ(r.error().text(), "coord /v1/poll: context canceled");
  EXPECT_LT(took, 20s);

  // A context that has already ended sends nothing.
  auto again = hc.Do(ctx, poll(server.url()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPClientTest, ContextDeadlineIsReportedAsTheContextsError) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}", .delay = 30s}; });
  HTTPClient hc(direct());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = hc.Do(ctx, poll(server.url()));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "coord /v1/poll: context deadline exceeded");
}

TEST(HTTPClientTest, TransportErrorsNameThePath) {
  const int port = qmr::testing::FreeTcpPort();
  HTTPClient hc(direct());
  auto r = hc.Do(base::Context::Background(), poll("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().text(), "coord /v1/poll: dial 127.0.0.1:")) << r.error().text();

  auto bad = hc.Do(base::Context::Background(), poll("ftp://127.0.0.1:21"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "coord /v1/poll: unsupported protocol scheme \"ftp\"");
}

class TLSTest : public ::testing::Test {
 protected:
  TLSTest()
      : cert_(testing::MakeSelfSigned("localhost")),
        server_([](const Recorded&) { return Reply{.status = 200, .body = R"({"ok":true})"}; }, &cert_) {
    qmr::testing::WriteFile(dir_.path() / "ca.pem", cert_.certPEM);
  }
  HTTPOptions withCA() const {
    return HTTPOptions{.timeLimit = 10s, .caFile = (dir_.path() / "ca.pem").string(), .proxy = ProxySettings{}};
  }
  std::string url(std::string_view host) const { return "https://" + std::string(host) + ":" + std::to_string(server_.port()); }

  qmr::testing::TempDir dir_;
  testing::SelfSigned cert_;
  TestServer server_;
};

TEST_F(TLSTest, TrustedCertificateForTheHostName) {
  HTTPClient hc(withCA());
  for (int i = 0; i < 2; ++i) {
    auto r = hc.Do(base::Context::Background(), poll(url("localhost")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, R"({"ok":true})");
  }
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(TLSTest, UntrustedOrMismatchedCertificateIsRefused) {
  HTTPClient systemRoots(direct(10s));
  auto untrusted = systemRoots.Do(base::Context::Background(), poll(url("localhost")));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::HasPrefix(untrusted.error().text(), "coord /v1/poll: tls handshake")) << untrusted.error().text();

  HTTPClient hc(withCA());
  auto mismatch = hc.Do(base::Context::Background(), poll(url("127.0.0.1")));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(base::HasPrefix(mismatch.error().text(), "coord /v1/poll: tls handshake")) << mismatch.error().text();
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ProxyTransportTest, PlainHTTPGoesThroughTheProxyInAbsoluteForm) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}"}; });
  TestProxy proxy(server.port());
  const std::string proxyURL = "http://user:pa55@127.0.0.1:" + std::to_string(proxy.port());
  HTTPClient hc(HTTPOptions{.timeLimit = 10s, .caFile = {}, .proxy = ProxySettings{.httpProxy = proxyURL}});

  const std::string coord = "http://coord.invalid:" + std::to_string(server.port());
  auto r = hc.Do(base::Context::Background(), poll(coord));
  ASSERT_TRUE(r) << r.error().text();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, coord + "/v1/poll");
  EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dXNlcjpwYTU1");
  EXPECT_EQ(seen[0].headers["host"], "coord.invalid:" + std::to_string(server.port()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/poll");

  // Loopback destinations never use the proxy.
  ASSERT_TRUE(hc.Do(base::Context::Background(), poll(server.url())));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ProxyTransportTest, DefaultsToTheEnvironmentsProxy) {
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}"}; });
  TestProxy proxy(server.port());
  ::unsetenv("HTTP_PROXY");
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  HTTPClient hc;
  ::unsetenv("http_proxy");

  auto r = hc.Do(base::Context::Background(), poll("http://coord.invalid:" + std::to_string(server.port())));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ProxyTransportTest, HTTPSIsTunnelledWithConnect) {
  qmr::testing::TempDir dir;
  const auto cert = testing::MakeSelfSigned("coord.invalid");
  qmr::testing::WriteFile(dir.path() / "ca.pem", cert.certPEM);
  TestServer server([](const Recorded&) { return Reply{.status = 200, .body = "{}"}; }, &cert);
  TestProxy proxy(server.port());
  HTTPClient hc(HTTPOptions{.timeLimit = 10s,
                            .caFile = (dir.path() / "ca.pem").string(),
                            .proxy = ProxySettings{.httpsProxy = "127.0.0.1:" + std::to_string(proxy.port())}});

  const std::string authority = "coord.invalid:" + std::to_string(server.port());
  for (int i = 0; i < 2; ++i) {
    auto r = hc.Do(base::Context::Background(), poll("https://" + authority));
    ASSERT_TRUE(r) << r.error().text();
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);  // the tunnel is kept for the second exchange
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, authority);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ProxyTransportTest, RefusedTunnelAndBadSettingsKeepCredentialsOut) {
  HTTPClient hc(HTTPOptions{.timeLimit = 10s,
                            .caFile = {},
                            .proxy = ProxySettings{.httpsProxy = "socks5://user:s3cret@127.0.0.1:1080"}});
  auto r = hc.Do(base::Context::Background(), poll("https://coord.invalid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "coord /v1/poll: proxy: unsupported scheme \"socks5\"");
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace qmr::control
