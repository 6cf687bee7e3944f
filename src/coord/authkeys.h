// Auth keys admit new nodes. The operator lists them on the command line or in a file;
// the server keeps only their SHA-256 hashes, so the plain keys never stay in memory
// longer than start-up and never reach a log record or the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qmr::coord {

struct AuthKey {
  std::string hash;               // hex SHA-256 of the key text
  std::vector<std::string> tags;  // ACL tags granted to nodes enrolled with it
  std::string user;               // owning user of those nodes; "" = the server's default
  bool single_use = false;
  base::Time expires;             // zero: never
};

// HashSecret gives the hex SHA-256 of a key or token text.
std::string HashSecret(std::string_view secret);

// ParseAuthKeyLine reads one specification: the key, then optional space-separated
// options "tags=TAG[,TAG...]", "user=NAME", "single-use" and "expires=RFC3339".
base::Result<AuthKey> ParseAuthKeyLine(std::string_view line);

// ParseAuthKeyFile reads one specification per line; blank lines and lines starting with
// "#" are skipped. Errors name the line number, never the key.
base::Result<std::vector<AuthKey>> ParseAuthKeyFile(std::string_view content);

// AuthKeySet looks keys up by hash.
class AuthKeySet {
 public:
  AuthKeySet() = default;
  // Build refuses the same key listed twice.
  static base::Result<AuthKeySet> Build(std::vector<AuthKey> keys);
  const AuthKey* Find(std::string_view key_text) const;
  size_t size() const { return by_hash_.size(); }

 private:
  std::unordered_map<std::string, AuthKey> by_hash_;
};

}  // namespace qmr::coord
