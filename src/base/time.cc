/*
 * Converts Time to and from RFC 3339 text. Formatting always writes UTC with a trimmed fraction.
 * Parsing checks each fixed position by hand, folds any zone offset into UTC, and maps only the
 * exact zero text back to the unset Time.
 */
#include "base/time.h"

#include <cstdio>

#include "base/strings.h"

namespace qmr::base {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly n digits starting at pos and fails if they run past the end, so callers can probe
// positions before checking the length.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Time::RFC3339() const {
  if (!set_) return std::string(kZeroText);
  using namespace std::chrono;
  // Rounding down to whole days keeps the time of day non-negative for instants before the epoch.
  auto days = floor<std::chrono::days>(t_);
  year_month_day ymd{days};
  hh_mm_ss<nanoseconds> hms{t_ - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  long long ns = hms.subseconds().count();
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339", ErrorKind::kInvalid); };
  // This one spelling gives the unset Time; the same instant written with another offset parses as
  // a set time.
  if (s == kZeroText) return Time();
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" gives 2×10^8 + 5×10^7 = 250000000 ns,
      // and digits past the ninth add nothing.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_sec = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below to reach UTC: "+05:30" gives 19800, so 05:30+05:30 becomes
    // 00:00Z.
    offset_sec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30, and a seconds field of 60 is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  SysTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos) - seconds(offset_sec);
  return Time(t);
}

}  // namespace qmr::base
