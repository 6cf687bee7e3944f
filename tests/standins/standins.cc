#include "standins/standins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/strings.h"
#include "standins/store.h"

namespace qmr::testing {
namespace fs = std::filesystem;

std::string Invocation::Line() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::string Invocation::Script() const {
  // Only this exact four-argument form yields a script; any other argument list, including one
  // with extra arguments, gives an empty string.
  if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command") {
    return args[3];
  }
  return {};
}

StandIns::StandIns(std::vector<std::string> programs) {
  fs::create_directories(BinDir());
  for (const auto& name : programs) {
    // A slash would lead out of the bin directory, and a single quote would end the quoted name in
    // the script written below.
    if (name.find_first_of("/'") != std::string::npos) throw std::invalid_argument("stand-ins: bad name " + name);
    fs::path p = fs::path(BinDir()) / name;
    WriteFile(p, "#!/bin/sh\nexec '" QMR_STANDIN_BINARY "' '" + name + "' '" + Dir() + "' \"$@\"\n");
    ::chmod(p.c_str(), 0755);
  }
}

StandIns::~StandIns() {
  if (!path_set_) return;
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string StandIns::BinDir() const { return Dir() + "/bin"; }

std::string StandIns::PathValue(bool only) const {
  if (only) return BinDir();
  std::string rest = saved_path_;
  if (!path_set_) {
    const char* cur = std::getenv("PATH");
    rest = cur ? cur : "";
  }
  // Before PutFirstOnPath the live PATH is the rest; afterwards saved_path_ is, so a second call
  // does not add the bin directory twice.
  return rest.empty() ? BinDir() : BinDir() + ":" + rest;
}

void StandIns::PutFirstOnPath(bool only) {
  if (!path_set_) {
    const char* cur = std::getenv("PATH");
    had_path_ = cur != nullptr;
    saved_path_ = cur ? cur : "";
  }
  std::string value = PathValue(only);
  path_set_ = true;
  ::setenv("PATH", value.c_str(), 1);
}

void StandIns::On(const std::string& program, const std::vector<std::string>& contains, const Answer& answer,
                  int times) {
  standin::DirLock lock(Dir());
  auto rules = standin::ReadRules(Dir());
  // Appending keeps earlier rules first, so the first rule added wins when several match.
  rules.push_back({program, contains, answer, times});
  standin::WriteRules(Dir(), rules);
}

void StandIns::ClearRules() {
  standin::DirLock lock(Dir());
  standin::WriteRules(Dir(), {});
}

std::vector<Invocation> StandIns::Invocations() const {
  standin::DirLock lock(Dir());
  return standin::ReadInvocations(Dir());
}

std::vector<std::string> StandIns::Lines() const {
  std::vector<std::string> out;
  for (const auto& inv : Invocations()) out.push_back(inv.Line());
  return out;
}

void StandIns::ClearInvocations() {
  standin::DirLock lock(Dir());
  std::error_code ec;
  fs::remove(Dir() + "/invocations.jsonl", ec);
}

}  // namespace qmr::testing
