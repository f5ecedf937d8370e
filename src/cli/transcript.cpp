// The transcript of the chat: the block store with one source per block, the rendering of each
// kind of source, re-rendering at a new width with a scroll anchor, and the wrapping of the
// blocks into the viewport's display lines.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/copy_math.h"
#include "cli/render.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

std::string repeatRule(int n) {
  std::string out;
  // The rule character takes three bytes in UTF-8. The clamp comes before the cast because a
  // negative count would turn into a huge size; such a count gives an empty string.
  out.reserve(static_cast<size_t>(std::max(n, 0)) * 3);
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// The width a kind of source that is laid out in the content area gets for a terminal width.
int contentWidthFor(int width, bool native) { return std::max(native ? width : width - 1, 1); }

// Escapes are stripped first, so a block made only of styling and spaces still counts as blank.
bool blankBlock(std::string_view block) {
  return base::TrimUnicodeSpace(tui::StripAnsi(block)).empty();
}

}  // namespace

// ---- Block store -------------------------------------------------------------------------------

void chatTUI::ensureTranscriptSources() {
  // Sources pair with blocks by index. Surplus ones are cut from the end and missing ones are
  // added there with no kind, which leaves their blocks' text alone on reflow.
  if (transcriptSources.size() > transcript.size()) transcriptSources.resize(transcript.size());
  while (transcriptSources.size() < transcript.size()) transcriptSources.emplace_back();
}

void chatTUI::appendTranscriptBlock(std::string text, transcriptSource source) {
  // Copied here because the text is moved into the transcript two steps later.
  pendingCommit->push_back(text);
  // Has to run before the two pushes: if the transcript had grown on its own, the new source would
  // otherwise land beside an older block.
  ensureTranscriptSources();
  transcript.push_back(std::move(text));
  transcriptSources.push_back(std::move(source));
}

void chatTUI::commitLine(std::string text) { appendTranscriptBlock(std::move(text), {}); }

// An index of -1, as left by blocksRemoved, is ignored here. The write neither queues the block
// again nor sets transcriptDirty, so with an unchanged block count and width it shows only after a
// re-wrap that the flag triggers.
void chatTUI::setTranscriptBlock(int index, std::string text, transcriptSource source) {
  if (index < 0 || index >= static_cast<int>(transcript.size())) return;
  ensureTranscriptSources();
  transcript[static_cast<size_t>(index)] = std::move(text);
  transcriptSources[static_cast<size_t>(index)] = std::move(source);
}

// Call it after the blocks are gone, with the first removed index and the number removed. With
// from 1 and count 1, a held 0 stays, 1 becomes -1 and 2 becomes 1.
void chatTUI::blocksRemoved(int from, int count) {
  // Indices into the block list that the streams and shell slots hold: one of a removed block is
  // forgotten, one of a later block moves down with it.
  auto follow = [&](int& idx) {
    // A forgotten index of -1 also stops here, since both callers pass a start of at least 0.
    if (idx < from) return;
    idx = idx < from + count ? -1 : idx - count;
  };
  for (int* idx : {&answerIdx, &toolStreamIdx, &reasoningLineIdx, &reasoningTextIdx}) follow(*idx);
  for (auto it = shellTranscriptIdx.begin(); it != shellTranscriptIdx.end();) {
    follow(it->second);
    // The iterator moves on in both branches: erase returns the entry after the one it dropped.
    it = it->second < 0 ? shellTranscriptIdx.erase(it) : std::next(it);
  }
  // A count of blocks, not an index: it shrinks with the blocks before it.
  if (bubbleStartIdx > from) bubbleStartIdx = std::max(from, bubbleStartIdx - count);
}

void chatTUI::removeTranscriptBlock(int index) {
  if (index < 0 || index >= static_cast<int>(transcript.size())) return;
  ensureTranscriptSources();
  // The two lists have just been made equally long, so one checked index is valid in both.
  transcript.erase(transcript.begin() + index);
  transcriptSources.erase(transcriptSources.begin() + index);
  // Keep the wraps of the later blocks aligned with their new indices; the display changed.
  if (index < static_cast<int>(wrapCache.size())) wrapCache.erase(wrapCache.begin() + index);
  // Runs on every removal, so a stream that still holds a later index goes on writing to the block
  // it meant.
  blocksRemoved(index, 1);
  transcriptDirty = true;
}

