// Comment-keeping edits of TOML text: find tables and keys in an existing file and replace,
// insert or remove them while every other line, comment and line ending stays as it was.
//
// Only structural lines count as header or key lines: a line that begins inside a multi-line
// string (a line of a multi-line system prompt, say) is neither. Key lines with dotted keys are
// never matched. Inserted and replaced lines end in "\n"; untouched lines keep "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::config {

// One line of a text: [start, end) in bytes; text includes the line feed (and a carriage return
// before it). A text is split after every "\n"; a last line without one is a line too, and an
// empty text has no lines.
struct TOMLLineSpan {
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
};
std::vector<TOMLLineSpan> tomlLineSpans(std::string_view text);

// String state carried from line to line while scanning: mode 0 outside strings, 1 basic string,
// 2 literal string, 3 multi-line basic string, 4 multi-line literal string (other values act as
// 0); escape is set right after a backslash inside a basic or multi-line basic string.
struct TOMLScanState {
  uint8_t mode = 0;
  uint8_t escape = 0;
};
// Scans one line from the carried state and leaves the state at the line's end (a one-line
// string left open stays open). Returns the index of the "#" that starts a comment outside
// strings, or -1. on_code, when given, receives every character outside strings before the
// comment (the quotes that open strings excluded).
std::ptrdiff_t scanTOMLLine(std::string_view line, TOMLScanState& state,
                            const std::function<void(char)>& on_code = nullptr);
// One flag per line: true when the line does not begin inside a multi-line string.
std::vector<bool> tomlStructuralLineMask(const std::vector<TOMLLineSpan>& spans);

// A table header "[name]" or array-of-tables header "[[name]]" (blanks inside the brackets and a
// trailing comment ignored). The name is taken literally (quotes kept) and points into line.
struct TOMLHeaderLine {
  std::string_view name;
  bool is_array = false;
  bool ok = false;
};
TOMLHeaderLine tomlEditSectionHeader(std::string_view line);

// A "key = value" line with a plain (undotted) key. The line is cut at its first "#", even one
// inside a quoted value, so the value text may be cut short. Both views point into line.
struct TOMLKeyLine {
  std::string_view key;
  std::string_view value;
  bool ok = false;
};
TOMLKeyLine tomlKeyValue(std::string_view line);
// Whether `name` names a table below `of` ("of.x", "of.x.y").
bool tomlIsSubTableName(std::string_view name, std::string_view of);

// Index of the last line of the value that starts on key line `index`: the line that closes a
// multi-line array or multi-line string, otherwise `index` itself.
size_t tomlValueEndSpan(const std::vector<TOMLLineSpan>& spans, size_t index);
// The comment of one line ("#" to the end, line ending removed), or empty.
std::string_view tomlInlineComment(std::string_view line);
// The comments on lines first..last (scanned with one carried state), each prefixed with its
// line's leading blanks and tabs.
std::vector<std::string> tomlCommentsInSpans(const std::vector<TOMLLineSpan>& spans, size_t first,
                                             size_t last);

// body holds its own header line. A table's region runs to the next header; an array of tables'
// region runs over its entries and their sub-tables. A missing section is appended after a
// blank line. When other tables split an array of tables into several runs, the first run is
// replaced and the later runs (with their sub-tables) are removed.
std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view body);
// The same, written into out (which must not hold text): its capacity is reused, so a series of
// edits can alternate between two buffers.
void replaceTOMLSectionInto(std::string& out, std::string_view text, std::string_view name,
                            std::string_view body);
// Sets one key of a table; key_line is the whole new line. A multi-line old value's comments are
// kept above the new line, a one-line value's inline comment after it.
std::string upsertTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key, std::string_view key_line);
// Removes the first table or array of tables of that name with its sub-tables (and, for a
// split array or sub-tables further down, those later runs as well); blank lines above each
// removed run collapse.
std::string removeTOMLSection(std::string_view text, std::string_view name);
// Removes a key of a table with all lines of its value; when nothing but blank lines and
// comments would be left in the table, the table goes as a whole.
std::string removeTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key);
// Replaces a key above the first header (all lines of its value, an inline comment too) with
// key_line, or inserts key_line just before the first header (at the end without one).
std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key,
                                     std::string_view key_line);
void replaceTOMLTopLevelFieldInto(std::string& out, std::string_view text, std::string_view key,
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
