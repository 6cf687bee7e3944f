// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr::base {

// TrimSpace removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Split cuts `s` at every `sep`; an empty `s` gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// ParseUint accepts decimal digits only (no sign, no white space) that fit in `max`.
// Quote renders `s` as a double-quoted string with backslash escapes (the %q form).
std::string Quote(std::string_view s);
bool ParseUint(std::string_view s, unsigned long long max, unsigned long long* out);

}  // namespace qmr::base
