#include "dns/server.h"

#include <net/if.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <shared_mutex>
#include <variant>

#include "base/strings.h"
#include "dns/message.h"

namespace qmr::dns {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUpstreamTimeout = std::chrono::seconds(3);
constexpr int kReceiveBatch = 32;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address toAsio(const netaddr::Addr& a) {
  if (a.Is4()) return asio::ip::address_v4(a.As4());
  asio::ip::address_v6 v6(a.As16());
  if (!a.Zone().empty()) {
    // A numeric zone is the interface index itself; a name is looked up.
    unsigned long long index = 0;
    if (!base::ParseUint(a.Zone(), UINT32_MAX, &index)) index = ::if_nametoindex(a.Zone().c_str());
    v6.scope_id(static_cast<asio::ip::scope_id_type>(index));
  }
  return v6;
}

netaddr::AddrPort fromAsio(const udp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v4()) return {netaddr::Addr::V4(a.to_v4().to_bytes()), ep.port()};
  auto v6 = a.to_v6();
  std::string zone = v6.scope_id() != 0 ? std::to_string(v6.scope_id()) : std::string();
  return {netaddr::Addr::V6(v6.to_bytes(), zone), ep.port()};
}

// Splits "host:port" and parses the port.
base::Result<std::pair<std::string, uint16_t>> splitUpstream(std::string_view hostport) {
  auto hp = netaddr::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  unsigned long long port = 0;
  if (!base::ParseUint(hp->second, 65535, &port)) {
    return base::Fail("dns: bad port in " + base::Quote(hostport), base::ErrorKind::kInvalid);
  }
  return std::pair{hp->first, static_cast<uint16_t>(port)};
}

}  // namespace

// Everything below runs on the one thread that runs `io`, except Close, SetUpstreams and
// currentUpstreams, which take their own locks.
struct Server::Impl {
  asio::io_context io{1};
  udp::socket sock{io};
  std::shared_ptr<const Zone> zone;
  netaddr::AddrPort local;

  mutable std::shared_mutex upstreams_mu;
  std::shared_ptr<const std::vector<std::string>> upstreams;  // guarded by upstreams_mu

  std::mutex state_mu;
  bool serving = false;  // guarded by state_mu
  bool closed = false;   // guarded by state_mu

  // I/O thread only.
  int busy_slots = 0;
  bool stopping = false;
  std::optional<base::Error> serve_err;
  // Forwarding exchanges in flight, so that stopping can cut them short.
  struct Exchange {
    udp::socket* sock;
    udp::resolver* resolver;
    asio::steady_timer* timer;
  };
  std::set<Exchange*> exchanges;

  std::shared_ptr<const std::vector<std::string>> snapshot() const {
    std::shared_lock lock(upstreams_mu);
    return upstreams;
  }

  // stop closes the listening socket and cuts every forwarding short; io.run() then
  // returns once the query tasks have unwound.
  void stop() {
    stopping = true;
    boost::system::error_code ec;
    sock.close(ec);
    for (Exchange* x : exchanges) {
      x->sock->close(ec);
      x->resolver->cancel();
      x->timer->cancel();
    }
  }

  // Decision is what one query needs: a reply made here, or forwarding with the upstream
  // list as it was when the query arrived.
  struct Decision {
    std::optional<Bytes> reply;
    std::shared_ptr<const std::vector<std::string>> forward_to;
  };

  Decision decide(std::span<const uint8_t> query) const {
    auto parsed = parseQuery(query);
    if (!parsed) return {};
    auto ups = snapshot();
    if (!ups->empty() && !zone->InZone(parsed->name)) return {std::nullopt, std::move(ups)};
    auto reply = localReply(*parsed, *zone, !ups->empty());
    if (!reply) return {};
    return {std::move(*reply), nullptr};
  }

  awaitable<void> receiveLoop() {
    // One byte more than the largest query, so that an oversized one is noticed and dropped.
    std::array<uint8_t, kMaxQuerySize + 1> buf;
    for (;;) {
      udp::endpoint from;
      auto received = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
      boost::system::error_code ec = std::get<0>(received);
      size_t n = std::get<1>(received);
      // Under load more datagrams are usually waiting: take a batch of them without a trip
      // through the event loop, which then gets its turn for forwarding and closing.
      for (int batch = 0; !ec; ++batch) {
        dispatch(std::span<const uint8_t>(buf.data(), n), from);
        if (batch == kReceiveBatch) break;
        n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      }
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
      serve_err = base::Error("dns: receive: " + ec.message());
      stop();
      co_return;
    }
  }

  // dispatch answers one datagram here or starts its forwarding; oversized datagrams and
  // those beyond the free query slots are dropped.
  void dispatch(std::span<const uint8_t> datagram, const udp::endpoint& from) {
    if (datagram.size() > kMaxQuerySize) return;
    if (busy_slots >= kQuerySlots) return;
    Decision d = decide(datagram);
    if (d.forward_to) {
      ++busy_slots;
      asio::co_spawn(io, forwardQuery(Bytes(datagram.begin(), datagram.end()), from, std::move(d.forward_to)),
                     asio::detached);
    } else if (d.reply) {
      // A local answer is ready at once; the socket does not block, and a reply that
      // cannot be sent is lost like any datagram.
      boost::system::error_code ignored;
      sock.send_to(asio::buffer(*d.reply), from, 0, ignored);
    }
  }

  awaitable<void> forwardQuery(Bytes query, udp::endpoint from, std::shared_ptr<const std::vector<std::string>> ups) {
    struct SlotRelease {
      int& busy;
      ~SlotRelease() { --busy; }
    } release{busy_slots};
    std::optional<Bytes> reply = co_await forwardTo(*ups, query);
    if (!reply) reply = servfail(query);
    if (!stopping) co_await sock.async_send_to(asio::buffer(*reply), from, use_tuple);
  }

