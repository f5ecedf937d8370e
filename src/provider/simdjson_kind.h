// The kind of a simdjson DOM element, for the stream readers' messages that name the type they
// found (base::JsonTypeName).
#pragma once

#include <simdjson.h>

#include "base/json.h"

namespace kestovan::provider {

inline base::JsonKind JsonKindOf(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return base::JsonKind::Array;
    case simdjson::dom::element_type::OBJECT:
      return base::JsonKind::Object;
    case simdjson::dom::element_type::STRING:
      return base::JsonKind::String;
    case simdjson::dom::element_type::BOOL:
      return base::JsonKind::Boolean;
    case simdjson::dom::element_type::NULL_VALUE:
      return base::JsonKind::Null;
    default:
      return base::JsonKind::Number;
  }
}

}  // namespace kestovan::provider
