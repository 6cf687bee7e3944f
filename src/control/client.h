// Client is the node's HTTP client of the coordination server: it fetches the server's
// public key, registers the node with a proof of possession of its key, and polls for
// network maps. It owns the credentials sent with every call (the enrolment key and the
// session token) and the node's private key; it has no loop, retry or back-off of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/http.h"
#include "types/key.h"
#include "types/records.h"

namespace qmr::control {

// APIError is an error answer of the server. An error returned by Register or Poll
// carries it as detail: `if (auto* api = err.Detail<control::APIError>()) ...`.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  // Text gives "coord error <code> (<status>): <message>".
  std::string Text() const;
};

class Client {
 public:
  // `coordURL` is the server's base URL; trailing "/" characters are removed. The
  // options default to a 60-second limit per exchange, the system trust roots and the
  // proxy settings of the environment.
  Client(std::string_view coordURL, std::string authKey, HTTPOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetNodeKey(const types::Key& priv);
  void SetToken(std::string token);
  std::string Token() const;

  // Register fills AuthKey, SessionToken, Proof and ProofTime of `request` (the caller
  // fills the rest), sends it and adopts a non-empty session token from the answer.
  base::Result<types::RegisterResponse> Register(const base::Context& ctx, types::RegisterRequest request);

  // Poll sends one poll and adopts a non-empty session token from the answer. How long
  // the server holds the poll is its choice, within the client's time limit.
  base::Result<types::PollResponse> Poll(const base::Context& ctx, std::string_view nodeID, uint64_t knownVersion,
                                         std::vector<std::string> endpoints,
                                         std::vector<std::string> discoEndpoints);

  const std::string& baseURL() const { return baseURL_; }

 private:
  base::Result<types::Key> coordKey(const base::Context& ctx);
  base::Result<std::string> post(const base::Context& ctx, std::string_view path, std::string body);

  const std::string baseURL_;
  const std::string authKey_;
  std::unique_ptr<HTTPClient> hc_;

  mutable std::mutex mu_;  // guards the fields below; never held during an exchange
  std::string token_;
  types::Key nodePriv_;
  types::Key coordPub_;
  bool havePub_ = false;
};

}  // namespace qmr::control