  awaitable<std::optional<Bytes>> forwardTo(const std::vector<std::string>& ups, const Bytes& query) {
    for (const std::string& up : ups) {
      if (stopping) break;
      std::optional<Bytes> reply = co_await exchange(up, query);
      if (reply) co_return reply;
    }
    co_return std::nullopt;
  }

  // exchange sends the query to one upstream over a fresh socket and waits, within one
  // time limit for everything, for the reply to this query.
  awaitable<std::optional<Bytes>> exchange(const std::string& upstream, const Bytes& query) {
    auto hp = splitUpstream(upstream);
    if (!hp) co_return std::nullopt;
    udp::socket s(io);
    udp::resolver resolver(io);
    asio::steady_timer timer(io, kUpstreamTimeout);
    Exchange self{&s, &resolver, &timer};
    exchanges.insert(&self);
    struct Unregister {
      std::set<Exchange*>& set;
      Exchange* x;
      ~Unregister() { set.erase(x); }
    } unregister{exchanges, &self};

    udp::endpoint target;
    auto literal = netaddr::ParseAddr(hp->first);
    if (literal) {
      target = udp::endpoint(toAsio(*literal), hp->second);
    } else {
      auto res = co_await (resolver.async_resolve(hp->first, std::to_string(hp->second), use_tuple) ||
                           timer.async_wait(use_tuple));
      if (res.index() != 0) co_return std::nullopt;
      const auto& resolved = std::get<0>(res);
      if (std::get<0>(resolved) || std::get<1>(resolved).empty()) co_return std::nullopt;
      target = std::get<1>(resolved).begin()->endpoint();
    }
    if (stopping) co_return std::nullopt;

    boost::system::error_code ec;
    s.open(target.protocol(), ec);
    if (!ec) s.connect(target, ec);
    if (ec) co_return std::nullopt;

    auto sent = co_await (s.async_send(asio::buffer(query), use_tuple) || timer.async_wait(use_tuple));
    if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) co_return std::nullopt;

    // One byte more than the largest reply, so that a cut reply is never taken as whole.
    std::array<uint8_t, kMaxUpstreamReplySize + 1> buf;
    for (;;) {
      auto got = co_await (s.async_receive(asio::buffer(buf), use_tuple) || timer.async_wait(use_tuple));
      if (got.index() != 0) co_return std::nullopt;
      const auto& received = std::get<0>(got);
      size_t n = std::get<1>(received);
      if (std::get<0>(received) || n == 0 || n > kMaxUpstreamReplySize) co_return std::nullopt;
      std::span<const uint8_t> reply(buf.data(), n);
      // A datagram that is not the answer to this query is ignored; the wait goes on.
      if (!replyMatchesQuery(query, reply)) continue;
      co_return Bytes(reply.begin(), reply.end());
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) Close();
}

netaddr::AddrPort Server::LocalAddr() const { return impl_->local; }

void Server::SetUpstreams(std::vector<std::string> upstreams) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(upstreams));
  std::unique_lock lock(impl_->upstreams_mu);
  impl_->upstreams = std::move(list);
}

std::shared_ptr<const std::vector<std::string>> Server::currentUpstreams() const { return impl_->snapshot(); }

base::Status Server::Serve(const base::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.closed) return base::Fail("dns: server closed");
    if (s.serving) return base::Fail("dns: server already serving");
    s.serving = true;
  }
  asio::co_spawn(s.io, s.receiveLoop(), asio::detached);
  base::CancelRegistration on_cancel = ctx.OnCancel([this] { Close(); });
  s.io.run();
  {
    std::lock_guard lock(s.state_mu);
    s.serving = false;
    s.closed = true;
  }
  return base::Fail(s.serve_err.value_or(base::Error("dns: server stopped")));
}

base::Status Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.state_mu);
  if (s.closed) return base::Ok();
  s.closed = true;
  if (s.serving) {
    asio::post(s.io, [&s] { s.stop(); });
  } else {
    boost::system::error_code ec;
    s.sock.close(ec);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const Zone> zone, std::string_view listen_addr,
                                                std::vector<std::string> upstreams) {
  auto fail = [&](const std::string& why) {
    return base::Fail("dns: listen " + std::string(listen_addr) + ": " + why);
  };
  auto hp = splitUpstream(listen_addr);
  if (!hp) return fail(hp.error().text());
  auto impl = std::make_unique<Server::Impl>();
  impl->zone = std::move(zone);
  impl->upstreams = std::make_shared<const std::vector<std::string>>(std::move(upstreams));

  udp::endpoint ep;
  bool any_host = hp->first.empty();
  if (any_host) {
    ep = udp::endpoint(udp::v6(), hp->second);
  } else if (auto ip = netaddr::ParseAddr(hp->first)) {
    ep = udp::endpoint(toAsio(*ip), hp->second);
  } else {
    udp::resolver resolver(impl->io);
    boost::system::error_code ec;
    auto results = resolver.resolve(hp->first, std::to_string(hp->second), ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no address");
    ep = results.begin()->endpoint();
  }
  boost::system::error_code ec;
  impl->sock.open(ep.protocol(), ec);
  if (!ec) impl->sock.non_blocking(true, ec);
  // An empty host listens on every address of both families.
  if (!ec && any_host) impl->sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl->sock.bind(ep, ec);
  if (ec) return fail(ec.message());
  impl->local = fromAsio(impl->sock.local_endpoint(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace qmr::dns
