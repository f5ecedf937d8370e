// "MEMORY.md": one line per fact among the user's own lines, which stay where they are. Rewrites
// go through a temporary file and a rename, so a crash or a full disk never loses the user's
// lines.
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

std::vector<std::string> indexFileLines(const std::string& dir) {
  std::vector<std::string> lines;
  base::Result<std::string> text = readStoreFile(paths::Join({dir, kIndexFile}));
  if (!text) return lines;
  // The line feed that ends the last line opens no line of its own, so appended lines follow the
  // file's last line directly.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (std::string& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

// The name an index line links to, when the line is one.
std::optional<std::string> indexLineName(std::string_view line) {
  std::string name;
  if (!re2::RE2::PartialMatch(line, indexLinePattern(), &name)) return std::nullopt;
  return name;
}

}  // namespace

std::string renderIndexLine(std::string_view name, const Memory& m) {
  return fmt::format("- [{}]({}.md) \u2014 [{}/{}] {}", displayTitle(m.Title, name), name,
                     NormalizeFactScope(m.Scope), NormalizeType(m.Type), oneLine(m.Description));
}

std::map<std::string, std::string> indexLinesExceptIn(const std::string& dir,
                                                      std::string_view name) {
  std::map<std::string, std::string> out;
  for (std::string& line : indexFileLines(dir)) {
    std::optional<std::string> n = indexLineName(line);
    if (n && *n != name) out[*n] = std::move(line);
  }
  return out;
}

bool indexContainsIn(const std::string& dir, std::string_view name) {
  for (const std::string& line : indexFileLines(dir)) {
    std::optional<std::string> n = indexLineName(line);
    if (n && *n == name) return true;
  }
  return false;
}

base::Error flushIndexIn(const std::string& dir, const std::map<std::string, std::string>& lines) {
  std::string out;
  std::set<std::string> written;
  bool kept_content = false;
  for (const std::string& line : indexFileLines(dir)) {
    if (std::optional<std::string> n = indexLineName(line)) {
      auto it = lines.find(*n);
      if (it == lines.end()) continue;
      out += it->second;
      out += '\n';
      written.insert(*n);
      kept_content = true;
      continue;
    }
    out += line;
    out += '\n';
    if (!base::TrimUnicodeSpace(line).empty()) kept_content = true;
  }
  std::vector<const std::string*> fresh;
  for (const auto& [n, line] : lines) {
    if (!written.contains(n)) fresh.push_back(&line);
  }
  if (!kept_content && !fresh.empty()) out = "# Memory\n\n";
  for (const std::string* line : fresh) {
    out += *line;
    out += '\n';
  }
  while (out.ends_with('\n')) out.pop_back();
  if (!out.empty()) out += '\n';
  return writeMemoryAtomic(paths::Join({dir, kIndexFile}), out);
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
