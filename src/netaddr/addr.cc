/*
 * Implements IP addresses, prefixes and address-port pairs on one 16-byte array. IPv4 is stored
 * behind the IPv4-mapped prefix with a bit length of 32, and IPv6 has a bit length of 128 plus an
 * optional zone. Parsers choose the family from the text, formatters write the canonical form, and
 * prefix tests go bit by bit over the last 32 or all 128 bits. Ordering and hashing both use bit
 * length, bytes and zone.
 */
#include "netaddr/addr.h"

#include <cstring>

#include "base/strings.h"

namespace qmr::netaddr {
namespace {

using base::Fail;

// The IPv4-mapped IPv6 prefix, ::ffff:0:0/96, which V4 places before every IPv4 address.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error ParseError(std::string_view text, std::string_view reason) {
  return base::Error("ParseAddr(" + base::Quote(text) + "): " + std::string(reason), base::ErrorKind::kInvalid);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ParseV4Fields parses exactly "a.b.c.d" into `out`; gives an empty reason on success.
std::string_view ParseV4Fields(std::string_view s, uint8_t out[4]) {
  int field = 0;
  int value = 0;
  int digits = 0;
  // The loop runs one step past the end so that the last field is closed like the others.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      // Example: "1.2.3.4.5" fails here when the fifth field closes; "1..2" fails on the empty
      // field just before.
      if (field > 3) return "IPv4 address too long";
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return "unexpected character";
    // A digit after a leading 0 is rejected, so "01" and "00" fail while "0" alone is accepted.
    if (digits > 0 && value == 0) return "IPv4 field has octet with leading zero";
    value = value * 10 + (c - '0');
    ++digits;
    if (value > 255) return "IPv4 field has value >255";
  }
  if (field != 4) return "IPv4 address too short";
  return {};
}

base::Result<Addr> ParseV6(std::string_view full) {
  std::string_view s = full;
  std::string_view zone;
  // The zone is everything after the first '%' and is kept verbatim.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(ParseError(full, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  // A leading "::" is consumed up front because the loop expects a field before every colon; "::"
  // alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (s.size() == 2) return Addr::V6(ip, zone);
  }
  int n = 0;  // bytes filled
  while (n < 16) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0) {
      value = value * 16 + HexDigit(s[i]);
      ++i;
      if (i - start > 4) return Fail(ParseError(full, "each group must have 4 or less digits"));
    }
    if (i == start) return Fail(ParseError(full, "each colon-separated field must have at least one digit"));
    // An embedded IPv4 address may close the address.
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return Fail(ParseError(full, "embedded IPv4 address must replace the final 2 fields of the address"));
      if (n + 4 > 16) return Fail(ParseError(full, "too many hex fields to fit an embedded IPv4 at the end of the address"));
      uint8_t v4[4];
      if (auto reason = ParseV4Fields(s.substr(start), v4); !reason.empty()) return Fail(ParseError(full, reason));
      std::memcpy(&ip[static_cast<size_t>(n)], v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    ip[static_cast<size_t>(n)] = static_cast<uint8_t>(value >> 8);
    ip[static_cast<size_t>(n + 1)] = static_cast<uint8_t>(value);
    n += 2;
    // The loop also ends once 16 bytes are filled, and any text left over is caught as trailing
    // garbage below.
    if (i == s.size()) break;
    if (s[i] != ':') return Fail(ParseError(full, "unexpected character, want colon"));
    if (i + 1 == s.size()) return Fail(ParseError(full, "colon must be followed by more characters"));
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return Fail(ParseError(full, "multiple :: in address"));
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return Fail(ParseError(full, "trailing garbage after address"));
  // The bytes after the ellipsis are moved to the end and the gap is zeroed. Example: "fe80::1"
  // fills bytes 0..3 with ellipsis 2, and the shift of 12 moves bytes 2..3 to 14..15.
  if (n < 16) {
    if (ellipsis < 0) return Fail(ParseError(full, "address string too short"));
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) ip[static_cast<size_t>(k + shift)] = ip[static_cast<size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; ++k) ip[static_cast<size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return Fail(ParseError(full, "the :: must expand to at least one field of zeros"));
  }
  return Addr::V6(ip, zone);
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

}  // namespace

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

