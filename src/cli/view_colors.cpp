#include "cli/view_colors.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>

#include "cli/theme.h"
#include "tui/style.h"

namespace kestovan::cli::viewcolor {

namespace {

// "#rrggbb" (the "#" optional) as three bytes.
bool parseHex(std::string_view hex, int rgb[3]) {
  if (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  for (int i = 0; i < 3; ++i) {
    const char* first = hex.data() + 2 * i;
    auto [end, ec] = std::from_chars(first, first + 2, rgb[i], 16);
    if (ec != std::errc() || end != first + 2) return false;
  }
  return true;
}

std::string sgr(const cliColor& c, int base) {
  int rgb[3];
  if (tui::CurrentColorProfile() == tui::ColorProfile::kTrueColor && parseHex(c.hex, rgb)) {
    return fmt::format("\x1b[{};2;{};{};{}m", base, rgb[0], rgb[1], rgb[2]);
  }
  return fmt::format("\x1b[{};5;{}m", base, c.xterm < 0 ? 0 : c.xterm);
}

}  // namespace

std::string fg(const cliColor& c) { return sgr(c, 38); }
std::string bg(const cliColor& c) { return sgr(c, 48); }

cliColor toolRead() { return {"#56b6c2", 80}; }
cliColor toolProc() { return {"#c678dd", 176}; }
cliColor err() { return palette().danger; }
cliColor diffAddBG() { return {"#14351d", 22}; }
cliColor diffDelBG() { return {"#3a1619", 52}; }

bool lightTheme() { return currentCLITheme().mode == "light"; }

}  // namespace kestovan::cli::viewcolor
