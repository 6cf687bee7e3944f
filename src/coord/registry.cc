/*
 * Keeps every enrolled node in memory as a record plus presence, a poll count, a last-activity
 * time and a pre-encoded JSON entry, and serves maps from an immutable View. Register and
 * UpdatePoll validate a request and build the new record without holding mu_, then hand it to
 * Commit. Commit writes to the Store first and only then updates nodes_, by_id_ and by_key_ under
 * mu_. A change is visible when it alters a field a map shows or changes presence. Only visible
 * changes raise the version, rebuild the View and call on_change_; SweepOffline uses the same path
 * to mark idle nodes offline.
 */
#include "coord/registry.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "coord/addresses.h"
#include "coord/names.h"
#include "crypto/crypto.h"
#include "pop/pop.h"

namespace qmr::coord {

using base::Fail;
using base::Time;

namespace {

// These caps bound what one node can add to every map: 64 endpoints of each kind, 256 advertised
// routes and a 255-byte hostname.
constexpr size_t kMaxEndpoints = 64;
constexpr size_t kMaxRoutes = 256;
constexpr size_t kMaxHostname = 255;

// The zero Time is stored as 0 and FromNanos maps 0 back to the zero Time, so a last_seen that was
// never set stays unset after a store round trip.
int64_t UnixNanos(Time t) { return t.IsZero() ? 0 : t.sys().time_since_epoch().count(); }
Time FromNanos(int64_t ns) { return ns == 0 ? Time() : Time(Time::SysTime(std::chrono::nanoseconds(ns))); }

ApiError BadRequest(std::string code, std::string msg) { return ApiError{400, std::move(code), std::move(msg)}; }

ApiResult<void> CheckEndpoints(const std::vector<std::string>& list, std::string_view field) {
  if (list.size() > kMaxEndpoints) {
    return std::unexpected(BadRequest("invalid_endpoint", std::string(field) + ": more than 64 entries"));
  }
  for (const auto& ep : list) {
    if (auto ap = netaddr::ParseAddrPort(ep); !ap || ap->port() == 0) {
      return std::unexpected(BadRequest("invalid_endpoint", std::string(field) + ": not an ip:port: " + base::Quote(ep)));
    }
  }
  return {};
}

// An empty return means the random source failed; Register and UpdatePoll turn that into a 500 and
// do not issue a token.
std::string NewToken() {
  std::array<uint8_t, 32> raw;
  if (auto s = crypto::RandomBytes(raw); !s) return {};
  return base::Base64Encode(raw);
}

// The ID is "n" plus 16 hex digits from 8 random bytes. An empty return means the random source
// failed, and Register's loop retries it like a collision.
std::string NewNodeID() {
  std::array<uint8_t, 8> raw;
  if (auto s = crypto::RandomBytes(raw); !s) return {};
  return "n" + base::HexEncode(raw);
}

// An empty stored hash never matches, so a cleared prev_token_hash admits no token at all.
bool HashEqual(const std::string& a, const std::string& b) {
  return !a.empty() && crypto::ConstantTimeEqual(crypto::AsBytes(a), crypto::AsBytes(b));
}

// Visible reports whether two records differ in anything a network map shows.
bool Visible(const NodeRecord& a, const NodeRecord& b) {
  // Hostname, token fields, last_seen_ns, index and created are left out, so a token refresh alone
  // never raises the map version.
  return a.name != b.name || a.user != b.user || a.key != b.key || a.ipv4 != b.ipv4 || a.ipv6 != b.ipv6 ||
         a.role != b.role || a.routes != b.routes || a.tags != b.tags || a.endpoints != b.endpoints ||
         a.disco_endpoints != b.disco_endpoints;
}

}  // namespace

base::Result<std::unique_ptr<Registry>> Registry::Open(RegistryOptions opts, Store& store, Time now) {
  auto loaded = store.Load();
  if (!loaded) return Fail(base::Error::Wrap("load state", loaded.error()));
  std::unique_ptr<Registry> r(new Registry(std::move(opts), store));
  r->coord_public_ = r->opts_.coord_private.PublicKey();
  Change change;
  // An empty stored prefix means this is the first start. A new ULA prefix is generated here and
  // saved by the Apply below, so later starts read back the same IPv6 range.
  if (loaded->ula_prefix.empty()) {
    auto p = GenerateULAPrefix();
    if (!p) return Fail(p.error());
    r->ula_ = *p;
    change.ula_prefix = p->String();
  } else {
    auto p = netaddr::ParsePrefix(loaded->ula_prefix);
    if (!p) return Fail(base::Error::Wrap("load state: address prefix", p.error()));
    r->ula_ = *p;
  }
  r->next_index_ = loaded->next_index;
  r->spent_.insert(loaded->spent_authkeys.begin(), loaded->spent_authkeys.end());
  // Presence is not stored, so every loaded node starts offline, and clients holding the old
  // version must refetch. For example, a stored version of 41 opens as 42.
  r->version_ = loaded->version + 1;
  change.version = r->version_;
  // The bump and any new prefix are written before nodes are loaded; a failed write returns an
  // error and no Registry.
  if (auto s = store.Apply(change); !s) return Fail(base::Error::Wrap("store state", s.error()));
  // No other thread can reach r yet. mu_ is taken only because RebuildViewLocked expects it held.
  std::lock_guard lock(r->mu_);
  for (auto& rec : loaded->nodes) {
    NodeState st;
    st.json = r->EncodeNode(rec, false);
    st.rec = std::move(rec);
    // Both maps hold positions in nodes_. nodes_ is only appended to, here and in Commit, so those
    // positions stay valid.
    r->by_id_[st.rec.id] = r->nodes_.size();
    r->by_key_[st.rec.key] = r->nodes_.size();
    r->nodes_.push_back(std::move(st));
  }
  r->RebuildViewLocked();
  (void)now;
  return r;
}

// Each mesh IP that parses becomes a host prefix (/32 or /128) in AllowedIPs. An exit node adds
// both default routes, and a subnet router adds each route that parses, passed through Masked();
// other roles add nothing more. The signature is taken over the finished Node, including Online
// and LastSeen. The shared string is referenced by both nodes_ and every View.
std::shared_ptr<const std::string> Registry::EncodeNode(const NodeRecord& rec, bool online) const {
  types::Node n;
  n.ID = rec.id;
  n.Name = rec.name;
  n.User = rec.user;
  n.Key = rec.key;
  for (const auto* text : {&rec.ipv4, &rec.ipv6}) {
    if (auto a = netaddr::ParseAddr(*text)) n.MeshIPs.push_back(*a);
  }
  n.Endpoints = rec.endpoints;
  n.DiscoEndpoints = rec.disco_endpoints;
  for (const auto& a : n.MeshIPs) n.AllowedIPs.push_back(netaddr::Prefix(a, a.BitLen()).String());
  if (rec.role == types::kRoleExit) {
    n.AllowedIPs.push_back("0.0.0.0/0");
    n.AllowedIPs.push_back("::/0");
  } else if (rec.role == types::kRoleSubnetRouter) {
    for (const auto& r : rec.routes) {
      if (auto p = netaddr::ParsePrefix(r)) n.AllowedIPs.push_back(p->Masked().String());
    }
  }
  n.Role = rec.role;
  n.Tags = rec.tags;
  n.Online = online;
  n.LastSeen = FromNanos(rec.last_seen_ns);
  if (opts_.sign) n.Sig = opts_.sign(n);
  return std::make_shared<const std::string>(types::ToJSON(n));
}

// The Store's error goes only to the log; the client gets a generic 500.
ApiError Registry::StoreFailure(const base::Error& err) const {
  opts_.log.Error("store write failed", {{"err", err}});
  return ApiError{500, "internal_error", "the server could not store the change"};
}

// The View copies only IDs and shared JSON pointers, so a rebuild costs one pair per node. A
// reader holding an older View keeps it whole. The caller holds mu_.
void Registry::RebuildViewLocked() {
  auto v = std::make_shared<View>();
  v->version = version_;
  v->nodes.reserve(nodes_.size());
  for (const auto& n : nodes_) v->nodes.emplace_back(n.rec.id, n.json);
  view_ = std::move(v);
}

base::Status Registry::Commit(Change change, const std::vector<std::pair<NodeRecord, bool>>& states, bool visible,
                              Time now) {
  // version_ is read under the lock, but only a copy is raised. The new version is published only
  // after the store write succeeds. Because mutations come from one thread, no other Commit can
  // race on the copy.
  uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    version = version_;
  }
  if (visible) change.version = ++version;
  // Encode before taking the lock: signing and encoding are the costly part.
  std::vector<std::shared_ptr<const std::string>> encoded;
  for (const auto& [rec, online] : states) {
    change.nodes.push_back(rec);
    encoded.push_back(EncodeNode(rec, online));
  }
  // The Store is written first. If Apply fails, memory is unchanged, so memory never holds state
  // the Store lacks.
  if (auto s = store_.Apply(change); !s) return s;
  // spent_ and next_index_ belong to the mutation thread, so they are updated without mu_.
  for (const auto& [hash, key] : change.spent_authkeys) spent_[hash] = key;
  if (change.next_index) next_index_ = *change.next_index;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < states.size(); ++i) {
      const auto& [rec, online] = states[i];
      auto it = by_id_.find(rec.id);
      size_t pos;
      // A new node is appended and indexed by both its ID and its key. Entries for an existing ID
      // are overwritten in place.
      if (it == by_id_.end()) {
        pos = nodes_.size();
        nodes_.emplace_back();
        by_id_[rec.id] = pos;
        by_key_[rec.key] = pos;
      } else {
        pos = it->second;
      }
      auto& st = nodes_[pos];
      st.rec = rec;
      st.online = online;
      // last_activity becomes now for every committed record, including those SweepOffline turns
      // offline.
      st.last_activity = now;
      st.json = encoded[i];
    }
    if (visible) {
      version_ = version;
      RebuildViewLocked();
    }
  }
  // The callback runs after mu_ is released and only for visible changes; Server uses it to wake
  // PollHub.
  if (visible && on_change_) on_change_(version);
  return {};
}

