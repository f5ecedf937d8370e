// Reading files in pieces: plain reads retried on interruption, and a line reader over a text
// that is partly in memory and partly still in a file (or pipe), optionally through a streaming
// decoder. Shared by read_file and grep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::tool::builtin {

// The line reader's chunk size and its longest line.
inline constexpr size_t kLineBufferBytes = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1048576;

// One read(2), retried on EINTR. Returns the byte count (0 at the end) or the error.
base::Result<size_t> readSome(int fd, char* dst, size_t n, const std::string& path);
// Appends up to n bytes; fewer only at the end of the file. Sets eof when the end was seen.
base::Error readUpTo(int fd, std::string& out, size_t n, bool& eof, const std::string& path);
// Reads to the end, appending to out.
base::Error readAll(int fd, std::string& out, const std::string& path);
// Opens path for reading only when it is a regular file (links followed): a FIFO, socket or
// device is never opened, since opening one can block or have effects. Errors: open's own
// ("open <path>: ..."), or "<path> is not a regular file". The descriptor is close-on-exec and
// non-blocking (which reads of a regular file ignore).
base::Result<int> openRegularFile(const std::string& path);

// Lines of a text that is partly in memory (prefix) and partly still in the file, optionally
// through a streaming decoder. Reads the file in 64 KiB chunks, only as far as lines are asked
// for.
class lineReader {
 public:
  // The text is prefix followed by the rest of fd (none when fd < 0), both through decoder when
  // one is given. A decoded prefix is converted piece by piece as lines are asked for.
  lineReader() = default;
  lineReader(std::string prefix, int fd, std::unique_ptr<fileutil::encoding::StreamDecoder> decoder,
             std::string path)
      : fd_(fd), decoder_(std::move(decoder)), path_(std::move(path)) {
    if (decoder_) {
      prefix_ = std::move(prefix);
    } else {
      buf_ = std::move(prefix);
    }
    source_eof_ = fd_ < 0 && prefix_.empty();
  }

  // Starts over on a new text, keeping the buffers' memory (one reader serves many files).
  void Reset(std::string_view prefix, int fd,
             std::unique_ptr<fileutil::encoding::StreamDecoder> decoder, std::string_view path) {
    fd_ = fd;
    decoder_ = std::move(decoder);
    path_.assign(path);
    prefix_.clear();
    buf_.clear();
    if (decoder_) {
      prefix_.assign(prefix);
    } else {
      buf_.assign(prefix);
    }
    prefix_pos_ = pos_ = scanned_ = 0;
    line_no_ = 0;
    err_ = base::Error();
    source_eof_ = fd_ < 0 && prefix_.empty();
  }

  // The next line (valid until the next call), none at the end; err_ set on failure.
  std::optional<std::string_view> Next() {
    while (true) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        scanned_ = pos_;
        ++line_no_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) return tooLong();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() - pos_ > kMaxLineBytes + 1) {
        ++line_no_;
        return tooLong();
      }
      if (source_eof_) {
        if (pos_ >= buf_.size()) return std::nullopt;
        std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = scanned_ = buf_.size();
        ++line_no_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) return tooLong();
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  const base::Error& err() const { return err_; }

 private:
  std::nullopt_t tooLong() {
    err_ = base::NewError(
        fmt::format("line {} is too long (longer than {} bytes)", line_no_, kMaxLineBytes));
    return std::nullopt;
  }

  bool fill() {
    // Drop consumed bytes before growing.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (prefix_pos_ < prefix_.size()) {
      std::string_view piece = std::string_view(prefix_).substr(prefix_pos_, kPrefixPiece);
      prefix_pos_ += piece.size();
      bool last = prefix_pos_ == prefix_.size() && fd_ < 0;
      buf_ += decoder_->Transform(piece, last);
      source_eof_ = last;
      return true;
    }
    chunk_.resize(kLineBufferBytes);
    auto got = readSome(fd_, chunk_.data(), chunk_.size(), path_);
    if (!got) {
      err_ = got.error();
      return false;
    }
    source_eof_ = *got == 0;
    std::string_view data(chunk_.data(), *got);
    if (decoder_) {
      buf_ += decoder_->Transform(data, source_eof_);
    } else {
      buf_.append(data);
    }
    return true;
  }

  static constexpr size_t kPrefixPiece = 1 << 20;

  std::string prefix_;
  size_t prefix_pos_ = 0;
  int fd_ = -1;
  std::unique_ptr<fileutil::encoding::StreamDecoder> decoder_;
  std::string path_;
  std::string buf_;
  std::string chunk_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  int64_t line_no_ = 0;
  bool source_eof_ = false;
  base::Error err_;
};

}  // namespace kestovan::tool::builtin
