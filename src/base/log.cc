/*
 * Structured logging in key=value text form. FormatRecord builds one line with a UTC millisecond
 * timestamp, the level, the message and the attributes, quoting values that need it. Log hands the
 * finished line to the sink while holding the shared mutex, so records from several threads reach
 * the sink one at a time. The Attr helpers turn lists and durations into text values.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace qmr::base {
namespace {

const char* LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // Empty values are quoted too, so the key=value pair stays visible. Space, control bytes, DEL,
    // '"' and '=' also force quoting.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// Left-pads the fraction with zeros to `digits` places, so 5 with 3 digits gives "005".
std::string FormatFraction(int64_t frac, int digits) {
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return s;
}

}  // namespace

// Elements are joined by spaces without quoting, so {"a","b"} gives "[a b]".
Attr::Attr(std::string_view k, const std::vector<std::string>& list) : key(k) {
  value = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) value += ' ';
    value += list[i];
  }
  value += ']';
}

std::string Attr::FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Computing the magnitude as -(ns+1)+1 in unsigned form avoids overflow for the most negative
  // count.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  auto trim = [](std::string frac) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? std::string() : "." + frac;
  };
  // Below one second, the largest unit that fits is used and trailing zeros are trimmed, so
  // 1500000 ns gives "1.5ms".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + trim(FormatFraction(static_cast<int64_t>(u % 1000), 3)) + "µs";
  if (u < 1000000000) {
    return sign + std::to_string(u / 1000000) + trim(FormatFraction(static_cast<int64_t>(u % 1000000), 6)) + "ms";
  }
  uint64_t secs = u / 1000000000;
  std::string frac = trim(FormatFraction(static_cast<int64_t>(u % 1000000000), 9));
  // Hours and minutes appear only when nonzero: 3723.5 s gives "1h2m3.5s" and 61 s gives "1m1s".
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac + "s";
  return out;
}

Logger::Logger() : Logger([](std::string_view line) {
  std::string buf(line);
  buf += '\n';
  // One write per record keeps lines whole when several processes share the stream.
  ssize_t rc = ::write(STDERR_FILENO, buf.data(), buf.size());
  (void)rc;
}, Level::kInfo) {}

Logger::Logger(Sink sink, Level min_level) : shared_(std::make_shared<Shared>()), min_level_(min_level) {
  shared_->sink = std::move(sink);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  // Disabled records are dropped before any formatting is done.
  if (!Enabled(level)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  // Only the sink call is locked; formatting runs outside the mutex.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

std::string Logger::FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                                 Attrs attrs) {
  using namespace std::chrono;
  // The time is truncated to whole milliseconds and shown in UTC.
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm_utc;
  gmtime_r(&secs, &tm_utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, static_cast<int>(ms % 1000));
  std::string out;
  out.reserve(64 + msg.size());
  out += "time=";
  out += stamp;
  out += " level=";
  out += LevelText(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendValue(out, a.value);
  }
  return out;
}

const Logger& DefaultLogger() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down.
  static const Logger* logger = new Logger();
  return *logger;
}

}  // namespace qmr::base
