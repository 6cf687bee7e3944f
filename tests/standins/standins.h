// StandIns: recording stand-ins for the Windows programs the daemon starts
// (wireguard.exe, wg.exe, powershell.exe, icacls.exe, or any names you choose).
//
// Each name is a small executable in a fresh bin directory. Put that directory on PATH
// (PutFirstOnPath for this process, PathValue for a child such as qmrd) and let the code
// run. Every invocation appends a record: the program name, its argument list and, for
// each argument that names an existing regular file, that file's content at the time of
// the call. Answers are scripted with On(): the first rule (in the order added) whose
// program matches and whose every `contains` string occurs in the arguments joined by
// single spaces gives stdout, stderr and the exit status; a rule added with `times`
// answers that many calls and is then dropped. A call no rule matches succeeds silently.
//
//   qmr::testing::StandIns s;
//   s.PutFirstOnPath();
//   s.On("powershell.exe", {"Find-NetRoute"}, {.out = "7|192.0.2.1\n"});
//   s.On("wg.exe", {"syncconf"}, {.err = "busy", .exit = 1}, 1);
//   ... run the code ...
//   auto calls = s.Invocations();   // in the order they ran
//   EXPECT_EQ(calls[0].Line(), "wireguard.exe /installtunnelservice /tmp/.../qmr0.conf");
//
// Invocations may come from several processes at once; records and rule consumption are
// serialised with a lock file in the stand-ins' directory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace qmr::testing {

struct Invocation {
  std::string program;                        // the name it was called by, e.g. "wg.exe"
  std::vector<std::string> args;              // arguments after the program
  std::map<std::string, std::string> files;   // file argument path -> content at the call
  // Line gives the program and its arguments joined by single spaces.
  std::string Line() const;
  // Script gives the script of a "-NoProfile -NonInteractive -Command <script>" call.
  std::string Script() const;
};

struct Answer {
  std::string out;  // written to standard output
  std::string err;  // written to standard error
  int exit = 0;     // exit status
};

class StandIns {
 public:
  static std::vector<std::string> WindowsTools() {
    return {"wireguard.exe", "wg.exe", "powershell.exe", "icacls.exe"};
  }
  explicit StandIns(std::vector<std::string> programs = WindowsTools());
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  std::string BinDir() const;
  // Dir is a scratch directory of the test, also usable for the files under test.
  std::string Dir() const { return dir_.str(); }

  // PathValue gives a PATH with the stand-ins first; with `only` the stand-ins alone,
  // so that no real program of the same name can be found.
  std::string PathValue(bool only = true) const;
  // PutFirstOnPath sets this process's PATH to PathValue(only); the destructor restores it.
  void PutFirstOnPath(bool only = true);

  // On adds a scripted answer; see the comment at the top.
  void On(const std::string& program, const std::vector<std::string>& contains, const Answer& answer,
          int times = -1);
  // ClearRules drops every scripted answer.
  void ClearRules();

  std::vector<Invocation> Invocations() const;
  // Lines gives Line() of every invocation, in order.
  std::vector<std::string> Lines() const;
  // ClearInvocations forgets what has been recorded so far.
  void ClearInvocations();

 private:
  TempDir dir_;
  bool path_set_ = false;
  std::string saved_path_;
  bool had_path_ = false;
};

}  // namespace qmr::testing
