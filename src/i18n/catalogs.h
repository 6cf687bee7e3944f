// The message catalogs built into the program from the repository's "locales" folder.
#pragma once

#include "base/embedded.h"

namespace qmr::i18n {

base::EmbeddedDir builtinLocales();

}  // namespace qmr::i18n
