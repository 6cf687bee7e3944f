/*
 * Tests for qmrd's option parsing: splitting comma lists, how flags, environment values and
 * built-in defaults combine, and where the default state directory comes from. ParseCommandLine
 * takes the arguments and an explicit Environment map, so its cases need no process environment.
 * defaultStateDir reads the real environment, so it is tested by setting variables.
 */
#include "qmrd/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qmr::qmrd {
namespace {

TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  // Pieces are trimmed, empty ones are dropped and the input order is kept.
  EXPECT_EQ(splitCSV(" , 10.0.0.0/24 ,,"), std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_TRUE(splitCSV("   ").empty());
  EXPECT_TRUE(splitCSV("").empty());
  EXPECT_EQ(splitCSV("b,a"), (std::vector<std::string>{"b", "a"}));
}

TEST(Options, EnvironmentDefaultsAndExplicitFlagsWin) {
  Environment env = {{"QMR_COORD", "https://coord.example"}, {"QMR_AUTHKEY", "k1"}, {"QMR_STUN", ""}};
  auto out = ParseCommandLine({}, env);
  ASSERT_TRUE(out.options);
  EXPECT_EQ(out.options->coord, "https://coord.example");
  EXPECT_EQ(out.options->authkey, "k1");
  EXPECT_EQ(out.options->stun, "");  // empty counts as unset
  EXPECT_EQ(out.options->state, defaultStateDir());
  // An explicit flag wins over the environment even when it sets an empty value, as -authkey= does
  // here.
  auto flagged = ParseCommandLine({"-coord", "http://other:1", "-authkey="}, env);
  ASSERT_TRUE(flagged.options);
  EXPECT_EQ(flagged.options->coord, "http://other:1");
  EXPECT_EQ(flagged.options->authkey, "");
  auto plain = ParseCommandLine({}, {});
  ASSERT_TRUE(plain.options);
  EXPECT_EQ(plain.options->coord, "http://127.0.0.1:8080");
  EXPECT_EQ(plain.options->port, 51820u);
  EXPECT_EQ(plain.options->role, "plain");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME is used first; once it is unset, HOME plus .config is used.
  EXPECT_EQ(defaultStateDir(), "/cfg/qmrnet");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultStateDir(), "/home/u/.config/qmrnet");
}

}  // namespace
}  // namespace qmr::qmrd
