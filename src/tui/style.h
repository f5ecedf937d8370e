// Styling of terminal text: colours in the terminal's colour profile, SGR styles, and the
// operations on styled lines that count display columns (grapheme clusters; SGR and OSC escape
// sequences take no column and are kept intact): width, cut, pad, word wrap, hard wrap, and
// restyling a span of columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::tui {

// What the terminal shows: no colour, the 16 ANSI colours, the xterm 256 colours or 24-bit colour.
enum class ColorProfile { kNone = 0, kANSI16 = 1, kANSI256 = 2, kTrueColor = 3 };

// The profile detected from the environment (NO_COLOR, COLORTERM, TERM) and whether fd is a
// terminal.
ColorProfile DetectColorProfile(int fd);
// The process-wide profile the renderers use: the one set with SetColorProfile, else the one
// detected on standard output at first use.
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);

// A colour given as "#rrggbb" with the xterm-256 index used when 24-bit colour is not available.
// An empty hex is no colour.
struct Color {
  std::string hex;
  int xterm = -1;

  bool empty() const { return hex.empty() && xterm < 0; }
  bool operator==(const Color&) const = default;
};

// The SGR parameters of the colour as foreground or background in the profile ("38;2;r;g;b",
// "38;5;n", the nearest of the 16 colours, or "" without colour).
std::string ColorSGR(const Color& c, bool background, ColorProfile profile);

enum class BorderSide : unsigned { kNone = 0, kTop = 1, kBottom = 2, kLeft = 4, kRight = 8 };

// A text style. Render applies it to a (possibly multi-line) text: every line gets the SGR
// prefix and a reset; padding and width fill with styled blanks; a border of single-line box
// characters is drawn on the chosen sides in border_fg. Without colour (profile kNone) colours are
// left out, bold and faint and reverse are kept.
struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  int padding_left = 0;
  int padding_right = 0;
  int width = 0;      // >0: each line padded (and word-wrapped) to this many columns, padding incl.
  int max_width = 0;  // >0: each line cut to this many columns after everything else
  unsigned border = 0;  // BorderSide bits
  Color border_fg;

  // The SGR sequence that starts the style ("" when it sets nothing).
  std::string Prefix() const;
  std::string Render(std::string_view text) const;
};

// ---- Operations on styled lines ----------------------------------------------------------------
//
// An escape sequence left unterminated at the end of a line takes no column, and the operations
// that write a new line (Truncate, PadRight, the wraps, ExpandTabs, RestyleColumns) leave it out:
// on a terminal it would swallow the padding, reset or row written after it.

// The text without the unterminated escape sequences at its end: on a terminal they would swallow
// whatever is written after them (padding, a reset, the next row).
std::string_view WithoutOpenEscape(std::string_view s);

// The text without its escape sequences (SGR, other CSI, OSC up to BEL or ST).
std::string StripAnsi(std::string_view s);
// Display columns of a line (escape sequences take none). For a multi-line text, the widest line.
int Width(std::string_view s);
// The first `width` columns of the line, escape sequences kept (a cluster that would straddle the
// cut is dropped), followed by a reset when any SGR was cut off open; then `tail` when the line
// was cut. The tail's width counts into `width`.
std::string Truncate(std::string_view line, int width, std::string_view tail = "");
// The line padded with spaces on the right to `width` columns (unchanged when wider).
std::string PadRight(std::string_view line, int width);
// Each line of the text word-wrapped at `width` columns: breaks at spaces, a word longer than the
// width is broken; spaces at a break are dropped; SGR state is carried onto the next row.
std::string WordWrap(std::string_view text, int width);
// Each line cut into rows of exactly `width` columns (the last may be shorter), escape sequences
// intact, spaces kept; SGR state is carried onto the next row.
std::string HardWrap(std::string_view text, int width);
// HardWrap, except that a row begun by a break the width forced starts at its first character
// that is not a blank: the blanks at such a break are dropped (none at a line feed), and blanks
// at the end of a line make no row of their own.
std::string HardWrapTrimmed(std::string_view text, int width);
// Tabs replaced by spaces up to the next multiple of `tab` columns.
std::string ExpandTabs(std::string_view line, int tab = 4);
// The line with display columns [start, end) drawn in `style` (its prefix after the SGR state at
// start, the original state restored at end); the text itself is unchanged.
std::string RestyleColumns(std::string_view line, int start, int end, const Style& style);
// Lines side by side, aligned at the top: row i is left[i] padded to the widest left line, then
// right[i].
std::string JoinHorizontal(std::string_view left, std::string_view right);

// Splits at "\n" (an empty text is one empty line).
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace kestovan::tui
