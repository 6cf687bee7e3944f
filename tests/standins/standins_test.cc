#include "standins/standins.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "proc/run.h"

namespace qmr::testing {
namespace {

// A run failure is reported as a test failure, but an empty Output is still returned, so later
// expectations fail on values rather than by dereferencing an error.
proc::Output Call(std::vector<std::string> argv, bool combine = false) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.combine_output = combine;
  auto out = proc::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? *out : proc::Output{};
}

TEST(StandInsTest, RecordsCallsWithFileContentsAndAnswersFromFirstMatchingRule) {
  StandIns s;
  s.PutFirstOnPath();
  WriteFile(s.Dir() + "/doc.conf", "[Interface]\n");
  s.On("wg.exe", {"show", "dump"}, {.out = "dump output\n"});
  // This rule also matches the first call, but the earlier {"show","dump"} rule is found first; it
  // does not match the second call, which lacks "show".
  s.On("wg.exe", {"show"}, {.out = "never reached\n"});
  // An empty contains list matches any wg.exe call, so this rule answers the syncconf call.
  s.On("wg.exe", {}, {.err = "bad call", .exit = 3});

  auto dump = Call({"wg.exe", "show", "qmr0", "dump"});
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_EQ(dump.out, "dump output\n");
  auto other = Call({"wg.exe", "syncconf", "qmr0", s.Dir() + "/doc.conf"});
  EXPECT_EQ(other.exit_code, 3);
  EXPECT_EQ(other.err, "bad call");
  // A program without rules answers success with no output.
  auto ps = Call({"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "Get-Date; exit 1"}, true);
  EXPECT_EQ(ps.exit_code, 0);
  EXPECT_EQ(ps.out, "");

  auto calls = s.Invocations();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Line(), "wg.exe show qmr0 dump");
  // No argument of this call names an existing regular file, so nothing is snapshotted; the
  // doc.conf argument of the next call is.
  EXPECT_TRUE(calls[0].files.empty());
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"syncconf", "qmr0", s.Dir() + "/doc.conf"}));
  EXPECT_EQ(calls[1].files.at(s.Dir() + "/doc.conf"), "[Interface]\n");
  EXPECT_EQ(calls[2].program, "powershell.exe");
  EXPECT_EQ(calls[2].Script(), "Get-Date; exit 1");

  s.ClearInvocations();
  EXPECT_TRUE(s.Invocations().empty());
}

TEST(StandInsTest, LimitedRulesAreUsedUpInOrder) {
  StandIns s;
  s.PutFirstOnPath();
  // With times 1, the first call gets exit 5 and the rule is erased; the unlimited rule then
  // answers every later call.
  s.On("icacls.exe", {}, {.out = "first\n", .exit = 5}, 1);
  s.On("icacls.exe", {}, {.out = "later\n"});
  EXPECT_EQ(Call({"icacls.exe", "x"}).exit_code, 5);
  auto second = Call({"icacls.exe", "x"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "later\n");
  EXPECT_EQ(Call({"icacls.exe", "x"}).out, "later\n");
}

TEST(StandInsTest, OnlyTheStandInsAreOnThePath) {
  std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    StandIns s({"wg.exe"});
    s.PutFirstOnPath();
    EXPECT_EQ(std::string(std::getenv("PATH")), s.BinDir());
    // sh is not found because PATH holds only the bin directory, and wireguard.exe is not found
    // because this fixture created only wg.exe.
    EXPECT_FALSE(proc::LookPath("sh").has_value());
    EXPECT_TRUE(proc::LookPath("wg.exe").has_value());
    EXPECT_FALSE(proc::LookPath("wireguard.exe").has_value());
    // After PutFirstOnPath, PathValue(false) prepends to the saved original PATH rather than the
    // current one, so the bin directory appears once.
    EXPECT_EQ(s.PathValue(false), s.BinDir() + ":" + before);
  }
  // The fixture's destructor at the end of the block has put the earlier PATH back.
  EXPECT_EQ(std::string(std::getenv("PATH")), before);
}

}  // namespace
}  // namespace qmr::testing
