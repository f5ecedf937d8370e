#include "config/credentials/dotenv.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "config/editlock.h"
#include "config/load_workspace.h"
#include "config/tomlfile.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the line ending at `at`: LF, CR LF, or a CR that is the last byte of the text (a
// CR LF cut short); 0 when none starts there.
size_t lineEndingAt(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  if (at + 1 == text.size()) return 1;
  return text[at + 1] == '\n' ? 2 : 0;
}

// Where the line holding `from` ends: the start of its line ending, or the end of the text.
size_t lineContentEnd(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (lineEndingAt(text, i) > 0) return i;
  }
  return text.size();
}

// The position after the line ending that starts at content_end.
size_t afterLineEnd(std::string_view text, size_t content_end) {
  return content_end + lineEndingAt(text, content_end);
}

// One pass over dotenv text, cutting it into items of whole lines.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    if (text_.starts_with(fileutil::encoding::kUTF8BOM)) pos_ = fileutil::encoding::kUTF8BOM.size();
  }

  std::vector<DotEnvItem> Run() {
    std::vector<DotEnvItem> out;
    while (pos_ < text_.size()) {
      DotEnvItem item = scanItem();
      line_ +=
          static_cast<size_t>(std::count(text_.begin() + static_cast<ptrdiff_t>(item.begin),
                                         text_.begin() + static_cast<ptrdiff_t>(item.end), '\n'));
      pos_ = item.end;
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  // The item that starts at pos_, a line start.
  DotEnvItem scanItem() const {
    const size_t content_end = lineContentEnd(text_, pos_);
    DotEnvItem item;
    item.line = line_;
    item.begin = pos_;
    item.end = afterLineEnd(text_, content_end);
    std::string_view line = text_.substr(pos_, content_end - pos_);
    const std::string_view body = trimBlanks(line);
    if (body.empty()) return item;
    if (body.front() == '#') {
      item.kind = DotEnvItem::Kind::Comment;
      return item;
    }
    auto bad = [&](std::string_view why) {
      item.kind = DotEnvItem::Kind::Bad;
      item.error = std::string(why);
      return std::move(item);
    };
    size_t at = static_cast<size_t>(body.data() - text_.data());
    if (body.starts_with("export") && body.size() > 6 && isBlank(body[6])) {
      at += 6;
      while (at < content_end && isBlank(text_[at])) ++at;
    }
    line = text_.substr(at, content_end - at);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad("missing \"=\"");
    const std::string_view key = trimBlanks(line.substr(0, eq));
    if (key.empty()) return bad("empty key");
    if (!std::all_of(key.begin(), key.end(), isKeyChar)) return bad("invalid character in key");

    size_t v = at + eq + 1;
    while (v < content_end && isBlank(text_[v])) ++v;
    std::string value;
    size_t value_end = content_end;  // where the value's last line ends
    if (v < content_end && (text_[v] == '"' || text_[v] == '\'')) {
      auto closed = readQuoted(v, value);
      if (!closed) return bad("unterminated quoted value");
      value_end = lineContentEnd(text_, *closed);
      const std::string_view tail = trimBlanks(text_.substr(*closed, value_end - *closed));
      if (!tail.empty() && tail.front() != '#') return bad("unexpected text after quoted value");
    } else {
      // Unquoted: up to an inline comment, a "#" that follows a blank (the blanks after "="
      // count).
      std::string_view raw = text_.substr(v, content_end - v);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#' && isBlank(text_[v + i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = std::string(trimBlanks(raw));
    }
    item.kind = DotEnvItem::Kind::Entry;
    item.key = std::string(key);
    item.value = std::move(value);
    item.end = afterLineEnd(text_, value_end);
    return item;
  }

  // Reads the quoted value whose opening quote is at `open`; returns the position after the
  // closing quote, none when the text ends first. A line ending inside the value reads as LF; in
  // double quotes a backslash escapes exactly the next character ("\n" is LF, "\r" is CR, a
  // backslash before a line ending gives LF).
  std::optional<size_t> readQuoted(size_t open, std::string& value) const {
    const char quote = text_[open];
    size_t p = open + 1;
    while (p < text_.size()) {
      const char c = text_[p];
      if (c == quote) return p + 1;
      if (c == '\\' && quote == '"') {
        if (p + 1 >= text_.size()) return std::nullopt;
        if (size_t n = lineEndingAt(text_, p + 1)) {
          value.push_back('\n');
          p += 1 + n;
          continue;
        }
        const char e = text_[p + 1];
        value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
        p += 2;
        continue;
      }
      if (size_t n = lineEndingAt(text_, p)) {
        value.push_back('\n');
        p += n;
        continue;
      }
      value.push_back(c);
      ++p;
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// The text with CR LF turned into LF; the view itself when it holds no CR.
std::string_view normalizedNewlines(std::string_view text, std::string& storage) {
  if (text.find('\r') == std::string_view::npos) return text;
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  return storage;
}

// Parses dotenv text; a bad line fails the text unless skip_bad_lines is set. No duplicate keys.
std::optional<DotEnvFile> parseDotEnvFile(const std::string& path, std::string_view text,
                                          bool skip_bad_lines) {
  DotEnvFile file{path, {}, {}, {}};
  for (DotEnvItem& item : ScanDotEnv(text)) {
    if (item.kind == DotEnvItem::Kind::Bad) {
      if (!skip_bad_lines) return std::nullopt;
      file.bad_lines.push_back({item.line, std::move(item.error)});
    }
    if (item.kind == DotEnvItem::Kind::Entry) {
      file.values.insert_or_assign(std::move(item.key), std::move(item.value));
    }
  }
  return file;
}

std::optional<DotEnvFile> readDotEnvFileAs(const std::string& path, bool skip_bad_lines) {
  auto text = ReadConfigFileUTF8(path);
  if (!text) return std::nullopt;
  auto file = parseDotEnvFile(path, *text, skip_bad_lines);
  if (file) file->duplicate_keys = dotEnvDuplicateKeys(*text);
  return file;
}

// Text read with bad lines skipped, as a reader asked for it: a strict reader gets nothing from
// text with a bad line.
std::shared_ptr<const DotEnvFile> asRead(std::shared_ptr<const DotEnvFile> file,
                                         bool skip_bad_lines) {
  if (file && !skip_bad_lines && !file->bad_lines.empty()) return nullptr;
  return file;
}

std::shared_ptr<const DotEnvFile> parsedShared(const std::string& path, std::string_view text) {
  auto file = parseDotEnvFile(path, text, true);
  return std::make_shared<const DotEnvFile>(std::move(*file));
}

std::shared_ptr<const DotEnvFile> readShared(const std::string& path) {
  auto text = ReadConfigFileUTF8(path);
  if (!text) return nullptr;
  return parsedShared(path, *text);
}

}  // namespace

std::vector<DotEnvItem> ScanDotEnv(std::string_view text) { return Scanner(text).Run(); }

base::Result<StringMap> ParseDotEnv(std::string_view text) {
  StringMap out;
  for (DotEnvItem& item : ScanDotEnv(text)) {
    if (item.kind == DotEnvItem::Kind::Bad) {
      return base::Fail(base::NewError(fmt::format("dotenv: line {}: {}", item.line, item.error)));
    }
    if (item.kind == DotEnvItem::Kind::Entry) {
      out.insert_or_assign(std::move(item.key), std::move(item.value));
    }
  }
  return out;
}

StringList dotEnvDuplicateKeys(std::string_view text) {
  if (text.starts_with(fileutil::encoding::kUTF8BOM)) text.remove_prefix(3);
  std::string storage;
  text = normalizedNewlines(text, storage);
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> dups;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto keys = ParseDotEnv(line);
    if (!keys) continue;
    for (const auto& [key, value] : *keys) {
      if (!seen.insert(key).second) dups.insert(key);
    }
  }
  return StringList(dups.begin(), dups.end());
}

std::optional<StringMap> DotEnvFile::filtered(
    const std::function<bool(std::string_view)>& keep) const {
  StringMap out;
  for (const auto& [key, value] : values) {
    const std::string_view k = base::TrimSpace(key);
    if (k.empty() || (keep && !keep(k))) continue;
    out.insert_or_assign(std::string(k), value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<DotEnvFile> readDotEnvFile(const std::string& path) {
  return readDotEnvFileAs(path, false);
}

std::optional<DotEnvFile> readDotEnvFileSkippingBadLines(const std::string& path) {
  return readDotEnvFileAs(path, true);
}

StringList detectDotEnvDuplicateKeys(const std::string& path) {
  auto text = ReadConfigFileUTF8(path);
  if (!text) return {};
  return dotEnvDuplicateKeys(*text);
}

std::shared_ptr<const DotEnvFile> DotEnvFiles::Get(const std::string& path, bool skip_bad_lines) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(path, readShared(path)).first;
  return asRead(it->second, skip_bad_lines);
}

std::shared_ptr<const DotEnvFile> DotEnvFiles::Put(const std::string& path, std::string_view text,
                                                   bool skip_bad_lines) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(path, parsedShared(path, text)).first;
  return asRead(it->second, skip_bad_lines);
}

std::shared_ptr<const DotEnvFile> readDotEnvFileThrough(DotEnvFiles* files, const std::string& path,
                                                        bool skip_bad_lines) {
  if (files != nullptr) return files->Get(path, skip_bad_lines);
  return asRead(readShared(path), skip_bad_lines);
}

std::optional<std::string> envFileValue(const std::string& path, std::string_view key,
                                        DotEnvFiles* files) {
  auto file = readDotEnvFileThrough(files, path, true);
  if (!file) return std::nullopt;
  auto it = file->values.find(std::string(key));
  if (it == file->values.end()) return std::nullopt;
  return it->second;
}

bool isProjectDotEnvControlKey(std::string_view key) {
  const std::string k = base::ToUpperASCII(base::TrimSpace(key));
  return k.empty() || k.starts_with("KESTOVAN_") || k == "HOME" || k == "APPDATA" ||
         k == "USERPROFILE" || k == "XDG_CONFIG_HOME" || k == "XDG_CACHE_HOME" ||
         k == "XDG_STATE_HOME";
}

std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root, DotEnvFiles* files) {
  const std::string path = paths::Join({paths::CleanPath(root), ".env"});
  // Inside the workspace, and never a credential file of the user reached through a link.
  auto access = resolveConfigAccessPath(path, false);
  if (!access) return std::nullopt;
  auto text = readProjectFileUTF8(*access, userCredentialFiles());
  if (!text) return std::nullopt;
  // The access path is where the path's links lead: the cache may serve later reads of the path.
  auto file =
      files != nullptr ? files->Put(path, *text, false) : asRead(parsedShared(path, *text), false);
  if (!file) return std::nullopt;
  return file->filtered([](std::string_view key) { return !isProjectDotEnvControlKey(key); });
}

StringList legacyCredentialsPaths() {
  const std::string credentials = paths::UserCredentialsPath();
  StringList out;
  auto add = [&](std::string_view path) {
    if (base::TrimSpace(path).empty()) return;
    if (!credentials.empty() && paths::samePath(path, credentials)) return;
    paths::appendUniquePath(out, path);
  };
  if (std::string dir = paths::legacyOSSupportDir(); !dir.empty()) {
    add(paths::Join({dir, "credentials"}));
  }
  if (std::string dir = paths::userSupportDir(); !dir.empty()) {
    add(paths::Join({dir, "credentials"}));
    add(paths::Join({dir, ".env"}));
  }
  for (const std::string& config : paths::legacyXDGConfigPaths()) {
    add(paths::Join({paths::Dir(config), "credentials"}));
  }
  return out;
}

StringList userCredentialFiles() {
  StringList out = legacyCredentialsPaths();
  if (std::string path = paths::UserCredentialsPath(); !path.empty())
    out.push_back(std::move(path));
  return out;
}

}  // namespace kestovan::config
