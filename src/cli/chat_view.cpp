// The chat's frame: the transcript viewport with its scrollbar, the manager panel over it, the
// bottom area (working line, composer box, status block) and the status tags, plus the
// status-line command. Nothing here changes the model.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "boot/tokenmode.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "config/accessors.h"
#include "control/submit.h"
#include "hook/exec.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// An empty string counts as one row, so code that leaves out empty panels has to test for them
// before calling this.
int lineCount(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// No line feed follows the last row, so lineCount of the result equals the number of rows when
// there is at least one.
std::string joinLines(const std::vector<std::string>& rows) {
  return fmt::format("{}", fmt::join(rows, "\n"));
}

// Holds copies of the colours. approvalModeColor is compared by address elsewhere, and a copy
// stored here cannot serve for that test.
struct modeTagColors {
  cliColor bg;
  cliColor fg;
};

// Leading blanks are ignored, so "  !ls" is a shell line as well.
bool shellMode(const tui::TextArea& input) {
  return base::TrimSpace(input.Value()).starts_with("!");
}

}  // namespace

// ---- Small shared types ------------------------------------------------------------------------

std::pair<selPos, selPos> selection::ordered() const {
  if (head.line < anchor.line || (head.line == anchor.line && head.col < anchor.col)) {
    return {head, anchor};
  }
  return {anchor, head};
}

// ---- Scrollbar and chunks ----------------------------------------------------------------------

scrollbarThumbGeom scrollbarThumb(int height, int total, int yOffset) {
  // Content that fits has no thumb. Returning here also keeps total - height above zero for the
  // division below.
  if (height >= total || height < 1) return {};
  // The thumb covers the same share of the track as the viewport does of the content: 10 rows of
  // 40 lines give 10 * 10 / 40 = 2. Long content would round to 0, so at least one row is kept.
  int size = std::max(1, height * height / total);
  // Scales the offset to the rows the thumb can travel. With a size of 2, offset 15 gives 15 * 8 /
  // 30 = 4, and the largest offset, 30, gives 8, where the thumb touches the bottom.
  int pos = std::min(height - size, yOffset * (height - size) / (total - height));
  return {size, std::max(0, pos)};
}

// The cell stays one column wide even when it is blank, so text that fits keeps the same layout as
// text that scrolls.
std::string scrollbarCell(int row, int total, int height, int thumbPos, int thumbSize) {
  if (height >= total) return " ";
  if (row >= thumbPos && row < thumbPos + thumbSize) return styles().scrollThumb.Render("█");
  return styles().scrollTrack.Render("│");
}

// The inverse of scrollbarThumb: it turns a pointer row into a content offset. The size is worked
// out the same way as there, and the two must stay equal or the thumb would drift from the
// pointer.
int scrollbarYOffset(int height, int row, int total, int grab) {
  if (height >= total) return 0;
  int size = std::max(1, height * height / total);
  int track = height - size;
  // With a height of 1 the thumb fills the track and cannot move, and the division below would be
  // by zero.
  if (track < 1) return 0;
  int r = std::max(0, row - grab);
  // Adding half the track rounds to the nearest offset. For height 10, total 40, row 5 and grab 1,
  // the track is 8 and r is 4, so (4 * 30 + 4) / 8 = 15, which scrollbarThumb maps back to row 4.
  // Rows past the end are held at track, which gives the last offset.
  return (std::min(track, r) * (total - height) + track / 2) / track;
}

// Splits text into pieces of at most n rows and keeps their order. Seven lines with n = 3 give
// pieces of 3, 3 and 1. Text that already fits is returned unchanged as a single piece.
std::vector<std::string> chunkLines(std::string_view text, int n) {
  n = std::max(1, n);
  std::vector<std::string> lines = tui::SplitLines(text);
  if (static_cast<int>(lines.size()) <= n) return {std::string(text)};
  std::vector<std::string> chunks;
  for (size_t i = 0; i < lines.size(); i += n) {
    size_t end = std::min(lines.size(), i + static_cast<size_t>(n));
    chunks.push_back(joinLines({lines.begin() + i, lines.begin() + end}));
  }
  return chunks;
}

