// JSON writer with the wire escaping rules: standard escapes, and "<", ">" and "&"
// inside strings written as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmr::base::json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Raw appends an already encoded JSON value.
  Writer& Raw(std::string_view json);
  // StringList writes an empty list as null.
  Writer& StringList(const std::vector<std::string>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// AppendEscaped appends `s` as a quoted JSON string.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace qmr::base::json
