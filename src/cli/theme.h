// The process-wide terminal theme of the command line and everything coloured through it: the
// palette (`cliTheme`: two base palettes, eight named styles), how it is chosen (configuration,
// KESTOVAN_THEME / KESTOVAN_THEME_STYLE, the terminal's background, COLORFGBG), the escape
// sequences and styles derived from it, the fixed mode colours and the composer's cursor shape.
//
// The theme is one immutable snapshot (palette and the styles built from it) behind an atomic
// pointer: a change publishes a new snapshot, so text formatted on any thread sees either the old
// or the new theme whole. Snapshots are interned and never freed, so the references that
// palette() and styles() hand out stay valid on every thread. While the chat renders a frame with
// another palette (frameWithTheme, the theme sweep), that palette overrides the snapshot for the
// rendering thread only (withThemeOverride); other threads keep seeing the current theme.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/completion.h"
#include "tui/style.h"

namespace kestovan::cli {

// ---- Palette -----------------------------------------------------------------------------------

// One palette colour: "#rrggbb" for true-colour terminals, the xterm-256 index for the others.
using cliColor = tui::Color;

struct cliPalette {
  std::string name;   // the mode: "dark" or "light"
  std::string style;  // the style name
  cliColor accent, muted, faint, subtle, success, warn, err, danger, info, secondary, border,
      selection, userBubbleBG, diffAddBG, diffDelBG, toolRead, toolProc;

  bool operator==(const cliPalette&) const = default;
};

// The two base palettes (dark with graphite's accent, light with sandstone's).
const cliPalette& darkCLIPalette();
const cliPalette& lightCLIPalette();

struct cliThemeStyle {
  std::string name;
  std::string mode;  // "dark" or "light"
  cliColor accent;
  std::string description;
};
// The eight named styles in listing order; the first is the fallback.
const std::vector<cliThemeStyle>& cliThemeStyles();
// The style whose name equals the trimmed, lower-cased name.
std::optional<cliThemeStyle> cliThemeStyleByName(std::string_view name);

// Colours that mark the approval mode, the same in every theme.
inline const cliColor modeDefaultColor{"#f59e0b", 214};
inline const cliColor modePlanColor{"#2563eb", 27};
inline const cliColor modeYoloColor{"#e5484d", 167};
inline const cliColor modeShellColor{"#16a34a", 71};
inline const cliColor modeTagLightText{"#ffffff", 231};
inline const cliColor modeTagDarkText{"#111827", 234};

// ---- Styles of the chat ------------------------------------------------------------------------

struct cliStyles {
  tui::Style composerBox;   // rules above and below in the accent colour, padding 1 on the left
  tui::Style overlayPanel;  // built like composerBox: pickers, banners, confirmations
  tui::Style todoPanel;     // a rule above in the border colour, padding 1 on the left
  tui::Style status;        // the status block: faint
  tui::Style working;       // the running line: faint
  tui::Style completionSelected;  // accent, bold
  tui::Style scrollThumb;         // accent
  tui::Style scrollTrack;         // faint
  tui::Style selection;           // reverse video (transcript and composer selections)
  tui::Style panel;               // manager panels: a border in the border colour
};

// ---- The current theme -------------------------------------------------------------------------

// The palette with the styles built from it.
struct cliThemeSnapshot {
  cliPalette palette;
  cliStyles styles;
};

// The theme in force on this thread: the thread's override while one is set, else the current
// snapshot (dark / graphite until configured).
const cliThemeSnapshot& currentThemeSnapshot();
// The palette and the styles of currentThemeSnapshot(); valid for the life of the process.
const cliPalette& cliTheme();
const cliPalette& palette();
const cliStyles& styles();
// The eight style variables of the chat.
inline const tui::Style& composerBoxStyle() { return styles().composerBox; }
inline const tui::Style& overlayPanelStyle() { return styles().overlayPanel; }
inline const tui::Style& todoPanelStyle() { return styles().todoPanel; }
inline const tui::Style& statusBlockStyle() { return styles().status; }
inline const tui::Style& runningLineStyle() { return styles().working; }
inline const tui::Style& completionSelectedStyle() { return styles().completionSelected; }
inline const tui::Style& scrollbarThumbStyle() { return styles().scrollThumb; }
inline const tui::Style& scrollbarTrackStyle() { return styles().scrollTrack; }

// Publishes the palette as the current theme (its styles rebuilt); returns it.
const cliPalette& setCLITheme(const cliPalette& p);
// Rebuilds the styles of the current palette (the theme is published whole, so this only
// re-publishes the same snapshot; kept for the callers that expect it after a change).
void refreshCLIStyles();

// While alive, the palette is the theme of the constructing thread (palette(), styles() and the
// colouring functions); the previous override comes back on destruction, also on unwinding.
class withThemeOverride {
 public:
  explicit withThemeOverride(const cliPalette& p);
  ~withThemeOverride();
  withThemeOverride(const withThemeOverride&) = delete;
  withThemeOverride& operator=(const withThemeOverride&) = delete;

