// JSON reading helpers for the hand-written record codecs: lookups match object keys
// exactly first and then without regard to letter case.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace qmr::base::json {

// Parse parses one JSON document; trailing data other than white space is an error.
Result<boost::json::value> Parse(std::string_view text);

// Find returns the member named `key`, matching case-insensitively when no member
// matches exactly; nullptr when absent.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key);

// Field readers: an absent member or a JSON null leaves `out` as it is; a value of the
// wrong type is an error naming the field.
Status ReadString(const boost::json::object& obj, std::string_view key, std::string* out);
Status ReadBool(const boost::json::object& obj, std::string_view key, bool* out);
Status ReadInt(const boost::json::object& obj, std::string_view key, int64_t* out);
Status ReadUint(const boost::json::object& obj, std::string_view key, uint64_t* out);
Status ReadStringList(const boost::json::object& obj, std::string_view key, std::vector<std::string>* out);
// AsObject gives the object or the error "json: cannot decode <what> from <kind>".
Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what);
Error TypeError(std::string_view key, std::string_view want, const boost::json::value& got);

}  // namespace qmr::base::json
