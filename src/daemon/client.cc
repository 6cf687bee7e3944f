/*
 * A client for the daemon's local HTTP API over a Unix stream socket. localClient::Do opens a new
 * connection for each call, writes one body-less HTTP/1.1 request, reads the whole answer on a
 * private io_context run by the calling thread, and keeps dialling and exchanging within one
 * deadline. FetchStatus, postLocal, UseExit, ClearExit and Resolve build request targets on top of
 * Do and turn the answers into results or errors.
 */
#include "daemon/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "daemon/localipc.h"

namespace qmr::daemon {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The status of a large mesh is a few hundred kilobytes; this only bounds a runaway answer.
constexpr uint64_t kMaxAnswer = 64 << 20;
// Caps how much of an error body becomes error text.
constexpr size_t kMaxErrorText = 4096;

}  // namespace

base::Result<localResponse> localClient::Do(std::string_view method, std::string_view target,
                                            std::string_view contentType) const {
  const std::string what = std::string(method) + " \"http://localapi" + std::string(target) + "\"";
  const auto deadlineAt = std::chrono::steady_clock::now() + limit_;
  // The dial and the exchange share deadlineAt, so limit_ bounds the whole call rather than each
  // stage.
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadlineAt);
  auto fd = dialLocal(ctx, socket_);
  cancel();
  if (!fd) return base::Wrapf(what, fd.error());

  asio::io_context ioc(1);
  Protocol::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(Protocol(AF_UNIX, 0), fd->get(), ec);
  if (ec) return base::Fail(what + ": " + ec.message());
  // Release follows only a successful assign; from then on sock holds the descriptor.
  fd->Release();

  http::request<http::empty_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, "localapi");
  req.set(http::field::user_agent, "qmr");
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  // A body-less POST still sends Content-Length: 0. Keep-alive is off because each connection
  // carries one request.
  if (method == "POST") req.content_length(0);
  req.keep_alive(false);

  http::response_parser<http::string_body> parser;
  // An answer body longer than 64 MiB ends the read with an error.
  parser.body_limit(kMaxAnswer);
  boost::beast::flat_buffer buf;
  std::optional<boost::system::error_code> result;
  bool timedOut = false;

  asio::steady_timer deadline(ioc, deadlineAt);
  // On expiry, closing the socket makes the pending write or read finish with an error. When the
  // coroutine cancels the timer first, tec is set and the handler does nothing.
  deadline.async_wait([&](boost::system::error_code tec) {
    if (tec) return;
    timedOut = true;
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
        if (!wec) {
          auto [rec, rn] = co_await http::async_read(sock, buf, parser, kTuple);
          // A write error skips the read, and a read error replaces the write's success, so result
          // holds the first failure.
          wec = rec;
        }
        result = wec;
        deadline.cancel();
      },
      asio::detached);
  // run returns once the coroutine and the timer handler have both finished.
  ioc.run();

  // Checked before result, because a timeout also leaves a socket error that would otherwise be
  // reported as a plain I/O failure.
  if (timedOut) return base::Fail(what + ": timed out after " + base::Attr::FormatDuration(limit_),
                                  base::ErrorKind::kDeadlineExceeded);
  if (result && *result) return base::Fail(what + ": " + result->message());
  localResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  return out;
}

base::Result<daemon::Status> FetchStatus(const std::string& socket) {
  auto resp = localClient(socket).Do("GET", "/localapi/status");
  if (!resp) return base::Fail(resp.error());
  daemon::Status st;
  if (auto s = FromJSON(resp->body, &st); !s) return base::Fail(s.error());
  return st;
}

base::Status postLocal(const std::string& socket, std::string_view target) {
  auto resp = localClient(socket).Do("POST", target, "application/json");
  if (!resp) return base::Fail(resp.error());
  // Any 2xx answer is success. Otherwise the first 4096 bytes of the body, trimmed, become the
  // message, e.g. "  no such exit\n" becomes "no such exit".
  if (resp->status >= 200 && resp->status < 300) return base::Ok();
  std::string_view body(resp->body);
  return base::Fail(std::string(base::TrimSpace(body.substr(0, kMaxErrorText))));
}

base::Status UseExit(const std::string& socket, const std::string& name) {
  return postLocal(socket, "/localapi/exit/use?name=" + base::QueryEscape(name));
}

base::Status ClearExit(const std::string& socket) { return postLocal(socket, "/localapi/exit/clear"); }

base::Result<std::string> Resolve(const std::string& socket, const std::string& name) {
  auto resp = localClient(socket).Do("GET", "/localapi/resolve?name=" + base::QueryEscape(name));
  if (!resp) return base::Fail(resp.error());
  // Any status other than 200 is reported as kNotFound, whatever the server's reason.
  if (resp->status != 200) return base::Fail(name + " not found", base::ErrorKind::kNotFound);
  auto v = base::json::Parse(resp->body);
  if (!v) return base::Fail(v.error());
  auto obj = base::json::AsObject(*v, "resolve answer");
  if (!obj) return base::Fail(obj.error());
  std::string ip;
  // The answer must be a JSON object with a string field "ip"; that string is returned as is.
  if (auto s = base::json::ReadString(**obj, "ip", &ip); !s) return base::Fail(s.error());
  return ip;
}

}  // namespace qmr::daemon
