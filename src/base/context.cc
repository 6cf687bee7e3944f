/*
 * Implements cancellable, deadline-bound contexts. Context is a handle to a shared ContextState.
 * WithCancel hooks a child into its parent through a callback that holds the child only weakly,
 * and keeps that registration in the child's parent_reg. Cancel is one-shot: the first error
 * stays, and later calls do nothing. Deadlines are fired by one process-wide thread, which also
 * holds weak pointers, so a pending deadline never keeps a context alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qmr::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because CancelRegistration treats id 0 as empty.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  CancelRegistration parent_reg;  // unhooks us from the parent when we go away

  // Cancel ends the context with `e` and runs the callbacks outside the lock.
  void Cancel(const Error& e) {
    // The callbacks are moved out under the lock and run after it is released. A callback may then
    // lock `mu` again, through OnCancel or a registration's Reset, without deadlocking.
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    // std::map orders by id, so callbacks run in registration order.
    for (auto& [id, fn] : to_run) fn();
  }
};

namespace {

// One thread fires every context deadline of the process.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Get() {
    // The scheduler is never destroyed, so its detached thread never outlives it.
    static DeadlineScheduler* s = new DeadlineScheduler();  // lives for the process
    return *s;
  }

  void Add(Clock::time_point at, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(state));
      // The thread starts lazily, on the first deadline.
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // Wakes Loop in case the new entry is now the earliest.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // Loops back after waking, because an earlier entry may have arrived.
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto state = it->second.lock();
      queue_.erase(it);
      // The scheduler lock is dropped for Cancel. Its callbacks may call WithDeadline, which takes
      // `mu_` again.
      lock.unlock();
      if (state) state->Cancel(Error::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

CancelRegistration::CancelRegistration(std::shared_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  // Once Cancel has run, the map is empty, so this erase is harmless.
  if (state_ && id_ != 0) {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = std::make_shared<ContextState>();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate guards against spurious wakeups.
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  // Returns true if the context ended, even at the timeout.
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // The context has already ended, so `fn` runs now, outside the lock, and gets an empty
  // registration.
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  // The child inherits the parent's deadline, so Deadline reports the earliest among its
  // ancestors.
  state->deadline = parent.Deadline();
  std::weak_ptr<ContextState> weak = state;
  // The raw parent pointer is used only inside the parent's own Cancel, while the parent still
  // lives. The child copies the parent's error, so DeadlineExceeded propagates. If the parent has
  // already ended, the child is cancelled before this returns.
  state->parent_reg = parent.OnCancel([weak, parent_state = parent.state_.get()] {
    if (auto s = weak.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lock(parent_state->mu);
        e = parent_state->err;
      }
      s->Cancel(e.value_or(Error::Canceled()));
    }
  });
  // Holds the child weakly, so calling it after the child is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Error::Canceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // If the parent ends no later than `deadline`, the parent's cancellation already covers it.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  // A deadline already past cancels at once, without the scheduler.
  if (Clock::now() >= deadline) {
    ctx.state_->Cancel(Error::DeadlineExceeded());
  } else {
    detail::DeadlineScheduler::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace qmr::base
