// Helpers for the DNS tests: a server running in this process, dig, a dnsmasq upstream on
// loopback, raw query exchange and an upstream that never answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "dns/server.h"
#include "dns/zone.h"
#include "support/support.h"

namespace qmr::dns::testing {

using Bytes = std::vector<uint8_t>;

// RunningServer serves a zone on 127.0.0.1 with a free port until it goes away.
class RunningServer {
 public:
  explicit RunningServer(std::vector<std::string> upstreams = {});
  ~RunningServer();
  Zone& zone() { return *zone_; }
  Server& server() { return *server_; }
  int port() const { return server_->LocalAddr().port(); }
  std::string addr() const { return server_->LocalAddr().String(); }
  // Stop cancels the run context and waits for Serve to return; gives what it returned.
  base::Status Stop();

 private:
  std::shared_ptr<Zone> zone_;
  std::unique_ptr<Server> server_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  std::optional<base::Status> result_;
};

// DigReply is dig's view of one answer.
struct DigReply {
  bool answered = false;  // false when dig got no reply in time
  std::string status;     // "NOERROR", "NXDOMAIN", ...
  std::set<std::string> flags;
  int question_count = -1;
  int answer_count = -1;
  std::vector<std::string> questions;  // ";name. IN A" without the leading ';', tabs as spaces
  std::vector<std::string> answers;    // "name. 300 IN A 1.2.3.4"
  std::string raw;
};

// Dig asks 127.0.0.1:port with dig, one try, `wait` seconds, without EDNS.
DigReply Dig(int port, const std::vector<std::string>& args, int wait = 2);

// Dnsmasq serves the given "ip name" lines on 127.0.0.1 and a free port.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& host_lines);
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  qmr::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<qmr::testing::Process> proc_;
};

// SilentUpstream holds a UDP port on 127.0.0.1 open and never answers.
class SilentUpstream {
 public:
  SilentUpstream();
  ~SilentUpstream();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Received counts the datagrams that arrived so far.
  int Received();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// BuildQuery makes a query for `name` (and further questions if given).
Bytes BuildQuery(const std::string& name, uint16_t type, uint16_t id, bool rd,
                 const std::vector<std::pair<std::string, uint16_t>>& more_questions = {});
// Exchange sends one datagram to 127.0.0.1:port and waits for one reply.
std::optional<Bytes> Exchange(int port, const Bytes& query, std::chrono::milliseconds wait);

// UdpClient sends queries without waiting, to keep many in flight at once.
class UdpClient {
 public:
  UdpClient();
  ~UdpClient();
  void Send(int port, const Bytes& msg);
  // Receive waits up to `wait` for one datagram.
  std::optional<Bytes> Receive(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace qmr::dns::testing