// The same panels, in the same order, as View puts under the transcript.
int chatTUI::bottomRows() const {
  int rows = 0;
  auto add = [&rows](const std::string& panel) {
    if (!panel.empty()) rows += lineCount(panel);
  };
  for (const std::string& panel : overlayPanels()) add(panel);
  // In full-screen mode the manager is drawn over the transcript and takes no rows of its own.
  // With native scrollback it is part of the bottom area and has to be counted.
  if (nativeScrollback) add(renderMainManager());
  add(renderMainManagerFooter());
  if (!hideComposer()) {
    add(renderQueueIndicator());
    // The composer takes its text rows plus two for the box around them, so one line of input
    // needs three rows.
    rows += input.Height() + 2;
  }
  // The count from computeStatusLineCount already includes the working line, which is why that
  // line is not added separately. Two rows are assumed while no count is stored.
  rows += statusLineCount > 0 ? statusLineCount : 2;
  return rows;
}

// At least one row is kept even when the bottom area needs the whole terminal.
int chatTUI::transcriptHeight() const { return std::max(1, height - bottomRows()); }

std::string chatTUI::renderTranscript() const {
  int h = viewport.Height();
  if (h < 1) return "";
  int w = viewport.Width();
  const std::vector<std::string>& lines = viewport.Lines();
  int t = static_cast<int>(lines.size());
  int y = viewport.YOffset();
  // The thumb is worked out once from the same offset that selects the lines, so bar and text show
  // the same position.
  scrollbarThumbGeom thumb = scrollbarThumb(h, t, y);
  auto [start, end] = sel.ordered();
  bool showSel = sel.active && !sel.empty();
  std::vector<std::string> rows;
  std::vector<std::string> bar;
  rows.reserve(h);
  bar.reserve(h);
  for (int i = 0; i < h; i++) {
    int idx = y + i;
    // Rows past the last line are filled with blanks, so a short transcript still fills the
    // viewport's height.
    std::string text = idx < t ? lines[idx] : std::string(std::max(0, w), ' ');
    if (showSel && idx >= start.line && idx <= end.line) {
      int from = idx == start.line ? start.col : 0;
      int to = idx == end.line && end.col <= w ? end.col : w;
      // An empty range, such as a last row that ends at column 0, is left unstyled.
      if (from < to) text = tui::RestyleColumns(text, from, to, styles().selection);
    }
    rows.push_back(std::move(text));
    // The bar takes the row within the viewport, not the line index, because the thumb position is
    // measured on the screen.
    bar.push_back(scrollbarCell(i, t, h, thumb.pos, thumb.size));
  }
  return tui::JoinHorizontal(joinLines(rows), joinLines(bar));
}

// The bar is the single column just right of the text. When the content fits, the column is blank
// and a click there does not count as a hit.
bool chatTUI::inScrollbar(int x, int y) const {
  int h = viewport.Height();
  return !nativeScrollback && h >= 1 && y >= 0 && y < h && x == viewport.Width() &&
         h < viewport.TotalLineCount();
}

// Pressing the thumb keeps the pressed row under the pointer, while pressing the track grips the
// thumb at its middle. For a thumb at row 4 of size 2, row 5 gives 1 and row 0 also gives 1, from
// 2 / 2.
int chatTUI::scrollbarGrabRowOffset(int row) const {
  scrollbarThumbGeom thumb =
      scrollbarThumb(viewport.Height(), viewport.TotalLineCount(), viewport.YOffset());
  if (row >= thumb.pos && row < thumb.pos + thumb.size) return row - thumb.pos;
  return thumb.size / 2;
}

// Relies on scrollbarGrabOffset holding the grip of the current drag. A value left from another
// drag would make the thumb jump.
void chatTUI::dragScrollbar(int row) {
  viewport.SetYOffset(
      scrollbarYOffset(viewport.Height(), row, viewport.TotalLineCount(), scrollbarGrabOffset));
}

