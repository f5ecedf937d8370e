#include "cli/chat_theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/theme.h"
#include "cli/tokenize_args.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "textutil/cellwidth.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

bool isModeWord(std::string_view w) { return w == "auto" || w == "dark" || w == "light"; }

// The latest theme choice waiting to be saved. Each save takes the edit lock first and then the
// latest choice, so quick switches saved by overlapping commands leave the last one in the file.
struct themeChoice {
  std::string theme;
  std::string style;
};
std::mutex pending_mu;
std::optional<themeChoice>& pendingChoice() {
  static std::optional<themeChoice> choice;
  return choice;
}

void saveThemeChoice(const base::Context& ctx, const std::string& path) {
  auto release = config::LockUserConfigEdits(ctx);
  if (!release) {
    base::log::Warn("theme: failed to persist", {{"path", path}, {"err", release.error()}});
    return;
  }
  std::optional<themeChoice> choice;
  {
    std::lock_guard lock(pending_mu);
    choice = std::exchange(pendingChoice(), std::nullopt);
  }
  if (!choice) return;  // a later command saved it already
  config::Config cfg = config::LoadForEditWithoutCredentials(path);
  base::Error err = config::SetUIAppearance(cfg, choice->theme, choice->style);
  if (!err) err = config::SaveTo(ctx, &cfg, path);
  if (err) base::log::Warn("theme: failed to persist", {{"path", path}, {"err", err}});
}

// An SGR sequence (CSI ... "m") at the start of s: its length, else 0.
size_t sgrLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b' || s[1] != '[') return 0;
  for (size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 0x40 && c <= 0x7e) return c == 'm' ? i + 1 : 0;
  }
  return 0;
}

// Any escape sequence at the start of s (CSI, OSC up to BEL or ST, or ESC and one byte): its
// length; an unterminated one runs to the end.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {
    size_t i = 2;
    while (i < s.size() && (s[i] < 0x40 || s[i] > 0x7e)) ++i;
    return std::min(i + 1, s.size());
  }
  if (s[1] == ']') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

bool isReset(std::string_view sgr) { return sgr == "\x1b[0m" || sgr == "\x1b[m"; }

// The line without its first `cells` display cells, led by the SGR sequences in force where the
// cut falls (those since the last full reset), so the rest keeps its look. Other escape
// sequences before the cut (OSC hyperlinks, copy markers) belong to the part cut off and are
// dropped whole. A wide character straddling the cut is dropped too.
std::string dropCells(std::string_view line, int cells) {
  std::string state;
  size_t i = 0;
  int skipped = 0;
  while (i < line.size() && skipped < cells) {
    if (line[i] == '\x1b') {
      const size_t n = escapeLength(line.substr(i));
      if (const std::string_view seq = line.substr(i, n); sgrLength(seq) == n) {
        if (isReset(seq)) {
          state.clear();
        } else {
          state.append(seq);
        }
      }
      i += n;
      continue;
    }
    size_t end = line.find('\x1b', i);
    if (end == std::string_view::npos) end = line.size();
    size_t pos = i;
    textutil::ForEachCluster(line.substr(i, end - i), [&](std::string_view cluster, int w) {
      if (skipped >= cells) return false;
      skipped += w;
      pos += cluster.size();
      return true;
    });
    i = pos;
  }
  return state + std::string(line.substr(std::min(i, line.size())));
}

}  // namespace

// ---- The command -------------------------------------------------------------------------------

void refreshRuntimeTheme(chatTUI& m) {
  m.spinner.SetStyle(themeStyle(palette().accent));
  m.applyTextareaTheme();
}

tui::Cmd persistTheme(std::string_view word, const cliPalette& now) {
  const std::string path = paths::UserConfigPath();
  if (path.empty()) return {};
  themeChoice choice = isModeWord(word) ? themeChoice{std::string(word), now.style}
                                        : themeChoice{now.name, std::string(word)};
  {
    std::lock_guard lock(pending_mu);
    pendingChoice() = std::move(choice);
  }
  // The edit lock may be held by another process for up to its 5 s wait: off the update thread.
  return tui::Cmd::Func([path](const base::Context& ctx) -> tui::Msg {
    saveThemeChoice(ctx, path);
    return {};
  });
}

tui::Cmd runThemeSubcommand(chatTUI& m, std::string_view line) {
  const auto texts = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    m.notice(fmt::format("{}\n{}\n{}", texts->ThemeHeader, describeCLIThemes(), texts->ThemeHint));
    return {};
  }
  const std::string word = base::ToLowerUnicode(words[1]);
  const cliPalette old_theme = cliTheme();
  cliPalette new_theme;
  if (isModeWord(word)) {
    new_theme = setCLIThemeMode(word);
  } else if (auto switched = setCLIThemeStyle(word)) {
    new_theme = std::move(*switched);
  } else {
    m.notice(control::fillCatalogueText(texts->ThemeUnknownFmt, {word}) + "\n" +
             describeCLIThemes());
    return {};
  }
  refreshRuntimeTheme(m);
  m.notice(control::fillCatalogueText(texts->ThemeChangedFmt, {new_theme.name, new_theme.style}));
  tui::Cmd save = persistTheme(word, new_theme);
  return tui::Cmd::Batch({std::move(save), startThemeSweep(m, old_theme, new_theme)});
}

// ---- The sweep ---------------------------------------------------------------------------------

tui::Cmd themeSweepTick() {
  return tui::Tick(std::chrono::milliseconds(16),
                   [](base::Time) -> tui::Msg { return themeSweepTickMsg{}; });
}

std::string padCells(std::string_view text, int cells) { return tui::PadRight(text, cells); }

std::string frameWithTheme(chatTUI& m, const cliPalette& p) {
  std::shared_ptr<cli::themeSweep> running = std::move(m.themeSweep);
  m.themeSweep.reset();
  std::string frame;
  {
    withThemeOverride theme(p);
    frame = m.View().content;
  }
  m.themeSweep = std::move(running);
  return frame;
}

tui::Cmd startThemeSweep(chatTUI& m, const cliPalette& old_theme, const cliPalette& new_theme) {
  if (!colorEnabled() || m.width < 24 || m.state == stateRunning) return {};
  if (old_theme.name == new_theme.name && old_theme.style == new_theme.style) return {};
  std::vector<std::string> before = tui::SplitLines(frameWithTheme(m, old_theme));
  std::vector<std::string> after = tui::SplitLines(frameWithTheme(m, new_theme));
  if (before.size() != after.size()) return {};
  auto sweep = std::make_shared<cli::themeSweep>();
  sweep->before = std::move(before);
  sweep->after = std::move(after);
  sweep->step = std::max(1, m.width / 18);
  sweep->col = sweep->step;
  sweep->width = m.width;
  m.themeSweep = std::move(sweep);
  return themeSweepTick();
}

std::string themeSweep::composeRow(std::string_view new_line, std::string_view old_line) const {
  const int b = std::clamp(col, 0, std::max(width, 0));
  std::string row = padCells(tui::Truncate(new_line, b), b);
  if (b == width) return row;
  const int rest = width - b;
  row += padCells(tui::Truncate(dropCells(old_line, b), rest), rest);
  return row;
}

std::string themeSweep::render() const {
  std::string out;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i > 0) out += '\n';
    out += composeRow(after[i], i < before.size() ? std::string_view(before[i]) : "");
  }
  return out;
}

}  // namespace kestovan::cli
