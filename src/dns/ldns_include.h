// Include ldns through this header. Without <stdbool.h> seen first, ldns defines the
// macros `bool`, `true` and `false` itself, which silently changes the meaning of C++
// code that follows (`auto x = true` becomes an int) and breaks templates instantiated
// in the same file.
#pragma once

#include <stdbool.h>  // NOLINT: must precede ldns

#include <ldns/ldns.h>
