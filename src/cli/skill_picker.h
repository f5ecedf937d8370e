// The skill manager: every skill of the session by scope, their sources, one skill's details,
// switching skills on and off and deleting a skill's files; and the text blocks of "/skills".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/controller.h"
#include "skill/edit.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::cli {

// The manager's views.
using skillPickerMode = std::string;
inline constexpr std::string_view skillModeSkills = "skills";
inline constexpr std::string_view skillModeSources = "sources";
inline constexpr std::string_view skillModeSourceSkills = "source-skills";
inline constexpr std::string_view skillModeDetail = "detail";
inline constexpr std::string_view skillModeConfirmDelete = "confirm-delete";

// One discovery root as the sources view lists it ("builtin" as dir for the built-in line).
struct skillRootLine {
  std::string dir;
  skill::Scope scope;
  skill::PathStatus status;
  int skills = 0;           // listed skills counted in this root
  bool configured = false;  // a custom root of the configuration
  bool diagnostic = false;  // listed only with diagnostics, unless it holds skills
  bool operator==(const skillRootLine&) const = default;
};

using skillActionKind = std::string;
inline constexpr std::string_view skillActionToggle = "toggle";
inline constexpr std::string_view skillActionDelete = "delete";

struct skillActionItem {
  skillActionKind kind;
  std::string label;
};

// Where deleting a skill removes files: path is the resolved target (a skill's folder, or its
// single file), lying strictly inside a resolved discovery root (skill::resolveRemovalTarget).
// Not deletable (no error) for built-in skills and skills without a file.
struct skillDeleteTargetInfo {
  std::string path;
  bool deletable = false;
  base::Error err;
  skill::RemovalTarget target;
};

// The manager's state; the chat holds it in skillPick while it is open.
struct skillPicker {
  skillPickerMode mode = std::string(skillModeSkills);
  std::vector<skill::Skill> skills;  // sorted by sortedSkills
  std::vector<skillRootLine> roots;
  // The store's roots the lines were made from (deletion targets must lie inside one).
  std::vector<skill::Root> discoveryRoots;
  std::map<std::string, bool> enabled;          // a missing name counts as enabled
  std::map<std::string, bool> originalEnabled;  // likewise
  std::string query;
  int sel = 0;
  int sourceSel = 0;
  int sourceSkillSel = 0;
  bool showDiagnostics = false;
  bool searchActive = false;
  skill::Skill detailSkill;
  skillPickerMode detailBack = std::string(skillModeSkills);
  int detailAction = 0;
  int confirm = 1;  // 0 "Delete", 1 "Cancel"
  skill::Skill deleteSkill;
  // The resolved target of deleteSkill, as the confirmation shows it.
  std::string deleteTarget;

  // The search filter applies while searchActive is set and the query is not empty.
  bool searchFilters() const { return searchActive && !query.empty(); }
  std::vector<skill::Skill> filteredSkills() const;
  // The list the skill view shows: filtered while a search filters, else all skills.
  std::vector<skill::Skill> listedSkills() const;
  // The same without copies: the shown skills as pointers into skills (valid until skills
  // changes), and their number.
  std::vector<const skill::Skill*> listedRefs() const;
  int listedCount() const;
  // Clamps sel into the listed skills and returns that skill.
  std::optional<skill::Skill> selectedSkill();
  void toggleSelectedSkill();
  void toggleSkill(const std::string& name);
  bool skillEnabled(const std::string& name) const;
  void syncEnabledMaps(const std::vector<skill::Skill>& list,
                       const std::set<std::string, std::less<>>& disabled);
  std::vector<skillRootLine> visibleRoots() const;
  // Clamps sourceSel into the visible roots and returns that root.
  std::optional<skillRootLine> selectedRoot();
  std::vector<skill::Skill> selectedRootSkills();
  std::vector<const skill::Skill*> selectedRootRefs();
  void openDetail(const skill::Skill& s, std::string_view back);
  std::map<std::string, bool> changedEnabled() const;
};

// Below 0 gives 0, at or past the end the last index, an empty list 0.
int clampSel(int sel, int count);

// Stable: scope rank (project 0, custom 1, global 2, builtin 3, any other 0), then Name by bytes.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> skills);
std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted);
bool skillInRoot(const skillRootLine& line, const skill::Skill& s);
// "Toggle enabled", and "Delete skill" when the skill's file status and path allow a deletion
// (one stat; the roots are checked only when the deletion is asked for).
std::vector<skillActionItem> skillActionsFor(const skill::Skill& s);
// The full resolution against the discovery roots.
skillDeleteTargetInfo skillDeleteTarget(const skill::Skill& s,
                                        const std::vector<skill::Root>& roots);

// ---- Views (skill_picker_view.cpp) ----
std::string renderSkillSearchBox(std::string_view query, bool active, int width);
std::string renderSkillRow(int number, bool selected, bool enabled, int width,
                           const skill::Skill& s);
std::string scopeLabel(std::string_view scope);
std::string skillGroupLabel(std::string_view scope);
std::string skillRowMeta(const skill::Skill& s);
int approxSkillTokens(const skill::Skill& s);
std::string statusLabel(std::string_view status);
std::string sourceRowLabel(const skillRootLine& line, int width);
std::string skillPickerSummary(const skillPicker& p);
std::string skillSourceSummary(const std::vector<skillRootLine>& roots);
std::string renderSkillDetailHeader(int width, const skill::Skill& s);
std::string renderSkillBodyPreview(int width, int limit, const skill::Skill& s);

// ---- "/skills" text blocks (skill_commands.cpp) ----
// AllSkills then SlashSkills of the session, the first of each slash name, by slash name; none
// without a session.
std::vector<skill::Skill> managementSlashSkills(const std::shared_ptr<control::SessionAPI>& ctrl);
std::string renderSkillList(int width, const std::vector<skill::Skill>& skills,
                            const std::set<std::string, std::less<>>& disabled);
std::string renderSkillShow(int width, bool disabled, const skill::Skill& s);
std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots);

}  // namespace kestovan::cli
