/*
 * Converts the status record to and from JSON. ToJSON writes every field, with peers written as
 * null when the list is absent. FromJSON checks the six scalar fields, then self and peers; each
 * of those two may be missing or null, which leaves the record's existing value. Both directions
 * use the same per-peer writer and reader.
 */
#include "daemon/status.h"

#include <boost/json/value.hpp>

#include "base/json.h"

namespace qmr::daemon {
namespace {

namespace json = base::json;

void WritePeer(json::Writer& w, const PeerStatus& p) {
  w.BeginObject();
  w.Key("name").String(p.Name);
  w.Key("meshIP").String(p.MeshIP);
  w.Key("keyShort").String(p.KeyShort);
  w.Key("role").String(p.Role);
  w.Key("online").Bool(p.Online);
  w.Key("pathType").String(p.PathType);
  w.EndObject();
}

base::Status ReadPeer(const boost::json::value& v, PeerStatus* p) {
  auto obj = json::AsObject(v, "PeerStatus");
  if (!obj) return base::Fail(obj.error());
  const auto& o = **obj;
  // The initializer list runs all six reads before the loop checks any of them, so every readable
  // field is stored in p even when an earlier one failed; the first failure in list order is the
  // one returned.
  for (auto s : {json::ReadString(o, "name", &p->Name), json::ReadString(o, "meshIP", &p->MeshIP),
                 json::ReadString(o, "keyShort", &p->KeyShort), json::ReadString(o, "role", &p->Role),
                 json::ReadBool(o, "online", &p->Online), json::ReadString(o, "pathType", &p->PathType)}) {
    if (!s) return s;
  }
  return base::Ok();
}

}  // namespace

PeerStatus peerStatusFromNode(const types::Node& node) {
  PeerStatus p;
  p.Name = node.Name;
  // Only the first mesh address is shown; the field is empty when there is none or the first is
  // invalid.
  p.MeshIP = node.MeshIPs.empty() || !node.MeshIPs.front().IsValid() ? "" : node.MeshIPs.front().String();
  p.KeyShort = node.Key.ShortString();
  p.Role = node.Role;
  p.Online = node.Online;
  // "-" remains until something labels the peer's path.
  p.PathType = "-";
  return p;
}

std::string ToJSON(const Status& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("state").String(s.State);
  w.Key("coordURL").String(s.CoordURL);
  w.Key("netmapVersion").Uint(s.Version);
  w.Key("self");
  WritePeer(w, s.Self);
  w.Key("peers");
  // An absent list is written as null, which keeps it distinct from an empty array [].
  if (!s.Peers) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : *s.Peers) WritePeer(w, p);
    w.EndArray();
  }
  w.Key("activeExit").String(s.ActiveExit);
  w.Key("killSwitch").Bool(s.KillSwitch);
  w.Key("dns").String(s.DNS);
  w.EndObject();
  return w.Take();
}

base::Status FromJSON(std::string_view text, Status* out) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  auto obj = json::AsObject(*v, "Status");
  if (!obj) return base::Fail(obj.error());
  const auto& o = **obj;
  // As in ReadPeer, all six reads run before any result is checked.
  for (auto s : {json::ReadString(o, "state", &out->State), json::ReadString(o, "coordURL", &out->CoordURL),
                 json::ReadUint(o, "netmapVersion", &out->Version), json::ReadString(o, "activeExit", &out->ActiveExit),
                 json::ReadBool(o, "killSwitch", &out->KillSwitch), json::ReadString(o, "dns", &out->DNS)}) {
    if (!s) return s;
  }
  // When self is missing or null, out->Self keeps its previous value.
  if (const auto* self = json::Find(o, "self"); self && !self->is_null()) {
    if (auto s = ReadPeer(*self, &out->Self); !s) return s;
  }
  if (const auto* peers = json::Find(o, "peers"); peers && !peers->is_null()) {
    // A peers value that is neither null nor an array is a type error.
    if (!peers->is_array()) return base::Fail(json::TypeError("peers", "[]PeerStatus", *peers));
    std::vector<PeerStatus> list;
    for (const auto& item : peers->get_array()) {
      PeerStatus p;
      if (auto s = ReadPeer(item, &p); !s) return s;
      list.push_back(std::move(p));
    }
    // out->Peers is replaced only after every item has parsed, so a bad item leaves the previous
    // list in place.
    out->Peers = std::move(list);
  }
  return base::Ok();
}

}  // namespace qmr::daemon
