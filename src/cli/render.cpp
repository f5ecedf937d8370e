// Terminal rendering helpers of the command line: palette, colour helpers, tool cards, diff cards,
// the receipt text and the shared styles of the chat.
#include "cli/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/textsink.h"
#include "base/format.h"
#include "base/json.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tool/tool.h"
#include "tui/style.h"

namespace kestovan::cli {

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

// Appends the placeholder shown for a control character or an undecodable byte.
void appendPlaceholder(std::string& out, char32_t cp) {
  if (cp < 0x20) {
    base::AppendRune(out, 0x2400 + cp);
  } else if (cp == 0x7f) {
    base::AppendRune(out, 0x2421);
  } else {
    base::AppendRune(out, 0xfffd);
  }
}

// The first string (or other non-null scalar) among the keys of a tool call's arguments that
// names what the call works on.
std::string primaryArgument(std::string_view args_json) {
  static constexpr std::array<std::string_view, 7> kKeys{"command", "path", "file_path", "pattern",
                                                         "query",   "url",  "name"};
  if (base::TrimSpace(args_json).empty()) return "";
  auto parsed = base::ParseJson(args_json);
  if (parsed && parsed->is_object()) {
    for (std::string_view key : kKeys) {
      auto it = parsed->find(key);
      if (it == parsed->end() || it->is_null()) continue;
      if (it->is_string()) return it->get<std::string>();
      return base::CompactJson(*it);
    }
    if (parsed->empty()) return "";
  }
  return agent::CompactArgs(args_json);
}

// One line: line breaks of a multi-line argument shown as blanks.
std::string oneLine(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// The path of a "diff --git a/x b/y" or "+++ b/y" header is in the card head already.
bool diffFileHeader(std::string_view line) {
  return line.starts_with("diff --git ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
         line.starts_with("index ") || line.starts_with("new file mode") ||
         line.starts_with("deleted file mode");
}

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

std::string sanitizeOutsideText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t cp = base::DecodeRune(s, i, size);
    const bool invalid = cp == 0xfffd && size == 1;
    if (invalid || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      appendPlaceholder(out, invalid ? char32_t{0xfffd} : cp);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string sanitizeOutsideLine(std::string_view s) {
  std::string out = sanitizeOutsideText(s);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

std::string_view trimTrailingLineFeeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::string boxed(const std::vector<std::string>& lines) {
  int inner = 0;
  for (const std::string& l : lines) inner = std::max(inner, tui::Width(l));
  std::string rule;
  for (int i = 0; i < inner + 2; ++i) rule += "─";
  std::string out = accent("╭" + rule + "╮") + "\n";
  for (const std::string& l : lines) {
    out += accent("│") + " " + tui::PadRight(l, inner) + " " + accent("│") + "\n";
  }
  out += accent("╰" + rule + "╯");
  return out;
}

// ---- Markdown ----------------------------------------------------------------------------------

std::string mdRenderer::Render(std::string_view markdown) const {
  if (base::TrimSpace(markdown).empty()) return "";
  std::string expanded;
  expanded.reserve(markdown.size());
  for (const std::string& line : tui::SplitLines(markdown)) {
    expanded += expandTabs(line);
    expanded += '\n';
  }
  expanded.pop_back();
  return tui::WordWrap(expanded, std::max(width_, 1));
}

mdRenderer newMarkdownRenderer(int wrap_width) { return mdRenderer(wrap_width); }

// ---- Tool cards and rows -----------------------------------------------------------------------

std::string toolDisplayName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"bash", "Bash"},
      {"bash_output", "BashOutput"},
      {"read_file", "Read"},
      {"write_file", "Write"},
      {"edit_file", "Edit"},
      {"multi_edit", "MultiEdit"},
      {"glob", "Glob"},
      {"grep", "Grep"},
      {"ls", "List"},
      {"web_fetch", "Fetch"},
      {"web_search", "Search"},
      {"todo_write", "Todo"},
      {"use_capability", "MCP"},
      {"task", "Task"},
  }};
  for (const auto& [tool, shown] : kNames) {
    if (tool == name) return std::string(shown);
  }
  // MCP tools arrive as "mcp__server__tool".
  if (auto mcp = tool::SplitMCPName(name)) return fmt::format("{} · {}", mcp->Server, mcp->Tool);
  // Other names: words separated by "_" written in camel case ("move_file" → "MoveFile").
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out.empty() ? std::string(name) : out;
}

std::string toolCard(std::string_view name, std::string_view args_json, int width) {
  std::string line = "  " + accent("●") + " " + bold(sanitizeOutsideText(toolDisplayName(name)));
  const std::string primary = oneLine(sanitizeOutsideText(primaryArgument(args_json)));
  if (!base::TrimSpace(primary).empty()) line += " " + expandTabs(primary);
  return tui::Truncate(line, std::max(width, 1), "…");
}

std::string connectorBlock(const std::vector<std::string>& rows) {
  if (rows.empty()) return "";
  std::string out = dim("  ⎿  ") + rows[0];
  for (size_t i = 1; i < rows.size(); ++i) out += "\n     " + rows[i];
  return out;
}

std::string clampPlain(std::string_view line, int width) {
  return tui::Truncate(expandTabs(line), std::max(width, 1));
}

std::string expandTabs(std::string_view line) { return tui::ExpandTabs(line, 4); }

std::vector<std::string> diffBlock(std::string_view tool, std::string_view args_json,
                                   std::string_view diff, int64_t added, int64_t removed, int width,
                                   int max_lines) {
  if (base::TrimSpace(diff).empty()) return {};
  std::string path;
  if (auto parsed = base::ParseJson(args_json); parsed && parsed->is_object()) {
    for (std::string_view key : {"path", "file_path"}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string()) {
        path = it->get<std::string>();
        break;
      }
    }
  }
  const int w = std::max(width, 1);
  std::string head = "  " + accent("●") + " " + bold(sanitizeOutsideText(toolDisplayName(tool)));
  if (!path.empty()) head += " " + oneLine(sanitizeOutsideText(path));
  head += "  " + green(fmt::format("+{}", added)) + " " + red(fmt::format("-{}", removed));
  std::vector<std::string> out{tui::Truncate(head, w, "…")};

