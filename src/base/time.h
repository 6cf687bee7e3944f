// Time is a wall-clock instant whose zero value means "never".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::base {

class Time {
 public:
  using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;  // zero: never
  explicit Time(SysTime t) : t_(t), set_(true) {}
  static Time Now() { return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); }
  static Time FromUnix(int64_t sec, int64_t nsec = 0) {
    return Time(SysTime(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
  }

  bool IsZero() const { return !set_; }
  SysTime sys() const { return t_; }
  int64_t Unix() const { return std::chrono::floor<std::chrono::seconds>(t_).time_since_epoch().count(); }

  // RFC3339 gives the RFC 3339 text in UTC with the fractional seconds trimmed of
  // trailing zeros and left out when zero; the zero time is "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  // ParseRFC3339 accepts any zone offset and fraction; "0001-01-01T00:00:00Z" is the zero time.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && (!a.set_ || a.t_ == b.t_); }
  friend bool operator<(const Time& a, const Time& b) {
    if (!a.set_ || !b.set_) return !a.set_ && b.set_;
    return a.t_ < b.t_;
  }

 private:
  SysTime t_{};
  bool set_ = false;
};

}  // namespace qmr::base
