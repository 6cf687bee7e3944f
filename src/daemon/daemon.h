// Daemon is the central object of qmrd: it owns the node's state, runs the control
// session and applies network maps.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/config.h"
#include "daemon/status.h"
#include "netaddr/addr.h"
#include "types/key.h"
#include "types/records.h"

namespace qmr::daemon {

class Daemon {
 public:
  // New validates the configuration, fills defaults and loads or creates the node state.
  static base::Result<std::unique_ptr<Daemon>> New(Config config);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // PublicKey gives the node's X25519 public key.
  types::Key PublicKey() const;
  // Run brings the node up and keeps the control session alive until `ctx` ends; it
  // gives the context's error after a normal stop, or the start error.
  base::Status Run(const base::Context& ctx);

  // Status gives a deep copy of the status record with the current lifecycle state.
  daemon::Status Status() const;
  // SetExit chooses an exit by name or mesh IP; ClearExit returns to direct egress.
  base::Status SetExit(const std::string& choice);
  base::Status ClearExit();
  // Resolve gives the IPv4 address of a mesh name, else its IPv6 address, else nothing.
  std::optional<netaddr::Addr> Resolve(const std::string& name) const;

  const Config& config() const { return cfg_; }
  const base::Logger& logger() const { return log_; }

 private:
  explicit Daemon(Config cfg);
  void setState(std::string_view s);

  const Config cfg_;
  const base::Logger log_;
  types::Key priv_;

  mutable std::mutex mu_;
  BackendState state_;
  std::string nodeID_;
  daemon::Status status_;
  std::string preferredExit_;
  types::Netmap lastNetmap_;
};

// validateRoleConfig checks the option combinations a role allows; `os` is "windows" for
// the Windows profile.
base::Status validateRoleConfig(std::string_view os, const Config& cfg);

}  // namespace qmr::daemon
