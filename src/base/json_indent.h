// Indent re-lays out compact JSON text for people: one member or element per line,
// `indent` per level, ": " after keys, and "{}" / "[]" for empty containers. Strings
// are copied byte for byte, so the writer's escaping is kept.
#pragma once

#include <string>
#include <string_view>

namespace qmr::base::json {

std::string Indent(std::string_view compact, std::string_view indent = "  ");

}  // namespace qmr::base::json
