// The process runner: programs start with separate arguments (never through a shell),
// are waited for, and are judged by their exit status.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmr::proc {

struct Command {
  // argv[0] is the program; a name without "/" is looked up on PATH.
  std::vector<std::string> argv;
  // Written to the program's standard input, which is then closed.
  std::string stdin_data;
  // Standard error joins standard output in `Output::out`, in the order written.
  bool combine_output = false;
  // Extra "NAME=value" entries on top of this process's environment.
  std::vector<std::string> extra_env;
};

struct Output {
  int exit_code = 0;  // 128+N when killed by signal N
  std::string out;    // standard output (with standard error when combined)
  std::string err;    // standard error when not combined
  bool Success() const { return exit_code == 0; }
  // ExitError gives "exit status N" for a failed run.
  base::Error ExitError() const;
};

// Run starts the program and waits for it. A program that cannot be started is an error;
// a non-zero exit status is not (check Output::Success). When `ctx` ends first the
// program is killed and the context's error is returned.
base::Result<Output> Run(const base::Context& ctx, const Command& cmd);

// LookPath finds a program on PATH the way Run does.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace qmr::proc
