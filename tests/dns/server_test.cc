/*
 * Tests the DNS server end to end over UDP on loopback. A Zone filled by Populate answers mesh
 * names locally, and other names are forwarded to the upstreams given to RunningServer or
 * SetUpstreams. Replies are checked through dig output, or byte for byte through Exchange and
 * parsed with ldns via LdnsPkt. Dnsmasq plays a working upstream, while SilentUpstream and
 * ScriptedUpstream play upstreams that never answer or answer wrongly. Further tests cover
 * malformed datagrams, shutdown through Stop and Close, listen errors and the fixed pool of query
 * slots.
 */
#include "dns/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include "dns/ldns_include.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "base/strings.h"
#include "dns/message.h"
#include "dns_testing.h"

namespace qmr::dns {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Dig;
using testing::Dnsmasq;
using testing::RunningServer;
using testing::SilentUpstream;

// Dereferences the parse result unchecked, so it is only given literals that parse.
netaddr::Addr IP(std::string_view text) { return *netaddr::ParseAddr(text); }

// The own node has one address of each family, Server has IPv4 only and phone IPv6 only, so tests
// can ask for the missing family. The mixed-case names check that labels are lower-cased in the
// zone.
void Populate(Zone& zone) {
  types::Node self;
  self.Name = "Laptop";
  self.User = "Alice";
  self.MeshIPs = {IP("100.64.0.1"), IP("fd7a:115c::1")};
  types::Node server;
  server.Name = "Server";
  server.User = "Bob";
  server.MeshIPs = {IP("100.64.0.2")};
  types::Node phone;
  phone.Name = "phone";
  phone.User = "bob";
  phone.MeshIPs = {IP("fd7a:115c::3")};
  zone.Rebuild({server, phone}, self);
}

// Owns one parsed packet. pkt stays null when parsing fails, so tests can assert on it, and the
// destructor frees it.
struct LdnsPkt {
  explicit LdnsPkt(const Bytes& wire) {
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) pkt = nullptr;
  }
  ~LdnsPkt() { ldns_pkt_free(pkt); }
  ldns_pkt* pkt = nullptr;
};

