#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "paths/paths.h"

namespace kestovan::control {

namespace {

constexpr std::string_view kRefTrailing = ".,;!?)]}";

bool refBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view refTrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string_view refTrimBlanks(std::string_view s) {
  while (!s.empty() && refBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && refBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view refTrimTrailing(std::string_view s) {
  while (!s.empty() && kRefTrailing.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The extension: from the last "." after the last "/" or "\", lower-cased; "" without one.
std::string refExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return base::ToLowerASCII(path.substr(dot));
}

bool refExistingNonFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The length of a ":<digits>[:<digits>][:]" suffix at the end of s; 0 when there is none.
size_t refLineSuffix(std::string_view s) {
  size_t end = s.size();
  if (end > 0 && s[end - 1] == ':') end--;
  auto digitsBefore = [&](size_t at) {
    size_t i = at;
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') i--;
    return at - i;
  };
  size_t d = digitsBefore(end);
  if (d == 0 || end - d == 0 || s[end - d - 1] != ':') return 0;
  size_t start = end - d - 1;  // at the colon of the last number
  // An optional first number: ":<digits>" directly before.
  const size_t d1 = digitsBefore(start);
  if (d1 > 0 && start - d1 > 0 && s[start - d1 - 1] == ':') start = start - d1 - 1;
  return s.size() - start;
}

}  // namespace

std::vector<std::string> parseRefTokens(std::string_view text) { return parseRefTokens(text, {}); }

std::vector<std::string> parseRefTokens(std::string_view text,
                                        const std::function<bool(std::string_view)>& names) {
  auto named = [&](std::string_view candidate) {
    return names && !candidate.empty() && names(candidate);
  };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      i++;
      continue;
    }
    i++;
    std::string token;
    // Where each escaped blank stands: the token's length before it, and the backslash's offset.
    std::vector<std::pair<size_t, size_t>> escapes;
    while (i < text.size() && !refBlank(text[i])) {
      if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
        escapes.emplace_back(token.size(), i);
        token += text[i + 1];
        i += 2;
        continue;
      }
      token += text[i++];
    }
    const size_t stripped = refTrimTrailing(token).size();
    if (stripped < token.size() && named(token)) {
      // The punctuation belongs to the name of what exists.
    } else if (!escapes.empty() && !named(token.substr(0, stripped))) {
      // A name that ends in a backslash, followed by a blank: the longest such name that exists
      // is the token, and scanning goes on at the blank.
      token.resize(stripped);
      for (auto it = escapes.rbegin(); it != escapes.rend(); ++it) {
        std::string literal = token.substr(0, it->first) + '\\';
        if (!named(literal)) continue;
        token = std::move(literal);
        i = it->second + 1;
        break;
      }
    } else {
      token.resize(stripped);
    }
    if (!token.empty() && std::find(out.begin(), out.end(), token) == out.end()) {
      out.push_back(std::move(token));
    }
  }
  return out;
}

std::string EscapeRefPath(std::string_view path) {
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size() + 4);
  for (char c : path) {
    if (c == ' ' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

std::string UnescapeRefPath(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token);
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 1 < token.size() && (token[i + 1] == ' ' || token[i + 1] == '\t')) {
      continue;
    }
    out += token[i];
  }
  return out;
}

bool isAttachmentRef(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.starts_with(".kestovan/attachments/");
}

bool isImageAttachmentRef(std::string_view path) {
  static constexpr std::string_view kImageExts[] = {".bmp", ".gif",  ".jpg",  ".png", ".svg",
                                                    ".tif", ".jpeg", ".tiff", ".webp"};
  const std::string ext = refExtension(path);
  return std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts);
}

std::optional<ref> classifyRef(std::string_view token,
                               const std::function<bool(std::string_view)>& exists) {
  if (!exists(token)) return std::nullopt;
  ref r;
  r.kind =
      isAttachmentRef(token) && isImageAttachmentRef(token) ? refKind::refImage : refKind::refFile;
  r.path = std::string(token);
  r.raw = std::string(token);
  return r;
}

void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr,
                    std::string_view content) {
  if (!out.empty()) out += "\n\n";
  out += '<';
  out += tag;
  out += ' ';
  out += attr;
  out += ">\n";
  out += content;
  out += "\n</";
  out += tag;
  out += '>';
}

std::string cleanAbsPath(std::string_view path) {
  auto abs = paths::Abs(path);
  return paths::CleanPath(abs ? std::string_view(*abs) : path);
}

std::optional<std::string> FileRefLine(std::string_view line) {
  const std::string path(refTrimQuotes(refTrimBlanks(line)));
  // A line feed, carriage return or form feed would end the reference early: such a name cannot
  // be written as one.
  if (path.empty() || path.find_first_of("\n\r\f") != std::string::npos ||
      !refExistingNonFolder(path)) {
    return std::nullopt;
  }
  return "@" + EscapeRefPath(path);
}

std::optional<std::string> leadingSlashPathToken(std::string_view line) {
  std::string_view t = refTrimBlanks(line);
  size_t end = 0;
  while (end < t.size() && !refBlank(t[end])) end++;
  std::string_view word = refTrimQuotes(t.substr(0, end));
  if (!word.starts_with('/') || word.starts_with("//")) return std::nullopt;
  return std::string(word);
}

std::vector<std::string> pathTokenCandidates(std::string_view token) {
  const std::string_view exact = refTrimQuotes(token);
  std::string_view t = refTrimTrailing(exact);
  if (t.empty()) return {};
  // The name as written comes first: trailing punctuation may be part of it.
  std::vector<std::string> out;
  if (t.size() < exact.size()) out.emplace_back(exact);
  out.emplace_back(t);
  if (const size_t suffix = refLineSuffix(t); suffix > 0 && suffix < t.size()) {
    out.emplace_back(t.substr(0, t.size() - suffix));
  }
  return out;
}

bool SlashPathLikeLine(std::string_view line) {
  auto token = leadingSlashPathToken(line);
  if (!token) return false;
  for (const std::string& c : pathTokenCandidates(*token)) {
    if (c.find('/', 1) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestovan::control
