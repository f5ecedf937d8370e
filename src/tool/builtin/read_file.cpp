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
#include "tool/builtin/filelines.h"

namespace kestovan::tool::builtin {
namespace {

namespace enc = fileutil::encoding;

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
