// Mesh address allocation. Every node key gets one ordinal ("index") when it first
// enrols; its IPv4 address is that offset into 100.64.0.0/10 and its IPv6 address the
// same offset in the low 32 bits of the server's unique-local /48. Both stay with the key.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "netaddr/addr.h"

namespace qmr::coord {

inline constexpr char kMeshIPv4Range[] = "100.64.0.0/10";

// NextUsableIndex gives the first index at or after `from` whose IPv4 address is usable:
// not the range's first or last address and not 100.100.100.100, which stays free for a
// mesh DNS service. An exhausted range is an error.
base::Result<uint32_t> NextUsableIndex(uint32_t from);

netaddr::Addr IPv4ForIndex(uint32_t index);

// GenerateULAPrefix picks a random unique-local /48 ("fdXX:XXXX:XXXX::/48").
base::Result<netaddr::Prefix> GenerateULAPrefix();

// IPv6ForIndex places `index` in the low 32 bits of the /48.
netaddr::Addr IPv6ForIndex(const netaddr::Prefix& ula, uint32_t index);

}  // namespace qmr::coord
