// Paste intake: pasted images, pasted paths, folded pastes and their expansion.
//
// A large paste is held in a block and the composer shows its label; sending puts the text back
// between marker lines, so the model sees everything while the composer stays readable. Text and
// image labels share one number sequence. Numbers of text labels in the saved conversation are
// never given out again, and a label whose block is gone (an input recalled after its turn) is
// filled in from the conversation when every user message agrees on its body.
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "cli/pasted_path.h"
#include "config/accessors.h"
#include "provider/types.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Paste intake folds at this many code points, or at more than kFoldLines lines.
constexpr size_t kFoldChars = 1000;
constexpr int kFoldLines = 4;

const RE2& pasteLabelPattern() {
  static const RE2 re(R"(\[Pasted text #(\d+) · (\d+) lines\])");
  return re;
}

constexpr std::string_view kTextLabelStart = "[Pasted text #";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

int nextAfter(int n) { return n == INT_MAX ? 1 : n + 1; }

// The one body all user messages carry for label, newest first; none when they carry none or
// disagree.
std::optional<std::string> agreedPasteBody(std::string_view label,
                                           const std::vector<provider::Message>& history) {
  std::optional<std::string> body;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role != "user") continue;
    for (std::string& b : expandedPasteBodies(it->Content, label)) {
      if (!body) {
        body = std::move(b);
      } else if (*body != b) {
        return std::nullopt;
      }
    }
  }
  return body;
}

}  // namespace

// ---- Labels ------------------------------------------------------------------------------------

std::string foldedPasteLabel(int id, int lines) {
  return "[Pasted text #" + std::to_string(id) + " · " + std::to_string(lines) + " lines]";
}

std::string imagePasteLabel(int id) { return "[image #" + std::to_string(id) + "]"; }

std::string renderFoldedPasteBlock(std::string_view label, std::string_view text) {
  std::string out(label);
  out += "\n\n--- Begin ";
  out += label;
  out += " ---\n";
  out += text;
  out += "\n--- End ";
  out += label;
  out += " ---";
  return out;
}

int pastedLineCount(std::string_view text) {
  if (text.empty()) return 0;
  int lines = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
    } else if (text[i] == '\r') {
      ++lines;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return lines;
}

std::optional<int> foldedPasteLineCount(std::string_view label) {
  int id = 0;
  int lines = 0;
  if (!RE2::FullMatch(re2::StringPiece(label.data(), label.size()), pasteLabelPattern(), &id,
                      &lines) ||
      lines <= 0) {
    return std::nullopt;
  }
  return lines;
}

std::vector<std::string> expandedPasteBodies(std::string_view content, std::string_view label) {
  std::vector<std::string> out;
  const auto want = foldedPasteLineCount(label);
  if (!want) return out;
  const std::string begin = "--- Begin " + std::string(label) + " ---";
  const std::string end = "\n--- End " + std::string(label) + " ---";
  size_t pos = 0;
  while ((pos = content.find(begin, pos)) != std::string_view::npos) {
    pos += begin.size();
    if (pos >= content.size() || content[pos] != '\n') continue;
    const size_t bodyStart = pos + 1;
    // The pasted text may hold a line that looks like its own end marker: only a body of the
    // label's line count is taken.
    size_t search = bodyStart;
    bool accepted = false;
    size_t found = std::string_view::npos;
    while ((found = content.find(end, search)) != std::string_view::npos) {
      const std::string_view body = content.substr(bodyStart, found - bodyStart);
      if (!body.empty() && pastedLineCount(body) == *want) {
        out.emplace_back(body);
        accepted = true;
        break;
      }
      search = found + end.size();
    }
    if (!accepted) break;
    pos = found + end.size();
  }
  return out;
}

