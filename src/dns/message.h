// DNS wire messages of the mesh DNS server: reading a query's first question, building
// the authoritative local reply, and the byte-level edits of failure replies. No I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dns/zone.h"

struct ldns_struct_rdf;

namespace qmr::dns {

using Bytes = std::vector<uint8_t>;

// Largest query and upstream reply the server handles.
inline constexpr size_t kMaxQuerySize = 512;
inline constexpr size_t kMaxUpstreamReplySize = 1500;
// TTL of the answers the server gives from the zone.
inline constexpr uint32_t kLocalTTL = 300;

struct RdfDeleter {
  void operator()(ldns_struct_rdf* rdf) const;
};

// Query is the header ID and the first question of a query.
struct Query {
  uint16_t id = 0;
  std::string name;  // text form as the client wrote it, ending in "."
  uint16_t type = 0;
  uint16_t klass = 0;
  std::unique_ptr<ldns_struct_rdf, RdfDeleter> qname;  // the name as received
};

// parseQuery reads the header and the first question; further sections are not examined.
base::Result<Query> parseQuery(std::span<const uint8_t> msg);

// localReply answers the query from the zone with authority: only the first question,
// RD clear, RA as given, an A or AAAA record when the name has one, NXDOMAIN when the
// name has no address at all. The answer's owner name is compressed to the question's.
base::Result<Bytes> localReply(const Query& query, const Zone& zone, bool recursion_available);

// servfail is the query with QR set and RCODE 2, every other byte unchanged.
Bytes servfail(std::span<const uint8_t> query);

// setRCodeNameError marks a reply NXDOMAIN.
void setRCodeNameError(Bytes& reply);

// replyMatchesQuery tells an upstream's answer from a stray datagram: the IDs must be
// equal and, when the reply carries a question, it must be the query's first question.
bool replyMatchesQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply);

}  // namespace qmr::dns
