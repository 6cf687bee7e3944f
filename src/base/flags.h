// A command-line flag parser with the single-dash conventions of our programs:
// "-name value", "-name=value", a boolean flag alone meaning true, and two leading
// dashes accepted as well. Parsing stops at the first argument that is not a flag,
// or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qmr::base {

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    kHelp,   // -h or -help was given: print the usage, exit 0
    kError,  // malformed command line: print the message and the usage, exit 2
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  // Uint takes decimal digits only; values above `max` are a parse error.
  void Uint(const std::string& name, uint64_t* target, uint64_t def, std::string usage,
            uint64_t max = UINT64_MAX);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  // List collects every occurrence of a repeatable flag, in order.
  void List(const std::string& name, std::vector<std::string>* target, std::string usage);

  Outcome Parse(const std::vector<std::string>& args);
  // Message is the parser's own complaint after kError.
  const std::string& Message() const { return message_; }
  // Usage lists every flag in name order with its kind, help text and default.
  std::string Usage() const;
  // Args gives the arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // WasSet reports whether the command line named the flag.
  bool WasSet(const std::string& name) const { return set_.count(name) > 0; }

 private:
  struct Flag {
    std::string kind;  // "string", "uint", "int" or "" for booleans
    std::string usage;
    std::string def_text;
    bool is_bool = false;
    std::function<bool(const std::string&)> set;
  };
  void Add(const std::string& name, Flag flag);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
  std::string message_;
};

}  // namespace qmr::base