ApiResult<void> Registry::CheckRegistrationShape(const types::RegisterRequest& req) const {
  if (req.NodeKey.IsZero()) return std::unexpected(BadRequest("invalid_request", "nodeKey is required"));
  if (req.Hostname.size() > kMaxHostname) {
    return std::unexpected(BadRequest("invalid_request", "hostname is longer than 255 bytes"));
  }
  const std::string& role = req.Role;
  // An empty role is allowed here, and Register stores it as the plain role.
  if (!role.empty() && role != types::kRolePlain && role != types::kRoleExit && role != types::kRoleSubnetRouter) {
    return std::unexpected(BadRequest("invalid_role", "unknown role " + base::Quote(role)));
  }
  // Routes are accepted only from a subnet router. A route may not overlap the IPv4 mesh range or
  // this server's ULA prefix, so a router cannot claim another node's mesh address.
  if (!req.AdvertiseRoutes.empty() && role != types::kRoleSubnetRouter) {
    return std::unexpected(BadRequest("invalid_routes", "advertiseRoutes requires the subnet-router role"));
  }
  if (req.AdvertiseRoutes.size() > kMaxRoutes) {
    return std::unexpected(BadRequest("invalid_routes", "more than 256 advertised routes"));
  }
  auto mesh4 = netaddr::ParsePrefix(kMeshIPv4Range);
  for (const auto& r : req.AdvertiseRoutes) {
    auto p = netaddr::ParsePrefix(r);
    if (!p) return std::unexpected(BadRequest("invalid_routes", "not a CIDR prefix: " + base::Quote(r)));
    if (p->Overlaps(*mesh4) || p->Overlaps(ula_)) {
      return std::unexpected(BadRequest("invalid_routes", "route overlaps the mesh addresses: " + base::Quote(r)));
    }
  }
  if (auto s = CheckEndpoints(req.Endpoints, "endpoints"); !s) return s;
  if (auto s = CheckEndpoints(req.DiscoEndpoints, "discoEndpoints"); !s) return s;
  return {};
}

