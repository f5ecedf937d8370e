// The process-wide terminal theme of the command line: mode ("dark", "light" or "auto"), style
// (a named style or "") and the composer cursor shape ("block", "underline" or "bar"). Set once
// by the dispatcher before a handler runs; read by the code that renders styled output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace kestovan::cli
