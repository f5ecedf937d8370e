// Console helpers shared by every console interaction of kestovan-cli: the line prompt, the
// console tests, reading a task from standard input and shortening paths for display.
#pragma once

#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

// Prints "label [default]: " (or "label: " without a default), reads one line and returns it
// trimmed; the default when the line is empty or none could be read.
std::string ask(LineReader& in, std::ostream& out, std::string_view label,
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

// The path with a leading home folder ($HOME, ending at a "/" of the path) replaced by "~";
// unchanged otherwise.
std::string displayPath(std::string_view path);

// Sets a file's attributes to hidden on systems that have such an attribute; nothing here.
inline void hideFileWindows(std::string_view /*path*/) {}

}  // namespace kestovan::cli