// ScriptedUpstream answers every query it receives with the datagrams `script` makes of it.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::function<std::vector<Bytes>(const Bytes&)> script) : script_(std::move(script)) {
    // UDP socket on 127.0.0.1. sin_port is zero from value-initialisation, so the kernel picks a
    // port, which getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A 100 ms receive timeout makes recvfrom return periodically, so Loop sees done_ and the
    // destructor's join does not hang.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedUpstream() {
    // done_ must be set before join. Loop notices it within one receive timeout.
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Each datagram is handed to script_, and every returned datagram is sent, in order, to the
  // sender's address. Timeouts and errors make recvfrom return n <= 0 and the loop simply waits
  // again.
  void Loop() {
    while (!done_) {
      // The buffer is made fresh each round because resize shrinks it to the last datagram's
      // length.
      Bytes buf(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      for (const Bytes& out : script_(buf)) {
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  std::function<std::vector<Bytes>(const Bytes&)> script_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while Loop's thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class LocalAnswers : public ::testing::Test {
 protected:
  void SetUp() override { Populate(srv.zone()); }
  RunningServer srv;
};

TEST_F(LocalAnswers, Table) {
  // args go to dig as given, so a case can add options such as -c for the class.
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string question;
    std::vector<std::string> answers;
  } cases[] = {
      // Mixed case, no final dot: the answer keeps the client's spelling.
      {{"Laptop.ALICE.qmr.Internal", "A"}, "NOERROR", "Laptop.ALICE.qmr.Internal. IN A",
       {"Laptop.ALICE.qmr.Internal. 300 IN A 100.64.0.1"}},
      {{"laptop.alice.qmr.internal.", "AAAA"}, "NOERROR", "laptop.alice.qmr.internal. IN AAAA",
       {"laptop.alice.qmr.internal. 300 IN AAAA fd7a:115c::1"}},
      // Address of the other family only: no error, no answer.
      {{"server.bob.qmr.internal", "AAAA"}, "NOERROR", "server.bob.qmr.internal. IN AAAA", {}},
      {{"phone.bob.qmr.internal", "A"}, "NOERROR", "phone.bob.qmr.internal. IN A", {}},
      {{"server.bob.qmr.internal", "MX"}, "NOERROR", "server.bob.qmr.internal. IN MX", {}},
      {{"nobody.bob.qmr.internal", "MX"}, "NXDOMAIN", "nobody.bob.qmr.internal. IN MX", {}},
      {{"nobody.bob.qmr.internal", "A"}, "NXDOMAIN", "nobody.bob.qmr.internal. IN A", {}},
      // The suffix itself and a name one label below it have no addresses.
      {{"qmr.internal", "A"}, "NXDOMAIN", "qmr.internal. IN A", {}},
      {{"bob.qmr.internal", "A"}, "NXDOMAIN", "bob.qmr.internal. IN A", {}},
      // Without upstreams every outside name is answered here.
      {{"www.example.com", "A"}, "NXDOMAIN", "www.example.com. IN A", {}},
      // The class is not examined: the answer is class IN, the question keeps its class.
      {{"-q", "server.bob.qmr.internal", "-c", "CH", "-t", "A"}, "NOERROR", "server.bob.qmr.internal. CH A",
       {"server.bob.qmr.internal. 300 IN A 100.64.0.2"}},
  };
  // SCOPED_TRACE labels each failure with the dig arguments of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = Dig(srv.port(), c.args);
    ASSERT_TRUE(r.answered) << r.raw;
    EXPECT_EQ(r.status, c.status);
    // AA set; RD clear although dig asked for recursion; RA clear without upstreams.
    EXPECT_EQ(r.flags, (std::set<std::string>{"qr", "aa"}));
    EXPECT_EQ(r.questions, std::vector<std::string>{c.question});
    EXPECT_EQ(r.answers, c.answers);
  }
}

// The query carries a second question. The reply keeps the ID, repeats only the first question in
// its original spelling and answers only that one, with RD clear and empty authority and
// additional sections.
TEST_F(LocalAnswers, OnlyTheFirstQuestionIsAnswered) {
  Bytes query = testing::BuildQuery("Server.Bob.qmr.internal.", LDNS_RR_TYPE_A, 0xBEEF, true,
                                    {{"laptop.alice.qmr.internal.", LDNS_RR_TYPE_A}});
  auto reply = testing::Exchange(srv.port(), query, 2s);
  ASSERT_TRUE(reply);
  LdnsPkt p(*reply);
  ASSERT_TRUE(p.pkt);
  EXPECT_EQ(ldns_pkt_id(p.pkt), 0xBEEF);
  EXPECT_EQ(ldns_pkt_qdcount(p.pkt), 1);
  ASSERT_EQ(ldns_pkt_ancount(p.pkt), 1);
  EXPECT_FALSE(ldns_pkt_rd(p.pkt));
  EXPECT_EQ(ldns_pkt_get_opcode(p.pkt), LDNS_PACKET_QUERY);
  ldns_rr* a = ldns_rr_list_rr(ldns_pkt_answer(p.pkt), 0);
  char* owner = ldns_rdf2str(ldns_rr_owner(a));
  EXPECT_STREQ(owner, "Server.Bob.qmr.internal.");
  std::free(owner);
  EXPECT_EQ(ldns_pkt_nscount(p.pkt), 0);
  EXPECT_EQ(ldns_pkt_arcount(p.pkt), 0);
}

TEST_F(LocalAnswers, BadDatagramsGetNoReplyAndServingGoesOn) {
  Bytes valid = testing::BuildQuery("laptop.alice.qmr.internal.", LDNS_RR_TYPE_A, 7, false);
  Bytes no_question = valid;
  // QDCOUNT occupies header bytes 4 and 5. For a one-question query byte 4 is already zero, so
  // clearing byte 5 makes the count 0.
  no_question[5] = 0;  // QDCOUNT 0
  // Keeps the 12-byte header plus four bytes, so the datagram ends in the middle of the first
  // label of the name.
  Bytes truncated_name(valid.begin(), valid.begin() + 16);
  Bytes oversized = valid;
  oversized.resize(600, 0);  // a whole query followed by padding past 512 bytes
  for (const Bytes& bad : {Bytes{1, 2, 3}, no_question, truncated_name, oversized}) {
    // The short wait expects silence. The dig afterwards shows that the serving loop survived all
    // four datagrams.
    EXPECT_FALSE(testing::Exchange(srv.port(), bad, 300ms)) << bad.size();
  }
  auto r = Dig(srv.port(), {"laptop.alice.qmr.internal", "A"});
  EXPECT_EQ(r.answers, std::vector<std::string>{"laptop.alice.qmr.internal. 300 IN A 100.64.0.1"});
}

// After RunningServer::Stop returns an empty status, the port no longer answers. A server made
// directly then runs Serve on its own thread until Close, and Serve ends with an empty status too.
TEST(ServerLifecycle, CancelAndCloseEndServe) {
  RunningServer srv;
  auto st = srv.Stop();
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(testing::Exchange(srv.port(), testing::BuildQuery("qmr.internal.", LDNS_RR_TYPE_A, 1, false), 200ms));

  auto zone = NewZone(kMeshSuffix);
  auto s = NewServer(zone, "127.0.0.1:0", {});
  ASSERT_TRUE(s);
  std::optional<base::Status> served;
  std::thread t([&] { served = (*s)->Serve(base::Context::Background()); });
  // Polls until a query gets a reply, so Close is only tried once Serve is really receiving.
  ASSERT_TRUE(qmr::testing::WaitUntil([&] {
    return testing::Exchange((*s)->LocalAddr().port(), testing::BuildQuery("qmr.internal.", LDNS_RR_TYPE_A, 1, false),
                             100ms)
        .has_value();
  }));
  EXPECT_TRUE((*s)->Close());
  t.join();
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->has_value());
  EXPECT_TRUE((*s)->Close());  // repeatable
}

