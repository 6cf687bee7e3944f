/*
 * Serves an HTTP or HTTPS API on one I/O thread, with a single-thread worker pool beside it.
 * Accept spawns one coroutine per connection, Serve reads requests in a loop, and Handle routes
 * each to the coordkey, health, register or poll handlers. Registry mutations (Register,
 * UpdatePoll, SweepOffline) run on the worker through OnWorker. Store writes therefore never block
 * the I/O thread and come from one thread at a time. Long polls park in PollHub until the
 * Registry's change callback notifies it, the poll deadline passes, or shutdown begins. conns
 * tracks idle connections so shutdown can close them at once while busy ones finish.
 */
#include "coord/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "coord/poll_hub.h"
#include "types/records.h"

namespace qmr::coord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// The idle limit covers both waiting for a request and the TLS handshake. A response write gets 30
// s, and request headers are capped at 8 KiB.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 8 * 1024;

Response JsonResponse(unsigned version, http::status status, std::string body) {
  Response res(status, version);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response ErrorReply(unsigned version, const ApiError& e) {
  return JsonResponse(version, static_cast<http::status>(e.status), types::ToJSON(types::ErrorResponse{e.code, e.message}));
}

// ParseBody decodes a JSON request record: malformed JSON and wrongly typed fields are
// told apart so that the client sees which one it sent.
template <class T>
ApiResult<T> ParseBody(const std::string& body) {
  // A body that is not JSON, or is JSON but not an object (such as "[1]"), gives invalid_json. A
  // well-formed object that FromJSON rejects gives invalid_request.
  auto v = base::json::Parse(body);
  if (!v) return Refuse(400, "invalid_json", "malformed JSON: " + v.error().text());
  if (!v->is_object()) return Refuse(400, "invalid_json", "request body must be a JSON object");
  T out;
  if (auto s = types::FromJSON(body, &out); !s) return Refuse(400, "invalid_request", s.error().text());
  return out;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Registry& r)
      : opts(std::move(o)), registry(r), acceptor(io), hub(io.get_executor()), sweep_timer(io) {}

  ServerOptions opts;
  Registry& registry;
  // Members are initialized in declaration order, so io must come before acceptor, hub and
  // sweep_timer, which the constructor builds from it.
  asio::io_context io;
  // With one worker thread, all registry mutations run one at a time, as Registry requires.
  asio::thread_pool worker{1};
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  PollHub hub;
  asio::steady_timer sweep_timer;
  std::thread io_thread;
  netaddr::AddrPort local;
  // I/O thread only: open connections and whether each waits for a request.
  std::unordered_map<beast::tcp_stream*, bool> conns;
  bool stopping = false;

  // OnWorker runs `work` on the worker thread and resumes the awaiting coroutine on the
  // I/O thread. Results travel through the caller's variables, which stay put while the
  // coroutine is suspended: this compiler mishandles non-trivial values produced by a
  // co_await and objects passed by value into a coroutine frame.
  template <class F>
  auto OnWorker(F work) {
    static_assert(std::is_void_v<std::invoke_result_t<F>>);
    // The handler is posted back to its associated executor, which is the I/O executor for
    // coroutines spawned on io. Code after the co_await therefore resumes on the I/O thread. The
    // work lambda captures the caller's locals by reference.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler, F w) {
          auto ex = asio::get_associated_executor(handler, io.get_executor());
          asio::post(worker, [w, ex, h = std::move(handler)]() mutable {
            w();
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable, work);
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Sweep();
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, beast::tcp_stream& lowest);
  // Handlers fill `res` rather than return it: a coroutine's value handed across a
  // suspension was seen freed twice with this compiler.
  asio::awaitable<void> Handle(const Request& req, Response& res);
  asio::awaitable<void> HandleRegister(const Request& req, Response& res);
  asio::awaitable<void> HandlePoll(const Request& req, Response& res);
  Response RegisterReply(unsigned v, const ApiResult<Registration>& reg);
  ApiResult<std::pair<types::PollRequest, bool>> CheckPoll(const Request& req);
  asio::awaitable<void> AnswerPoll(unsigned version, const types::PollRequest& pr, bool needs_update, Response& res);
  void BeginShutdown();

  // A connection coroutine that throws loses only its connection; the fault is logged.
  void LogFailure(std::exception_ptr e) {
    // A null pointer means the coroutine ended normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      opts.log.Error("connection failed", {{"err", ex.what()}});
    }
  }
};

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // While stopping, the error comes from BeginShutdown closing the acceptor, and the loop
      // ends. Any other error is logged and accepting goes on.
      if (stopping) co_return;
      opts.log.Debug("accept failed", {{"err", ec.message()}});
      continue;
    }
    if (tls) {
      asio::co_spawn(
          io,
          [this, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            // The stream lives in the coroutine frame, so the address of its lowest layer stays a
            // stable key in conns for the connection's whole life.
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
            auto& lowest = beast::get_lowest_layer(stream);
            lowest.expires_after(kIdleTimeout);
            // The connection is marked idle before the handshake, so shutdown can close a
            // connection still stuck in it.
            conns[&lowest] = true;
            auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (!hec) {
              co_await Serve(stream, lowest);
              // The TLS close is limited to 5 s so a silent peer cannot hold the coroutine.
              lowest.expires_after(std::chrono::seconds(5));
              co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
            } else {
              opts.log.Debug("tls handshake failed", {{"err", hec.message()}});
            }
            // The entry is removed whether or not the handshake succeeded.
            conns.erase(&lowest);
          },
          [this](std::exception_ptr e) { LogFailure(e); });
    } else {
      asio::co_spawn(
          io,
          [this, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            beast::tcp_stream stream(std::move(s));
            conns[&stream] = true;
            co_await Serve(stream, stream);
            beast::error_code ignored;
            // Only the send side is shut, and errors are ignored because the peer may already be
            // gone.
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            conns.erase(&stream);
          },
          [this](std::exception_ptr e) { LogFailure(e); });
    }
  }
}

