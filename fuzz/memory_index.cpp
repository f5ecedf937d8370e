// The "MEMORY.md" index of a memory store folder: a fact indexed into a file the user may have
// written (or an earlier version left) by hand.
//
// Input: the old index file, then the fact's title, description and name, as parts
// (kPartSeparator).
//
// Properties: a rendered index line is read back as its own fact's line; after indexing, the
// fact has exactly one line and it is the rendered one, and every other fact keeps the line it
// had; the user's lines (those that are no index line) come back in their order, only empty
// lines at the end may go, and in the file's own encoding (byte for byte) unless the new lines
// would make it read as another; indexing the same fact again changes no byte.
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fileutil/encoding/encoding.h"
#include "fuzz_support.h"
#include "memory/memory.h"

namespace kestovan::fuzz {
namespace {

namespace enc = fileutil::encoding;

std::optional<std::string> lineName(std::string_view line) {
  std::string name;
  if (!re2::RE2::PartialMatch(line, memory::indexLinePattern(), &name)) return std::nullopt;
  return name;
}

// The lines of a file as the store splits them: at "\n", one CR of a CR LF not part of the line
// when its index-ness is judged. A file in a UTF-8 kind is split as bytes (a byte-order mark left
// out), so that a user line is compared byte for byte whatever kind the new bytes are told to be;
// UTF-16 and GB18030 files as their text.
struct Lines {
  std::vector<std::string> user;  // as stored, CR kept
  std::map<std::string, int> named;
  bool user_content = false;  // a user line that is not blank
};

Lines linesOf(std::string_view bytes) {
  enc::Kind kind = enc::Detect(bytes).first;
  std::string text;
  if (kind == enc::Kind::UTF8 || kind == enc::Kind::UTF8BOM || kind == enc::Kind::UTF8Escaped) {
    if (bytes.starts_with(enc::kUTF8BOM)) bytes.remove_prefix(enc::kUTF8BOM.size());
    text = bytes;
    kind = enc::Kind::UTF8Escaped;  // for reading a line as the store reads it
  } else {
    text = enc::Decode(bytes, kind);
    kind = enc::Kind::UTF8;
  }
  Lines out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    const std::string line =
        enc::Decode(raw.ends_with('\r') ? raw.substr(0, raw.size() - 1) : raw, kind);
    if (std::optional<std::string> n = lineName(line)) {
      ++out.named[*n];
    } else {
      out.user.emplace_back(raw);
      if (!base::TrimUnicodeSpace(line).empty()) out.user_content = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The user's lines of before in after, in their order; only empty lines at the end may go.
bool kept(const Lines& before, const Lines& after) {
  if (after.user.size() > before.user.size() ||
      !std::equal(after.user.begin(), after.user.end(), before.user.begin())) {
    return false;
  }
  for (size_t i = after.user.size(); i < before.user.size(); ++i) {
    if (!before.user[i].empty() && before.user[i] != "\r") return false;
  }
  return true;
}

void run(std::string_view data) {
  Parts parts(data);
  const std::string_view old_index = parts.Next();
  memory::Memory m;
  m.Title = parts.Next();
  m.Description = parts.Next();
  std::string name = memory::slug(parts.Next());
  if (name.empty()) name = "fact";
  m.Name = name;
  m.Scope = "project";
  m.Type = "project";

  const std::string line = memory::renderIndexLine(name, m);
  FUZZ_CHECK(lineName(line) == name, "the index line \"{}\" is not read as the line of {}",
             Escaped(line), name);

  const std::string dir = ScratchDir() + "/memory";
  const std::string path = dir + "/MEMORY.md";
  std::filesystem::remove_all(dir);
  if (!old_index.empty()) WriteFile(path, old_index);
  std::map<std::string, std::string> others = memory::indexLinesExceptIn(dir, name);
  base::Error err = memory::reindexIn(dir, name, m);
  FUZZ_CHECK(!err, "indexing failed: {}", err.Message());
  const std::string once = ReadFile(path);

  std::map<std::string, std::string> want = others;
  want[name] = line;
  FUZZ_CHECK(memory::indexLinesExceptIn(dir, "") == want,
             "the index lines after indexing {} are not the old ones and its own: \"{}\"", name,
             Escaped(once));

  Lines before = linesOf(old_index);
  Lines after = linesOf(once);
  FUZZ_CHECK(after.named[name] == 1, "{} has {} lines in \"{}\"", name, after.named[name],
             Escaped(once));
  if (before.user_content) {
    // Byte for byte; as text only where the old encoding would make the new file read as
    // another, and the store wrote it as UTF-8.
    const std::string text = enc::DecodeToUTF8(once);
    const enc::Kind kind = enc::Detect(old_index).first;
    const bool moved = enc::DecodeToUTF8(enc::Encode(text, kind)) != text;
    FUZZ_CHECK(kept(before, after) ||
                   (moved && kept(linesOf(enc::DecodeToUTF8(old_index)), linesOf(text))),
               "the user's lines of \"{}\" changed: \"{}\"", Escaped(old_index), Escaped(once));
  }

  err = memory::reindexIn(dir, name, m);
  FUZZ_CHECK(!err, "indexing again failed: {}", err.Message());
  const std::string twice = ReadFile(path);
  FUZZ_CHECK(twice == once, "indexing again changed \"{}\" into \"{}\"", Escaped(once),
             Escaped(twice));
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
