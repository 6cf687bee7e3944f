// PollHub parks long polls as waiting timers, not threads, and wakes them all when the
// map version moves. It lives on one I/O executor; only Notify may be called elsewhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_set>

namespace qmr::coord {

class PollHub {
 public:
  explicit PollHub(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Notify wakes every waiter; safe from any thread.
  void Notify();
  // Shutdown wakes every waiter and makes later waits return at once.
  void Shutdown();
  // Wait returns after a Notify, at Shutdown or at `deadline`, whichever is first; the
  // caller checks what changed.
  boost::asio::awaitable<void> Wait(boost::asio::steady_timer::time_point deadline);
  size_t Waiting() const { return waiters_.size(); }
  bool IsShutdown() const { return shut_; }

 private:
  void WakeAll();
  boost::asio::any_io_executor ex_;
  std::unordered_set<boost::asio::steady_timer*> waiters_;
  bool shut_ = false;
};

}  // namespace qmr::coord