template <class Stream>
asio::awaitable<void> Server::Impl::Serve(Stream& stream, beast::tcp_stream& lowest) {
  beast::flat_buffer buf;
  for (;;) {
    // A fresh parser is used for each request. buf is kept across requests so bytes of a pipelined
    // request already read are not lost.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(opts.max_body);
    // The connection counts as idle only while it waits to read. stopping is checked after the
    // flag is set, so BeginShutdown either closes this connection or is seen here.
    conns[&lowest] = true;
    lowest.expires_after(kIdleTimeout);
    if (stopping) co_return;
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    conns[&lowest] = false;
    std::optional<Response> res;
    // A clean close, a socket closed by shutdown, or the idle timeout ends the connection with no
    // reply.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout) {
      co_return;
    } else if (ec == http::error::body_limit) {
      // Parse failures are answered as HTTP/1.1. keep_alive stays false, so the connection closes
      // after the error is written.
      res = ErrorReply(11, ApiError{413, "request_too_large",
                                    "request body is larger than " + std::to_string(opts.max_body) + " bytes"});
    } else if (ec == http::error::header_limit) {
      res = ErrorReply(11, ApiError{431, "headers_too_large", "request headers are too large"});
    } else if (ec) {
      // An error before any byte arrived means the peer went away, so no reply is sent.
      if (n == 0 && buf.size() == 0) co_return;
      res = ErrorReply(11, ApiError{400, "bad_request", "malformed HTTP request"});
    }
    bool keep_alive = false;
    if (!res) {
      // The timer is lifted while the request is handled, because a long poll may outlast the idle
      // timeout.
      lowest.expires_never();
      Response handled;
      co_await Handle(parser.get(), handled);
      res = std::move(handled);
      // During shutdown, every response closes its connection.
      keep_alive = parser.get().keep_alive() && !stopping;
      res->version(parser.get().version());
    }
    res->keep_alive(keep_alive);
    lowest.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, *res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) co_return;
  }
}

