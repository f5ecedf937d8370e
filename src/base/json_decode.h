// Decoding JSON records field by field with the rules of the system's file readers: object keys
// of records are matched without regard to ASCII letter case (the last matching member wins),
// names inside maps are exact, null leaves a value as it was, other keys are ignored, and a value
// of the wrong JSON type fails with "json: cannot unmarshal <kind> into <path> of type <type>"
// (the value itself is never quoted: it may be a credential). Numbers must come from
// ParseJsonKeepNumbers (their literal text decides integer or not).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::base::jsondecode {

// Whether an object key names the record field `name`: equal but for ASCII letter case.
bool KeyMatches(std::string_view key, std::string_view name);
// The member of a record named `name`, or null (also when obj is not an object).
const Json* Field(const Json& obj, std::string_view name);
Error TypeError(const Json& v, std::string_view path, std::string_view type);

Error DecodeString(const Json* v, std::string& out, std::string_view path);
Error DecodeInt(const Json* v, int64_t& out, std::string_view path);
Error DecodeBool(const Json* v, bool& out, std::string_view path);
Error DecodeOptionalBool(const Json* v, std::optional<bool>& out, std::string_view path);
// An RFC 3339 time, the zero time ("0001-01-01T00:00:00Z") meaning unset.
Error DecodeOptionalTime(const Json* v, std::optional<Time>& out, std::string_view path);
Error DecodeStringList(const Json* v, std::vector<std::string>& out, std::string_view path);
Error DecodeStringMap(const Json* v, std::map<std::string, std::string>& out,
                      std::string_view path);
Error DecodeIntMap(const Json* v, std::map<std::string, int64_t>& out, std::string_view path);

}  // namespace kestovan::base::jsondecode
