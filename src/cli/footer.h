// The status footer under the composer and the turn receipt of the transcript.
//
// The footer is a pure function of what the chat shows (statusFooterState, read from the chat
// model once per frame) and the width: a first row with the mode tag, one context hint and the
// model group on the right; then, when there is anything to show, a divider and the git tag with
// the usage telemetry (cache rate, context, compaction, jobs, balance) or the user's status line.
// Every coloured piece is its palette colour, the text and a reset; without colour every piece is
// its plain text and the layout stays the same. Widths are display cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/gitstatus.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::cli {

// ---- Styles ------------------------------------------------------------------------------------

std::string footerLabel(std::string_view text);      // metric labels, the receipt's label
std::string footerHint(std::string_view text);       // key hints, separators, a squeezed group
std::string footerValue(std::string_view text);      // plain values
std::string footerInfo(std::string_view text);       // the model name, the jobs count
std::string footerSecondary(std::string_view text);  // the work-mode name
// The label in footerLabel, a blank and the (already styled) value; "" when the value is blank.
std::string footerMetric(std::string_view label, std::string_view value);

// A token count: below 1000 as it is, from 999,950 "%.1fM", otherwise "%.1fK".
std::string shortTokens(int64_t n);

// ---- The first row -----------------------------------------------------------------------------

// The idle hint: "tool approvals skipped" (yolo) or "ready" in footerValue, " · " and the key
// cycle hint in footerHint.
std::string idleStatusHint(bool yolo);
// Two blanks, the mode tag, " · " and the hint; " · " and a dimmed "native mouse" when mouse
// capture is off.
std::string composePrimaryStatusLine(std::string_view modeTag, std::string_view hint,
                                     bool mouseCaptureOff);

// ---- Layout steps ------------------------------------------------------------------------------

// The line without its first " · " and key cycle hint when a piece of that hint, with two leading
// blanks, is wider than width.
std::string hideStatusHintWhenKeyNamesCannotFit(std::string_view line, int width);
// Two blanks and width − 2 "─" in the border colour; for a width of 1 or 2 (0 counts as 1) that
// many "─" without indent.
std::string statusFooterDivider(int width);
// The left and right sides on one row, or the right under the left when they do not fit.
std::string layoutStatusSides(std::string_view left, std::string_view right, int width);
// A line too wide for width broken at its " · " separators (the continuations indented by two
// blanks), pieces still too wide hard-wrapped; styles open across a break are carried over.
std::string wrapStatusGroups(std::string_view line, int width);
// The group padded on the left to width, or hard-wrapped when it is wider.
std::string rightAlignStatusGroup(std::string_view group, int width);
// Groups packed into rows of at most max(width, 1) cells, two blanks apart, each row indented by
// two blanks when the width allows; a group wider than a row is hard-wrapped.
std::string packStatusGroups(const std::vector<std::string>& groups, int width);
// CTX and COMPACT groups of the context use: none when used or window is 0.
std::vector<std::string> renderContextStatusGroups(int64_t used, int64_t window,
                                                   double compactRatio);

// ---- The footer --------------------------------------------------------------------------------

// What the footer reads of the chat.
struct statusFooterState {
  std::string label;           // model label
  std::string runtimeProfile;  // work-mode word ("" for none)
  std::string effortTag;       // the chat's styled effort metric ("" for none)
  std::string statuslineCmd;
  std::string statuslineOut;
  std::string balance;
  gitStatus git;
  bool hasController = false;
  // With a controller: the cache text and rate of the chat's cache status, the context figures
  // and the jobs tag.
  std::optional<std::pair<std::string, double>> cache;
  int64_t contextUsed = 0;
  int64_t contextWindow = 0;
  double compactRatio = 0;
  std::string jobsTag;

  // A status-line command with output replaces the model group and the telemetry.
  bool customStatusLine() const { return !statuslineCmd.empty() && !statuslineOut.empty(); }
};

// MODEL, EFFORT and WORK for avail (at least 1) columns, squeezed when they do not fit.
std::string statusModelWorkGroup(const statusFooterState& s, int avail);
// The user's status line alone, or CACHE, CTX, COMPACT and JOBS (with a controller) and BAL.
std::vector<std::string> statusTelemetryGroups(const statusFooterState& s);
// The git tag and the telemetry on one row, or the telemetry packed under the tag.
std::string layoutGitTelemetry(const statusFooterState& s, int width);
// The whole footer: the first row(s) and, when there is anything below, the divider and the git
// and telemetry rows; lines joined with "\n".
std::string renderStatusBlock(const statusFooterState& s, std::string_view primaryLine, int width);

// ---- The turn receipt --------------------------------------------------------------------------

// "  TURN  1.5K tok · in 1.2K · cached 1.0K · new 200 · out 300 · ¥0.0008" and a cache-prefix
// note; "" when the usage is absent or its total is 0.
// The work mode's label for a runtime profile ("economy", "balanced", "delivery" and their
// aliases; balanced for anything else).
std::string runtimeProfileDisplay(std::string_view profile);

std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics);

}  // namespace kestovan::cli
