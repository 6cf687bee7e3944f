#include "standins/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <stdexcept>

#include "base/json.h"
#include "base/strings.h"

namespace qmr::testing::standin {
namespace {

std::string RulesPath(const std::string& dir) { return dir + "/rules.json"; }
std::string LogPath(const std::string& dir) { return dir + "/invocations.jsonl"; }

// A non-array gives an empty list, while a non-string element makes as_string throw.
std::vector<std::string> StringList(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

void WriteStringList(base::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

DirLock::DirLock(const std::string& dir) {
  fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("stand-ins: cannot open the lock file in " + dir);
  // The call is repeated until it succeeds, for example after a signal interrupts it.
  while (::flock(fd_, LOCK_EX) != 0) {
  }
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Rule> ReadRules(const std::string& dir) {
  std::vector<Rule> rules;
  std::string text = ReadFile(RulesPath(dir));
  // A missing rules file reads as empty text, meaning no rules.
  if (text.empty()) return rules;
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_array()) throw std::runtime_error("stand-ins: unreadable rules file");
  for (const auto& v : doc->as_array()) {
    const auto& o = v.as_object();
    Rule r;
    r.program = o.at("program").as_string();
    r.contains = StringList(o.at("contains"));
    r.answer.out = o.at("stdout").as_string();
    r.answer.err = o.at("stderr").as_string();
    r.answer.exit = static_cast<int>(o.at("exit").as_int64());
    // times is read back as written: -1 for unlimited, otherwise the calls still left.
    r.times = static_cast<int>(o.at("times").as_int64());
    rules.push_back(std::move(r));
  }
  return rules;
}

void WriteRules(const std::string& dir, const std::vector<Rule>& rules) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& r : rules) {
    w.BeginObject().Key("program").String(r.program).Key("contains");
    WriteStringList(w, r.contains);
    w.Key("stdout").String(r.answer.out).Key("stderr").String(r.answer.err);
    w.Key("exit").Int(r.answer.exit).Key("times").Int(r.times).EndObject();
  }
  w.EndArray();
  // Writing a temporary file and renaming it replaces rules.json in one step, so a reader sees the
  // old array or the new one, never a partial file.
  std::string tmp = RulesPath(dir) + ".tmp";
  WriteFile(tmp, w.str());
  std::rename(tmp.c_str(), RulesPath(dir).c_str());
}

Answer TakeAnswer(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
  std::vector<Rule> rules = ReadRules(dir);
  // Each needle is searched in the space-joined text, so it can span arguments: args
  // {"show","qmr0","dump"} give "show qmr0 dump", which contains "qmr0 d".
  std::string joined = base::Join(args, " ");
  for (size_t i = 0; i < rules.size(); ++i) {
    Rule& r = rules[i];
    if (r.program != program) continue;
    bool match = true;
    for (const auto& c : r.contains) {
      if (joined.find(c) == std::string::npos) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    Answer a = r.answer;
    // Only limited rules count down: times 2 becomes 1 and is kept, times 1 becomes 0 and the rule
    // is erased, and -1 is left alone. The rules are written back in every matching case.
    if (r.times > 0 && --r.times == 0) rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
    WriteRules(dir, rules);
    return a;
  }
  // No match gives a default Answer: empty output and exit 0.
  return {};
}

void AppendInvocation(const std::string& dir, const Invocation& inv) {
  base::json::Writer w;
  w.BeginObject().Key("program").String(inv.program).Key("args");
  WriteStringList(w, inv.args);
  w.Key("files").BeginObject();
  for (const auto& [path, content] : inv.files) w.Key(path).String(content);
  w.EndObject().EndObject();
  // One appended line per call, written under the lock, keeps the records in the order the calls
  // took the lock.
  std::ofstream out(LogPath(dir), std::ios::app | std::ios::binary);
  out << w.str() << '\n';
}

std::vector<Invocation> ReadInvocations(const std::string& dir) {
  std::vector<Invocation> out;
  std::string text = ReadFile(LogPath(dir));
  // Empty lines, such as the one after the final newline, are skipped.
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    auto doc = base::json::Parse(line);
    if (!doc || !doc->is_object()) throw std::runtime_error("stand-ins: unreadable invocation record");
    const auto& o = doc->as_object();
    Invocation inv;
    inv.program = o.at("program").as_string();
    inv.args = StringList(o.at("args"));
    for (const auto& [k, v] : o.at("files").as_object()) inv.files[std::string(k)] = std::string(v.as_string());
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace qmr::testing::standin
