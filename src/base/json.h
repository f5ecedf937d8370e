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

// Reading. Every reader of JSON text (the functions below, and the transcript and stream readers
// built on other parsers) holds to one grammar, RFC 8259 strictly:
// - The text is exactly one value; only JSON white space (space, tab, line feed, carriage
//   return) may surround it. Trailing bytes, a byte order mark and a raw NUL byte anywhere are
//   errors (the escape "\u0000" in a string is a NUL character).
// - Strings are valid UTF-8 without raw control characters; a \u escape of a surrogate must be
//   the high half followed by the escape of its low half. Invalid UTF-8 and unpaired surrogates
//   are errors, never replaced: every value read is one the writer writes back unchanged.
// - Numbers follow the RFC. A number beyond the range of a double (1e400) is an error; one too
//   small for a double reads as zero. Integers beyond 64 bits are valid numbers.
// - Arrays and objects nest at most 10000 deep. A repeated object key keeps its first place and
//   its last value.
// Errors read "json: ..." in the wording of Go's decoder where it has one; no reader throws.

// Whether text is valid under the grammar above.
bool ValidJson(std::string_view text);

// Compacts JSON text: whitespace outside strings removed, everything else kept byte for byte
// (with escape_html, "<", ">", "&", U+2028 and U+2029 inside strings escaped). Fails on invalid
// JSON.
Result<std::string> CompactJsonText(std::string_view text, bool escape_html = true);

// Parses text into a value. Integers written as such that fit 64 bits are integers (unsigned
// when not negative), other numbers doubles; -0 is the double -0, so that it is written back as
// -0.
Result<Json> ParseJson(std::string_view text);

// Parses text, keeping every number as raw JSON so that writing it back keeps its literal form.
Result<Json> ParseJsonKeepNumbers(std::string_view text);

// The text of a double as WriteJson writes it.
std::string FormatJsonNumber(double d);

// The type of a JSON value, as messages name the type found or expected.
enum class JsonKind { Null, Boolean, Integer, Number, String, Array, Object };

// The words for the kinds. Schema: JSON Schema's type names ("boolean", "integer"). Go: those of
// Go's decoder errors ("json: cannot unmarshal bool into ..."), which call every number "number".
enum class JsonTypeWords { Schema, Go };

// The name of a kind in the words a message uses ("value" for a kind out of range).
std::string_view JsonTypeName(JsonKind kind, JsonTypeWords words = JsonTypeWords::Schema);

// The kind of v. Every number is Number (callers that tell integers apart decide that), and so
// are raw JSON values and anything else that is neither null, boolean, string, array nor object.
JsonKind JsonKindOf(const Json& v);

}  // namespace kestovan::base
