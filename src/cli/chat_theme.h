// "/theme" in the chat: switching the palette, saving the choice in the user configuration, and
// the sweep that brings the new look in column band by column band.
#pragma once

#include <string>
#include <string_view>

#include "cli/chat_tui.h"
#include "cli/theme.h"
#include "tui/tui.h"

namespace kestovan::cli {

// The "/theme" command line: without an argument the theme list; "auto", "light", "dark" or a
// style name switches (notice, saved, swept in); an unknown word gets the notice and the list.
tui::Cmd runThemeSubcommand(chatTUI& m, std::string_view line);
// Saves the switch to the user configuration off the update thread: word is "auto", "dark",
// "light" (kept as the mode, with now's style) or a style (now's mode with it). None without a
// user configuration path. Failures are logged ("theme: failed to persist").
tui::Cmd persistTheme(std::string_view word, const cliPalette& now);
// The theme-dependent styles held by the chat model itself: the spinner and the composer.
void refreshRuntimeTheme(chatTUI& m);

// The sweep from old to new, when colour is on, the chat at least 24 cells wide, no turn running
// and the palettes differ; sets m.themeSweep and returns its first tick, else none.
tui::Cmd startThemeSweep(chatTUI& m, const cliPalette& old_theme, const cliPalette& new_theme);
// The frame the chat shows with the palette as the theme (for this thread only), sweep aside.
std::string frameWithTheme(chatTUI& m, const cliPalette& p);
// The next sweep tick, 16 ms on.
tui::Cmd themeSweepTick();
// The text padded with blanks to `cells` display cells (unchanged when as wide or wider).
std::string padCells(std::string_view text, int cells);

}  // namespace kestovan::cli
