#include "paths/shellmatch.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kestovan::paths {

namespace shellmatch_detail {

// ---- One path element against a shell pattern ----------------------------------------------

// The character at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  uint32_t r = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    r = r << 6 | (c & 0x3F);
  }
  static constexpr std::array<uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// One character of a class (escapes resolved) from the front of chunk, which it consumes. A class
// may not start a character with "-" or "]" nor end right after it.
base::Result<uint32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return base::Fail(ErrBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return base::Fail(ErrBadPattern);
  }
  auto [r, n] = decodeRune(chunk, 0);
  chunk.remove_prefix(n);
  if ((r == 0xFFFD && n == 1) || chunk.empty()) return base::Fail(ErrBadPattern);
  return r;
}

// The pattern's next chunk: leading stars dropped (star says whether there were any), then
// everything up to the next star outside a class.
struct chunkSplit {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

chunkSplit scanChunk(std::string_view pattern) {
  chunkSplit out;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// Matches chunk against the front of s: the rest of s on a match, none on a mismatch. The whole
// chunk is checked for syntax even after a mismatch.
base::Result<std::optional<std::string_view>> matchChunk(std::string_view chunk,
                                                         std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          auto [rune, n] = decodeRune(s, 0);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = classChar(chunk);
          if (!lo) return base::Fail(lo.error());
          uint32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = classChar(chunk);
            if (!h) return base::Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decodeRune(s, 0).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return base::Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace shellmatch_detail

base::Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name) {
  using namespace shellmatch_detail;
  while (!pattern.empty()) {
    chunkSplit split = scanChunk(pattern);
    pattern = split.rest;
    if (split.star && split.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto t = matchChunk(split.chunk, name);
    if (t && *t && (t->value().empty() || !pattern.empty())) {
      name = t->value();
      continue;
    }
    if (!t) return base::Fail(t.error());
    bool advanced = false;
    if (split.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto u = matchChunk(split.chunk, name.substr(i + 1));
        if (u && *u) {
          if (pattern.empty() && !u->value().empty()) continue;
          name = u->value();
          advanced = true;
          break;
        }
        if (!u) return base::Fail(u.error());
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      chunkSplit more = scanChunk(pattern);
      pattern = more.rest;
      if (auto u = matchChunk(more.chunk, ""); !u) return base::Fail(u.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace kestovan::paths
