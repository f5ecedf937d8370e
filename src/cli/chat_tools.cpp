// Live tool output under a tool card: the running line, the tail of the last lines while output
// streams, and the collapsed summary when the result arrives. The user's own shell commands
// ("shell-" identifiers) keep their output so that Ctrl+B can expand the newest one.
//
// Memory is bounded whatever a tool prints: the live view keeps 8 complete lines and the partial
// one, and a shell command keeps the first kShellKeptLines lines of its output (each cut to
// kLineBytes bytes) while its tally counts every line, so the summaries still give exact counts.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/submit.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

namespace {

// tickToolRunning wraps its frame counter with a literal 10, so a change in the number of frames
// has to be made there too.
constexpr std::array<std::string_view, 10> kRunningFrames{"⠋", "⠙", "⠹", "⠸", "⠼",
                                                          "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr size_t kTailLines = 8;
constexpr int kSummaryLines = 10;
constexpr int kExpandedLines = 200;
// Tied to the expanded view, which never has to show a line that was not kept. With 500 lines, 200
// are kept and shown and the "more" row gives 300.
constexpr int64_t kShellKeptLines = kExpandedLines;
// Bytes kept of one output line: far more than any terminal row shows.
constexpr size_t kLineBytes = 4096;

bool isShellID(std::string_view id) { return id.starts_with("shell-"); }

// s without an unfinished UTF-8 sequence at its end (a chunk or a cut may end inside one).
std::string_view completeUTF8Prefix(std::string_view s) {
  // Counts the continuation bytes at the end, at most three, as a UTF-8 character has no more.
  // With "a" followed by the first two bytes of a three-byte character, back is 1, the lead byte
  // needs 3 and only 2 are there, so "a" is returned.
  size_t back = 0;
  while (back < 3 && back < s.size() &&
         (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xc0) == 0x80) {
    ++back;
  }
  // Nothing but continuation bytes: there is no lead byte to judge by, so the text is returned as
  // it is.
  if (back == s.size()) return s;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
  size_t need = 1;
  if ((lead & 0xe0) == 0xc0) {
    need = 2;
  } else if ((lead & 0xf0) == 0xe0) {
    need = 3;
  } else if ((lead & 0xf8) == 0xf0) {
    need = 4;
  }
  if (need > back + 1) return s.substr(0, s.size() - 1 - back);
  return s;
}

// At most kLineBytes of a line, cut before an unfinished character.
std::string_view capLine(std::string_view line) {
  if (line.size() <= kLineBytes) return line;
  return completeUTF8Prefix(line.substr(0, kLineBytes));
}

// The lines of a text without its trailing line feeds; none for a text of line feeds only.
std::vector<std::string_view> outputLines(std::string_view text) {
  text = trimTrailingLineFeeds(text);
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  // Ends at the piece after the last line feed. Empty lines in the middle are kept: "a\r\n\nb\n"
  // gives "a", "" and "b".
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? text.npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Agrees with the number of lines outputLines returns, without building them: "a\n\nb\n\n" counts
// 3.
int64_t outputLineCount(std::string_view text) {
  text = trimTrailingLineFeeds(text);
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string outputRow(std::string_view line, int cut) {
  // The order matters: the broken end goes first, then the text is sanitized and cut to width, and
  // the styling is added last so that the cut cannot fall into its escape sequences.
  return dim(clampPlain(sanitizeOutsideText(completeUTF8Prefix(line)), cut));
}

std::string moreLinesRow(std::string_view format, int64_t n) {
  return dim(control::fillCatalogueText(format, {std::to_string(n)}));
}

// The rows of a kept shell output: at most `limit` lines, then the "more" row with the rest.
std::vector<std::string> shellRows(std::string_view kept, int64_t total, int limit, int cut,
                                   std::string_view more_format) {
  const std::vector<std::string_view> lines = outputLines(kept);
  std::vector<std::string> rows;
  // The kept text may hold fewer lines than the limit, and total, which comes from the tally, may
  // be lower still or zero.
  const size_t shown = std::min(
      {lines.size(), static_cast<size_t>(limit), static_cast<size_t>(std::max<int64_t>(total, 0))});
  for (size_t i = 0; i < shown; ++i) rows.push_back(outputRow(lines[i], cut));
  // The rest is counted from the tally and not from the kept text: 250 lines give "240 more"
  // collapsed and "50 more" expanded, although only 200 are held.
  if (total > limit) rows.push_back(moreLinesRow(more_format, total - limit));
  return rows;
}

constexpr std::string_view kCollapsedMoreFmt = "… %d more lines (Ctrl+B)";
constexpr std::string_view kExpandedMoreFmt = "… %d more lines";

}  // namespace

// Line feeds at the end open no new line, but blank lines followed by text do count. "a\n\nb\n"
// has 3 feeds, 1 of them trailing, so 3 lines; "a\nb" gives 1 - 0 + 1 = 2. Output of line feeds
// alone has no content and counts 0.
int64_t shellOutputTally::lineCount() const {
  if (!content) return 0;
  return lineFeeds - trailingFeeds + 1;
}

// Forgets the live stream only. Kept shell output, its tally and its transcript slot stay, since
// Ctrl+B needs them after the tool has finished.
void chatTUI::resetToolStream() {
  toolStreamID.clear();
  toolStreamIdx = -1;
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
}

void chatTUI::pushToolLine(std::string line) {
  // Needed although the partial line is capped, because a chunk can add text of any length before
  // the line feed.
  if (line.size() > kLineBytes) line.resize(capLine(line).size());
  toolTail.push_back(std::move(line));
  while (toolTail.size() > kTailLines) toolTail.erase(toolTail.begin());
}

namespace {

std::string runningLine(std::string_view frame, int64_t seconds) {
  return connectorBlock({dim(control::fillCatalogueText(i18n::Current()->ChatToolWorkingFmt,
                                                        {frame, std::to_string(seconds)}))});
}

// Never below 1, so a very narrow or not yet sized terminal still gives a usable cut.
int rowCut(int width) { return std::max(width - 5, 1); }

}  // namespace

// Makes this tool the live stream and shows its running line, which later calls overwrite in place
// with the output tail and then the summary.
void chatTUI::beginToolRunning(const std::string& id) {
  if (id.empty()) return;
  toolStreamID = id;
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
  // An identifier that comes back must not have its new output appended to the old text and
  // counts.
  shellOutputs.erase(id);
  shellOutputTallies.erase(id);
  toolStreamStart = now();
  toolStreamFrame = 0;
  // Native scrollback gets no live block; collapseToolOutput commits the summary once at the end.
  if (nativeScrollback) {
    toolStreamIdx = -1;
    return;
  }
  // Taken before the commit, so it is the index the new block will get.
  toolStreamIdx = static_cast<int>(transcript.size());
  commitLine(runningLine(kRunningFrames[0], 0));
  // Lets streamToolOutput and collapseToolOutput find this block again after another tool has
  // become the live stream.
  shellTranscriptIdx[id] = toolStreamIdx;
}

void chatTUI::tickToolRunning() {
  if (nativeScrollback || toolStreamIdx < 0) return;
  // Once output has arrived the block shows the tail, and the running line must not overwrite it.
  if (toolLineCount > 0 || !toolPartial.empty()) return;
  ++toolStreamFrame;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now() - toolStreamStart).count();
  if (toolStreamIdx < static_cast<int>(transcript.size())) {
    setTranscriptBlock(toolStreamIdx,
                       runningLine(kRunningFrames[static_cast<size_t>(toolStreamFrame) % 10],
                                   std::max<int64_t>(seconds, 0)),
                       {});
  }
  transcriptDirty = true;
}

// Takes chunks cut anywhere, even inside a line or a character. It first makes id the live stream,
// then adds the chunk to the kept shell output, then to the tail, and redraws the block.
void chatTUI::streamToolOutput(const std::string& id, std::string_view chunk) {
  if (id.empty()) return;
  if (id != toolStreamID) {
    auto slot = shellTranscriptIdx.find(id);
    if (slot != shellTranscriptIdx.end() && slot->second >= 0 &&
        slot->second < static_cast<int>(transcript.size())) {
      if (!toolStreamID.empty()) {
        const int count = toolLineCount + (toolPartial.empty() ? 0 : 1);
        // The interrupted tool's counters are about to be cleared; the recorded count lets its
        // later summary still give a number of lines.
        if (count > 0) toolLineCountByID[toolStreamID] = count;
      }
      toolStreamID = id;
      toolStreamIdx = slot->second;
      toolTail.clear();
      toolPartial.clear();
      toolLineCount = 0;
    } else {
      // This identifier has no block yet, so the previous stream is closed with its summary before
      // a new block is opened.
      collapseToolOutput(toolStreamID, "");
      toolStreamID = id;
      toolTail.clear();
      toolPartial.clear();
      toolLineCount = 0;
      if (nativeScrollback) {
        toolStreamIdx = -1;
      } else {
        toolStreamIdx = static_cast<int>(transcript.size());
        // An empty placeholder that the redraw at the end of this call fills.
        commitLine("");
      }
    }
  }

  if (isShellID(id)) {
    std::string& kept = shellOutputs[id];
    shellOutputTally& tally = shellOutputTallies[id];
    for (size_t at = 0; at < chunk.size();) {
      const size_t nl = chunk.find('\n', at);
      const std::string_view piece =
          chunk.substr(at, nl == std::string_view::npos ? chunk.npos : nl - at);
      // An empty piece is a bare line feed, which must not clear the run of trailing feeds.
      if (!piece.empty()) {
        tally.content = true;
        tally.trailingFeeds = 0;
        if (tally.keptLines < kShellKeptLines &&
            tally.lineBytes < static_cast<int64_t>(kLineBytes)) {
          // lineBytes carries over between chunks, so the cap holds for the whole line: with 4000
          // bytes held and 200 arriving, the room is 96 and only 96 are added. The cut may split a
          // character; outputRow removes the broken end when drawing.
          const size_t room = kLineBytes - static_cast<size_t>(tally.lineBytes);
          const std::string_view add = piece.size() <= room ? piece : piece.substr(0, room);
          kept.append(add);
          tally.lineBytes += static_cast<int64_t>(add.size());
        }
      }
      if (nl == std::string_view::npos) break;
      // Counted outside the limits on kept text, which keeps the totals exact after storing has
      // stopped.
      ++tally.lineFeeds;
      ++tally.trailingFeeds;
      // After 200 line feeds nothing more is stored, which bounds the text at 200 lines of 4096
      // bytes and a line feed each, 819,400 bytes.
      if (tally.keptLines < kShellKeptLines) {
        kept += '\n';
        ++tally.keptLines;
        tally.lineBytes = 0;
      }
      at = nl + 1;
    }
  }

  // Complete lines go to the tail; what follows the last line feed stays partial.
  size_t at = 0;
  while (true) {
    const size_t nl = chunk.find('\n', at);
    if (nl == std::string_view::npos) break;
    // The partial line is the start of the first line completed here: "ab" followed by the chunk
    // "c\nde" gives the line "abc" and leaves "de" partial.
    std::string line = std::move(toolPartial);
    // A moved-from string has no guaranteed value, so it is emptied explicitly.
    toolPartial.clear();
    line.append(chunk.substr(at, nl - at));
    while (line.ends_with('\r')) line.pop_back();
    ++toolLineCount;
    pushToolLine(std::move(line));
    at = nl + 1;
  }
  // A line that reached the cap stops growing but stays partial until its line feed arrives, so it
  // still counts as one line.
  if (at < chunk.size() && toolPartial.size() < kLineBytes) {
    toolPartial.append(chunk.substr(at, kLineBytes - toolPartial.size()));
  }

  // The counting above must also happen here, because the final summary is built from it.
  if (nativeScrollback) return;
  std::vector<std::string> rows;
  const int cut = rowCut(width);
  for (const std::string& line : toolTail) rows.push_back(outputRow(line, cut));
  // The unfinished line is an extra row below the tail, so the block shows at most 9 rows.
  if (!toolPartial.empty()) {
    std::string_view partial = toolPartial;
    while (partial.ends_with('\r')) partial.remove_suffix(1);
    rows.push_back(outputRow(partial, cut));
  }
  if (toolStreamIdx >= 0 && toolStreamIdx < static_cast<int>(transcript.size())) {
    setTranscriptBlock(toolStreamIdx, connectorBlock(rows), {});
  }
  transcriptDirty = true;
}

// Replaces the live view with the summary. For a tool that is no longer the live one, only its
// recorded block is rewritten and the running stream keeps its state.
void chatTUI::collapseToolOutput(const std::string& id, std::string_view output) {
  if (nativeScrollback) {
    if (id.empty() || id != toolStreamID) return;
    // Output that did not end in a line feed still counts its last line.
    const int n = toolLineCount + (toolPartial.empty() ? 0 : 1);
    if (n > 0) {
      auto kept = shellOutputs.find(id);
      if (kept != shellOutputs.end()) {
        const int64_t total = shellOutputTallies[id].lineCount();
        shellTranscriptIdx[id] = static_cast<int>(transcript.size());
        commitLine(connectorBlock(
            shellRows(kept->second, total, kSummaryLines, rowCut(width), kCollapsedMoreFmt)));
      } else {
        commitLine(connectorBlock({dim(std::to_string(n) + " lines")}));
      }
    }
    resetToolStream();
    return;
  }
  if (toolStreamIdx >= 0 && !id.empty() && id == toolStreamID) {
    collapseShellSlot(id, toolStreamIdx, output);
    resetToolStream();
    return;
  }
  auto slot = shellTranscriptIdx.find(id);
  if (slot != shellTranscriptIdx.end() && slot->second >= 0 &&
      slot->second < static_cast<int>(transcript.size())) {
    collapseShellSlot(id, slot->second, output);
  }
}

void chatTUI::collapseShellSlot(const std::string& id, int index, std::string_view output) {
  transcriptDirty = true;
  int64_t count = -1;
  auto kept = shellOutputs.find(id);
  if (!id.empty() && id == toolStreamID) {
    count = toolLineCount + (toolPartial.empty() ? 0 : 1);
    // The result may hold more lines than were streamed, so the larger number wins.
    if (!output.empty()) count = std::max(count, outputLineCount(output));
  } else if (kept != shellOutputs.end()) {
    count = shellOutputTallies[id].lineCount();
  } else if (auto recorded = toolLineCountByID.find(id); recorded != toolLineCountByID.end()) {
    count = recorded->second;
  } else if (!output.empty()) {
    count = outputLineCount(output);
  }
  if (count < 1) {
    // The block is emptied and not removed, so the recorded indexes of later blocks stay right.
    setTranscriptBlock(index, "", {});
    return;
  }
  if (kept != shellOutputs.end()) {
    const int64_t total = shellOutputTallies[id].lineCount();
    setTranscriptBlock(index,
                       connectorBlock(shellRows(kept->second, total, kSummaryLines, rowCut(width),
                                                kCollapsedMoreFmt)),
                       {});
  } else {
    setTranscriptBlock(index, connectorBlock({dim(std::to_string(count) + " lines")}), {});
  }
  shellTranscriptIdx[id] = index;
}

void chatTUI::toggleShellOutput() {
  const std::string* newest = nullptr;
  int index = -1;
  for (const auto& [id, idx] : shellTranscriptIdx) {
    // The highest valid transcript index belongs to the newest block, whatever the order of the
    // map.
    if (idx >= 0 && idx < static_cast<int>(transcript.size()) && idx > index) {
      index = idx;
      newest = &id;
    }
  }
  if (newest == nullptr) return;
  const std::string id = *newest;
  auto kept = shellOutputs.find(id);
  if (kept == shellOutputs.end()) return;
  const int64_t total = shellOutputTallies[id].lineCount();
  // Widths below 15 fall back to a cut of 80, while width 15 gives 10.
  const int cut = width - 5 < 10 ? 80 : width - 5;
  // The first lookup creates the entry as false, so the first toggle expands.
  bool& expanded = shellExpanded[id];
  if (expanded) {
    expanded = false;
    // Up to 10 lines look the same in both views, so there is nothing to redraw.
    if (total > kSummaryLines) {
      setTranscriptBlock(
          index,
          connectorBlock(shellRows(kept->second, total, kSummaryLines, cut, kCollapsedMoreFmt)),
          {});
    }
  } else {
    expanded = true;
    setTranscriptBlock(
        index,
        connectorBlock(shellRows(kept->second, total, kExpandedLines, cut, kExpandedMoreFmt)), {});
  }
  transcriptDirty = true;
  // Text already in the terminal's own scrollback cannot be rewritten, so the changed block is
  // committed again as new output.
  if (nativeScrollback) commitLine(transcript[static_cast<size_t>(index)]);
}

}  // namespace kestovan::cli
