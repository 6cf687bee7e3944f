// Key: 32 raw bytes, an X25519 key, with the 44-character standard padded base64 text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::types {

class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, 32>& bytes) : b_(bytes) {}

  const std::array<uint8_t, 32>& bytes() const { return b_; }
  bool IsZero() const;
  // String gives the 44-character text form.
  std::string String() const;
  // ShortString gives the first 8 characters of the text form and "…".
  std::string ShortString() const;
  // PublicKey treats this key as a private key and gives its X25519 public key.
  Key PublicKey() const;
  // UnmarshalText sets the key from ParseKey, leaving it untouched on error.
  base::Status UnmarshalText(std::string_view text);

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::array<uint8_t, 32> b_{};
};

// GenerateKey gives a new clamped X25519 private key from the random source.
base::Result<Key> GenerateKey();
// ParseKey decodes standard padded base64 (callers trim white space): "parse key: %w"
// on a decoding failure, "parse key: want 32 bytes" for another length.
base::Result<Key> ParseKey(std::string_view text);

// NodeRole is "plain", "exit" or "subnet-router".
using NodeRole = std::string;
inline constexpr std::string_view kRolePlain = "plain";
inline constexpr std::string_view kRoleExit = "exit";
inline constexpr std::string_view kRoleSubnetRouter = "subnet-router";

}  // namespace qmr::types

template <>
struct std::hash<qmr::types::Key> {
  size_t operator()(const qmr::types::Key& k) const noexcept {
    size_t h;
    static_assert(sizeof h <= 32);
    __builtin_memcpy(&h, k.bytes().data(), sizeof h);
    return h;
  }
};
