#include "mcpregistry/text.h"

#include <unicode/uchar.h>

#include "base/format.h"

namespace kestovan::mcpregistry {

namespace {

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t c = base::DecodeRune(s, i, n);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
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