pasteIDState pasteIDStateForHistory(const std::vector<provider::Message>& history, size_t from) {
  // Only the user's own lines count: an answer quoting a label reserves nothing.
  pasteIDState st;
  std::set<int> seen;
  for (size_t i = from; i < history.size(); ++i) {
    const provider::Message& m = history[i];
    if (m.Role != "user") continue;
    for (const std::string* text : {&m.Content, &m.RawContent}) {
      if (text->find(kTextLabelStart) == std::string::npos) continue;
      re2::StringPiece in(*text);
      std::string id;
      while (RE2::FindAndConsume(&in, pasteLabelPattern(), &id)) {
        int n = 0;
        if (id.size() <= 10) {
          const long long v = std::stoll(id);
          if (v > 0 && v <= INT_MAX) n = static_cast<int>(v);
        }
        if (n > 0) seen.insert(n);
      }
    }
  }
  st.used.assign(seen.begin(), seen.end());
  if (!seen.empty() && *seen.rbegin() != INT_MAX) st.next = *seen.rbegin() + 1;
  return st;
}

std::string recoverOrphanedPasteLabelsFromHistory(std::string_view text,
                                                  const std::vector<chatTUI::pastedBlock>& blocks,
                                                  const std::vector<provider::Message>& history) {
  std::string out(text);
  if (text.find(kTextLabelStart) == std::string_view::npos) return out;
  std::vector<std::string> labels;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece whole;
  static const RE2 wholeLabel("(" + pasteLabelPattern().pattern() + ")");
  while (RE2::FindAndConsume(&in, wholeLabel, &whole)) {
    std::string label(whole.data(), whole.size());
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  for (const std::string& label : labels) {
    const bool held = std::any_of(blocks.begin(), blocks.end(),
                                  [&](const chatTUI::pastedBlock& b) { return b.label == label; });
    if (held) continue;
    if (out.find("--- Begin " + label + " ---") != std::string::npos) continue;
    if (auto body = agreedPasteBody(label, history)) {
      replaceAll(out, label, renderFoldedPasteBlock(label, *body));
    }
  }
  return out;
}

// ---- The model's blocks and numbers ------------------------------------------------------------

void chatTUI::syncPasteIDStateFromHistory(const std::vector<provider::Message>& history) {
  // A conversation that shrank (rewind, compaction) or another controller's is read again from
  // its start; numbers are only ever added, so a second look costs nothing but time.
  size_t from = pasteLabelScanCount;
  if (pasteLabelScanOwner != ctrl.get() || history.size() < from) from = 0;
  const pasteIDState st = pasteIDStateForHistory(history, from);
  pasteLabelScanCount = history.size();
  pasteLabelScanOwner = ctrl.get();
  for (int n : st.used) {
    auto at = std::lower_bound(usedPasteIDs.begin(), usedPasteIDs.end(), n);
    if (at == usedPasteIDs.end() || *at != n) usedPasteIDs.insert(at, n);
  }
  if (nextPasteID <= 0 || nextPasteID < st.next) nextPasteID = st.next;
}

int chatTUI::takeNextPasteID() {
  if (ctrl) syncPasteIDStateFromHistory(ctrl->History().get());
  int n = nextPasteID <= 0 ? 1 : nextPasteID;
  while (std::binary_search(usedPasteIDs.begin(), usedPasteIDs.end(), n)) n = nextAfter(n);
  usedPasteIDs.insert(std::lower_bound(usedPasteIDs.begin(), usedPasteIDs.end(), n), n);
  nextPasteID = nextAfter(n);
  return n;
}

void chatTUI::insertFoldedPaste(std::string_view text) {
  deleteComposerSelection();
  const std::string label = foldedPasteLabel(takeNextPasteID(), pastedLineCount(text));
  pastedBlocks.push_back(pastedBlock{.label = label, .text = std::string(text), .image = false});
  input.InsertString(label + " ");
}

void chatTUI::insertImageRef(std::string_view path) {
  if (path.empty()) return;
  deleteComposerSelection();
  const std::string label = imagePasteLabel(takeNextPasteID());
  pastedBlocks.push_back(
      pastedBlock{.label = label, .text = "@" + std::string(path), .image = true});
  input.InsertString(label + " ");
  growInputToFit();
  updateCompletion();
}

std::vector<std::string> chatTUI::pasteLabelsIn(std::string_view text) const {
  std::vector<std::string> out;
  for (const pastedBlock& b : pastedBlocks) {
    if (text.find(b.label) != std::string_view::npos) out.push_back(b.label);
  }
  return out;
}

std::string chatTUI::expandPastedBlocks(std::string_view text) const {
  // One pass over the typed text, so a pasted body that quotes another label is sent as pasted:
  // orphaned labels are recovered in the typed parts only.
  std::optional<provider::SharedMessages> history;
  auto typed = [&](std::string_view part) {
    if (part.find(kTextLabelStart) == std::string_view::npos) return std::string(part);
    if (!ctrl) return recoverOrphanedPasteLabelsFromHistory(part, pastedBlocks, {});
    if (!history) history = ctrl->History();
    return recoverOrphanedPasteLabelsFromHistory(part, pastedBlocks, history->get());
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t best = std::string_view::npos;
    const pastedBlock* hit = nullptr;
    for (const pastedBlock& b : pastedBlocks) {
      const size_t at = text.find(b.label, pos);
      if (at < best) {
        best = at;
        hit = &b;
      }
    }
    if (!hit) break;
    out += typed(text.substr(pos, best - pos));
    out += hit->image ? hit->text : renderFoldedPasteBlock(hit->label, hit->text);
    pos = best + hit->label.size();
  }
  out += typed(text.substr(std::min(pos, text.size())));
  return out;
}

void chatTUI::clearComposerText() {
  input.Reset();
  growInputToFit();
}

void chatTUI::clearComposer() {
  clearComposerText();
  pastedBlocks.clear();
}

void chatTUI::dropSentPastes() {
  std::erase_if(pastedBlocks, [&](const pastedBlock& b) {
    return std::find(pendingPastes.begin(), pendingPastes.end(), b.label) != pendingPastes.end();
  });
  pendingPastes.clear();
}

// ---- Intake ------------------------------------------------------------------------------------

bool chatTUI::shouldFoldPaste(std::string_view text) const {
  // Overlays that take typed text get the paste as it is. In the chooser's typed-answer mode
  // the paste goes into the composer unfolded, as part of the answer (a path naming an existing
  // file still becomes its reference, as below). Outside that mode it lands in the hidden
  // composer: a typed answer starts on an empty one, else the text is there once it closes.
  if (chooser || pendingApproval || rewind || resumePick || mcp || clearConfirm || mcpImport ||
      skillPick) {
    return false;
  }
  return base::RuneCount(text) >= kFoldChars || pastedLineCount(text) > kFoldLines;
}

bool chatTUI::attachPastedImages(std::string_view text) {
  const auto sources = pastedImageSources(text);
  if (!sources) return false;
  bool inserted = false;
  for (const pastedImageSource& src : *sources) {
    auto saved =
        savePastedImageSource(attachmentRoot, src.value, src.shellDecoded, config::HostGOOS());
    if (!saved) {
      notice("paste image: " + saved.error().Message());
      continue;
    }
    insertImageRef(*saved);
    inserted = true;
  }
  if (inserted) return true;
  // Nothing saved: a live selection stays as it is rather than being replaced by the paths.
  return validComposerSelection() && !composerSel.empty();
}

tui::Cmd chatTUI::handlePaste(const tui::PasteMsg& p) {
  followComposerCursor();
  const std::string before = input.Value();
  if (state != stateRunning && attachPastedImages(p.text)) return keyHandled(before, {});
  deleteComposerSelection();
  if (auto ref = pastedFileRef(p.text)) {
    input.InsertString(*ref + " ");
    growInputToFit();
    updateCompletion();
    return keyHandled(before, {});
  }
  if (shouldFoldPaste(p.text)) {
    insertFoldedPaste(p.text);
    growInputToFit();
    updateCompletion();
    return keyHandled(before, {});
  }
  return commonTail(p, before, {});
}

}  // namespace kestovan::cli
