/*
 * Handles letter case by code point, not by byte: lowering is left to the base library, while
 * comparison folds ASCII inline and other code points through ICU.
 */
#include "mcpregistry/text.h"

#include <unicode/uchar.h>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::mcpregistry {

namespace {

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  return base::ToLowerUnicode(s, base::InvalidUTF8::kReplace);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Each side advances by its own rune length, so the 3-byte Kelvin sign U+212A equals the 1-byte
  // "k".
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    const char32_t ca = base::DecodeRune(a, i, na);
    const char32_t cb = base::DecodeRune(b, j, nb);
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kestovan::mcpregistry