// Storing the mapped form means As16 of an IPv4 address gives ::ffff:a.b.c.d, while bits_ still
// keeps the two apart.
Addr Addr::V4(const std::array<uint8_t, 4>& bytes) {
  Addr r;
  std::memcpy(r.bytes_.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(r.bytes_.data() + 12, bytes.data(), 4);
  r.bits_ = 32;
  return r;
}

Addr Addr::V6(const std::array<uint8_t, 16>& bytes, std::string_view zone) {
  Addr r;
  r.bytes_ = bytes;
  r.bits_ = 128;
  r.zone_ = std::string(zone);
  return r;
}

bool Addr::Is4In6() const { return Is6() && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0; }

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // The result is a 32-bit address, and V4 sets no zone, so any zone is dropped.
  return V4(As4());
}

Addr Addr::WithZone(std::string_view zone) const {
  // Only IPv6 carries a zone, so WithZone leaves any other address unchanged.
  if (!Is6()) return *this;
  Addr r = *this;
  r.zone_ = std::string(zone);
  return r;
}

std::array<uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (!Is6()) return false;
  static const std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (!Is6()) return false;
  return bytes_ == std::array<uint8_t, 16>{};
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  if (!Is6()) return false;
  // The 0xc0 mask tests the top two bits of the second byte, so fe80 through febf are link-local.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    AppendV4(out, &bytes_[12]);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, &bytes_[12]);
  } else {
    // RFC 5952: the longest run of two or more zero groups becomes "::" (the first on a tie).
    int best_start = -1, best_len = 0;
    for (int g = 0; g < 8;) {
      if (bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) {
        int start = g;
        while (g < 8 && bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) ++g;
        // Strictly greater means the first run wins a tie. Example: 2001:db8:0:0:1:0:0:1 has two
        // runs of length 2 and becomes "2001:db8::1:0:0:1", while a single zero group stays "0".
        if (g - start > best_len && g - start >= 2) {
          best_start = start;
          best_len = g - start;
        }
      } else {
        ++g;
      }
    }
    static const char kHex[] = "0123456789abcdef";
    for (int g = 0; g < 8; ++g) {
      if (g == best_start) {
        out += "::";
        g += best_len - 1;
        continue;
      }
      // No colon is added right after "::", which would otherwise become three colons.
      if (!out.empty() && out.back() != ':') out += ':';
      unsigned v = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
      char buf[5];
      int len = 0;
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 15;
        // Leading zero digits are skipped, but the last digit is always written, so a zero group
        // prints as "0".
        if (d || started || shift == 0) {
          buf[len++] = kHex[d];
          started = true;
        }
      }
      out.append(buf, static_cast<size_t>(len));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // Bit length comes first, so every IPv4 address sorts before every IPv6 one, including its
  // mapped form.
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0) return c <=> 0;
  return a.zone_ <=> b.zone_;
}

