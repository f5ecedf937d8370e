// Letter-case rules of the registry client.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::mcpregistry {

// Each code point mapped to its simple lower case; bytes that are not UTF-8 become U+FFFD, as
// the JSON writer stores them, so that a key computed again matches the one read back.
std::string lowerUnicode(std::string_view s);

// Equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kestovan::mcpregistry
