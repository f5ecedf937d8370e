// The Markdown renderer of answers.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::cli {

// The Markdown of an answer as terminal text wrapped at the width; "" for blank input.
class mdRenderer {
 public:
  explicit mdRenderer(int wrap_width) : width_(wrap_width) {}
  std::string Render(std::string_view markdown) const;

 private:
  int width_;
};
mdRenderer newMarkdownRenderer(int wrap_width);

}  // namespace kestovan::cli
