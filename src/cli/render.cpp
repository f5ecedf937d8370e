// The outside-text rule and the choice rows.
#include "cli/render.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/format.h"

namespace kestovan::cli {

namespace {

// Appends the placeholder shown for a control character or an undecodable byte.
void appendPlaceholder(std::string& out, char32_t cp) {
  if (cp < 0x20) {
    base::AppendRune(out, 0x2400 + cp);
  } else if (cp == 0x7f) {
    base::AppendRune(out, 0x2421);
  } else {
    base::AppendRune(out, 0xfffd);
  }
}

}  // namespace

std::string sanitizeOutsideText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t cp = base::DecodeRune(s, i, size);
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

std::string sanitizeOutsideLine(std::string_view s) {
  std::string out = sanitizeOutsideText(s);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

std::string_view trimTrailingLineFeeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::string repeatedText(std::string_view piece, int times) {
  std::string out;
  if (times <= 0) return out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// ---- Choice rows -------------------------------------------------------------------------------

std::string rowLine(bool selected, int number, std::string_view hint, std::string_view label,
                    bool highlighted) {
  const std::string text = fmt::format("{}. {}{}", number, hint, label);
  if (selected) return accent("❯ ") + (colorEnabled() ? bold(text) : text);
  if (highlighted) return "  " + yellow(text);
  return "  " + dim(text);
}

}  // namespace kestovan::cli
