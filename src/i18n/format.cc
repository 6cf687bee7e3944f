/*
 * Expands message templates in one pass over the text. A "{" is matched to its closing brace, and
 * the inside goes to expandArg. expandArg either substitutes a named argument or picks a plural
 * branch, then re-expands that branch so placeholders nested in it are filled as well. Plural
 * choice depends only on the language and the count.
 */
#include "i18n/format.h"

#include <charconv>

#include "base/strings.h"

namespace qmr::i18n {
namespace {

// Languages whose plurals have a single form.
bool hasNoPluralForms(std::string_view lang) {
  return lang == "ja" || lang == "ko" || lang == "th" || lang == "vi" || lang == "zh";
}

std::string replaceHash(std::string_view branch, int64_t n) {
  // Example: branch "# items" with n = 3 gives "3 items". Every '#' is replaced, including any
  // inside nested braces.
  std::string digits = std::to_string(n);
  std::string out;
  for (char c : branch) {
    if (c == '#') {
      out += digits;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The syntax characters are ASCII, which never occur inside a multi-byte UTF-8
// sequence, so walking bytes is the same as walking characters.
std::optional<size_t> readBraces(std::string_view text, size_t open) {
  // Example: in "{a{b}c}" with open = 0, depth climbs to 2 and falls back, and index 6 is
  // returned. With no matching brace the result is empty.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

std::string expand(std::string_view text, const ArgMap& args, std::string_view lang) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    auto close = readBraces(text, i);
    // An unmatched "{" is copied as text and scanning resumes after it.
    if (!close) {
      out += text[i++];
      continue;
    }
    out += expandArg(text.substr(i + 1, *close - i - 1), args, lang);
    i = *close + 1;
  }
  return out;
}

std::vector<std::string_view> splitTopComma(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  // At most three parts are made, so commas in the plural branches stay inside the third. Example:
  // "count, plural, one {# item} other {# items}" gives "count", " plural" and " one {# item}
  // other {# items}".
  for (size_t i = 0; i < s.size() && parts.size() < 2; ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      --depth;
    } else if (s[i] == ',' && depth == 0) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string expandArg(std::string_view inner, const ArgMap& args, std::string_view lang) {
  auto parts = splitTopComma(inner);
  std::string_view name = base::TrimSpace(parts[0]);
  auto it = args.find(name);
  if (parts.size() == 1) {
    // A missing argument keeps its placeholder, with the name trimmed, e.g. "{ name }" becomes
    // "{name}".
    if (it != args.end()) return toString(it->second);
    return "{" + std::string(name) + "}";
  }
  if (parts.size() == 3 && base::TrimSpace(parts[1]) == "plural") {
    // A missing count counts as 0. When neither the category nor "other" has a branch, the result
    // is empty.
    int64_t n = it != args.end() ? toInt(it->second) : 0;
    auto options = parsePluralOptions(parts[2]);
    std::string branch;
    if (auto hit = options.find(pluralCategory(lang, n)); hit != options.end()) {
      branch = hit->second;
    } else if (auto other = options.find("other"); other != options.end()) {
      branch = other->second;
    }
    // '#' is replaced before the recursive expand, so a count's digits are never read as syntax.
    return expand(replaceHash(branch, n), args, lang);
  }
  // Any other two- or three-part form falls back to the plain value, or else to the original
  // braces text.
  if (it != args.end()) return toString(it->second);
  return "{" + std::string(inner) + "}";
}

std::map<std::string, std::string, std::less<>> parsePluralOptions(std::string_view text) {
  std::map<std::string, std::string, std::less<>> options;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    std::string_view selector = base::TrimSpace(text.substr(i, open - i));
    auto close = readBraces(text, open);
    // An unmatched brace ends parsing, and the options read so far are kept.
    if (!close) break;
    if (!selector.empty()) options[std::string(selector)] = std::string(text.substr(open + 1, *close - open - 1));
    i = *close + 1;
  }
  return options;
}

std::string_view pluralCategory(std::string_view lang, int64_t n) {
  if (hasNoPluralForms(lang)) return "other";
  // Example: for "en", n = 1 gives "one" and 0 or 2 give "other"; for "ja" every n gives "other".
  return n == 1 ? "one" : "other";
}

int64_t toInt(const ArgValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (const auto* d = std::get_if<double>(&v)) {
    // Truncation toward zero; values outside the range saturate instead of overflowing.
    if (*d != *d) return 0;
    if (*d >= 9223372036854775807.0) return INT64_MAX;
    if (*d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

std::string toString(const ArgValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  char buf[64];
  // to_chars without a precision writes the shortest text that reads back as the same double, e.g.
  // 2.5 gives "2.5".
  auto res = std::to_chars(buf, buf + sizeof buf, std::get<double>(v));
  return std::string(buf, res.ptr);
}

}  // namespace qmr::i18n
