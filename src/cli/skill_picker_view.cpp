// The skill manager's views: the skill list with its search box, the sources, the skills of one
// source, one skill's details and the delete confirmation, with the footer hint of each.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/mcp_manager.h"
#include "cli/render.h"
#include "cli/skill_picker.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

std::string skillFill(std::string_view format, int n) {
  return control::fillCatalogueText(format, {std::to_string(n)});
}

// Reverse video over a whole row whose spans end in resets: the attribute is set again after
// each of them.
std::string skillReverseRow(std::string_view row) {
  if (!colorEnabled()) return std::string(row);
  constexpr std::string_view kReset = "\x1b[0m";
  std::string out = "\x1b[7m";
  size_t at = 0;
  while (true) {
    const size_t next = row.find(kReset, at);
    if (next == std::string_view::npos) break;
    out += row.substr(at, next - at);
    out += "\x1b[0m\x1b[7m";
    at = next + kReset.size();
  }
  out += row.substr(at);
  out += kReset;
  return out;
}

int skillPanelWidth(int width) { return std::max(width > 0 ? width : 80, 40); }

}  // namespace

// ---- Small pieces ----------------------------------------------------------------------------

std::string renderSkillSearchBox(std::string_view query, bool active, int width) {
  const int inner = std::max(width - 4, 8);
  std::string content = "/ ";
  if (active || !query.empty()) {
    content += sanitizeOutsideLine(query);
  } else {
    content += i18n::Current()->SkillPickerSearchPlaceholder;
  }
  content = padRight(viewCompactText(content, inner - 4), inner - 4);
  const std::string rule = repeatedText("─", inner - 2);
  return dim("  ╭" + rule + "╮") + "\n" + dim("  │ " + content + " │") + "\n" +
         dim("  ╰" + rule + "╯") + "\n";
}

std::string scopeLabel(std::string_view scope) {
  const auto texts = i18n::Current();
  if (scope == skill::kScopeProject) return std::string(texts->SkillPickerScopeProject);
  if (scope == skill::kScopeCustom) return std::string(texts->SkillPickerScopeCustom);
  if (scope == skill::kScopeGlobal) return std::string(texts->SkillPickerScopeGlobal);
  if (scope == skill::kScopeBuiltin) return std::string(texts->SkillPickerScopeBuiltin);
  return sanitizeOutsideLine(scope);
}

std::string skillGroupLabel(std::string_view scope) {
  return titleText(scopeLabel(scope)) + " skills";
}

int approxSkillTokens(const skill::Skill& s) {
  std::string_view text = base::TrimUnicodeSpace(s.Body);
  if (text.empty()) text = base::TrimUnicodeSpace(s.Description);
  if (text.empty()) return 0;
  const int chars = static_cast<int>(base::RuneCount(text));
  const int words = static_cast<int>(base::UnicodeFields(text).size());
  const int estimate = std::max(chars / 4, words);
  if (estimate <= 10) return 10;
  return (estimate + 9) / 10 * 10;
}

std::string skillRowMeta(const skill::Skill& s) {
  const auto texts = i18n::Current();
  std::string out = scopeLabel(s.Scope);
  if (s.RunAs == skill::kRunAsSubagent) out += " · " + std::string(texts->SkillPickerSubagent);
  out += " · " + skillFill(texts->SkillPickerTokenFmt, approxSkillTokens(s));
  return out;
}

std::string renderSkillRow(int number, bool selected, bool enabled, int width,
                           const skill::Skill& s) {
  const auto texts = i18n::Current();
  const std::string marker = selected ? accent("  › ") : "    ";
  const int nameCol = std::clamp(width / 3, 14, 30);
  std::string name = compactMiddle(sanitizeOutsideLine(s.SlashName()), nameCol);
  if (selected) name = bold(name);
  name = padRight(name, nameCol);
  const std::string state = enabled ? accent("✓ " + std::string(texts->SkillPickerAvailableLabel))
                                    : dim("○ " + std::string(texts->SkillPickerDisabledLabel));
  std::string row =
      marker + fmt::format("{:>2}. ", number) + name + " · " + state + " · " + dim(skillRowMeta(s));
  if (tui::Width(row) > width) row = tui::Truncate(row, width, "…");
  if (!selected) return row;
  return skillReverseRow(padRight(row, width));
}

