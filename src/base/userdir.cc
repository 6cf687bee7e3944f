/*
 * Looks up the per-user configuration directory from the environment.
 */
#include "base/userdir.h"

#include <cstdlib>

namespace qmr::base {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string UserConfigDir() {
#ifdef _WIN32
  return env("AppData");
#else
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (auto home = env("HOME"); !home.empty()) return home + "/.config";
  return {};
#endif
}

}  // namespace qmr::base
