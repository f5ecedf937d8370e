// Pasted path recognition and pasted image sources.
#include "cli/pasted_path.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/accessors.h"
#include "control/attachments.h"
#include "control/refs.h"
#include "netclient/url.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "shellparse/shellparse.h"

namespace kestovan::cli {

namespace {

bool isWindows(std::string_view goos) { return goos == "windows"; }

bool isASCIIAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

bool isPathSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A space, tab, CR or LF that no backslash escapes.
bool hasUnescapedPathWhitespace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (isPathSpace(s[i])) {
      return true;
    }
  }
  return false;
}

// The inner text of a text enclosed in one pair of the same quote.
std::optional<std::string_view> trimMatchingPathQuotes(std::string_view s) {
  // The length test keeps a text of one quote character from serving as both its opening and its
  // closing quote. Two quotes alone give an empty inner text, which the candidate step then
  // rejects.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return std::nullopt;
}

// The shell's reading of the text when it is one plain static command of exactly one word.
std::optional<std::string> singleShellWord(std::string_view s) {
  auto [words, reason] = shellparse::StaticFields(s);
  // A reason means that the splitter did not accept the text as a static command, so its words are
  // not used. Two or more words, as from an unquoted path with a blank, are not one path either.
  if (!reason.empty() || words.size() != 1) return std::nullopt;
  return std::move(words.front());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent decoding of a URL path: a "%" not followed by two hex digits fails.
std::optional<std::string> percentDecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%20" the "%" is at 1 and 1 + 2 = 3 is below the
    // size 4, while "a%2" fails here before anything past the end is read.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" the values are 2 and 15, so the byte is 2 * 16 + 15 = 47, a "/". Decoded bytes go
    // straight to the output and are not scanned again, so "%2520" becomes "%20".
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this moves past the "%" and its two digits.
    i += 2;
  }
  return out;
}

// The decoded path of a "file://" URL (with "//host" in front on Windows); none for a URL that
// does not parse or has no path.
std::optional<std::string> fileURLPath(std::string_view text, std::string_view goos) {
  auto u = netclient::ParseURL(text);
  if (!u) return std::nullopt;
  std::string_view rest = u->rest;
  // The query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays in the
  // path as a plain "?" or "#". Without either mark find_first_of gives npos and the whole text is
  // kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percentDecodePath(rest);
  if (!path || path->empty()) return std::nullopt;
  if (isWindows(goos) && !u->host.empty()) return "//" + u->host + *path;
  return path;
}

// Windows cleaning of a joined path: backslashes, repeated separators, "." and ".." resolved; a
// leading network-share pair kept.
std::string cleanWindowsPath(std::string path) {
  // The separators become "/" for CleanPath and are turned back to "\" at the end, so the result
  // holds no "/".
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool share = path.starts_with("//");
  std::string cleaned = paths::CleanPath(path);
  // When cleaning has reduced the leading pair to a single "/", one is put back. Otherwise
  // "//server/share" would turn into a rooted path on the current drive.
  if (share && !cleaned.starts_with("//")) cleaned.insert(0, "/");
  std::replace(cleaned.begin(), cleaned.end(), '/', '\\');
  return cleaned;
}

// A character that can start a path component after a Windows separator.
bool windowsPathComponentByte(unsigned char c) {
  // The parameter is an unsigned char because isalnum is undefined for negative values. Bytes from
  // 0x80 up belong to UTF-8 sequences, so a name that begins with a letter such as "é" counts as a
  // component.
  return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-' || c >= 0x80;
}

}  // namespace

// ---- Path candidates ---------------------------------------------------------------------------

