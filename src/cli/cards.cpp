// Tool cards, the connector, boxes, text compaction and the view operations.
#include "cli/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "cli/view_colors.h"
#include "tool/tool.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

using viewcolor::kReset;
constexpr std::string_view kEllipsis = "…";

enum class actionClass { none, exec, proc, read, write };

struct toolRow {
  std::string_view name;
  std::string_view display;
  std::string_view key;  // the primary argument ("" for none)
  actionClass cls;
};

// The built-in tools: display name, the argument that says what a call works on, and the class
// that colours the card's dot.
constexpr std::array<toolRow, 20> kTools{{
    {"bash", "Bash", "command", actionClass::exec},
    {"bash_output", "Output", "job_id", actionClass::read},
    {"kill_shell", "Kill", "job_id", actionClass::proc},
    {"wait", "Wait", "", actionClass::proc},
    {"read_file", "Read", "path", actionClass::read},
    {"write_file", "Write", "path", actionClass::write},
    {"edit_file", "Update", "path", actionClass::write},
    {"multi_edit", "Update", "path", actionClass::write},
    {"move_file", "Move", "source_path", actionClass::write},
    {"delete_range", "Update", "path", actionClass::write},
    {"delete_symbol", "Update", "name", actionClass::write},
    {"notebook_edit", "Update", "path", actionClass::write},
    {"glob", "Glob", "pattern", actionClass::read},
    {"grep", "Search", "pattern", actionClass::read},
    {"ls", "List", "path", actionClass::read},
    {"web_fetch", "Fetch", "url", actionClass::read},
    {"web_search", "Search", "query", actionClass::read},
    {"complete_step", "Step", "summary", actionClass::none},
    {"task", "Task", "description", actionClass::none},
    {"use_capability", "MCP", "", actionClass::none},
}};

const toolRow* findTool(std::string_view name) {
  for (const toolRow& row : kTools) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The byte length of the code point at s[i] (1 for an invalid byte).
size_t runeLen(std::string_view s, size_t i) {
  size_t n = 0;
  base::DecodeRune(s, i, n);
  return n == 0 ? 1 : n;
}

// A JSON number as shown: cut toward zero to an integer.
std::string integerText(const base::Json& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = std::trunc(v.get<double>());
  if (d == 0) return "0";
  if (std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{:.0f}", d);
}

// A string value trimmed; "" for anything else.
std::string trimmedString(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

}  // namespace

std::string boxed(const std::vector<std::string>& lines) {
  int inner = 0;
  for (const std::string& l : lines) inner = std::max(inner, tui::Width(l));
  std::string rule;
  for (int i = 0; i < inner + 2; ++i) rule += "─";
  std::string out = accent("╭" + rule + "╮") + "\n";
  for (const std::string& l : lines) {
    out += accent("│") + " " + padRight(l, inner) + " " + accent("│") + "\n";
  }
  out += accent("╰" + rule + "╯") + "\n";
  return out;
}

// ---- Tool cards --------------------------------------------------------------------------------

std::string toolDisplayName(std::string_view name) {
  if (auto mcp = tool::SplitMCPName(name)) return mcp->Tool;
  if (const toolRow* row = findTool(name)) return std::string(row->display);
  return std::string(name);
}

std::string toolDot(std::string_view name) {
  if (!colorEnabled()) return "●";
  const cliPalette& p = palette();
  cliColor c = p.accent;
  if (const toolRow* row = tool::SplitMCPName(name) ? nullptr : findTool(name)) {
    switch (row->cls) {
      case actionClass::exec:
        c = p.warn;
        break;
      case actionClass::proc:
        c = viewcolor::toolProc();
        break;
      case actionClass::read:
        c = viewcolor::toolRead();
        break;
      case actionClass::write:
        c = p.success;
        break;
      case actionClass::none:
        break;
    }
  }
  return viewcolor::fg(c) + "●" + std::string(kReset);
}

std::string toolHead(std::string_view name, std::string_view arg, int width) {
  const std::string shown = sanitizeOutsideLine(toolDisplayName(name));
  std::string out = bold(shown);
  if (arg.empty()) return out;
  // The card is one line: line breaks of the argument (a multi-line command) shown as blanks;
  // tabs stay for clampPlain to expand.
  std::string one = sanitizeOutsideText(arg);
  std::replace(one.begin(), one.end(), '\n', ' ');
  const int room = width - static_cast<int>(base::RuneCount(shown)) - 6;
  return out + dim("(") + clampPlain(one, room) + dim(")");
}

std::string argList(const base::Json& value) {
  if (!value.is_array()) return "";
  std::string out;
  for (const base::Json& item : value) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += item.get_ref<const std::string&>();
  }
  return out;
}

std::string toolArg(std::string_view name, std::string_view args_json) {
  auto parsed = base::ParseJson(args_json);
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& obj = *parsed;
  if (name == "wait") {
    auto it = obj.find("job_ids");
    return it == obj.end() ? "" : argList(*it);
  }
  if (name == "use_capability") {
    std::string id = trimmedString(obj, "capability_id");
    return id.empty() ? trimmedString(obj, "action") : id;
  }
  const toolRow* row = findTool(name);
  auto it = obj.find(row ? row->key : std::string_view());
  if (it == obj.end()) return "";
  if (it->is_number()) return integerText(*it);
  if (it->is_array()) return argList(*it);
  if (it->is_string())
    return std::string(base::TrimUnicodeSpace(it->get_ref<const std::string&>()));
  return "";
}

std::string toolCard(std::string_view name, std::string_view args_json, int width) {
  return "  " + toolDot(name) + " " + toolHead(name, toolArg(name, args_json), width);
}

std::string connectorBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string out = dim("  ⎿  ") + lines[0];
  for (size_t i = 1; i < lines.size(); ++i) out += "\n     " + lines[i];
  return out;
}

