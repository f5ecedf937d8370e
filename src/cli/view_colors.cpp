/*
 * Nothing is cached here: each colour role and the light-theme test read palette() again on every
 * call, and the escapes are built from the colour passed in.
 */
#include "cli/view_colors.h"

#include <string>

#include "cli/theme.h"

namespace kestovan::cli::viewcolor {

std::string fg(const cliColor& c) { return fgSGR(c); }
std::string bg(const cliColor& c) { return bgSGR(c); }

cliColor toolRead() { return palette().toolRead; }
cliColor toolProc() { return palette().toolProc; }
cliColor err() { return palette().err; }
cliColor diffAddBG() { return palette().diffAddBG; }
cliColor diffDelBG() { return palette().diffDelBG; }

bool lightTheme() { return palette().name == "light"; }

}  // namespace kestovan::cli::viewcolor
