// Tool cards, diff cards, the connector and boxes.
#include "cli/cards.h"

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
#include "cli/render.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tool/tool.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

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

}  // namespace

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

}  // namespace kestovan::cli