// ---- Fitting plain lines -----------------------------------------------------------------------

std::string padRight(std::string_view text, int width) { return tui::PadRight(text, width); }

std::string padCodePoints(std::string_view text, int n) {
  std::string out(text);
  const size_t runes = base::RuneCount(text);
  if (n > 0 && runes < static_cast<size_t>(n)) out.append(static_cast<size_t>(n) - runes, ' ');
  return out;
}

std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t col = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = runeLen(text, i);
    if (text[i] == '\t') {
      const size_t spaces = 4 - col % 4;
      out.append(spaces, ' ');
      col += spaces;
    } else {
      out.append(text.substr(i, n));
      ++col;
    }
    i += n;
  }
  return out;
}

std::string clampPlain(std::string_view text, int width) {
  return tui::Truncate(expandTabs(text), std::max(width, 1));
}

// ---- Text compaction ---------------------------------------------------------------------------

std::string oneLineText(std::string_view text) {
  std::string out;
  for (const std::string& word : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string compactEnd(std::string_view text, int w) {
  if (w <= 0 || w >= tui::Width(text)) return std::string(text);
  if (w < 2) return std::string(kEllipsis);
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + runeLen(text, end);
    if (tui::Width(text.substr(0, next)) + 1 > w) break;
    end = next;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

std::string compactMiddle(std::string_view text, int w) {
  if (w <= 0 || w >= tui::Width(text)) return std::string(text);
  if (w <= 3) return compactEnd(text, w);
  const int half = (w - 1) / 2;
  return takeLeftWidth(text, half) + std::string(kEllipsis) + takeRightWidth(text, w - half - 1);
}

std::string takeLeftWidth(std::string_view text, int w) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + runeLen(text, end);
    if (tui::Width(text.substr(0, next)) > w) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

std::string takeRightWidth(std::string_view text, int w) {
  // The code points from the end, each measured on its own.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); i += runeLen(text, i)) starts.push_back(i);
  size_t begin = text.size();
  int used = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    used += tui::Width(text.substr(*it, begin - *it));
    if (used > w) break;
    begin = *it;
  }
  return std::string(text.substr(begin));
}

std::u32string reverseRunes(std::u32string_view runes) {
  return std::u32string(runes.rbegin(), runes.rend());
}

std::string countText(long long count, std::string_view noun) {
  if (count == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", count, noun);
}

// ---- View operations ---------------------------------------------------------------------------

std::string viewMore(long long count, std::string_view noun) {
  if (count <= 0) return "";
  return dim(fmt::format("  +{} more {}", count, noun));
}

int viewWidth(int width) { return width < 1 ? 80 : width; }

int viewBudget(int n) { return n > 1 ? n : 1; }

std::string viewSubhead(std::string_view title) { return dim(fmt::format("  {}", title)); }

std::string viewStatus(std::string_view text) { return "  " + accent(text); }

std::string viewHint(std::string_view text, int width) {
  return dim("  " + viewCompactText(text, viewBudget(viewWidth(width) - 2)));
}

std::string viewCompactPath(std::string_view text, int width) {
  return compactMiddle(oneLineText(text), std::max(width, 1));
}

std::string viewCompactText(std::string_view text, int width) {
  return compactEnd(oneLineText(text), std::max(width, 1));
}

bodyPreview viewBodyPreview(std::string_view body, int lines) {
  const std::string_view trimmed = trimTrailingLineFeeds(body);
  if (trimmed.empty()) return {};
  if (lines <= 0) return {std::string(trimmed), 0};
  size_t end = 0;
  int taken = 0;
  while (taken < lines) {
    const size_t nl = trimmed.find('\n', end);
    if (nl == std::string_view::npos) return {std::string(trimmed), 0};
    end = nl + 1;
    ++taken;
  }
  int rest = 1;
  for (size_t i = end; i < trimmed.size(); ++i) rest += trimmed[i] == '\n';
  return {std::string(trimmed.substr(0, end - 1)), rest};
}

std::string viewProtectLines(std::string_view text, int width) {
  const int w = width <= 0 ? 80 : width;
  const std::vector<std::string> lines = tui::SplitLines(text);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += compactEnd(lines[i], w);
  }
  return out;
}

int viewPadWidth(std::string_view text, int width) { return std::max(width, tui::Width(text)); }

}  // namespace kestovan::cli
