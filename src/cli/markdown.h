// The Markdown renderer of answers: CommonMark with GitHub tables and inline or display maths, laid
// out as styled terminal text for a fixed number of columns. The syntax tree is walked here (no
// HTML, none of the parser's own renderers): headings in bold accent (level 1 underlined), "•"
// bullets, ordered lists numbered from 1, code in the accent colour behind a dimmed bar and never
// wrapped, quotes behind "▎", links with their destination dimmed, tables in aligned columns,
// maths as Unicode in italic. Raw HTML draws nothing. Every text taken from the answer passes the
// outside-text rule (sanitizeOutsideText), so no answer can write an escape sequence.
#pragma once

#include <string>
#include <string_view>

#include "agent/interfaces.h"

namespace kestovan::cli {

class mdRenderer final : public agent::Renderer {
 public:
  // A width of 0 or less means 80.
  explicit mdRenderer(int width);

  int Width() const { return width_; }

  // The styled rendering: "" when the text is blank, else lines ending in exactly one line feed.
  // Styling escapes only while colour is on (colorEnabled); layout and glyphs are the same
  // without. Keeps no state between calls, so calls may run side by side.
  std::string Render(std::string_view markdown) override;
  // The same rendering with each formula between the copy markers of copy_math.h; their ids are
  // prefix "-" 0, 1, ... in the order the formulas are drawn. Markers are written whatever the
  // colour level.
  std::string RenderCopy(std::string_view markdown, std::string_view prefix) const;

 private:
  int width_;
};

mdRenderer newMarkdownRenderer(int width);

}  // namespace kestovan::cli
