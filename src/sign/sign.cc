/*
 * Builds the byte string a key authority signs for a node and checks an Ed25519 signature over it.
 * Verify renders canonical(node) afresh on each call, so any change to the covered fields or to
 * their encoding here invalidates every signature already issued.
 */
#include "sign/sign.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qmr::sign {

const base::Error errBadKey("sign: bad authority public key length", base::ErrorKind::kInvalid);

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Each field is followed by a zero byte, so an ID "ab" with User "c" and an ID "a" with User "bc"
// give different bytes.
void appendTerminated(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

}  // namespace

base::Result<Bytes> ParsePublicKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() != kKeySize) return base::Fail(errBadKey);
  return std::move(*raw);
}

bool Verify(std::span<const uint8_t> authority, std::span<const uint8_t> sig, const types::Node& node) {
  // Wrong lengths give false before the crypto library is called, so no error from it can escape.
  if (authority.size() != kKeySize || sig.size() != kSignatureSize) return false;
  return crypto::Ed25519Verify(authority, sig, canonical(node));
}

Bytes canonical(const types::Node& node) {
  Bytes out;
  appendTerminated(out, node.ID);
  appendTerminated(out, node.User);
  appendTerminated(out, node.Name);
  out.insert(out.end(), node.Key.bytes().begin(), node.Key.bytes().end());
  out.push_back(0);
  appendTerminated(out, node.Role);

  // Sorting a copy makes the bytes independent of the record's tag order: tags ["b","a"] give
  // "a\0b\0" and then the closing zero.
  std::vector<std::string> tags = node.Tags;
  std::ranges::sort(tags);
  for (const auto& tag : tags) appendTerminated(out, tag);
  out.push_back(0);

  // The text form is the one the records carry in JSON, where an absent address is "".
  std::vector<std::string> ips;
  ips.reserve(node.MeshIPs.size());
  for (const auto& ip : node.MeshIPs) ips.push_back(ip.IsValid() ? ip.String() : "");
  std::ranges::sort(ips);
  for (const auto& ip : ips) appendTerminated(out, ip);
  return out;
}

}  // namespace qmr::sign
