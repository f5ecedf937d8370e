// Whether text is JSON under the system's one grammar (base::ValidJson), fast on large frames.
#pragma once

#include <string_view>

namespace kestovan::rpcwire {

// Exactly base::ValidJson(text), at several times its speed on large texts.
bool ValidJSON(std::string_view text);

}  // namespace kestovan::rpcwire
