/*
 * Implements StubEngine as bookkeeping under one mutex, with no external program. Up and Down flip
 * the up flag, and Reconfigure replaces the stored configuration and logs a summary. Peers and
 * PeerStats read back what is stored. Up, Reconfigure and Down always return success.
 */
#include "wgengine/stub.h"

namespace qmr::wgengine {
namespace {

// Converts prefixes to their "addr/bits" text in input order, so log fields show readable strings
// instead of structured values.
std::vector<std::string> PrefixTexts(const std::vector<netaddr::Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

}  // namespace

base::Status StubEngine::Up() {
  std::lock_guard lock(mu_);
  up_ = true;
  log_.Info("wg stub: interface up (no real TUN; build with -tags wgreal for the kernel/userspace data plane)");
  return base::Ok();
}

base::Status StubEngine::Reconfigure(Config cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  // Only counts are logged for peers and routes, so this info line stays one short entry however
  // many peers the configuration has.
  log_.Info("wg stub: reconfigured", {{"addresses", PrefixTexts(cfg_.Addresses)},
                                      {"listenPort", static_cast<unsigned>(cfg_.ListenPort)},
                                      {"peers", cfg_.Peers.size()},
                                      {"directRoutes", cfg_.DirectRoutes.size()},
                                      {"blockRoutes", cfg_.BlockRoutes.size()}});
  // The per-peer lines are built only when debug logging is on, so the PrefixTexts copies are not
  // made on every Reconfigure otherwise.
  if (log_.Enabled(base::Level::kDebug)) {
    for (const auto& p : cfg_.Peers) {
      log_.Debug("wg stub: peer", {{"key", p.PublicKey.ShortString()},
                                   {"allowedIPs", PrefixTexts(p.AllowedIPs)},
                                   {"endpoints", p.Endpoints}});
    }
  }
  return base::Ok();
}

base::Result<PeerStatsMap> StubEngine::PeerStats() {
  std::lock_guard lock(mu_);
  return stats_;
}

// Keys come back in the stored configuration's peer order, one per peer, so duplicate peers give
// duplicate keys.
std::vector<types::Key> StubEngine::Peers() {
  std::lock_guard lock(mu_);
  std::vector<types::Key> keys;
  keys.reserve(cfg_.Peers.size());
  for (const auto& p : cfg_.Peers) keys.push_back(p.PublicKey);
  return keys;
}

base::Status StubEngine::Down() {
  std::lock_guard lock(mu_);
  up_ = false;
  log_.Info("wg stub: interface down");
  return base::Ok();
}

}  // namespace qmr::wgengine
