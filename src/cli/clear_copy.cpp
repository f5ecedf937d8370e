// The "/clear" confirmation and the "/copy" picker.
#include "cli/clear_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// The panels' own texts (not in the catalogue).
constexpr std::string_view kClearConfirmDetail =
    "This deletes the current transcript from local history and keeps only the system prompt.";
constexpr std::string_view kCopyPickerHint = "↑/↓ navigate · Enter copy · Esc cancel";

// Joins the rows into one overlay box. Callers apply their own minimum width first, since the
// width is used here as given.
std::string clearCopyPanel(const std::vector<std::string>& lines, int width) {
  tui::Style box = overlayPanelStyle();
  box.width = width;
  return box.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace

// ---- "/clear" -----------------------------------------------------------------------------------

void chatTUI::openClearConfirm() { clearConfirm = std::make_shared<cli::clearConfirm>(); }

// y and n act at once whatever row is highlighted, while Enter follows the highlight. Keys that
// match no branch leave the panel open and unchanged.
tui::Cmd chatTUI::handleClearConfirmKey(const tui::KeyMsg& k) {
  if (!clearConfirm) return {};
  const std::string name = pickerKeyName(k);
  if (name == "y" || name == "Y") return confirmClearContext();
  if (name == "enter") {
    // The panel opens on row 1, so pressing Enter straight away only closes it; clearing takes a
    // move or y.
    if (clearConfirm->confirm == 0) return confirmClearContext();
    clearConfirm.reset();
  } else if (name == "n" || name == "N" || name == "esc" || name == "ctrl+c") {
    clearConfirm.reset();
  } else if (name == "j" || name == "k" || name == "up" || name == "down" || name == "left" ||
             name == "right" || name == "tab" || name == "shift+tab") {
    // With just two rows every movement key is a toggle, so direction does not matter: 1 becomes
    // 0, then 1 again.
    clearConfirm->confirm = clearConfirm->confirm == 0 ? 1 : 0;
  }
  return {};
}

// The panel is closed before anything can fail, so it is gone after a refusal too.
tui::Cmd chatTUI::confirmClearContext() {
  clearConfirm.reset();
  if (!controllerBound()) return {};
  const auto texts = i18n::Current();
  // A refusal, such as while a turn is running, returns before the view is reset, so the
  // transcript stays on screen.
  if (base::Error err = ctrl->ClearSession()) {
    notice(std::string(texts->SlashClearFailed) + ": " + sanitizeOutsideLine(err.Message()));
    return {};
  }
  // Reached only after a successful clear, when the controller has moved to a different session
  // path.
  followSessionLease();
  tui::Cmd cmd = resetFreshContextView(true);
  // Must follow the reset, which replaces the transcript and would otherwise wipe this notice.
  notice(texts->SlashClearDone);
  return cmd;
}

std::string chatTUI::renderClearConfirm() const {
  if (!clearConfirm) return "";
  // An unset width counts as 80 and narrow ones are raised to 40, so a 20-column terminal gets a
  // panel 40 wide.
  const int w = width <= 0 ? 80 : std::max(width, 40);
  return clearCopyPanel(
      {
          std::string(i18n::Current()->SlashClearPrompt),
          dim(kClearConfirmDetail),
          "",
          rowLine(clearConfirm->confirm == 0, 1, "", "Clear", false),
          rowLine(clearConfirm->confirm == 1, 2, "", "Cancel", false),
      },
      w);
}

// ---- "/copy" ------------------------------------------------------------------------------------

void chatTUI::openCopyPicker() {
  // A missing controller is treated like an empty history, and both end in the same notice.
  std::vector<std::string> parts =
      ctrl ? copyAssistantParts(ctrl->History()) : std::vector<std::string>{};
  // Returning here is what keeps an open picker's list from ever being empty.
  if (parts.empty()) {
    notice(i18n::Current()->SlashCopyEmpty);
    return;
  }
  // The parts arrive oldest first; reversing them puts the latest on row 1, where the highlight
  // starts.
  std::reverse(parts.begin(), parts.end());
  auto p = std::make_shared<copyPicker>();
  p->parts = std::move(parts);
  copyPick = std::move(p);
}

tui::Cmd chatTUI::handleCopyPickerKey(const tui::KeyMsg& k) {
  if (!copyPick) return {};
  // The reference is only good while copyPick holds the picker, so it must not be used after the
  // esc or enter branch.
  copyPicker& p = *copyPick;
  const std::string name = pickerKeyName(k);
  if (name == "j" || name == "down") {
    // The highlight stops at the ends instead of wrapping: with two parts, moving down from row 1
    // gives min(2, 1) = 1.
    p.sel = std::min(p.sel + 1, static_cast<int>(p.parts.size()) - 1);
  } else if (name == "k" || name == "up") {
    p.sel = std::max(p.sel - 1, 0);
  } else if (name == "esc") {
    copyPick.reset();
  } else if (name == "enter") {
    return applyCopyPick();
  }
  return {};
}

tui::Cmd chatTUI::applyCopyPick() {
  if (!copyPick) return {};
  // Taking the picker out closes the panel on every path, while the local pointer keeps the parts
  // alive for the copy.
  std::shared_ptr<copyPicker> p = std::move(copyPick);
  copyPick.reset();
  if (p->sel < 0 || p->sel >= static_cast<int>(p->parts.size())) return {};
  // The whole part is copied, not the shortened first line shown in its row. It can be moved out
  // because the picker is discarded here.
  return copyToClipboardWithStatus(std::move(p->parts[static_cast<size_t>(p->sel)]), false, 0);
}

std::string chatTUI::renderCopyPicker() const {
  if (!copyPick) return "";
  const int w = std::max(width, 10);
  // A row stays one line in the panel: the part's first line is cut further where it is narrow.
  const int labelWidth = std::max(w - 8, 12);
  std::vector<std::string> lines;
  lines.reserve(copyPick->parts.size() + 2);
  lines.push_back(accent(i18n::Current()->SlashCopyListHeader));
  for (size_t i = 0; i < copyPick->parts.size(); ++i) {
    // Control characters are made visible before the cut, so the cut measures what is displayed.
    // At width 40 the label has 32 cells: a longer line shows 31 characters and an ellipsis.
    lines.push_back(
        rowLine(static_cast<int>(i) == copyPick->sel, static_cast<int>(i) + 1, "",
                compactEnd(sanitizeOutsideLine(firstLine(copyPick->parts[i])), labelWidth), false));
  }
  lines.push_back(dim(kCopyPickerHint));
  return clearCopyPanel(lines, w);
}

}  // namespace kestovan::cli