// Binding an address already in use fails with a "dns: listen" error. An address without a port
// and one with a port above 65535 are rejected as well.
TEST(ServerLifecycle, ListenErrors) {
  auto zone = NewZone(kMeshSuffix);
  auto first = NewServer(zone, "127.0.0.1:0", {});
  ASSERT_TRUE(first);
  auto taken = NewServer(zone, (*first)->LocalAddr().String(), {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("dns: listen"), std::string::npos) << taken.error().text();
  EXPECT_FALSE(NewServer(zone, "127.0.0.1", {}));
  EXPECT_FALSE(NewServer(zone, "127.0.0.1:99999", {}));
}

class Forwarding : public ::testing::Test {
 protected:
  // A working upstream with two fixed host entries, also queried directly for comparison.
  Dnsmasq dnsmasq{{"192.0.2.10 www.example.test", "192.0.2.11 ftp.example.test"}};
};

// The same query bytes, including ID 0x1234, are sent directly and through the server, and the
// replies must match exactly. This covers a mixed-case name and a name the upstream does not know.
TEST_F(Forwarding, UpstreamReplyIsPassedOnByteForByte) {
  RunningServer srv({dnsmasq.addr()});
  Populate(srv.zone());
  for (std::string name : {"www.example.test.", "FTP.Example.Test.", "missing.example.test."}) {
    SCOPED_TRACE(name);
    Bytes query = testing::BuildQuery(name, LDNS_RR_TYPE_A, 0x1234, true);
    auto direct = testing::Exchange(dnsmasq.port(), query, 2s);
    auto via = testing::Exchange(srv.port(), query, 5s);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(via);
    EXPECT_EQ(*via, *direct);
  }
  auto r = Dig(srv.port(), {"www.example.test", "A"});
  EXPECT_EQ(r.status, "NOERROR");
  EXPECT_TRUE(r.flags.contains("rd")) << r.raw;  // dnsmasq's header, not one made here
  EXPECT_EQ(r.answers.size(), 1u);
  EXPECT_NE(r.answers[0].find("192.0.2.10"), std::string::npos);

  // Mesh names stay local, now with RA set.
  r = Dig(srv.port(), {"laptop.alice.qmr.internal", "A"});
  // Local answers keep AA, and RA appears once upstreams are configured.
  EXPECT_EQ(r.flags, (std::set<std::string>{"qr", "aa", "ra"}));
  EXPECT_EQ(r.answers, std::vector<std::string>{"laptop.alice.qmr.internal. 300 IN A 100.64.0.1"});
  // The suffix is never forwarded.
  r = Dig(srv.port(), {"qmr.internal", "A"});
  EXPECT_EQ(r.status, "NXDOMAIN");
  EXPECT_TRUE(r.flags.contains("aa"));
}

// With an upstream that never answers, the reply is built from the query itself. Byte 2 gets 0x80
// (QR) OR-ed in, and byte 3 keeps its high four bits with RCODE 2, SERVFAIL, in its low four. Both
// questions stay unchanged. For example, a byte 3 of 0x00 becomes 0x02.
TEST_F(Forwarding, SilentUpstreamGivesServfailBuiltFromTheQuery) {
  SilentUpstream silent;
  RunningServer srv({silent.addr()});
  Bytes query = testing::BuildQuery("www.example.test.", LDNS_RR_TYPE_A, 0x4321, true,
                                    {{"ftp.example.test.", LDNS_RR_TYPE_AAAA}});
  auto reply = testing::Exchange(srv.port(), query, 6s);
  ASSERT_TRUE(reply);
  Bytes want = query;
  want[2] |= 0x80;
  want[3] = static_cast<uint8_t>((want[3] & 0xF0) | 2);
  EXPECT_EQ(*reply, want);
  // The silent upstream saw the query once, so there is no retry to the same upstream.
  EXPECT_EQ(silent.Received(), 1);

  auto r = Dig(srv.port(), {"www.example.test", "A"}, 6);
  EXPECT_EQ(r.status, "SERVFAIL");
}

// Upstreams are tried in list order: the silent one first, then dnsmasq after the first one's wait
// runs out.
TEST_F(Forwarding, SecondUpstreamAnswersAfterTheFirstTimesOut) {
  SilentUpstream silent;
  RunningServer srv({silent.addr(), dnsmasq.addr()});
  auto start = std::chrono::steady_clock::now();
  auto r = Dig(srv.port(), {"www.example.test", "A"}, 8);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "NOERROR") << r.raw;
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_NE(r.answers[0].find("192.0.2.10"), std::string::npos);
  EXPECT_EQ(silent.Received(), 1);
  // The first upstream had its whole time limit before the second was asked.
  EXPECT_GE(took, 2900ms);
}

