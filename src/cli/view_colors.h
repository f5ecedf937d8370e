// The palette roles and raw colour escapes the tool cards and the diff view draw with, in one
// place; they forward to the current theme (theme.h).
#pragma once

#include <string>
#include <string_view>

#include "cli/theme.h"

namespace kestovan::cli::viewcolor {

// The full reset that ends every styled span.
inline constexpr std::string_view kReset = "\x1b[0m";

// The escape that sets the colour as foreground or background: 24-bit from the hex value on a
// true-colour terminal (when it parses), the 256-colour index otherwise. It does not look at
// whether colour is on; callers do.
std::string fg(const cliColor& c);
std::string bg(const cliColor& c);

cliColor toolRead();
cliColor toolProc();
cliColor err();
cliColor diffAddBG();
cliColor diffDelBG();

// Whether the current theme is the light one (the diff view's highlighter style follows it).
bool lightTheme();

}  // namespace kestovan::cli::viewcolor
