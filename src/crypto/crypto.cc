/*
 * Thin wrappers over the crypto library's randomness, X25519, HMAC-SHA-256, SHA-256, SHA-1,
 * Ed25519, ChaCha20 and constant-time comparison, with fixed-size arrays for keys, digests and
 * signatures.
 */
#include "crypto/crypto.h"

#include <openssl/chacha.h>
#include <openssl/curve25519.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

namespace qmr::crypto {

base::Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Flags 0 read from the urandom source. getrandom may return fewer bytes than asked or be
    // interrupted, so the loop keeps filling the span from the offset reached.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read random source"));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

Key32 X25519PublicKey(const Key32& priv) {
  Key32 pub;
  X25519_public_from_private(pub.data(), priv.data());
  return pub;
}

base::Result<Key32> X25519(const Key32& priv, const Key32& peer_pub) {
  Key32 shared;
  // The library returns 1 on success. Any other result is reported as a low-order peer key.
  if (::X25519(shared.data(), priv.data(), peer_pub.data()) != 1) {
    return base::Fail("bad input point: low order point");
  }
  return shared;
}

Key32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Key32 out;
  unsigned int len = 0;
  // HMAC with SHA-256 writes exactly 32 bytes into out. len is not read afterwards.
  HMAC(EVP_sha256(), key.data(), key.size(), message.data(), message.size(), out.data(), &len);
  return out;
}

Key32 Sha256(std::span<const uint8_t> data) {
  Key32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out;
  SHA1(data.data(), data.size(), out.data());
  return out;
}

Ed25519KeyPair Ed25519Generate() {
  Ed25519KeyPair kp;
  ED25519_keypair(kp.pub.data(), kp.priv.data());
  return kp;
}

Ed25519KeyPair Ed25519FromSeed(const Key32& seed) {
  Ed25519KeyPair kp;
  ED25519_keypair_from_seed(kp.pub.data(), kp.priv.data(), seed.data());
  return kp;
}

// priv is the 64-byte form produced by Ed25519Generate or Ed25519FromSeed.
std::array<uint8_t, 64> Ed25519Sign(const std::array<uint8_t, 64>& priv, std::span<const uint8_t> message) {
  std::array<uint8_t, 64> sig;
  ED25519_sign(sig.data(), message.data(), message.size(), priv.data());
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> pub, std::span<const uint8_t> sig, std::span<const uint8_t> message) {
  // ED25519_verify reads a fixed 32-byte key and 64-byte signature, so other sizes are refused
  // before the call.
  if (pub.size() != 32 || sig.size() != 64) return false;
  return ED25519_verify(message.data(), message.size(), sig.data(), pub.data()) == 1;
}

void ChaCha20Xor(std::span<uint8_t> data, const Key32& key, const std::array<uint8_t, 12>& nonce, uint32_t counter) {
  // Input and output are the same buffer. counter numbers 64-byte key-stream blocks, so counter 1
  // starts 64 bytes into the stream.
  CRYPTO_chacha_20(data.data(), data.data(), data.size(), key.data(), nonce.data(), counter);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are compared in the open; only the content comparison takes constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qmr::crypto
