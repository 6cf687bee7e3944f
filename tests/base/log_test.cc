/*
 * Tests the logger's one-line key=value record format, level filtering and duration text.
 * FormatRecord is a static function, so a record can be checked without a sink. A Logger sends
 * each kept line to its sink function and drops records below its level.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmr::base {
namespace {

using namespace std::chrono_literals;

TEST(Logger, RecordLayoutAndQuoting) {
  // A fixed time makes the output the same on every run; its 123 milliseconds print as a ".123"
  // fraction.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765875600123));
  std::string line = Logger::FormatRecord(
      t, Level::kWarn, "control session ended, retrying",
      {{"err", "coord error unauthorized (401): bad key"}, {"backoff", 2s}, {"peers", 3}, {"k", "a=b"},
       {"q", "say \"hi\""}, {"empty", ""}, {"plain", "value"}});
  // Values with a space, "=" or a quote are quoted, as is an empty value, and inner quotes are
  // escaped; numbers, durations and plain words are written bare.
  EXPECT_EQ(line,
            "time=2025-12-16T09:00:00.123Z level=WARN msg=\"control session ended, retrying\" "
            "err=\"coord error unauthorized (401): bad key\" backoff=2s peers=3 k=\"a=b\" q=\"say \\\"hi\\\"\" "
            "empty=\"\" plain=value");
}

TEST(Logger, DropsDebugAtInfo) {
  std::vector<std::string> lines;
  // The sink stores each line, and the Info threshold drops the Debug record, so only two lines
  // arrive.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, Level::kInfo);
  log.Debug("per-packet detail");
  log.Info("mesh up", {{"node", "n1"}});
  log.Error("init failed", {{"err", Error("state directory is required")}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"mesh up\" node=n1"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=\"init failed\" err=\"state directory is required\""), std::string::npos);
}

TEST(Logger, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"}, {1s, "1s"}, {32s, "32s"}, {1500ms, "1.5s"}, {60s, "1m0s"}, {3661s, "1h1m1s"},
               {250ms, "250ms"}, {std::chrono::microseconds(15), "15µs"}, {std::chrono::nanoseconds(7), "7ns"}};
  // Durations of a second or more are split into h, m and s with a decimal fraction, so 60s reads
  // "1m0s" and 1500ms reads "1.5s"; shorter ones use ms, µs or ns.
  for (const auto& c : cases) EXPECT_EQ(Attr::FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace qmr::base
