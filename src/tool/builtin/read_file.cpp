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

base::Error readAll(int fd, std::string& out, const std::string& path) {
  bool eof = false;
  while (!eof) {
    if (base::Error err = readUpTo(fd, out, 1 << 20, eof, path)) return err;
  }
  return {};
}

// Lines of a text that is partly in memory (prefix) and partly still in the file, optionally
// through a streaming decoder. Reads the file in 64 KiB chunks, only as far as lines are asked
// for.
class lineReader {
 public:
  lineReader(std::string prefix, int fd, std::unique_ptr<enc::StreamDecoder> decoder,
             std::string path)
      : fd_(fd), decoder_(std::move(decoder)), path_(std::move(path)) {
    if (decoder_) {
      buf_ = decoder_->Transform(prefix, fd_ < 0);
    } else {
      buf_ = std::move(prefix);
    }
    source_eof_ = fd_ < 0;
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
  } else if (auto [kind, ok] = enc::DetectUTF16NoBOM(h); ok) {
    utf16 = kind;
  }
  if (utf16) {
    if (!eof) {
      if (base::Error err = readAll(fd.get(), head, rp.Path)) return readError(err);
    }
    lineReader reader(enc::Decode(head, *utf16), -1, nullptr, rp.Path);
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
