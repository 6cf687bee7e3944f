// Shared pieces of the local API tests: a server run on a real socket in a temporary
// directory, and curl as the HTTP client.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "daemon/localapi.h"
#include "support/support.h"

namespace qmr::daemon {

// RunningServer serves a LocalAPI (or a bare handler) until it goes away.
class RunningServer {
 public:
  // Derives a cancellable child of the background context: ctx_ is what the serving thread
  // watches, and cancel_ is what Stop and Cancel fire.
  explicit RunningServer(std::string socketPath) : path_(std::move(socketPath)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~RunningServer() { Stop(); }

  void Start(const LocalAPI& api) {
    // api is captured by value, so the server keeps its own LocalAPI even when the caller passed a
    // temporary; result_ is written on this thread and read by Stop only after join.
    thread_ = std::thread([this, api] { result_ = api.Serve(ctx_); });
    WaitReady();
  }
  void StartHandler(LocalHandler h) {
    // The listener is opened on the calling thread, so a failure fails the test before any thread
    // starts.
    auto l = listenLocal(path_);
    ASSERT_TRUE(l) << l.error().text();
    thread_ = std::thread([this, h, l = std::make_shared<LocalListener>(std::move(*l))]() mutable {
      result_ = serveHandler(ctx_, std::move(*l), h, base::DefaultLogger());
    });
    WaitReady();
  }
  // Stop cancels the run context and gives what serving returned.
  base::Status Stop() {
    // The joinable check lets Stop run twice (explicitly, then again from the destructor); the
    // second call only returns the stored result.
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  void Cancel() { cancel_(); }
  const std::string& path() const { return path_; }

 private:
  void WaitReady() {
    // Polls until a client can connect to the path; a failed ASSERT here returns only from
    // WaitReady, and the caller carries on.
    ASSERT_TRUE(testing::WaitUntil([&] { return Connectable(path_) || !thread_.joinable(); }))
        << "server did not start";
  }

 public:
  // Opens a throwaway AF_UNIX stream socket and tries to connect; success means something is
  // listening at the path, so tests also use it to show a server has gone. strncpy leaves the last
  // byte of sun_path zero.
  static bool Connectable(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string path_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Status result_;
};

struct HTTPAnswer {
  int status = 0;
  // A header name that appears twice keeps only its last value.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string curlErr;
  int curlExit = -1;
};

// Curl runs curl against the socket; `extra` comes before the URL.
inline HTTPAnswer Curl(const std::string& socket, const std::vector<std::string>& extra, const std::string& target,
                       const std::vector<std::string>& prefix = {}) {
  testing::Process::Options o;
  o.argv = prefix;
  for (const char* a : {"curl", "-sS", "-i", "--max-time", "10", "--unix-socket"}) o.argv.emplace_back(a);
  o.argv.push_back(socket);
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.push_back("http://localapi" + target);
  auto r = testing::RunProgram(o);
  HTTPAnswer a;
  a.curlExit = r.status;
  a.curlErr = r.err;
  // With -i curl prints the status line and headers before the body, ended by a blank line; with
  // no blank line (curl failed to connect) only curlExit and curlErr are filled and status stays
  // 0.
  size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  auto lines = base::Split(r.out.substr(0, end), "\r\n");
  if (lines.empty() || lines[0].size() < 12) return a;
  // For "HTTP/1.1 404 Not Found", characters 9 to 11 are "404"; lines shorter than 12 are skipped
  // so the substr stays in range.
  a.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers[base::ToLower(lines[i].substr(0, colon))] = std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  // With -I (HEAD) nothing follows the blank line, so the body is empty.
  a.body = r.out.substr(end + 4);
  return a;
}

}  // namespace qmr::daemon
