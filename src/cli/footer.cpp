/*
 * Builds the status footer as one string from a statusFooterState and a width, and formats the
 * turn receipt. renderStatusBlock drives the footer: it may drop the key hint from the primary
 * line, places the model group beside or under that line, and adds a divider and the rows of
 * layoutGitTelemetry when there are some. Labels come from the current i18n texts and colours from
 * the current palette, both read at call time, so the same state can render differently after
 * either changes. Room is measured with tui::Width on text that may already hold escape sequences.
 */
#include "cli/footer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "cli/cards.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "cli/view_colors.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// Both the text between groups and the marker the layout steps search for, so text that contains
// it can be broken there. It takes three cells but four bytes in UTF-8: offsets use size(), room
// uses tui::Width.
constexpr std::string_view kSep = " · ";

// A negative count gives an empty string; cast to size_t unclamped it would become a huge length.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Escapes are stripped first so that a coloured run of blanks counts as blank too.
bool visiblyBlank(std::string_view s) { return base::TrimSpace(tui::StripAnsi(s)).empty(); }

// The SGR sequences in force at the end of s: those after its last reset.
std::string openSGR(std::string_view s) {
  // Sequences are collected in order, not merged: bold followed by red gives both back, and
  // replaying them restores the style on a new row.
  std::string state;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') continue;
    // The sequence runs to its first byte from 0x40 to 0x7e; parameter bytes such as digits and
    // ";" lie below that range. A final byte other than m is no style and is skipped.
    size_t j = i + 2;
    while (j < s.size() && (s[j] < 0x40 || s[j] > 0x7e)) j++;
    // A sequence cut off by the end of the text has no effect and is ignored.
    if (j >= s.size()) break;
    if (s[j] == 'm') {
      std::string_view seq = s.substr(i, j - i + 1);
      if (seq == "\x1b[0m" || seq == "\x1b[m") {
        state.clear();
      } else {
        state.append(seq);
      }
    }
    // i lands on the final byte, and the loop's increment steps past it.
    i = j;
  }
  return state;
}

// A row hard-wrapped at width, with a reset when a style is still open at its end.
std::string closeRow(std::string_view row, int width) {
  std::string out = tui::HardWrap(row, width);
  if (!openSGR(row).empty()) out.append(viewcolor::kReset);
  return out;
}

}  // namespace

// ---- Styles ------------------------------------------------------------------------------------

std::string footerLabel(std::string_view text) { return colorText(palette().subtle, text); }
std::string footerHint(std::string_view text) { return colorText(palette().subtle, text); }
std::string footerValue(std::string_view text) { return colorText(palette().muted, text); }
std::string footerInfo(std::string_view text) { return colorText(palette().info, text); }
std::string footerSecondary(std::string_view text) { return colorText(palette().secondary, text); }

std::string footerMetric(std::string_view label, std::string_view value) {
  if (base::TrimSpace(value).empty()) return "";
  return footerLabel(label) + " " + std::string(value);
}

std::string shortTokens(int64_t n) {
  // From 999,950 one decimal of K would round up to 1000.0K, so the count switches to 1.0M there;
  // 999,949 still gives 999.9K.
  if (n >= 999950) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
}

// ---- The first row -----------------------------------------------------------------------------

std::string idleStatusHint(bool yolo) {
  const auto texts = i18n::Current();
  // The plain separator followed by the coloured hint is the exact text that
  // hideStatusHintWhenKeyNamesCannotFit searches for. Styling the separator here without changing
  // the search there would leave the hint in narrow footers.
  return footerValue(yolo ? texts->ChatStatusYoloIdle : texts->ChatStatusIdle) + std::string(kSep) +
         footerHint(texts->ChatStatusCycleHintCompact);
}

std::string composePrimaryStatusLine(std::string_view modeTag, std::string_view hint,
                                     bool mouseCaptureOff) {
  std::string line = "  " + std::string(modeTag) + std::string(kSep) + std::string(hint);
  // The mouse tag follows the hint with its own separator, so it stays intact when the hint is cut
  // out.
  if (mouseCaptureOff) line += std::string(kSep) + dim(i18n::Current()->MouseCaptureTag);
  return line;
}

// ---- Layout steps ------------------------------------------------------------------------------

