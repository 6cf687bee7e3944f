/*
 * Runs an external program found through PATH with posix_spawn, feeds it standard input and
 * collects its output through pipes in one poll loop, then reaps it and turns its wait status into
 * an exit code. The child's descriptors 0, 1 and 2 are duplicated from pipe ends, and the parent
 * closes its copies of those ends right after spawning so that end-of-file can arrive. Context
 * cancellation writes to an eventfd polled alongside the pipes, which makes the loop kill the
 * program and return the context's error.
 */
#include "proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace qmr::proc {
namespace {

using Fd = base::UniqueFd;

base::Status MakePipe(Fd* r, Fd* w) {
  int fds[2];
  // Close-on-exec keeps these pipes out of the program except where duplicated onto 0 to 2, since
  // dup2 clears the flag on the new descriptor.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  r->Reset(fds[0]);
  w->Reset(fds[1]);
  return base::Ok();
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  // Directories fail the S_ISREG check even when they carry execute permission; access checks
  // against the real user and group.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Error Output::ExitError() const { return base::Error("exit status " + std::to_string(exit_code)); }

base::Result<std::string> LookPath(const std::string& name) {
  // A name containing a slash is checked as written and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return base::Fail("exec: " + base::Quote(name) + ": no such executable", base::ErrorKind::kNotFound);
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path ? path : "", ":")) {
    // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return base::Fail("exec: " + base::Quote(name) + ": executable file not found in $PATH", base::ErrorKind::kNotFound);
}

base::Result<Output> Run(const base::Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return base::Fail("exec: no command");
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Fail(path.error());

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (auto s = MakePipe(&in_r, &in_w); !s) return base::Fail(s.error());
  if (auto s = MakePipe(&out_r, &out_w); !s) return base::Fail(s.error());
  if (!cmd.combine_output) {
    if (auto s = MakePipe(&err_r, &err_w); !s) return base::Fail(s.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  // With combine_output, descriptor 2 shares the stdout pipe so both streams interleave in write
  // order; err_r stays unset and is never polled.
  posix_spawn_file_actions_adddup2(&actions, cmd.combine_output ? out_w.get() : err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // The child gets default handling for SIGPIPE, SIGINT and SIGTERM and an empty signal mask, so
  // signals ignored or blocked here do not carry over.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // Extras are appended after the inherited entries, so a name set in both appears twice in the
  // program's environment.
  for (const auto& extra : cmd.extra_env) env_store.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied because posix_spawn takes non-const char pointers.
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "exec: " + base::Quote(cmd.argv[0])));
  // Without closing the parent's copy of out_w, reading out_r would never see end-of-file.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  // A cancelled context wakes the poll loop through an eventfd.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wake_fd = wake.get();
  auto reg = ctx.OnCancel([wake_fd] {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  });

  Output result;
  size_t stdin_off = 0;
  // Empty input closes the write end at once, so the program's first read sees end-of-file.
  if (cmd.stdin_data.empty()) in_w.Reset();
  // Non-blocking writes let large input go out in pieces while output is still drained, so neither
  // side stalls on a full pipe.
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  bool killed = false;
  char buf[16384];
  // Loops until stdout, stderr and stdin are all finished; the eventfd alone does not keep it
  // running.
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake_fd, POLLIN, 0};
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_r.get() >= 0) { out_idx = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { err_idx = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { in_idx = static_cast<int>(n); fds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the eventfd ends the loop after the kill, even with output left unread.
    if (fds[0].revents && !killed) {
      // Grandchildren may still hold the pipes open; stop reading once the program is killed.
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    drain(out_idx, out_r, result.out);
    drain(err_idx, err_r, result.err);
    if (in_idx >= 0 && fds[in_idx].revents) {
      ssize_t put = ::write(in_w.get(), cmd.stdin_data.data() + stdin_off, cmd.stdin_data.size() - stdin_off);
      if (put > 0) stdin_off += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) in_w.Reset();
      // Closing after the last byte gives the program end-of-file on its input.
      if (stdin_off >= cmd.stdin_data.size()) in_w.Reset();
    }
  }
  int status = 0;
  // Retries on signal interruption; this wait also reaps a child killed above.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    // A kill from cancellation reports the context's error instead of an exit status.
    if (auto err = ctx.Err()) return base::Fail(*err);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Shell-style encoding, e.g. death by SIGKILL (9) gives 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace qmr::proc
