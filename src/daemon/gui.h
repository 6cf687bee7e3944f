// The web pages the local API router serves: the status page and the location-privacy
// page, fixed documents built into the daemon.
#pragma once

#include <string_view>

namespace qmr::daemon {

std::string_view statusPage();
std::string_view privacyPage();

}  // namespace qmr::daemon
