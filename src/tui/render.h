// The renderer: turns frames into the bytes that bring the terminal from the last frame to the
// next. Pure (no I/O): the program writes what it returns.
//
// Each frame is bracketed in synchronized output, the cursor hidden while it is drawn. Only rows
// whose text changed are rewritten; a resize, a clear-screen, a switch between alternate screen
// and inline, or a return from a suspend redraws whole. Lines wider than the terminal are cut;
// inline frames taller than the terminal keep their bottom rows, alternate-screen frames their
// top rows. The caret's shape and colour are sent when they change (and again after Invalidate),
// and given back to the terminal's own by Leave.
//
// Inline frames start at the cursor's row when the program starts (no position query) and grow
// downwards, scrolling the screen once they reach its bottom; all movement is relative, so the
// frame's rows stay addressable wherever it sits. Printed lines go above the frame: the frame is
// erased, the lines written (they scroll into the terminal's scrollback) and the frame redrawn
// under them. Lines printed while the alternate screen is on are kept and printed when it is
// left (at a switch to inline, a suspend, or the end of the program), so none is lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/terminal.h"
#include "tui/tui.h"

namespace kestovan::tui {

class Renderer {
 public:
  explicit Renderer(TermSize size) : size_(size) {}

  // A new window size: the next frame is drawn whole.
  void Resize(TermSize size);
  // The next frame erases the screen and is drawn whole.
  void ClearScreen() { clear_ = true; }
  // Others may have changed the terminal (the process was stopped and continued): the next frame
  // sends its screen, mouse and paste modes again and is drawn whole where it stands.
  void Invalidate() {
    reassert_ = true;
    full_ = true;
  }
  // Lines ("\n"-separated) printed above the live area with the next frame.
  void Print(std::string_view text);

  // The bytes that draw f; empty when the terminal already shows it.
  std::string Render(const Frame& f);
  // The bytes that hand the terminal back: alternate screen left (and its kept lines printed),
  // the cursor under an inline frame, mouse and bracketed paste off, the caret's own shape and
  // colour back, cursor shown. The next
  // Render starts afresh at the cursor (after a suspend).
  std::string Leave();

  bool AltScreen() const { return alt_; }
  // Whether the caret's shape or colour was changed from the terminal's own.
  bool CursorStyled() const { return style_ != CursorStyle{}; }
  TermSize Size() const { return size_; }

 private:
  void moveTo(std::string& out, int row);  // inline: to column 0 of a frame row
  void printInline(std::string& out);
  void resetInline();

  TermSize size_;
  bool started_ = false;  // a frame is on the screen
  bool alt_ = false;
  MouseMode mouse_ = MouseMode::kNone;
  bool paste_ = false;
  bool full_ = true;
  bool clear_ = false;
  bool reassert_ = false;
  std::vector<std::string> lines_;  // rows as drawn
  std::vector<std::string> given_;  // the same rows as the frame gave them (before any cut)
  std::optional<Cursor> cursor_;    // caret as shown
  CursorStyle style_;               // caret's shape and colour as sent
  std::vector<std::string> prints_;
  // Inline geometry, relative to the frame's top row: where the cursor is, and how many rows
  // from the top exist on the screen (reachable without scrolling).
  int cur_row_ = 0;
  int rows_used_ = 1;
};

}  // namespace kestovan::tui
