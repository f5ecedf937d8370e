#include "cli/theme.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::cli {

namespace {

std::mutex theme_mu;
CLITheme theme_current;

}  // namespace

CLITheme currentCLITheme() {
  std::lock_guard lock(theme_mu);
  return theme_current;
}

void configureCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  std::string env_mode = base::LowerTrimmed(base::env::Get("KESTOVAN_THEME"));
  std::string env_style = base::Trimmed(base::env::Get("KESTOVAN_THEME_STYLE"));
  std::string chosen(mode);
  if (env_mode == "dark" || env_mode == "light" || env_mode == "auto") chosen = env_mode;
  if (chosen != "dark" && chosen != "light") chosen = "auto";
  std::lock_guard lock(theme_mu);
  theme_current.mode = chosen;
  theme_current.style = env_style.empty() ? std::string(style) : env_style;
}

void setCLICursorShape(std::string_view shape) {
  std::lock_guard lock(theme_mu);
  theme_current.cursor_shape = shape.empty() ? "bar" : std::string(shape);
}

void withTerminalProbe(const std::function<void()>& fn) {
  bool previous = false;
  {
    std::lock_guard lock(theme_mu);
    previous = theme_current.probe;
    theme_current.probe = true;
  }
  fn();
  std::lock_guard lock(theme_mu);
  theme_current.probe = previous;
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// A dark-theme palette: every colour with the nearest xterm-256 index for terminals without
// 24-bit colour.
const cliPalette kDarkPalette{
    .accent = {"#7aa2f7", 111},
    .muted = {"#a9b1d6", 146},
    .faint = {"#6b7089", 60},
    .success = {"#9ece6a", 149},
    .warning = {"#e0af68", 179},
    .danger = {"#f7768e", 211},
    .info = {"#7dcfff", 117},
    .border = {"#3b4261", 238},
    .warn = {"#e0af68", 179},
};

cliStyles buildStyles(const cliPalette& p) {
  cliStyles s;
  const auto top_bottom = static_cast<unsigned>(tui::BorderSide::kTop) |
                          static_cast<unsigned>(tui::BorderSide::kBottom);
  s.composerBox.border = top_bottom;
  s.composerBox.border_fg = p.accent;
  s.composerBox.padding_left = 1;
  s.bannerBox = s.composerBox;
  s.todoPanel.border = static_cast<unsigned>(tui::BorderSide::kTop);
  s.todoPanel.border_fg = p.border;
  s.todoPanel.padding_left = 1;
  s.status.fg = p.faint;
  s.working.fg = p.faint;
  s.selection.reverse = true;
  s.scrollThumb.fg = p.muted;
  s.scrollTrack.fg = p.border;
  s.panel.border = top_bottom | static_cast<unsigned>(tui::BorderSide::kLeft) |
                   static_cast<unsigned>(tui::BorderSide::kRight);
  s.panel.border_fg = p.border;
  s.panel.padding_left = 1;
  s.panel.padding_right = 1;
  return s;
}

cliStyles& mutableStyles() {
  static cliStyles s = buildStyles(palette());
  return s;
}

}  // namespace

// ---- Palette and colour helpers ----------------------------------------------------------------

const cliPalette& palette() { return kDarkPalette; }

bool colorEnabled() { return tui::CurrentColorProfile() >= tui::ColorProfile::kANSI16; }

std::string colorText(const cliColor& c, std::string_view s) {
  const tui::ColorProfile profile = tui::CurrentColorProfile();
  if (profile < tui::ColorProfile::kANSI16) return std::string(s);
  const std::string sgr = tui::ColorSGR(c, false, profile);
  if (sgr.empty()) return std::string(s);
  return fmt::format("\x1b[{}m{}{}", sgr, s, kReset);
}

std::string accent(std::string_view s) { return colorText(palette().accent, s); }
std::string dim(std::string_view s) { return colorText(palette().faint, s); }
std::string green(std::string_view s) { return colorText(palette().success, s); }
std::string yellow(std::string_view s) { return colorText(palette().warning, s); }
std::string red(std::string_view s) { return colorText(palette().danger, s); }
std::string bold(std::string_view s) {
  if (!colorEnabled()) return std::string(s);
  return fmt::format("\x1b[1m{}{}", s, kReset);
}

tui::Style themeStyle(const cliColor& c) {
  tui::Style s;
  s.fg = c;
  return s;
}

// ---- Styles of the chat ------------------------------------------------------------------------

// Built and rebuilt on one thread at a time: at start-up before the chat runs, then on the chat's
// update thread after a theme change; readers are on that thread too.
const cliStyles& styles() { return mutableStyles(); }

void refreshCLIStyles() { mutableStyles() = buildStyles(palette()); }

tui::Style modeTagStyle(const cliColor& background, const cliColor& text) {
  tui::Style s;
  s.bold = true;
  s.padding_left = 1;
  s.padding_right = 1;
  if (colorEnabled()) {
    s.bg = background;
    s.fg = text;
  }
  return s;
}

tui::Style withThemeBorderFG(tui::Style s, const cliColor& c) {
  if (colorEnabled()) s.border_fg = c;
  return s;
}

}  // namespace kestovan::cli
