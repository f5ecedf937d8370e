// Comment-keeping edits of TOML text: find tables and keys in an existing file and replace,
// insert or remove them while every other line, comment and line ending stays as it was.
//
// Only structural lines count as header or key lines: a line that begins inside a multi-line
// string (a line of a multi-line system prompt, say) is neither. Key lines with dotted keys are
// never matched. Inserted and replaced lines end in "\n"; untouched lines keep "\r\n".
#pragma once

#include <string>
#include <string_view>

namespace kestovan::config {

// body holds its own header line. A table's region runs to the next header; an array of tables'
// region runs over its entries and their sub-tables. A missing section is appended after a
// blank line.
std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view body);
// Sets one key of a table; key_line is the whole new line. A multi-line old value's comments are
// kept above the new line, a one-line value's inline comment after it.
std::string upsertTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key, std::string_view key_line);
std::string removeTOMLSection(std::string_view text, std::string_view name);
std::string removeTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key);
std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key,
                                     std::string_view key_line);

struct TOMLValueText {
  std::string value;
  bool found = false;
};
TOMLValueText tomlSectionKeyValue(std::string_view text, std::string_view section,
                                  std::string_view key);
bool tomlStringLiteralEquals(std::string_view value_text, std::string_view want);
bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key);
bool tomlBodyHasSection(std::string_view text, std::string_view name);

// Merges a rendered delta into existing text: its top-level keys replace or join the file's,
// and each of its sections replaces the file's section of that name (consecutive entries of one
// array of tables as one section).
std::string mergeTOMLDelta(std::string_view existing, std::string_view delta);
std::string mergeTOMLTopLevelFields(std::string_view existing, std::string_view top_level_lines);

}  // namespace kestovan::config
