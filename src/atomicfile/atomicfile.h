// Crash-safe replacement of a whole file: readers see the old or the new content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qmr::atomicfile {

// WriteFile writes `data` to a temporary file beside `path` (".<base>.tmp-<random>",
// mode 0600 unless `mode` says otherwise), flushes it to stable storage and renames it
// over `path`.
base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// CreateFile creates `path` with `data` only if it does not exist yet (an error of kind
// kExists otherwise). The file appears complete and synced or not at all.
base::Status CreateFile(const std::string& path, std::string_view data, unsigned mode = 0600);

}  // namespace qmr::atomicfile
