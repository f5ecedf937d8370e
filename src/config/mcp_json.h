// Helpers shared by the MCP declaration files of this package (".mcp.json", the legacy JSON
// configuration, "mcp-activation.json"): decoding JSON with the readers' rules, raw object
// members for edits that keep what they do not understand, and small file and text helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestovan::config::mcpjson {

// Decoding rules: object keys of records are matched without regard to ASCII letter case (the
// last matching member wins), names inside maps are exact, null leaves a value as it was, other
// keys are ignored, and a value of the wrong JSON type fails the whole decode. Numbers must come
// from ParseJsonKeepNumbers (their literal text decides integer or not).

// The member of a record named `name`, or null.
const base::Json* Field(const base::Json& obj, std::string_view name);
base::Error TypeError(const base::Json& v, std::string_view path, std::string_view type);

base::Error DecodeString(const base::Json* v, std::string& out, std::string_view path);
base::Error DecodeInt(const base::Json* v, int64_t& out, std::string_view path);
base::Error DecodeBool(const base::Json* v, bool& out, std::string_view path);
base::Error DecodeOptionalBool(const base::Json* v, std::optional<bool>& out,
                               std::string_view path);
base::Error DecodeStringList(const base::Json* v, StringList& out, std::string_view path);
base::Error DecodeStringMap(const base::Json* v, StringMap& out, std::string_view path);
base::Error DecodeIntMap(const base::Json* v, std::map<std::string, int64_t>& out,
                         std::string_view path);

// An object as its members' raw JSON texts (a repeated key keeps its last value). Writing it
// back keeps each member's inner order and literal numbers.
using RawObject = std::map<std::string, std::string>;

// The members of the JSON text of an object; std::nullopt for null; an error for invalid JSON or
// another kind of value.
base::Result<std::optional<RawObject>> SplitRawObject(std::string_view text);
// The compact JSON text of the object (keys in byte order).
std::string EncodeRawObject(const RawObject& obj);
// The value as a Json object whose members are raw JSON.
base::Json RawObjectJson(const RawObject& obj);

// Compact JSON text of a value (escaping "<", ">" and "&").
std::string Compact(const base::Json& v);

// Creates dir and its missing parents with mode (filtered by the umask).
base::Error MkdirAll(const std::string& dir, mode_t mode);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);
std::string_view TrimLeftUnicodeSpace(std::string_view s);

}  // namespace kestovan::config::mcpjson
