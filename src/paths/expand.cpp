/*
 * Replaces variable references in one left-to-right pass and copies the text between them in whole
 * stretches. expandVarsWithLookup searches for each "${" and asks refAt whether a reference starts
 * there; the lookup, then the reference's default, supplies the replacement. ExpandVars runs the
 * same pass over the process environment.
 */
#include "paths/expand.h"

#include "base/env.h"

namespace kestovan::paths {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The length of the character of a default that starts at text[i]; 0 when the byte starts none.
size_t defaultCharLen(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  if (b < 0x80) {
    n = 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text starts no character; the check also keeps the loop
  // below in bounds.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if (!isContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  }
  return n;
}

// A reference that starts at text[start] ("${" there).
struct Ref {
  size_t end = 0;  // one past the closing "}"
  std::string_view name;
  std::optional<std::string_view> fallback;
};

// The caller guarantees "${" at start. The name and default are views into text, so the Ref is
// usable only while that text lives.
std::optional<Ref> refAt(std::string_view text, size_t start) {
  size_t i = start + 2;
  if (i >= text.size() || !isNameStart(text[i])) return std::nullopt;
  const size_t name_begin = i;
  while (i < text.size() && isNameChar(text[i])) ++i;
  Ref ref;
  ref.name = text.substr(name_begin, i - name_begin);
  if (i < text.size() && text[i] == '}') {
    ref.end = i + 1;
    return ref;
  }
  if (text.substr(i, 2) != ":-") return std::nullopt;
  i += 2;
  const size_t default_begin = i;
  while (i < text.size() && text[i] != '}') {
    const size_t n = defaultCharLen(text, i);
    if (n == 0) return std::nullopt;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  ref.fallback = text.substr(default_begin, i - default_begin);
  ref.end = i + 1;
  return ref;
}

}  // namespace

std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup) {
  size_t at = text.find("${");
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (at != std::string_view::npos) {
    std::optional<Ref> ref = refAt(text, at);
    if (!ref) {
      // copied stays put, so the rejected "${" goes out with the next append. In "${M:-\xff}${A}"
      // the scan fails at 0, finds the next "${" at 7, then copies bytes 0 to 6 unchanged.
      at = text.find("${", at + 1);
      continue;
    }
    out.append(text.substr(copied, at - copied));
    // Calling an empty std::function throws, so an unset lookup counts as nothing found.
    if (std::optional<std::string> value = lookup ? lookup(ref->name) : std::nullopt) {
      out += *value;
    } else if (ref->fallback) {
      out.append(*ref->fallback);
    }
    copied = ref->end;
    at = text.find("${", copied);
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> processVarLookup(std::string_view name) {
  std::optional<std::string> value = base::env::Lookup(name);
  // An empty variable counts as unset here, so "${X:-d}" gives "d" when X is set to nothing.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string ExpandVars(std::string_view text) {
  return expandVarsWithLookup(text, processVarLookup);
}

}  // namespace kestovan::paths
