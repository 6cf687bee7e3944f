/*
 * Implements Key's text forms, public-key derivation and random generation; ParseKey is the one
 * decoding path, and UnmarshalText goes through it.
 */
#include "types/key.h"

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qmr::types {

bool Key::IsZero() const {
  uint8_t acc = 0;
  // ORs every byte without stopping early, so the answer is true only when all 32 bytes are zero.
  for (uint8_t b : b_) acc |= b;
  return acc == 0;
}

std::string Key::String() const { return base::Base64Encode(b_); }

std::string Key::ShortString() const {
  std::string s = String();
  if (s.size() < 9) return s;
  return s.substr(0, 8) + "\u2026";
}

Key Key::PublicKey() const { return Key(crypto::X25519PublicKey(b_)); }

base::Status Key::UnmarshalText(std::string_view text) {
  auto k = ParseKey(text);
  if (!k) return base::Fail(k.error());
  *this = *k;
  return base::Ok();
}

base::Result<Key> GenerateKey() {
  std::array<uint8_t, 32> b;
  if (auto s = crypto::RandomBytes(b); !s) return base::Fail(s.error());
  // X25519 clamping: clear the low three bits of the first byte, clear the top bit of the last
  // byte and set its second-highest bit.
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  return Key(b);
}

base::Result<Key> ParseKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail(base::Error::Wrap("parse key", raw.error()));
  if (raw->size() != 32) return base::Fail("parse key: want 32 bytes", base::ErrorKind::kInvalid);
  std::array<uint8_t, 32> b;
  std::copy(raw->begin(), raw->end(), b.begin());
  return Key(b);
}

}  // namespace qmr::types
