// Helpers for tests that run the real programs: temporary directories, free loopback
// ports, child processes with captured output, and waiting for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qmr::testing {

// TempDir is a fresh directory removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// FreePort gives a port on 127.0.0.1 that was free a moment ago (TCP or UDP).
int FreeTcpPort();
int FreeUdpPort();

// BinaryPath gives the path of a program built by this tree ("qmrd", "qmr", "qmr-coord").
std::string BinaryPath(const std::string& name);
// SourcePath gives a path inside the source tree.
std::string SourcePath(const std::string& relative);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

// Process is a child program with standard output and standard error captured to files.
// The destructor kills a child that is still running.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;                  // argv[0] is a path or a name on PATH
    std::map<std::string, std::string> env;         // set on top of this environment
    std::vector<std::string> unset_env;             // removed from the environment
    std::string stdin_data;                         // written to standard input, then closed
  };
  explicit Process(Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Signal sends `sig` (SIGTERM by default).
  void Signal(int sig);
  // Wait waits for the exit and gives the exit status (128+N for signal N), or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Stop sends SIGTERM and waits; gives the exit status.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // WaitForOutput waits until standard error (or output) contains `needle`.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

// RunResult is the outcome of a program run to completion.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const Process::Options& opts, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// WaitUntil polls `cond` every 20 ms until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Count gives how often `needle` occurs in `hay`.
size_t Count(const std::string& hay, const std::string& needle);

}  // namespace qmr::testing