 private:
  const cliThemeSnapshot* saved_;
};

// ---- Choosing the theme ------------------------------------------------------------------------

// "light" or "dark": a mode word, or for "" and "auto" the terminal's background (probe, then
// COLORFGBG).
std::string resolveCLIThemeMode(std::string_view value);
// The last ";" field of COLORFGBG is 7 or 15.
bool colorFGBGLooksLight();
// The base palette of the mode with the style's accent (the mode's default style when the style
// is unknown or of the other mode).
cliPalette buildCLITheme(std::string_view mode, std::string_view style);
// A style word decides mode and style; otherwise the mode is resolved and the style kept when it
// belongs to it.
cliPalette resolveCLIThemeWithStyle(std::string_view mode_or_style, std::string_view style);
// The start-up choice: the configured mode and style, KESTOVAN_THEME and KESTOVAN_THEME_STYLE in
// their place when set.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style);
// The mode with the current style; the new theme.
cliPalette setCLIThemeMode(std::string_view mode);
// A named style (and its mode); none and no change for an unknown name.
std::optional<cliPalette> setCLIThemeStyle(std::string_view name);

// The composer's cursor shape: "bar" (initial), "block" or "underline".
void setCLICursorShape(std::string_view shape);
std::string cliCursorShape();

// ---- The terminal background -------------------------------------------------------------------

struct rgbColor {
  int r = 0, g = 0, b = 0;
  bool operator==(const rgbColor&) const = default;
};
using terminalBackgroundFunc = std::function<std::optional<rgbColor>()>;
// The probe an "auto" mode asks: noTerminalBackground except inside withTerminalProbe.
std::optional<rgbColor> terminalBackgroundProbe();
std::optional<rgbColor> noTerminalBackground();
// Asks the controlling terminal (OSC 11) for its background; none when there is no terminal or
// it does not answer in about 100 ms.
std::optional<rgbColor> queryTerminalBackground();
// Runs fn with queryTerminalBackground as the probe; the previous probe comes back afterwards.
void withTerminalProbe(const std::function<void()>& fn);
// Runs fn with the given probe (tests, and withTerminalProbe).
void withTerminalBackgroundProbe(terminalBackgroundFunc probe, const std::function<void()>& fn);

// The query on one terminal descriptor (theme_probe.cpp): raw mode, OSC 11 followed by a device
// attributes request (whose answer, which terminals give in order, ends the wait early), then the
// saved terminal modes back on every path. A reply that comes after `answer` is read and thrown
// away for up to `drain`, so it never reaches the chat's input.
struct terminalProbeTimings {
  std::chrono::milliseconds answer{100};
  std::chrono::milliseconds drain{100};
  std::function<void()> onAnswerTimeout;  // tests: called when the answer time has run out
};
std::optional<rgbColor> queryTerminalBackgroundOn(int fd, const terminalProbeTimings& timings);
// The colour of an OSC 11 reply ("rgb:" with 1 to 4 hex digits per component) in text, scaled to
// 0-255; none when text holds no complete reply.
std::optional<rgbColor> parseBackgroundReply(std::string_view text);

// ---- Colours and escape sequences --------------------------------------------------------------

// The colour level of standard output, detected once (tests may override it through
// tui::SetColorProfile).
tui::ColorProfile cliColorProfile();
// Colour is on: 16 colours or more.
bool colorEnabled();
inline bool colorOn() { return colorEnabled(); }
bool trueColorTerminal();

// (r, g, b) of "#rrggbb" (one leading "#" optional); none unless all three pairs read.
std::optional<rgbColor> parseHexColor(std::string_view text);
// ESC "[38;2;r;g;bm" on true colour when hex parses, else ESC "[38;5;<xterm>m"; bgSGR with 48.
// Neither looks at whether colour is on.
std::string fgSGR(const cliColor& c);
std::string bgSGR(const cliColor& c);

// prefix + text + ESC "[0m" when colour is on, the text unchanged otherwise.
std::string sgr(std::string_view prefix, std::string_view text);
// The text in the role's colour (or bold, reverse video) followed by a reset; unchanged without
// colour. The reset ends every attribute: these do not nest.
std::string accent(std::string_view s);
std::string dim(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string red(std::string_view s);
std::string bold(std::string_view s);
std::string reverse(std::string_view s);
// The text in any palette colour followed by a reset; unchanged without colour.
std::string colorText(const cliColor& c, std::string_view s);

// The colour as the styling facility takes it (it picks hex or index by the terminal's level).
cliColor themeLipColor(const cliColor& c);
// A plain style without colour, else one with that foreground.
tui::Style themeStyle(const cliColor& c);
// Bold, no vertical padding, one column of padding left and right, with the two colours when the
// terminal has colour.
tui::Style modeTagStyle(const cliColor& background, const cliColor& text);
// The style with its border drawn in the colour (unchanged without colour).
tui::Style withThemeBorderFG(tui::Style s, const cliColor& c);

// ---- The theme list and completion -------------------------------------------------------------

// The "modes:" line and one line per style, the current one marked; no trailing line feed.
std::string describeCLIThemes();
// Completion of "/theme <word>": modes, then styles, by prefix; offset 0 and nothing for a line
// that is not "/theme" with an argument.
control::SlashCompletion themeArgItems(std::string_view line);

}  // namespace kestovan::cli