base::Result<Addr> ParseAddr(std::string_view text) {
  if (text.empty()) return Fail(ParseError(text, "unable to parse IP"));
  for (char c : text) {
    if (c == '.') {
      uint8_t v4[4];
      if (auto reason = ParseV4Fields(text, v4); !reason.empty()) return Fail(ParseError(text, reason));
      return Addr::V4({v4[0], v4[1], v4[2], v4[3]});
    }
    if (c == ':') return ParseV6(text);
    if (c == '%') return Fail(ParseError(text, "missing IPv6 address"));
  }
  return Fail(ParseError(text, "unable to parse IP"));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto bytes = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  if (addr_.Is4()) return Prefix(Addr::V4({bytes[12], bytes[13], bytes[14], bytes[15]}), bits_);
  return Prefix(Addr::V6(bytes), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  // A prefix of one family never contains an address of the other, and any address with a zone is
  // rejected. A /0 prefix contains every address of its family.
  if (!IsValid() || !a.IsValid() || a.BitLen() != addr_.BitLen() || !a.Zone().empty()) return false;
  auto x = a.As16(), p = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset; bit < offset + bits_; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((x[static_cast<size_t>(bit / 8)] & mask) != (p[static_cast<size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.BitLen() != other.addr_.BitLen()) return false;
  int shorter = bits_ < other.bits_ ? bits_ : other.bits_;
  return Prefix(addr_, shorter).Contains(other.addr_.WithZone({}));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  auto err = [&](std::string_view reason) {
    return Fail("netip.ParsePrefix(" + base::Quote(text) + "): " + std::string(reason), base::ErrorKind::kInvalid);
  };
  // The last '/' splits, and the address keeps the host bits as written; Masked gives the network
  // form.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return err("no '/'");
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return Fail(base::Error::Wrap("netip.ParsePrefix(" + base::Quote(text) + ")", addr.error()));
  if (!addr->Zone().empty()) return err("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = text.substr(slash + 1);
  unsigned long long bits = 0;
  // A length with a leading zero such as "/08" is rejected, while "/0" is accepted.
  if (bits_text.size() > 1 && bits_text[0] == '0') return err("bad bits after slash: " + base::Quote(bits_text));
  if (!base::ParseUint(bits_text, 1000, &bits)) return err("bad bits after slash: " + base::Quote(bits_text));
  // The length is limited to 32 for IPv4 and 128 for IPv6.
  if (static_cast<int>(bits) > addr->BitLen()) return err("prefix length out of range");
  return Prefix(*addr, static_cast<int>(bits));
}

std::string AddrPort::String() const {
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return addr_.String() + ":" + std::to_string(port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view reason) {
    return Fail("address " + std::string(hp) + ": " + std::string(reason), base::ErrorKind::kInvalid);
  };
  // The last colon splits host from port. Example: "[::1]:80" gives "::1" and "80", while "::1:80"
  // fails below because the host still contains a colon.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host = hp.substr(0, colon);
  std::string_view port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return err("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return err("unexpected '[' in address");
    }
  } else {
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return err("unexpected ']' in address");
    }
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon in the host means IPv6, which must be bracketed to keep its port apart.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

base::Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return Fail(parts.error());
  auto& [host, port_text] = *parts;
  auto addr = ParseAddr(host);
  if (!addr) return Fail(addr.error());
  bool bracketed = !text.empty() && text.front() == '[';
  if (addr->Is6() != bracketed) {
    return Fail("invalid ip:port " + base::Quote(text) + (bracketed ? ", square brackets can only be used with IPv6 addresses"
                                                                    : ", IPv6 addresses must be surrounded by square brackets"),
                base::ErrorKind::kInvalid);
  }
  unsigned long long port = 0;
  if (!base::ParseUint(port_text, 65535, &port)) {
    return Fail("invalid port " + base::Quote(port_text) + " parsing " + base::Quote(text), base::ErrorKind::kInvalid);
  }
  return AddrPort(*addr, static_cast<uint16_t>(port));
}

}  // namespace qmr::netaddr

size_t std::hash<qmr::netaddr::Addr>::operator()(const qmr::netaddr::Addr& a) const noexcept {
  auto b = a.As16();
  uint64_t h1, h2;
  std::memcpy(&h1, b.data(), 8);
  std::memcpy(&h2, b.data() + 8, 8);
  // The hash mixes the bytes, the bit length and the zone, the same three parts the ordering
  // compares, so an IPv4 address and its mapped IPv6 form usually hash apart.
  return std::hash<uint64_t>()(h1 * 0x9e3779b97f4a7c15ULL ^ h2) ^ static_cast<size_t>(a.BitLen()) ^
         std::hash<std::string>()(a.Zone());
}

size_t std::hash<qmr::netaddr::AddrPort>::operator()(const qmr::netaddr::AddrPort& a) const noexcept {
  return std::hash<qmr::netaddr::Addr>()(a.addr()) * 31 + a.port();
}
