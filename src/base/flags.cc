/*
 * Command-line parser. Each registration method writes the default into the caller's target at
 * once and stores a Flag whose set callback parses and stores later values. Parse walks the
 * arguments, calls set for each named flag, records the name for WasSet, and keeps what follows
 * the flags for Args. The callbacks hold raw target pointers, so targets must outlive the FlagSet.
 * Usage and the error messages both read from the same Flag table.
 */
#include "base/flags.h"

#include "base/strings.h"

namespace qmr::base {

// A second registration under the same name replaces the first.
void FlagSet::Add(const std::string& name, Flag flag) { flags_[name] = std::move(flag); }

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // def_text feeds Usage's "(default ...)" suffix; an empty default string shows none.
  Add(name, Flag{"string", std::move(usage), def.empty() ? "" : Quote(def), false, [target](const std::string& v) {
                   *target = v;
                   return true;
                 }});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // The empty kind makes Usage print no value placeholder, and a false default shows no default.
  Add(name, Flag{"", std::move(usage), def ? "true" : "", true, [target](const std::string& v) {
                   if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
                     *target = true;
                   } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
                     *target = false;
                   } else {
                     return false;
                   }
                   return true;
                 }});
}

void FlagSet::Uint(const std::string& name, uint64_t* target, uint64_t def, std::string usage, uint64_t max) {
  *target = def;
  Add(name, Flag{"uint", std::move(usage), def ? std::to_string(def) : "", false, [target, max](const std::string& v) {
                   unsigned long long parsed = 0;
                   if (!ParseUint(v, max, &parsed)) return false;
                   *target = parsed;
                   return true;
                 }});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Add(name, Flag{"int", std::move(usage), def ? std::to_string(def) : "", false, [target](const std::string& v) {
                   // A leading '+' or '-' is stripped before the digits go to ParseUint. The limit
                   // is 2^63 after a minus, so "-9223372036854775808" fits, and 2^63-1 otherwise.
                   std::string_view digits = v;
                   bool neg = !digits.empty() && (digits[0] == '-' || digits[0] == '+');
                   bool minus = neg && digits[0] == '-';
                   if (neg) digits.remove_prefix(1);
                   unsigned long long parsed = 0;
                   if (!ParseUint(digits, minus ? 9223372036854775808ULL : 9223372036854775807ULL, &parsed)) {
                     return false;
                   }
                   *target = minus ? static_cast<int64_t>(0 - parsed) : static_cast<int64_t>(parsed);
                   return true;
                 }});
}

void FlagSet::List(const std::string& name, std::vector<std::string>* target, std::string usage) {
  // The list is emptied at registration, so earlier contents never survive into the parse.
  target->clear();
  Add(name, Flag{"value", std::move(usage), "", false, [target](const std::string& v) {
                   target->push_back(v);
                   return true;
                 }});
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any word without a leading dash ends the flags and starts the positional
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::kOk;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
        return Outcome::kOk;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help are only special when no flag of that name is registered.
      if (name == "help" || name == "h") return Outcome::kHelp;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument, so "-v false" sets v and leaves "false" as a
      // positional argument.
      if (!has_value) value = "true";
      if (!flag.set(value)) {
        message_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return Outcome::kError;
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          message_ = "flag needs an argument: -" + name;
          return Outcome::kError;
        }
        // The next argument is taken even if it starts with a dash, so "-n -5" gives n the value
        // "-5".
        value = args[++i];
      }
      if (!flag.set(value)) {
        message_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
        return Outcome::kError;
      }
    }
    // Only flags whose value parsed are recorded for WasSet.
    set_[name] = true;
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.kind.empty()) out += " " + flag.kind;
    out += "\n    \t" + flag.usage;
    if (!flag.def_text.empty()) out += " (default " + flag.def_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace qmr::base