std::string normalizeWindowsPOSIXPath(std::string_view p) {
  // Each caller passes the rest from the slash after the drive on, so the result is an absolute
  // path such as "C:/x" and not the drive-relative "C:x".
  auto drive = [](char letter, std::string_view rest) {
    std::string out(1, upperASCII(letter));
    out += ':';
    out += rest;
    return out;
  };
  // For "/C:/x" the rest begins at index 3, giving "C:" and "/x". The size test comes first in
  // each of these conditions so that no index goes past the end.
  if (p.size() > 3 && p[0] == '/' && isASCIIAlpha(p[1]) && p[2] == ':' && p[3] == '/') {
    return drive(p[1], p.substr(3));
  }
  if (p.size() > 2 && p[0] == '/' && isASCIIAlpha(p[1]) && p[2] == '/') {
    return drive(p[1], p.substr(2));
  }
  // "/mnt/" has five characters, so the drive letter is at 5 and its slash at 6. "/mnt/c" has only
  // six characters and stays as it is, and so does "/mnt/data/x", whose index 6 holds an "a".
  if (p.size() >= 7 && hasPrefixFold(p, "/mnt/") && isASCIIAlpha(p[5]) && p[6] == '/') {
    return drive(p[5], p.substr(6));
  }
  if (p.size() >= 12 && hasPrefixFold(p, "/cygdrive/") && isASCIIAlpha(p[10]) && p[11] == '/') {
    return drive(p[10], p.substr(11));
  }
  return std::string(p);
}

std::string unescapeWindowsShellPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // The leading pair of a network share is copied whole. In the loop below, the first backslash
  // would count as escaping the second, and "\\server" would lose one of them.
  if (s.starts_with("\\\\")) {
    out += "\\\\";
    i = 2;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    if (windowsPathComponentByte(static_cast<unsigned char>(s[i + 1]))) {
      out += c;  // a separator; the next character takes its own turn
      continue;
    }
    out += s[i + 1];
    ++i;
  }
  return out;
}

std::string unescapeShellPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A final backslash has nothing to escape and is copied as it stands.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

std::optional<std::string> normalizePastedPathCandidate(std::string_view candidate,
                                                        std::string_view goos) {
  if (candidate.empty()) return std::nullopt;
  // Web addresses are turned down before any path rule sees them, since cleaning would make them
  // look like relative paths.
  if (hasPrefixFold(candidate, "http://") || hasPrefixFold(candidate, "https://")) {
    return std::nullopt;
  }
  std::string path(candidate);
  if (hasPrefixFold(candidate, "file://")) {
    auto decoded = fileURLPath(candidate, goos);
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  }
  if (path.starts_with("~/")) {
    const std::string home = paths::userHomeDir();
    // With no home folder known, the "~/" text goes on unexpanded.
    if (!home.empty()) {
      path = isWindows(goos) ? cleanWindowsPath(home + "\\" + path.substr(2))
                             : paths::Join({home, std::string_view(path).substr(2)});
    }
  }
  // The POSIX rules end with cleaning, so "/a//b/../c" becomes "/a/c". The Windows rules only
  // rewrite the POSIX drive forms, which leaves "C:\a\b" with its own separators.
  if (!isWindows(goos)) return paths::CleanPath(path);
  std::string out = normalizeWindowsPOSIXPath(path);
  if (out.empty()) return std::nullopt;
  return out;
}

