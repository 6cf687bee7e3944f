// A small HTTP/1.1 server and forward proxy on loopback for the control client's tests.
// Each connection gets its own thread; every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qmr::control::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (ends early when the server stops)
  bool close = false;                  // close the connection after this answer
};

// SelfSigned is a certificate for "localhost" and its key, both PEM.
struct SelfSigned {
  std::string certPEM;
  std::string keyPEM;
};
SelfSigned MakeSelfSigned(const std::string& dnsName);

class TestServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;
  // With `tls` set the server speaks HTTPS with that certificate.
  explicit TestServer(Handler handler, const SelfSigned* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" (https for TLS)
  std::vector<Recorded> requests() const;
  int connections() const { return connections_.load(); }
  // CloseIdle shuts every open connection, as a server's idle time-out would.
  void CloseIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// TestProxy forwards to one loopback port whatever host a request names: CONNECT
// requests become tunnels, absolute-form requests are passed on in origin form. It
// records each request's method, target and proxy credentials.
class TestProxy {
 public:
  explicit TestProxy(int upstreamPort);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  std::vector<Recorded> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qmr::control::testing
