/*
 * Pretty-prints compact JSON in one pass by tracking nesting depth. Brackets and commas start new
 * lines at the current depth, whitespace outside strings is dropped, and strings are copied
 * through unchanged.
 */
#include "base/json_indent.h"

namespace qmr::base::json {

std::string Indent(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        // A bracket that is closed at once stays on one line, giving "[]" rather than a line break
        // between the brackets.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qmr::base::json