// No manager overlay opens in this build of the chat.
// The MCP manager, else the "/clear" confirmation, else the skill manager.
std::string chatTUI::renderMainManager() const {
  // An empty result stands for no open manager, and View then draws the ordinary transcript.
  if (std::string panel = renderMCPManager(); !panel.empty()) return panel;
  if (clearConfirm) return renderClearConfirm();
  return renderSkillPicker();
}

// The MCP manager's hint, else (unless the "/clear" confirmation is open) the skill manager's.
std::string chatTUI::renderMainManagerFooter() const {
  std::string hint;
  if (mcp) {
    hint = mcpManagerFooterHint();
  } else if (!clearConfirm) {
    hint = skillPickerFooterHint();
  }
  // A blank hint gives no panel at all, so neither bottomRows nor View counts a bordered row with
  // nothing in it.
  if (base::TrimUnicodeSpace(hint).empty()) return "";
  // An unknown width is taken as 80 columns, and a known one is raised to at least 40.
  const int w = std::max(width > 0 ? width : 80, 40);
  return managerFooterPanelStyle(w).Render(dim(hint));
}

// Puts the panel under the tail of the transcript and fills exactly the viewport's height, so
// opening a manager does not move the bottom area. The scroll offset is not used: the last lines
// are shown even when the viewport is scrolled up.
std::string chatTUI::renderTranscriptWithMainManager(std::string_view panel) const {
  int h = viewport.Height();
  if (h < 1) return "";
  // Before the viewport has a width, the terminal width less the scrollbar column stands in for
  // it.
  int w = viewport.Width() >= 1 ? viewport.Width() : std::max(1, width - 1);
  std::vector<std::string> panelLines = tui::SplitLines(trimTrailingLineFeeds(panel));
  // A panel taller than the viewport loses its last rows, since extra rows would push the bottom
  // area down.
  if (static_cast<int>(panelLines.size()) > h) panelLines.resize(h);
  int k = static_cast<int>(panelLines.size());
  const std::vector<std::string>& lines = viewport.Lines();
  int c = h - k;
  // One row is given up for the blank line between transcript and panel. With 20 rows, a panel of
  // 8 and enough transcript, that makes 11 lines, the blank and the 8. When only one row is spare,
  // no transcript line is shown and the row is filled in below the panel.
  if (c > 0 && k > 0 && !lines.empty()) c--;
  std::vector<std::string> rows;
  int take = std::min<int>(std::max(0, c), static_cast<int>(lines.size()));
  rows.insert(rows.end(), lines.end() - take, lines.end());
  if (take > 0 && k > 0) rows.emplace_back();
  rows.insert(rows.end(), panelLines.begin(), panelLines.end());
  while (static_cast<int>(rows.size()) < h) rows.emplace_back();
  // Cutting and padding bring the rows to one width, so shorter ones also cover the columns to
  // their right.
  for (std::string& r : rows) r = tui::PadRight(tui::Truncate(r, w), w);
  return joinLines(rows);
}

// Without a terminal size there is nothing to subtract from, so a fixed 100 rows is used.
// Otherwise it is the height left above the bottom area, and at least 1, because the chunk size is
// also the step through the lines.
int chatTUI::scrollChunkHeight() const {
  if (height <= 0) return 100;
  return std::max(1, height - bottomRows());
}

// Works on a copy of the shared panel style, so the width and border set here do not reach other
// panels.
tui::Style managerContentPanelStyle(int width) {
  tui::Style s = styles().panel;
  s.width = width;
  s.border = static_cast<unsigned>(tui::BorderSide::kTop);
  return s;
}

// The counterpart of the content style: the content has only a top border and the footer only a
// bottom one.
tui::Style managerFooterPanelStyle(int width) {
  tui::Style s = styles().panel;
  s.width = width;
  s.border = static_cast<unsigned>(tui::BorderSide::kBottom);
  return s;
}

// ---- Status tags -------------------------------------------------------------------------------

