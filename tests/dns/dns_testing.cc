/*
 * Implements the DNS test helpers: an in-process server served on a background thread, a dig
 * wrapper that parses dig's text output into a DigReply, a dnsmasq child process fed its own hosts
 * file, a bound UDP socket that only counts what arrives, and raw query building and exchange over
 * loopback UDP. The anonymous-namespace helpers supply IPv4 loopback addresses, close-on-exec UDP
 * sockets and poll-bounded receives for the socket classes. RunningServer joins its serving thread
 * in Stop or the destructor before its members go away. Dnsmasq's constructor blocks until the
 * child answers a query made by BuildQuery and sent through Exchange.
 */
#include "dns_testing.h"

#include <arpa/inet.h>
#include "dns/ldns_include.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"

namespace qmr::dns::testing {

namespace {

// Port 0 lets bind pick a free port, which SilentUpstream relies on.
sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

int UdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

// Returns nullopt on timeout, poll error or recv failure; a zero wait turns this into a
// non-blocking check. The 65536-byte buffer holds any UDP datagram, and resize then trims it to
// the received length.
std::optional<Bytes> ReceiveOn(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  Bytes buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

RunningServer::RunningServer(std::vector<std::string> upstreams) : zone_(NewZone(kMeshSuffix)) {
  auto server = NewServer(zone_, "127.0.0.1:0", std::move(upstreams));
  if (!server) throw std::runtime_error(server.error().text());
  server_ = std::move(*server);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // result_ is written by the serving thread and read only after the join in Stop.
  thread_ = std::thread([this] { result_ = server_->Serve(ctx_); });
}

RunningServer::~RunningServer() { Stop(); }

// The join orders the thread's write of result_ before this read, so result_ then holds what Serve
// returned.
base::Status RunningServer::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  return *result_;
}

// dig gets one try and +time=wait, while RunProgram allows wait+10 seconds, so the process limit
// does not cut dig off first. Without the header line dig got no reply, and r keeps answered false
// with both counts at -1.
DigReply Dig(int port, const std::vector<std::string>& args, int wait) {
  qmr::testing::Process::Options opts;
  opts.argv = {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=" + std::to_string(wait), "+noedns"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto run = qmr::testing::RunProgram(opts, std::chrono::seconds(wait + 10));
  DigReply r;
  r.raw = run.out;
  // ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 1234"
  size_t at = run.out.find("->>HEADER<<-");
  if (at == std::string::npos) return r;
  r.answered = true;
  // word_after returns the text after key up to the next comma, semicolon, space or newline:
  // "status: NOERROR, id" gives "NOERROR". A missing key gives an empty string.
  auto word_after = [&](const std::string& key, size_t from) {
    size_t p = run.out.find(key, from);
    if (p == std::string::npos) return std::string();
    p += key.size();
    size_t e = run.out.find_first_of(",; \n", p);
    return run.out.substr(p, e - p);
  };
  r.status = word_after("status: ", at);
  // ";; flags: qr aa; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"
  size_t flags_at = run.out.find(";; flags:", at);
  if (flags_at != std::string::npos) {
    // 9 is the length of ";; flags:", so the stream reads the flags up to the next ';': " qr aa"
    // gives {qr, aa}.
    size_t start = flags_at + 9;
    std::istringstream f(run.out.substr(start, run.out.find(';', start) - start));
    for (std::string flag; f >> flag;) r.flags.insert(flag);
    r.question_count = std::stoi(word_after("QUERY: ", flags_at));
    r.answer_count = std::stoi(word_after("ANSWER: ", flags_at));
  }
  // Record lines are collected only between a section heading and the next blank or ";;" line.
  enum { kNone, kQuestion, kAnswer } section = kNone;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(";; QUESTION SECTION")) { section = kQuestion; continue; }
    if (line.starts_with(";; ANSWER SECTION")) { section = kAnswer; continue; }
    if (line.empty() || line.starts_with(";;")) { section = kNone; continue; }
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string w; fields >> w;) parts.push_back(w);
    std::string joined = base::Join(parts, " ");
    // Question lines start with ';', which substr(1) drops; rejoining whitespace-split words turns
    // dig's tabs into single spaces, so ";name.\t\tIN\tA" becomes "name. IN A".
    if (section == kQuestion) r.questions.push_back(joined.substr(1));
    if (section == kAnswer) r.answers.push_back(joined);
  }
  return r;
}

