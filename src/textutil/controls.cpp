// Control characters of outside text as visible placeholders.
#include "textutil/controls.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kestovan::textutil {

namespace {

// Appends the placeholder shown for a control character or an undecodable byte.
void appendPlaceholder(std::string& out, char32_t cp) {
  if (cp < 0x20) {
    // The pictures stand in the order of the controls, so the code is the offset: ESC, 0x1b,
    // becomes U+241B.
    base::AppendRune(out, 0x2400 + cp);
  } else if (cp == 0x7f) {
    base::AppendRune(out, 0x2421);
  } else {
    base::AppendRune(out, 0xfffd);
  }
}

}  // namespace

std::string ShowControls(std::string_view s, KeepBreaks keep) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Plain ASCII and the breaks to keep are copied without decoding; other controls, DEL and
    // multi-byte characters go on to the decoder.
    if ((b >= 0x20 && b < 0x7f) ||
        (keep == KeepBreaks::kLineFeedAndTab && (b == '\n' || b == '\t'))) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t cp = base::DecodeRune(s, i, size);
    // A U+FFFD that really stands in the text decodes to the same value but takes three bytes, so
    // the size tells it from a bad byte.
    const bool invalid = cp == 0xfffd && size == 1;
    if (invalid || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      appendPlaceholder(out, invalid ? char32_t{0xfffd} : cp);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace kestovan::textutil