std::string statusLabel(std::string_view status) {
  const auto texts = i18n::Current();
  if (status == skill::kPathStatusOK) return std::string(texts->SkillPickerStatusOK);
  if (status == skill::kPathStatusMissing) return std::string(texts->SkillPickerStatusMissing);
  if (status == skill::kPathStatusNotDirectory) return std::string(texts->SkillPickerStatusNotDir);
  if (status == skill::kPathStatusUnreadable) {
    return std::string(texts->SkillPickerStatusUnreadable);
  }
  return sanitizeOutsideLine(status);
}

std::string sourceRowLabel(const skillRootLine& line, int width) {
  const std::string status = statusLabel(line.status);
  return viewCompactPath(sanitizeOutsideLine(line.dir), std::max(width - 40, 8)) + "  " +
         dim(scopeLabel(line.scope)) + "  " +
         (line.status == skill::kPathStatusOK ? accent(status) : dim(status)) + "  " +
         dim(fmt::format("{} {}", line.skills, i18n::Current()->SkillPickerSkillsUnit));
}

namespace {

// skillPickerSummary with the number of listed skills already counted.
std::string skillSummaryListing(const skillPicker& p, int listed) {
  if (p.skills.empty()) return "";
  const auto texts = i18n::Current();
  const int total = static_cast<int>(p.skills.size());
  if (p.searchFilters()) {
    return control::fillCatalogueText(texts->SkillPickerMatchingFmt,
                                      {std::to_string(listed), std::to_string(total)});
  }
  std::string out = skillFill(texts->SkillPickerAvailableFmt, total);
  for (std::string_view scope :
       {skill::kScopeProject, skill::kScopeCustom, skill::kScopeGlobal, skill::kScopeBuiltin}) {
    const auto n = std::count_if(p.skills.begin(), p.skills.end(),
                                 [&](const skill::Skill& s) { return s.Scope == scope; });
    if (n > 0) out += fmt::format(" · {} {}", n, scopeLabel(scope));
  }
  return out;
}

}  // namespace

std::string skillPickerSummary(const skillPicker& p) {
  return skillSummaryListing(p, p.listedCount());
}

std::string skillSourceSummary(const std::vector<skillRootLine>& roots) {
  const auto n = std::count_if(roots.begin(), roots.end(),
                               [](const skillRootLine& l) { return l.skills > 0; });
  if (n == 0) return "";
  return skillFill(i18n::Current()->SkillPickerSourceActiveFmt, static_cast<int>(n));
}

std::string renderSkillDetailHeader(int width, const skill::Skill& s) {
  const int cut = std::max(width - 4, 8);
  std::string out = accent("/" + sanitizeOutsideLine(s.SlashName())) + "\n";
  out +=
      dim("  " + control::fillCatalogueText(i18n::Current()->SkillPickerDetailMetaFmt,
                                            {scopeLabel(s.Scope), sanitizeOutsideLine(s.RunAs)})) +
      "\n";
  if (!s.Path.empty() && s.Scope != skill::kScopeBuiltin) {
    out += dim("  " + viewCompactPath(sanitizeOutsideLine(s.Path), cut)) + "\n";
  }
  if (!base::TrimSpace(s.Description).empty()) {
    out += "\n" + viewCompactText(sanitizeOutsideLine(s.Description), cut) + "\n";
  }
  return out;
}