  const std::string_view body = trimTrailingLineFeeds(diff);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= body.size();) {
    size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!diffFileHeader(line) && line != "\\ No newline at end of file") lines.push_back(line);
    at = nl + 1;
  }
  const size_t shown =
      max_lines > 0 ? std::min(lines.size(), static_cast<size_t>(max_lines)) : lines.size();
  const int row_width = std::max(w - 5, 1);
  for (size_t i = 0; i < shown; ++i) {
    const std::string row = clampPlain(sanitizeOutsideText(lines[i]), row_width);
    std::string drawn;
    if (lines[i].starts_with("@@")) {
      drawn = dim(row);
    } else if (lines[i].starts_with('+')) {
      drawn = green(row);
    } else if (lines[i].starts_with('-')) {
      drawn = red(row);
    } else {
      drawn = row;
    }
    out.push_back((i == 0 ? dim("  ⎿  ") : std::string("     ")) + drawn);
  }
  if (shown < lines.size()) {
    const std::string more = control::fillCatalogueText(i18n::Current()->DiffFoldedFmt,
                                                        {std::to_string(lines.size() - shown)});
    out.push_back((shown == 0 ? dim("  ⎿  ") : std::string("     ")) + dim(more));
  }
  return out;
}

std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics) {
  return agent::FormatUsageLine(usage, pricing, diagnostics);
}

// ---- Choice rows -------------------------------------------------------------------------------

std::string rowLine(bool selected, int number, std::string_view hint, std::string_view label,
                    bool highlighted) {
  const std::string text = fmt::format("{}. {}{}", number, hint, label);
  if (selected) return accent("❯ ") + (colorEnabled() ? bold(text) : text);
  if (highlighted) return "  " + yellow(text);
  return "  " + dim(text);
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

std::string footerValue(std::string_view text) { return colorText(palette().muted, text); }

std::string footerMetric(std::string_view label, std::string_view value) {
  if (base::TrimSpace(value).empty()) return "";
  return colorText(palette().faint, label) + " " + std::string(value);
}

}  // namespace kestovan::cli
