// Registry is the server's working state: the enrolled nodes, their session tokens and
// presence, and the map version. It checks registrations and polls, writes every change
// through to the Store before it becomes visible, and builds each node's network map.
//
// Threads: the mutating calls (Register, UpdatePoll, SweepOffline) must come from one
// thread at a time, since they check, store and then commit; that thread may block on
// the store. Every other call is safe from any thread and never touches the store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "coord/api_error.h"
#include "coord/authkeys.h"
#include "coord/store.h"
#include "netaddr/addr.h"
#include "types/records.h"

namespace qmr::coord {

struct RegistryOptions {
  types::Key coord_private;
  AuthKeySet auth_keys;
  std::vector<std::string> relays;
  // sign, when set, gives the key authority's signature over a node's credential.
  std::function<types::Bytes(const types::Node&)> sign;
  std::chrono::seconds proof_window{300};
  std::chrono::seconds offline_after{75};
  std::chrono::seconds token_refresh{std::chrono::hours(12)};
  std::string default_user = "mesh";
  base::Logger log;
};

struct Registration {
  std::string node_id;
  std::string token;  // the new session token
};

struct PollCheck {
  bool needs_update = false;  // endpoints, presence or token must change first (UpdatePoll)
};

class Registry {
 public:
  // Open loads the stored state, picks the IPv6 range on first start, and moves the
  // version forward once, since presence is not stored and every map may differ now.
  static base::Result<std::unique_ptr<Registry>> Open(RegistryOptions opts, Store& store, base::Time now);

  // Mutations (one thread at a time).
  ApiResult<Registration> Register(const types::RegisterRequest& req, base::Time now);
  // UpdatePoll records the poll's endpoints and presence and refreshes the session token
  // when it is due; it gives the new token or "".
  ApiResult<std::string> UpdatePoll(const types::PollRequest& req, base::Time now);
  // SweepOffline marks nodes offline that have no poll waiting and none for offline_after.
  base::Status SweepOffline(base::Time now);

  // Reads (any thread).
  ApiResult<PollCheck> CheckPoll(const types::PollRequest& req, base::Time now) const;
  void PollStarted(const std::string& node_id);
  void PollEnded(const std::string& node_id, base::Time now);
  uint64_t Version() const;
  size_t NodeCount() const;
  // MapJSON gives the node's current map as JSON, or "" for an unknown node.
  std::string MapJSON(const std::string& node_id) const;
  std::string RegisterResponseJSON(const Registration& reg) const;
  // PollResponseJSON sends the whole map when `changed`, else only the version.
  std::string PollResponseJSON(const std::string& node_id, bool changed, const std::string& token) const;
  const netaddr::Prefix& ULAPrefix() const { return ula_; }
  const types::Key& CoordPublicKey() const { return coord_public_; }

  // OnChange is called, after the commit, with each new version.
  void SetOnChange(std::function<void(uint64_t)> fn) { on_change_ = std::move(fn); }

 private:
  struct NodeState {
    NodeRecord rec;
    bool online = false;
    int active_polls = 0;
    base::Time last_activity;
    std::shared_ptr<const std::string> json;
  };
  // View is an immutable snapshot of everything maps are built from.
  struct View {
    uint64_t version = 0;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> nodes;
  };

  Registry(RegistryOptions opts, Store& store) : opts_(std::move(opts)), store_(store) {}
  ApiResult<void> CheckRegistrationShape(const types::RegisterRequest& req) const;
  ApiResult<void> CheckProof(const types::RegisterRequest& req, base::Time now) const;
  std::shared_ptr<const std::string> EncodeNode(const NodeRecord& rec, bool online) const;
  ApiError StoreFailure(const base::Error& err) const;
  // Commit stores `change` and then applies the records to memory (caller holds no lock).
  base::Status Commit(Change change, const std::vector<std::pair<NodeRecord, bool>>& states, bool visible,
                      base::Time now);
  void RebuildViewLocked();
  bool TokenMatches(const NodeRecord& rec, const std::string& token, bool* is_previous) const;
  std::shared_ptr<const View> Snapshot() const;
  std::string BuildMap(const View& view, const std::string& node_id) const;

  const RegistryOptions opts_;
  Store& store_;
  netaddr::Prefix ula_;
  types::Key coord_public_;
  std::function<void(uint64_t)> on_change_;
  // Used by the mutation thread only.
  uint32_t next_index_ = 0;
  std::unordered_map<std::string, types::Key> spent_;

  mutable std::mutex mu_;  // guards the fields below
  uint64_t version_ = 0;
  std::vector<NodeState> nodes_;
  std::unordered_map<std::string, size_t> by_id_;
  std::unordered_map<types::Key, size_t> by_key_;
  std::shared_ptr<const View> view_;
};

}  // namespace qmr::coord