TEST_F(Forwarding, StrayAndOversizedUpstreamDatagramsAreNotReplies) {
  // Before the real reply the upstream sends one with another ID and one for another
  // question; neither may reach the client.
  ScriptedUpstream tricky([](const Bytes& q) {
    // Byte 1 is the low byte of the ID, so XOR-ing it with 0xFF gives a reply with another ID.
    Bytes forged_id = servfail(q);
    forged_id[1] ^= 0xFF;
    Bytes other_question = servfail(q);
    // A question ends with two type bytes then two class bytes, so size-3 is the type's low byte.
    // For an A query, type 1 becomes 0.
    other_question[other_question.size() - 3] ^= 0x01;  // the question's type
    Bytes real = q;
    real[2] |= 0x80;
    real[3] = static_cast<uint8_t>((real[3] & 0xF0) | 5);  // REFUSED, to tell it apart
    return std::vector<Bytes>{forged_id, other_question, real};
  });
  RunningServer srv({tricky.addr()});
  Bytes query = testing::BuildQuery("www.example.test.", LDNS_RR_TYPE_A, 0x2222, true);
  auto reply = testing::Exchange(srv.port(), query, 5s);
  ASSERT_TRUE(reply);
  // RCODE 5 and the ID's low byte 0x22 show that the client got the third datagram, the one
  // matching its query.
  EXPECT_EQ((*reply)[3] & 0x0F, 5);
  EXPECT_EQ((*reply)[1], 0x22);

  // A reply longer than 1500 bytes counts as that upstream's failure: the next one answers.
  ScriptedUpstream oversized([](const Bytes& q) {
    Bytes big = q;
    big[2] |= 0x80;
    big.resize(1600, 0);
    return std::vector<Bytes>{big};
  });
  // SetUpstreams on a running server changes the list used for later queries.
  srv.server().SetUpstreams({oversized.addr(), dnsmasq.addr()});
  auto r = Dig(srv.port(), {"www.example.test", "A"}, 8);
  EXPECT_EQ(r.status, "NOERROR") << r.raw;
  EXPECT_EQ(r.answers.size(), 1u);
}

