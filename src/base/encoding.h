// Strict codecs: standard padded base64 and lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmr::base {

using Bytes = std::vector<uint8_t>;

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Base64Decode accepts only the standard alphabet with exact padding; the error text is
// "illegal base64 data at input byte N" with the offset of the first bad byte.
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
// HexDecode accepts upper- and lower-case digits and an even length.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace qmr::base