// The order matters, because resolveExistingPastedPath takes the first candidate that exists.
// Under the Windows rules the literal text comes before the shell reading, since backslashes there
// are mostly separators; under the POSIX rules the shell reading comes first.
std::vector<std::string> pastedPathCandidates(std::string_view text, std::string_view goos,
                                              bool shellDecoded) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('@')) t.remove_prefix(1);
  std::vector<std::string> out;
  if (t.empty()) return out;
  auto add = [&](std::string_view raw) {
    // Duplicates are looked for after normalising, so two readings that differ only in spelling,
    // such as "/a//b" and "/a/b", are kept once, at the earlier place.
    auto norm = normalizePastedPathCandidate(raw, goos);
    if (norm && std::find(out.begin(), out.end(), *norm) == out.end()) {
      out.push_back(std::move(*norm));
    }
  };
  // A decoded word may hold real blanks, quotes or backslashes. Decoding it a second time would
  // damage such a name, so it is the only candidate.
  if (shellDecoded) {
    add(t);
    return out;
  }
  const auto inner = trimMatchingPathQuotes(t);
  const bool spaced = hasUnescapedPathWhitespace(t);
  if (isWindows(goos)) {
    if (inner) {
      add(*inner);
    } else if (!spaced) {
      add(t);
    }
    // For an unquoted "C:\Users\me\a.png" this reading drops the backslashes and adds
    // "C:Usersmea.png" behind the literal path.
    if (auto word = singleShellWord(t)) add(*word);
    if (!inner && !spaced && t.find('\\') != std::string_view::npos) {
      add(unescapeWindowsShellPath(t));
    }
    return out;
  }
  if (auto word = singleShellWord(t)) add(*word);
  if (inner) {
    add(*inner);
  } else if (!spaced) {
    // This still gives a candidate when the shell splitter refuses the text. When both readings
    // agree, add drops the second.
    add(unescapeShellPath(t));
  }
  return out;
}

std::optional<std::string> resolveExistingPastedPath(
    std::string_view text, std::string_view goos, bool shellDecoded,
    const std::function<bool(const std::string&)>& exists) {
  // Calling an empty std::function would throw, so it is handled as a test that nothing passes.
  if (!exists) return std::nullopt;
  for (std::string& c : pastedPathCandidates(text, goos, shellDecoded)) {
    if (exists(c)) return std::move(c);
  }
  return std::nullopt;
}

bool pastedPathExists(const std::string& path) {
  struct stat st {};
  // Anything but a folder passes, devices and sockets included. A link whose target is gone makes
  // stat fail and so counts as missing.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- Pasted images -----------------------------------------------------------------------------

bool isDataImage(std::string_view text) {
  return hasPrefixFold(base::TrimSpace(text), "data:image/");
}

bool looksLikeImagePath(std::string_view path) {
  // Only the last component is searched for a dot, so "/a.png/readme" has no extension. Both
  // separators count whatever the system, because Windows paths reach this code too.
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 5> kImageExtensions = {".gif", ".jpg", ".png",
                                                                       ".jpeg", ".webp"};
  const std::string ext = base::ToLowerASCII(name.substr(dot));
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

bool looksLikeImageSource(std::string_view value, bool shellDecoded, std::string_view goos) {
  if (isDataImage(value)) return true;
  const auto candidates = pastedPathCandidates(value, goos, shellDecoded);
  return std::any_of(candidates.begin(), candidates.end(),
                     [](const std::string& c) { return looksLikeImagePath(c); });
}

std::vector<std::string> splitPastePathTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool inToken = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes blanks and backslashes are copied without meaning until the same quote comes
    // again. The token does not end there: "'c d'x" stays one token.
    if (quote != 0) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (isPathSpace(c)) {
      if (inToken) out.push_back(std::move(cur));
      // The string was moved from and its content is unspecified, so it must be cleared before the
      // next token is built in it.
      cur.clear();
      inToken = false;
      continue;
    }
    // A quote opens only at the start of a token, so the apostrophe in "it's" is an ordinary
    // character and does not swallow the blanks that follow.
    if ((c == '\'' || c == '"') && !inToken) quote = c;
    inToken = true;
    cur += c;
    if (c == '\\' && i + 1 < text.size()) cur += text[++i];
  }
  if (inToken) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> nonEmptyPasteLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the size so that the text after a final line feed is still looked at;
  // it is empty and dropped. When no further line feed is found, start becomes size + 1 and the
  // loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The readings are tried from the strictest to the loosest: one data URL, Markdown images, lines,
// tokens, then shell words. The first one in which every part fits gives the whole answer, so a
// paste is never taken as images in part.
std::optional<std::vector<pastedImageSource>> pastedImageSourcesForOS(std::string_view text,
                                                                      std::string_view goos) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (isDataImage(t)) return std::vector<pastedImageSource>{{std::string(t), false}};

  // The outer group captures the whole image text, whose position is needed to collect what lies
  // between the images. The inner group is the target.
  static const RE2 markdownImage(R"((!\[[^\]]*\]\(([^)]+)\)))");
  std::vector<pastedImageSource> found;
  std::string remainder;
  re2::StringPiece in(t.data(), t.size());
  const char* last = t.data();
  re2::StringPiece whole;
  re2::StringPiece target;
  while (RE2::FindAndConsume(&in, markdownImage, &whole, &target)) {
    remainder.append(last, whole.data());
    found.push_back({std::string(target.data(), target.size()), false});
    last = whole.data() + whole.size();
  }
  remainder.append(last, t.data() + t.size());
  // Markdown counts only when nothing but white space lies around the images. The targets are not
  // tested for an image extension, so "![a](one.bin)" is a source too.
  if (!found.empty() && base::TrimSpace(remainder).empty()) return found;

  // One part that does not look like an image rejects the whole list.
  auto all = [&](const std::vector<std::string>& parts, bool decoded,
                 size_t atLeast) -> std::optional<std::vector<pastedImageSource>> {
    if (parts.size() < atLeast) return std::nullopt;
    std::vector<pastedImageSource> out;
    for (const std::string& p : parts) {
      if (!looksLikeImageSource(p, decoded, goos)) return std::nullopt;
      out.push_back({p, decoded});
    }
    return out;
  };
  std::string normalized(t);
  for (size_t pos = 0; (pos = normalized.find("\r\n", pos)) != std::string::npos;) {
    normalized.erase(pos, 1);
  }
  if (auto lines = all(nonEmptyPasteLines(normalized), false, 1)) return lines;
  // Tokens and shell words need at least two parts; a paste that is a single path is left to the
  // line reading above.
  if (auto tokens = all(splitPastePathTokens(t), false, 2)) return tokens;
  auto [words, reason] = shellparse::StaticFields(t);
  if (reason.empty()) {
    // These words have been decoded by the splitter, so they are marked as such and later steps do
    // not unescape them again.
    if (auto shell = all(words, true, 2)) return shell;
  }
  return std::nullopt;
}

