// Server is the coordination server's HTTP/1.1 front: GET /v1/coordkey, POST
// /v1/register, POST /v1/poll and GET /healthz, with keep-alive, bounded requests and
// optional TLS. Connections are coroutines on one I/O thread; registry mutations, which
// write to the store, run on one worker thread so the I/O thread never blocks on disk.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "coord/registry.h"
#include "netaddr/addr.h"

namespace qmr::coord {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";
  std::string tls_cert;  // PEM certificate chain; TLS when set together with tls_key
  std::string tls_key;   // PEM private key
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(25)};
  std::chrono::milliseconds sweep_interval{std::chrono::seconds(5)};
  size_t max_body = 64 * 1024;
  base::Logger log;
};

class Server {
 public:
  // Start binds the listener and starts the I/O and worker threads.
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions opts, Registry& registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netaddr::AddrPort LocalAddress() const;
  // Shutdown stops accepting, answers waiting polls, closes idle connections and waits
  // up to `grace` for requests in flight before closing the rest.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmr::coord
