#include "daemon/socketpath.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace qmr::daemon {
namespace {

TEST(SocketPath, PipeRule) {
  struct Case {
    const char* path;
    bool ok;
  };
  // "PIPE" and "Pipe" pass, and further backslashes after the name are allowed; a missing name,
  // "pipes", a host other than "." and a plain file path fail.
  const Case cases[] = {
      {R"(\\.\pipe\QuimbrelMesh)", true},
      {R"(\\.\PIPE\x)", true},
      {R"(\\.\Pipe\a\b\c)", true},
      {R"(\\.\pipe\)", false},
      {R"(\\.\pipes\x)", false},
      {R"(\\host\pipe\x)", false},
      {R"(/tmp/qmrd.sock)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = validatePipePath(c.path);
    EXPECT_EQ(bool(s), c.ok) << c.path;
    if (!s) {
      // Every refused input gets the same message shape, so the empty string becomes "" inside the
      // quotes.
      EXPECT_EQ(s.error().text(), "invalid Windows named-pipe path " + base::Quote(c.path) + R"( (want \\.\pipe\<name>))");
    }
  }
}

TEST(SocketPath, SocketFileRules) {
  EXPECT_TRUE(ValidateSocketPath("/run/user/1000/qmrnet/qmrd.sock"));
  EXPECT_TRUE(ValidateSocketPath("relative.sock"));
  EXPECT_TRUE(ValidateSocketPath(R"(\\.\pipe\QuimbrelMesh)"));
  EXPECT_FALSE(ValidateSocketPath(R"(\\.\pipe\)"));
  EXPECT_FALSE(ValidateSocketPath(""));
  // Refused: a trailing slash, and a NUL inside the path (the 8-byte string keeps it).
  EXPECT_FALSE(ValidateSocketPath("/tmp/dir/"));
  EXPECT_FALSE(ValidateSocketPath(std::string("/tmp/a\0b", 8)));
  // "/" plus 106 x's is 107 bytes and passes; one more byte fails.
  EXPECT_TRUE(ValidateSocketPath("/" + std::string(106, 'x')));
  EXPECT_FALSE(ValidateSocketPath("/" + std::string(107, 'x')));
}

TEST(SocketPath, DefaultFollowsTheConfigDirectory) {
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  // XDG_CONFIG_HOME, when set, is the base; without it the path falls back to HOME/.config.
  EXPECT_EQ(DefaultSocketPath(), "/xdg/qmrnet/qmrd.sock");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(DefaultSocketPath(), "/home/ann/.config/qmrnet/qmrd.sock");
  EXPECT_EQ(SocketPathInStateDir("/var/lib/qmr"), "/var/lib/qmr/qmrd.sock");
}

}  // namespace
}  // namespace qmr::daemon
