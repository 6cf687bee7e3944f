/*
 * Implements the test helpers. TempDir makes and removes a scratch directory, and FreePort binds
 * port 0 on loopback to learn a free port. Process forks a child in its own process group, with
 * stdin, stdout and stderr redirected to files in a private TempDir. Running reaps the child with
 * a non-blocking waitpid and caches its status; Wait, Stop and the destructor all go through it.
 * WaitForStdout and WaitForStderr poll the output files, which can be read at any time.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qmr::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
  std::string tmpl = (fs::temp_directory_path() / "qmrtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code absorbs removal failures, so the destructor does not throw.
  fs::remove_all(path_, ec);
}

namespace {
int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back. The socket is closed
  // before returning, so another process may take the port before the test binds it.
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}
}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("QMR_BUILD_DIR");
  std::string base = dir ? dir : ".";
  // With QMR_BUILD_DIR unset and name qmrd, the search tries ./cmd/qmrd/qmrd, ./cmd/qmrd,
  // ./bin/qmrd/qmrd and ./bin/qmrd in turn. If none exists, it returns the first form.
  for (const char* sub : {"/cmd/", "/bin/"}) {
    std::string p = base + sub + name + "/" + name;
    if (fs::exists(p)) return p;
    p = base + sub + name;
    // The directory check skips <base><sub><name> when that path is a directory, as it is when the
    // first form exists.
    if (fs::exists(p) && !fs::is_directory(p)) return p;
  }
  return base + "/cmd/" + name + "/" + name;
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("QMR_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

Process::Process(Options opts) {
  fs::path out = dir_.path() / "stdout";
  fs::path err = dir_.path() / "stderr";
  fs::path in = dir_.path() / "stdin";
  WriteFile(in, opts.stdin_data);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // A variable named in env or unset_env is dropped from the inherited copy, and env values are
    // appended after the loop, so each name appears once.
    bool drop = opts.env.count(name) > 0;
    for (const auto& u : opts.unset_env) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointer arrays are built before fork, so the child does little more than system calls
  // before exec.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The child runs in its own process group after setpgid, so signals sent to the test's group
    // do not reach it.
    int fin = ::open(in.c_str(), O_RDONLY);
    int fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fin, 0);
    ::dup2(fout, 1);
    ::dup2(ferr, 2);
    // The signal mask survives fork and exec, so it is cleared here for the child to receive
    // SIGTERM even when the test blocks signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    // This is reached only when exec fails; the message goes to the redirected stderr file, and
    // exit 127 marks the failure.
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Wait reaps the killed child so it does not stay a zombie.
    Wait(std::chrono::seconds(5));
  }
}

bool Process::Running() {
  if (exited_) return false;
  int st = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so Running does not block.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // A death by signal becomes one number: SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // A time-out returns -1 and leaves the child running; a later Wait can still collect it.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

std::string Process::Stdout() const { return ReadFile(dir_.path() / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.path() / "stderr"); }

bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  // The file is re-read on every poll, so output written after the call began is found.
  return WaitUntil([&] { return Stderr().find(needle) != std::string::npos; }, timeout);
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Stdout().find(needle) != std::string::npos; }, timeout);
}

RunResult RunProgram(const Process::Options& opts, std::chrono::milliseconds timeout) {
  Process p(opts);
  RunResult r;
  // On time-out the status stays -1, and the captured output is still read before the Process
  // destructor kills the child.
  r.status = p.Wait(timeout);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes after each match, so overlapping matches are not counted: "aaa" holds "aa"
  // once.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace qmr::testing
