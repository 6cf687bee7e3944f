#include "dns/message.h"

#include "dns/ldns_include.h"

#include <cstdlib>

namespace qmr::dns {

namespace {

constexpr size_t kHeaderSize = LDNS_HEADER_SIZE;

uint16_t readU16(std::span<const uint8_t> msg, size_t off) {
  return static_cast<uint16_t>((msg[off] << 8) | msg[off + 1]);
}

struct PktDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktDeleter>;
using RRPtr = std::unique_ptr<ldns_rr, RRDeleter>;

// firstQuestion parses the question that follows the header; null when the message has
// none or it is malformed.
RRPtr firstQuestion(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize || readU16(msg, 4) == 0) return nullptr;
  ldns_rr* rr = nullptr;
  size_t pos = kHeaderSize;
  if (ldns_wire2rr(&rr, msg.data(), msg.size(), &pos, LDNS_SECTION_QUESTION) != LDNS_STATUS_OK) return nullptr;
  return RRPtr(rr);
}

ldns_rr* addressRecord(const ldns_rr* question, ldns_rr_type type, const netaddr::Addr& ip) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(question)));
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, kLocalTTL);
  if (type == LDNS_RR_TYPE_A) {
    auto b = ip.As4();
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, b.size(), b.data()));
  } else {
    auto b = ip.As16();
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, b.size(), b.data()));
  }
  return rr;
}

}  // namespace

void RRDeleter::operator()(ldns_struct_rr* rr) const { ldns_rr_free(rr); }

base::Result<Query> parseQuery(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize) return base::Fail("dns: query shorter than a header", base::ErrorKind::kInvalid);
  if (readU16(msg, 4) == 0) return base::Fail("dns: query has no question", base::ErrorKind::kInvalid);
  RRPtr question = firstQuestion(msg);
  if (!question) return base::Fail("dns: malformed question", base::ErrorKind::kInvalid);
  char* text = ldns_rdf2str(ldns_rr_owner(question.get()));
  if (text == nullptr) return base::Fail("dns: malformed question name", base::ErrorKind::kInvalid);
  Query q;
  q.name = text;
  std::free(text);
  q.id = readU16(msg, 0);
  q.type = static_cast<uint16_t>(ldns_rr_get_type(question.get()));
  q.klass = static_cast<uint16_t>(ldns_rr_get_class(question.get()));
  q.question = std::move(question);
  return q;
}

base::Result<Bytes> localReply(const Query& query, const Zone& zone, bool recursion_available) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return base::Fail("dns: out of memory");
  ldns_pkt_set_id(pkt.get(), query.id);
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_QUERY);
  ldns_pkt_set_aa(pkt.get(), true);
  ldns_pkt_set_tc(pkt.get(), false);
  ldns_pkt_set_rd(pkt.get(), false);
  ldns_pkt_set_ra(pkt.get(), recursion_available);
  ldns_pkt_set_ad(pkt.get(), false);
  ldns_pkt_set_cd(pkt.get(), false);
  ldns_pkt_set_rcode(pkt.get(), LDNS_RCODE_NOERROR);
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(query.question.get()));

  bool answered = false;
  if (query.type == LDNS_RR_TYPE_A) {
    if (auto ip = zone.LookupA(query.name)) {
      ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, addressRecord(query.question.get(), LDNS_RR_TYPE_A, *ip));
      answered = true;
    }
  } else if (query.type == LDNS_RR_TYPE_AAAA) {
    if (auto ip = zone.LookupAAAA(query.name)) {
      ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, addressRecord(query.question.get(), LDNS_RR_TYPE_AAAA, *ip));
      answered = true;
    }
  }

  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) {
    std::free(wire);
    return base::Fail(std::string("dns: build reply: ") + ldns_get_errorstr_by_id(st));
  }
  Bytes reply(wire, wire + size);
  std::free(wire);
  if (!answered && !zone.Has(query.name)) setRCodeNameError(reply);
  return reply;
}

Bytes servfail(std::span<const uint8_t> query) {
  Bytes out(query.begin(), query.end());
  if (out.size() >= 4) {
    out[2] |= 0x80;
    out[3] = static_cast<uint8_t>((out[3] & 0xF0) | LDNS_RCODE_SERVFAIL);
  }
  return out;
}

void setRCodeNameError(Bytes& reply) {
  if (reply.size() >= 4) reply[3] = static_cast<uint8_t>((reply[3] & 0xF0) | LDNS_RCODE_NXDOMAIN);
}

bool replyMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  if (query.size() < kHeaderSize || reply.size() < kHeaderSize) return false;
  if (readU16(query, 0) != readU16(reply, 0)) return false;
  // Error replies (FORMERR, NOTIMP) may come without the question.
  if (readU16(reply, 4) == 0) return true;
  RRPtr asked = firstQuestion(query);
  RRPtr answered = firstQuestion(reply);
  if (!asked || !answered) return false;
  return ldns_rr_get_type(asked.get()) == ldns_rr_get_type(answered.get()) &&
         ldns_rr_get_class(asked.get()) == ldns_rr_get_class(answered.get()) &&
         ldns_dname_compare(ldns_rr_owner(asked.get()), ldns_rr_owner(answered.get())) == 0;
}

}  // namespace qmr::dns
