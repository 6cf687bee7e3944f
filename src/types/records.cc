/*
 * Encodes and decodes the coordination records as JSON by hand. Decoding runs FromJSON, then
 * Decode (parse and require an object), then the ReadObject overload for the record, which reads
 * each field through a helper; nested Node and Netmap values recurse through ReadNested, and
 * ReadJSON enters at ReadObject for values already parsed. Every helper treats a missing or null
 * key as no change and returns on the first error, so a failing decode can leave the fields read
 * before it already updated. Encoding uses WriteJSON for Node and Netmap and inline writers for
 * the rest; key names and omission choices here must mirror the readers.
 */
#include "types/records.h"

#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace qmr::types {
namespace {

namespace json = base::json;
using base::Fail;
using base::Ok;
using base::Status;
using Object = boost::json::object;

// Byte fields travel as base64 text and are read back by ReadBytes.
void WriteBytes(json::Writer& w, const Bytes& b) { w.String(base::Base64Encode(b)); }

// Evaluates a Status once and returns it from the enclosing function when it failed; the do/while
// makes the macro a single statement.
#define QMR_TRY(expr)                      \
  do {                                     \
    if (auto _s = (expr); !_s) return _s;  \
  } while (0)

Status ReadKey(const Object& o, std::string_view key, Key* out) {
  const auto* v = json::Find(o, key);
  // Null is treated exactly like a missing key; only a non-string value is a type error.
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(json::TypeError(key, "Key", *v));
  // UnmarshalText assigns only after ParseKey succeeds, so a bad key text leaves the field
  // unchanged.
  return out->UnmarshalText(std::string_view(v->get_string()));
}

Status ReadBytes(const Object& o, std::string_view key, Bytes* out) {
  const auto* v = json::Find(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(json::TypeError(key, "[]byte", *v));
  auto raw = base::Base64Decode(std::string_view(v->get_string()));
  // The decoder's error is returned as is, without naming the key.
  if (!raw) return Fail(raw.error());
  *out = std::move(*raw);
  return Ok();
}

Status ReadTime(const Object& o, std::string_view key, base::Time* out) {
  const auto* v = json::Find(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(json::TypeError(key, "time", *v));
  auto t = base::Time::ParseRFC3339(std::string_view(v->get_string()));
  if (!t) return Fail(t.error());
  *out = *t;
  return Ok();
}

Status ReadAddrs(const Object& o, std::string_view key, std::vector<netaddr::Addr>* out) {
  const auto* v = json::Find(o, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(json::TypeError(key, "[]Addr", *v));
  // Addresses collect in a local vector and replace the field only after every item parsed, so one
  // bad item leaves the old list whole.
  std::vector<netaddr::Addr> addrs;
  for (const auto& item : v->get_array()) {
    // Every element must be a string; a number or null inside the array fails the whole read.
    if (!item.is_string()) return Fail(json::TypeError(key, "Addr", item));
    std::string_view text(item.get_string());
    // An empty string becomes a default-constructed address; WriteJSON writes "" for an address
    // that is not valid, so such entries survive a round trip.
    if (text.empty()) {
      addrs.emplace_back();
      continue;
    }
    auto a = netaddr::ParseAddr(text);
    if (!a) return Fail(a.error());
    addrs.push_back(*a);
  }
  *out = std::move(addrs);
  return Ok();
}

Status ReadObject(const Object& o, Node* n);
Status ReadObject(const Object& o, Netmap* m);

Status ReadObject(const Object& o, Node* n) {
  QMR_TRY(json::ReadString(o, "id", &n->ID));
  QMR_TRY(json::ReadString(o, "name", &n->Name));
  QMR_TRY(json::ReadString(o, "user", &n->User));
  QMR_TRY(ReadKey(o, "key", &n->Key));
  QMR_TRY(ReadAddrs(o, "meshIPs", &n->MeshIPs));
  QMR_TRY(json::ReadStringList(o, "endpoints", &n->Endpoints));
  QMR_TRY(json::ReadStringList(o, "discoEndpoints", &n->DiscoEndpoints));
  QMR_TRY(json::ReadStringList(o, "allowedIPs", &n->AllowedIPs));
  QMR_TRY(json::ReadString(o, "role", &n->Role));
  QMR_TRY(json::ReadStringList(o, "tags", &n->Tags));
  QMR_TRY(json::ReadBool(o, "online", &n->Online));
  QMR_TRY(ReadTime(o, "lastSeen", &n->LastSeen));
  QMR_TRY(ReadBytes(o, "sig", &n->Sig));
  return Ok();
}

Status ReadNested(const Object& o, std::string_view key, Node* n) {
  const auto* v = json::Find(o, key);
  if (!v || v->is_null()) return Ok();
  // A non-object value fails with AsObject's error naming "Node" rather than being skipped.
  auto obj = json::AsObject(*v, "Node");
  if (!obj) return Fail(obj.error());
  return ReadObject(**obj, n);
}

Status ReadObject(const Object& o, Netmap* m) {
  QMR_TRY(json::ReadUint(o, "version", &m->Version));
  QMR_TRY(ReadNested(o, "self", &m->Self));
  // Peers are decoded into a fresh vector and swapped in only when the whole array succeeds; each
  // element starts from a default Node, unlike Self, which is read into the existing record.
  if (const auto* v = json::Find(o, "peers"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(json::TypeError("peers", "[]Node", *v));
    std::vector<Node> peers;
    peers.reserve(v->get_array().size());
    for (const auto& item : v->get_array()) {
      auto obj = json::AsObject(item, "Node");
      if (!obj) return Fail(obj.error());
      Node n;
      QMR_TRY(ReadObject(**obj, &n));
      peers.push_back(std::move(n));
    }
    m->Peers = std::move(peers);
  }
  QMR_TRY(json::ReadStringList(o, "relays", &m->Relays));
  return Ok();
}

Status ReadNested(const Object& o, std::string_view key, Netmap* m) {
  const auto* v = json::Find(o, key);
  if (!v || v->is_null()) return Ok();
  auto obj = json::AsObject(*v, "Netmap");
  if (!obj) return Fail(obj.error());
  return ReadObject(**obj, m);
}

Status ReadObject(const Object& o, RegisterRequest* r) {
  QMR_TRY(json::ReadString(o, "authKey", &r->AuthKey));
  QMR_TRY(ReadKey(o, "nodeKey", &r->NodeKey));
  QMR_TRY(json::ReadString(o, "hostname", &r->Hostname));
  QMR_TRY(json::ReadStringList(o, "endpoints", &r->Endpoints));
  QMR_TRY(json::ReadStringList(o, "discoEndpoints", &r->DiscoEndpoints));
  QMR_TRY(json::ReadString(o, "role", &r->Role));
  QMR_TRY(json::ReadStringList(o, "advertiseRoutes", &r->AdvertiseRoutes));
  QMR_TRY(json::ReadStringList(o, "tags", &r->Tags));
  QMR_TRY(json::ReadString(o, "sessionToken", &r->SessionToken));
  QMR_TRY(ReadBytes(o, "proof", &r->Proof));
  QMR_TRY(json::ReadInt(o, "proofTime", &r->ProofTime));
  return Ok();
}

Status ReadObject(const Object& o, RegisterResponse* r) {
  QMR_TRY(json::ReadString(o, "nodeID", &r->NodeID));
  // The nested netmap is read into the existing member, so keys absent from it keep the values
  // already there.
  QMR_TRY(ReadNested(o, "netmap", &r->Netmap));
  QMR_TRY(json::ReadString(o, "sessionToken", &r->SessionToken));
  return Ok();
}

Status ReadObject(const Object& o, PollRequest* r) {
  QMR_TRY(json::ReadString(o, "nodeID", &r->NodeID));
  QMR_TRY(json::ReadString(o, "authKey", &r->AuthKey));
  QMR_TRY(json::ReadUint(o, "knownVersion", &r->KnownVersion));
  QMR_TRY(json::ReadStringList(o, "endpoints", &r->Endpoints));
  QMR_TRY(json::ReadStringList(o, "discoEndpoints", &r->DiscoEndpoints));
  QMR_TRY(json::ReadString(o, "sessionToken", &r->SessionToken));
  return Ok();
}

Status ReadObject(const Object& o, PollResponse* r) {
  QMR_TRY(json::ReadBool(o, "changed", &r->Changed));
  QMR_TRY(ReadNested(o, "netmap", &r->Netmap));
  QMR_TRY(json::ReadString(o, "sessionToken", &r->SessionToken));
  return Ok();
}

// CoordKeyResponse has one field, so its reader returns that single helper's status directly.
Status ReadObject(const Object& o, CoordKeyResponse* r) { return json::ReadString(o, "publicKey", &r->PublicKey); }

Status ReadObject(const Object& o, ErrorResponse* r) {
  QMR_TRY(json::ReadString(o, "code", &r->Code));
  QMR_TRY(json::ReadString(o, "message", &r->Message));
  return Ok();
}

template <class T>
Status Decode(std::string_view text, T* out, std::string_view what) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  auto obj = json::AsObject(*v, what);
  if (!obj) return Fail(obj.error());
  return ReadObject(**obj, out);
}

}  // namespace

void WriteJSON(json::Writer& w, const Node& n) {
  w.BeginObject();
  w.Key("id").String(n.ID);
  w.Key("name").String(n.Name);
  w.Key("user").String(n.User);
  w.Key("key").String(n.Key.String());
  w.Key("meshIPs");
  // An empty list is written as null, not [], and ReadAddrs accepts null as no change.
  if (n.MeshIPs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Invalid addresses are written as "", the same text canonical() signs for them, so the JSON
    // form and the signed form agree.
    for (const auto& ip : n.MeshIPs) w.String(ip.IsValid() ? ip.String() : "");
    w.EndArray();
  }
  w.Key("endpoints").StringList(n.Endpoints);
  // discoEndpoints and sig are left out when empty; the other lists are always written through
  // StringList.
  if (!n.DiscoEndpoints.empty()) w.Key("discoEndpoints").StringList(n.DiscoEndpoints);
  w.Key("allowedIPs").StringList(n.AllowedIPs);
  w.Key("role").String(n.Role);
  w.Key("tags").StringList(n.Tags);
  w.Key("online").Bool(n.Online);
  // lastSeen is always written, even for a zero time, as whatever RFC3339() renders for it.
  w.Key("lastSeen").String(n.LastSeen.RFC3339());
  if (!n.Sig.empty()) {
    w.Key("sig");
    WriteBytes(w, n.Sig);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Netmap& m) {
  w.BeginObject();
  // version, self and peers are always present, and self is written in full even for a default
  // Node.
  w.Key("version").Uint(m.Version);
  w.Key("self");
  WriteJSON(w, m.Self);
  w.Key("peers");
  // No peers gives "peers": null; relays are omitted when empty.
  if (m.Peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : m.Peers) WriteJSON(w, p);
    w.EndArray();
  }
  if (!m.Relays.empty()) w.Key("relays").StringList(m.Relays);
  w.EndObject();
}

std::string ToJSON(const Node& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

std::string ToJSON(const Netmap& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

// User has no key here, so it never leaves the process; proof is omitted when empty and proofTime
// when zero, so a zero ProofTime and a missing one read back the same.
std::string ToJSON(const RegisterRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("authKey").String(r.AuthKey);
  w.Key("nodeKey").String(r.NodeKey.String());
  w.Key("hostname").String(r.Hostname);
  w.Key("endpoints").StringList(r.Endpoints);
  if (!r.DiscoEndpoints.empty()) w.Key("discoEndpoints").StringList(r.DiscoEndpoints);
  w.Key("role").String(r.Role);
  w.Key("advertiseRoutes").StringList(r.AdvertiseRoutes);
  w.Key("tags").StringList(r.Tags);
  w.Key("sessionToken").String(r.SessionToken);
  if (!r.Proof.empty()) {
    w.Key("proof");
    WriteBytes(w, r.Proof);
  }
  if (r.ProofTime != 0) w.Key("proofTime").Int(r.ProofTime);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const RegisterResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("nodeID").String(r.NodeID);
  w.Key("netmap");
  WriteJSON(w, r.Netmap);
  w.Key("sessionToken").String(r.SessionToken);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const PollRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("nodeID").String(r.NodeID);
  w.Key("authKey").String(r.AuthKey);
  w.Key("knownVersion").Uint(r.KnownVersion);
  w.Key("endpoints").StringList(r.Endpoints);
  if (!r.DiscoEndpoints.empty()) w.Key("discoEndpoints").StringList(r.DiscoEndpoints);
  w.Key("sessionToken").String(r.SessionToken);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const PollResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("changed").Bool(r.Changed);
  w.Key("netmap");
  WriteJSON(w, r.Netmap);
  // Unlike RegisterResponse, sessionToken is omitted here when empty.
  if (!r.SessionToken.empty()) w.Key("sessionToken").String(r.SessionToken);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const CoordKeyResponse& r) {
  json::Writer w;
  w.BeginObject().Key("publicKey").String(r.PublicKey).EndObject();
  return w.Take();
}

std::string ToJSON(const ErrorResponse& r) {
  json::Writer w;
  w.BeginObject().Key("code").String(r.Code).Key("message").String(r.Message).EndObject();
  return w.Take();
}

// Decoding into a reused record keeps earlier values for every key the text lacks or sets to null.
Status FromJSON(std::string_view t, Node* out) { return Decode(t, out, "Node"); }
Status FromJSON(std::string_view t, Netmap* out) { return Decode(t, out, "Netmap"); }
Status FromJSON(std::string_view t, RegisterRequest* out) { return Decode(t, out, "RegisterRequest"); }
Status FromJSON(std::string_view t, RegisterResponse* out) { return Decode(t, out, "RegisterResponse"); }
Status FromJSON(std::string_view t, PollRequest* out) { return Decode(t, out, "PollRequest"); }
Status FromJSON(std::string_view t, PollResponse* out) { return Decode(t, out, "PollResponse"); }
Status FromJSON(std::string_view t, CoordKeyResponse* out) { return Decode(t, out, "CoordKeyResponse"); }
Status FromJSON(std::string_view t, ErrorResponse* out) { return Decode(t, out, "ErrorResponse"); }

// Same object check as Decode without the parse step; a null value fails here, unlike a nested
// null, which ReadNested skips.
Status ReadJSON(const boost::json::value& v, Node* out) {
  auto obj = json::AsObject(v, "Node");
  if (!obj) return Fail(obj.error());
  return ReadObject(**obj, out);
}

Status ReadJSON(const boost::json::value& v, Netmap* out) {
  auto obj = json::AsObject(v, "Netmap");
  if (!obj) return Fail(obj.error());
  return ReadObject(**obj, out);
}

}  // namespace qmr::types