std::optional<std::vector<pastedImageSource>> pastedImageSources(std::string_view text) {
  return pastedImageSourcesForOS(text, config::HostGOOS());
}

base::Result<std::string> savePastedImageSource(std::string_view root, std::string_view value,
                                                bool shellDecoded, std::string_view goos) {
  const std::string_view v = base::TrimSpace(value);
  if (isDataImage(v)) return control::SaveImageDataURLInRoot(root, v);
  // The candidates are tried in order until one is saved. If several fail, the error of the last
  // one is returned; the general error below is left for a text with no image-like candidate.
  std::optional<base::Error> failure;
  for (const std::string& c : pastedPathCandidates(v, goos, shellDecoded)) {
    if (!looksLikeImagePath(c)) continue;
    auto saved = control::SaveImageFileInRoot(root, c);
    if (saved) return saved;
    failure = saved.error();
  }
  if (failure) return base::Fail(*failure);
  return base::Fail(base::NewError("unsupported pasted image source"));
}

// ---- File references ---------------------------------------------------------------------------

std::optional<std::string> pastedFileRefForOS(std::string_view text, std::string_view goos) {
  auto path = resolveExistingPastedPath(text, goos, false, pastedPathExists);
  // A path without a separator is turned down even though the file exists, so that a pasted word
  // which happens to match a file in the current folder stays text.
  if (!path || path->find_first_of("/\\") == std::string::npos) return std::nullopt;
  return "@" + control::EscapeRefPath(*path);
}

std::optional<std::string> pastedFileRef(std::string_view text) {
  return pastedFileRefForOS(text, config::HostGOOS());
}

}  // namespace kestovan::cli
