#include "dns/message.h"

#include <gtest/gtest.h>
#include "dns/ldns_include.h"

#include "dns_testing.h"

namespace qmr::dns {
namespace {

using testing::BuildQuery;

class MessageTest : public ::testing::Test {
 protected:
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
  auto q = parseQuery(BuildQuery("LapTop.Alice.qmr.internal.", LDNS_RR_TYPE_AAAA, 0xABCD, true));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->id, 0xABCD);
  EXPECT_EQ(q->name, "LapTop.Alice.qmr.internal.");
  EXPECT_EQ(q->type, LDNS_RR_TYPE_AAAA);
  EXPECT_EQ(q->klass, LDNS_RR_CLASS_IN);
}

TEST_F(MessageTest, ParseQueryErrors) {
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
  query[2] |= 0x10;  // opcode 2 (status) in the query; the reply says 0
  auto q = parseQuery(query);
  ASSERT_TRUE(q);
  auto reply = localReply(*q, zone, true);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 12u);
  EXPECT_EQ((*reply)[0], 0x01);
  EXPECT_EQ((*reply)[1], 0x02);
  EXPECT_EQ((*reply)[2], 0x84);  // QR, opcode 0, AA, no TC, no RD
  EXPECT_EQ((*reply)[3], 0x80);  // RA, RCODE 0
  // The answer's owner name points back at the question's: compression is on.
  EXPECT_EQ(reply->size(), query.size() + 2 + 10 + 4);
}

TEST(ByteEdits, ServfailAndNameError) {
  Bytes query = BuildQuery("x.example.", LDNS_RR_TYPE_A, 0x7777, true);
  query.push_back(0xAA);  // trailing bytes stay as they are
  Bytes sf = servfail(query);
  ASSERT_EQ(sf.size(), query.size());
  EXPECT_EQ(sf[2], query[2] | 0x80);
  EXPECT_EQ(sf[3], (query[3] & 0xF0) | 2);
  for (size_t i = 0; i < sf.size(); ++i) {
    if (i != 2 && i != 3) {
      EXPECT_EQ(sf[i], query[i]) << i;
    }
  }
  Bytes r = {0, 0, 0x84, 0x85};
  setRCodeNameError(r);
  EXPECT_EQ(r[3], 0x83);
}

TEST(ReplyMatchesQuery, Table) {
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
