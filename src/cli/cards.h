// Tool cards, the connector under them, boxes, width-aware text compaction and the small view
// operations the list and detail views of the chat draw with. Widths are display cells (escape
// sequences count zero, wide characters two); compaction walks the text code point by code point
// and marks a cut with "…" (one cell).
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli/theme.h"

namespace kestovan::cli {

// The lines in a rounded box in the accent colour, as wide as the widest line plus one space on
// each side; every line of the result, the last included, ends with a line feed.
std::string boxed(const std::vector<std::string>& lines);

// ---- Tool cards --------------------------------------------------------------------------------

// The name shown for a tool: the tool part of an MCP name ("mcp__server__tool"), else the display
// name of the built-in table, else the name unchanged.
std::string toolDisplayName(std::string_view name);
// "●" in the colour of the tool's action class (reading, writing, shell, processes; the accent
// for others), or the bare "●" without colour.
std::string toolDot(std::string_view name);
// The display name in bold and, when arg is not empty, the dimmed parentheses around arg cut to
// width − (code points of the display name) − 6 cells.
std::string toolHead(std::string_view name, std::string_view arg, int width);
// The argument worth showing for a call of the tool ("" for undecodable arguments).
std::string toolArg(std::string_view name, std::string_view args_json);
// The string elements of a list joined with ", "; "" for anything else.
std::string argList(const base::Json& value);
// One card line: two spaces, the dot, a space and the head with the tool's argument.
std::string toolCard(std::string_view name, std::string_view args_json, int width);
// "" for no lines; else the first line behind the dimmed "  ⎿  ", the others behind five spaces.
std::string connectorBlock(const std::vector<std::string>& lines);

// ---- Fitting plain lines -----------------------------------------------------------------------

// The text with spaces on the right up to the width (unchanged when already that wide).
std::string padRight(std::string_view text, int width);
// The text with spaces on the right up to n code points, as "%-Ns" pads (unchanged when it has
// that many already): for columns that count code points rather than cells.
std::string padCodePoints(std::string_view text, int n);
// Every tab replaced by spaces up to the next multiple of 4 of a column count that counts code
// points from the start of the text.
std::string expandTabs(std::string_view text);
// expandTabs, then cut to max(width, 1) cells without an ellipsis (escapes are never split).
std::string clampPlain(std::string_view text, int width);

// ---- Text compaction ---------------------------------------------------------------------------

// Runs of white space as single spaces, none at the ends.
std::string oneLineText(std::string_view text);
// Shortened at the end to w cells with "…" (unchanged when w <= 0 or it fits).
std::string compactEnd(std::string_view text, int w);
// Shortened in the middle: the left (w − 1) / 2 cells, "…", the right rest.
std::string compactMiddle(std::string_view text, int w);
// The longest prefix of at most w cells (the prefix measured as a whole at each step).
std::string takeLeftWidth(std::string_view text, int w);
// The longest suffix whose code points' single widths sum to at most w.
std::string takeRightWidth(std::string_view text, int w);
std::u32string reverseRunes(std::u32string_view runes);
// "1 tool", "0 tools", "3 tools".
std::string countText(long long count, std::string_view noun);

// ---- View operations ---------------------------------------------------------------------------

template <typename... Args>
std::string viewHeader(fmt::format_string<Args...> format, Args&&... values) {
  return accent(fmt::format(format, std::forward<Args>(values)...));
}
template <typename... Args>
std::string viewMeta(fmt::format_string<Args...> format, Args&&... values) {
  return dim(fmt::format(format, std::forward<Args>(values)...));
}
// "" for count <= 0, else the dimmed "  +<count> more <noun>".
std::string viewMore(long long count, std::string_view noun);
// 80 for a width below 1.
int viewWidth(int width);
// At least 1.
int viewBudget(int n);
std::string viewSubhead(std::string_view title);
// Two spaces and the text in the accent colour.
std::string viewStatus(std::string_view text);
// Dimmed: two spaces and the text on one line cut to viewWidth(width) − 2 cells.
std::string viewHint(std::string_view text, int width);
// The text on one line, shortened in the middle (a width below 2 counts as 1).
std::string viewCompactPath(std::string_view text, int width);
// The text on one line, shortened at the end (a width below 2 counts as 1).
std::string viewCompactText(std::string_view text, int width);
struct bodyPreview {
  std::string text;
  int hidden = 0;  // lines left out
};
// The body without trailing line feeds, cut to its first `lines` lines when it has more (lines
// <= 0: all).
bodyPreview viewBodyPreview(std::string_view body, int lines);
// Every line shortened at its end to the width (80 for 0 or less).
std::string viewProtectLines(std::string_view text, int width);
// The larger of the width and the text's display width.
int viewPadWidth(std::string_view text, int width);

}  // namespace kestovan::cli