// Keeps the first n blocks. Out-of-range counts are clamped: with two blocks, 5 keeps both and -3
// keeps none.
void chatTUI::truncateTranscriptBlocks(int n) {
  ensureTranscriptSources();
  const size_t keep = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(transcript.size())));
  const int removed = static_cast<int>(transcript.size() - keep);
  transcript.resize(keep);
  transcriptSources.resize(keep);
  // The cache may be shorter than the transcript, because blocks appended since the last re-wrap
  // have no entry yet. It is only ever shrunk here.
  if (wrapCache.size() > keep) wrapCache.resize(keep);
  if (removed > 0) blocksRemoved(static_cast<int>(keep), removed);
  transcriptDirty = true;
}

void chatTUI::commitTranscriptSource(transcriptSource source) {
  // Rendered before the source is moved into the store, and at the current width; reflowTranscript
  // redoes it from the stored source at another width.
  std::string text = renderTranscriptSource(width, source);
  appendTranscriptBlock(std::move(text), std::move(source));
}

void chatTUI::commitSpacer() {
  // No spacer opens the transcript and none follows a blank block, so repeated calls add at most
  // one.
  if (transcript.empty() || blankBlock(transcript.back())) return;
  commitLine("");
}

void chatTUI::notice(std::string_view text) {
  // Each line dimmed on its own, so a line drawn alone keeps its colour.
  const std::vector<std::string> lines = tui::SplitLines(text);
  // Relies on SplitLines giving at least one line, even for empty text.
  std::string block = dim("  · " + lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) block += "\n" + dim(lines[i]);
  commitLine(std::move(block));
}

void chatTUI::echoLocalCommand(std::string_view line) {
  const std::string_view trimmed = base::TrimUnicodeSpace(line);
  if (trimmed.empty()) return;
  commitLine(dim("  › " + std::string(trimmed)));
}

// Leaves answerIdx and the pending answer text alone, so an answer in progress keeps what it has
// gathered. Its old index does no harm while the transcript is empty, as setTranscriptBlock
// ignores it.
void chatTUI::clearTranscriptDisplay() {
  pendingCommit->clear();
  transcript.clear();
  transcriptSources.clear();
  wrapCache.clear();
  viewport.SetContent(std::vector<std::string>{});
  shellOutputs = {};
  shellExpanded = {};
  shellTranscriptIdx = {};
  toolLineCountByID = {};
  shellOutputTallies = {};
  resetToolStream();
}

// ---- Rendering ---------------------------------------------------------------------------------

std::string chatTUI::renderTranscriptSource(int w, const transcriptSource& source) const {
  // User, reasoning and tool blocks are given the full width w; the other kinds get this content
  // width, which is one column less unless native scrollback is on.
  const int content = contentWidthFor(w, nativeScrollback);
  switch (source.kind) {
    case transcriptSourceAssistant:
      return renderAssistantMarkdown(source.raw, content);
    case transcriptSourceUser:
      return renderUserBubble(source.raw, w, source.planMode);
    case transcriptSourceReasoning:
      return reasoningBlock(source.raw, w, source.maxLines);
    case transcriptSourceTool:
      return toolCard(source.raw, source.aux, w);
    case transcriptSourceBanner:
      return std::string(trimTrailingLineFeeds(renderTUIBanner(label, source.raw, content)));
    case transcriptSourceReplay:
      return renderReplayBundle(content, renderAssistantMarkdown, source, label);
    case transcriptSourceReceipt:
      return renderTurnReceiptBand(source.raw, content);
    case transcriptSourceNone:
      break;
  }
  return "";
}

// Changes the block text only. rewrapTranscript has to follow before the viewport shows it.
void chatTUI::reflowTranscript(int w) {
  ensureTranscriptSources();
  for (size_t i = 0; i < transcript.size(); ++i) {
    // Such a block has nothing to be rebuilt from; rendering it would return an empty string and
    // wipe its text.
    if (transcriptSources[i].kind == transcriptSourceNone) continue;
    transcript[i] = renderTranscriptSource(w, transcriptSources[i]);
  }
}

