#include "dns/message.h"

#include <cstdlib>

#include "dns/ldns_include.h"

namespace qmr::dns {

namespace {

constexpr size_t kHeaderSize = LDNS_HEADER_SIZE;
// Header bits of a local reply: QR and AA in the third byte, RA in the fourth.
constexpr uint8_t kFlagsQRAA = 0x84;
constexpr uint8_t kFlagRA = 0x80;
// A compression pointer to the name right after the header: the question's.
constexpr uint16_t kPointerToQuestion = 0xC000 | kHeaderSize;
// Header, the longest name, type and class, one AAAA record.
constexpr size_t kMaxLocalReply = kHeaderSize + LDNS_MAX_DOMAINLEN + 4 + 2 + 10 + 16;

uint16_t readU16(std::span<const uint8_t> msg, size_t off) {
  return static_cast<uint16_t>((msg[off] << 8) | msg[off + 1]);
}

using RdfPtr = std::unique_ptr<ldns_rdf, RdfDeleter>;

struct BufferDeleter {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};

// scratch is this thread's reply buffer, reused so that an answer costs no allocation.
ldns_buffer* scratch() {
  thread_local std::unique_ptr<ldns_buffer, BufferDeleter> buf(ldns_buffer_new(kMaxLocalReply));
  ldns_buffer_clear(buf.get());
  return buf.get();
}

// nameText writes a wire-format name as text: labels joined by ".", ending in "."; bytes
// that would change the meaning of the text are escaped, so a label holding a dot never
// reads as two labels.
std::string nameText(const ldns_rdf* name) {
  const uint8_t* p = ldns_rdf_data(name);
  const uint8_t* end = p + ldns_rdf_size(name);
  std::string out;
  out.reserve(ldns_rdf_size(name) + 1);
  while (p < end && *p != 0) {
    uint8_t len = *p++;
    for (uint8_t i = 0; i < len && p < end; ++i, ++p) {
      uint8_t c = *p;
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\' || c == '"') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c > 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03u", c);
        out.append(esc);
      }
    }
    out.push_back('.');
  }
  if (out.empty()) out = ".";
  return out;
}

// parseFirstQuestion reads the question right after the header.
bool parseFirstQuestion(std::span<const uint8_t> msg, RdfPtr* name, uint16_t* type, uint16_t* klass) {
  if (msg.size() < kHeaderSize || readU16(msg, 4) == 0) return false;
  ldns_rdf* rdf = nullptr;
  size_t pos = kHeaderSize;
  if (ldns_wire2dname(&rdf, msg.data(), msg.size(), &pos) != LDNS_STATUS_OK) return false;
  RdfPtr owned(rdf);
  if (pos + 4 > msg.size()) return false;
  *type = readU16(msg, pos);
  *klass = readU16(msg, pos + 2);
  *name = std::move(owned);
  return true;
}

}  // namespace

void RdfDeleter::operator()(ldns_struct_rdf* rdf) const { ldns_rdf_deep_free(rdf); }

base::Result<Query> parseQuery(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize) return base::Fail("dns: query shorter than a header", base::ErrorKind::kInvalid);
  if (readU16(msg, 4) == 0) return base::Fail("dns: query has no question", base::ErrorKind::kInvalid);
  Query q;
  if (!parseFirstQuestion(msg, &q.qname, &q.type, &q.klass)) {
    return base::Fail("dns: malformed question", base::ErrorKind::kInvalid);
  }
  q.id = readU16(msg, 0);
  q.name = nameText(q.qname.get());
  return q;
}

base::Result<Bytes> localReply(const Query& query, const Zone& zone, bool recursion_available) {
  std::optional<netaddr::Addr> ip;
  if (query.type == LDNS_RR_TYPE_A) ip = zone.LookupA(query.name);
  if (query.type == LDNS_RR_TYPE_AAAA) ip = zone.LookupAAAA(query.name);

  ldns_buffer* b = scratch();
  ldns_buffer_write_u16(b, query.id);
  ldns_buffer_write_u8(b, kFlagsQRAA);  // opcode 0, TC and RD clear
  ldns_buffer_write_u8(b, recursion_available ? kFlagRA : 0);
  ldns_buffer_write_u16(b, 1);         // the first question only
  ldns_buffer_write_u16(b, ip ? 1 : 0);
  ldns_buffer_write_u16(b, 0);
  ldns_buffer_write_u16(b, 0);
  ldns_status st = ldns_dname2buffer_wire(b, query.qname.get());
  ldns_buffer_write_u16(b, query.type);
  ldns_buffer_write_u16(b, query.klass);
  if (ip) {
    ldns_buffer_write_u16(b, kPointerToQuestion);
    ldns_buffer_write_u16(b, query.type);
    ldns_buffer_write_u16(b, LDNS_RR_CLASS_IN);
    ldns_buffer_write_u32(b, kLocalTTL);
    if (ip->Is4()) {
      auto bytes = ip->As4();
      ldns_buffer_write_u16(b, static_cast<uint16_t>(bytes.size()));
      ldns_buffer_write(b, bytes.data(), bytes.size());
    } else {
      auto bytes = ip->As16();
      ldns_buffer_write_u16(b, static_cast<uint16_t>(bytes.size()));
      ldns_buffer_write(b, bytes.data(), bytes.size());
    }
  }
  if (st == LDNS_STATUS_OK) st = ldns_buffer_status(b);
  if (st != LDNS_STATUS_OK) return base::Fail(std::string("dns: build reply: ") + ldns_get_errorstr_by_id(st));
  Bytes reply(ldns_buffer_begin(b), ldns_buffer_begin(b) + ldns_buffer_position(b));
  if (!ip && !zone.Has(query.name)) setRCodeNameError(reply);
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
  RdfPtr asked, answered;
  uint16_t asked_type = 0, asked_class = 0, answered_type = 0, answered_class = 0;
  if (!parseFirstQuestion(query, &asked, &asked_type, &asked_class)) return false;
  if (!parseFirstQuestion(reply, &answered, &answered_type, &answered_class)) return false;
  return asked_type == answered_type && asked_class == answered_class &&
         ldns_dname_compare(asked.get(), answered.get()) == 0;
}

}  // namespace qmr::dns
