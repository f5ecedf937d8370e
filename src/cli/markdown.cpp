// The Markdown renderer of answers.
#include "cli/markdown.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "cli/cards.h"
#include "tui/style.h"

namespace kestovan::cli {

std::string mdRenderer::Render(std::string_view markdown) const {
  if (base::TrimSpace(markdown).empty()) return "";
  std::string expanded;
  expanded.reserve(markdown.size());
  for (const std::string& line : tui::SplitLines(markdown)) {
    expanded += expandTabs(line);
    expanded += '\n';
  }
  expanded.pop_back();
  return tui::WordWrap(expanded, std::max(width_, 1));
}

mdRenderer newMarkdownRenderer(int wrap_width) { return mdRenderer(wrap_width); }

}  // namespace kestovan::cli
