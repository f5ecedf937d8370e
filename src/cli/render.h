// Terminal rendering helpers of the command line: the palette and colour helpers, the Markdown
// renderer of answers, tool cards and the connector under them, the status footer's pieces and
// the shared styles of the chat. Outside text (answers, reasoning, tool output, error texts)
// passes sanitizeOutsideText before it is drawn, so that only our own code writes escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "provider/types.h"
#include "tui/style.h"

namespace kestovan::cli {

// ---- Palette and colour helpers ----------------------------------------------------------------

using cliColor = tui::Color;

struct cliPalette {
  cliColor accent, muted, faint, success, warning, danger, info, border;
  cliColor warn;  // the same as warning
};
// The current palette.
const cliPalette& palette();

// Whether colour output is on (the detected profile offers at least 16 colours).
bool colorEnabled();

// The text in the palette colour (or bold) followed by a reset; unchanged without colour.
std::string accent(std::string_view s);
std::string dim(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string red(std::string_view s);
std::string bold(std::string_view s);
// The text in any palette colour followed by a reset; unchanged without colour.
std::string colorText(const cliColor& c, std::string_view s);
// A text style in that palette colour.
tui::Style themeStyle(const cliColor& c);

// Outside text as shown: C0 controls other than LF and TAB, DEL, C1 controls and bytes that are
// not UTF-8 become visible placeholders (the control pictures U+2400.., U+2421 for DEL, U+FFFD).
std::string sanitizeOutsideText(std::string_view s);
// The same on one line: line feeds and tabs as blanks.
std::string sanitizeOutsideLine(std::string_view s);

// The text without the line feeds at its end.
std::string_view trimTrailingLineFeeds(std::string_view s);

// A rounded box in the accent colour around the lines, as wide as the widest line plus one space
// on each side.
std::string boxed(const std::vector<std::string>& lines);

// ---- Markdown ----------------------------------------------------------------------------------

// The Markdown of an answer as terminal text wrapped at the width; "" for blank input.
class mdRenderer {
 public:
  explicit mdRenderer(int wrap_width) : width_(wrap_width) {}
  std::string Render(std::string_view markdown) const;

 private:
  int width_;
};
mdRenderer newMarkdownRenderer(int wrap_width);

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
// The turn receipt text ("" when there is nothing to show).
std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics);

// ---- Choice rows -------------------------------------------------------------------------------

// One numbered choice row of a prompt or picker: a two-column marker ("❯ " in the accent colour
// when selected, two blanks otherwise) and "<number>. <hint><label>". The selected row is bold
// when the terminal has colour; another row is in the warning colour when highlighted, else
// dimmed.
std::string rowLine(bool selected, int number, std::string_view hint, std::string_view label,
                    bool highlighted);

// ---- Styles of the chat ------------------------------------------------------------------------

struct cliStyles {
  tui::Style composerBox;  // rules above and below in the accent colour, padding 1 on the left
  tui::Style bannerBox;    // the same shape and colour
  tui::Style todoPanel;    // a rule above in the border colour, padding 1 on the left
  tui::Style status;       // the faint colour
  tui::Style working;      // the faint colour
  tui::Style selection;    // reverse video
  tui::Style scrollThumb;
  tui::Style scrollTrack;
  tui::Style panel;  // manager panels
};
// Rebuilt from the active palette by refreshCLIStyles (at start, after a theme change).
const cliStyles& styles();
void refreshCLIStyles();

// Bold, no vertical padding, one column of padding left and right, with the two colours when the
// terminal has colour.
tui::Style modeTagStyle(const cliColor& background, const cliColor& text);
// The style with its border drawn in the colour (unchanged without colour).
tui::Style withThemeBorderFG(tui::Style s, const cliColor& c);

// The text in the muted colour when there is colour.
std::string footerValue(std::string_view text);
// The label in the footer label colour, a blank and the value; "" when the value is blank.
std::string footerMetric(std::string_view label, std::string_view value);

}  // namespace kestovan::cli
