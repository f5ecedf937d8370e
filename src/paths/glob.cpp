/*
 * Matches slash paths against glob patterns by expanding and then backtracking. MatchSlashGlob
 * normalises both sides, expandBraces turns the pattern into a list of brace-free alternatives,
 * and each one is split at "/" and compared segment by segment. matchSegments deals with "**"
 * across segments, matchSegment with everything inside one. matchClass serves both stages:
 * expansion uses it to step over classes, matching uses it to test a character.
 */
#include "paths/glob.h"

#include <optional>
#include <string>
#include <vector>

#include "paths/paths.h"

namespace kestovan::paths {

std::string NormalizeSlashPath(std::string_view path) {
  // The swap comes before CleanPath so that backslash-separated elements are cleaned too: "a\..\b"
  // becomes "a/../b" and then "b".
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return CleanPath(slashed);
}

namespace {

// Length of the UTF-8 sequence starting at s[i] (1 for a byte that starts none).
size_t runeLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A truncated or broken sequence counts as a single byte, so callers always move forward and
  // never read past the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// len must come from runeLen for the same position. For C3 A9 the mask is 0x7F >> 2 = 0x1F, which
// leaves 3 of the lead byte; (3 << 6) | 0x29 gives 0xE9.
uint32_t runeAt(std::string_view s, size_t i, size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  uint32_t r = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

// A character class starting at pat[start] == '['. Returns the index just past its closing "]"
// and whether rune r is in it; nullopt when the class is malformed.
struct ClassResult {
  size_t end;
  bool match;
};
std::optional<ClassResult> matchClass(std::string_view pat, size_t start, uint32_t r) {
  size_t j = start + 1;
  bool negate = false;
  if (j < pat.size() && (pat[j] == '^' || pat[j] == '!')) {
    negate = true;
    ++j;
  }
  bool match = false;
  int items = 0;
  for (;;) {
    if (j >= pat.size()) return std::nullopt;
    // "]" closes the class only after at least one item, so "[]" and "[]a]" are malformed rather
    // than empty or literal.
    if (pat[j] == ']' && items > 0) break;
    if (pat[j] == ']' || pat[j] == '-') return std::nullopt;
    size_t lo_len = runeLen(pat, j);
    uint32_t lo = runeAt(pat, j, lo_len);
    uint32_t hi = lo;
    j += lo_len;
    if (j < pat.size() && pat[j] == '-') {
      ++j;
      if (j >= pat.size() || pat[j] == ']' || pat[j] == '-') return std::nullopt;
      size_t hi_len = runeLen(pat, j);
      hi = runeAt(pat, j, hi_len);
      j += hi_len;
    }
    // A range written backwards, such as "z-a", is accepted but holds no character.
    if (lo <= r && r <= hi) match = true;
    ++items;
  }
  return ClassResult{j + 1, match != negate};
}

// Matches one path segment against one pattern segment ("*", "?", classes, literals).
bool matchSegment(std::string_view pat, std::string_view s) {
  size_t pi = 0, si = 0;
  // Where to resume after a mismatch: the pattern index just past the latest star, and the first
  // byte that star has not yet taken. Only the latest star is kept, since giving an earlier one
  // more text cannot open up a match that the later one misses.
  size_t star_pi = std::string_view::npos, star_si = 0;
  while (si < s.size() || pi < pat.size()) {
    if (pi < pat.size()) {
      char c = pat[pi];
      if (c == '*') {
        while (pi < pat.size() && pat[pi] == '*') ++pi;
        star_pi = pi;
        star_si = si;
        continue;
      }
      if (si < s.size()) {
        size_t len = runeLen(s, si);
        if (c == '?') {
          ++pi;
          si += len;
          continue;
        }
        if (c == '[') {
          auto cls = matchClass(pat, pi, runeAt(s, si, len));
          if (cls && cls->match) {
            pi = cls->end;
            si += len;
            continue;
          }
        } else if (c == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    // Mismatch: let the last star take one more character, if there is one.
    if (star_pi == std::string_view::npos || star_si >= s.size()) return false;
    // The star grows by whole characters, so a "?" after it never starts in the middle of one.
    // With "*ab?" on "abcabd" the first try ends at "abc" with text left over; the star grows to
    // "abc" and the rest matches "abd".
    star_si += runeLen(s, star_si);
    pi = star_pi;
    si = star_si;
  }
  return true;
}

// Empty segments are kept, so "/abs/a.md" gives "", "abs" and "a.md". The views point into p,
// which must outlive the result.
std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(p.substr(i));
      return out;
    }
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
}

bool matchSegments(const std::vector<std::string_view>& pat, size_t pi,
                   const std::vector<std::string_view>& path, size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      while (pi < pat.size() && pat[pi] == "**") ++pi;
      if (pi == pat.size()) return true;
      // Starting at k = si is the case where "**" stands for no segment at all.
      for (size_t k = si; k <= path.size(); ++k) {
        if (matchSegments(pat, pi, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size() || !matchSegment(pat[pi], path[si])) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

// Index just past the "]" closing the class at pat[i] == '[', or npos when unclosed.
size_t skipClass(std::string_view pat, size_t i) {
  // Only the end index matters here, so the rune passed in is a dummy.
  auto cls = matchClass(pat, i, 0);
  return cls ? cls->end : std::string_view::npos;
}

// Expands the first (outermost) brace group of pat into out, recursively. False when the pattern
// is malformed (an unclosed "[" or "{", or a bad class).
bool expandBraces(const std::string& pat, std::vector<std::string>& out) {
  size_t open = std::string::npos;
  // Classes are stepped over whole, which makes a "{" or "," inside one a literal.
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] == '[') {
      i = skipClass(pat, i);
      if (i == std::string::npos) return false;
      continue;
    }
    if (pat[i] == '{') {
      open = i;
      break;
    }
    ++i;
  }
  if (open == std::string::npos) {
    out.push_back(pat);
    return true;
  }
  std::vector<std::string> alternatives;
  size_t depth = 0, item_start = open + 1;
  for (size_t i = open + 1; i < pat.size();) {
    char c = pat[i];
    if (c == '[') {
      i = skipClass(pat, i);
      if (i == std::string::npos) return false;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if ((c == ',' || c == '}') && depth == 0) {
      alternatives.push_back(pat.substr(item_start, i - item_start));
      item_start = i + 1;
      if (c == '}') {
        std::string prefix = pat.substr(0, open);
        std::string suffix = pat.substr(i + 1);
        for (const auto& alt : alternatives) {
          // Each alternative is put back between prefix and suffix and expanded again, which
          // handles nested and later groups alike: "{a,b/{c,d}}/x" gives "a/x" and "b/{c,d}/x",
          // and the latter gives "b/c/x" and "b/d/x". On failure out may already hold some
          // results; matchPattern then ignores them all.
          if (!expandBraces(prefix + alt + suffix, out)) return false;
        }
        return true;
      }
    }
    ++i;
  }
  return false;  // unclosed "{"
}

bool matchPattern(const std::string& pattern, std::string_view path) {
  std::vector<std::string> alternatives;
  if (!expandBraces(pattern, alternatives)) return false;
  auto path_segs = splitSlash(path);
  for (const auto& alt : alternatives) {
    // Splitting has to follow brace expansion, because an alternative may itself contain "/" or a
    // "**" segment.
    if (matchSegments(splitSlash(alt), 0, path_segs, 0)) return true;
  }
  return false;
}

}  // namespace

bool MatchSlashGlob(std::string_view path, std::string_view pattern) {
  std::string p = NormalizeSlashPath(path);
  std::string pat = NormalizeSlashPath(pattern);
  if (matchPattern(pat, p)) return true;
  if (pat.starts_with("**/")) return matchPattern(pat.substr(3), p);
  return false;
}

}  // namespace kestovan::paths