int chatTUI::transcriptContentWidth() const { return contentWidthFor(width, nativeScrollback); }

void chatTUI::rewrapTranscript(bool was_at_bottom,
                               const std::optional<transcriptResizeAnchor>& anchor,
                               bool width_changed) {
  const int w = transcriptContentWidth();
  // Looking at the first entry's width is enough, because each pass leaves all entries at one
  // width. A size mismatch catches appended blocks; a removal keeps the sizes equal and so needs
  // transcriptDirty.
  const bool cache_stale =
      wrapCache.size() != transcript.size() || (!wrapCache.empty() && wrapCache.front().width != w);
  if (cache_stale || width_changed || transcriptDirty) {
    wrapCache.resize(transcript.size());
    std::vector<std::string> lines;
    for (size_t i = 0; i < transcript.size(); ++i) {
      wrappedTranscriptBlock& c = wrapCache[i];
      // The text is compared as well as the width, so after a one-block change the other blocks
      // reuse their wrapped lines.
      if (c.width != w || c.text != transcript[i]) {
        c.text = transcript[i];
        c.width = w;
        c.lines = tui::SplitLines(wrapTranscript(c.text, w));
      }
      lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    }
    viewport.SetContent(std::move(lines));
    // Staying at the bottom wins over the anchor. The anchor counts only when the width changed;
    // otherwise the offset is not set here. Both come after SetContent, since they refer to the
    // new lines.
    if (was_at_bottom) {
      viewport.GotoBottom();
    } else if (width_changed && anchor) {
      viewport.SetYOffset(anchor->yOffset(transcript, w));
    }
  }
  transcriptDirty = false;
}

// ---- Free rendering functions ------------------------------------------------------------------

namespace {

// An answer under its header, drawn by the renderer at the width less the message indent; with a
// copy prefix, its formulas carry the copy markers. The renderer applies the outside-text rule
// itself (after the parser has decoded character references); an answer that draws nothing (raw
// HTML only) leaves the header alone.
std::string assistantBlock(std::string_view raw, int width, const std::string_view* copyPrefix) {
  const int w = std::max(width, 1);
  // At a width of 2 or less the indent would use up every column, so it is dropped.
  const std::string indent = 2 < w ? "  " : "";
  mdRenderer md = newMarkdownRenderer(std::max(1, w - static_cast<int>(indent.size())));
  std::string body = copyPrefix == nullptr ? md.Render(raw) : md.RenderCopy(raw, *copyPrefix);
  // The trimmed view starts where the body starts, so its size is the new length and the body is
  // cut in place.
  body.resize(trimTrailingLineFeeds(body).size());
  std::string header = indent + accent("◆") + " " + bold("Kestovan");
  if (body.empty()) return header;
  return header + "\n\n" + indentTranscriptBlock(body, indent);
}

}  // namespace

std::string renderAssistantMarkdown(std::string_view raw, int width) {
  return assistantBlock(raw, width, nullptr);
}

std::string renderAssistantMarkdownCopy(std::string_view raw, int width,
                                        std::string_view idPrefix) {
  return assistantBlock(raw, width, &idPrefix);
}

// Empty lines get no indent, so no trailing spaces appear: "a\n\nb" with two spaces becomes "
// a\n\n  b".
std::string indentTranscriptBlock(std::string_view block, std::string_view indent) {
  if (indent.empty() || block.empty()) return std::string(block);
  std::string out;
  out.reserve(block.size() + indent.size() * 8);
  size_t at = 0;
  while (true) {
    const size_t nl = block.find('\n', at);
    const std::string_view line =
        block.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty()) out += indent;
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    // A final line feed leaves an empty last line, which the next turn adds without an indent
    // before it stops.
    at = nl + 1;
  }
  return out;
}

