// Per-user directories of the platform.
#pragma once

#include <string>

namespace qmr::base {

// UserConfigDir gives the per-user configuration directory: %AppData% on Windows,
// else $XDG_CONFIG_HOME, else $HOME/.config; empty when none of them is set.
std::string UserConfigDir();

}  // namespace qmr::base
