// Text tables for the terminal: cells separated by tabs, each column padded to its
// widest cell plus two spaces; the last cell of a line is never padded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr::cli {

class Table {
 public:
  // Row adds one line; its cells are the tab-separated pieces of `line`.
  void Row(std::string_view line);
  // Render gives every line, each ending in a newline.
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// displayWidth counts characters (Unicode code points) of UTF-8 text.
size_t displayWidth(std::string_view s);

}  // namespace qmr::cli