std::string renderSkillBodyPreview(int width, int limit, const skill::Skill& s) {
  const bodyPreview preview = viewBodyPreview(sanitizeOutsideText(s.Body), limit);
  if (preview.text.empty()) return "";
  const std::string cut = viewProtectLines(preview.text, width > 0 ? width : 80);
  std::string out;
  for (const std::string& line : tui::SplitLines(cut)) {
    if (!out.empty()) out += "\n";
    out += dim(line);
  }
  if (preview.hidden > 0) {
    out += "\n" + viewMore(preview.hidden, i18n::Current()->SkillPickerLinesUnit);
  }
  return out;
}

// ---- Views -----------------------------------------------------------------------------------

int chatTUI::skillPickerVisibleRows() const {
  if (height <= 0) return 18;
  return std::clamp(height - 14, 8, 18);
}

std::string chatTUI::renderSkillPicker() const {
  if (!skillPick) return "";
  const std::string& mode = skillPick->mode;
  std::string content;
  if (mode == skillModeSkills) {
    content = renderSkillPickerSkills();
  } else if (mode == skillModeSources) {
    content = renderSkillPickerSources();
  } else if (mode == skillModeSourceSkills) {
    content = renderSkillPickerSourceSkills();
  } else if (mode == skillModeDetail) {
    content = renderSkillPickerDetail();
  } else if (mode == skillModeConfirmDelete) {
    content = renderSkillPickerConfirmDelete();
  } else {
    return "";
  }
  return managerContentPanelStyle(skillPanelWidth(width)).Render(content);
}

