/*
 * Derives DNS-label node names from free-form host names and makes them unique against a check the
 * caller supplies.
 */
#include "coord/names.h"

#include "base/strings.h"

namespace qmr::coord {

namespace {
constexpr size_t kMaxLabel = 63;

std::string TrimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string NameLabel(std::string_view hostname) {
  std::string out;
  for (char c : base::ToLower(base::TrimSpace(hostname))) {
    // Example: "My_Laptop.local" becomes "my-laptop-local". Other characters are dropped and runs
    // of separators are kept, so "a  b" gives "a--b".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    else if (c == ' ' || c == '_' || c == '-' || c == '.') out.push_back('-');
  }
  out = TrimDashes(std::move(out));
  // Cutting to 63 characters can expose a trailing dash, hence the second trim; a name with
  // nothing left falls back to "node".
  if (out.size() > kMaxLabel) out = TrimDashes(out.substr(0, kMaxLabel));
  return out.empty() ? "node" : out;
}

std::string UniqueName(const std::string& label, const std::function<bool(const std::string&)>& taken) {
  if (!taken(label)) return label;
  for (unsigned n = 2;; ++n) {
    std::string suffix = "-" + std::to_string(n);
    // Example: a taken "web" tries "web-2", "web-3" and so on. The label is cut so that label plus
    // suffix stays within 63 characters, and the loop ends only when taken returns false.
    std::string candidate = TrimDashes(label.substr(0, kMaxLabel - suffix.size())) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace qmr::coord
