/*
 * Decodes JSON text for record readers: a syntax error wins over a wrong kind, and null passes, so
 * callers must expect null.
 */
#include "tool/builtin/toolargs.h"

#include <nlohmann/json.hpp>

#include "base/json_decode.h"

namespace kestovan::tool::builtin {

base::Result<base::Json> parseRecordJson(std::string_view text, std::string_view type) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return parsed;
  if (!parsed->is_null() && !parsed->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*parsed, "Go value", type));
  }
  return parsed;
}

}  // namespace kestovan::tool::builtin
