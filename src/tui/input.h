// The terminal input decoder: bytes read from the terminal in, key, paste and mouse messages out.
// Pure (no I/O, no clock): the reader feeds it what it reads and calls Flush when no byte came
// within the timeout that Holding() names.
//
// Rules:
// - Printable text gives one KeyMsg per character (a typed run is not merged). NUL is
//   "ctrl+space".
// - An escape sequence split across reads is held until it completes; a lone ESC becomes "esc"
//   on Flush, ESC + one character an alt chord.
// - Unknown or malformed sequences are dropped whole; terminal replies (device attributes, cursor
//   reports, mode reports, OSC, DCS, APC) and focus reports are swallowed. So is a sequence longer
//   than kMaxSequence bytes: while it is held only its start and its last byte are kept, so that
//   an introducer with no end (a pasted "ESC ]" without bracketed paste) holds bounded memory.
// - A bracketed paste is one PasteMsg (CR LF and lone CR as LF). A paste whose end marker never
//   comes is delivered as it stands once no byte arrived for kPasteIdleTimeout, so a lost marker
//   cannot swallow the input that follows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/tui.h"

namespace kestovan::tui {

// After the last byte of an unterminated paste, how long the reader waits before delivering it.
inline constexpr std::chrono::milliseconds kPasteIdleTimeout{2000};

// The longest escape sequence that is decoded; a longer one is dropped.
inline constexpr size_t kMaxSequence = 4096;

class InputDecoder {
 public:
  enum class Hold {
    kNone,    // nothing held
    kEscape,  // an escape sequence or UTF-8 character waits for its rest: flush after the ESC
              // timeout
    kPaste,   // a paste waits for its end marker: flush after kPasteIdleTimeout
  };

  // Decodes bytes, appending every complete message to out.
  void Feed(std::string_view bytes, std::vector<Msg>& out);
  // What is held after the last Feed.
  Hold Holding() const;
  // Ends what is held: a lone ESC (or ESC + an introducer with nothing after it) becomes its key,
  // an open paste is delivered, a partial sequence or character is dropped.
  void Flush(std::vector<Msg>& out);

 private:
  // Decodes the message at the start of s; returns the bytes consumed, 0 when more are needed.
  size_t decodeOne(std::string_view s, std::vector<Msg>& out);
  size_t decodeEscape(std::string_view s, std::vector<Msg>& out);
  // Looks for the paste's end marker from byte `from` of paste_ (earlier bytes were searched).
  void feedPaste(size_t from, std::vector<Msg>& out);

  // Cuts a held sequence longer than kMaxSequence down to its introducer and last byte.
  void capHeld();

  std::string buf_;        // undecoded bytes (a partial sequence or character)
  bool overlong_ = false;  // buf_ holds the cut-down form of a sequence too long to decode
  bool in_paste_ = false;
  std::string paste_;  // the paste so far, end marker not yet seen
};

}  // namespace kestovan::tui
