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
base::Error RestoreMode(int fd, const termios& saved);

// The window size of fd (TIOCGWINSZ); 80x24 when it is unknown.
TermSize QueryTermSize(int fd);

// Writes all of bytes, retrying short writes and EINTR.
base::Error WriteAll(int fd, std::string_view bytes);

// The bytes that leave every mode a frame may have set: synchronized output, mouse reporting,
// bracketed paste, the alternate screen (only when alt_screen), and that show the cursor.
std::string_view ResetModesSequence(bool alt_screen);

// What EmergencyRestoreTerminal restores: armed while a program runs. The settings go back on
// in_fd (the one put in raw mode), the reset bytes to out_fd.
void ArmEmergencyRestore(int in_fd, int out_fd, const termios& saved);
// Whether the alternate screen is on (so the restore leaves it).
void NoteAltScreen(bool on);
void DisarmEmergencyRestore();

}  // namespace kestovan::tui
