#include "daemon/gui.h"

#include "base/embedded.h"

namespace qmr::daemon {

// Generated from the files under web/ at build time.
base::EmbeddedDir webPages();

namespace {
std::string_view page(std::string_view name) {
  for (const auto& f : webPages()) {
    if (f.name == name) return f.data;
  }
  return {};
}
}  // namespace

std::string_view statusPage() {
  static const std::string_view p = page("status.html");
  return p;
}

std::string_view privacyPage() {
  static const std::string_view p = page("privacy.html");
  return p;
}

}  // namespace qmr::daemon