ApiResult<void> Registry::CheckProof(const types::RegisterRequest& req, Time now) const {
  // The proof must be exactly 32 bytes, and a ProofTime of 0 counts as absent.
  if (req.Proof.size() != 32 || req.ProofTime == 0) {
    return Refuse(401, "invalid_proof", "registration needs a proof of possession of the node key");
  }
  int64_t skew = now.Unix() - req.ProofTime;
  // Skew is accepted in either direction up to proof_window. With the default 300 s, a ProofTime
  // 300 s ahead or behind passes and one 301 s away fails.
  if (skew > opts_.proof_window.count() || -skew > opts_.proof_window.count()) {
    return Refuse(401, "stale_proof", "proof time is outside the accepted window; check the node's clock");
  }
  // The proof binds the role and routes exactly as the node sent them.
  auto context = pop::Context(req.ProofTime, req.Role, req.AdvertiseRoutes, req.NodeKey);
  // The expected proof is recomputed from the coordinator's private key and the node key over the
  // same context, then compared in constant time.
  auto want = pop::Prove(context, opts_.coord_private, req.NodeKey);
  if (!want || !crypto::ConstantTimeEqual(*want, req.Proof)) {
    return Refuse(401, "invalid_proof", "proof of possession does not verify");
  }
  return {};
}

