// The files the stand-in program and the StandIns fixture share: scripted rules and the
// log of invocations, both JSON, guarded by a lock file.
#pragma once

#include <string>
#include <vector>

#include "standins/standins.h"

namespace qmr::testing::standin {

struct Rule {
  std::string program;
  std::vector<std::string> contains;
  Answer answer;
  int times = -1;  // -1: unlimited
};

// DirLock holds an exclusive lock on "<dir>/lock" for its lifetime.
class DirLock {
 public:
  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<Rule> ReadRules(const std::string& dir);
void WriteRules(const std::string& dir, const std::vector<Rule>& rules);
// TakeAnswer finds the first matching rule, uses up one of its calls and gives its answer.
Answer TakeAnswer(const std::string& dir, const std::string& program, const std::vector<std::string>& args);

void AppendInvocation(const std::string& dir, const Invocation& inv);
std::vector<Invocation> ReadInvocations(const std::string& dir);

}  // namespace qmr::testing::standin
