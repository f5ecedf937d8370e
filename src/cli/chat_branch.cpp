// "/tree", "/branch", "/switch" and "/rename". Creating, listing and switching branches is the
// controller's; these handlers move the session lease along, style the tree and draw the
// transcript again from the conversation that becomes active.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "cli/tokenize_args.h"
#include "control/branchtree.h"
#include "control/controller.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "session/meta.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// The tree is never wrapped narrower than this.
constexpr int kBranchTreeMinWidth = 20;

// The typed text after word i of the line, trimmed: quotes stay as typed. Empty without word i.
std::string_view branchTextAfter(std::string_view line, const std::vector<argSpan>& words,
                                 size_t i) {
  if (i >= words.size()) return {};
  return base::TrimSpace(line.substr(words[i].end));
}

// The typed text after its first word.
std::string_view branchArgText(std::string_view line) {
  return branchTextAfter(line, tokenizeArgSpans(line), 0);
}

// The "/rename N title" title: the text after "<word> <word>" when the line begins with exactly
// that, else the text after the second word as typed (two blanks, a tab, a quoted number).
std::string_view branchRenameTitle(std::string_view line, const std::vector<argSpan>& words) {
  const std::string prefix = words[0].word + " " + words[1].word;
  if (line.starts_with(prefix)) return base::TrimSpace(line.substr(prefix.size()));
  return branchTextAfter(line, words, 1);
}

}  // namespace

std::string renderBranchTreeLine(std::string_view line) {
  if (line == "branches:") return accent(line);
  size_t glyph = std::string_view::npos;
  for (std::string_view g : {"├─ ", "└─ "}) {
    const size_t at = line.rfind(g);
    if (at != std::string_view::npos && (glyph == std::string_view::npos || at > glyph)) {
      glyph = at;
    }
  }
  if (glyph == std::string_view::npos) return std::string(line);
  const size_t restAt = glyph + std::string_view("├─ ").size();
  const std::string_view rest = line.substr(restAt);
  const size_t idEnd = rest.find("  ");
  if (idEnd == std::string_view::npos) return std::string(line);
  const size_t titleEnd = rest.find("  ", idEnd + 2);
  if (titleEnd == std::string_view::npos) return std::string(line);
  const std::string_view id = rest.substr(0, idEnd);
  const std::string_view title = rest.substr(idEnd + 2, titleEnd - idEnd - 2);
  const std::string_view tail = rest.substr(titleEnd + 2);
  std::string_view count = tail;
  std::string_view marker;
  if (const size_t cut = tail.find("  "); cut != std::string_view::npos) {
    count = tail.substr(0, cut);
    marker = tail.substr(cut + 2);
  }
  std::string out =
      dim(line.substr(0, restAt)) + dim(id) + "  " + std::string(title) + "  " + dim(count);
  if (base::TrimSpace(marker) == "current") {
    out += "  " + accent("current");
  } else if (!base::TrimSpace(marker).empty()) {
    out += "  " + std::string(marker);
  }
  return out;
}

std::string renderBranchTree(std::string_view tree) {
  std::string out;
  bool first = true;
  for (const std::string& line : tui::SplitLines(tree)) {
    if (!first) out += '\n';
    first = false;
    out += renderBranchTreeLine(line);
  }
  return out;
}

void chatTUI::showBranchTree() {
  if (!ctrl) return;
  auto branches = ctrl->Branches();
  followSessionLease();
  if (!branches) {
    notice("tree: " + branches.error().Message());
    return;
  }
  // Titles come from what the user typed: control characters are shown, never sent.
  const std::string tree = sanitizeOutsideText(
      control::FormatBranchTree(*branches, session::BranchID(ctrl->SessionPath())));
  appendTranscriptBlock(
      tui::HardWrapTrimmed(renderBranchTree(tree), std::max(width, kBranchTreeMinWidth)), {});
}

void chatTUI::runBranchCommand(std::string_view line) {
  auto target = control::ParseBranchTarget(branchArgText(line));
  if (!target) {
    notice(target.error().Message());
    return;
  }
  if (!ctrl) return;
  // Turns are shown from 1; the controller counts them from 0. On failure the controller has
  // shown its own notice.
  if (target->turn) {
    const int64_t turn = *target->turn;
    auto forked = ctrl->ForkNamed(turn - 1, target->name);
    followSessionLease();
    if (forked) replayActiveBranch(fmt::format("branched from turn {}", turn));
    return;
  }
  auto branched = ctrl->Branch(target->name);
  followSessionLease();
  if (branched) showBranchTree();
}

void chatTUI::runSwitchCommand(std::string_view line) {
  const std::string_view ref = branchArgText(line);
  if (ref.empty()) {
    notice("usage: /switch <branch id|name>");
    return;
  }
  if (!ctrl) return;
  // While a turn runs the controller refuses the switch; the lease stays where it is. A
  // reference that does not resolve here goes on for the controller to report.
  if (leases && !ctrl->Running()) {
    auto branches = ctrl->Branches();
    followSessionLease();
    if (branches) {
      if (auto target = control::ResolveBranchRef(*branches, ref)) {
        if (base::Error err = leases->Rebind(target->Path)) {
          notice(sessionInUseNotice("switch", err));
          return;
        }
      }
    }
  }
  auto switched = ctrl->SwitchBranch(ref);
  // The lease follows the controller's session path: the branch on success, the unchanged
  // session on failure (with the in-use notice should that session be taken meanwhile).
  followSessionLease();
  if (switched) replayActiveBranch("switched branch");
}

void chatTUI::runRenameCommand(std::string_view line) {
  const auto texts = i18n::Current();
  const std::vector<argSpan> words = tokenizeArgSpans(line);
  if (words.size() < 2) {
    notice(texts->RenameUsage);
    return;
  }
  std::string target;
  std::string_view title;
  const auto number = base::Atoi(words[1].word);
  if (!number || words.size() == 2) {
    target = ctrl ? ctrl->SessionPath() : std::string();
    if (target.empty()) {
      notice(texts->RenameNoSession);
      return;
    }
    title = branchTextAfter(line, words, 0);
  } else {
    const std::vector<session::SessionInfo> recent = recentSessions(ctrl ? ctrl->SessionDir() : "");
    if (*number < 1 || *number > static_cast<int64_t>(recent.size())) {
      notice(control::fillCatalogueText(texts->ResumeBadIndexFmt, {std::to_string(recent.size())}));
      return;
    }
    target = recent[static_cast<size_t>(*number - 1)].Path;
    title = branchRenameTitle(line, words);
  }
  if (title.empty()) {
    notice(texts->RenameUsage);
    return;
  }
  if (base::Error err = session::RenameSession(target, title)) {
    notice("rename: " + err.Message());
    return;
  }
  notice(control::fillCatalogueText(texts->RenameDoneFmt, {title}));
}

}  // namespace kestovan::cli
