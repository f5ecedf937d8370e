// Records the built-in tools read as JSON: their call arguments and the files they edit.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::tool::builtin {

// The text as a record of the named type: a JSON object, or null, with numbers kept as written.
// Errors: the parser's, or "json: cannot unmarshal <kind> into Go value of type <type>".
base::Result<base::Json> parseRecordJson(std::string_view text, std::string_view type);

}  // namespace kestovan::tool::builtin
