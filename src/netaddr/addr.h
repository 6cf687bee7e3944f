// IP address value types with canonical text forms: dotted decimal IPv4, RFC 5952 IPv6
// with an optional "%zone", "ip:port" with IPv6 in square brackets, and prefixes that
// keep their host bits as written.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::netaddr {

class Addr {
 public:
  Addr() = default;  // the invalid (absent) address
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr V4(const std::array<uint8_t, 4>& bytes);
  static Addr V6(const std::array<uint8_t, 16>& bytes, std::string_view zone = {});

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // Is4In6 is true for an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // Unmap turns an IPv4-mapped IPv6 address into the plain IPv4 address.
  Addr Unmap() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string_view zone) const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;

  // As16 gives the 16-byte form (IPv4 as ::ffff:a.b.c.d); As4 the 4 bytes of an IPv4
  // or IPv4-mapped address.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;

  // String gives the canonical text; the invalid address gives "invalid IP".
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 stored as ::ffff:a.b.c.d
  int bits_ = 0;                     // 0 invalid, 32 or 128
  std::string zone_;
};

// ParseAddr accepts dotted decimal IPv4 (no leading zeros) and IPv6 text with an
// optional zone; errors read "ParseAddr(\"x\"): reason".
base::Result<Addr> ParseAddr(std::string_view text);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // Masked clears the host bits.
  Prefix Masked() const;
  // Contains reports whether `a` (of the same family, without zone) lies in the prefix.
  bool Contains(const Addr& a) const;
  bool Overlaps(const Prefix& other) const;
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);

 private:
  Addr addr_;
  int bits_ = -1;
};

// ParsePrefix takes "addr/bits": the length in decimal without sign or leading zeros,
// at most 32 for IPv4 and 128 for IPv6; no zone. Host bits are kept.
base::Result<Prefix> ParsePrefix(std::string_view text);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // String gives "1.2.3.4:80" or "[::1]:80" ("[fe80::1%eth0]:80" with a zone).
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// ParseAddrPort takes "ip:port" with IPv6 in square brackets.
base::Result<AddrPort> ParseAddrPort(std::string_view text);

// SplitHostPort splits "host:port" or "[host]:port" without resolving anything.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// JoinHostPort puts square brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qmr::netaddr

template <>
struct std::hash<qmr::netaddr::Addr> {
  size_t operator()(const qmr::netaddr::Addr& a) const noexcept;
};
template <>
struct std::hash<qmr::netaddr::AddrPort> {
  size_t operator()(const qmr::netaddr::AddrPort& a) const noexcept;
};
