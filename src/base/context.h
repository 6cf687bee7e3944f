// Context is the run context handed to every task: it is cancelled once, by its owner,
// by its parent or by a deadline, and wakes whatever waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace qmr::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

namespace detail {
struct ContextState;
}

class Context;
using CancelFunc = std::function<void()>;

// CancelRegistration removes its callback when destroyed; hold it for as long as the
// operation it cancels is in flight.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id);
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  void Reset();
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Background is never cancelled and has no deadline.
  static Context Background();

  // Done reports whether the context has ended.
  bool Done() const;
  // Err gives Error::Canceled() or Error::DeadlineExceeded() once Done, else nothing.
  std::optional<Error> Err() const;
  // Deadline gives the earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Wait blocks until the context ends.
  void Wait() const;
  // WaitFor blocks until the context ends or `d` elapses; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // OnCancel runs `fn` once when the context ends (at once, on this thread, if it already
  // has). The callback runs on the cancelling thread and must not block; it is the hook
  // that closes sockets or cancels Asio operations.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// WithCancel derives a context that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithDeadline/WithTimeout also end the derived context at the deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace qmr::base
