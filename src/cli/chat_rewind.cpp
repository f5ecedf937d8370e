// The rewind picker: back to the start of an earlier turn (code, conversation or both), a fork
// from it, or a summary of the conversation from or up to it. First a turn is picked, then what
// to do with it. The summaries ask the model, so they run beside the update loop and can be
// cancelled; everything else is quick and runs on it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "control/controller.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

enum class rewindAction { scope, fork, summarizeFrom, summarizeUpTo };

// One row of the second stage: what it does, the rewind mode of a "scope" row, its letter.
struct rewindOption {
  rewindAction action;
  control::RewindScope mode;
  char letter;
};

constexpr std::array<rewindOption, 6> kRewindOptions{{
    {rewindAction::scope, control::RewindScope::kBoth, 'b'},
    {rewindAction::scope, control::RewindScope::kConversation, 'c'},
    {rewindAction::scope, control::RewindScope::kCode, 'd'},
    {rewindAction::fork, control::RewindScope::kCode, 'f'},
    {rewindAction::summarizeFrom, control::RewindScope::kCode, 's'},
    {rewindAction::summarizeUpTo, control::RewindScope::kCode, 'u'},
}};

constexpr std::string_view kRewindSummaryWorking = "summarizing… (Esc cancels)";
constexpr std::string_view kRewindSummaryCancelled = "summary cancelled — conversation unchanged";

std::array<std::string, 6> rewindOptionLabels() {
  const auto texts = i18n::Current();
  return {std::string(texts->RewindCodeConversation), std::string(texts->RewindConversationOnly),
          std::string(texts->RewindCodeOnly),         std::string(texts->RewindFork),
          std::string(texts->RewindSummarizeFrom),    std::string(texts->RewindSummarizeUpto)};
}

}  // namespace

std::string oneLine(std::string_view text, int limit) {
  // Line feeds (and tabs) become blanks; the user's own text may still carry escapes.
  const std::string flat = sanitizeOutsideLine(text);
  const std::string_view trimmed = base::TrimUnicodeSpace(flat);
  if (trimmed.empty()) return std::string(i18n::Current()->RewindEmpty);
  return compactEnd(trimmed, limit);
}

std::string turnLabel(const checkpoint::Meta& m, int width) {
  std::string out = oneLine(m.Prompt, std::max(width - 30, 20));
  if (!m.Paths.empty()) {
    const size_t n = m.Paths.size();
    out += dim(fmt::format("  ({} file{})", n, n == 1 ? "" : "s"));
  }
  return out;
}

void chatTUI::openRewind() {
  // A pending switch has already taken the conversation it carries over: a rewind or a fork now
  // would be lost, and a summary would run on a controller about to be released.
  if (runtimeSwitchPending()) {
    notice(i18n::Current()->RuntimeSwitchPending);
    return;
  }
  std::vector<checkpoint::Meta> metas;
  if (ctrl) metas = ctrl->Checkpoints();
  if (metas.empty()) {
    notice(i18n::Current()->RewindNone);
    return;
  }
  auto p = std::make_shared<rewindPicker>();
  p->sel = static_cast<int>(metas.size()) - 1;
  p->metas = std::move(metas);
  rewind = std::move(p);
}

tui::Cmd chatTUI::handleRewindKey(const tui::KeyMsg& k) {
  if (!rewind) return {};
  rewindPicker& p = *rewind;
  const std::string name = pickerKeyName(k);
  const bool up = name == "up" || name == "k";
  const bool down = name == "down" || name == "j";
  if (p.stage == 0) {
    const int last = static_cast<int>(p.metas.size()) - 1;
    if (up) {
      p.sel = std::max(p.sel - 1, 0);
    } else if (down) {
      p.sel = std::min(p.sel + 1, last);
    } else if (name == "enter") {
      p.stage = 1;
    } else if (name == "esc") {
      rewind.reset();
    }
    return {};
  }
  if (up) {
    p.scope = std::max(p.scope - 1, 0);
  } else if (down) {
    p.scope = std::min(p.scope + 1, static_cast<int>(kRewindOptions.size()) - 1);
  } else if (name == "enter") {
    return applyRewind();
  } else if (name == "esc") {
    p.stage = 0;
  } else if (name.size() == 1) {
    for (size_t i = 0; i < kRewindOptions.size(); ++i) {
      if (kRewindOptions[i].letter == name[0]) {
        p.scope = static_cast<int>(i);
        return applyRewind();
      }
    }
  }
  return {};
}

