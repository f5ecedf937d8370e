// The YAML writer of the fact header: block mappings with two-space indentation and no wrapping.
// Every scalar is written so that a YAML reader gives back the same text: plain only when it
// starts with a letter, holds no ":", "#", control or non-printable character, ends without a
// blank and is not a word that reads as a boolean or null; double-quoted with escapes otherwise
// (so time stamps, numbers, "yes", "null", "" and leading blanks are always quoted).
#pragma once

#include <string>
#include <string_view>

namespace kestovan::memory {

// The scalar as it is written after "key: ".
std::string yamlScalar(std::string_view value);

// Appends "<indent><key>: <scalar>\n".
void appendYamlEntry(std::string& out, std::string_view indent, std::string_view key,
                     std::string_view value);

}  // namespace kestovan::memory
