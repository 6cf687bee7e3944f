// Relay specification texts: "address[|transport[|parameter]]".
#pragma once

#include <string>
#include <string_view>

namespace qmr::daemon {

// relaySpecAddress gives the address field (host and port) of a relay specification.
std::string relaySpecAddress(std::string_view spec);

}  // namespace qmr::daemon
