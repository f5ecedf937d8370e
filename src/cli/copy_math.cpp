/*
 * Copies a selection of the rendered transcript with the source of each formula in place of its
 * glyphs. buildCopyTranscript renders the sources with markers around formulas,
 * copyTranscriptLines wraps that text, parses the markers into column spans and accepts the result
 * only if it equals the displayed lines, and selectedCopyText uses the spans to swap glyphs for
 * source. The steps are tied together by the marker format and the formula ids, which must be
 * unique within a transcript because a source is written once per id.
 */
#include "cli/copy_math.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "cli/maths.h"
#include "provider/types.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

constexpr char kBell = '\x07';

// Display columns [lo, hi) of a plain (escape-free) line.
std::string cutColumns(std::string_view plain, int lo, int hi) {
  if (hi <= lo) return "";
  const std::string upToHi = tui::Truncate(plain, hi);
  if (lo <= 0) return upToHi;
  // The byte length of the first lo columns is the offset to drop: "abcdef" with [2, 5) gives
  // "abcde" less 2 bytes, "cde". A line that ends at or before lo gives an empty string.
  const size_t skip = tui::Truncate(plain, lo).size();
  return skip < upToHi.size() ? upToHi.substr(skip) : std::string();
}

void trimTrailingSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

// The base64 alphabet has no line feed, semicolon or bell, so a source of several lines still fits
// in one marker. The id is written raw and must hold none of these, since the parser ends it at
// the first semicolon or bell.
std::string copyMathMarked(std::string_view id, std::string_view source, std::string_view glyphs) {
  std::string out;
  out.reserve(kCopyMathStart.size() + kCopyMathEnd.size() + 2 * id.size() + source.size() * 2 +
              glyphs.size() + 3);
  out.append(kCopyMathStart).append(id).append(";").append(base::Base64RawURLEncode(source));
  out += kBell;
  out.append(glyphs);
  out.append(kCopyMathEnd).append(id);
  out += kBell;
  return out;
}

int countCopyMathStarts(std::string_view text) {
  int n = 0;
  for (size_t at = text.find(kCopyMathStart); at != std::string_view::npos;
       at = text.find(kCopyMathStart, at + kCopyMathStart.size())) {
    ++n;
  }
  return n;
}