// The chooser hides the composer except in its typed-answer mode, where the composer takes the
// answer.
bool chatTUI::hideComposer() const {
  // bottomRows and View both ask this, so the rows reserved for the composer and the rows drawn
  // agree. A new panel that takes over the keyboard has to be added here to hide the composer.
  return mcp || clearConfirm || mcpImport || skillPick || resumePick || quickPick || copyPick ||
         rewind || pendingApproval.has_value() || (chooser && !chooser->typing);
}

// The panels under the transcript, in their order: to-do panel, approval banner, question
// chooser, rewind, MCP import, resume, quick and copy pickers, completion menu.
std::vector<std::string> chatTUI::overlayPanels() const {
  std::vector<std::string> out;
  // A closed panel renders as an empty string and is left out. Elements of an initializer list are
  // const, so the loop takes each by value and can then move that copy into the result.
  for (std::string panel : {renderTodoPanel(), renderApprovalBanner(), renderChooser(),
                            renderRewind(), renderMCPImport(), renderResumePicker(),
                            renderQuickPicker(), renderCopyPicker(), renderCompletion()}) {
    if (!panel.empty()) out.push_back(std::move(panel));
  }
  return out;
}

// The controller is asked only during a turn, and the null check comes before the call.
bool chatTUI::cancelRequested() const {
  return state == stateRunning && ctrl && ctrl->CancelRequested();
}

std::string wrapStatusLine(std::string_view line, int width) {
  if (width > 0 && !line.empty()) return tui::HardWrap(line, width);
  return std::string(line);
}

// Finds the height by rendering the same text as View at the same width and counting the rows. The
// working line is included during a turn. A change to the wrapping or width in View has to be made
// here too, or the transcript gets the wrong height.
int chatTUI::computeStatusLineCount(int w) const {
  if (!ctrl) return 3;
  w = std::max(w, 10);  // the frame lays a narrower terminal out at 10 columns
  bool shell = shellMode(input);
  bool cancelling = cancelRequested();
  // A plain tag with a space on each side takes the place of the styled one, because only its
  // width affects the wrapping.
  std::string tag = shell ? " Shell " : " " + modeTagText() + " ";
  std::string block = renderStatusBlock(primaryStatusLine(tag, shell, cancelling), w);
  int working = 0;
  if (state == stateRunning) {
    working = lineCount(wrapStatusLine(runningWorkingLine(cancelling, false), w));
  }
  return lineCount(block) + working;
}

// Combinations are tested before single modes, since a plain "YOLO" test placed first would hide
// "Plan+YOLO". Without a controller the mode counts as "ask".
std::string chatTUI::modeTagText() const {
  std::string mode = ctrl ? ctrl->ToolApprovalMode() : std::string("ask");
  // A goal counts only while its status is "running", so a finished goal whose text is still
  // stored does not show.
  bool goal = ctrl && !base::TrimSpace(ctrl->Goal()).empty() && ctrl->GoalStatus() == "running";
  bool yolo = mode == "yolo";
  bool autoMode = mode == "auto";
  // The desktop layout uses its own names and order. Auto mode with a goal is "Goal+Auto" here and
  // "Goal+Approve" below, and plan mode wins over "dontAsk" here but loses to it below.
  if (config::UIShortcutLayout(cfg.get()) == "desktop") {
    if (planMode && yolo) return "Plan+YOLO";
    if (goal && yolo) return "Goal+YOLO";
    if (yolo) return "YOLO";
    if (planMode) return "Plan";
    if (goal && autoMode) return "Goal+Auto";
    if (goal) return "Goal";
    if (autoMode) return "Auto";
    if (mode == "dontAsk") return "Don't Ask";
    return "Ask";
  }
  if (planMode && yolo) return "Plan+YOLO";
  if (planMode && autoMode) return "Plan+Approve";
  if (goal && yolo) return "Goal+YOLO";
  if (goal && autoMode) return "Goal+Approve";
  if (yolo) return "YOLO";
  if (autoMode) return "Auto+Approve";
  if (mode == "dontAsk") return "Don't Ask";
  if (planMode) return "Plan";
  if (goal) return "Goal";
  // Reached in "ask" mode with neither plan nor goal, where the desktop branch would say "Ask".
  return "Auto";
}

