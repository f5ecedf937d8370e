// Widgets of the terminal UI runtime: a multi-line text area, a spinner and a scrolling viewport.
// Each is a plain value driven by the owning model's Update; none draws the terminal's caret.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::tui {

// ---- Soft wrap ---------------------------------------------------------------------------------

// One laid-out cell of a wrapped line: the character shown (white space shown as " ") and its
// index in the line, or -1 for the end cell (the caret's place after the last character).
struct WrapCell {
  char32_t r = U' ';
  int index = -1;
  int col = 0;  // the character's column in the line, in characters (the end cell: the length)

  bool operator==(const WrapCell&) const = default;
};
using WrapRow = std::vector<WrapCell>;

// The rows one logical line wraps into at `width` display columns (below 1 counts as 1). Words
// move to the next row whole; a word wider than the row is cut into pieces; white space stays at
// the end of the row it follows; the end cell needs one free column, so a line that exactly fills
// its row gets an extra row holding only the end cell. The text area wraps by this rule, and so
// does everything that maps screen cells to its characters.
std::vector<WrapRow> SoftWrapLine(std::u32string_view line, int width);

// ---- Text area ---------------------------------------------------------------------------------

class TextArea {
 public:
  TextArea();

  // The text, lines joined with "\n".
  std::string Value() const;
  // Replaces the text (cut to the limits) and puts the caret at its end.
  void SetValue(std::string_view text);
  // Inserts at the caret (cut to the limits: characters beyond char_limit are dropped).
  void InsertString(std::string_view text);
  void Reset() { SetValue(""); }

  const std::vector<std::u32string>& Lines() const { return lines_; }
  int CaretLine() const { return row_; }
  int CaretColumn() const { return col_; }  // in characters
  // Moves the caret (clamped to the text) and forgets the column kept for up and down.
  void SetCaret(int line, int column);
  // The caret to the very beginning of the text.
  void MoveToBeginning();
  // The caret down by `rows` visual rows, exactly as that many presses of "down" move it (the
  // soft-wrapped rows of a line before the next line; the display column is kept).
  void CursorDown(int rows = 1);

  // Width of the text in columns, the prompt not counted.
  void SetWidth(int w);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetHeight(int h);
  int MaxHeight() const { return max_height_; }
  void SetMaxHeight(int h);
  // While on, the area sizes itself: its height is the number of visual rows of its text, from 1
  // up to the maximum height (unbounded when that is 0), fitted again after every change of the
  // text, the width or the maximum. SetHeight has no lasting effect then.
  void SetDynamicHeight(bool on);
  bool DynamicHeight() const { return dynamic_height_; }
  int CharLimit() const { return char_limit_; }
  void SetCharLimit(int n) { char_limit_ = n; }
  int MaxLines() const { return max_lines_; }
  void SetMaxLines(int n) { max_lines_ = n; }

  // The prompt drawn left of each visible row: fn(visual row index from the top of the text,
  // focused). All prompts must be prompt_width columns wide.
  void SetPrompt(int prompt_width, std::function<std::string(int row, bool focused)> fn);
  int PromptWidth() const { return prompt_width_; }
  void SetTextStyle(Style s) { text_style_ = std::move(s); }
  // A text shown faint on the first row while the area is empty (one line, cut to the width);
  // empty: none.
  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  const std::string& Placeholder() const { return placeholder_; }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Keys that insert a line break (default "alt+enter", "ctrl+j", "shift+enter").
  void SetInsertNewlineKeys(std::set<std::string> keys) { newline_keys_ = std::move(keys); }
  // What Update does with a key, for owners that act before it: the key inserts a line break; it
  // is one of the six deletion bindings (after and before the caret, a character backward and
  // forward, a word backward and forward); it is typed as text (no binding, a chord without Ctrl
  // that carries text).
  bool IsInsertNewlineKey(const KeyMsg& key) const { return newline_keys_.contains(key.key); }
  bool IsDeletionKey(const KeyMsg& key) const;
  bool TypesText(const KeyMsg& key) const;
  // Reads the system clipboard for "ctrl+v"; none: the key does nothing.
  void SetClipboardReader(std::function<base::Result<std::string>()> fn) {
    clipboard_ = std::move(fn);
  }