asio::awaitable<void> Server::Impl::Handle(const Request& req, Response& res) {
  std::string_view target = req.target();
  // The query string is ignored, and the path must match a route exactly.
  target = target.substr(0, target.find('?'));
  struct Route {
    std::string_view path;
    http::verb method;
  };
  static constexpr Route kRoutes[] = {{"/v1/coordkey", http::verb::get},
                                      {"/v1/register", http::verb::post},
                                      {"/v1/poll", http::verb::post},
                                      {"/healthz", http::verb::get}};
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    if (r.path == target) route = &r;
  }
  unsigned v = req.version();
  if (!route) {
    res = ErrorReply(v, ApiError{404, "not_found", "no such endpoint"});
    co_return;
  }
  // HEAD is accepted wherever GET is. Any other mismatch gets 405 with an Allow header naming the
  // one method.
  if (req.method() != route->method && !(route->method == http::verb::get && req.method() == http::verb::head)) {
    res = ErrorReply(v, ApiError{405, "method_not_allowed", "use " + std::string(http::to_string(route->method))});
    res.set(http::field::allow, http::to_string(route->method));
    co_return;
  }
  if (target == "/v1/coordkey") {
    res = JsonResponse(v, http::status::ok, types::ToJSON(types::CoordKeyResponse{registry.CoordPublicKey().String()}));
    co_return;
  }
  if (target == "/healthz") {
    base::json::Writer w;
    w.BeginObject().Key("status").String("ok").Key("nodes").Uint(registry.NodeCount());
    w.Key("version").Uint(registry.Version()).EndObject();
    res = JsonResponse(v, http::status::ok, w.Take());
    co_return;
  }
  if (target == "/v1/register") {
    co_await HandleRegister(req, res);
  } else {
    co_await HandlePoll(req, res);
  }
}

// The request checks run in plain functions: the coroutines keep few locals across
// suspension points.
asio::awaitable<void> Server::Impl::HandleRegister(const Request& req, Response& res) {
  unsigned v = req.version();
  auto rr = ParseBody<types::RegisterRequest>(req.body());
  if (!rr) {
    res = ErrorReply(v, rr.error());
    co_return;
  }
  ApiResult<Registration> reg;
  // r refers into rr in the coroutine frame, so it stays valid while the worker runs Register. reg
  // is read only after the resume.
  const types::RegisterRequest& r = *rr;
  co_await OnWorker([this, &reg, &r] { reg = registry.Register(r, base::Time::Now()); });
  res = RegisterReply(v, reg);
}

Response Server::Impl::RegisterReply(unsigned v, const ApiResult<Registration>& reg) {
  if (!reg) {
    opts.log.Debug("registration refused", {{"code", reg.error().code}});
    return ErrorReply(v, reg.error());
  }
  return JsonResponse(v, http::status::ok, registry.RegisterResponseJSON(*reg));
}

ApiResult<std::pair<types::PollRequest, bool>> Server::Impl::CheckPoll(const Request& req) {
  auto pr = ParseBody<types::PollRequest>(req.body());
  if (!pr) return std::unexpected(pr.error());
  // Registry::CheckPoll only reads under mu_, so it runs on the I/O thread. It decides whether the
  // poll needs a worker trip at all.
  auto check = registry.CheckPoll(*pr, base::Time::Now());
  if (!check) return std::unexpected(check.error());
  return std::pair<types::PollRequest, bool>(std::move(*pr), check->needs_update);
}

asio::awaitable<void> Server::Impl::HandlePoll(const Request& req, Response& res) {
  unsigned v = req.version();
  auto checked = CheckPoll(req);
  if (!checked) {
    res = ErrorReply(v, checked.error());
    co_return;
  }
  // A node with a poll in flight counts as present however long the poll waits.
  std::string id = checked->first.NodeID;
  // The poll is counted as in flight before the wait and released after it. SweepOffline skips the
  // node meanwhile, and PollEnded records the end as its last activity.
  registry.PollStarted(id);
  co_await AnswerPoll(v, checked->first, checked->second, res);
  registry.PollEnded(id, base::Time::Now());
}

asio::awaitable<void> Server::Impl::AnswerPoll(unsigned version, const types::PollRequest& pr, bool needs_update,
                                               Response& res) {
  std::string token;
  // Only a poll that needs an update goes to the worker. token stays "" unless UpdatePoll issued a
  // new one.
  if (needs_update) {
    ApiResult<std::string> up;
    co_await OnWorker([this, &up, &pr] { up = registry.UpdatePoll(pr, base::Time::Now()); });
    if (!up) {
      res = ErrorReply(version, up.error());
      co_return;
    }
    token = *up;
  }
  auto deadline = std::chrono::steady_clock::now() + opts.poll_timeout;
  bool changed = false;
  for (;;) {
    // Any difference from KnownVersion counts as a change. After each wake the version is read
    // again, because a wake may also come from shutdown or the deadline. For example, with known 7
    // and current 7 the poll waits; a Register raising the version to 8 calls Notify, and the next
    // pass replies with the full map.
    changed = registry.Version() != pr.KnownVersion;
    if (changed || stopping || std::chrono::steady_clock::now() >= deadline) break;
    co_await hub.Wait(deadline);
  }
  res = JsonResponse(version, http::status::ok, registry.PollResponseJSON(pr.NodeID, changed, token));
}

