/*
 * Unit tests for the DNS message code: parseQuery on valid and malformed wire data, localReply
 * against a zone that holds only a self node, the in-place servfail and NXDOMAIN byte edits, and
 * replyMatchesQuery. Queries come from BuildQuery in dns_testing. localReply's output is compared
 * byte for byte with a packet built by ldns in reference, so both must agree on header bits,
 * record order, TTL 300 and name compression.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include "dns/ldns_include.h"

#include "dns_testing.h"

namespace qmr::dns {
namespace {

using testing::BuildQuery;

class MessageTest : public ::testing::Test {
 protected:
  // The zone is rebuilt with no peers and only the self node, so laptop.alice under the mesh
  // suffix is the name that resolves to 100.64.0.1.
  void SetUp() override {
    types::Node self;
    self.Name = "Laptop";
    self.User = "Alice";
    self.MeshIPs = {*netaddr::ParseAddr("100.64.0.1")};
    zone.Rebuild({}, self);
  }
  Zone zone{kMeshSuffix};
};

TEST_F(MessageTest, ParseQueryKeepsTheClientsSpelling) {
  // The parsed name keeps the query's mixed case and final dot instead of lowering them.
  auto q = parseQuery(BuildQuery("LapTop.Alice.qmr.internal.", LDNS_RR_TYPE_AAAA, 0xABCD, true));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->id, 0xABCD);
  EXPECT_EQ(q->name, "LapTop.Alice.qmr.internal.");
  EXPECT_EQ(q->type, LDNS_RR_TYPE_AAAA);
  EXPECT_EQ(q->klass, LDNS_RR_CLASS_IN);
}

TEST_F(MessageTest, ParseQueryErrors) {
  // The header is 12 bytes, so byte 5 is the low byte of QDCOUNT and byte 12 the first label
  // length; the 11-byte input is shorter than a header.
  Bytes valid = BuildQuery("a.example.", LDNS_RR_TYPE_A, 1, false);
  Bytes no_question = valid;
  no_question[5] = 0;
  Bytes cut(valid.begin(), valid.end() - 3);
  Bytes bad_label = valid;
  bad_label[12] = 0x7F;  // a label length running past the end
  for (const Bytes& b : {Bytes(11, 0), no_question, cut, bad_label}) EXPECT_FALSE(parseQuery(b)) << b.size();
}

TEST_F(MessageTest, LocalReplyHeader) {
  Bytes query = BuildQuery("laptop.alice.qmr.internal.", LDNS_RR_TYPE_A, 0x0102, true);
  // Byte 2 holds the opcode in bits 3 to 6, so 0x10 sets its lowest bit.
  query[2] |= 0x10;  // opcode 2 (status) in the query; the reply says 0
  auto q = parseQuery(query);
  ASSERT_TRUE(q);
  // The third argument sets RA, which shows up as 0x80 in byte 3.
  auto reply = localReply(*q, zone, true);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 12u);
  EXPECT_EQ((*reply)[0], 0x01);
  EXPECT_EQ((*reply)[1], 0x02);
  EXPECT_EQ((*reply)[2], 0x84);  // QR, opcode 0, AA, no TC, no RD
  EXPECT_EQ((*reply)[3], 0x80);  // RA, RCODE 0
}

// reference builds the same reply with ldns's packet builder and its name compression.
Bytes reference(const Query& q, std::optional<netaddr::Addr> ip, bool ra, bool nxdomain) {
  // Question and answer share q.qname, so ldns compresses the answer owner into a pointer to the
  // question name. The answer type repeats the query type, and the address family picks 4-byte A
  // or 16-byte AAAA rdata.
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, q.id);
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_aa(pkt, true);
  ldns_pkt_set_ra(pkt, ra);
  ldns_pkt_set_rcode(pkt, nxdomain ? LDNS_RCODE_NXDOMAIN : LDNS_RCODE_NOERROR);
  ldns_rr* question = ldns_rr_new();
  ldns_rr_set_owner(question, ldns_rdf_clone(q.qname.get()));
  ldns_rr_set_type(question, static_cast<ldns_rr_type>(q.type));
  ldns_rr_set_class(question, static_cast<ldns_rr_class>(q.klass));
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
  if (ip) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(q.qname.get()));
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(q.type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, 300);
    if (ip->Is4()) {
      auto b = ip->As4();
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data()));
    } else {
      auto b = ip->As16();
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data()));
    }
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

// The cases cover mixed case, AAAA, a type with no record (NOERROR, empty answer), unknown names,
// the bare suffix and the root (NXDOMAIN). Each runs with RA both clear and set.
TEST_F(MessageTest, LocalReplyMatchesTheLdnsPacketBuilder) {
  types::Node self;
  self.Name = "Laptop";
  self.User = "Alice";
  self.MeshIPs = {*netaddr::ParseAddr("100.64.0.1"), *netaddr::ParseAddr("fd7a:115c::1")};
  zone.Rebuild({}, self);
  struct Case {
    std::string name;
    uint16_t type;
    std::optional<std::string> ip;
    bool nxdomain;
  } cases[] = {
      {"LapTop.Alice.qmr.internal.", LDNS_RR_TYPE_A, "100.64.0.1", false},
      {"laptop.alice.QMR.internal.", LDNS_RR_TYPE_AAAA, "fd7a:115c::1", false},
      {"laptop.alice.qmr.internal.", LDNS_RR_TYPE_MX, std::nullopt, false},
      {"nobody.alice.qmr.internal.", LDNS_RR_TYPE_A, std::nullopt, true},
      {"qmr.internal.", LDNS_RR_TYPE_AAAA, std::nullopt, true},
      {".", LDNS_RR_TYPE_A, std::nullopt, true},
  };
  for (bool ra : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto q = parseQuery(BuildQuery(c.name, c.type, 0x5A5A, true));
      ASSERT_TRUE(q);
      auto reply = localReply(*q, zone, ra);
      ASSERT_TRUE(reply);
      std::optional<netaddr::Addr> ip;
      if (c.ip) ip = *netaddr::ParseAddr(*c.ip);
      EXPECT_EQ(*reply, reference(*q, ip, ra, c.nxdomain));
    }
  }
}

TEST_F(MessageTest, NameTextEscapesBytesThatChangeItsMeaning) {
  // In presentation format "\." is a literal dot inside a label and "\032" a space byte, so the
  // first label is "a.b c"; the parsed name must come back escaped the same way. The root name
  // prints as ".".
  auto q = parseQuery(BuildQuery("a\\.b\\032c.qmr.internal.", LDNS_RR_TYPE_A, 1, false));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "a\\.b\\032c.qmr.internal.");
  q = parseQuery(BuildQuery(".", LDNS_RR_TYPE_NS, 1, false));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, ".");
}

TEST(ByteEdits, ServfailAndNameError) {
  Bytes query = BuildQuery("x.example.", LDNS_RR_TYPE_A, 0x7777, true);
  query.push_back(0xAA);  // trailing bytes stay as they are
  Bytes sf = servfail(query);
  ASSERT_EQ(sf.size(), query.size());
  // servfail sets QR (0x80 in byte 2) and replaces the low four RCODE bits of byte 3 with 2.
  EXPECT_EQ(sf[2], query[2] | 0x80);
  EXPECT_EQ(sf[3], (query[3] & 0xF0) | 2);
  for (size_t i = 0; i < sf.size(); ++i) {
    if (i != 2 && i != 3) {
      EXPECT_EQ(sf[i], query[i]) << i;
    }
  }
  // 0x85 carries RCODE 5; setRCodeNameError keeps the upper bits 0x80 and sets RCODE 3, giving
  // 0x83.
  Bytes r = {0, 0, 0x84, 0x85};
  setRCodeNameError(r);
  EXPECT_EQ(r[3], 0x83);
}

TEST(ReplyMatchesQuery, Table) {
  // A reply matches when ID, type and question name agree, the name compared without regard to
  // case. A reply with QDCOUNT 0 and no question passes, and an 8-byte reply, shorter than a
  // header, fails.
  Bytes q = BuildQuery("www.example.", LDNS_RR_TYPE_A, 0x1111, true);
  Bytes same = servfail(q);
  Bytes other_id = same;
  other_id[0] ^= 1;
  Bytes upper = servfail(BuildQuery("WWW.Example.", LDNS_RR_TYPE_A, 0x1111, true));
  Bytes other_type = servfail(BuildQuery("www.example.", LDNS_RR_TYPE_AAAA, 0x1111, true));
  Bytes other_name = servfail(BuildQuery("ww2.example.", LDNS_RR_TYPE_A, 0x1111, true));
  Bytes no_question(same.begin(), same.begin() + 12);
  no_question[5] = 0;
  EXPECT_TRUE(replyMatchesQuery(q, same));
  EXPECT_TRUE(replyMatchesQuery(q, upper));
  EXPECT_TRUE(replyMatchesQuery(q, no_question));
  EXPECT_FALSE(replyMatchesQuery(q, other_id));
  EXPECT_FALSE(replyMatchesQuery(q, other_type));
  EXPECT_FALSE(replyMatchesQuery(q, other_name));
  EXPECT_FALSE(replyMatchesQuery(q, Bytes(same.begin(), same.begin() + 8)));
}

}  // namespace
}  // namespace qmr::dns
