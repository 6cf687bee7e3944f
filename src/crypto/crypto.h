// Cryptographic primitives. Every call into the TLS/crypto library for these lives in
// crypto.cc, so the rest of the code never includes its headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmr::crypto {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

// RandomBytes fills `out` from the operating system's cryptographic random source.
base::Status RandomBytes(std::span<uint8_t> out);

// X25519PublicKey gives the product of `priv` with the base point.
Key32 X25519PublicKey(const Key32& priv);
// X25519 gives the shared secret; it fails when the result would be all zero
// (a low-order peer key).
base::Result<Key32> X25519(const Key32& priv, const Key32& peer_pub);

Key32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
Key32 Sha256(std::span<const uint8_t> data);
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);

// Ed25519 (RFC 8032, pure). A private key is the 64-byte seed-and-public form.
struct Ed25519KeyPair {
  std::array<uint8_t, 64> priv;
  Key32 pub;
};
Ed25519KeyPair Ed25519Generate();
Ed25519KeyPair Ed25519FromSeed(const Key32& seed);
std::array<uint8_t, 64> Ed25519Sign(const std::array<uint8_t, 64>& priv, std::span<const uint8_t> message);
bool Ed25519Verify(std::span<const uint8_t> pub, std::span<const uint8_t> sig, std::span<const uint8_t> message);

// ChaCha20 XORs `data` in place with the key stream of (key, 12-byte nonce, counter).
void ChaCha20Xor(std::span<uint8_t> data, const Key32& key, const std::array<uint8_t, 12>& nonce, uint32_t counter);

// ConstantTimeEqual compares two byte strings without leaking where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qmr::crypto
