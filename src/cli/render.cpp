// The outside-text rule and the choice rows.
#include "cli/render.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "textutil/controls.h"

namespace kestovan::cli {

// Line feeds and tabs stay as they are, so the result may still span several lines.
std::string sanitizeOutsideText(std::string_view s) {
  return textutil::ShowControls(s, textutil::KeepBreaks::kLineFeedAndTab);
}

// Replaces one for one without merging: "a\n\tb" becomes "a", two spaces, "b".
std::string sanitizeOutsideLine(std::string_view s) {
  std::string out = sanitizeOutsideText(s);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view trimTrailingLineFeeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::string repeatedText(std::string_view piece, int times) {
  std::string out;
  // Must come before the cast, where a negative count would turn into a huge size.
  if (times <= 0) return out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// ---- Choice rows -------------------------------------------------------------------------------

std::string rowLine(bool selected, int number, std::string_view hint, std::string_view label,
                    bool highlighted) {
  // Hint and label are joined without a separator, so a hint must bring its own trailing space.
  const std::string text = fmt::format("{}. {}{}", number, hint, label);
  if (selected) return accent("❯ ") + (colorEnabled() ? bold(text) : text);
  if (highlighted) return "  " + yellow(text);
  return "  " + dim(text);
}

}  // namespace kestovan::cli
