// The viewport: a window of Height lines over its content, scrolled by a clamped offset.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/style.h"
#include "tui/widgets.h"

namespace kestovan::tui {

// A taller window lowers MaxYOffset, so the offset is clamped again: with 10 lines at offset 7,
// growing from 3 to 5 rows pulls it back to 5.
void Viewport::SetHeight(int h) {
  height_ = std::max(h, 0);
  SetYOffset(y_);
}

void Viewport::SetContent(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view text) { SetContent(SplitLines(text)); }

// The floor of 0 keeps SetYOffset's std::clamp bounds in order when the content is shorter than
// the window.
int Viewport::MaxYOffset() const { return std::max(TotalLineCount() - height_, 0); }

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, MaxYOffset()); }

std::vector<std::string> Viewport::VisibleLines() const {
  const auto from = static_cast<size_t>(y_);
  const size_t to = std::min(lines_.size(), from + static_cast<size_t>(height_));
  // Empty content or zero height gives no rows.
  if (from >= to) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from),
          lines_.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace kestovan::tui
