/*
 * Each Wait parks a local timer in waiters_ until its deadline; WakeAll cancels every parked timer
 * to end those waits early, and Notify posts WakeAll so it runs on the hub's executor.
 */
#include "coord/poll_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qmr::coord {

namespace asio = boost::asio;

void PollHub::Notify() {
  asio::post(ex_, [this] { WakeAll(); });
}

void PollHub::Shutdown() {
  shut_ = true;
  WakeAll();
}

void PollHub::WakeAll() {
  for (auto* t : waiters_) t->cancel();
}

asio::awaitable<void> PollHub::Wait(asio::steady_timer::time_point deadline) {
  if (shut_) co_return;
  asio::steady_timer timer(ex_, deadline);
  waiters_.insert(&timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  waiters_.erase(&timer);
}

}  // namespace qmr::coord
