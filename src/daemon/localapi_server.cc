// The HTTP/1.1 server behind the local API and the web GUI: one coroutine per
// connection on the server's own I/O thread; handlers run on worker threads because
// they may wait for the daemon (a map application, an engine call).
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <set>

#include "daemon/localapi.h"

namespace qmr::daemon {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
// Every awaited operation returns its error code in a tuple instead of throwing, so each step
// checks the code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHeaderTimeout = 5s;
constexpr auto kIdleTimeout = 30s;
constexpr auto kShutdownGrace = 2s;
constexpr uint32_t kMaxHeader = 16384;
// Request bodies are ignored by every route; this only bounds what is read and dropped.
constexpr uint64_t kMaxBody = 1 << 20;
constexpr int kWorkers = 4;

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  void Close() {
    boost::system::error_code ec;
    sock.close(ec);
  }
  // Deadline closes the socket when `d` passes, which ends any pending operation.
  void Deadline(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    // The timer holds only a weak pointer, so a pending deadline does not keep a finished
    // connection alive; a cancelled wait reports an error and closes nothing.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
  }
  void NoDeadline() { timer.cancel(); }

  Socket sock;
  asio::steady_timer timer;
  bool busy = false;  // a request has been read and is not answered yet
};

LocalResponse callHandler(const LocalHandler& handler, const LocalRequest& req) {
  try {
    return handler(req);
  } catch (const std::exception&) {
    LocalResponse r;
    r.status = 500;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "internal error\n";
    return r;
  }
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(LocalHandler handler, base::Logger log, AdmitFunc admit)
      : handler_(std::move(handler)), log_(std::move(log)), admit_(std::move(admit)) {}

  // Family and protocol are read from the descriptor itself, so the generic acceptor takes
  // whatever stream socket the listener made. The descriptor is released only after assign
  // succeeds; on failure the UniqueFd still owns it.
  base::Status Adopt(base::UniqueFd fd) {
    int family = 0, proto = 0;
    socklen_t len = sizeof family;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "listener"));
    }
    len = sizeof proto;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "listener"));
    }
    boost::system::error_code ec;
    acceptor_.assign(Protocol(family, proto), fd.get(), ec);
    if (ec) return base::Fail("listener: " + ec.message());
    fd.Release();
    return base::Ok();
  }

  // Run serves until the shutdown has finished; true when serving ended by shutdown.
  bool Run() {
    // Blocks until the single-threaded context has no accepts, connections or timers left, then
    // waits for handlers still on worker threads.
    asio::co_spawn(ioc_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
    ioc_.run();
    workers_.join();
    return stopping_;
  }

  void RequestShutdown() {
    // Posted because stopping_, conns_ and the acceptor are only touched on the I/O thread, while
    // cancellation may fire on any thread.
    asio::post(ioc_, [self = shared_from_this()] { self->beginShutdown(); });
  }

  const std::string& failure() const { return failure_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Closing the acceptor during shutdown fails the pending accept; checking stopping_ first
      // makes that a normal end rather than a failure.
      if (stopping_) co_return;
      if (ec) {
        // These mean the acceptor is gone without a shutdown: Run then returns false and
        // serveHandler reports "local api: accept: ...".
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
          failure_ = "accept: " + ec.message();
          co_return;
        }
        // Running out of descriptors and similar conditions pass; try again shortly.
        const std::string err = ec.message();
        log_.Warn("local api accept failed", {{"err", err}});
        asio::steady_timer pause(ioc_, 50ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      std::string who;
      if (admit_ && !admit_(sock.native_handle(), &who)) {
        log_.Warn("local api connection refused", {{"peer", who}});
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(sock));
      // The set holds the connection until serveConn erases it, and lets shutdown reach every open
      // socket.
      conns_.insert(conn);
      asio::co_spawn(ioc_, [self = shared_from_this(), conn] { return self->serveConn(conn); }, asio::detached);
    }
  }

  asio::awaitable<void> serveConn(std::shared_ptr<Conn> c) {
    try {
      co_await serveRequests(*c);
    } catch (const std::exception& e) {
      log_.Debug("local api connection failed", {{"err", std::string_view(e.what())}});
    }
    c->NoDeadline();
    c->Close();
    conns_.erase(c);
    // When the last connection ends during shutdown, cancelling the grace timer leaves the context
    // without work, so Run returns early.
    if (stopping_ && conns_.empty()) grace_.cancel();
  }

  asio::awaitable<void> serveRequests(Conn& c) {
    boost::beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      // The idle wait only happens when nothing is buffered; bytes of a pipelined next request
      // already read go straight to the parser.
      if (!first && buf.size() == 0) {
        c.Deadline(kIdleTimeout);
        // Waiting for readability keeps the 30 s idle limit apart from the 5 s header limit;
        // shutdown closes idle sockets, ending this wait.
        auto [ec] = co_await c.sock.async_wait(Socket::wait_read, kTuple);
        if (ec || stopping_) co_return;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(kMaxBody);
      // When the deadline closes the socket the read fails with a non-HTTP error, which
      // answerReadError logs without answering.
      c.Deadline(kHeaderTimeout);
      auto [hec, hn] = co_await http::async_read_header(c.sock, buf, parser, kTuple);
      c.NoDeadline();
      if (hec) {
        co_await answerReadError(c, hec);
        co_return;
      }
      c.busy = true;
      if (!parser.is_done()) {
        // Any body is read and then ignored; one over kMaxBody fails with body_limit and gets 413.
        auto [bec, bn] = co_await http::async_read(c.sock, buf, parser, kTuple);
        if (bec) {
          co_await answerReadError(c, bec);
          co_return;
        }
      }
      const auto& req = parser.get();
      LocalRequest lreq{std::string(req.method_string()), std::string(req.target())};
      // The handler runs on the worker pool; lreq stays valid because this coroutine is suspended
      // until the handler returns.
      LocalResponse resp = co_await asio::co_spawn(
          workers_, [this, &lreq]() -> asio::awaitable<LocalResponse> { co_return callHandler(handler_, lreq); },
          asio::use_awaitable);

      // A shutdown that began while the handler ran forces Connection: close on this answer.
      bool keepAlive = req.keep_alive() && !stopping_;
      if (!co_await writeResponse(c, resp, req.version(), keepAlive, lreq.method == "HEAD")) co_return;
      c.busy = false;
      if (!keepAlive || stopping_) co_return;
    }
  }

  asio::awaitable<bool> writeResponse(Conn& c, LocalResponse& r, unsigned version, bool keepAlive, bool headOnly) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    // Content-Length is computed from the full body before the HEAD branch, so HEAD reports the
    // length a GET would receive.
    res.prepare_payload();
    if (headOnly) {
      http::response_serializer<http::string_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(c.sock, sr, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(c.sock, res, kTuple);
    co_return !ec;
  }

  // answerReadError tells the client what was wrong with its request where HTTP has an
  // answer for it; a closed or timed-out connection gets none.
  asio::awaitable<void> answerReadError(Conn& c, boost::system::error_code ec) {
    const auto& httpErrors = http::make_error_code(http::error::end_of_stream).category();
    // Socket errors, timeouts, a clean end of stream and a truncated message get no answer, only a
    // debug log line.
    if (ec.category() != httpErrors || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      const std::string err = ec.message();
      log_.Debug("local api read failed", {{"err", err}});
      co_return;
    }
    int status = 400;
    std::string text = "400 Bad Request";
    if (ec == http::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    } else if (ec == http::error::body_limit) {
      status = 413;
      text = "413 Request Entity Too Large";
    }
    LocalResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text + "\n";
    // The request's version is unknown here, so HTTP/1.1 is used, and the connection closes after
    // this answer whether the write succeeds or not.
    co_await writeResponse(c, r, 11, false, false);
  }

  void beginShutdown() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& c : conns_) {
      if (!c->busy) c->Close();
    }
    // With no connections there is nothing to wait for: once the accept loop has ended the context
    // has no work and Run returns.
    if (conns_.empty()) return;
    grace_.expires_after(kShutdownGrace);
    grace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      // After 2 s every remaining connection is closed, busy or not; their coroutines then fail
      // and remove themselves.
      for (const auto& c : self->conns_) c->Close();
    });
  }

  LocalHandler handler_;
  base::Logger log_;
  AdmitFunc admit_;
  asio::io_context ioc_{1};
  Acceptor acceptor_{ioc_};
  asio::thread_pool workers_{kWorkers};
  asio::steady_timer grace_{ioc_};
  std::set<std::shared_ptr<Conn>> conns_;  // touched on the I/O thread only
  bool stopping_ = false;
  std::string failure_;
};

}  // namespace

base::Status serveHandler(const base::Context& ctx, LocalListener listener, LocalHandler handler,
                          const base::Logger& log, AdmitFunc admit) {
  auto server = std::make_shared<Server>(std::move(handler), log, std::move(admit));
  if (auto s = server->Adopt(std::move(listener.fd)); !s) return s;
  // reg must stay alive through Run so a cancellation during serving posts the shutdown.
  auto reg = ctx.OnCancel([server] { server->RequestShutdown(); });
  bool shutdown = server->Run();
  // Cleanup runs only after every connection and handler has finished, so the listener's resources
  // are not released while requests are still answered.
  if (listener.cleanup) listener.cleanup();
  if (shutdown) return base::Ok();
  return base::Fail("local api: " + server->failure());
}

}  // namespace qmr::daemon
