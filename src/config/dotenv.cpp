#include "config/dotenv.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "config/locations.h"
#include "fileutil/encoding/encoding.h"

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

// One pass over dotenv text; `emit` receives each assignment in order.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  template <class Emit>
  base::Error Run(Emit&& emit) {
    while (pos_ < text_.size()) {
      const size_t start_line = line_;
      std::string_view line = currentLine();
      std::string_view body = trimBlanks(line);
      if (body.empty() || body.front() == '#') {
        nextLine();
        continue;
      }
      size_t at = static_cast<size_t>(body.data() - text_.data());
      if (body.starts_with("export") && body.size() > 6 && isBlank(body[6])) {
        at += 6;
        while (at < text_.size() && isBlank(text_[at])) ++at;
        line = currentLineFrom(at);
        body = line;
      }
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return fail(start_line, "missing \"=\"");
      const std::string_view key = trimBlanks(line.substr(0, eq));
      if (key.empty()) return fail(start_line, "empty key");
      if (!std::all_of(key.begin(), key.end(), isKeyChar)) {
        return fail(start_line, fmt::format("invalid key {}", base::Quote(key)));
      }
      pos_ = static_cast<size_t>(line.data() - text_.data()) + eq + 1;
      auto value = readValue();
      if (!value) return value.error();
      emit(key, std::move(*value));
    }
    return {};
  }

 private:
  // The rest of the current line from pos_ (without its LF).
  std::string_view currentLine() const { return currentLineFrom(pos_); }
  std::string_view currentLineFrom(size_t from) const {
    size_t end = text_.find('\n', from);
    if (end == std::string_view::npos) end = text_.size();
    return text_.substr(from, end - from);
  }
  void nextLine() {
    size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    ++line_;
  }

  base::Error fail(size_t line, std::string_view what) const {
    return base::NewError(fmt::format("dotenv: line {}: {}", line, what));
  }

  // The value after "=", leaving pos_ at the start of the next line.
  base::Result<std::string> readValue() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) return readQuoted();
    // Unquoted: up to an inline comment, a "#" that follows a blank (the blanks after "=" count).
    const size_t value_start = pos_;
    std::string_view raw = currentLine();
    size_t cut = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
      const bool after_blank =
          i > 0 ? isBlank(raw[i - 1]) : value_start > 0 && isBlank(text_[value_start - 1]);
      if (raw[i] == '#' && after_blank) {
        cut = i;
        break;
      }
    }
    std::string value(trimBlanks(raw.substr(0, cut)));
    nextLine();
    return value;
  }

  base::Result<std::string> readQuoted() {
    const char quote = text_[pos_++];
    const size_t start_line = line_;
    std::string value;
    for (;;) {
      if (pos_ >= text_.size()) return base::Fail(fail(start_line, "unterminated quoted value"));
      const char c = text_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c == '\\' && quote == '"') {
        if (pos_ >= text_.size()) return base::Fail(fail(start_line, "unterminated quoted value"));
        const char e = text_[pos_++];
        if (e == '\n') ++line_;
        value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
        continue;
      }
      value.push_back(c);
    }
    // Only blanks and a comment may follow the closing quote.
    std::string_view tail = trimBlanks(currentLine());
    if (!tail.empty() && tail.front() != '#') {
      return base::Fail(fail(line_, "unexpected text after quoted value"));
    }
    nextLine();
    return value;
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

}  // namespace

base::Result<StringMap> ParseDotEnv(std::string_view text) {
  if (text.starts_with(fileutil::encoding::kUTF8BOM)) text.remove_prefix(3);
  std::string storage;
  text = normalizedNewlines(text, storage);
  StringMap out;
  Parser parser(text);
  base::Error err = parser.Run([&](std::string_view key, std::string value) {
    out.insert_or_assign(std::string(key), std::move(value));
  });
  if (err) return base::Fail(err);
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
    if (trimBlanks(line).empty()) continue;
    std::set<std::string, std::less<>> keys;
    Parser parser(line);
    if (parser.Run([&](std::string_view key, std::string) {
          std::string_view k = base::TrimSpace(key);
          if (!k.empty()) keys.emplace(k);
        })) {
      continue;
    }
    for (const std::string& k : keys) {
      if (!seen.insert(k).second) dups.insert(k);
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
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return std::nullopt;
  auto values = ParseDotEnv(*text);
  if (!values) return std::nullopt;
  return DotEnvFile{path, std::move(*values), dotEnvDuplicateKeys(*text)};
}

StringList detectDotEnvDuplicateKeys(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return {};
  return dotEnvDuplicateKeys(*text);
}

std::optional<std::string> envFileValue(const std::string& path, std::string_view key) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return std::nullopt;
  auto values = ParseDotEnv(*text);
  if (!values) return std::nullopt;
  auto it = values->find(std::string(key));
  if (it == values->end()) return std::nullopt;
  return std::move(it->second);
}

bool isProjectDotEnvControlKey(std::string_view key) {
  const std::string k = base::ToUpperASCII(base::TrimSpace(key));
  return k.empty() || k.starts_with("KESTOVAN_") || k == "HOME" || k == "APPDATA" ||
         k == "USERPROFILE" || k == "XDG_CONFIG_HOME" || k == "XDG_CACHE_HOME" ||
         k == "XDG_STATE_HOME";
}

std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root) {
  const std::string path = fspath::Join({fspath::Clean(root), ".env"});
  const std::string credentials = UserCredentialsPath();
  if (!credentials.empty() && samePath(path, credentials)) return std::nullopt;
  auto file = readDotEnvFile(path);
  if (!file) return std::nullopt;
  return file->filtered([](std::string_view key) { return !isProjectDotEnvControlKey(key); });
}

StringList legacyCredentialsPaths() {
  const std::string credentials = UserCredentialsPath();
  StringList out;
  auto add = [&](std::string_view path) {
    if (base::TrimSpace(path).empty()) return;
    if (!credentials.empty() && samePath(path, credentials)) return;
    appendUniquePath(out, path);
  };
  if (std::string dir = legacyOSSupportDir(); !dir.empty()) {
    add(fspath::Join({dir, "credentials"}));
  }
  if (std::string dir = userSupportDir(); !dir.empty()) {
    add(fspath::Join({dir, "credentials"}));
    add(fspath::Join({dir, ".env"}));
  }
  for (const std::string& config : legacyXDGConfigPaths()) {
    add(fspath::Join({fspath::Dir(config), "credentials"}));
  }
  return out;
}

}  // namespace kestovan::config
