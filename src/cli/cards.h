// Tool cards, the connector under them, boxes and the small text helpers of the chat's views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// A rounded box in the accent colour around the lines, as wide as the widest line plus one space
// on each side.
std::string boxed(const std::vector<std::string>& lines);

// ---- Tool cards and rows -----------------------------------------------------------------------

// The name shown for a tool.
std::string toolDisplayName(std::string_view name);
// One tool card line: a status dot, the tool's display name and its primary argument (from the
// arguments JSON), cut to the width.
std::string toolCard(std::string_view name, std::string_view args_json, int width);
// "" for no rows; else the first row behind the dimmed "  ⎿  ", the others behind five spaces.
std::string connectorBlock(const std::vector<std::string>& rows);
// Tabs expanded, cut to at most max(width, 1) columns.
std::string clampPlain(std::string_view line, int width);
// Tabs replaced by spaces up to the next multiple of 4 columns.
std::string expandTabs(std::string_view line);
// Nothing for an empty diff; otherwise the edit card lines: the card head with the file path
// (the "path" of the arguments), the +/- stat, then at most max_lines diff lines (0: all).
std::vector<std::string> diffBlock(std::string_view tool, std::string_view args_json,
                                   std::string_view diff, int64_t added, int64_t removed, int width,
                                   int max_lines);
}  // namespace kestovan::cli