// Takes the markers out of the text and records each formula as a span of display columns per
// line. Any malformed, nested or unclosed marker discards the whole result, so a caller never gets
// spans for part of a transcript.
parsedCopyTranscript parseCopyTranscript(std::string_view text) {
  parsedCopyTranscript out;
  struct activeCopyMath {
    std::string id;
    std::string source;
    int start = 0;
  };
  std::optional<activeCopyMath> active;
  size_t lineStart = 0;
  while (true) {
    const size_t nl = text.find('\n', lineStart);
    const std::string_view line = text.substr(
        lineStart, nl == std::string_view::npos ? std::string_view::npos : nl - lineStart);
    copyTranscriptLine cl;
    int c = 0;
    size_t p = 0;
    while (true) {
      const size_t s = line.find(kCopyMathStart, p);
      const size_t e = line.find(kCopyMathEnd, p);
      if (s == std::string_view::npos && e == std::string_view::npos) {
        const std::string_view rest = line.substr(p);
        cl.text.append(rest);
        c += tui::Width(rest);
        break;
      }
      // The end prefix is no extension of the start prefix, so the nearer one is the marker.
      const bool isStart = s < e;
      const size_t at = isStart ? s : e;
      const std::string_view before = line.substr(p, at - p);
      cl.text.append(before);
      c += tui::Width(before);
      const size_t payloadAt = at + (isStart ? kCopyMathStart : kCopyMathEnd).size();
      const size_t bell = line.find(kBell, payloadAt);
      // The search stays within the line, so a marker split by wrapping fails the parse.
      if (bell == std::string_view::npos) return {};
      const std::string_view payload = line.substr(payloadAt, bell - payloadAt);
      if (isStart) {
        const size_t semi = payload.find(';');
        if (semi == std::string_view::npos || active) return {};
        auto source = base::Base64RawURLDecode(payload.substr(semi + 1));
        if (!source) return {};
        active = activeCopyMath{std::string(payload.substr(0, semi)), std::move(*source), c};
        out.started++;
      } else {
        if (!active || payload != active->id) return {};
        cl.math.push_back({active->start, c, std::move(active->id), std::move(active->source)});
        active.reset();
      }
      p = bell + 1;
    }
    // A formula that goes on to the next line: its part on this one, then from column 0.
    if (active) {
      // The id and source are copied, not moved, because the next line needs them again. With "ab"
      // before a formula shown as "xy" and "z" on two lines, the spans are [2, 4) and then [0, 1).
      cl.math.push_back({active->start, c, active->id, active->source});
      active->start = 0;
    }
    out.lines.push_back(std::move(cl));
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  if (active) return {};
  out.ok = true;
  return out;
}

// endLine is included, endCol is not. A startLine below 0 or an endLine past the last line is
// clamped, and the line at that edge is then taken from column 0 or to its full width.
std::string selectedDisplayText(const std::vector<std::string>& lines, int startLine, int startCol,
                                int endLine, int endCol) {
  std::string out;
  const int last = std::min(endLine, static_cast<int>(lines.size()) - 1);
  for (int i = std::max(startLine, 0); i <= last; ++i) {
    const std::string plain = tui::StripAnsi(lines[static_cast<size_t>(i)]);
    const int lo = i == startLine ? startCol : 0;
    const int hi = i == endLine ? endCol : tui::Width(plain);
    std::string part = cutColumns(plain, lo, hi);
    trimTrailingSpaces(part);
    if (i > std::max(startLine, 0)) out += '\n';
    out += part;
  }
  return out;
}

// A formula touched by the selection gives its whole source, even if only some of its columns are
// selected. With "a xx b", a span [2, 4) and the source "$x$", selecting [0, 6) gives "a $x$ b".
std::string selectedCopyText(const std::vector<copyTranscriptLine>& lines, int startLine,
                             int startCol, int endLine, int endCol) {
  std::set<std::string> written;
  std::vector<std::string> kept;
  const int last = std::min(endLine, static_cast<int>(lines.size()) - 1);
  for (int i = std::max(startLine, 0); i <= last; ++i) {
    const copyTranscriptLine& line = lines[static_cast<size_t>(i)];
    const std::string plain = tui::StripAnsi(line.text);
    const int lo = i == startLine ? startCol : 0;
    const int hi = i == endLine ? endCol : tui::Width(plain);
    std::string part;
    bool wrote = false;
    bool overlapped = false;
    int cursor = lo;
    for (const copyMathSpan& span : line.math) {
      if (!(lo < span.end && span.start < hi)) continue;
      overlapped = true;
      if (cursor < span.start) {
        part += cutColumns(plain, cursor, span.start);
        wrote = true;
      }
      // The set lives across lines, so a formula that wraps is written at its first selected line
      // and its later pieces add nothing.
      if (written.insert(span.id).second) {
        part += span.source;
        wrote = true;
      }
      // Capping at hi leaves no rest to copy when the formula runs past the selection: a span [2,
      // 8) with hi 5 puts the cursor at 5.
      cursor = std::max(cursor, std::min(span.end, hi));
    }
    if (cursor < hi) {
      const std::string rest = cutColumns(plain, cursor, hi);
      // The padding that follows a formula's last glyphs is nothing written.
      wrote = wrote || !overlapped || rest.find_first_not_of(' ') != std::string::npos;
      part += rest;
    }
    // A line where the selection covers just glyphs of formulas already written is left out, or
    // the copy would gain an empty line. Blank lines without a formula are kept.
    if (wrote || !overlapped) {
      trimTrailingSpaces(part);
      kept.push_back(std::move(part));
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string renderReplayBundleCopy(int width, std::string_view idPrefix,
                                   const transcriptSource& source, std::string_view label) {
  int n = 0;
  const std::string prefix(idPrefix);
  // Each assistant text in the bundle gets its own prefix, "3-0", "3-1" and so on for block 3,
  // which keeps ids of different messages apart. The lambda holds references to locals, so it must
  // not outlive this call.
  const assistantRenderer render = [&n, &prefix](std::string_view raw, int w) {
    return renderAssistantMarkdownCopy(raw, w, prefix + "-" + std::to_string(n++));
  };
  return renderReplayBundle(width, render, source, label);
}

bool copySourcesMayHoldMath(const std::vector<transcriptSource>& sources) {
  for (const transcriptSource& s : sources) {
    if (s.kind == transcriptSourceAssistant && mayHoldMath(s.raw)) return true;
    if (s.kind == transcriptSourceReplay) {
      for (const provider::Message& m : s.history) {
        if (mayHoldMath(m.Content)) return true;
      }
    }
  }
  return false;
}

copyRendering buildCopyTranscript(const std::vector<std::string>& blocks,
                                  const std::vector<transcriptSource>& sources, int width,
                                  std::string_view label) {
  // Blocks and sources are matched by index, so differing counts give no rendering.
  if (blocks.size() != sources.size()) return {};
  copyRendering out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.text += '\n';
    std::string rendered;
    switch (sources[i].kind) {
      case transcriptSourceAssistant:
        rendered = renderAssistantMarkdownCopy(sources[i].raw, width, std::to_string(i));
        break;
      case transcriptSourceReplay:
        rendered = renderReplayBundleCopy(width, std::to_string(i), sources[i], label);
        break;
      default:
        out.text += blocks[i];
        // This goes on with the next block and skips the marker count, so a start marker inside
        // displayed text makes the totals differ in copyTranscriptLines.
        continue;
    }
    out.markers += countCopyMathStarts(rendered);
    out.text += rendered;
  }
  out.ok = true;
  return out;
}

std::optional<std::vector<copyTranscriptLine>> copyTranscriptLines(
    const copyRendering& copy, int width, const std::vector<std::string>& displayed) {
  if (!copy.ok) return std::nullopt;
  parsedCopyTranscript parsed = parseCopyTranscript(wrapTranscript(copy.text, width));
  // Comparing the counts catches a marker that wrapping damaged so that the parser took it for
  // plain text.
  if (!parsed.ok || parsed.started != copy.markers || parsed.lines.size() != displayed.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < displayed.size(); ++i) {
    // Selection columns refer to the displayed lines, so the spans are usable only if the text
    // agrees line by line; styling may differ.
    if (tui::StripAnsi(parsed.lines[i].text) != tui::StripAnsi(displayed[i])) return std::nullopt;
  }
  return std::move(parsed.lines);
}

}  // namespace kestovan::cli
