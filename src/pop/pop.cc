/*
 * Builds the length-prefixed byte string that a proof of possession covers, and computes the proof
 * as an HMAC-SHA256 keyed with an X25519 shared secret; Context's output is what Prove and mac
 * take as their message.
 */
#include "pop/pop.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace qmr::pop {
namespace {

void appendUint32(Bytes& out, uint32_t v) {
  // Most significant byte first, e.g. 32 becomes 00 00 00 20.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendField(Bytes& out, std::span<const uint8_t> field) {
  appendUint32(out, static_cast<uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

Bytes Context(int64_t proofTime, std::string_view role, const std::vector<std::string>& routes,
              const types::Key& nodePublic) {
  std::array<uint8_t, 8> time{};
  const auto t = static_cast<uint64_t>(proofTime);
  // Big-endian, e.g. a proof time of 1 gives seven zero bytes then 01; a negative time keeps its
  // two's-complement bits.
  for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(t >> (56 - 8 * i));

  std::vector<std::string> sorted = routes;
  std::ranges::sort(sorted);  // std::string compares byte-wise (char_traits<char>::lt is unsigned)

  Bytes out;
  // Exact size when there are no routes: 12 for the time field, 36 for a 32-byte key field and 4
  // plus the role for the role field.
  out.reserve(4 + 8 + 4 + 32 + 4 + role.size());
  appendField(out, time);
  appendField(out, nodePublic.bytes());
  appendField(out, crypto::AsBytes(role));
  for (const auto& route : sorted) appendField(out, crypto::AsBytes(route));
  return out;
}

base::Result<Proof> Prove(std::span<const uint8_t> context, const types::Key& nodePrivate,
                          const types::Key& coordPublic) {
  auto shared = crypto::X25519(nodePrivate.bytes(), coordPublic.bytes());
  if (!shared) return base::Fail(shared.error());
  return mac(*shared, context);
}

Proof mac(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return crypto::HmacSha256(key, message);
}

}  // namespace qmr::pop