// Writes the lines to a hosts file in the temp dir and starts dnsmasq in the foreground with no
// config file, no resolv.conf and no system hosts, so it knows only these names.
Dnsmasq::Dnsmasq(const std::vector<std::string>& host_lines) {
  std::string hosts = (dir_.path() / "hosts").string();
  qmr::testing::WriteFile(hosts, base::Join(host_lines, "\n") + "\n");
  port_ = qmr::testing::FreeUdpPort();
  proc_ = std::make_unique<qmr::testing::Process>(qmr::testing::Process::Options{
      .argv = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port", std::to_string(port_),
               "--listen-address", "127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts", hosts,
               "--user=root", "--pid-file"}});
  // Ready once it answers a name of its own.
  std::string first_name = host_lines.empty() ? "localhost" : base::Split(host_lines.front(), " ").back();
  Bytes q = BuildQuery(first_name, LDNS_RR_TYPE_A, 1, true);
  bool up = qmr::testing::WaitUntil([&] { return Exchange(port_, q, std::chrono::milliseconds(100)).has_value(); },
                                    std::chrono::seconds(10));
  if (!up) throw std::runtime_error("dnsmasq did not come up: " + proc_->Stderr());
}

// Binds port 0 so the kernel picks one; getsockname reads the chosen port back into port_.
SilentUpstream::SilentUpstream() {
  fd_ = UdpSocket();
  sockaddr_in sa = Loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

SilentUpstream::~SilentUpstream() { ::close(fd_); }

// Drains every queued datagram with zero-wait receives, so each call counts only what arrived
// since the previous call.
int SilentUpstream::Received() {
  int n = 0;
  while (ReceiveOn(fd_, std::chrono::milliseconds(0))) ++n;
  return n;
}

// The first question comes from ldns_pkt_query_new, with RD set only when rd is true; each
// more_questions entry is pushed as a further IN question, so QDCOUNT is 1 plus their number.
Bytes BuildQuery(const std::string& name, uint16_t type, uint16_t id, bool rd,
                 const std::vector<std::pair<std::string, uint16_t>>& more_questions) {
  ldns_pkt* pkt = ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), static_cast<ldns_rr_type>(type),
                                     LDNS_RR_CLASS_IN, rd ? LDNS_RD : 0);
  ldns_pkt_set_id(pkt, id);
  for (const auto& [n, t] : more_questions) {
    ldns_rr* q = ldns_rr_new();
    ldns_rr_set_owner(q, ldns_dname_new_frm_str(n.c_str()));
    ldns_rr_set_type(q, static_cast<ldns_rr_type>(t));
    ldns_rr_set_class(q, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(q, true);
    ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, q);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) throw std::runtime_error("build query failed");
  // ldns_pkt2wire allocates the wire buffer for the caller, so it is copied out and freed here.
  Bytes out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

// Uses a short-lived UdpClient of its own, so the reply is read from a socket no other query
// shares.
std::optional<Bytes> Exchange(int port, const Bytes& query, std::chrono::milliseconds wait) {
  UdpClient c;
  c.Send(port, query);
  return c.Receive(wait);
}

UdpClient::UdpClient() : fd_(UdpSocket()) {}
UdpClient::~UdpClient() { ::close(fd_); }

// sendto's result is not checked, so a lost send shows up only as a Receive timeout.
void UdpClient::Send(int port, const Bytes& msg) {
  sockaddr_in sa = Loopback(port);
  ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::optional<Bytes> UdpClient::Receive(std::chrono::milliseconds wait) { return ReceiveOn(fd_, wait); }

}  // namespace qmr::dns::testing
