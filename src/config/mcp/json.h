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
#include "base/json_decode.h"
#include "base/unicode.h"
#include "config/config.h"

namespace kestovan::config::mcpjson {

// Field-by-field decoding with the readers' rules (see base/json_decode.h).
using base::jsondecode::DecodeBool;
using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeIntMap;
using base::jsondecode::DecodeOptionalBool;
using base::jsondecode::DecodeString;
using base::jsondecode::DecodeStringList;
using base::jsondecode::DecodeStringMap;
using base::jsondecode::Field;
using base::jsondecode::TypeError;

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

// Record fields are matched without regard to ASCII letter case. When several members match, the
// one named exactly `name` stands for the field, else the matching key greatest in byte order.
// The choice depends on the keys alone, not on their order in the text, so an edit that writes the
// object back with sorted keys leaves the same member in force: readers and editors of these files
// find fields only through these functions.
// The key of the member standing for field `name`; null when no key matches.
const std::string* FieldKey(const RawObject& obj, std::string_view name);
// The member standing for field `name` of a decoded object; null when none (or obj is no object).
const base::Json* FieldOf(const base::Json& obj, std::string_view name);
// Removes every member that matches field `name`, so that a value set afterwards is the one
// readers see.
void EraseField(RawObject& obj, std::string_view name);

// Compact JSON text of a value (escaping "<", ">" and "&").
std::string Compact(const base::Json& v);

// The text without leading and trailing Unicode white space.
using base::TrimLeftUnicodeSpace;
using base::TrimUnicodeSpace;

}  // namespace kestovan::config::mcpjson
