// The quick picker: a filterable list of entries drawn over the composer. It knows nothing of
// what its entries mean; the command that opened it decides what a pick does.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

void dropLastCodePoint(std::string& s) {
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.resize(i);
}

std::string pickerKeyName(const tui::KeyMsg& k) {
  if (k.text.empty() || k.text == " ") return k.key;
  return k.text;
}

std::vector<quickPickerItem> quickPicker::filteredItems() const {
  const std::string_view trimmed = base::TrimUnicodeSpace(query);
  if (trimmed.empty()) return items;
  const std::string needle = base::ToLowerUnicode(trimmed);
  std::vector<quickPickerItem> out;
  for (const quickPickerItem& it : items) {
    const std::string hay = base::ToLowerUnicode(it.Label + " " + it.Description + " " + it.Status);
    if (hay.find(needle) != std::string::npos) out.push_back(it);
  }
  return out;
}

std::pair<std::optional<quickPickerItem>, bool> quickPicker::handleKey(const tui::KeyMsg& k) {
  std::string name = pickerKeyName(k);
  if (query.empty()) {
    if (name == "j") name = "down";
    if (name == "k") name = "up";
  }
  // The bounds are those of the list before the key.
  const std::vector<quickPickerItem> shown = filteredItems();
  const int count = static_cast<int>(shown.size());
  if (name == "up" || name == "ctrl+p") {
    selected = std::max(0, selected - 1);
    return {std::nullopt, false};
  }
  if (name == "down" || name == "ctrl+n") {
    if (selected + 1 < count) ++selected;
    return {std::nullopt, false};
  }
  if (name == "esc") return {std::nullopt, true};
  if (name == "enter") {
    if (selected >= 0 && selected < count) return {shown[static_cast<size_t>(selected)], false};
    return {std::nullopt, false};
  }
  if (name == "backspace") {
    if (!query.empty()) {
      dropLastCodePoint(query);
      selected = 0;
    }
    return {std::nullopt, false};
  }
  if (!k.text.empty()) {
    query += k.text;
    selected = 0;
  } else if (k.key.size() == 1 && k.key[0] >= ' ' && k.key[0] <= '~') {
    query += k.key;
    selected = 0;
  }
  return {std::nullopt, false};
}

std::string quickPicker::render(int width) {
  const int w = std::max(width, 10);
  const int labelWidth = std::max(w - 8, 12);
  const std::vector<quickPickerItem> shown = filteredItems();
  const int count = static_cast<int>(shown.size());
  selected = count == 0 ? 0 : std::clamp(selected, 0, count - 1);

  std::vector<std::string> lines;
  lines.push_back(accent(sanitizeOutsideLine(title)));
  if (!query.empty()) lines.push_back("  " + dim("Search: ") + sanitizeOutsideLine(query));
  if (count > 0) {
    int start = 0;
    if (count > kQuickPickerRows) {
      start = std::clamp(selected - 4, 0, count - kQuickPickerRows);
    }
    const int end = std::min(count, start + kQuickPickerRows);
    if (start > 0) lines.push_back(dim("  ↑ more"));
    for (int i = start; i < end; ++i) {
      const quickPickerItem& it = shown[static_cast<size_t>(i)];
      std::string text = compactEnd(sanitizeOutsideLine(it.Label), labelWidth);
      if (!it.Status.empty()) text += " " + dim("(" + sanitizeOutsideLine(it.Status) + ")");
      lines.push_back(rowLine(i == selected, i + 1, "", text, it.Status == "active"));
      if (!it.Description.empty()) {
        lines.push_back(dim("     " + compactEnd(sanitizeOutsideLine(it.Description), labelWidth)));
      }
    }
    if (end < count) lines.push_back(dim("  ↓ more"));
  } else {
    lines.push_back(dim("  No matches"));
  }
  lines.push_back(dim(hint.empty() ? std::string(kQuickPickerDefaultHint) : hint));
  tui::Style box = overlayPanelStyle();
  box.width = w;
  return box.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace kestovan::cli
