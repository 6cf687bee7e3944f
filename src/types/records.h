// The JSON records exchanged with the coordination server. Field names, JSON keys and
// omission rules are the wire format: any coordination server depends on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "netaddr/addr.h"
#include "types/key.h"

namespace boost::json {
class value;
}

namespace qmr::types {

using Bytes = std::vector<uint8_t>;

struct Node {
  std::string ID;
  std::string Name;
  std::string User;
  types::Key Key;
  std::vector<netaddr::Addr> MeshIPs;
  std::vector<std::string> Endpoints;
  std::vector<std::string> DiscoEndpoints;  // omitted when empty
  std::vector<std::string> AllowedIPs;
  NodeRole Role;
  std::vector<std::string> Tags;
  bool Online = false;
  base::Time LastSeen;
  Bytes Sig;  // omitted when empty
};

struct Netmap {
  uint64_t Version = 0;
  Node Self;
  std::vector<Node> Peers;
  std::vector<std::string> Relays;  // omitted when empty
};

struct RegisterRequest {
  std::string AuthKey;
  types::Key NodeKey;
  std::string Hostname;
  std::vector<std::string> Endpoints;
  std::vector<std::string> DiscoEndpoints;  // omitted when empty
  NodeRole Role;
  std::vector<std::string> AdvertiseRoutes;
  std::vector<std::string> Tags;
  std::string SessionToken;
  std::string User;  // never encoded
  Bytes Proof;       // omitted when empty
  int64_t ProofTime = 0;  // omitted when zero
};

struct RegisterResponse {
  std::string NodeID;
  types::Netmap Netmap;
  std::string SessionToken;
};

struct PollRequest {
  std::string NodeID;
  std::string AuthKey;
  uint64_t KnownVersion = 0;
  std::vector<std::string> Endpoints;
  std::vector<std::string> DiscoEndpoints;  // omitted when empty
  std::string SessionToken;
};

struct PollResponse {
  bool Changed = false;
  types::Netmap Netmap;
  std::string SessionToken;  // omitted when empty
};

struct CoordKeyResponse {
  std::string PublicKey;
};

struct ErrorResponse {
  std::string Code;
  std::string Message;
};

// Encoding: lists absent in memory are written as null unless omitted when empty.
std::string ToJSON(const Node& v);
std::string ToJSON(const Netmap& v);
std::string ToJSON(const RegisterRequest& v);
std::string ToJSON(const RegisterResponse& v);
std::string ToJSON(const PollRequest& v);
std::string ToJSON(const PollResponse& v);
std::string ToJSON(const CoordKeyResponse& v);
std::string ToJSON(const ErrorResponse& v);

// Writers for embedding the records in larger documents.
void WriteJSON(base::json::Writer& w, const Node& v);
void WriteJSON(base::json::Writer& w, const Netmap& v);

// Decoding: unknown keys are ignored and keys match case-insensitively when no key
// matches exactly; fields missing from the document keep their values.
base::Status FromJSON(std::string_view json, Node* out);
base::Status FromJSON(std::string_view json, Netmap* out);
base::Status FromJSON(std::string_view json, RegisterRequest* out);
base::Status FromJSON(std::string_view json, RegisterResponse* out);
base::Status FromJSON(std::string_view json, PollRequest* out);
base::Status FromJSON(std::string_view json, PollResponse* out);
base::Status FromJSON(std::string_view json, CoordKeyResponse* out);
base::Status FromJSON(std::string_view json, ErrorResponse* out);

// Readers for records embedded in larger documents.
base::Status ReadJSON(const boost::json::value& v, Node* out);
base::Status ReadJSON(const boost::json::value& v, Netmap* out);

}  // namespace qmr::types