std::string hideStatusHintWhenKeyNamesCannotFit(std::string_view line, int width) {
  // The hint is measured piece by piece because wrapStatusGroups can put its pieces on rows of
  // their own behind a two-blank indent. One piece that is too wide removes the whole hint, since
  // hard-wrapping would split a key name.
  const std::string hint(i18n::Current()->ChatStatusCycleHintCompact);
  bool tooWide = false;
  for (std::string_view rest = hint;;) {
    const size_t at = rest.find(kSep);
    if (tui::Width("  " + std::string(rest.substr(0, at))) > width) tooWide = true;
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSep.size());
  }
  std::string out(line);
  if (!tooWide) return out;
  // The search includes the hint's colour sequences, so it matches a line composed under the
  // current palette and language. A line without the idle hint comes back unchanged.
  const std::string piece = std::string(kSep) + footerHint(hint);
  if (size_t at = out.find(piece); at != std::string::npos) out.erase(at, piece.size());
  return out;
}

std::string statusFooterDivider(int width) {
  const int n = std::max(width, 1);
  std::string rule;
  // At 1 or 2 cells the indent would leave no room for the rule, so it is dropped.
  const int dashes = n > 2 ? n - 2 : n;
  for (int i = 0; i < dashes; i++) rule += "─";
  return (n > 2 ? "  " : "") + colorText(palette().border, rule);
}

