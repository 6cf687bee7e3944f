/*
 * Runs blocking HTTP/1.1 exchanges on a private I/O thread. Do parses the URL, works out the
 * Target (proxy, request target, pool key), starts exchange on the Impl's io_context and waits on
 * a future. exchange takes a pooled connection with the same key or dials a new one: resolve,
 * connect, a CONNECT tunnel for https through a proxy, then the TLS handshake. It sends the
 * request and pools the connection again on keep-alive. A timer and the caller's cancellation
 * share a Call that closes whatever is in flight, and Do turns the Call's flags into the error it
 * returns.
 */
#include "control/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "control/tls.h"
#include "netaddr/addr.h"

namespace qmr::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// putIdle drops the oldest pooled connection first once more than this many are kept.
constexpr size_t kMaxIdleConns = 4;

// Conn is one connection to a server or through a proxy, with the bytes read past the
// last response.
struct Conn {
  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Kept across answers on one connection, since a read may take bytes past the current answer
  // that belong to the next one.
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
  void close() {
    error_code ec;
    lowest().socket().close(ec);
  }
};

// Call is the state of one exchange. Only the I/O thread touches it; the time limit and
// the caller's cancellation both end the exchange by closing what is in flight.
struct Call {
  // Set only while an operation on that connection is pending, so abort never closes an idle or
  // pooled one.
  Conn* active = nullptr;
  tcp::resolver* resolver = nullptr;
  // Read by the caller once the exchange has ended; a late cancellation may still set them.
  std::atomic<bool> canceled = false;
  std::atomic<bool> timedOut = false;
  std::atomic<bool> oversized = false;

  bool aborted() const { return canceled || timedOut; }
  // Runs only on the I/O thread, from the timer or a posted cancellation, so active and resolver
  // are read on the same thread that sets them.
  void abort() {
    if (resolver != nullptr) resolver->cancel();
    if (active != nullptr) active->close();
  }
};

// Target is where one request goes and how it is written.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;    // "host" or "host:port" when the port is not the default
  std::string requestTarget; // origin form, or absolute form through an HTTP proxy
  std::optional<ProxyTarget> proxy;
  std::string connKey;
};

// Outcome of one round trip on a connection.
struct RoundTrip {
  error_code ec;
  bool stale = false;  // a reused connection was closed before any of the answer came
  bool keepAlive = false;
  HTTPResponse response;
};

std::string reason(const error_code& ec) {
  std::string text = ec.message();
  // Lower-cases the first letter so the text reads well after a colon in a wrapped message.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isStale(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Writes one request and reads one answer on a plain or TLS stream. Errors come back inside the
// RoundTrip rather than as exceptions.
template <class Stream>
asio::awaitable<RoundTrip> roundTripOn(Stream& stream, Conn& conn, const HTTPRequest& req, const Target& target,
                                       bool reused) {
  RoundTrip out;
  http::request<http::string_body> msg{req.method == "POST" ? http::verb::post : http::verb::get,
                                       target.requestTarget, 11};
  msg.set(http::field::host, target.hostHeader);
  // Through a proxy, plain requests carry the proxy credentials themselves. For https they go only
  // on the CONNECT request, so the server never sees them.
  if (target.proxy && !target.tls && !target.proxy->authorization.empty()) {
    msg.set(http::field::proxy_authorization, target.proxy->authorization);
  }
  // prepare_payload sets Content-Length, so a POST with an empty body still sends a length of 0.
  if (!req.body.empty() || req.method == "POST") {
    if (!req.contentType.empty()) msg.set(http::field::content_type, req.contentType);
    msg.body() = req.body;
    msg.prepare_payload();
  }

  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) {
    // A write failure counts as stale only on a reused connection; on a fresh one it is a real
    // error.
    out.stale = reused && isStale(out.ec);
    co_return out;
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBytes);
  parser.header_limit(kMaxHeaderBytes);
  co_await http::async_read(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, out.ec));
  if (out.ec) {
    // Once any part of the answer has arrived, the server has seen the request, so the failure is
    // not retried.
    out.stale = reused && !parser.got_some() && isStale(out.ec);
    co_return out;
  }
  auto& res = parser.get();
  // Decides whether the connection goes back to the pool.
  out.keepAlive = res.keep_alive();
  out.response.status = static_cast<int>(res.result_int());
  out.response.body = std::move(res.body());
  co_return out;
}

}  // namespace