// The current hash is tried before the previous one. *is_previous is written only on a match, so
// callers initialise it. It tells them whether the node still uses a token that was replaced, and
// that drives when rotation completes.
bool Registry::TokenMatches(const NodeRecord& rec, const std::string& token, bool* is_previous) const {
  if (token.empty()) return false;
  std::string h = HashSecret(token);
  if (HashEqual(rec.token_hash, h)) {
    *is_previous = false;
    return true;
  }
  if (HashEqual(rec.prev_token_hash, h)) {
    *is_previous = true;
    return true;
  }
  return false;
}

ApiResult<Registration> Registry::Register(const types::RegisterRequest& req, Time now) {
  if (auto s = CheckRegistrationShape(req); !s) return std::unexpected(s.error());
  if (auto s = CheckProof(req, now); !s) return std::unexpected(s.error());

  std::optional<NodeRecord> existing;
  std::vector<std::string> taken_names;
  {
    std::lock_guard lock(mu_);
    // The record is copied so the rest of Register can work without holding mu_.
    if (auto it = by_key_.find(req.NodeKey); it != by_key_.end()) existing = nodes_[it->second].rec;
  }

  // A valid session token of this node key admits it without looking at the auth key;
  // otherwise the auth key must be valid, and a single-use one unspent or spent by
  // this same node key (a registration whose answer was lost is retried with it).
  bool prev = false;
  // A key with no record always needs an auth key.
  bool by_token = existing && TokenMatches(*existing, req.SessionToken, &prev);
  const AuthKey* ak = nullptr;
  bool spend = false;
  if (!by_token) {
    ak = opts_.auth_keys.Find(req.AuthKey);
    if (!ak) {
      // The error code says what was missing: only a session token gives invalid_session_token,
      // nothing at all gives auth_required, and an unknown auth key gives invalid_auth_key.
      if (req.AuthKey.empty() && !req.SessionToken.empty()) {
        return Refuse(401, "invalid_session_token", "session token is not valid for this node key");
      }
      if (req.AuthKey.empty()) return Refuse(401, "auth_required", "an auth key or a session token is required");
      return Refuse(401, "invalid_auth_key", "auth key is not valid");
    }
    // A zero expiry means the key never expires. A key whose expiry equals now is already refused.
    if (!ak->expires.IsZero() && !(now < ak->expires)) return Refuse(401, "auth_key_expired", "auth key has expired");
    if (ak->single_use) {
      auto it = spent_.find(ak->hash);
      // A single-use key spent by another node key is refused. If this node key spent it, the
      // retry is allowed with spend false, so the key is not recorded twice. An unspent key is
      // recorded through change.spent_authkeys.
      if (it != spent_.end() && it->second != req.NodeKey) {
        return Refuse(401, "auth_key_spent", "single-use auth key has already been used");
      }
      spend = it == spent_.end();
    }
  }

  Change change;
  NodeRecord rec;
  if (existing) {
    rec = *existing;
  } else {
    // next_index_ advances only when Commit applies change.next_index. A failed store write
    // therefore leaves the index free for the next enrolment.
    auto idx = NextUsableIndex(next_index_);
    if (!idx) return Refuse(503, "address_exhausted", idx.error().text());
    rec.index = *idx;
    change.next_index = *idx + 1;
    rec.key = req.NodeKey;
    rec.ipv4 = IPv4ForIndex(*idx).String();
    rec.ipv6 = IPv6ForIndex(ula_, *idx).String();
    rec.created = now.Unix();
    {
      std::lock_guard lock(mu_);
      // This loop runs under mu_ so the collision check sees every existing ID.
      do {
        rec.id = NewNodeID();
      } while (rec.id.empty() || by_id_.contains(rec.id));
    }
  }
  // Admission by auth key replaces tags and user with the key's. Admission by session token keeps
  // the stored ones.
  if (ak) {
    rec.tags = ak->tags;
    rec.user = ak->user.empty() ? opts_.default_user : ak->user;
  }
  // The name is recomputed only for a new node or a changed hostname, so a node keeps its suffix
  // across re-registrations. The taken predicate ignores this node's own key. For example,
  // "laptop" held by another key gives "laptop-2".
  if (!existing || rec.hostname != req.Hostname) {
    rec.hostname = req.Hostname;
    std::lock_guard lock(mu_);
    rec.name = UniqueName(NameLabel(req.Hostname), [&](const std::string& n) {
      for (const auto& st : nodes_) {
        if (st.rec.name == n && st.rec.key != rec.key) return true;
      }
      return false;
    });
  }
  rec.role = req.Role.empty() ? std::string(types::kRolePlain) : req.Role;
  rec.routes = req.AdvertiseRoutes;
  rec.endpoints = req.Endpoints;
  rec.disco_endpoints = req.DiscoEndpoints;
  std::string token = NewToken();
  if (token.empty()) return std::unexpected(StoreFailure(base::Error("random source failed")));
  // The old token stays valid as the previous one until the node polls with the new token.
  rec.prev_token_hash = existing ? existing->token_hash : "";
  rec.token_hash = HashSecret(token);
  rec.token_issued = now.Unix();
  bool was_online = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_key_.find(req.NodeKey); it != by_key_.end()) was_online = nodes_[it->second].online;
  }
  // A new node, a node that was offline, or a change to a mapped field all alter the map, because
  // coming online flips Online.
  bool visible = !existing || !was_online || Visible(*existing, rec);
  // last_seen moves only with a visible change, so a repeat registration that changes nothing
  // leaves the map byte-for-byte the same.
  if (visible) rec.last_seen_ns = UnixNanos(now);
  if (spend) change.spent_authkeys.emplace_back(ak->hash, req.NodeKey);
  if (auto s = Commit(std::move(change), {{rec, true}}, visible, now); !s) return std::unexpected(StoreFailure(s.error()));
  if (!existing) {
    opts_.log.Info("node enrolled", {{"node", rec.id}, {"name", rec.name}, {"key", rec.key.ShortString()}, {"ip", rec.ipv4}});
  } else {
    opts_.log.Info("node registered", {{"node", rec.id}, {"name", rec.name}, {"key", rec.key.ShortString()}});
  }
  return Registration{rec.id, token};
}

