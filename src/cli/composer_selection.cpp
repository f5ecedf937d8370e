// The composer's layout (the text area's soft-wrap rule with the character offset of every cell),
// its caret and scroll position, its height, and the composer selection.
//
// The text area edits and draws the text but says neither which character lies under a screen
// cell nor lets its view leave its caret. The layout here is made with the area's own wrap rule
// (tui::SoftWrapLine) at the area's width, so a row of the layout is a row of the area; caret
// placement moves the area's caret down through those rows with the area's own movement. Offsets
// count code points of the whole text, a line feed counting one.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "textutil/cellwidth.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/widgets.h"

namespace kestovan::cli {

namespace {

// Tallest the composer grows, on a screen tall enough.
constexpr int kComposerMaxRows = 8;

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    out.push_back(base::DecodeRune(text, i, size));
    i += size;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) base::AppendRune(out, c);
  return out;
}

// The cached layout when it was made from this text at this width.
const std::vector<composerVisualRow>* cachedRows(const composerLayoutCache& cache,
                                                 std::string_view text, int width) {
  if (cache.rows.empty() || cache.width != width || cache.value != text) return nullptr;
  return &cache.rows;
}

// Whether the key name holds one of the modifiers that keep a key from typing over a selection.
bool hasCommandModifier(std::string_view key) {
  for (;;) {
    const size_t plus = key.find('+');
    if (plus == std::string_view::npos || plus == 0) return false;
    const std::string_view mod = key.substr(0, plus);
    if (mod == "ctrl" || mod == "meta" || mod == "super" || mod == "hyper") return true;
    if (mod != "alt" && mod != "shift") return false;
    key.remove_prefix(plus + 1);
  }
}

// The chat's composer widget, for what it does with a key (the chat keeps the widget's bindings).
const tui::TextArea& chatComposerKeys() {
  static const tui::TextArea ta = [] {
    tui::TextArea t;
    configureChatTextarea(t);
    return t;
  }();
  return ta;
}