struct HTTPClient::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no work is queued. The destructor resets it so the thread can
  // finish.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // Kept rather than thrown, so plain http still works and each https dial reports this error.
  std::optional<base::Error> sslError;   // the trust roots could not be loaded
  std::deque<std::unique_ptr<Conn>> idle;  // I/O thread only
  std::thread thread;

  explicit Impl(const HTTPOptions& options) {
    if (auto st = configureClientContext(ssl.native_handle(), options.caFile); !st) sslError = st.error();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // The pool is cleared on the I/O thread, which owns it. Posting before the guard is reset
    // makes the clear run before run() returns.
    asio::post(ioc, [this] { idle.clear(); });
    work.reset();
    thread.join();
  }

  // Takes the first pooled connection with an equal key out of the pool, so no two exchanges share
  // one.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if ((*it)->key == key) {
        auto conn = std::move(*it);
        idle.erase(it);
        return conn;
      }
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Conn> conn) {
    idle.push_back(std::move(conn));
    while (idle.size() > kMaxIdleConns) idle.pop_front();
  }

  asio::awaitable<base::Result<std::unique_ptr<Conn>>> dial(const Target& target, Call& call) {
    error_code ec;
    const std::string& host = target.proxy ? target.proxy->host : target.host;
    const std::string& port = target.proxy ? target.proxy->port : target.port;
    tcp::resolver resolver(ioc);
    // Registered so abort can cancel the lookup, and cleared once the lookup ends, before the
    // local resolver goes away.
    call.resolver = &resolver;
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    call.resolver = nullptr;
    // Aborted is checked before the error because abort itself makes the operation fail; Do
    // replaces the "aborted" text.
    if (call.aborted()) co_return base::Fail("aborted");
    if (ec) co_return base::Fail("resolve " + host + ": " + reason(ec));

    auto conn = std::make_unique<Conn>();
    conn->key = target.connKey;
    // Whatever way this ends, the connection is no longer the one to close on abort.
    struct ClearActive {
      Call& call;
      ~ClearActive() { call.active = nullptr; }
    } clearActive{call};
    if (target.tls) {
      // The trust-root error from construction surfaces here, on the first https use.
      if (sslError) co_return base::Fail(*sslError);
      conn->tls.emplace(ioc, ssl);
    } else {
      conn->plain.emplace(ioc);
    }
    call.active = conn.get();
    co_await conn->lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (call.aborted()) co_return base::Fail("aborted");
    if (ec) co_return base::Fail("dial " + netaddr::JoinHostPort(host, port) + ": " + reason(ec));

    // Only https through a proxy needs a tunnel. Plain http through a proxy sends an absolute-form
    // target on the same connection.
    if (target.proxy && target.tls) {
      base::Status tunnel = co_await connectTunnel(*conn, target, call);
      if (!tunnel) co_return base::Fail(tunnel.error());
    }
    if (target.tls) {
      if (auto st = expectPeer(conn->tls->native_handle(), target.host); !st) co_return base::Fail(st.error());
      co_await conn->tls->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (call.aborted()) co_return base::Fail("aborted");
      if (ec) co_return base::Fail("tls handshake: " + reason(ec));
    }
    co_return conn;
  }

  // connectTunnel asks an HTTP proxy for a tunnel to the server with CONNECT.
  asio::awaitable<base::Status> connectTunnel(Conn& conn, const Target& target, Call& call) {
    error_code ec;
    const std::string authority = netaddr::JoinHostPort(target.host, target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!target.proxy->authorization.empty()) req.set(http::field::proxy_authorization, target.proxy->authorization);
    co_await http::async_write(conn.lowest(), req, asio::redirect_error(asio::use_awaitable, ec));
    if (call.aborted()) co_return base::Fail("aborted");
    if (ec) co_return base::Fail("proxy CONNECT: " + reason(ec));

    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a tunnel answer has no body, whatever its headers say
    parser.header_limit(kMaxHeaderBytes);
    co_await http::async_read(conn.lowest(), conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (call.aborted()) co_return base::Fail("aborted");
    if (ec) co_return base::Fail("proxy CONNECT: " + reason(ec));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return base::Fail("proxy CONNECT: status " + std::to_string(status));
    // Bytes left in the buffer would never reach the TLS stream, which reads the socket directly,
    // so they are refused.
    if (conn.buffer.size() != 0) co_return base::Fail("proxy CONNECT: unexpected data before the TLS handshake");
    co_return base::Ok();
  }

  asio::awaitable<base::Result<HTTPResponse>> exchange(HTTPRequest req, Target target, base::Duration limit,
                                                       std::shared_ptr<Call> call) {
    // One timer covers the whole exchange, dialing and any retry included, and it is not restarted
    // on a retry.
    asio::steady_timer timer(ioc);
    timer.expires_after(limit);
    // The handler holds a reference to the Call, which may outlive the coroutine. A non-zero ec
    // means the timer was cancelled, which happens when it is destroyed as exchange returns, so
    // nothing is aborted.
    timer.async_wait([call](const error_code& ec) {
      if (ec) return;
      call->timedOut = true;
      call->abort();
    });

    std::unique_ptr<Conn> conn = takeIdle(target.connKey);
    // Only a pooled connection counts as reused, and only that lets a stale failure be retried.
    bool reused = conn != nullptr;
    for (;;) {
      if (!conn) {
        auto dialed = co_await dial(target, *call);
        call->active = nullptr;
        if (!dialed) co_return base::Fail(dialed.error());
        conn = std::move(*dialed);
        reused = false;
      }
      call->active = conn.get();
      // Plain statements around co_await: GCC 12 mishandles it inside conditional expressions.
      RoundTrip rt;
      if (conn->tls) {
        rt = co_await roundTripOn(*conn->tls, *conn, req, target, reused);
      } else {
        rt = co_await roundTripOn(*conn->plain, *conn, req, target, reused);
      }
      call->active = nullptr;
      // Checked before the round-trip result, because an abort also shows up as an I/O error.
      if (call->aborted()) co_return base::Fail("aborted");
      if (!rt.ec) {
        // A connection the server will close is dropped here and closed when it is destroyed.
        if (rt.keepAlive) putIdle(std::move(conn));
        co_return std::move(rt.response);
      }
      if (rt.stale) {
        // The server closed the idle connection; the request never reached it.
        conn.reset();
        // The next pass dials a fresh connection, so reused is false there and a stale failure
        // cannot repeat; the loop runs at most twice.
        continue;
      }
      if (rt.ec == http::error::body_limit) {
        // The flag lets Do return this message without adding its prefix.
        call->oversized = true;
        co_return base::Fail("coord response exceeds " + std::to_string(kMaxResponseBytes) + " bytes");
      }
      co_return base::Fail(reason(rt.ec));
    }
  }
};

