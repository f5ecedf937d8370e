#include "tool/builtin/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "tool/builtin/confine.h"

namespace kestovan::tool::builtin {
namespace {

namespace enc = fileutil::encoding;

// One read(2), retried on EINTR. Returns the byte count (0 at the end) or the error.
base::Result<size_t> readSome(int fd, char* dst, size_t n, const std::string& path) {
  while (true) {
    ssize_t got = ::read(fd, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    int e = errno;
    return tl::unexpected(base::ErrnoError("read " + path, e));
  }
}

// Appends up to n bytes; fewer only at the end of the file. Sets eof when the end was seen.
base::Error readUpTo(int fd, std::string& out, size_t n, bool& eof, const std::string& path) {
  size_t start = out.size();
  out.resize(start + n);
  size_t have = 0;
  while (have < n) {
    auto got = readSome(fd, out.data() + start + have, n - have, path);
    if (!got) {
      out.resize(start + have);
      return got.error();
    }
    if (*got == 0) {
      eof = true;
      break;
    }
    have += *got;
  }
  out.resize(start + have);
  return {};
}

// Reads to the end, growing out once to the size the file has now (fresh pages are costly: no
// zero fill, no repeated moves), then further if the file grew meanwhile.
base::Error readAll(int fd, std::string& out, const std::string& path) {
  struct stat st {};
  size_t want = 1 << 20;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    want = std::max<size_t>(want, static_cast<size_t>(st.st_size) -
                                      std::min(out.size(), static_cast<size_t>(st.st_size)) + 1);
  }
  while (true) {
    size_t start = out.size();
    base::Error err;
    bool eof = false;
    out.resize_and_overwrite(start + want, [&](char* p, size_t) {
      size_t have = 0;
      while (have < want) {
        auto got = readSome(fd, p + start + have, want - have, path);
        if (!got) {
          err = got.error();
          break;
        }
        if (*got == 0) {
          eof = true;
          break;
        }
        have += *got;
      }
      return start + have;
    });
    if (err) return err;
    if (eof) return {};
    want = std::max<size_t>(want, 1 << 20);
  }
}

// Lines of a text that is partly in memory (prefix) and partly still in the file, optionally
// through a streaming decoder. Reads the file in 64 KiB chunks, only as far as lines are asked
// for.
class lineReader {
 public:
  // The text is prefix followed by the rest of fd (none when fd < 0), both through decoder when
  // one is given. A decoded prefix is converted piece by piece as lines are asked for.
  lineReader(std::string prefix, int fd, std::unique_ptr<enc::StreamDecoder> decoder,
             std::string path)
      : fd_(fd), decoder_(std::move(decoder)), path_(std::move(path)) {
    if (decoder_) {
      prefix_ = std::move(prefix);
    } else {
      buf_ = std::move(prefix);
    }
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
        if (line.size() > kReadMaxLineBytes) return tooLong();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() - pos_ > kReadMaxLineBytes + 1) {
        ++line_no_;
        return tooLong();
      }
      if (source_eof_) {
        if (pos_ >= buf_.size()) return std::nullopt;
        std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = scanned_ = buf_.size();
        ++line_no_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kReadMaxLineBytes) return tooLong();
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  const base::Error& err() const { return err_; }

 private:
  std::nullopt_t tooLong() {
    err_ = base::NewError(
        fmt::format("line {} is too long (longer than {} bytes)", line_no_, kReadMaxLineBytes));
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
    chunk_.resize(kReadBufferBytes);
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
  int fd_;
  std::unique_ptr<enc::StreamDecoder> decoder_;
  std::string path_;
  std::string buf_;
  std::string chunk_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  int64_t line_no_ = 0;
  bool source_eof_ = false;
  base::Error err_;
};

// UTF-16 converted piece by piece with the encoding package's Decode; a piece never ends inside a
// code unit or between the two halves of a surrogate pair, so the result equals converting the
// whole text at once.
class utf16PieceDecoder final : public enc::StreamDecoder {
 public:
  explicit utf16PieceDecoder(enc::Kind kind) : kind_(kind) {}

  std::string Transform(std::string_view chunk, bool final) override {
    std::string joined;
    std::string_view data = chunk;
    if (!carry_.empty()) {
      joined = carry_ + std::string(chunk);
      data = joined;
      carry_.clear();
    }
    if (!final) {
      size_t keep = data.size() % 2;
      if (data.size() - keep >= 2) {
        size_t i = data.size() - keep - 2;
        auto a = static_cast<uint8_t>(data[i]);
        auto b = static_cast<uint8_t>(data[i + 1]);
        unsigned unit = kind_ == enc::Kind::UTF16BE ? (a << 8 | b) : (b << 8 | a);
        if (unit >= 0xD800 && unit <= 0xDBFF) keep += 2;
      }
      carry_.assign(data.substr(data.size() - keep));
      data.remove_suffix(keep);
    }
    return enc::Decode(data, kind_);
  }

