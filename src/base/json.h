// JSON values and the one writer that produces every stored, hashed or sent JSON byte.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::base {

// Values keep their keys in the order written.
using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
  // Indent each level with `indent` (and start each line after the first with `prefix`);
  // empty indent and prefix write compactly.
  std::string indent;
  std::string prefix;
  // Object keys sorted bytewise instead of as stored.
  bool sort_keys = false;
  // "<", ">" and "&" inside strings written as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // A final "\n".
  bool trailing_newline = false;
};

// Writes v in Go-compatible bytes: strings escaped as described above (U+2028/U+2029 always
// escaped, control characters as \b \f \n \r \t or \u00XX, invalid UTF-8 as \ufffd), doubles in
// the shortest round-trip form without exponent between 1e-6 and 1e21 (1.0 -> 1, 1e21 -> 1e+21),
// integers exactly. Non-finite doubles are written as null. Raw JSON values (RawJson) are
// re-emitted compactly with their literal numbers.
std::string WriteJson(const Json& v, const JsonWriteOptions& opts = {});

// Shorthands: compact, and indented by two spaces.
std::string CompactJson(const Json& v);
std::string IndentJson(const Json& v, std::string_view indent = "  ");

// Appends the JSON string literal of s (with the quotes) to out.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// A value that holds JSON text kept as received (a literal number such as 1.50, an unknown
// member). The text must be valid JSON; WriteJson re-emits it compactly without reformatting.
Json RawJson(std::string_view text);
bool IsRawJson(const Json& v);
// The text of a raw JSON value (empty when v is not one).
std::string RawJsonText(const Json& v);

// Compacts JSON text: whitespace outside strings removed, everything else kept byte for byte
// (with escape_html, "<", ">", "&", U+2028 and U+2029 inside strings escaped). Fails on invalid JSON.
Result<std::string> CompactJsonText(std::string_view text, bool escape_html = true);

// Parses text into a value; fails with "json: ..." on invalid input (never throws).
Result<Json> ParseJson(std::string_view text);

// Parses text, keeping every number as raw JSON so that writing it back keeps its literal form.
Result<Json> ParseJsonKeepNumbers(std::string_view text);

// The text of a double as WriteJson writes it.
std::string FormatJsonNumber(double d);

}  // namespace kestovan::base
