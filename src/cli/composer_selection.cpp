// The composer's layout (the text area's soft-wrap rule with the character offset of every cell),
// its caret and scroll position, its height, and the composer selection.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"
#include "tui/widgets.h"

namespace kestovan::cli {

namespace {

// Tallest the composer grows before it scrolls, on a screen tall enough.
constexpr int kComposerMaxRows = 8;

}  // namespace

// The composer and its two rules take at most about a third of the screen: the row limit is
// height / 3 − 2, between 1 and 8 (8 while the height is unknown).
void chatTUI::syncInputHeightLimit() {
  int limit = kComposerMaxRows;
  if (height > 0) limit = std::clamp(height / 3 - 2, 1, kComposerMaxRows);
  input.SetMaxHeight(limit);
  growInputToFit();
}

void chatTUI::growInputToFit() {
  input.SetHeight(std::clamp(input.VisualRowCount(), 1, std::max(1, input.MaxHeight())));
}

std::string chatTUI::renderComposerInput() const { return input.View(); }

std::optional<tui::Cursor> chatTUI::composerCursor() const { return input.CaretPosition(); }

int chatTUI::inputHeightLimit() const { return kComposerMaxRows; }
const std::vector<composerVisualRow>& chatTUI::composerRows() { return composerMap.rows; }
std::vector<composerVisualRow> chatTUI::composerRowsForRender() const { return composerMap.rows; }
int chatTUI::composerViewOffset() const { return input.ScrollOffset(); }
bool chatTUI::scrollComposer(int) { return false; }
bool chatTUI::mouseOverComposer(int, int) const { return false; }
std::optional<std::pair<int, int>> chatTUI::composerOrigin() const { return std::nullopt; }
std::optional<composerCaret> chatTUI::composerCaretAt(int, int, bool) { return std::nullopt; }
void chatTUI::setComposerCursor(charPos) {}
void chatTUI::followComposerCursor() {
  composerScrollDetached = false;
  composerScrollOffset = input.ScrollOffset();
}
bool chatTUI::validComposerSelection() const {
  return composerSel.active && composerSel.value == input.Value();
}
std::string chatTUI::selectedComposerText() const { return ""; }
bool chatTUI::deleteComposerSelection() {
  composerSel = composerSelection{};
  return false;
}
std::string chatTUI::renderDetachedComposerInput() const { return input.View(); }

std::vector<composerVisualRow> composerLayout(std::string_view, int) { return {}; }
composerCaret composerCaretForOffset(const std::vector<composerVisualRow>&, charPos) { return {}; }
bool composerSelectionDeletes(const tui::KeyMsg&) { return false; }
bool composerSelectionReplaces(const tui::KeyMsg&) { return false; }

}  // namespace kestovan::cli