std::string reasoningBlock(std::string_view text, int width, int maxLines) {
  const std::string safe = sanitizeOutsideText(trimTrailingLineFeeds(text));
  // Five columns go to the connector or the indent that stands in for it on later rows. The floor
  // of 8 keeps text readable on a tiny terminal, though rows may then be wider than the width.
  const int wrap = std::max(width - 5, 8);
  std::vector<std::string> rows;
  for (const std::string& line : tui::SplitLines(safe)) {
    for (const std::string& row : tui::SplitLines(tui::WordWrap(expandTabs(line), wrap))) {
      // Styled after wrapping, row by row, so no style runs across a row break and cutting rows
      // below cannot split one.
      rows.push_back(dim(row));
    }
  }
  // Keeps the newest rows: 30 rows with a limit of 12 lose the first 18. A limit of 0 or less
  // keeps everything.
  if (maxLines > 0 && rows.size() > static_cast<size_t>(maxLines)) {
    rows.erase(rows.begin(), rows.end() - maxLines);
  }
  return connectorBlock(rows);
}

std::string renderTurnReceiptBand(std::string_view text, int width) {
  if (base::TrimUnicodeSpace(tui::StripAnsi(text)).empty()) return "";
  const int w = std::max(width, 1);
  // At width 6 the rule is two spaces and four dashes; at 1 or 2 there is no room for the indent
  // and the rule fills the width.
  const std::string rule = 2 < w ? "  " + colorText(palette().border, repeatRule(w - 2))
                                 : colorText(palette().border, repeatRule(w));
  return rule + "\n" + wrapTranscript(text, w);
}

std::string renderReplayBundle(int width, const assistantRenderer& render,
                               const transcriptSource& source, std::string_view label) {
  std::string out = renderTUIBanner(label, source.raw, width);
  for (const std::string& section :
       replaySectionsForWithAssistantRenderer(source.history, width, render)) {
    out += section;
  }
  out.resize(trimTrailingLineFeeds(out).size());
  return out;
}

// Each row is padded to the full width, so "ab cd\n" at width 3 gives "ab ", "cd " and a row of
// three spaces for the empty last line. A width of 0 or less returns the text untouched, tabs
// included.
std::string wrapTranscript(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool first = true;
  for (const std::string& line : tui::SplitLines(text)) {
    // Tabs are expanded before the wrap so that it measures the columns really drawn. The inner
    // split yields the rows one input line was broken into.
    for (const std::string& row : tui::SplitLines(tui::WordWrap(expandTabs(line), width))) {
      if (!first) out += '\n';
      first = false;
      out += tui::PadRight(row, width);
    }
  }
  return out;
}

// Counts through wrapTranscript itself, so anchors measure the same rows that rewrapTranscript
// puts in the viewport.
int transcriptBlockLineCount(std::string_view block, int width) {
  const std::string wrapped = wrapTranscript(block, width);
  return static_cast<int>(std::count(wrapped.begin(), wrapped.end(), '\n')) + 1;
}

transcriptResizeAnchor captureTranscriptResizeAnchor(const std::vector<std::string>& blocks,
                                                     int width, int yOffset) {
  if (width <= 0 || blocks.empty()) return {};
  // From here on r is the offset left inside the current block. With blocks of 1, 5 and 2 rows,
  // offset 3 leaves 2 in the second block, a fraction of 2/4.
  int r = std::max(yOffset, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int n = transcriptBlockLineCount(blocks[i], width);
    if (r < n) {
      // The fraction runs from 0 at the first row to 1 at the last; a block of one row would
      // divide by zero, so it gets 0.
      const double fraction = n < 2 ? 0.0 : static_cast<double>(r) / (n - 1);
      return {static_cast<int>(i), true, fraction};
    }
    r -= n;
  }
  return {static_cast<int>(blocks.size()) - 1, true, 1.0};
}

int transcriptResizeAnchor::yOffset(const std::vector<std::string>& blocks, int width) const {
  if (!valid || blocks.empty() || width < 1) return 0;
  // The transcript may have fewer blocks now than at capture, so a block index past the end means
  // the last one.
  const int i = std::clamp(block, 0, static_cast<int>(blocks.size()) - 1);
  int s = 0;
  for (int j = 0; j < i; ++j) s += transcriptBlockLineCount(blocks[static_cast<size_t>(j)], width);
  const int n = transcriptBlockLineCount(blocks[static_cast<size_t>(i)], width);
  if (n < 2) return s;
  // Reverses the fraction of the capture at the new row count: 0.5 in a block of four rows gives
  // 1.5, rounded to row 2.
  return s + static_cast<int>(std::lround(fraction * (n - 1)));
}

}  // namespace kestovan::cli