 private:
  enc::Kind kind_;
  std::string carry_;
};

// DetectUTF16NoBOM of a file's head. A head cut before the end of the file may end inside a
// code unit or between the halves of a surrogate pair; those bytes are left out of the judgement
// for the byte order that would split there.
std::optional<enc::Kind> headUTF16Kind(std::string_view head, bool whole_file) {
  if (whole_file) {
    auto [kind, ok] = enc::DetectUTF16NoBOM(head);
    return ok ? std::optional(kind) : std::nullopt;
  }
  for (enc::Kind order : {enc::Kind::UTF16LE, enc::Kind::UTF16BE}) {
    std::string_view h = head.substr(0, head.size() - head.size() % 2);
    if (h.size() >= 2) {
      auto a = static_cast<uint8_t>(h[h.size() - 2]);
      auto b = static_cast<uint8_t>(h[h.size() - 1]);
      unsigned unit = order == enc::Kind::UTF16BE ? (a << 8 | b) : (b << 8 | a);
      if (unit >= 0xD800 && unit <= 0xDBFF) h.remove_suffix(2);
    }
    auto [kind, ok] = enc::DetectUTF16NoBOM(h);
    if (ok && kind == order) return kind;
  }
  return std::nullopt;
}

int decimalWidth(int64_t n) {
  int w = 1;
  while (n >= 10) {
    n /= 10;
    ++w;
  }
  return w;
}

// The window of lines after offset, at most limit of them, numbered.
base::Result<std::string> scan(lineReader& reader, int64_t offset, int64_t limit) {
  int64_t total = 0;
  std::string held;  // the collected lines, each followed by "\n"
  int64_t collected = 0;
  bool more = false;
  while (auto line = reader.Next()) {
    ++total;
    if (total <= offset) continue;
    if (collected == limit) {
      more = true;
      break;
    }
    held.append(*line);
    held.push_back('\n');
    ++collected;
  }
  if (reader.err()) return tl::unexpected(base::Errorf("scan: {}", reader.err()));
  if (total == 0) return std::string("(empty file)");
  if (collected == 0) {
    return fmt::format("(offset {} is past EOF — file has {} lines)", offset, total);
  }
  int64_t last = offset + collected;
  int width = decimalWidth(last);
  std::string out;
  out.reserve(held.size() + static_cast<size_t>(collected) * (width + 4) + 64);
  size_t start = 0;
  for (int64_t k = 0; k < collected; ++k) {
    size_t end = held.find('\n', start);
    fmt::format_to(std::back_inserter(out), "{:>{}}", offset + k + 1, width);
    out += kLineArrow;
    out.append(held, start, end - start + 1);
    start = end + 1;
  }
  if (more)
    fmt::format_to(std::back_inserter(out), "\n[more lines below; pass offset={} to continue]\n",
                   last);
  return out;
}

struct readArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

base::Result<readArgs> decodeArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return tl::unexpected(parsed.error());
  readArgs a;
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) {
    return tl::unexpected(base::jsondecode::TypeError(*parsed, "", "builtin.readFileArgs"));
  }
  namespace jd = base::jsondecode;
  if (base::Error err = jd::DecodeString(jd::Field(*parsed, "path"), a.path, "readFileArgs.path"))
    return tl::unexpected(err);
  if (base::Error err =
          jd::DecodeInt(jd::Field(*parsed, "offset"), a.offset, "readFileArgs.offset"))
    return tl::unexpected(err);
  if (base::Error err = jd::DecodeInt(jd::Field(*parsed, "limit"), a.limit, "readFileArgs.limit"))
    return tl::unexpected(err);
  return a;
}

}  // namespace

std::string readFile::Description() const {
  return "Read a text file with optional line offset/limit. Output prefixes each line with its "
         "1-based number (e.g. `   42→...`) so subsequent edit_file calls can target exact "
         "lines. Use `offset` and `limit` to page through large files; the tool reports total "
         "length and pagination hints in a trailer.";
}

std::string readFile::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"File path"},)js"
         R"js("offset":{"type":"integer","minimum":0,"description":"0-based line offset to start )js"
         R"js(reading from (default 0)"},"limit":{"type":"integer","minimum":1,"description":)js"
         R"js("Maximum lines to return (default 2000)"}},"required":["path"]})js";
}