ApiResult<PollCheck> Registry::CheckPoll(const types::PollRequest& req, Time now) const {
  if (auto s = CheckEndpoints(req.Endpoints, "endpoints"); !s) return std::unexpected(s.error());
  if (auto s = CheckEndpoints(req.DiscoEndpoints, "discoEndpoints"); !s) return std::unexpected(s.error());
  std::lock_guard lock(mu_);
  auto it = by_id_.find(req.NodeID);
  bool prev = false;
  if (it == by_id_.end() || !TokenMatches(nodes_[it->second].rec, req.SessionToken, &prev)) {
    return Refuse(401, "invalid_session_token", "unknown node or session token; register again");
  }
  const auto& st = nodes_[it->second];
  PollCheck out;
  // An update is needed when the node is offline or its endpoints differ. It is also needed when
  // the node used its current token while a previous hash lingers, so that hash can be dropped.
  // Finally, it is needed when no previous hash exists and the token is at least token_refresh
  // old. With the 12 h default, a token issued 43,200 s ago is due. While a refreshed token is
  // unconfirmed, no further refresh is due.
  out.needs_update = !st.online || st.rec.endpoints != req.Endpoints ||
                     st.rec.disco_endpoints != req.DiscoEndpoints || (!prev && !st.rec.prev_token_hash.empty()) ||
                     (st.rec.prev_token_hash.empty() && now.Unix() - st.rec.token_issued >= opts_.token_refresh.count());
  return out;
}

ApiResult<std::string> Registry::UpdatePoll(const types::PollRequest& req, Time now) {
  NodeRecord rec;
  bool online = false;
  bool prev = false;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(req.NodeID);
    if (it == by_id_.end() || !TokenMatches(nodes_[it->second].rec, req.SessionToken, &prev)) {
      return Refuse(401, "invalid_session_token", "unknown node or session token; register again");
    }
    rec = nodes_[it->second].rec;
    online = nodes_[it->second].online;
  }
  NodeRecord next = rec;
  next.endpoints = req.Endpoints;
  next.disco_endpoints = req.DiscoEndpoints;
  // The node uses the refreshed token: the old one stops working.
  if (!prev) next.prev_token_hash.clear();
  std::string token;
  // A token is refreshed only when no earlier refresh is unconfirmed, so at most two hashes are
  // ever valid.
  if (next.prev_token_hash.empty() && now.Unix() - next.token_issued >= opts_.token_refresh.count()) {
    token = NewToken();
    if (token.empty()) return std::unexpected(StoreFailure(base::Error("random source failed")));
    next.prev_token_hash = next.token_hash;
    next.token_hash = HashSecret(token);
    next.token_issued = now.Unix();
  }
  bool visible = !online || Visible(rec, next);
  // An empty token with no change skips the store entirely. next == rec still catches invisible
  // changes, such as clearing prev_token_hash, and those are committed without a version bump.
  if (!visible && next == rec) return std::string();
  if (visible) next.last_seen_ns = UnixNanos(now);
  if (auto s = Commit(Change{}, {{next, true}}, visible, now); !s) return std::unexpected(StoreFailure(s.error()));
  if (!online) opts_.log.Info("node online", {{"node", next.id}, {"name", next.name}});
  return token;
}

