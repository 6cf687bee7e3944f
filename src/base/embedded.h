// Files built into a program at build time (catalogs, web pages): a name relative to
// the embedded folder and the file's bytes, which live for the whole program.
#pragma once

#include <span>
#include <string_view>

namespace qmr::base {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

using EmbeddedDir = std::span<const EmbeddedFile>;

}  // namespace qmr::base