asio::awaitable<void> Server::Impl::Sweep() {
  for (;;) {
    // A sweep runs every sweep_interval. BeginShutdown cancels the timer, and the stopping check
    // then ends the loop.
    sweep_timer.expires_after(opts.sweep_interval);
    co_await sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping) co_return;
    base::Status swept;
    co_await OnWorker([this, &swept] { swept = registry.SweepOffline(base::Time::Now()); });
    if (!swept) opts.log.Error("offline sweep failed", {{"err", swept.error()}});
  }
}

void Server::Impl::BeginShutdown() {
  // This runs on the I/O thread, because conns and stopping belong to it. Closing idle sockets
  // makes their pending reads fail with operation_aborted, so Serve returns. Busy connections
  // write their reply with keep-alive off.
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  sweep_timer.cancel();
  hub.Shutdown();
  for (auto& [stream, idle] : conns) {
    if (idle) stream->socket().close(ignored);
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, Registry& registry) {
  auto ap = netaddr::ParseAddrPort(opts.listen);
  if (!ap) return base::Fail(base::Error::Wrap("listen address", ap.error()));
  auto impl = std::make_unique<Impl>(std::move(opts), registry);
  // TLS is on when either file is named, and then both are required. SSLv2, SSLv3, TLS 1.0 and TLS
  // 1.1 are refused.
  if (!impl->opts.tls_cert.empty() || !impl->opts.tls_key.empty()) {
    if (impl->opts.tls_cert.empty() || impl->opts.tls_key.empty()) {
      return base::Fail("TLS needs both a certificate and a key");
    }
    impl->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1,
                           ec);
    impl->tls->use_certificate_chain_file(impl->opts.tls_cert, ec);
    if (ec) return base::Fail("load TLS certificate " + base::Quote(impl->opts.tls_cert) + ": " + ec.message());
    impl->tls->use_private_key_file(impl->opts.tls_key, asio::ssl::context::pem, ec);
    if (ec) return base::Fail("load TLS key " + base::Quote(impl->opts.tls_key) + ": " + ec.message());
  }
  // An IPv4-mapped IPv6 listen address is bound as plain IPv4.
  auto a16 = ap->addr().Unmap();
  asio::ip::address addr;
  if (a16.Is4()) addr = asio::ip::address_v4(a16.As4());
  else addr = asio::ip::address_v6(a16.As16());
  tcp::endpoint ep(addr, ap->port());
  beast::error_code ec;
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen on " + ap->String() + ": " + ec.message());
  // The bound endpoint is read back, so a listen port of 0 yields the real port through
  // LocalAddress.
  auto bound = acc.local_endpoint();
  auto bound_addr = bound.address().is_v4() ? netaddr::Addr::V4(bound.address().to_v4().to_bytes())
                                            : netaddr::Addr::V6(bound.address().to_v6().to_bytes());
  impl->local = netaddr::AddrPort(bound_addr, bound.port());
  // Commits run on the worker, and Notify only posts to the I/O thread, so the callback never
  // blocks a commit.
  registry.SetOnChange([hub = &impl->hub](uint64_t) { hub->Notify(); });
  Impl* p = impl.get();
  asio::co_spawn(p->io, p->Accept(), asio::detached);
  asio::co_spawn(p->io, p->Sweep(), asio::detached);
  p->io_thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

netaddr::AddrPort Server::LocalAddress() const { return impl_->local; }

void Server::Shutdown(std::chrono::milliseconds grace) {
  // A second call, including the one from the destructor, returns at once once the I/O thread has
  // been joined.
  if (!impl_->io_thread.joinable()) return;
  std::promise<void> begun;
  asio::post(impl_->io, [this, &begun] {
    impl_->BeginShutdown();
    begun.set_value();
  });
  // Shutdown waits until BeginShutdown has run on the I/O thread before timing the grace period.
  begun.get_future().wait();
  // The I/O thread ends by itself once the last connection is done; after the grace
  // period the remaining ones are cut.
  auto done = std::async(std::launch::async, [this] { impl_->io_thread.join(); });
  if (done.wait_for(grace) != std::future_status::ready) {
    impl_->io.stop();
    done.wait();
  }
  // Waits for any registry call still running on the worker. The callback is cleared afterwards,
  // so later commits never reach the destroyed hub.
  impl_->worker.join();
  impl_->registry.SetOnChange(nullptr);
}

}  // namespace qmr::coord
