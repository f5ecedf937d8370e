// Console helpers shared by every console interaction of kestovan-cli: the line prompt, the
// console tests, reading a task from standard input, writing a text out at once and shortening
// paths for display.
#pragma once

#include <termios.h>

#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::cli {

// Reads lines of at most kMaxLine bytes (the line feed and a carriage return before it are not
// part of the line). After the end of input, a read failure or an over-long line it reads nothing
// more.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineReader(std::istream& in) : in_(in) {}
  std::optional<std::string> ReadLine();

 private:
  std::istream& in_;
  bool done_ = false;
};

// An input stream over a descriptor that reads it one byte at a time and so never holds bytes
// it has not handed out: a LineReader over it leaves everything after the line in the
// descriptor, where the raw reads of a menu find it. The descriptor stays open.
class FdByteStream : public std::istream {
 public:
  explicit FdByteStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(int fd) : fd_(fd) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    char byte_ = 0;
  };
  Buf buf_;
};

// A terminal's mode, changed and put back exactly once: by Restore, or when the guard goes away
// on any other way out. While the first of them is active, an interrupt, termination, hang-up or
// quit signal whose action is the default one puts the saved mode back before it ends the
// process, so no terminal is left without echo; a stop (Ctrl+Z) puts it back while the process is
// stopped and applies the changed mode again when it continues.
class TerminalModeGuard {
 public:
  // Saves the mode of fd and applies change to a copy of it (at once, keeping typed-ahead
  // input). Fails when fd is no terminal or the mode cannot be set; nothing is changed then.
  static base::Result<TerminalModeGuard> Apply(int fd, const std::function<void(termios&)>& change);
  TerminalModeGuard(TerminalModeGuard&& other) noexcept;
  TerminalModeGuard& operator=(TerminalModeGuard&&) = delete;
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
  ~TerminalModeGuard() { (void)Restore(); }

  // Puts the saved mode back; later calls do nothing.
  base::Error Restore();

 private:
  TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
  bool owns_signals_ = false;
};

// The longest line readSecretLine takes.
inline constexpr size_t kMaxSecretLine = 4096;

// One line of a secret (a password, an API key) read from fd, the one secret reader of the
// command line. On a terminal the echo is off while it is read (a TerminalModeGuard: put back on
// every way out, a fatal signal included, and what was typed ahead stays readable) and the line
// feed the hidden Enter did not show is written to feed afterwards; a pipe or a file is read as
// one line. The line ends at a line feed or the end of input; neither, nor a carriage return
// before the line feed, is part of it. Read byte by byte, so nothing after the line leaves fd.
// `what` names the secret in the errors: "cannot hide the typed <what>: <cause>" (nothing is
// read then, but the line feed is written all the same), "read <what>: <cause>" for a read error or
// the end of ctx (a signal), "read <what>: longer than <max> bytes". What was read of a failed line
// is wiped.
base::Result<std::string> readSecretLine(const base::Context& ctx, int fd, std::FILE* feed,
                                         std::string_view what, size_t max = kMaxSecretLine);

// One line of fd as it is typed (no change to the terminal's mode), read byte by byte like
// readSecretLine and ended by ctx the same way, with the same errors.
base::Result<std::string> readLineCancellable(const base::Context& ctx, int fd,
                                              std::string_view what, size_t max = kMaxSecretLine);

// Prints "label [default]: " (or "label: " without a default), reads one line and returns it
// trimmed; the default when the line is empty or none could be read.
std::string ask(LineReader& in, std::ostream& out, std::string_view label,
                std::string_view default_value);
// Whether the answer to a yes/no question is "y" or "yes" (any letter case, blanks around it
// ignored).
bool answerIsYes(std::string_view answer);
// The same, but none when no line could be read (end of input, read failure, over-long line),
// for questions whose default must not be taken without an answer.
std::optional<std::string> askLine(LineReader& in, std::ostream& out, std::string_view label,
                                   std::string_view default_value);

// Whether the descriptor (the stream) is a terminal; a missing stream is none.
bool isTTY(int fd);
bool isTTY(std::FILE* file);
// Both standard input and standard output are terminals.
bool isInteractive();
// The column count of the terminal on fd; 80 when it is unknown.
int terminalWidth(int fd);

// Standard input when it is a pipe or a file: all of it, trimmed (a read failure keeps what was
// read). A terminal, or an input that cannot be examined, gives "" without reading.
std::string readStdin();
// readStdin over the descriptor fd.
std::string readAllUnlessTerminal(int fd);

// Writes text to f and flushes it.
void writeAndFlush(std::FILE* f, std::string_view text);

// The path with a leading home folder ($HOME, ending at a "/" of the path) replaced by "~";
// unchanged otherwise.
std::string displayPath(std::string_view path);

// Sets a file's attributes to hidden on systems that have such an attribute; nothing here.
inline void hideFileWindows(std::string_view /*path*/) {}

}  // namespace kestovan::cli