std::string chatTUI::contextTag() const {
  if (!ctrl) return "";
  auto [used, window] = ctrl->ContextSnapshot();
  // Nothing is shown before the first use, and the check keeps the division below from a zero
  // window.
  if (used == 0 || window == 0) return "";
  int64_t pct = used * 100 / window;
  double ratio = ctrl->CompactRatio();
  // A ratio outside 0 to 1 gives no compaction point, so the tag shows used and total instead. It
  // is dim below 60%, yellow from 60 and red from 85.
  if (ratio <= 0 || ratio >= 1) {
    std::string text =
        fmt::format("{} / {} ctx ({}%)", shortTokens(used), shortTokens(window), pct);
    if (pct >= 85) return red(text);
    if (pct < 60) return dim(text);
    return yellow(text);
  }
  // For a ratio of 0.75 the threshold is 75. At 50% used, 25 are left and the text is dim; at 70%
  // only 5 are left and it turns yellow; from 75% on it is red.
  int64_t threshold = static_cast<int64_t>(ratio * 100);
  int64_t left = std::max<int64_t>(threshold - pct, 0);
  if (pct < threshold) {
    std::string text = fmt::format("{} ctx ({}%) · {}% to compact", shortTokens(used), pct, left);
    return left > 10 ? dim(text) : yellow(text);
  }
  return red(fmt::format("{} ctx ({}%) · compacting soon", shortTokens(used), pct));
}

// With no tokens at all there is no rate, and the empty result tells cacheStatus to leave that
// part out. The cast to double keeps the decimals: 1 hit of 3 becomes "33.33%".
std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total) {
  if (total <= 0) return "";
  std::string rate = fmt::format("{:.2f}%", static_cast<double>(hits) * 100 / total);
  return control::fillCatalogueText(format, {rate});
}

// Returns the text, whether there is one, and the rate that goes with it. When both parts exist
// the rate is the session's: a turn at 75% in a session at 50% shows both but returns 50. The
// turn's rate is returned only when it stands alone.
std::tuple<std::string, bool, double> chatTUI::cacheStatus() const {
  if (!ctrl) return {"", false, 0};
  const auto texts = i18n::Current();
  std::string turn;
  double turnRate = 0;
  if (auto usage = ctrl->LastUsage()) {
    int64_t total = usage->CacheHitTokens + usage->CacheMissTokens;
    turn = cacheRateLabel(texts->ChatStatusCacheNowFmt, usage->CacheHitTokens, total);
    if (total > 0) turnRate = static_cast<double>(usage->CacheHitTokens) * 100 / total;
  }
  auto [hits, misses] = ctrl->SessionCache();
  std::string avg = cacheRateLabel(texts->ChatStatusCacheAvgFmt, hits, hits + misses);
  double avgRate = hits + misses > 0 ? static_cast<double>(hits) * 100 / (hits + misses) : 0;
  if (!turn.empty() && !avg.empty()) return {turn + " · " + avg, true, avgRate};
  if (!turn.empty()) return {turn, true, turnRate};
  if (!avg.empty()) return {avg, true, avgRate};
  return {"", false, 0};
}

std::string chatTUI::cacheTag() const {
  auto [text, ok, rate] = cacheStatus();
  return ok ? dim(text) : "";
}

std::string chatTUI::jobsTag() const {
  if (!ctrl) return "";
  size_t n = ctrl->Jobs().size();
  return n > 0 ? dim(fmt::format("⚙ {}", n)) : "";
}

std::string chatTUI::workModeTag() const {
  if (runtimeProfile.empty()) return "";
  return dim(control::fillCatalogueText(i18n::Current()->WorkModeStatusFmt,
                                        {runtimeProfileDisplay(runtimeProfile)}));
}

