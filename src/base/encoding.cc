/*
 * Base64 and hex codecs built on two tables: kAlphabet maps each 6-bit value to its character for
 * encoding, and kDecode, computed at compile time from it, maps each byte back to its value or -1.
 * Encoders cannot fail. Decoders return a Bytes result, or a kInvalid Error that gives the offset
 * of the first rejected input byte.
 */
#include "base/encoding.h"

#include <array>

namespace qmr::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1, so any character outside the alphabet reads as invalid, '=' included;
// only the 64 alphabet characters get their index.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error CorruptAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset), ErrorKind::kInvalid);
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Each started group of three input bytes yields four characters, so 4 input bytes reserve
  // (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one or two bytes is zero-filled to 24 bits and closed with '=': {0x4d} gives "TQ=="
  // and {0x4d,0x61} gives "TWE=".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of four characters; padding may only close the last one.
    int8_t v[4];
    size_t n = 0;
    for (; n < 4; ++n) {
      // Text that ends inside a quantum fails at the first missing position, so "TWF" fails at
      // offset 3.
      if (i + n >= text.size()) {
        return Fail(CorruptAt(i + n));
      }
      char c = text[i + n];
      if (c == '=') break;
      v[n] = kDecode[static_cast<uint8_t>(c)];
      if (v[n] < 0) return Fail(CorruptAt(i + n));
    }
    if (n < 4) {
      // Padding at position n: need n >= 2 and the quantum filled with '='.
      if (n < 2) return Fail(CorruptAt(i + n));
      for (size_t k = n; k < 4; ++k) {
        if (i + k >= text.size() || text[i + k] != '=') return Fail(CorruptAt(i + k < text.size() ? i + k : text.size()));
      }
      // Padding may only end the text, so any byte after the '=' run fails at the offset just past
      // the quantum.
      if (i + 4 != text.size()) return Fail(CorruptAt(i + 4));
      // Two characters carry 12 bits, of which the top 8 form one byte; three carry 18 bits, of
      // which the top 16 form two bytes.
      uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (n == 3 ? uint32_t(v[2]) << 6 : 0);
      out.push_back(static_cast<uint8_t>(bits >> 16));
      if (n == 3) out.push_back(static_cast<uint8_t>(bits >> 8));
      return out;
    }
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
    i += 4;
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Pairs are checked before the length, so "0g12" fails at byte 1, while "abc" decodes "ab" and
  // then fails as odd length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The reported offset is the first bad digit of the pair: the high digit if it is bad,
      // otherwise the low one.
      return Fail("invalid hex digit at input byte " + std::to_string(hi < 0 ? i : i + 1), ErrorKind::kInvalid);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string", ErrorKind::kInvalid);
  return out;
}

}  // namespace qmr::base