  // Handles editing keys and pastes; other messages are ignored. The height is left alone
  // unless the area sizes itself (SetDynamicHeight); the scroll offset follows the caret.
  Cmd Update(const Msg& msg);

  // All visual rows of the text at the current width.
  int VisualRowCount() const;
  // The visual row of the caret, counted from the top of the text.
  int CaretVisualRow() const;
  // The first visible visual row.
  int ScrollOffset() const { return scroll_; }
  // The visible rows, prompt included, each padded to prompt width + width.
  std::string View() const;
  // The caret within View (column counts the prompt; row counts visible rows); none when not
  // focused or scrolled out of view.
  std::optional<Cursor> CaretPosition() const;

 private:
  // The soft-wrapped rows of every line at the current width, made again after a change for the
  // lines that changed only.
  const std::vector<std::vector<WrapRow>>& layout() const;
  void changed();
  // Fits the height (when the area sizes itself), then keeps the caret's row in view.
  void clampScroll();
  // The number of characters, line feeds included.
  int length() const;
  void moveVertical(int delta);
  // Past white space (across line ends), then past a word; *word_start: where it begins.
  void moveWord(bool forward, int* word_start = nullptr);
  void deleteWord(bool forward);
  void deleteChar(bool forward);
  void caseWord(int mode);
  void transpose();
  bool handleKey(const KeyMsg& key);

  std::vector<std::u32string> lines_{U""};
  int row_ = 0;
  int col_ = 0;
  int width_ = 40;
  int height_ = 1;
  int max_height_ = 8;
  int char_limit_ = 0;  // 0: no limit
  int max_lines_ = 0;   // 0: no limit
  int scroll_ = 0;
  int prompt_width_ = 0;
  std::function<std::string(int, bool)> prompt_;
  Style text_style_;
  std::string placeholder_;
  bool focused_ = false;
  bool dynamic_height_ = false;
  std::set<std::string> newline_keys_{"alt+enter", "ctrl+j", "shift+enter"};
  std::function<base::Result<std::string>()> clipboard_;
  int goal_x_ = -1;  // the display column kept by vertical movement; -1: none
  // Value as last encoded: the chat reads it several times per key, and a long text is encoded
  // again only after a change.
  mutable std::string value_;
  mutable bool value_valid_ = false;
  mutable std::vector<std::vector<WrapRow>> layout_;
  mutable std::vector<std::u32string> laid_out_;  // the lines layout_ was made from
  mutable int laid_out_width_ = 0;
  mutable bool layout_valid_ = false;
};

// ---- Spinner -----------------------------------------------------------------------------------

struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, base::Duration interval, Style style);
  Spinner() : Spinner({"|", "/", "-", "\\"}, std::chrono::milliseconds(100), Style{}) {}

  // The current frame in the style.
  std::string View() const;
  void SetStyle(Style style) { style_ = std::move(style); }
  const std::string& Frame() const { return frames_[frame_ % frames_.size()]; }
  // The command that delivers this spinner's next tick after the interval.
  Cmd Tick() const;
  // True when msg is this spinner's current tick: the frame advances and *next is the next tick.
  // A stale tick (an older tag) is consumed without effect.
  bool Update(const Msg& msg, Cmd* next);

 private:
  std::vector<std::string> frames_;
  base::Duration interval_;
  Style style_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

// ---- Viewport ----------------------------------------------------------------------------------

class Viewport {
 public:
  Viewport(int width = 0, int height = 0) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w) { width_ = w; }
  void SetHeight(int h);

  void SetContent(std::vector<std::string> lines);
  void SetContent(std::string_view text);
  const std::vector<std::string>& Lines() const { return lines_; }
  int TotalLineCount() const { return static_cast<int>(lines_.size()); }

  int YOffset() const { return y_; }
  // Clamped to 0 .. MaxYOffset.
  void SetYOffset(int y);
  int MaxYOffset() const;
  bool AtBottom() const { return y_ >= MaxYOffset(); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  void GotoTop() { SetYOffset(0); }
  void ScrollDown(int n) { SetYOffset(y_ + n); }
  void ScrollUp(int n) { SetYOffset(y_ - n); }

  // The Height rows from YOffset (fewer when the content ends).
  std::vector<std::string> VisibleLines() const;

 private:
  int width_;
  int height_;
  int y_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace kestovan::tui
