/*
 * Checks proc::Run, which runs argv directly without a shell. Stdout and stderr are captured apart
 * or combined, stdin data is written in, extra environment entries are added, and the exit code is
 * reported through exit_code, Success and ExitError. A non-zero exit is still a returned result; a
 * missing program, an empty argv and a cancelled context are errors.
 */
#include "proc/run.h"

#include <gtest/gtest.h>

#include <thread>

namespace qmr::proc {
namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(Run, ArgumentsArriveVerbatimAndOutputIsCaptured) {
  // Shell metacharacters in an argument stay text: no shell is involved.
  auto out = proc::Run(Context::Background(), {.argv = {"printf", "%s|%s", "a b 'c'", "$(touch /tmp/never); *"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->Success());
  EXPECT_EQ(out->out, "a b 'c'|$(touch /tmp/never); *");
  EXPECT_TRUE(out->err.empty());
}

TEST(Run, ExitStatusStdinAndCombinedOutput) {
  auto failed = proc::Run(Context::Background(), {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_FALSE(failed->Success());
  // Exit code 3 is a returned result with exit_code 3, not an error from Run.
  EXPECT_EQ(failed->ExitError().text(), "exit status 3");
  EXPECT_EQ(failed->out, "out\n");
  EXPECT_EQ(failed->err, "err\n");

  auto combined = proc::Run(Context::Background(),
                      {.argv = {"sh", "-c", "echo one; echo two >&2; echo three"}, .combine_output = true});
  ASSERT_TRUE(combined);
  // With combine_output, stderr lines land in out in the order written.
  EXPECT_EQ(combined->out, "one\ntwo\nthree\n");

  // 1 MiB through cat fills both pipes, so Run must feed stdin while reading stdout or neither
  // side could finish.
  std::string big(1 << 20, 'x');  // larger than a pipe buffer in both directions
  auto echoed = proc::Run(Context::Background(), {.argv = {"cat"}, .stdin_data = big});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, big);

  // The value's space survives because the variable comes through the environment, not the command
  // line.
  auto env = proc::Run(Context::Background(), {.argv = {"sh", "-c", "printf %s \"$QMR_TEST_VALUE\""}, .extra_env = {"QMR_TEST_VALUE=v 1"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "v 1");
}

TEST(Run, MissingProgramIsAnError) {
  auto out = proc::Run(Context::Background(), {.argv = {"qmr-no-such-program.exe"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exec: \"qmr-no-such-program.exe\": executable file not found in $PATH");
  // Options with no argv fail as well.
  EXPECT_FALSE(proc::Run(Context::Background(), {}));
}

TEST(Run, CancellationKillsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // sleep 30 is stopped by the cancel after 100 ms; the result is a kCanceled error, and well
  // under 20 s shows Run did not wait the sleep out.
  auto out = proc::Run(ctx, {.argv = {"sleep", "30"}});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::ErrorKind::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // An already ended context starts nothing.
  EXPECT_FALSE(proc::Run(ctx, {.argv = {"true"}}));
}

}  // namespace
}  // namespace qmr::proc