std::string wrapStatusGroups(std::string_view line, int width) {
  // A width of 0 or less means no limit here, unlike in statusFooterDivider and packStatusGroups,
  // which raise it to 1.
  if (width <= 0 || line.empty() || tui::Width(line) <= width) return std::string(line);
  // The pieces between the separators, each starting with the styles open before it.
  std::vector<std::string> pieces;
  // Everything before the piece is scanned for open styles, because a span such as the key hint
  // can cover a separator and the row break would otherwise lose its colour. The tail is pushed
  // before the loop ends, so front() below has an element to return.
  for (size_t start = 0;;) {
    const size_t at = line.find(kSep, start);
    pieces.push_back(
        openSGR(line.substr(0, start)) +
        std::string(line.substr(
            start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + kSep.size();
  }
  if (pieces.size() < 2) return tui::HardWrap(line, width);
  std::vector<std::string> rows;
  std::string cur = pieces.front();
  for (size_t i = 1; i < pieces.size(); i++) {
    // For "  A · bbbb · cc" at width 8, adding bbbb would make 10 cells, so "  A" is closed as a
    // row; "  bbbb · cc" would take 11, so cc gets a row as well.
    std::string next = cur + std::string(kSep) + pieces[i];
    if (tui::Width(next) <= width) {
      cur = std::move(next);
      continue;
    }
    rows.push_back(closeRow(cur, width));
    // The indent comes before the piece's reopened styles and stays unstyled, since closeRow has
    // reset the row above.
    cur = "  " + pieces[i];
  }
  rows.push_back(closeRow(cur, width));
  return joined(rows, "\n");
}

std::string rightAlignStatusGroup(std::string_view group, int width) {
  if (group.empty()) return "";
  const int w = tui::Width(group);
  if (w <= width) return spaces(width - w) + std::string(group);
  // Wrapping needs a positive width; without one the group is returned as it is.
  if (width > 0) return tui::HardWrap(group, width);
  return std::string(group);
}

std::string layoutStatusSides(std::string_view left, std::string_view right, int width) {
  if (right.empty()) return wrapStatusGroups(left, width);
  if (left.empty()) return rightAlignStatusGroup(right, width);
  const int lw = tui::Width(left);
  const int rw = tui::Width(right);
  // Sharing a row takes at least two blanks between the sides. Otherwise the right side goes below
  // behind a two-blank indent, which is why renderStatusBlock builds the model group for width - 2
  // cells.
  if (width < lw + rw + 2) return wrapStatusGroups(left, width) + "\n  " + std::string(right);
  return std::string(left) + spaces(width - lw - rw) + std::string(right);
}

std::string packStatusGroups(const std::vector<std::string>& groups, int width) {
  const int max = std::max(width, 1);
  const std::string indent = max > 2 ? "  " : "";
  std::vector<std::string> rows;
  std::string row = indent;
  bool hasText = false;
  for (const std::string& g : groups) {
    // Skipping blank groups avoids a doubled gap between their neighbours.
    if (visiblyBlank(g)) continue;
    std::string next = hasText ? row + "  " + g : row + g;
    if (tui::Width(next) <= max) {
      row = std::move(next);
      hasText = true;
      continue;
    }
    if (hasText) rows.push_back(row);
    row = indent + g;
    hasText = true;
    // A group wider than a row is pushed at once as one entry that already holds line breaks. The
    // next group starts a fresh row even if the last wrapped line has room left.
    if (tui::Width(row) > max) {
      rows.push_back(tui::HardWrap(row, max));
      row = indent;
      hasText = false;
    }
  }
  // Without this check a lone indent would end up as a trailing row.
  if (hasText) rows.push_back(row);
  return joined(rows, "\n");
}

std::vector<std::string> renderContextStatusGroups(int64_t used, int64_t window,
                                                   double compactRatio) {
  if (used == 0 || window == 0) return {};
  const auto texts = i18n::Current();
  const cliPalette& p = palette();
  // Integer division rounds down, so 59,999 of 100,000 is 59% and stays under the 60% colour step.
  // The result is not capped at 100.
  const int64_t pct = used * 100 / window;
  // A ratio outside the open range 0 to 1 gives no compaction point, so one group shows the use
  // against the whole window.
  if (compactRatio <= 0 || compactRatio >= 1) {
    const cliColor& c = pct >= 85 ? p.danger : pct >= 60 ? p.warn : p.muted;
    return {footerMetric(
        texts->ChatStatusContextLabel,
        colorText(c, fmt::format("{} / {} ({}%)", shortTokens(used), shortTokens(window), pct)))};
  }
  // Both figures are percentages of the window. With a ratio of 0.8 the threshold is 80: at 70%
  // used, 10 points are left and both groups warn; at 90% left is held at 0 and COMPACT turns to
  // the danger colour.
  const auto threshold = static_cast<int64_t>(compactRatio * 100);
  const int64_t left = std::max<int64_t>(threshold - pct, 0);
  const cliColor* ctx = &p.muted;
  const cliColor* compact = &p.muted;
  if (pct >= threshold) {
    ctx = &p.warn;
    compact = &p.danger;
  } else if (left <= 10) {
    ctx = compact = &p.warn;
  }
  return {
      footerMetric(texts->ChatStatusContextLabel,
                   colorText(*ctx, fmt::format("{} ({}%)", shortTokens(used), pct))),
      footerMetric(texts->ChatStatusCompactLabel, colorText(*compact, fmt::format("{}%", left)))};
}

// ---- The footer --------------------------------------------------------------------------------

std::string runtimeProfileDisplay(std::string_view profile) {
  const auto texts = i18n::Current();
  std::string mode = boot::NormalizeTokenMode(profile);
  if (mode == "economy") return std::string(texts->WorkModeEconomyLabel);
  if (mode == "delivery") return std::string(texts->WorkModeDeliveryLabel);
  return std::string(texts->WorkModeBalancedLabel);
}

std::string statusModelWorkGroup(const statusFooterState& s, int avail) {
  if (s.customStatusLine()) return "";
  const auto texts = i18n::Current();
  const std::string model = sanitizeOutsideLine(base::TrimSpace(s.label));
  // Effort and work are kept apart from the name so that the name can be shortened while they stay
  // whole.
  std::vector<std::string> others;
  if (!s.effortTag.empty()) others.push_back(s.effortTag);
  if (!s.runtimeProfile.empty()) {
    others.push_back(footerMetric(texts->ChatStatusWorkLabel,
                                  footerSecondary(runtimeProfileDisplay(s.runtimeProfile))));
  }
  if (model.empty() && others.empty()) return "";
  const auto build = [&](std::string_view name) {
    std::vector<std::string> all;
    if (!name.empty()) all.push_back(footerMetric(texts->ChatStatusModelLabel, footerInfo(name)));
    all.insert(all.end(), others.begin(), others.end());
    return joined(all, "   ");
  };
  std::string group = build(model);
  if (tui::Width(group) <= avail) return group;
  if (!model.empty()) {
    // The name gets what remains after the other groups, the three-blank gap if there are others,
    // the label and one blank. With "WORK economy" and avail 50 that is 50 - 12 - 3 - 5 - 1 = 29
    // cells. The result can be negative.
    int room = avail - tui::Width(joined(others, "   ")) - (others.empty() ? 0 : 3) -
               tui::Width(texts->ChatStatusModelLabel) - 1;
    if (room >= 4) return build(compactMiddle(model, room));
  }
  // Styles are stripped before shortening because a cut could fall inside an escape sequence. This
  // path also serves a group without a model name that is too wide.
  return footerHint(compactMiddle(tui::StripAnsi(group), avail));
}

std::vector<std::string> statusTelemetryGroups(const statusFooterState& s) {
  // The command's output is outside text like any other: its escapes are shown, not obeyed.
  if (s.customStatusLine()) return {sanitizeOutsideLine(s.statuslineOut)};
  const auto texts = i18n::Current();
  const cliPalette& p = palette();
  std::vector<std::string> groups;
  if (s.hasController) {
    if (s.cache) {
      const auto& [text, rate] = *s.cache;
      // A high hit rate is good, so the scale runs opposite to the context colours. The rate picks
      // the colour; the text is shown as given.
      const cliColor& c = rate >= 80 ? p.success : rate >= 50 ? p.info : p.warn;
      groups.push_back(footerMetric(texts->ChatStatusCacheLabel, colorText(c, text)));
    }
    for (std::string& g : renderContextStatusGroups(s.contextUsed, s.contextWindow, s.compactRatio))
      groups.push_back(std::move(g));
    // The tag's own styling is removed so that its resets do not end the info colour early.
    if (!s.jobsTag.empty()) {
      groups.push_back(
          footerMetric(texts->ChatStatusJobsLabel, footerInfo(tui::StripAnsi(s.jobsTag))));
    }
  }
  // The balance does not depend on a controller.
  if (!s.balance.empty()) {
    groups.push_back(
        footerMetric(texts->ChatStatusBalanceLabel, footerValue(sanitizeOutsideLine(s.balance))));
  }
  return groups;
}

std::string layoutGitTelemetry(const statusFooterState& s, int width) {
  const std::vector<std::string> groups = statusTelemetryGroups(s);
  const std::string telemetry = joined(groups, "  ");
  if (s.git.blank()) return packStatusGroups(groups, width);
  // The tag is rendered for two cells less than the width to make room for its indent, but for at
  // least one.
  const std::string tag = "  " + s.git.RenderWithin(std::max(width - 2, 1), palette().warn);
  // Custom output made of blanks still yields one group, so the joined text is tested rather than
  // the number of groups.
  if (visiblyBlank(telemetry)) return tag;
  const int tw = tui::Width(tag);
  const int mw = tui::Width(telemetry);
  if (width >= tw + mw + 2) return tag + spaces(width - tw - mw) + telemetry;
  const std::string packed = packStatusGroups(groups, width);
  return packed.empty() ? tag : tag + "\n" + packed;
}

std::string renderStatusBlock(const statusFooterState& s, std::string_view primaryLine, int width) {
  // The hint goes first, as the shorter line may leave room for the model group on the same row.
  const std::string line = hideStatusHintWhenKeyNamesCannotFit(primaryLine, width);
  const std::string group = statusModelWorkGroup(s, std::max(width - 2, 1));
  std::string block = layoutStatusSides(line, group, width);
  const std::string rows = layoutGitTelemetry(s, width);
  if (!rows.empty()) block += "\n" + statusFooterDivider(width) + "\n" + rows;
  return block;
}

// ---- The turn receipt --------------------------------------------------------------------------

std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics) {
  if (usage == nullptr || usage->TotalTokens == 0) return "";
  const auto texts = i18n::Current();
  std::vector<std::string> parts{shortTokens(usage->TotalTokens) + " tok"};
  if (usage->PromptTokens > 0) {
    // A miss count of 0 is read as not reported, and the new tokens are then the prompt less the
    // hits. The clamp covers hits above the prompt: 100 - 300 gives 0.
    const int64_t fresh = usage->CacheMissTokens != 0
                              ? usage->CacheMissTokens
                              : std::max<int64_t>(usage->PromptTokens - usage->CacheHitTokens, 0);
    parts.push_back("in " + shortTokens(usage->PromptTokens));
    parts.push_back("cached " + shortTokens(usage->CacheHitTokens));
    parts.push_back("new " + shortTokens(fresh));
  }
  parts.push_back("out " + shortTokens(usage->CompletionTokens));
  if (usage->ReasoningTokens > 0)
    parts.push_back("reasoning " + shortTokens(usage->ReasoningTokens));
  // Pricing::Cost prices the same new tokens: the misses, else the prompt less the hits.
  if (pricing != nullptr) {
    parts.push_back(fmt::format("{}{:.4f}", pricing->Symbol(), pricing->Cost(usage)));
  }
  // Parts are coloured one by one before joining, which lets the separators keep the hint colour.
  for (std::string& part : parts) part = footerValue(part);
  std::string line =
      "  " + footerLabel(texts->ChatTurnReceiptLabel) + "  " + joined(parts, footerHint(kSep));
  // Reasons count only together with PrefixChanged; an empty list then reads "unknown".
  if (diagnostics != nullptr && diagnostics->PrefixChanged) {
    const std::string reasons = diagnostics->PrefixChangeReasons.empty()
                                    ? std::string("unknown")
                                    : joined(diagnostics->PrefixChangeReasons, "+");
    line += footerHint(kSep) + colorText(palette().warn, "cache prefix changed: " + reasons);
  }
  return line;
}

}  // namespace kestovan::cli
