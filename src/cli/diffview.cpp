// The diff view: rows, gutter, bands and folding (the highlighter is in diffview_highlight.cpp).
#include "cli/diffview.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/cards.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "cli/view_colors.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

using viewcolor::kReset;

// Compiled once, on first use. Both counts are optional because a unified diff may leave out a
// count of 1.
const RE2& hunkPattern() {
  static const RE2 re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  return re;
}

// Empty digits, from a group that did not take part, give the caller's default. A number too large
// for 64 bits gives 0.
int64_t number(std::string_view digits, int64_t missing) {
  if (digits.empty()) return missing;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() ? v : 0;
}

struct hunkRange {
  int64_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
};

// Writes r only on a match. The pattern is anchored at the start but not the end, so text after
// the second "@@" is allowed. "@@ -12 +12,3 @@" gives old 12,1 and new 12,3.
bool parseHunk(std::string_view line, hunkRange& r) {
  re2::StringPiece a, b, c, d;
  if (!RE2::PartialMatch(line, hunkPattern(), &a, &b, &c, &d)) return false;
  auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  r = {number(view(a), 1), number(view(b), 1), number(view(c), 1), number(view(d), 1)};
  return true;
}

// One row before it is drawn: the drawing (and the highlighting it needs) waits until folding
// has decided which rows stay.
struct pendingRow {
  enum class kind { add, del, context, separator, note } what;
  // A view into the split lines of diffBody, which must outlive the rows and stay unchanged.
  std::string_view text;
  // The new side's number for added and context rows, the old side's for deleted ones; separators
  // and notes leave it 0 and are drawn without it.
  int64_t line = 0;
};

// Right-aligns the number, padding before dim so that escape codes are not counted. A number wider
// than the gutter is kept whole.
std::string gutter(int64_t line, int gutter_width) {
  std::string n = std::to_string(line);
  if (static_cast<int>(n.size()) < gutter_width) n.insert(0, gutter_width - n.size(), ' ');
  return dim(n);
}

// Outside text as one row: a CR of a CRLF file left out, controls as placeholders.
std::string rowText(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  return sanitizeOutsideText(text);
}

std::string diffBar(std::string_view sign, std::string_view text, std::string_view path, int width,
                    const std::string& background, int64_t line, const std::string& sign_colour,
                    int gutter_width) {
  // Two columns of margin, the gutter and a space come before the band. At width 80 with a gutter
  // of 3 the band is 74, of which the sign and its space leave 72 for text. The minimum of 4 keeps
  // room for text on very narrow screens, at the price of a row wider than asked.
  const int band = std::max(width - gutter_width - 3, 4);
  const std::string cut = clampPlain(rowText(text), band - 2);
  const std::string num = gutter(line, gutter_width);
  // Without colour there is no band to fill, so the row is not padded.
  if (!colorEnabled()) return fmt::format("  {} {} {}", num, sign, cut);
  // The highlighter ends each token with a full reset: the band's background goes on after it.
  const std::string lit = highlightCode(path, cut);
  std::string banded;
  banded.reserve(lit.size() + 64);
  // Copies up to and including each reset, then sets the background again; what follows the last
  // reset is copied as it is.
  for (size_t at = 0;;) {
    const size_t r = lit.find(kReset, at);
    if (r == std::string::npos) {
      banded.append(lit, at);
      break;
    }
    banded.append(lit, at, r + kReset.size() - at).append(background);
    at = r + kReset.size();
  }
  // Measured on the cut text, before highlighting added escapes. A text of 10 columns in a band of
  // 74 gets 62 spaces, so the background reaches the band's end.
  const int fill = std::max(band - tui::Width(cut) - 2, 0);
  // The reset after the sign ends its colour but the background with it, so the background is set
  // a second time.
  return fmt::format("  {} {}{}{}{}{} {}{}{}", num, background, sign_colour, sign, kReset,
                     background, banded, std::string(static_cast<size_t>(fill), ' '), kReset);
}

// Cuts before highlighting, so the cut cannot fall inside an escape sequence of the highlighter.
std::string highlightClamped(std::string_view text, std::string_view path, int width) {
  const std::string cut = clampPlain(rowText(text), width);
  return colorEnabled() ? highlightCode(path, cut) : cut;
}

std::string diffContext(std::string_view text, std::string_view path, int width, int64_t line,
                        int gutter_width) {
  // The three spaces stand for the space, sign and space of a changed row, so the code starts in
  // the same column in both.
  return "  " + gutter(line, gutter_width) + "   " +
         highlightClamped(text, path, width - gutter_width - 4);
}

}  // namespace

// A count of zero is left out; with both zero the result is empty, which diffBlock uses to leave
// out the gap as well.
std::string diffStat(int64_t added, int64_t removed) {
  std::string out;
  if (added > 0) out = green(fmt::format("+{}", added));
  if (removed > 0) out += (out.empty() ? "" : " ") + red(fmt::format("-{}", removed));
  return out;
}

