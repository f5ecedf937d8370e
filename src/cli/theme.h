// The process-wide terminal theme of the command line: mode ("dark", "light" or "auto"), style
// (a named style or "") and the composer cursor shape ("block", "underline" or "bar"). Set once
// by the dispatcher before a handler runs; read by the code that renders styled output. Beside it
// the palette, the colouring functions and the shared styles of the chat.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tui/style.h"

namespace kestovan::cli {

struct CLITheme {
  std::string mode = "auto";
  std::string style;
  std::string cursor_shape = "bar";
  bool probe = false;  // whether an "auto" mode may ask the terminal for its background
};

// A copy of the current theme.
CLITheme currentCLITheme();
// Sets mode and style; KESTOVAN_THEME ("dark", "light", "auto") and KESTOVAN_THEME_STYLE, when
// set, take their place.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style);
void setCLICursorShape(std::string_view shape);
// Runs fn with the terminal probe allowed, restoring the previous setting afterwards.
void withTerminalProbe(const std::function<void()>& fn);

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

}  // namespace kestovan::cli
