// Reading one JSON-RPC frame a line from a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::rpcwire {

// The size of the read buffer, and of the pieces a line is read in.
inline constexpr size_t kReadBufferBytes = 65536;

// The end of the input, before any byte of a line ("EOF").
extern const base::Error ErrEOF;
// What a read returns once the reader was closed ("rpcwire: reader closed").
extern const base::Error ErrReaderClosed;

// Reads at most buf.size() bytes: the count (at least 1), 0 at the end of the data, or an error
// when the stream failed.
using ReadFunc = std::function<base::Result<size_t>(std::span<char> buf)>;

// A buffered reader over a descriptor (not owned: its owner closes it), or over a read function.
// One reader serves the
// opening frame of a stream (ReadStrictRequestFrame) and then the connection that goes on
// reading from it, so bytes read ahead are never lost. Reads are done by one task at a time;
// Close may be called from any task.
class BufferedReader {
 public:
  explicit BufferedReader(int fd);
  // Reads through read. A failure of read is the stream's: its error is what a connection over
  // this reader fails with (its text is what the user is shown). interrupt, when given, is run
  // once by Close to end a read that waits (it closes the stream, say); without it Close is seen
  // when the waiting read returns.
  explicit BufferedReader(ReadFunc read, std::function<void()> interrupt = {});
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Reads one line in pieces of at most kReadBufferBytes, up to and with its line feed, into
  // line (replacing its content). With limit > 0, as soon as the line so far (its line feed
  // included) is longer than limit, reading stops with a FrameTooLargeError ("inbound", the
  // bytes read so far, limit) and line holds those bytes. At the end of the input, line holds
  // what came after the last line feed (possibly nothing) and eof is true.
  base::Error ReadLine(std::string& line, int64_t limit, bool& eof);

  // Ends a waiting read and every later one with ErrReaderClosed. Idempotent; the descriptor
  // stays open.
  void Close();
  // Whether Close was called.
  bool Closed() const;
  // Whether the reader reads through a function (its read errors are the stream's).
  bool FromFunction() const;

  // The bytes read ahead and not yet handed out, taken out of the reader: for an owner that goes
  // on reading the descriptor itself after a first line (the attach bridge). Not while a read
  // runs.
  std::string TakeBuffered();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Whether c is JSON white space (space, tab, carriage return, line feed).
inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// s without JSON white space at both ends (a line's own line feeds and carriage returns included).
inline std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kestovan::rpcwire
