#include "coord/addresses.h"

#include <array>

#include "crypto/crypto.h"

namespace qmr::coord {

namespace {
constexpr uint32_t kBase = (100u << 24) | (64u << 16);  // 100.64.0.0
constexpr uint32_t kSize = 1u << 22;                     // a /10
constexpr uint32_t kReserved = (100u << 24) | (100u << 16) | (100u << 8) | 100u;
}  // namespace

base::Result<uint32_t> NextUsableIndex(uint32_t from) {
  uint32_t i = from == 0 ? 1 : from;
  if (kBase + i == kReserved) ++i;
  if (i >= kSize - 1) return base::Fail("mesh address range " + std::string(kMeshIPv4Range) + " is exhausted");
  return i;
}

netaddr::Addr IPv4ForIndex(uint32_t index) {
  uint32_t v = kBase + index;
  return netaddr::Addr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v));
}

base::Result<netaddr::Prefix> GenerateULAPrefix() {
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  // Bytes 1 to 5 are random and the rest stay zero, leaving 40 random bits after the 0xfd byte.
  if (auto s = crypto::RandomBytes(std::span<uint8_t>(b.data() + 1, 5)); !s) return base::Fail(s.error());
  return netaddr::Prefix(netaddr::Addr::V6(b), 48);
}

netaddr::Addr IPv6ForIndex(const netaddr::Prefix& ula, uint32_t index) {
  // Masked keeps only the first 48 bits; index 1 sets bytes 12 to 14 to 0 and byte 15 to 1.
  auto b = ula.Masked().addr().As16();
  b[12] = static_cast<uint8_t>(index >> 24);
  b[13] = static_cast<uint8_t>(index >> 16);
  b[14] = static_cast<uint8_t>(index >> 8);
  b[15] = static_cast<uint8_t>(index);
  return netaddr::Addr::V6(b);
}

}  // namespace qmr::coord