namespace {

HTTPOptions withDefaults(HTTPOptions options) {
  // An unset proxy means the environment's settings and an explicit one is kept, so resolveTarget
  // can always dereference options.proxy.
  if (!options.proxy) options.proxy = ProxySettings::FromEnvironment();
  return options;
}

}  // namespace

HTTPClient::HTTPClient(HTTPOptions options)
    : options_(withDefaults(std::move(options))), impl_(std::make_unique<Impl>(options_)) {}

HTTPClient::~HTTPClient() = default;

namespace {

base::Result<Target> resolveTarget(const HTTPOptions& options, const base::URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(url.scheme), base::ErrorKind::kInvalid);
  }
  if (url.host.empty()) return base::Fail("no host in request URL", base::ErrorKind::kInvalid);
  Target t;
  t.tls = url.scheme == "https";
  t.host = url.host;
  const std::string defaultPort = t.tls ? "443" : "80";
  t.port = url.port.empty() ? defaultPort : url.port;
  // The default port is left out of the Host header, and in that case an IPv6 host is bracketed by
  // hand.
  t.hostHeader = t.port == defaultPort ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                                       : netaddr::JoinHostPort(t.host, t.port);
  std::string origin = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) origin += "?" + url.query;

  auto chosen = ProxyFor(*options.proxy, url.scheme, t.host, t.port);
  if (!chosen) return base::Fail(chosen.error());
  t.proxy = std::move(*chosen);
  t.requestTarget = (t.proxy && !t.tls) ? url.scheme + "://" + t.hostHeader + origin : origin;
  // The key also names the proxy, so direct and proxied connections to one server are never mixed
  // in the pool.
  t.connKey = url.scheme + "://" + netaddr::JoinHostPort(t.host, t.port);
  if (t.proxy) t.connKey += " via " + netaddr::JoinHostPort(t.proxy->host, t.proxy->port);
  return t;
}

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) {
  auto url = base::ParseURL(request.url);
  if (!url) return base::Fail(url.error());
  const std::string prefix = "coord " + (url->path.empty() ? std::string("/") : url->path);

  auto target = resolveTarget(options_, *url);
  if (!target) return base::Wrapf(prefix, target.error());
  // A context that is already done does no I/O at all.
  if (auto err = ctx.Err()) return base::Wrapf(prefix, *err);

  // Shared by the coroutine, the timer handler and the cancel hook, so a cancellation posted after
  // Do returns still finds a live Call.
  auto call = std::make_shared<Call>();
  auto done = std::make_shared<std::promise<base::Result<HTTPResponse>>>();
  auto result = done->get_future();
  asio::co_spawn(impl_->ioc, impl_->exchange(request, std::move(*target), options_.timeLimit, call),
                 [done](std::exception_ptr e, base::Result<HTTPResponse> r) {
                   // An exception from the coroutine becomes an error, so the future always
                   // receives a value.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = base::Fail(std::string("internal error: ") + ex.what());
                     } catch (...) {
                       r = base::Fail("internal error");
                     }
                   }
                   done->set_value(std::move(r));
                 });
  auto hook = ctx.OnCancel([impl = impl_.get(), call] {
    // The flags and the abort run on the I/O thread, the only thread that touches the Call's
    // pointers.
    asio::post(impl->ioc, [call] {
      call->canceled = true;
      call->abort();
    });
  });
  // Blocks the calling thread. An abort only shortens the wait; the result still arrives through
  // the future.
  auto r = result.get();
  if (r) return r;
  // Cancellation wins over the time limit when both happened.
  if (call->canceled) return base::Wrapf(prefix, ctx.Err().value_or(base::Error::Canceled()));
  if (call->timedOut) {
    // With a limit of 60 seconds, the message reads "time limit of 1m0s exceeded".
    return base::Wrapf(prefix, base::Error("time limit of " + base::Attr::FormatDuration(
                                               std::chrono::duration_cast<std::chrono::nanoseconds>(options_.timeLimit)) +
                                               " exceeded",
                                           base::ErrorKind::kDeadlineExceeded));
  }
  // The size error already names the coord response, so it is returned unwrapped. Every other
  // failure gets the path prefix.
  if (call->oversized) return r;
  return base::Wrapf(prefix, r.error());
}

}  // namespace qmr::control
