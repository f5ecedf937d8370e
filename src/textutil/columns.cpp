/*
 * Turns tab-separated text into aligned columns in three steps: the text is split into lines and
 * cells, a width is worked out for each tab-ended cell, and the lines are written again with
 * blanks in place of the tabs. The cells are views into the caller's text, so only the result is a
 * copy. Widths are found column by column over runs of neighbouring lines, which is why one column
 * can have different widths further down.
 */
#include "textutil/columns.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "textutil/cellwidth.h"

namespace kestovan::textutil {

namespace {

struct columnsLine {
  std::vector<std::string_view> cells;  // the tab-ended cells, then the last one
  bool newline = false;
};

std::vector<columnsLine> splitColumnsLines(std::string_view text) {
  std::vector<columnsLine> lines;
  while (!text.empty()) {
    columnsLine line;
    const size_t end = text.find('\n');
    std::string_view body = text.substr(0, end);
    line.newline = end != std::string_view::npos;
    // Without a line feed the whole rest is taken and the loop ends. A text ending in a line feed
    // gives no extra empty line: "a\n" is one line.
    text.remove_prefix(line.newline ? end + 1 : text.size());
    for (size_t tab; (tab = body.find('\t')) != std::string_view::npos;) {
      line.cells.push_back(body.substr(0, tab));
      body.remove_prefix(tab + 1);
    }
    line.cells.push_back(body);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string AlignColumns(std::string_view text, int padding) {
  std::vector<columnsLine> lines = splitColumnsLines(text);
  // widths[i][c]: the width cell c of line i is padded to (for tab-ended cells only).
  std::vector<std::vector<size_t>> widths(lines.size());
  // The text after the last tab is stored even when it is empty, so a line has at least one cell
  // and the subtraction cannot wrap.
  for (size_t i = 0; i < lines.size(); ++i) widths[i].assign(lines[i].cells.size() - 1, 0);
  for (size_t col = 0;; ++col) {
    bool any = false;
    for (size_t i = 0; i < lines.size();) {
      if (lines[i].cells.size() <= col + 1) {
        ++i;
        continue;
      }
      any = true;
      size_t end = i, widest = 0;
      for (; end < lines.size() && lines[end].cells.size() > col + 1; ++end) {
        widest = std::max(widest, CodePointCount(lines[end].cells[col]));
      }
      // Cells "a" and "ccc" with padding 2 both get width 5. A negative padding counts as 0, which
      // keeps the width from falling below the cell's own length when the blanks are counted.
      for (; i < end; ++i) widths[i][col] = widest + static_cast<size_t>(std::max(padding, 0));
    }
    if (!any) break;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    const columnsLine& line = lines[i];
    for (size_t c = 0; c + 1 < line.cells.size(); ++c) {
      out += line.cells[c];
      out.append(widths[i][c] - CodePointCount(line.cells[c]), ' ');
    }
    out += line.cells.back();
    if (line.newline) out += '\n';
  }
  return out;
}

}  // namespace kestovan::textutil