TEST_F(Forwarding, SetUpstreamsTakesEffectForTheNextQuery) {
  RunningServer srv;
  EXPECT_EQ(Dig(srv.port(), {"www.example.test", "A"}).status, "NXDOMAIN");
  srv.server().SetUpstreams({dnsmasq.addr()});
  EXPECT_EQ(*srv.server().currentUpstreams(), std::vector<std::string>{dnsmasq.addr()});
  EXPECT_EQ(Dig(srv.port(), {"www.example.test", "A"}).answers.size(), 1u);
  srv.server().SetUpstreams({});
  auto r = Dig(srv.port(), {"www.example.test", "A"});
  EXPECT_EQ(r.status, "NXDOMAIN");
  // Clearing the upstreams brings back the local-only behaviour: outside names get NXDOMAIN and RA
  // is cleared.
  EXPECT_FALSE(r.flags.contains("ra"));
}

// Every slot is held by a query for an outside name waiting on a silent upstream. One more query,
// even for a local name, then gets no reply until slots free up.
TEST(QuerySlots, The65thConcurrentQueryIsDropped) {
  SilentUpstream silent;
  RunningServer srv({silent.addr()});
  Populate(srv.zone());
  testing::UdpClient client;
  for (int i = 0; i < Server::kQuerySlots; ++i) {
    client.Send(srv.port(), testing::BuildQuery("host" + std::to_string(i) + ".example.test.", LDNS_RR_TYPE_A,
                                                static_cast<uint16_t>(i), true));
  }
  // All 64 are being forwarded once the silent upstream has seen each of them.
  int seen = 0;
  // The predicate adds each Received result to seen and is polled for up to 2s.
  ASSERT_TRUE(qmr::testing::WaitUntil([&] { return (seen += silent.Received()) == Server::kQuerySlots; }, 2s));

  // A local name would be answered at once, but no slot is free.
  auto r = Dig(srv.port(), {"laptop.alice.qmr.internal", "A"}, 1);
  EXPECT_FALSE(r.answered) << r.raw;

  // The 64 end in SERVFAIL; afterwards queries are answered again.
  int servfails = 0;
  // Replies are read until 64 SERVFAILs have arrived, or until a 6s wait passes without a reply.
  // The RCODE is the low nibble of byte 3.
  while (auto reply = client.Receive(6s)) {
    if (((*reply)[3] & 0x0F) == 2) ++servfails;
    if (servfails == Server::kQuerySlots) break;
  }
  EXPECT_EQ(servfails, Server::kQuerySlots);
  // Once the forwarded queries have ended, the freed slots serve the local query normally.
  r = Dig(srv.port(), {"laptop.alice.qmr.internal", "A"});
  EXPECT_EQ(r.answers, std::vector<std::string>{"laptop.alice.qmr.internal. 300 IN A 100.64.0.1"});
}

}  // namespace
}  // namespace qmr::dns