std::string chatTUI::renderSkillPickerSkills() const {
  const skillPicker& p = *skillPick;
  const auto texts = i18n::Current();
  const int w = skillPanelWidth(width);
  const std::vector<const skill::Skill*> list = p.listedRefs();
  const int n = static_cast<int>(list.size());
  std::string out = viewHeader("Manage skills") + "\n";
  if (std::string summary = skillSummaryListing(p, n); !summary.empty()) {
    out += dim(summary) + "\n";
  }
  out += "\n";
  out += renderSkillSearchBox(p.query, p.searchActive, w) + "\n";
  if (n == 0) {
    out += dim(texts->SkillPickerSearchEmpty) + "\n";
    return std::string(trimTrailingLineFeeds(out));
  }
  const auto [start, end] = visibleRange(n, p.sel, skillPickerVisibleRows());
  if (start > 0) out += dim(skillFill(texts->SkillPickerMoreAboveFmt, start)) + "\n";
  std::optional<std::string> group;
  for (int i = start; i < end; ++i) {
    const skill::Skill& s = *list[i];
    std::string label = skillGroupLabel(s.Scope);
    if (label != group) {
      if (group) out += "\n";
      out += "  " + bold(label) + "\n";
      group = std::move(label);
    }
    out += renderSkillRow(i + 1, i == p.sel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  if (end < n) out += dim(skillFill(texts->SkillPickerMoreBelowFmt, n - end)) + "\n";
  return std::string(trimTrailingLineFeeds(out));
}

std::string chatTUI::renderSkillPickerSources() const {
  const skillPicker& p = *skillPick;
  const auto texts = i18n::Current();
  std::string out = accent(texts->SkillPickerSourceTitle);
  if (std::string summary = skillSourceSummary(p.roots); !summary.empty()) {
    out += "  " + dim(summary);
  }
  out += "\n";
  const std::vector<skillRootLine> visible = p.visibleRoots();
  for (size_t i = 0; i < visible.size(); ++i) {
    out += rowLine(static_cast<int>(i) == p.sourceSel, static_cast<int>(i) + 1, "",
                   sourceRowLabel(visible[i], width), false) +
           "\n";
  }
  out += dim("  " + std::string(p.showDiagnostics ? texts->SkillPickerDiagShown
                                                  : texts->SkillPickerDiagHidden));
  return out;
}

std::string chatTUI::renderSkillPickerSourceSkills() const {
  // The picker is shared: the clamped selection and the fall-back to the sources view stay.
  skillPicker& p = *skillPick;
  const auto texts = i18n::Current();
  std::optional<skillRootLine> root = p.selectedRoot();
  if (!root) {
    p.mode = std::string(skillModeSources);
    return renderSkillPickerSources();
  }
  const int w = width > 0 ? width : skillPanelWidth(width);
  std::string out = accent(texts->SkillPickerSourceTitle) + "  " +
                    dim(viewCompactPath(sanitizeOutsideLine(root->dir), std::max(w - 18, 8))) +
                    "\n\n";
  const std::vector<const skill::Skill*> list = p.selectedRootRefs();
  const int n = static_cast<int>(list.size());
  if (n == 0) return out + "  " + dim(texts->SkillPickerSourceSkillsEmpty) + "\n";
  const auto [start, end] = visibleRange(n, p.sourceSkillSel, skillPickerVisibleRows());
  if (start > 0) out += dim("  " + skillFill(texts->SkillPickerMoreAboveFmt, start)) + "\n";
  for (int i = start; i < end; ++i) {
    out +=
        renderSkillRow(i + 1, i == p.sourceSkillSel, p.skillEnabled(list[i]->Name), w, *list[i]) +
        "\n";
  }
  if (end < n) out += dim("  " + skillFill(texts->SkillPickerMoreBelowFmt, n - end)) + "\n";
  return out;
}

std::string chatTUI::renderSkillPickerDetail() const {
  const skillPicker& p = *skillPick;
  const auto texts = i18n::Current();
  const skill::Skill& s = p.detailSkill;
  std::string out = renderSkillDetailHeader(width, s) + "\n\n";
  out += dim("  " + std::string(texts->SkillPickerStatusLabel) + ": " +
             std::string(p.skillEnabled(s.Name) ? texts->SkillPickerAvailableLabel
                                                : texts->SkillPickerDisabledLabel)) +
         "\n";
  const std::vector<skillActionItem> actions = skillActionsFor(s);
  const int selected = clampSel(p.detailAction, static_cast<int>(actions.size()));
  for (size_t i = 0; i < actions.size(); ++i) {
    out += rowLine(static_cast<int>(i) == selected, static_cast<int>(i) + 1, "", actions[i].label,
                   false) +
           "\n";
  }
  if (std::string preview = renderSkillBodyPreview(width, 6, s); !preview.empty()) {
    out += "\n" + preview + "\n";
  }
  return out;
}

std::string chatTUI::renderSkillPickerConfirmDelete() const {
  const skillPicker& p = *skillPick;
  const auto texts = i18n::Current();
  std::string out = accent(control::fillCatalogueText(texts->SkillPickerDeleteTitleFmt,
                                                      {sanitizeOutsideLine(p.deleteSkill.Name)})) +
                    "\n";
  if (!p.deleteTarget.empty()) {
    out +=
        dim("  " + viewCompactPath(sanitizeOutsideLine(p.deleteTarget), std::max(width - 4, 8))) +
        "\n";
  }
  out += "\n";
  out += rowLine(p.confirm == 0, 1, "", texts->SkillPickerDeleteConfirm, false) + "\n";
  out += rowLine(p.confirm == 1, 2, "", texts->SkillPickerDeleteCancel, false);
  return out;
}

std::string chatTUI::skillPickerFooterHint() const {
  if (!skillPick) return "";
  const auto texts = i18n::Current();
  const std::string& mode = skillPick->mode;
  if (mode == skillModeSkills) return std::string(texts->SkillPickerHint);
  if (mode == skillModeSources) return std::string(texts->SkillPickerSourceHint);
  if (mode == skillModeSourceSkills) return std::string(texts->SkillPickerSourceSkillsHint);
  if (mode == skillModeDetail) return std::string(texts->SkillPickerDetailHint);
  if (mode == skillModeConfirmDelete) return std::string(texts->SkillPickerDeleteHint);
  return "";
}

}  // namespace kestovan::cli
