// Streaming of reasoning and answers into the transcript: a thinking line with a live preview of
// the last reasoning rows that becomes a "thought for" line when the answer starts, and an answer
// block that grows paragraph by paragraph. In native-scrollback mode both are collected and
// appended once, complete.
#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/submit.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

namespace {

// The live preview shows rows from at most this many trailing bytes of the reasoning.
constexpr size_t kReasoningViewBytes = 4096;
// Given both to the live render and to the stored source, so the block and its source carry the
// same row limit.
constexpr int kReasoningPreviewRows = 12;

// Expects a trimmed line and tests only its start, so "```cpp" counts as well as a bare fence.
// Both markers flip the same flag in the scan.
bool fenceLine(std::string_view trimmed) {
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// Whole seconds, rounded down: 2.9 s reads as 2. An unset start gives 0, and a clock that went
// backwards is clamped to 0.
std::string thoughtForLine(base::Time start, base::Time now) {
  const auto seconds = start == base::Time{}
                           ? 0
                           : std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  return dim("  ▎ " + control::fillCatalogueText(i18n::Current()->ChatThoughtForFmt,
                                                 {std::to_string(std::max<int64_t>(seconds, 0))}));
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

}  // namespace

// ---- Flushable prefix --------------------------------------------------------------------------

size_t markdownFlushScan::advance(std::string_view text) {
  // Text shorter than what was scanned must be a different answer, so the scan starts over.
  if (text.size() < scanned) *this = {};
  // Complete lines: each walked once over the life of the answer.
  while (true) {
    const size_t nl = text.find('\n', scanned);
    if (nl == std::string_view::npos) break;
    const std::string_view trimmed = base::TrimUnicodeSpace(text.substr(scanned, nl - scanned));
    if (fenceLine(trimmed)) {
      fence = !fence;
    } else if (trimmed.empty() && !fence) {
      // The prefix ends before the newline of the line above the blank one. For "a\n\nb" the blank
      // line starts at 2, so flushable is 1 and the prefix is "a". Blank lines inside a fence are
      // skipped, since cutting there would split a code block.
      flushable = lines == 0 ? 0 : scanned - 1;
    }
    ++lines;
    scanned = nl + 1;
  }
  // The unfinished last line counts as a boundary only for this call.
  const std::string_view last = base::TrimUnicodeSpace(text.substr(scanned));
  // The result can go down between calls: "a\n" gives 1, but "a\nb" gives 0 because the last line
  // is no longer empty. Callers must keep their own high-water mark, as streamAnswer does.
  if (last.empty() && !fence) return lines == 0 ? 0 : scanned - 1;
  return flushable;
}

std::string flushableMarkdownPrefix(std::string_view text) {
  markdownFlushScan scan;
  return std::string(text.substr(0, scan.advance(text)));
}

// ---- Reasoning ---------------------------------------------------------------------------------

void chatTUI::openReasoningSlot() {
  // Native scrollback gets no live blocks, only a start time. The flag keeps a second call from
  // restarting the clock.
  if (nativeScrollback) {
    if (!reasoningNative) {
      thinkStart = now();
      reasoningNative = true;
    }
    return;
  }
  if (reasoningLineIdx >= 0) return;
  // Comes before the indexes are taken, so a row added here cannot shift them. The thinking line
  // and the empty text block are then appended one after the other.
  commitSpacer();
  thinkStart = now();
  reasoningLineIdx = static_cast<int>(transcript.size());
  commitLine(dim("  ▎ " + std::string(i18n::Current()->ChatThinking)));
  reasoningTextIdx = static_cast<int>(transcript.size());
  commitLine("");
  reasoningView.clear();
}

void chatTUI::streamReasoning(std::string_view chunk) {
  // The full text is always kept for commitReasoning; only reasoningView is trimmed. Without an
  // open text block nothing is drawn.
  reasoning->append(chunk);
  if (reasoningTextIdx == -1) return;
  reasoningView.append(chunk);
  if (reasoningView.size() > kReasoningViewBytes) {
    // With 5000 bytes the cut starts at 904 and moves forward past UTF-8 continuation bytes, so
    // the view may hold slightly less than the limit but never starts inside a character.
    size_t cut = reasoningView.size() - kReasoningViewBytes;
    // Start at a character: skip the continuation bytes of one cut in two.
    while (cut < reasoningView.size() &&
           (static_cast<unsigned char>(reasoningView[cut]) & 0xc0) == 0x80) {
      ++cut;
    }
    reasoningView.erase(0, cut);
  }
  transcriptSource source;
  source.kind = transcriptSourceReasoning;
  source.raw = reasoningView;
  source.maxLines = kReasoningPreviewRows;
  setTranscriptBlock(reasoningTextIdx, reasoningBlock(reasoningView, width, kReasoningPreviewRows),
                     std::move(source));
  transcriptDirty = true;
}

void chatTUI::commitReasoning() {
  if (reasoningNative) {
    // A slot that was opened but got no text still leaves a "thought for" line, because its start
    // time is set.
    if (!blank(*reasoning) || thinkStart != base::Time{}) {
      commitSpacer();
      commitLine(thoughtForLine(thinkStart, now()));
      if (showReasoning && !blank(*reasoning)) commitLine(reasoningBlock(*reasoning, width, 0));
    }
    reasoning->clear();
    reasoningNative = false;
    thinkStart = base::Time{};
    return;
  }
  // No slot is open, so repeated calls change nothing.
  if (reasoningLineIdx == -1) return;
  setTranscriptBlock(reasoningLineIdx, thoughtForLine(thinkStart, now()), {});
  if (reasoningTextIdx >= 0) {
    if (showReasoning && !blank(*reasoning)) {
      transcriptSource source;
      source.kind = transcriptSourceReasoning;
      // The block is rebuilt from the full reasoning, not from the trimmed view the preview used.
      source.raw = *reasoning;
      setTranscriptBlock(reasoningTextIdx, reasoningBlock(*reasoning, width, 0), std::move(source));
    } else {
      // The thinking line sits before this block, so it was updated at a valid index whichever
      // branch runs.
      removeTranscriptBlock(reasoningTextIdx);
    }
  }
  transcriptDirty = true;
  reasoning->clear();
  reasoningLineIdx = -1;
  reasoningTextIdx = -1;
}

void chatTUI::commitReasoningBeforeAnswer() {
  // Read first, because commitReasoning resets both fields. The spacer is added only if there was
  // reasoning to close.
  const bool open = reasoningNative || reasoningLineIdx >= 0;
  commitReasoning();
  if (open) commitSpacer();
}

// ---- Answer ------------------------------------------------------------------------------------

void chatTUI::streamAnswer() {
  // The text stays in pending until commitPending appends it whole.
  if (nativeScrollback) return;
  const size_t n = answerScan.advance(*pending);
  // Redraws only when the boundary moves forward. This also absorbs a boundary that falls back, so
  // text already shown does not vanish.
  if (answerFlushed >= n) return;
  answerFlushed = n;
  transcriptSource source;
  source.kind = transcriptSourceAssistant;
  source.raw = pending->substr(0, n);
  if (answerIdx == -1) {
    // The block is about to be appended, so the current size is its index.
    answerIdx = static_cast<int>(transcript.size());
    commitTranscriptSource(std::move(source));
    return;
  }
  // Rendered in its own statement because source is moved in the next call, and C++ does not fix
  // the order in which arguments are evaluated.
  std::string text = renderTranscriptSource(width, source);
  setTranscriptBlock(answerIdx, std::move(text), std::move(source));
  transcriptDirty = true;
}

void chatTUI::commitPending() {
  if (!pending->empty()) {
    transcriptSource source;
    source.kind = transcriptSourceAssistant;
    // Takes all of pending, including the tail after the last boundary that streamAnswer held
    // back.
    source.raw = *pending;
    if (answerIdx == -1) {
      commitTranscriptSource(std::move(source));
    } else {
      std::string text = renderTranscriptSource(width, source);
      setTranscriptBlock(answerIdx, std::move(text), std::move(source));
      transcriptDirty = true;
    }
    pending->clear();
  }
  // Reset even when pending is empty, so the next answer opens its own block and is scanned from
  // the start.
  answerIdx = -1;
  answerFlushed = 0;
  answerScan = {};
}

// ---- Working line ------------------------------------------------------------------------------

std::string chatTUI::runningWorkingLine(bool cancelling, bool dim_queue) const {
  if (state != stateRunning) return "";
  const auto texts = i18n::Current();
  const std::string s = spinner.View();
  // Cancelling wins over a retry. The retry line returns early, so it shows neither the token
  // count nor queued feedback.
  if (retryAttempt > 0 && !cancelling) {
    return "  " +
           control::fillCatalogueText(texts->ChatStatusRetryingFmt,
                                      {s, std::to_string(retryAttempt), std::to_string(retryMax)});
  }
  std::string line = "  " + control::fillCatalogueText(cancelling ? texts->ChatStatusCancellingFmt
                                                                  : texts->ChatStatusThinkingFmt,
                                                       {s, std::to_string(elapsed)});
  if (turnTokens > 0) line += " · ↓" + shortTokens(turnTokens);
  if (!pendingInterject.empty()) {
    // One queued item reads "feedback queued"; three read "3 queued".
    const std::string queued = pendingInterject.size() == 1
                                   ? std::string(" · ✎ feedback queued")
                                   : " · ✎ " + std::to_string(pendingInterject.size()) + " queued";
    line += dim_queue ? dim(queued) : queued;
  }
  return line;
}

}  // namespace kestovan::cli
