// Small builders shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "netaddr/addr.h"
#include "types/key.h"
#include "wgengine/engine.h"

namespace qmr::wgengine::testing {

// LogCapture collects records without their time stamp: "level=INFO msg=... k=v".
class LogCapture {
 public:
  // The shared Lines block is captured by the logger's lambda as well as held here, so the lambda
  // and lines() both reach the same vector and mutex.
  explicit LogCapture(base::Level min = base::Level::kDebug)
      : lines_(std::make_shared<Lines>()),
        logger_(
            [l = lines_](std::string_view line) {
              // The lock guards the vector, because the logger may be called from other threads
              // while the test reads lines().
              std::lock_guard lock(l->mu);
              auto at = line.find(" level=");
              // Everything before " level=" is dropped, which removes the time stamp. A line
              // without that marker is kept whole (position 0).
              l->v.emplace_back(line.substr(at == std::string_view::npos ? 0 : at + 1));
            },
            min) {}
  const base::Logger& logger() const { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->v;
  }
  void clear() {
    std::lock_guard lock(lines_->mu);
    lines_->v.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  std::shared_ptr<Lines> lines_;
  base::Logger logger_;
};

// Returns a key whose 32 bytes all equal fill, so KeyOf(2) and KeyOf(3) are distinct, predictable
// keys.
inline types::Key KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return types::Key(b);
}

inline netaddr::Prefix P(std::string_view text) {
  // A parse failure records a non-fatal test failure that includes the text, and then returns a
  // default Prefix so the caller can go on.
  auto p = netaddr::ParsePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : netaddr::Prefix();
}

// Same pattern as P for a single address: a failed parse is reported and a default Addr is
// returned.
inline netaddr::Addr A(std::string_view text) {
  auto a = netaddr::ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : netaddr::Addr();
}

// Parses each text with P and keeps the input order, so one bad entry does not shorten the vector.
inline std::vector<netaddr::Prefix> Ps(std::initializer_list<std::string_view> texts) {
  std::vector<netaddr::Prefix> out;
  for (auto t : texts) out.push_back(P(t));
  return out;
}

}  // namespace qmr::wgengine::testing
