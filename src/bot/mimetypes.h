// The media-type table of the bot: which file extensions a media type goes by. A fixed built-in
// table, not the host's mime.types, so that a media file is named the same on every machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::bot {

// The extensions (with their dot, lower case) the table lists for a media type, sorted; the type
// is compared without its parameters, blanks and letter case. Empty for an unknown type.
std::vector<std::string> extensionsByType(std::string_view media_type);

}  // namespace kestovan::bot
