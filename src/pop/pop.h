// Proof of possession of the node key: at registration the node shows the coordination
// server that it holds the private half of the key it registers, and binds the proof
// time, its role and its advertised routes to that proof.
//
// The proof is HMAC-SHA256 over Context(...) keyed with the X25519 shared secret of the
// node's private key and the server's public key. X25519 is symmetric, so the server
// checks a proof with Prove(context, serverPrivate, nodePublic) and a constant-time
// comparison.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/key.h"

namespace qmr::pop {

using Bytes = std::vector<uint8_t>;
using Proof = std::array<uint8_t, 32>;

// Context gives the authenticated byte string: length-prefixed fields (32-bit big-endian
// lengths) for the proof time (8 bytes, big-endian), the node's public key, the role, and
// each route in ascending byte-wise order. The caller's route list is not reordered;
// duplicates are encoded as often as they occur and routes are taken as written.
Bytes Context(int64_t proofTime, std::string_view role, const std::vector<std::string>& routes,
              const types::Key& nodePublic);

// Prove gives HMAC-SHA256 of `context` keyed with X25519(nodePrivate, coordPublic). A
// low-order server key makes X25519 refuse; that error is returned and no proof is made.
base::Result<Proof> Prove(std::span<const uint8_t> context, const types::Key& nodePrivate,
                          const types::Key& coordPublic);

// mac gives HMAC-SHA256 of `message` under `key`.
Proof mac(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace qmr::pop