base::Result<std::string> readFile::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = decodeArgs(raw);
  if (!args) return tl::unexpected(base::Errorf("invalid args: {}", args.error()));
  if (args->path.empty()) return tl::unexpected(base::NewError("path is required"));

  const ResolvedPath rp = resolveReadablePath(workDir, args->path, paths.get());
  // Failures that name the file: the real root of an external path is never shown.
  auto readError = [&](const base::Error& err) {
    if (rp.External) {
      return tl::unexpected(
          base::NewError(fmt::format("read {}: {}", rp.DisplayPath, rp.ErrorText(err))));
    }
    return tl::unexpected(base::Errorf("read {}: {}", rp.DisplayPath, err));
  };
  // A forbidden file fails exactly like a missing one.
  if (confineRead(forbidRoots, rp.Path))
    return readError(base::ErrnoError("open " + rp.Path, ENOENT));

  int64_t offset = std::max<int64_t>(args->offset, 0);
  int64_t limit = args->limit < 1 ? kReadDefaultLimit : args->limit;

  if (overlay && !rp.External && paths::IsAbs(rp.Path)) {
    FileOverlay::ReadResult served = overlay->ReadTextFile(ctx, rp.Path);
    if (served.found) {
      lineReader reader(std::move(served.content), -1, nullptr, rp.Path);
      return scan(reader, offset, limit);
    }
  }

  struct stat st {};
  if (::stat(rp.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return tl::unexpected(base::NewError(
        fmt::format("{} is a directory, not a file — use the ls tool to list it, or read a "
                    "specific file inside it",
                    rp.DisplayPath)));
  }
  // Non-blocking, so that opening a FIFO cannot hang the call; only regular files are read.
  fileutil::Fd fd(::open(rp.Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    return readError(base::ErrnoError("open " + rp.Path, e));
  }
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    return readError(base::ErrnoError("stat " + rp.Path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    return readError(base::NewError(fmt::format("{} is not a regular file", rp.Path)));
  }

  std::string head;
  bool eof = false;
  if (base::Error err = readUpTo(fd.get(), head, kReadHeadBytes, eof, rp.Path)) {
    return readError(err);
  }
  std::string_view h(head);
  if (h.starts_with(enc::kUTF8BOM)) {
    lineReader reader(head.substr(enc::kUTF8BOM.size()), eof ? -1 : fd.get(), nullptr, rp.Path);
    return scan(reader, offset, limit);
  }
  std::optional<enc::Kind> utf16;
  if (h.starts_with("\xFF\xFE")) {
    utf16 = enc::Kind::UTF16LEBOM;
  } else if (h.starts_with("\xFE\xFF")) {
    utf16 = enc::Kind::UTF16BEBOM;
  } else if (auto kind = headUTF16Kind(h, eof)) {
    utf16 = kind;
  }
  if (utf16) {
    if (!eof) {
      if (base::Error err = readAll(fd.get(), head, rp.Path)) return readError(err);
    }
    // Converted as the lines are read: the window at the start of a large file costs little.
    bool big_endian = *utf16 == enc::Kind::UTF16BEBOM || *utf16 == enc::Kind::UTF16BE;
    if (*utf16 == enc::Kind::UTF16LEBOM || *utf16 == enc::Kind::UTF16BEBOM) head.erase(0, 2);
    lineReader reader(
        std::move(head), -1,
        std::make_unique<utf16PieceDecoder>(big_endian ? enc::Kind::UTF16BE : enc::Kind::UTF16LE),
        rp.Path);
    return scan(reader, offset, limit);
  }
  if (h.find('\0') != std::string_view::npos) {
    if (rp.External) {
      return tl::unexpected(base::NewError(fmt::format(
          "binary file {} (NUL byte detected); not shown by read_file", rp.DisplayPath)));
    }
    return tl::unexpected(base::NewError(fmt::format(
        "binary file {} (NUL byte detected); use `bash hexdump` or another tool", rp.DisplayPath)));
  }

  // A sample large enough to tell GB18030 from UTF-8; cut after its last line feed so a
  // character split at the sample's end is not taken for invalid UTF-8.
  std::string_view sample(head);
  if (!eof) {
    // Errors here are not reported: the bytes obtained are used.
    (void)readUpTo(fd.get(), head, kReadSampleBytes - head.size(), eof, rp.Path);
    sample = head;
    if (!eof) {
      size_t nl = sample.rfind('\n');
      if (nl != std::string_view::npos) sample = sample.substr(0, nl + 1);
    }
  }
  std::unique_ptr<enc::StreamDecoder> decoder;
  if (enc::Detect(sample).first == enc::Kind::GB18030) decoder = enc::Decoder(enc::Kind::GB18030);
  lineReader reader(std::move(head), eof ? -1 : fd.get(), std::move(decoder), rp.Path);
  return scan(reader, offset, limit);
}

}  // namespace kestovan::tool::builtin
