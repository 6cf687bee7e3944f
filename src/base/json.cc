/*
 * JSON helpers around Boost.JSON. Writer builds compact text by appending to one string, and
 * AppendEscaped supplies its string escaping. Parse and the Read functions turn a parsed document
 * into record fields. The readers look members up through Find, leave the output untouched for
 * absent or null members, and return kInvalid errors worded by TypeError and KindName.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace qmr::base::json {
namespace {

// All three numeric storage kinds are reported as "number".
const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Utf8Length gives the length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; }
  else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; }
  else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Rejects overlong forms such as C0 80 for U+0000, the surrogates D800 to DFFF, and code points
  // above 10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // Each byte that does not start a valid sequence becomes one U+FFFD escape, so two stray bytes
    // give two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The 0xfe mask let both A8 and A9 through as the third byte; they are told apart here.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// need_comma_ is true after any complete value, so the next value, key or container is preceded by
// a comma.
void Writer::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  // An opening bracket or a key clears need_comma_, so neither the first member nor a value after
  // a key gets a comma: BeginObject, Key("a"), Int(1), Key("b"), Bool(true), EndObject gives
  // {"a":1,"b":true}.
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  // A closing bracket writes no comma itself; it marks the container as a finished value so that
  // the next sibling gets one.
  out_ += '}';
  need_comma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendEscaped(out_, key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Separate();
  AppendEscaped(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  Separate();
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[64];
  // Without a format argument, std::to_chars gives the shortest text that reads back to the same
  // double, so 0.1 becomes "0.1"; 64 bytes is ample.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}
Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}
Writer& Writer::StringList(const std::vector<std::string>& list) {
  if (list.empty()) return Null();
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Nesting deeper than 64 levels fails the parse instead of recursing further.
  opts.max_depth = 64;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Fail("invalid JSON: " + ec.message(), ErrorKind::kInvalid);
  return v;
}

const boost::json::value* Find(const boost::json::object& obj, std::string_view key) {
  // An exact key match wins; otherwise the first member in object order that EqualFold accepts is
  // returned.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& member : obj) {
    if (EqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

Error TypeError(std::string_view key, std::string_view want, const boost::json::value& got) {
  return Error(std::string("json: cannot decode ") + KindName(got) + " into field " + Quote(key) + " of type " +
                   std::string(want),
               ErrorKind::kInvalid);
}

Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what) {
  if (!v.is_object()) {
    return Fail(std::string("json: cannot decode ") + KindName(v) + " into " + std::string(what), ErrorKind::kInvalid);
  }
  return &v.get_object();
}

Status ReadString(const boost::json::object& obj, std::string_view key, std::string* out) {
  const auto* v = Find(obj, key);
  // Absent and null are both no-ops, so whatever the caller preset stays as the default.
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "string", *v));
  *out = std::string(v->get_string());
  return Ok();
}

Status ReadBool(const boost::json::object& obj, std::string_view key, bool* out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(TypeError(key, "bool", *v));
  *out = v->get_bool();
  return Ok();
}

Status ReadInt(const boost::json::object& obj, std::string_view key, int64_t* out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (v->is_int64()) {
    *out = v->get_int64();
    return Ok();
  }
  // An unsigned value is accepted only up to INT64_MAX; anything larger, or a double such as 1.0,
  // is a type error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get_uint64());
    return Ok();
  }
  return Fail(TypeError(key, "int64", *v));
}

Status ReadUint(const boost::json::object& obj, std::string_view key, uint64_t* out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (v->is_uint64()) {
    *out = v->get_uint64();
    return Ok();
  }
  // A negative integer, or any double, is a type error for an unsigned field.
  if (v->is_int64() && v->get_int64() >= 0) {
    *out = static_cast<uint64_t>(v->get_int64());
    return Ok();
  }
  return Fail(TypeError(key, "uint64", *v));
}

Status ReadStringList(const boost::json::object& obj, std::string_view key, std::vector<std::string>* out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, "[]string", *v));
  // The list is built locally, so if an element is not a string, the caller's vector is left
  // unchanged and the error names the field with type "string".
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Fail(TypeError(key, "string", item));
    list.emplace_back(item.get_string());
  }
  *out = std::move(list);
  return Ok();
}

}  // namespace qmr::base::json