int gutterWidth(const std::vector<std::string>& lines) {
  int64_t widest = 0;
  hunkRange r;
  for (const std::string& line : lines) {
    if (!line.starts_with("@@") || !parseHunk(line, r)) continue;
    // Start plus count is one past the hunk's last line, so the gutter can be a column wider than
    // needed: "@@ -95,5 +95,5 @@" gives 100 and three columns, though its last line is 99.
    widest = std::max({widest, r.old_start + r.old_count, r.new_start + r.new_count});
  }
  return std::max(static_cast<int>(std::to_string(widest).size()), 2);
}

// Works in two passes: the first sorts the lines into rows with their numbers, the second draws
// those that folding keeps. A max_rows of 0 or less means no folding, and a diff of nothing but
// line feeds gives no rows.
std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width,
                                  int max_rows) {
  const std::string_view body = trimTrailingLineFeeds(diff);
  if (body.empty()) return {};
  const std::vector<std::string> lines = tui::SplitLines(body);
  size_t first = 0;
  // The file header is skipped only as a pair at the very top. Further down, a line starting with
  // "--- " is a deleted line whose text starts with "-- ".
  if (lines.size() >= 2 && lines[0].starts_with("--- ") && lines[1].starts_with("+++ ")) first = 2;
  const int gw = gutterWidth(lines);

  std::vector<pendingRow> rows;
  int64_t old_line = 0, new_line = 0;
  int hunks = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    switch (line[0]) {
      case '+':
        rows.push_back({pendingRow::kind::add, line.substr(1), new_line++});
        break;
      case '-':
        rows.push_back({pendingRow::kind::del, line.substr(1), old_line++});
        break;
      case '@': {
        // A header that does not parse leaves the counters running on from the previous lines.
        if (hunkRange r; parseHunk(line, r)) {
          old_line = r.old_start;
          new_line = r.new_start;
        }
        // Separators go between hunks, so the first header draws none.
        if (hunks++ > 0) rows.push_back({pendingRow::kind::separator, {}, 0});
        break;
      }
      case '\\':
        rows.push_back({pendingRow::kind::note, line, 0});
        break;
      default:
        rows.push_back(
            {pendingRow::kind::context, line[0] == ' ' ? line.substr(1) : line, new_line});
        ++old_line;
        ++new_line;
        break;
    }
  }

  size_t keep = rows.size();
  const bool fold = max_rows > 0 && rows.size() > static_cast<size_t>(max_rows);
  // One row is given up for the note below: with 25 rows and a limit of 10, 9 are drawn and the
  // note counts the other 16, so the limit holds with the note included.
  if (fold) keep = static_cast<size_t>(max_rows) - 1;
  const cliPalette& p = palette();
  const std::string add_bg = viewcolor::bg(viewcolor::diffAddBG());
  const std::string del_bg = viewcolor::bg(viewcolor::diffDelBG());
  const std::string add_sign = viewcolor::fg(p.success);
  const std::string del_sign = viewcolor::fg(viewcolor::err());
  std::vector<std::string> out;
  out.reserve(keep + 1);
  for (size_t i = 0; i < keep; ++i) {
    const pendingRow& row = rows[i];
    switch (row.what) {
      case pendingRow::kind::add:
        out.push_back(diffBar("+", row.text, path, width, add_bg, row.line, add_sign, gw));
        break;
      case pendingRow::kind::del:
        out.push_back(diffBar("-", row.text, path, width, del_bg, row.line, del_sign, gw));
        break;
      case pendingRow::kind::context:
        out.push_back(diffContext(row.text, path, width, row.line, gw));
        break;
      case pendingRow::kind::separator:
        out.push_back("  " + dim("⋮"));
        break;
      case pendingRow::kind::note:
        out.push_back("  " + dim(clampPlain(rowText(row.text), width - 2)));
        break;
    }
  }
  if (fold) {
    const std::string left = std::to_string(rows.size() - keep);
    out.push_back("  " + dim(control::fillCatalogueText(i18n::Current()->DiffFoldedFmt, {left})));
  }
  return out;
}

std::vector<std::string> diffBlock(std::string_view tool, std::string_view args_json,
                                   std::string_view diff, int64_t added, int64_t removed, int width,
                                   int max_rows) {
  if (diff.empty()) return {};
  std::string path;
  // Arguments that do not parse, or without a string "path", leave the path empty and the diff is
  // still drawn.
  if (auto parsed = base::ParseJson(args_json); parsed && parsed->is_object()) {
    auto it = parsed->find("path");
    if (it != parsed->end() && it->is_string()) path = it->get<std::string>();
  }
  std::string head = "  " + toolDot(tool) + " " + toolHead(tool, path, width);
  if (std::string stat = diffStat(added, removed); !stat.empty()) head += "  " + stat;
  std::vector<std::string> out{std::move(head)};
  // The limit applies to the body alone; the head line comes on top of it.
  for (std::string& row : diffBody(diff, path, width, max_rows)) out.push_back(std::move(row));
  return out;
}

}  // namespace kestovan::cli
