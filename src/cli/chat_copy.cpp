// Transcript selection text and copying to the clipboard.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat_tui.h"
#include "cli/clipboard.h"
#include "cli/copy_math.h"
#include "tui/tui.h"

namespace kestovan::cli {

selPos chatTUI::transcriptCaret(int x, int y) const {
  const int h = std::max(viewport.Height(), 1);
  return {viewport.YOffset() + std::clamp(y, 0, h - 1), std::clamp(x, 0, viewport.Width())};
}

std::string chatTUI::selectedText(const selection& s) const {
  if (!s.active || s.empty()) return "";
  const auto [start, end] = s.ordered();
  // Built only when a selection is copied, never per frame, and only when the copy rendering
  // can differ from the display (some answer could hold a formula).
  const int w = viewport.Width();
  if (copySourcesMayHoldMath(transcriptSources)) {
    if (auto lines = copyTranscriptLines(
            buildCopyTranscript(transcript, transcriptSources, w, label), w, viewport.Lines())) {
      return selectedCopyText(*lines, start.line, start.col, end.line, end.col);
    }
  }
  return selectedDisplayText(viewport.Lines(), start.line, start.col, end.line, end.col);
}

tui::Cmd chatTUI::copyToClipboardWithStatus(std::string text, bool statusHint, int seq) {
  return tui::Cmd::Func([text = std::move(text), statusHint, seq](const base::Context& ctx) {
    clipboardCopyMsg m;
    m.statusHint = statusHint;
    m.seq = seq;
    if (remoteClipboardSession()) {
      // The clipboard of this machine is not the user's: the terminal gets the copy.
      m.osc52 = true;
    } else {
      m.err = writeSystemClipboard(ctx, text);
    }
    m.text = text;
    return tui::Msg(std::move(m));
  });
}

tui::Cmd chatTUI::copySelectionWithNotice(std::string text) {
  if (text.empty()) return {};
  copyNoticeSeq++;
  return copyToClipboardWithStatus(std::move(text), true, copyNoticeSeq);
}

tui::Cmd chatTUI::copyTextCmd(std::string text, bool statusHint) {
  return copyToClipboardWithStatus(std::move(text), statusHint, statusHint ? copyNoticeSeq : 0);
}

}  // namespace kestovan::cli
