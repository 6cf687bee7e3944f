// The message formatter: named placeholders "{name}" and plurals
// "{count, plural, one {# item} other {# items}}". It does no I/O and never fails:
// anything it cannot read stays in the output as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmr::i18n {

// ArgValue is the value of one named argument: text, a signed or unsigned integer, a
// floating-point number or a truth value.
using ArgValue = std::variant<std::string, int64_t, uint64_t, double, bool>;

struct Arg {
  Arg(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Arg(std::string_view n, const std::string& v) : name(n), value(v) {}
  Arg(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Arg(std::string_view n, int v) : name(n), value(int64_t{v}) {}
  Arg(std::string_view n, long v) : name(n), value(int64_t{v}) {}
  Arg(std::string_view n, long long v) : name(n), value(int64_t{v}) {}
  Arg(std::string_view n, unsigned v) : name(n), value(uint64_t{v}) {}
  Arg(std::string_view n, unsigned long v) : name(n), value(uint64_t{v}) {}
  Arg(std::string_view n, unsigned long long v) : name(n), value(uint64_t{v}) {}
  Arg(std::string_view n, double v) : name(n), value(v) {}
  Arg(std::string_view n, bool v) : name(n), value(v) {}

  std::string name;
  ArgValue value;
};

using ArgMap = std::map<std::string, ArgValue, std::less<>>;

// expand fills every placeholder of `text`; `lang` chooses the plural rules.
std::string expand(std::string_view text, const ArgMap& args, std::string_view lang);

// readBraces gives the index of the "}" matching the "{" at `open`, if there is one.
std::optional<size_t> readBraces(std::string_view text, size_t open);
// expandArg expands the text between one pair of braces.
std::string expandArg(std::string_view inner, const ArgMap& args, std::string_view lang);
// splitTopComma cuts at the first two commas outside nested braces.
std::vector<std::string_view> splitTopComma(std::string_view s);
// parsePluralOptions reads "selector {branch} ..." pairs; a later selector wins.
std::map<std::string, std::string, std::less<>> parsePluralOptions(std::string_view text);
// pluralCategory is "one" or "other".
std::string_view pluralCategory(std::string_view lang, int64_t n);

int64_t toInt(const ArgValue& v);
std::string toString(const ArgValue& v);

}  // namespace qmr::i18n
