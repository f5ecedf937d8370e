#include "cli/theme.h"

#include <mutex>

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

}  // namespace kestovan::cli
