// Storage of the coordination server's state behind a small interface. The server keeps
// its working state in memory and writes every change through to the store in one
// transaction, so a restart finds node identities, addresses, versions and tokens again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "types/key.h"

namespace qmr::coord {

// NodeRecord is everything the server remembers about one node key.
struct NodeRecord {
  std::string id;
  types::Key key;
  uint32_t index = 0;  // address ordinal; the node's addresses derive from it
  std::string name;
  std::string user;
  std::string ipv4;
  std::string ipv6;
  std::string role;
  std::vector<std::string> routes;  // advertised routes as the node sent them
  std::vector<std::string> tags;
  std::vector<std::string> endpoints;
  std::vector<std::string> disco_endpoints;
  std::string hostname;              // as the node sent it, before the name was made unique
  std::string token_hash;            // hex SHA-256 of the current session token
  std::string prev_token_hash;       // the token before the last refresh, until the new one is used
  int64_t token_issued = 0;          // Unix seconds
  int64_t last_seen_ns = 0;          // Unix nanoseconds; 0 = never
  int64_t created = 0;               // Unix seconds

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// StoredState is what Load finds: empty values on a fresh store.
struct StoredState {
  std::vector<NodeRecord> nodes;  // in index order
  uint64_t version = 0;
  uint32_t next_index = 0;
  std::string ula_prefix;                           // "" until chosen
  std::map<std::string, types::Key> spent_authkeys;  // single-use key hash -> node key that used it
};

// Change is one atomic update: either all of it is stored or none.
struct Change {
  std::vector<NodeRecord> nodes;  // inserted or replaced by id
  std::optional<uint64_t> version;
  std::optional<uint32_t> next_index;
  std::optional<std::string> ula_prefix;
  std::vector<std::pair<std::string, types::Key>> spent_authkeys;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<StoredState> Load() = 0;
  virtual base::Status Apply(const Change& change) = 0;
};

}  // namespace qmr::coord
