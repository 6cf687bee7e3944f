// The server's own keys: its X25519 key pair, kept in the data directory, and the
// optional Ed25519 key of the key authority that signs node credentials.
#pragma once

#include <string>

#include "base/error.h"
#include "crypto/crypto.h"
#include "types/key.h"

namespace qmr::coord {

inline constexpr char kCoordKeyFile[] = "coord.key";

// LoadOrCreateCoordKey reads the private key from "<dir>/coord.key" (base64 text) or,
// when the file does not exist, creates a new one with mode 0600.
base::Result<types::Key> LoadOrCreateCoordKey(const std::string& dir);

// LoadSigningKey reads an Ed25519 seed (base64 text, 32 bytes) from `path`; with `create`
// a missing file is created with a new seed and mode 0600.
base::Result<crypto::Ed25519KeyPair> LoadSigningKey(const std::string& path, bool create);

}  // namespace qmr::coord
