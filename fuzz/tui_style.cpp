// The column operations on styled lines, and the text area's soft wrap, over arbitrary bytes.
//
// The first byte of an input is the width (0..200), the second picks the tail of Truncate; the
// rest is the text.
//
// Properties: escape sequences between clusters take no column (Width(StripAnsi(x)) == Width(x)
// when no sequence sits inside a cluster, and StripAnsi takes them all out); Truncate stays
// within its width and, without a tail, keeps a prefix of the text; no row of WordWrap or HardWrap
// is wider than the width unless it holds one cluster wider than the width (only possible below
// two columns); HardWrap keeps every byte of the text in order and adds only line feeds; PadRight
// of a single line is exactly as wide as the width or the line; the soft wrap's rows hold every
// character index once, in order, then the end cell, and no row is wider than the width unless it
// is a single character wider than it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "fuzz_support.h"
#include "textutil/cellwidth.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace tui = kestovan::tui;
namespace textutil = kestovan::textutil;
using kestovan::fuzz::Escaped;

namespace {

// The text without LF and CR: a row break puts a LF where there was none, and drops the CR of a
// CR LF, unless an escape sequence between them made the CR a character of its own.
std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::vector<std::string_view> clusters(std::string_view s) {
  std::vector<std::string_view> out;
  textutil::ForEachCluster(s, [&](std::string_view c, int) {
    out.push_back(c);
    return true;
  });
  return out;
}

// The clusters that take a column.
size_t visibleClusters(std::string_view s) {
  size_t n = 0;
  textutil::ForEachCluster(s, [&](std::string_view, int cells) {
    n += cells > 0 ? 1 : 0;
    return true;
  });
  return n;
}

// Every row of the wrapped text (as a renderer sees it: split at every LF) fits the width, or
// holds a single cluster wider than it (and maybe clusters of no width).
void checkRows(std::string_view op, std::string_view text, int width, const std::string& wrapped) {
  for (const std::string& row : tui::SplitLines(wrapped)) {
    const int w = tui::Width(row);
    if (w <= width) continue;
    FUZZ_CHECK(visibleClusters(tui::StripAnsi(row)) == 1,
               "{}(\"{}\", {}) has the row \"{}\" of {} columns", op, Escaped(text), width,
               Escaped(row), w);
  }
}

void checkStyled(std::string_view text, int width, std::string_view tail) {
  const std::string plain = tui::StripAnsi(text);
  const int cells = tui::Width(text);
  // The text between two escape sequences is measured on its own: a sequence inside a cluster or
  // a UTF-8 character splits it, as on a terminal. With sequences only between clusters (put at
  // every few clusters of the plain text) the width is the plain text's.
  static constexpr std::string_view kEscapes[] = {"\x1b[1;31m",
                                                  "\x1b[0m",
                                                  "\x1b]8;;x\x07",
                                                  "\x1b[2K",
                                                  "\x1b]8;;\x1b\\",
                                                  "\x1b"
                                                  "7"};
  std::string styled;
  size_t k = 0;
  for (std::string_view c : clusters(plain)) {
    if (k % (static_cast<size_t>(width) % 4 + 1) == 0) styled += kEscapes[k % std::size(kEscapes)];
    styled += c;
    ++k;
  }
  FUZZ_CHECK(tui::Width(styled) == tui::Width(plain), "\"{}\" is {} columns, styled (\"{}\") {}",
             Escaped(plain), tui::Width(plain), Escaped(styled), tui::Width(styled));
  FUZZ_CHECK(tui::StripAnsi(styled) == plain, "\"{}\" styled as \"{}\" strips to \"{}\"",
             Escaped(plain), Escaped(styled), Escaped(tui::StripAnsi(styled)));

  const std::string cut = tui::Truncate(text, width, tail);
  FUZZ_CHECK(tui::Width(cut) <= std::max(width, 0), "Truncate(\"{}\", {}, \"{}\") = \"{}\"",
             Escaped(text), width, Escaped(tail), Escaped(cut));
  // Without a tail the cut keeps a prefix of the text; one that ends at a cluster of it when the
  // escapes sit between clusters.
  const std::string kept = tui::StripAnsi(tui::Truncate(text, width));
  FUZZ_CHECK(plain.starts_with(kept), "Truncate(\"{}\", {}) keeps \"{}\" of \"{}\"", Escaped(text),
             width, Escaped(kept), Escaped(plain));
  const std::string kept_styled = tui::StripAnsi(tui::Truncate(styled, width));
  size_t at = 0;
  for (std::string_view c : clusters(plain)) {
    if (at >= kept_styled.size()) break;
    at += c.size();
  }
  FUZZ_CHECK(plain.starts_with(kept_styled) && at == kept_styled.size(),
             "Truncate(\"{}\", {}) keeps \"{}\" of \"{}\"", Escaped(styled), width,
             Escaped(kept_styled), Escaped(plain));

  if (width >= 1) {
    const std::string words = tui::WordWrap(text, width);
    checkRows("WordWrap", text, width, words);
    const std::string rows = tui::HardWrap(text, width);
    checkRows("HardWrap", text, width, rows);
    FUZZ_CHECK(withoutLineBreaks(tui::StripAnsi(rows)) == withoutLineBreaks(plain),
               "HardWrap(\"{}\", {}) = \"{}\" loses or adds text", Escaped(text), width,
               Escaped(rows));
  }

  if (text.find('\n') == std::string_view::npos) {
    const std::string padded = tui::PadRight(text, width);
    FUZZ_CHECK(tui::Width(padded) == std::max(cells, width),
               "PadRight(\"{}\", {}) = \"{}\" is {} columns", Escaped(text), width, Escaped(padded),
               tui::Width(padded));
  }

  // The other operations must at least not fail on any text.
  (void)tui::ExpandTabs(text, width % 9);
  (void)tui::RestyleColumns(text, width / 3, width, tui::Style{.bold = true});
}

void checkSoftWrap(std::string_view text, int width) {
  std::u32string line;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t r = kestovan::base::DecodeRune(text, i, size);
    if (r != U'\n') line += r;
    i += size;
  }
  const auto rows = tui::SoftWrapLine(line, width);
  const int w = std::max(width, 1);
  int next = 0;
  bool ended = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string shown;
    for (const tui::WrapCell& c : rows[r]) {
      FUZZ_CHECK(!ended, "cells after the end cell in row {} of \"{}\" at {}", r, Escaped(text),
                 width);
      if (c.index < 0) {
        FUZZ_CHECK(next == static_cast<int>(line.size()) && c.col == next,
                   "end cell at {} (column {}) of {} characters, \"{}\" at {}", next, c.col,
                   line.size(), Escaped(text), width);
        ended = true;
        continue;
      }
      FUZZ_CHECK(c.index == next, "character {} where {} was due, \"{}\" at {}", c.index, next,
                 Escaped(text), width);
      ++next;
      kestovan::base::AppendRune(shown, c.r);
    }
    // The end cell takes a column of its own.
    const int cells = textutil::CellWidth(shown) + (ended ? 1 : 0);
    FUZZ_CHECK(cells <= w || (visibleClusters(shown) == 1 && !ended),
               "row {} of \"{}\" at {} is {} columns", r, Escaped(text), width, cells);
  }
  FUZZ_CHECK(ended, "no end cell in the rows of \"{}\" at {}", Escaped(text), width);
}

void run(std::string_view data) {
  if (data.size() < 2) return;
  const int width = static_cast<unsigned char>(data[0]) % 201;
  static constexpr std::string_view kTails[] = {"", "…", "...", "\x1b[2m…\x1b[0m", "界"};
  const std::string_view tail = kTails[static_cast<unsigned char>(data[1]) % std::size(kTails)];
  const std::string_view text = data.substr(2);
  checkStyled(text, width, tail);
  checkSoftWrap(text, width);
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
