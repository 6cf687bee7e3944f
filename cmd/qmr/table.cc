/*
 * Lays out tab-separated lines in aligned columns, counting width in UTF-8 code points.
 */
#include "table.h"

#include "base/strings.h"

namespace qmr::cli {

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes look like 10xxxxxx, so the two bytes of "é" count once.
    if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a character
  }
  return n;
}

void Table::Row(std::string_view line) { rows_.push_back(base::Split(line, "\t")); }

std::string Table::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // The last cell of a row is never padded, so it stays out of the widths.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // With widths[i] 5, cell "ab" gets 5+2-2 = 5 spaces.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - displayWidth(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace qmr::cli
