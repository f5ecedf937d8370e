// The YAML writer of the fact header: block mappings with two-space indentation and no wrapping,
// every scalar written by frontmatter::Scalar so that a YAML reader gives back the same text.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::memory {

// Appends "<indent><key>: <scalar>\n".
void appendYamlEntry(std::string& out, std::string_view indent, std::string_view key,
                     std::string_view value);

}  // namespace kestovan::memory