std::string chatTUI::effortTag() const {
  if (effortLevel.empty()) return "";
  // The automatic level is shown like an ordinary footer value, while a chosen level is bold and
  // coloured.
  std::string value = effortLevel == "auto" ? footerValue(effortLevel)
                                            : bold(themeStyle(palette().info).Render(effortLevel));
  return footerMetric(i18n::Current()->ChatStatusEffortLabel, value);
}

// The tag with the repository name in the approval mode's colour.
std::string chatTUI::gitTag() const {
  if (gitStatus.blank()) return "";
  return gitStatus.render(colorText(approvalModeColor(), gitStatus.shownRepo()),
                          gitStatus.shownBranch());
}

// Returns a reference to one of the shared colour objects, because View recognises the default
// mode by its address. Returning a copy would break that test. Automatic approval wins over plan
// mode.
const cliColor& chatTUI::approvalModeColor() const {
  if (ctrl && ctrl->AutoApproveTools()) return modeYoloColor;
  if (planMode) return modePlanColor;
  return modeDefaultColor;
}

// The first case that applies gives the hint.
std::string chatTUI::primaryStatusLine(std::string_view renderedTag, bool shell,
                                       bool cancelling) const {
  const auto texts = i18n::Current();
  std::string hint;
  if (rewind) {
    hint = "⟲ rewind";
  } else if (mcpImport) {
    hint = "MCP import";
  } else if (resumePick) {
    hint = texts->StatusResumePicker;
  } else if (quickPick) {
    // The title is cleaned for use on a single line before it joins the hint.
    hint = sanitizeOutsideLine(quickPick->title);
  } else if (mcp) {
    hint = "MCP";
  } else if (skillPick) {
    hint = texts->SkillPickerStatusLabel;
  } else if (chooser) {
    hint = texts->ChatStatusQuestion;
  } else if (pendingApproval) {
    hint = pendingApproval->Tool == "exit_plan_mode" ? texts->ChatStatusPlanApproval
                                                     : texts->ChatStatusToolApproval;
  } else if (clipboardImagePending) {
    hint = yellow(texts->ClipboardImagePastingHint);
  } else if (!copyNoticeText.empty()) {
    // Open panels come earlier in the chain, so a copy notice set while a chooser is open stays
    // hidden for as long as the chooser is.
    hint = green(copyNoticeText);
  } else if (cancelling) {
    hint = texts->CtrlCQuitHint;
  } else if (shell) {
    hint = texts->ShellModeHint;
  } else {
    hint = idleStatusHint(ctrl && ctrl->AutoApproveTools());
  }
  return composePrimaryStatusLine(renderedTag, hint, mouseCaptureOff);
}

statusFooterState chatTUI::footerState() const {
  statusFooterState s{.label = label,
                      .runtimeProfile = runtimeProfile,
                      .effortTag = effortTag(),
                      .statuslineCmd = statuslineCmd,
                      .statuslineOut = statuslineOut,
                      .balance = balance,
                      .git = gitStatus,
                      .hasController = ctrl != nullptr};
  // Without a controller the cache, context and job fields keep their defaults, and hasController
  // tells the renderer why.
  if (!ctrl) return s;
  // The rate is stored only together with its text, so an unset cache means no data rather than a
  // rate of 0%.
  if (auto [text, ok, rate] = cacheStatus(); ok) s.cache = std::make_pair(text, rate);
  std::tie(s.contextUsed, s.contextWindow) = ctrl->ContextSnapshot();
  s.compactRatio = ctrl->CompactRatio();
  s.jobsTag = jobsTag();
  return s;
}

std::string chatTUI::renderStatusBlock(std::string_view primary, int w) const {
  // The qualification is needed because the member of the same name would otherwise be found
  // first.
  return cli::renderStatusBlock(footerState(), primary, w);
}

// ---- Status-line command -----------------------------------------------------------------------

