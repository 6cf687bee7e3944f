// Peer credentials: a key authority signs each node's identity with Ed25519, and a node
// configured with the authority's public key leaves out peers whose signature fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/records.h"

namespace qmr::sign {

using Bytes = std::vector<uint8_t>;

// errBadKey is the error for an authority key of another length than 32 bytes.
extern const base::Error errBadKey;

// ParsePublicKey decodes an authority key from standard padded base64. The decoder's
// error is returned unchanged; a length other than 32 bytes gives errBadKey.
base::Result<Bytes> ParsePublicKey(std::string_view text);

// Verify is true only for a 32-byte authority key and a valid 64-byte Ed25519 signature
// of canonical(node) under it. It never fails with an error.
bool Verify(std::span<const uint8_t> authority, std::span<const uint8_t> sig, const types::Node& node);

// canonical gives the signed bytes of a node's credential: ID, User, Name, the raw key
// and Role, each followed by a zero byte; the tags in byte-wise order, each followed by a
// zero byte, and one more zero byte closing the list; then the mesh addresses' text forms
// in byte-wise order, each followed by a zero byte. Endpoints, allowed IPs, presence and
// the signature itself are not covered, so the server may change them freely.
Bytes canonical(const types::Node& node);

}  // namespace qmr::sign
