// The mesh DNS server: answers names of the mesh zone with authority and forwards every
// other question, unchanged, to upstream resolvers tried in order. UDP only, no cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dns/zone.h"
#include "netaddr/addr.h"

namespace qmr::dns {

class Server {
 public:
  // At most this many queries are handled at once; more are dropped unanswered.
  static constexpr int kQuerySlots = 64;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // LocalAddr gives the bound address (with the port chosen when ":0" was asked).
  netaddr::AddrPort LocalAddr() const;

  // SetUpstreams replaces the forwarding list ("host:port" each); queries already being
  // forwarded keep the list they started with.
  void SetUpstreams(std::vector<std::string> upstreams);
  std::shared_ptr<const std::vector<std::string>> currentUpstreams() const;

  // Serve receives and answers queries on the calling thread until the socket is closed
  // (by Close or by the end of `ctx`) or fails, and returns that receive error. Queries
  // still being forwarded are abandoned on the way out.
  base::Status Serve(const base::Context& ctx);

  // Close closes the socket; a running Serve returns. Safe from any thread, repeatable.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const Zone> zone, std::string_view listen_addr,
                                                         std::vector<std::string> upstreams);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// NewServer resolves `listen_addr` ("host:port") and binds a UDP socket on it. The
// upstream list is taken as given.
base::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const Zone> zone, std::string_view listen_addr,
                                                std::vector<std::string> upstreams);

}  // namespace qmr::dns