tui::Cmd chatTUI::runStatusline() const {
  // An empty command gives an empty Cmd, so callers may ask for a run whether or not one is
  // configured.
  if (statuslineCmd.empty()) return {};
  int64_t used = 0;
  int64_t window = 0;
  if (ctrl) std::tie(used, window) = ctrl->ContextSnapshot();
  std::error_code ec;
  // The form with an error code does not throw when the working directory has been removed. The
  // payload then carries an empty cwd.
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd.clear();
  // Builds one JSON object, such as
  // {"contextUsed":1200,"contextWindow":8000,"cwd":"/work","model":"m"}. Directory and label go
  // through AppendJsonString, since a quote or backslash in them would break the object.
  std::string payload = "{\"contextUsed\":" + std::to_string(used) +
                        ",\"contextWindow\":" + std::to_string(window) + ",\"cwd\":";
  base::AppendJsonString(payload, cwd);
  payload += ",\"model\":";
  base::AppendJsonString(payload, label);
  payload += "}";
  // The runtime's context: the command is ended when the chat quits.
  return tui::Cmd::Func([command = statuslineCmd, payload](const base::Context& ctx) -> tui::Msg {
    // The function runs after this method has returned, so it uses its own copies of the command
    // and the payload instead of reading the model.
    return statuslineMsg{runStatuslineCmd(ctx, command, payload)};
  });
}

// Two seconds bound a slow command. The variant with an explicit timeout does the work.
std::string runStatuslineCmd(const base::Context& ctx, const std::string& command,
                             const std::string& payload) {
  return runStatuslineCmdWithTimeout(ctx, command, payload, std::chrono::seconds(2));
}

std::string runStatuslineCmdWithTimeout(const base::Context& ctx, const std::string& command,
                                        const std::string& payload, base::Duration timeout) {
  hook::SpawnInput in;
  in.Command = command;
  std::error_code ec;
  in.Cwd = std::filesystem::current_path(ec).string();
  if (ec) in.Cwd.clear();
  // The line feed ends the input for commands that read a whole line.
  in.Stdin = payload + "\n";
  in.Timeout = timeout;
  hook::SpawnResult res = hook::DefaultSpawner(ctx, in);
  // Trimming first skips leading blank lines, so the cut below keeps the first line with text: "\n
  // main \nextra" gives "main". Only Stdout is read, so a command that prints nothing yields an
  // empty string.
  std::string_view out = base::TrimSpace(res.Stdout);
  if (size_t nl = out.find('\n'); nl != std::string_view::npos) {
    out = base::TrimSpace(out.substr(0, nl));
  }
  // The text is copied into a string of its own, because out may refer to res, which ends with
  // this call.
  return std::string(out);
}

// ---- Compaction card ---------------------------------------------------------------------------

std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t messages,
                                             std::string_view summary, std::string_view archive) {
  const auto texts = i18n::Current();
  // A trigger other than "auto" or "manual" has no translation and is shown as it came.
  std::string label(trigger);
  if (trigger == "auto") label = texts->CompactionAuto;
  if (trigger == "manual") label = texts->CompactionManual;
  std::vector<std::string> lines{accent(fmt::format("◆ {} · {} {} · {}", texts->CompactionTitle,
                                                    messages, texts->CompactionUnit, label))};
  for (const std::string& l : tui::SplitLines(trimTrailingLineFeeds(summary)))
    lines.push_back(dim("  │ " + l));
  if (!archive.empty()) lines.push_back(dim("  │ archived " + std::string(archive)));
  return lines;
}

// ---- Composer ----------------------------------------------------------------------------------

void chatTUI::applyTextareaTheme() {
  input.SetTextStyle(tui::Style{});
  const std::string shape = cliCursorShape();
  // Any shape other than "block" or "underline" falls back to the bar.
  cursorStyle.shape = shape == "block"       ? tui::CursorShape::kBlock
                      : shape == "underline" ? tui::CursorShape::kUnderline
                                             : tui::CursorShape::kBar;
  // With colours turned off the cursor gets a default Color instead of the theme's accent.
  cursorStyle.color = colorEnabled() ? themeLipColor(palette().accent) : tui::Color{};
}

tui::Cmd chatTUI::refreshGitStatus() const { return fetchGitStatus(); }

// ---- The frame ---------------------------------------------------------------------------------

