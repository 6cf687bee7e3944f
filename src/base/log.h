// The structured logger: one key=value text record per line
// (time, level, msg, then attributes in the order given).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace qmr::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Attr is one key=value pair; the value is rendered to text when the attribute is made.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  // Durations render like "1.5s", "32s", "1m0s".
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  // A list renders as "[a b c]".
  Attr(std::string_view k, const std::vector<std::string>& list);

  static std::string FormatDuration(std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

// Sink receives each finished line without its line end.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Default logs to standard error at INFO.
  Logger();
  Logger(Sink sink, Level min_level);

  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }
  bool Enabled(Level level) const { return level >= min_level_; }

  // FormatRecord builds one line; exposed for tests and for sinks that add nothing.
  static std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                                  Attrs attrs);

 private:
  struct Shared {
    std::mutex mu;
    Sink sink;
  };
  std::shared_ptr<Shared> shared_;
  Level min_level_ = Level::kInfo;
};

// Process-wide default logger (standard error, INFO).
const Logger& DefaultLogger();

}  // namespace qmr::base
