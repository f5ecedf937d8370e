// "MEMORY.md": one line per fact among the user's own lines, which stay where they are. Rewrites
// go through a temporary file and a rename, so a crash or a full disk never loses the user's
// lines.
#include <re2/re2.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

// One line of "MEMORY.md" as stored: its text, and whether a CR stood before its line feed. A
// text that ends in CR is written with one more, or the reader would take its CR for the line's.
struct indexFileLine {
  std::string text;
  bool cr = false;
  std::string raw() const { return cr || text.ends_with('\r') ? text + '\r' : text; }
};

// The index file as text, its encoding, and its lines. The line feed that ends the last line
// opens no line of its own, so appended lines follow the file's last line directly.
struct indexFile {
  fileutil::encoding::Kind kind = fileutil::encoding::Kind::UTF8;
  std::vector<indexFileLine> lines;
};

indexFile readIndexFile(const std::string& dir) {
  indexFile out;
  base::Result<std::string> bytes = readStoreBytes(paths::Join({dir, kIndexFile}));
  if (!bytes) return out;
  auto [kind, data] = fileutil::encoding::Detect(*bytes);
  out.kind = kind;
  const std::string text = fileutil::encoding::Decode(data, kind);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    indexFileLine& line = out.lines.emplace_back();
    line.text = rest.substr(0, nl);
    if (line.text.ends_with('\r')) {
      line.text.pop_back();
      line.cr = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The name an index line links to, when the line is one.
std::optional<std::string> indexLineName(std::string_view line) {
  std::string name;
  if (!re2::RE2::PartialMatch(line, indexLinePattern(), &name)) return std::nullopt;
  return name;
}

// The title as the text of a Markdown link: "\", "[" and "]" escaped, and "(" after "]" too, so
// that the title holds no "](" and indexLinePattern takes the line's own link target as its name
// (a title "a](b.md) — [" would otherwise give the line to "b"). Markdown shows the title as
// written; lines of earlier versions, unescaped, read as before.
std::string indexLinkText(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  char prev = 0;
  for (char c : title) {
    if (c == '\\' || c == '[' || c == ']' || (c == '(' && prev == ']')) out += '\\';
    out += c;
    prev = c;
  }
  return out;
}

}  // namespace

std::string renderIndexLine(std::string_view name, const Memory& m) {
  return fmt::format(
      "- [{}]({}.md) \u2014 [{}/{}] {}", indexLinkText(validUTF8(displayTitle(m.Title, name))),
      name, NormalizeFactScope(m.Scope), NormalizeType(m.Type), validUTF8(oneLine(m.Description)));
}

std::map<std::string, std::string> indexLinesExceptIn(const std::string& dir,
                                                      std::string_view name) {
  std::map<std::string, std::string> out;
  for (indexFileLine& line : readIndexFile(dir).lines) {
    std::optional<std::string> n = indexLineName(line.text);
    if (n && *n != name) out[*n] = std::move(line.text);
  }
  return out;
}

bool indexContainsIn(const std::string& dir, std::string_view name) {
  for (const indexFileLine& line : readIndexFile(dir).lines) {
    std::optional<std::string> n = indexLineName(line.text);
    if (n && *n == name) return true;
  }
  return false;
}

// Every line the rewrite does not mean to change keeps its bytes: the user's lines, and index
// lines whose text stays, with the CR of a CR LF, in the file's own encoding. A name is written
// once: a second line for it (an earlier version could leave one) goes.
base::Error flushIndexIn(const std::string& dir, const std::map<std::string, std::string>& lines) {
  indexFile file = readIndexFile(dir);
  std::vector<indexFileLine> out;
  std::set<std::string> written;
  bool kept_content = false;
  for (indexFileLine& line : file.lines) {
    if (std::optional<std::string> n = indexLineName(line.text)) {
      auto it = lines.find(*n);
      if (it == lines.end() || !written.insert(*n).second) continue;
      line.text = it->second;
      out.push_back(std::move(line));
      kept_content = true;
      continue;
    }
    if (!base::TrimUnicodeSpace(line.text).empty()) kept_content = true;
    out.push_back(std::move(line));
  }
  std::vector<const std::string*> fresh;
  for (const auto& [n, line] : lines) {
    if (!written.contains(n)) fresh.push_back(&line);
  }
  if (!kept_content && !fresh.empty()) out = {{"# Memory"}, {""}};
  // New lines take the line end of the file's last line.
  const bool cr = !out.empty() && out.back().cr;
  for (const std::string* line : fresh) out.push_back({*line, cr});
  while (!out.empty() && out.back().text.empty()) out.pop_back();
  std::string text;
  for (const indexFileLine& line : out) {
    text += line.raw();
    text += '\n';
  }
  std::string bytes = fileutil::encoding::Encode(text, file.kind);
  // The encoding is told from the bytes: when the new ones would read as another (a damaged
  // byte-order mark that the new lines complete, say), the file becomes UTF-8 of the same text.
  if (bytes != text && fileutil::encoding::DecodeToUTF8(bytes) != text) bytes = std::move(text);
  return writeMemoryAtomic(paths::Join({dir, kIndexFile}), bytes);
}

base::Error reindexIn(const std::string& dir, std::string_view name, const Memory& m) {
  std::map<std::string, std::string> lines = indexLinesExceptIn(dir, name);
  lines[std::string(name)] = renderIndexLine(name, m);
  return flushIndexIn(dir, lines);
}

base::Error writeMemoryAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = paths::Dir(path);
  if (base::Error err = fileutil::MkdirAll(dir, kDirMode)) return err;
  auto tmp = fileutil::WriteTempFile(dir, ".memory-", ".tmp", bytes, mode);
  if (!tmp) {
    return base::Errorf("write memory file {}: {}: {}", path, tmp.error().step, tmp.error().cause);
  }
  base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, path);
  if (err) ::unlink(tmp->c_str());
  return err;
}

}  // namespace kestovan::memory