tui::Frame chatTUI::View() const {
  tui::Frame f;
  f.cursor_style = cursorStyle;
  // A running theme sweep takes over the whole frame. Returning here also leaves the cursor unset,
  // so none is placed over the animation.
  if (themeSweep) {
    f.content = themeSweep->render();
    f.alt_screen = !nativeScrollback;
    f.mouse =
        nativeScrollback || mouseCaptureOff ? tui::MouseMode::kNone : tui::MouseMode::kCellMotion;
    return f;
  }
  // The same minimum of 10 columns as in computeStatusLineCount, so the counted and the drawn rows
  // wrap alike.
  int w = std::max(width, 10);
  bool hidden = hideComposer();
  bool shell = shellMode(input);
  bool cancelling = cancelRequested();

  std::string box;
  if (!hidden) {
    tui::Style s = styles().composerBox;
    s.width = w;
    if (shell) s = withThemeBorderFG(s, modeShellColor);
    box = s.Render(renderComposerInput());
  }

  std::string mode = shell ? "Shell" : modeTagText();
  // The approval mode's colour (dark text on the default one), or the shell's.
  modeTagColors colors{approvalModeColor(), modeTagLightText};
  if (shell) {
    colors = {modeShellColor, modeTagLightText};
  } else if (&approvalModeColor() == &modeDefaultColor) {
    // The condition compares addresses, not colour values, so another mode with an equal colour
    // would keep its light text.
    colors.fg = modeTagDarkText;
  }
  std::string tag = modeTagStyle(colors.bg, colors.fg).Render(mode);
  std::string primary = primaryStatusLine(tag, shell, cancelling);
  std::string working = state == stateRunning ? runningWorkingLine(cancelling, true) : "";

  std::vector<std::string> entries;
  // Counts the rows between the transcript and the composer box. The cursor position is worked out
  // from it at the end.
  int above = 0;
  auto take = [&](std::string text, bool countAbove) {
    if (text.empty()) return;
    // The box and the status block pass false: the cursor lies inside the first and above the
    // second, so neither moves it down.
    if (countAbove) above += lineCount(text);
    entries.push_back(std::move(text));
  };
  tui::Style status = styles().status;
  status.width = w;
  status.max_width = w;
  // The order has to match bottomRows, and whatever is added in one place has to be added in the
  // other. Otherwise transcript and bottom area no longer add up to the terminal's height.
  for (std::string& panel : overlayPanels()) take(std::move(panel), true);
  if (nativeScrollback) take(renderMainManager(), true);
  if (!working.empty()) take(status.Render(wrapStatusLine(working, w)), true);
  take(renderMainManagerFooter(), true);
  if (!hidden) {
    take(renderQueueIndicator(), true);
    take(box, false);
  }
  take(status.Render(renderStatusBlock(primary, w)), false);

  std::string bottom = joinLines(entries);
  if (nativeScrollback) {
    // With native scrollback the terminal holds the transcript, so the frame is the bottom area
    // alone and neither the alternate screen nor the mouse is requested.
    f.content = bottom;
  } else {
    std::string manager = renderMainManager();
    // The manager view takes the place of the transcript with its scrollbar and has the same
    // number of rows.
    std::string top =
        manager.empty() ? renderTranscript() : renderTranscriptWithMainManager(manager);
    f.content = top + "\n" + bottom;
    f.alt_screen = true;
    f.mouse = mouseCaptureOff ? tui::MouseMode::kNone : tui::MouseMode::kCellMotion;
  }
  if (!hidden) {
    if (auto c = composerCursor()) {
      // The extra 1 in row and column steps over the box's frame. With 15 transcript rows, two
      // queue rows above the box and the cursor on the first input line, the row is 0 + 2 + 1 + 15
      // = 18, counted from 0.
      int row = c->row + above + 1;
      // Native scrollback has no transcript rows in the frame, so the viewport's height is added
      // only in full-screen mode.
      if (!nativeScrollback) row += viewport.Height();
      f.cursor = tui::Cursor{c->col + 1, row};
    }
  }
  return f;
}

}  // namespace kestovan::cli
