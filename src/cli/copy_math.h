// The copy of transcript text with formulas as their sources. The screen shows each formula as
// Unicode glyphs; a second rendering of the transcript, never shown, wraps each formula's glyphs
// in two marker escape sequences that carry its TeX source:
//   start: ESC "]1337;kestovan-copy-math=" id ";" base64url(source) BEL
//   end:   ESC "]1337;kestovan-copy-math-end=" id BEL
// (source is "$" TeX "$" inline or "$$" TeX "$$" for display math; base64url is the URL-safe
// alphabet without padding). The markers take no display columns. Parsing that rendering gives,
// per display line, its visible text and the columns each formula occupies there, so that a
// selection in display columns can be copied with the whole source in place of the glyphs.
//
// Columns are display columns of grapheme clusters. A cluster belongs to the columns [lo, hi)
// when it ends inside (lo, hi]: a wide character half inside the start is taken, half inside the
// end is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"

namespace kestovan::cli {

inline constexpr std::string_view kCopyMathStart = "\x1b]1337;kestovan-copy-math=";
inline constexpr std::string_view kCopyMathEnd = "\x1b]1337;kestovan-copy-math-end=";

// One formula's columns on one display line (end exclusive).
struct copyMathSpan {
  int start = 0;
  int end = 0;
  std::string id;
  std::string source;
  bool operator==(const copyMathSpan&) const = default;
};

// One display line of the copy rendering: the visible text (markers removed, styling kept) and
// the formulas on it.
struct copyTranscriptLine {
  std::string text;
  std::vector<copyMathSpan> math;
  bool operator==(const copyTranscriptLine&) const = default;
};

// The visible glyphs of a formula wrapped in its markers (what a copy renderer writes).
std::string copyMathMarked(std::string_view id, std::string_view source, std::string_view glyphs);
// How many start markers a text holds.
int countCopyMathStarts(std::string_view text);

struct parsedCopyTranscript {
  std::vector<copyTranscriptLine> lines;
  int started = 0;  // formulas started
  bool ok = false;
};
// The copy rendering split into lines. Not ok for a marker without its BEL, a start marker
// without ";" or whose source does not decode, a start inside a formula, an end marker outside
// one or with another id, and a formula left open at the end.
parsedCopyTranscript parseCopyTranscript(std::string_view text);

// The plain text of display columns: from (startCol on the start line, else 0) to (endCol on the
// end line, else the line's end), styling removed, trailing spaces removed, lines joined with
// line feeds.
std::string selectedDisplayText(const std::vector<std::string>& lines, int startLine, int startCol,
                                int endLine, int endCol);
// The same over copy lines with each formula touched by the selection written as its source, once,
// where the selection first meets it; a line that held only the rest of a written formula is
// dropped.
std::string selectedCopyText(const std::vector<copyTranscriptLine>& lines, int startLine,
                             int startCol, int endLine, int endCol);

// Whether an answer or a replayed conversation's answer among the sources could hold a formula
// (its raw text has "$", "\(" or "\["): only then can the copy rendering differ from the display.
// One scan of the sources' text, far cheaper than rendering them again.
bool copySourcesMayHoldMath(const std::vector<transcriptSource>& sources);

// The copy rendering of an answer's Markdown: renderAssistantMarkdown with each formula marked
// (ids idPrefix "-" 0, 1, ...). Defined beside renderAssistantMarkdown (transcript.cpp), so that
// both draw the same layout.
std::string renderAssistantMarkdownCopy(std::string_view raw, int width, std::string_view idPrefix);
// renderReplayBundle whose answers are numbered from 0 and rendered by
// renderAssistantMarkdownCopy with the prefix idPrefix "-" number.
std::string renderReplayBundleCopy(int width, std::string_view idPrefix,
                                   const transcriptSource& source, std::string_view label);

struct copyRendering {
  std::string text;
  int markers = 0;  // start markers written
  bool ok = false;
};
// The copy rendering of the transcript blocks at the content width: answers and replayed
// conversations rendered again with markers (block i gives the id prefix i), every other block as
// displayed; blocks joined with line feeds. Not ok when the sources and blocks differ in number.
copyRendering buildCopyTranscript(const std::vector<std::string>& blocks,
                                  const std::vector<transcriptSource>& sources, int width,
                                  std::string_view label);
// The copy rendering wrapped at width with the display's own wrapTranscript and parsed, when it
// lines up with the displayed lines: every formula started is one written, as many lines, and
// each line's visible text equal to the displayed one (styling removed from both). None on any
// difference.
std::optional<std::vector<copyTranscriptLine>> copyTranscriptLines(
    const copyRendering& copy, int width, const std::vector<std::string>& displayed);

}  // namespace kestovan::cli