base::Status Registry::SweepOffline(Time now) {
  std::vector<std::pair<NodeRecord, bool>> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& st : nodes_) {
      // A node goes offline only if it is online, has no poll in flight, and its last activity is
      // at least offline_after old. With the 75 s default, activity at t=100 s is swept at t=175
      // s. last_seen records that activity time, not the sweep time.
      if (!st.online || st.active_polls > 0) continue;
      if (now.sys() - st.last_activity.sys() < opts_.offline_after) continue;
      NodeRecord rec = st.rec;
      rec.last_seen_ns = UnixNanos(st.last_activity);
      gone.emplace_back(std::move(rec), false);
    }
  }
  if (gone.empty()) return {};
  // Going offline changes Online in the map, so the commit is always visible.
  if (auto s = Commit(Change{}, gone, true, now); !s) return s;
  for (const auto& [rec, _] : gone) opts_.log.Info("node offline", {{"node", rec.id}, {"name", rec.name}});
  return {};
}

void Registry::PollStarted(const std::string& node_id) {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(node_id); it != by_id_.end()) ++nodes_[it->second].active_polls;
}

void Registry::PollEnded(const std::string& node_id, Time now) {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(node_id); it != by_id_.end()) {
    auto& st = nodes_[it->second];
    // The counter never drops below zero. The end of a poll counts as activity, so the offline
    // clock starts when the poll finishes.
    if (st.active_polls > 0) --st.active_polls;
    st.last_activity = now;
  }
}

uint64_t Registry::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

size_t Registry::NodeCount() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

std::shared_ptr<const Registry::View> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  // Only the pointer copy needs mu_; maps are then built from the snapshot without the lock.
  return view_;
}

std::string Registry::BuildMap(const View& view, const std::string& node_id) const {
  const std::string* self = nullptr;
  for (const auto& [id, json] : view.nodes) {
    if (id == node_id) self = json.get();
  }
  // A node absent from the snapshot gets "". When it is the only node, peers is null rather than
  // an empty array.
  if (!self) return {};
  base::json::Writer w;
  w.BeginObject().Key("version").Uint(view.version).Key("self").Raw(*self).Key("peers");
  if (view.nodes.size() <= 1) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& [id, json] : view.nodes) {
      if (id != node_id) w.Raw(*json);
    }
    w.EndArray();
  }
  // relays appears only when relays are configured.
  if (!opts_.relays.empty()) w.Key("relays").StringList(opts_.relays);
  w.EndObject();
  return w.Take();
}

std::string Registry::MapJSON(const std::string& node_id) const { return BuildMap(*Snapshot(), node_id); }

std::string Registry::RegisterResponseJSON(const Registration& reg) const {
  base::json::Writer w;
  w.BeginObject().Key("nodeID").String(reg.node_id).Key("netmap").Raw(MapJSON(reg.node_id));
  w.Key("sessionToken").String(reg.token).EndObject();
  return w.Take();
}

std::string Registry::PollResponseJSON(const std::string& node_id, bool changed, const std::string& token) const {
  base::json::Writer w;
  w.BeginObject().Key("changed").Bool(changed).Key("netmap");
  // One snapshot supplies both the version and the map, so the two always agree.
  auto view = Snapshot();
  if (changed) {
    w.Raw(BuildMap(*view, node_id));
  } else {
    // An unchanged reply still carries the current version, with an empty Node as self and null
    // peers.
    w.BeginObject().Key("version").Uint(view->version).Key("self").Raw(types::ToJSON(types::Node{}));
    w.Key("peers").Null().EndObject();
  }
  if (!token.empty()) w.Key("sessionToken").String(token);
  w.EndObject();
  return w.Take();
}

}  // namespace qmr::coord