// The ordered bounds of the live, non-empty selection when they lie within its text; a selection
// that does not fit is no selection.
std::optional<std::pair<charPos, charPos>> liveSelection(const chatTUI& m) {
  if (!m.validComposerSelection() || m.composerSel.empty()) return std::nullopt;
  const auto bounds = m.composerSel.ordered();
  if (bounds.first.value < 0 ||
      bounds.second.value > static_cast<int>(base::RuneCount(m.composerSel.value))) {
    return std::nullopt;
  }
  return bounds;
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------------------

std::vector<composerVisualRow> wrapComposerLine(std::u32string_view chars, int width,
                                                int logicalRow, charPos logicalStart) {
  const charPos logicalEnd = logicalStart + static_cast<int>(chars.size());
  std::vector<composerVisualRow> rows;
  for (const tui::WrapRow& wrapped : tui::SoftWrapLine(chars, width)) {
    composerVisualRow row;
    row.logicalRow = logicalRow;
    row.logicalStart = logicalStart;
    row.logicalEnd = logicalEnd;
    row.cells.reserve(wrapped.size());
    bool any = false;
    for (const tui::WrapCell& c : wrapped) {
      const charPos offset = c.index < 0 ? charPos(-1) : logicalStart + c.index;
      row.cells.push_back(composerCell{c.r, offset, c.col});
      if (c.index < 0) continue;
      if (!any) row.startOffset = offset;
      row.endOffset = offset + 1;
      any = true;
    }
    if (!any) row.startOffset = row.endOffset = logicalEnd;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<composerVisualRow> composerLayout(std::string_view text, int width) {
  const std::u32string all = decode(text);
  std::vector<composerVisualRow> rows;
  int start = 0;
  int logical = 0;
  for (;;) {
    const size_t from = static_cast<size_t>(start);
    const size_t nl = all.find(U'\n', from);
    const size_t end = nl == std::u32string::npos ? all.size() : nl;
    for (auto& row : wrapComposerLine(std::u32string_view(all).substr(from, end - from), width,
                                      logical, charPos(start))) {
      row.visualRow = static_cast<int>(rows.size());
      rows.push_back(std::move(row));
    }
    if (nl == std::u32string::npos) break;
    start = static_cast<int>(nl) + 1;
    ++logical;
  }
  return rows;
}

std::vector<composerCluster> composerClusters(const composerVisualRow& row) {
  std::vector<const composerCell*> real;
  std::string s;
  for (const auto& c : row.cells) {
    if (c.offset.value < 0) continue;
    real.push_back(&c);
    base::AppendRune(s, c.r);
  }
  std::vector<composerCluster> out;
  size_t k = 0;
  int col = 0;
  textutil::ForEachCluster(s, [&](std::string_view cluster, int cells) {
    const size_t m = textutil::CodePointCount(cluster);
    if (m == 0 || k >= real.size()) return k < real.size();
    const size_t e = std::min(k + m, real.size());
    out.push_back(composerCluster{real[k]->offset, real[e - 1]->offset + 1, real[k]->lineCol,
                                  real[e - 1]->lineCol + 1, col, col + cells});
    col += cells;
    k = e;
    return true;
  });
  return out;
}

composerCaret composerVisualRow::caretAt(int x) const {
  x = std::max(x, 0);
  composerCaret caret{startOffset, logicalRow, 0, visualRow};
  for (const auto& cl : composerClusters(*this)) {
    const int w = cl.endVisualCol - cl.startVisualCol;
    if (cl.startVisualCol >= x || (x < cl.endVisualCol && x - cl.startVisualCol < (w + 1) / 2)) {
      return composerCaret{cl.startOffset, logicalRow, cl.startLineCol, visualRow};
    }
    caret.offset = cl.endOffset;
    caret.lineCol = cl.endLineCol;
    if (x < cl.endVisualCol) break;
  }
  return caret;
}

composerCaret composerCaretForOffset(const std::vector<composerVisualRow>& rows, charPos offset) {
  if (rows.empty()) return {};
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // An offset on a soft-wrap boundary belongs to the start of the next row.
    const bool atEnd =
        offset == r.endOffset && (i + 1 == rows.size() || rows[i + 1].startOffset != offset);
    if (offset < r.endOffset || offset == r.startOffset || atEnd) {
      return composerCaret{offset, r.logicalRow, offset - r.logicalStart, r.visualRow};
    }
  }
  const auto& last = rows.back();
  return composerCaret{last.logicalEnd, last.logicalRow, last.logicalEnd - last.logicalStart,
                       last.visualRow};
}

std::optional<std::pair<int, int>> composerRowSelectionSpan(const composerVisualRow& row,
                                                            charPos low, charPos high) {
  const std::vector<composerCluster> clusters = composerClusters(row);
  std::optional<std::pair<int, int>> span;
  for (const auto& cl : clusters) {
    if (cl.endOffset <= low || cl.startOffset >= high) continue;
    if (!span) span.emplace(cl.startVisualCol, cl.endVisualCol);
    span->second = cl.endVisualCol;
  }
  // The selected line break shows as one cell after the text of the row that holds the line's
  // end cell (a line that fills its row exactly ends on the next one).
  const bool endsLine = !row.cells.empty() && row.cells.back().offset.value < 0;
  if (endsLine && low <= row.logicalEnd && row.logicalEnd < high) {
    const int last = clusters.empty() ? 0 : clusters.back().endVisualCol;
    if (!span) span.emplace(last, last);
    span->second = std::max(span->second, last + 1);
  }
  return span;
}

// ---- Keys over a selection ---------------------------------------------------------------------

bool composerSelectionDeletes(const tui::KeyMsg& k) { return chatComposerKeys().IsDeletionKey(k); }

// A key replaces the selection when the widget inserts something for it: a line break, or its
// text. Keys the widget binds to a movement or another edit ("alt+f", "alt+u") carry text but
// type nothing, so they must not remove the selection first.
bool composerSelectionReplaces(const tui::KeyMsg& k) {
  const tui::TextArea& ta = chatComposerKeys();
  if (ta.IsInsertNewlineKey(k)) return true;
  return ta.TypesText(k) && !hasCommandModifier(k.key);
}

// ---- Rows, view and scrolling ------------------------------------------------------------------

const std::vector<composerVisualRow>& chatTUI::composerRows() {
  std::string text = input.Value();
  if (cachedRows(composerMap, text, input.Width()) == nullptr) {
    composerMap.rows = composerLayout(text, input.Width());
    composerMap.value = std::move(text);
    composerMap.width = input.Width();
  }
  return composerMap.rows;
}

std::vector<composerVisualRow> chatTUI::composerRowsForRender() const {
  const std::string text = input.Value();
  if (const auto* rows = cachedRows(composerMap, text, input.Width())) return *rows;
  return composerLayout(text, input.Width());
}

// The widget counts the rows of the same layout (its own cache): no layout of the text here.
int chatTUI::composerViewOffset() const {
  const int m = std::max(input.VisualRowCount() - input.Height(), 0);
  const int o = composerScrollDetached ? composerScrollOffset : input.ScrollOffset();
  return std::min(std::max(o, 0), m);
}

bool chatTUI::scrollComposer(int delta) {
  if (delta == 0 || hideComposer()) return false;
  const int h = input.Height();
  if (h <= 0) return false;
  const int m = input.VisualRowCount() - h;
  if (m <= 0) return false;
  const int o = composerViewOffset();
  const int target = std::min(std::max(o + delta, 0), m);
  if (target == o) return false;
  composerScrollOffset = target;
  composerScrollDetached = target != input.ScrollOffset();
  return true;
}

void chatTUI::followComposerCursor() {
  composerScrollDetached = false;
  composerScrollOffset = input.ScrollOffset();
}

// ---- Screen cells and the caret ----------------------------------------------------------------

std::optional<std::pair<int, int>> chatTUI::composerOrigin() const {
  // A frame is laid out to find it: the events of one drag reuse the answer while the layout
  // holds.
  composerOriginMemo& memo = composerOriginCache;
  if (!memo.pointerUpdate) return composerOriginUncached();
  const bool same = memo.valid && memo.width == width && memo.height == height &&
                    memo.inputHeight == input.Height() &&
                    memo.viewportHeight == viewport.Height() &&
                    memo.statusLines == statusLineCount && memo.hidden == hideComposer() &&
                    memo.running == (state == stateRunning);
  if (!same) {
    memo.valid = true;
    memo.width = width;
    memo.height = height;
    memo.inputHeight = input.Height();
    memo.viewportHeight = viewport.Height();
    memo.statusLines = statusLineCount;
    memo.hidden = hideComposer();
    memo.running = state == stateRunning;
    memo.origin = composerOriginUncached();
  }
  return memo.origin;
}

std::optional<std::pair<int, int>> chatTUI::composerOriginUncached() const {
  if (hideComposer()) return std::nullopt;
  const auto widgetCaret = input.CaretPosition();
  if (!widgetCaret) return std::nullopt;
  // The frame places the terminal's caret at composerCursor moved by the box and the rows above
  // it; taking that caret back out leaves where the text block starts. While the caret is
  // scrolled out of a detached view the frame has none: a copy that follows the caret draws the
  // same box at the same place.
  std::optional<tui::Cursor> block = composerCursor();
  tui::Frame f;
  if (block) {
    f = View();
  } else {
    if (!composerScrollDetached) return std::nullopt;
    chatTUI attached = *this;
    attached.composerScrollDetached = false;
    f = attached.View();
    block = widgetCaret;
  }
  if (!f.cursor) return std::nullopt;
  return std::pair{f.cursor->col - block->col + input.PromptWidth(), f.cursor->row - block->row};
}

bool chatTUI::mouseOverComposer(int x, int y) const {
  if (hideComposer() || x < 0 || x >= std::max(width, 10)) return false;
  const auto origin = composerOrigin();
  if (!origin) return false;
  // The box's top rule, its text rows and its bottom rule.
  return origin->second - 1 <= y && y <= origin->second + input.Height();
}

std::optional<composerCaret> chatTUI::composerCaretAt(int x, int y, bool clamp) {
  const auto origin = composerOrigin();
  if (!origin) return std::nullopt;
  const int h = input.Height();
  int r = y - origin->second;
  if (clamp) {
    r = std::clamp(r, 0, std::max(h - 1, 0));
  } else if (r < 0 || r >= h) {
    return std::nullopt;
  }
  const auto& rows = composerRows();
  const int v = std::clamp(r + composerViewOffset(), 0, static_cast<int>(rows.size()) - 1);
  return rows[static_cast<size_t>(v)].caretAt(x - origin->first);
}

void chatTUI::setComposerCursor(charPos offset) {
  const composerCaret caret = composerCaretForOffset(composerRows(), offset);
  // Down through the visual rows with the widget's own movement, so that the widget and the
  // layout agree on the row; then the column within the line that row belongs to.
  input.MoveToBeginning();
  input.CursorDown(caret.visualRow);
  const int len = static_cast<int>(input.Lines()[static_cast<size_t>(input.CaretLine())].size());
  input.SetCaret(input.CaretLine(), std::clamp(caret.lineCol, 0, len));
  followComposerCursor();
}

std::optional<tui::Cursor> chatTUI::composerCursor() const {
  auto c = input.CaretPosition();
  if (!c || !composerScrollDetached) return c;
  c->row = input.ScrollOffset() + c->row - composerViewOffset();
  if (c->row < 0 || c->row >= input.Height()) return std::nullopt;
  return c;
}

// ---- Height ------------------------------------------------------------------------------------

int chatTUI::inputHeightLimit() const {
  const int h = height;
  if (h <= 0) return kComposerMaxRows;
  int others = bottomRows();
  if (!hideComposer()) others -= input.Height() + 2;
  const int cap = h < 8 ? 1 : std::min(h / 2 - 2, kComposerMaxRows);
  return std::min(std::max(h - others - 5, 1), cap);
}

void chatTUI::syncInputHeightLimit() {
  const int limit = inputHeightLimit();
  if (limit == input.MaxHeight()) return;
  followComposerCursor();
  // A self-sizing widget fits its height again within the new maximum at once.
  input.SetMaxHeight(limit);
}

void chatTUI::growInputToFit() {
  if (input.DynamicHeight()) return;
  const int lines = std::clamp(static_cast<int>(input.Lines().size()), 1, kComposerMaxRows);
  if (lines != input.Height()) input.SetHeight(lines);
}

// ---- Selection ---------------------------------------------------------------------------------

bool chatTUI::validComposerSelection() const {
  return composerSel.active && composerSel.value == input.Value();
}

std::string chatTUI::selectedComposerText() const {
  const auto bounds = liveSelection(*this);
  if (!bounds) return "";
  const std::u32string text = decode(composerSel.value);
  return encode(
      std::u32string_view(text).substr(static_cast<size_t>(bounds->first.value),
                                       static_cast<size_t>(bounds->second - bounds->first)));
}

bool chatTUI::deleteComposerSelection() {
  const auto bounds = liveSelection(*this);
  const std::u32string text = bounds ? decode(composerSel.value) : std::u32string();
  composerSel = composerSelection{};
  if (!bounds) return false;
  const auto [low, high] = *bounds;
  input.SetValue(encode(std::u32string_view(text).substr(0, static_cast<size_t>(low.value))) +
                 encode(std::u32string_view(text).substr(static_cast<size_t>(high.value))));
  setComposerCursor(low);
  return true;
}

// ---- The text block ----------------------------------------------------------------------------

std::string chatTUI::renderComposerInput() const {
  const bool detached = composerScrollDetached;
  std::string block = detached ? renderDetachedComposerInput() : input.View();
  const auto bounds = liveSelection(*this);
  if (!bounds) return block;
  const int first = detached ? composerViewOffset() : input.ScrollOffset();
  const auto [low, high] = *bounds;
  // The cached rows (made when the selection started) unless the width changed since.
  std::vector<composerVisualRow> fresh;
  const auto* rows = cachedRows(composerMap, composerSel.value, input.Width());
  if (rows == nullptr) {
    fresh = composerLayout(composerSel.value, input.Width());
    rows = &fresh;
  }
  const int prompt = input.PromptWidth();
  const std::vector<std::string> lines = tui::SplitLines(block);
  std::string out;
  out.reserve(block.size());
  for (size_t m = 0; m < lines.size(); ++m) {
    if (m > 0) out += '\n';
    const size_t v = static_cast<size_t>(first) + m;
    const auto span =
        v < rows->size() ? composerRowSelectionSpan((*rows)[v], low, high) : std::nullopt;
    if (span) {
      out += tui::RestyleColumns(lines[m], span->first + prompt, span->second + prompt,
                                 styles().selection);
    } else {
      out += lines[m];
    }
  }
  return out;
}

// A copy of the composer (its settings, styles, text and width) whose own caret is walked down
// until its view, which follows that caret, starts at the detached offset.
std::string chatTUI::renderDetachedComposerInput() const {
  tui::TextArea view = input;
  view.SetDynamicHeight(false);
  view.SetHeight(input.Height());
  view.MoveToBeginning();
  const int rows = input.VisualRowCount();
  view.CursorDown(std::max(0, std::min(rows - 1, composerViewOffset() + input.Height() - 1)));
  return view.View();
}

}  // namespace kestovan::cli