tui::Cmd chatTUI::applyRewind() {
  if (!rewind) return {};
  const rewindPicker p = *rewind;
  rewind.reset();
  if (!ctrl || p.sel < 0 || p.sel >= static_cast<int>(p.metas.size())) return {};
  const checkpoint::Meta& m = p.metas[static_cast<size_t>(p.sel)];
  const rewindOption& o = kRewindOptions[static_cast<size_t>(
      std::clamp(p.scope, 0, static_cast<int>(kRewindOptions.size()) - 1))];
  // Failures of every action are noticed by the controller on its event stream.
  switch (o.action) {
    case rewindAction::scope:
      if (ctrl->Rewind(m.Turn, o.mode)) return {};
      if (o.mode != control::RewindScope::kCode && !base::TrimUnicodeSpace(m.Prompt).empty()) {
        input.SetValue(m.Prompt);
        growInputToFit();
      }
      return {};
    case rewindAction::fork:
      if (!ctrl->Fork(m.Turn)) return {};
      followSessionLease();
      replayActiveBranch(fmt::format("branched from turn {}", m.Turn + 1));
      return {};
    case rewindAction::summarizeFrom:
    case rewindAction::summarizeUpTo:
      break;
  }
  // The summary asks the model: it runs beside the loop under a context of its own, which Esc
  // or Ctrl+C cancels (cancelRewindSummary) and the program's end cancels too.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  summarizing = std::make_shared<base::CancelFunc>(cancel);
  notice(kRewindSummaryWorking);
  return tui::Cmd::Func(
      [c = ctrl, ctx = ctx, cancel = cancel, turn = m.Turn,
       from = o.action == rewindAction::summarizeFrom](const base::Context& program) -> tui::Msg {
        base::CancelRegistration quit = program.OnCancel([cancel] { cancel(); });
        base::Error err = from ? c->SummarizeFrom(ctx, turn) : c->SummarizeUpTo(ctx, turn);
        const bool cancelled = err && ctx.Done();
        return rewindSummaryDoneMsg{.err = std::move(err), .cancelled = cancelled};
      });
}

void chatTUI::cancelRewindSummary() {
  // The flag stays until the summary reports back: only then is the conversation settled.
  if (summarizing) (*summarizing)();
}

tui::Cmd chatTUI::handleRewindSummaryDone(const rewindSummaryDoneMsg& m) {
  summarizing.reset();
  if (m.cancelled) notice(kRewindSummaryCancelled);
  return {};
}

std::string chatTUI::renderRewind() const {
  if (!rewind) return "";
  const rewindPicker& p = *rewind;
  const auto texts = i18n::Current();
  const int w = std::max(width, 10);
  std::vector<std::string> lines;
  if (p.stage == 0) {
    lines.push_back(accent(texts->RewindPickTitle));
    for (size_t i = 0; i < p.metas.size(); ++i) {
      const checkpoint::Meta& m = p.metas[i];
      lines.push_back(rowLine(static_cast<int>(i) == p.sel, static_cast<int>(m.Turn) + 1, "",
                              turnLabel(m, w), false));
    }
    lines.push_back(dim(texts->RewindPickHint));
  } else {
    const checkpoint::Meta& m =
        p.metas[static_cast<size_t>(std::clamp(p.sel, 0, static_cast<int>(p.metas.size()) - 1))];
    lines.push_back(accent(control::fillCatalogueText(texts->RewindRestoreTitleFmt,
                                                      {std::to_string(m.Turn + 1)})) +
                    dim(oneLine(m.Prompt, 48)));
    const std::array<std::string, 6> labels = rewindOptionLabels();
    for (size_t i = 0; i < labels.size(); ++i) {
      lines.push_back(
          rowLine(static_cast<int>(i) == p.scope, static_cast<int>(i) + 1, "", labels[i], false));
    }
    lines.push_back(dim(texts->RewindApplyHint));
  }
  tui::Style box = overlayPanelStyle();
  box.width = w;
  return box.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace kestovan::cli
