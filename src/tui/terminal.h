// The terminal underneath the runtime: raw mode and its restore, the window size, whole writes,
// and the state the emergency restore (a signal handler) reads.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::tui {

struct TermSize {
  int width = 80;
  int height = 24;
};

// Puts fd in raw mode: no echo, no line editing, no signal keys, no flow control, no CR to NL on
// input; output processing (NL to CR NL) is kept so that stray writes of other code stay readable.
// Returns the settings it replaced.
base::Result<termios> EnterRawMode(int fd);
// Puts fd back in the raw mode EnterRawMode made from `before` when its settings differ from it
// (someone changed them while the process was stopped); typed-ahead input is kept. Whether it had
// to.
base::Result<bool> ReassertRawMode(int fd, const termios& before);
base::Error RestoreMode(int fd, const termios& saved);

// The window size of fd (TIOCGWINSZ); 80x24 when it is unknown.
TermSize QueryTermSize(int fd);

// Writes all of bytes, retrying short writes and EINTR.
base::Error WriteAll(int fd, std::string_view bytes);

// Extended key reports, so that keys like shift+enter and ctrl+i reach the program as themselves:
// xterm's modifyOtherKeys (level 1) and the kitty keyboard flags (disambiguate) pushed on the
// screen's stack. Kitty keeps one stack for the normal screen and one for the alternate screen,
// so the flags are pushed on each screen entered and popped before it is left.
inline constexpr std::string_view kModifyOtherKeysOn = "\x1b[>4;1m";
inline constexpr std::string_view kKittyKeysPush = "\x1b[>1u";
inline constexpr std::string_view kKittyKeysPop = "\x1b[<u";
// All of it, at the start on the normal screen, and all of it undone.
inline constexpr std::string_view kExtendedKeysOn = "\x1b[>4;1m\x1b[>1u";
inline constexpr std::string_view kExtendedKeysOff = "\x1b[<u\x1b[>4;0m";

// The caret's shape (DECSCUSR 0) and colour (OSC 112) given back to the terminal's own.
inline constexpr std::string_view kCursorStyleReset = "\x1b[0 q\x1b]112\x07";

// The bytes that leave every mode the program may have set: synchronized output, mouse
// reporting, bracketed paste, extended keys, the alternate screen (only when alt_screen, with the
// key flags it pushed), and that show the cursor.
std::string_view ResetModesSequence(bool alt_screen);

// What EmergencyRestoreTerminal restores: armed while a program runs. The settings go back on
// in_fd (the one put in raw mode), the reset bytes to out_fd.
void ArmEmergencyRestore(int in_fd, int out_fd, const termios& saved);
// Whether the alternate screen is on (so the restore leaves it).
void NoteAltScreen(bool on);
// Whether the caret's shape or colour may differ from the terminal's own (so the restore gives
// them back).
void NoteCursorStyled(bool on);
void DisarmEmergencyRestore();

}  // namespace kestovan::tui
