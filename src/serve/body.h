// The request bodies of the API as a stream decoder reads them into a record: the first JSON value
// only (whatever follows it is left unread), keys matched ignoring ASCII case, unknown keys
// ignored. An empty body, malformed JSON and anything but an object or null fail; null leaves
// every field unset. Shared by the handlers (serve/handlers.cpp) and the session routes
// (serve/sessions.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestovan::serve {

// The body as an object (an empty one for null); none on a decode failure.
std::optional<base::Json> decodeBody(std::string_view body);

// Field decoders that report success; an absent or null member leaves out as it was.
bool readString(const base::Json& obj, std::string_view key, std::string& out);
bool readBool(const base::Json& obj, std::string_view key, bool& out);
bool readInt(const base::Json& obj, std::string_view key, int64_t& out);

}  // namespace kestovan::serve
