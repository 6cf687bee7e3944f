// Node names. A node's name is a DNS label made from the hostname it registers with, so
// that every node gets a distinct mesh DNS name; a label already held by another node
// key gets a numeric suffix ("laptop-2").
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qmr::coord {

// NameLabel lower-cases `hostname`, keeps "a"-"z" and "0"-"9", turns spaces, "_", "-"
// and "." into "-", drops everything else, trims "-" from both ends and cuts the label
// to 63 characters. An empty result gives "node".
std::string NameLabel(std::string_view hostname);

// UniqueName gives `label`, or `label`-2, -3, ... the first one `taken` reports free.
std::string UniqueName(const std::string& label, const std::function<bool(const std::string&)>& taken);

}  // namespace qmr::coord
