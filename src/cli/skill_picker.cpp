// The skill manager's state and keys: the sorted list, the root lines, the pending enabled flags,
// the views' keys, saving and deleting.
#include "cli/skill_picker.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/paths.h"
#include "skill/edit.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Keeps the state of an interactive skill manager and turns key presses into changes of it. Keys
// enter through handleSkillPickerKey, which hands them to the search box or to the handler of the
// current mode. Switching a skill on or off only alters the in-memory flag maps; saving compares
// them with their starting values and passes on the differences, while deletion acts at once on
// disk. After a deletion or rescan the list, root lines and flags are rebuilt in that order and
// the selections clamped, since selections are plain indexes and row pointers refer into the skill
// list.
int skillScopeRank(std::string_view scope) {
  if (scope == skill::kScopeCustom) return 1;
  if (scope == skill::kScopeGlobal) return 2;
  if (scope == skill::kScopeBuiltin) return 3;
  return 0;  // project, and any scope not known here
}

// "up"/"k" and "down"/"j" move sel within count rows; true when name was one of them.
bool skillMoveKey(std::string_view name, int& sel, int count) {
  // A recognised key returns true even at either end, so callers treat it as handled. With count
  // 0, sel 0 stays 0 in both directions.
  if (name == "up" || name == "k") {
    if (sel > 0) --sel;
    return true;
  }
  if (name == "down" || name == "j") {
    if (sel < count - 1) ++sel;
    return true;
  }
  return false;
}

// Strictly below: dir itself does not count, and the match must end at a separator. For dir
// "/a/b", "/a/b/x" passes because index 4 is '/', while "/a/bcd" has 'c' there and fails. The root
// "/" has its own test, since it already ends in the separator the general test looks for after
// dir.
bool skillPathBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

// A blank path or a "(builtin" marker means there is no file on disk that a deletion could act on.
bool skillBuiltinPath(std::string_view path) {
  return path.empty() || path == "(builtin)" || path.starts_with("(builtin:");
}

}  // namespace

// ---- Free functions --------------------------------------------------------------------------

int clampSel(int sel, int count) {
  if (count <= 0 || sel < 0) return 0;
  return std::min(sel, count - 1);
}

// Skills equal in both rank and name keep their incoming order. The picker's selection indexes and
// the row numbers from skillSearch refer to this order.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> skills) {
  std::stable_sort(skills.begin(), skills.end(), [](const skill::Skill& a, const skill::Skill& b) {
    const int ra = skillScopeRank(a.Scope);
    const int rb = skillScopeRank(b.Scope);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return skills;
}

std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted) {
  std::vector<skillRootLine> lines;
  // Runs parallel to lines: cleaned[i] belongs to lines[i], so each root path is cleaned once
  // instead of once per skill. The built-in line is appended only after the matching loop, which
  // keeps the two in step.
  std::vector<std::string> cleaned;
  lines.reserve(roots.size() + 1);
  for (const skill::Root& r : roots) {
    lines.push_back({.dir = r.Dir, .scope = r.Scope, .status = r.Status});
    cleaned.push_back(paths::CleanPath(r.Dir));
  }
  int builtins = 0;
  for (const skill::Skill& s : sorted) {
    if (s.Scope == skill::kScopeBuiltin) {
      ++builtins;
      continue;
    }
    const std::string path = paths::CleanPath(s.Path);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Both scope and path must match, and the break gives the skill to the first such root.
      // Where two roots of one scope are nested, a skill is therefore counted once.
      if (lines[i].scope == s.Scope && skillPathBelow(path, cleaned[i])) {
        ++lines[i].skills;
        break;
      }
    }
  }
  for (skillRootLine& l : lines) {
    l.configured = l.scope == skill::kScopeCustom;
    l.diagnostic = !l.configured;
  }
  if (builtins > 0) {
    // The dir of this line is a translated label, not a path, which is why skillInRoot matches it
    // by scope alone.
    lines.push_back({.dir = std::string(i18n::Current()->SkillPickerBuiltinSource),
                     .scope = std::string(skill::kScopeBuiltin),
                     .status = std::string(skill::kPathStatusOK),
                     .skills = builtins,
                     .configured = false,
                     .diagnostic = true});
  }
  return lines;
}

bool skillInRoot(const skillRootLine& line, const skill::Skill& s) {
  // Must come before the path comparison, because the built-in line has no real directory to
  // compare with.
  if (line.scope == skill::kScopeBuiltin) return s.Scope == skill::kScopeBuiltin;
  if (s.Scope != line.scope || s.Scope == skill::kScopeBuiltin || s.Path.empty()) return false;
  const std::string path = paths::CleanPath(s.Path);
  const std::string dir = paths::CleanPath(line.dir);
  return path == dir || skillPathBelow(path, dir);
}

// Has three outcomes: the untouched default for a skill without files (not deletable, no error),
// err set when the resolution fails, or deletable with path and target filled in.
// skillDeleteRefused relies on telling these apart.
skillDeleteTargetInfo skillDeleteTarget(const skill::Skill& s,
                                        const std::vector<skill::Root>& roots) {
  skillDeleteTargetInfo t;
  if (s.Scope == skill::kScopeBuiltin) return t;
  const std::string_view path = base::TrimSpace(s.Path);
  if (skillBuiltinPath(path)) return t;
  auto target = skill::resolveRemovalTarget(roots, path);
  if (!target) {
    t.err = target.error();
    return t;
  }
  // The path is copied before the next line moves the target away; swapped, it would read a
  // moved-from object.
  t.path = target->path;
  t.target = std::move(*target);
  t.deletable = true;
  return t;
}

// Toggle is always entry 0, so the list holds one or two actions and detailAction 0 is always a
// valid index.
std::vector<skillActionItem> skillActionsFor(const skill::Skill& s) {
  const auto texts = i18n::Current();
  std::vector<skillActionItem> out{
      {std::string(skillActionToggle), std::string(texts->SkillPickerActionToggle)}};
  const std::string_view path = base::TrimSpace(s.Path);
  if (s.Scope != skill::kScopeBuiltin && !skillBuiltinPath(path) && skill::removalCandidate(path)) {
    out.push_back({std::string(skillActionDelete), std::string(texts->SkillPickerActionDelete)});
  }
  return out;
}

// ---- skillPicker -----------------------------------------------------------------------------

namespace {

// The skills whose lower-cased slash name, plugin or description holds query (lower-cased).
std::vector<const skill::Skill*> skillSearch(const std::vector<skill::Skill>& skills,
                                             std::string_view query) {
  // The result points into skills and keeps its order; changing that vector invalidates it. An
  // empty query lists everything without lowering any text.
  std::vector<const skill::Skill*> out;
  out.reserve(skills.size());
  if (query.empty()) {
    for (const skill::Skill& s : skills) out.push_back(&s);
    return out;
  }
  const std::string needle = base::ToLowerUnicode(query);
  // One buffer serves all comparisons, cleared for each text, so a search does not allocate a new
  // string per field.
  std::string hay;
  auto holds = [&](std::string_view text) {
    hay.clear();
    base::AppendLowerUnicode(hay, text);
    return hay.find(needle) != std::string::npos;
  };
  for (const skill::Skill& s : skills) {
    if (holds(s.SlashName()) || holds(s.Plugin) || holds(s.Description)) out.push_back(&s);
  }
  return out;
}

std::vector<skill::Skill> skillCopies(const std::vector<const skill::Skill*>& refs) {
  std::vector<skill::Skill> out;
  out.reserve(refs.size());
  for (const skill::Skill* s : refs) out.push_back(*s);
  return out;
}

}  // namespace

// Applies the query whether or not the search box is active, unlike listedSkills, which ignores it
// once the search is closed.
std::vector<skill::Skill> skillPicker::filteredSkills() const {
  return skillCopies(skillSearch(skills, query));
}

std::vector<skill::Skill> skillPicker::listedSkills() const { return skillCopies(listedRefs()); }

std::vector<const skill::Skill*> skillPicker::listedRefs() const {
  // An empty view makes skillSearch return every skill, so both cases share one path.
  return skillSearch(skills, searchFilters() ? std::string_view(query) : std::string_view());
}

int skillPicker::listedCount() const {
  if (!searchFilters()) return static_cast<int>(skills.size());
  return static_cast<int>(skillSearch(skills, query).size());
}

// Writes the clamped index back to sel, hence not const. The skill is returned as a copy and
// outlives a rebuild of the list; an empty list gives nullopt.
std::optional<skill::Skill> skillPicker::selectedSkill() {
  const std::vector<const skill::Skill*> list = listedRefs();
  if (list.empty()) return std::nullopt;
  sel = clampSel(sel, static_cast<int>(list.size()));
  return *list[sel];
}

void skillPicker::toggleSelectedSkill() {
  if (auto s = selectedSkill()) toggleSkill(s->Name);
}

bool skillPicker::skillEnabled(const std::string& name) const {
  auto it = enabled.find(name);
  return it == enabled.end() || it->second;
}

void skillPicker::toggleSkill(const std::string& name) {
  const bool now = skillEnabled(name);
  // try_emplace records the starting value on the first toggle only. For a name in neither map,
  // the first toggle stores original true and enabled false; the second sets enabled back to true,
  // and changedEnabled reports nothing.
  originalEnabled.try_emplace(name, now);
  enabled[name] = !now;
}

// Compares values rather than counting toggles: false against an original true yields name=false,
// while equal values are left out. A missing original counts as true, matching skillEnabled.
std::map<std::string, bool> skillPicker::changedEnabled() const {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : enabled) {
    auto it = originalEnabled.find(name);
    const bool was = it == originalEnabled.end() || it->second;
    if (on != was) out[name] = on;
  }
  return out;
}

// Carries pending toggles and their baselines across a rescan. Names no longer in list are
// dropped, and new ones start with both maps at the state given by disabled, so they do not show
// up as changes.
void skillPicker::syncEnabledMaps(const std::vector<skill::Skill>& list,
                                  const std::set<std::string, std::less<>>& disabled) {
  std::map<std::string, bool> nextEnabled;
  std::map<std::string, bool> nextOriginal;
  for (const skill::Skill& s : list) {
    const bool on = !disabled.contains(s.Name);
    auto e = enabled.find(s.Name);
    nextEnabled[s.Name] = e != enabled.end() ? e->second : on;
    auto o = originalEnabled.find(s.Name);
    nextOriginal[s.Name] = o != originalEnabled.end() ? o->second : on;
  }
  enabled = std::move(nextEnabled);
  originalEnabled = std::move(nextOriginal);
}

// Without diagnostics, custom roots always stay, and the others only while they hold skills.
// sourceSel indexes this reduced list: with three lines whose middle one is hidden, index 1 means
// the third line, and the middle one once diagnostics are on.
std::vector<skillRootLine> skillPicker::visibleRoots() const {
  if (showDiagnostics) return roots;
  std::vector<skillRootLine> out;
  for (const skillRootLine& l : roots) {
    if (!l.diagnostic || l.configured || l.skills > 0) out.push_back(l);
  }
  return out;
}

std::optional<skillRootLine> skillPicker::selectedRoot() {
  std::vector<skillRootLine> visible = visibleRoots();
  if (visible.empty()) return std::nullopt;
  sourceSel = clampSel(sourceSel, static_cast<int>(visible.size()));
  return visible[sourceSel];
}

std::vector<skill::Skill> skillPicker::selectedRootSkills() {
  return skillCopies(selectedRootRefs());
}

std::vector<const skill::Skill*> skillPicker::selectedRootRefs() {
  std::optional<skillRootLine> root = selectedRoot();
  if (!root) return {};
  std::vector<const skill::Skill*> out;
  // Walks the sorted list, so the rows keep its order. The pointers refer into skills and must not
  // be kept across a refresh.
  for (const skill::Skill& s : skills) {
    if (skillInRoot(*root, s)) out.push_back(&s);
  }
  return out;
}

void skillPicker::openDetail(const skill::Skill& s, std::string_view back) {
  // A copy, so the detail view does not depend on the list staying unchanged. back is the mode
  // that leaving the view returns to.
  detailSkill = s;
  detailBack = std::string(back);
  detailAction = 0;
  mode = std::string(skillModeDetail);
}

// ---- The chat's side -------------------------------------------------------------------------

void chatTUI::openSkillPicker() {
  std::shared_ptr<skill::Store> store = skillStore();
  std::vector<skill::Skill> list = ctrl ? ctrl->AllSkills() : store->List();
  // With no skills the manager does not open, and skillPick is left as it was.
  if (list.empty()) {
    notice(i18n::Current()->ListSkillsNone);
    return;
  }
  auto p = std::make_shared<skillPicker>();
  p->skills = sortedSkills(std::move(list));
  const std::set<std::string, std::less<>> disabled = disabledSkillNames();
  for (const skill::Skill& s : p->skills) {
    // Both maps start from the same value, so saving without a toggle finds no changes.
    const bool on = !disabled.contains(s.Name);
    p->enabled[s.Name] = on;
    p->originalEnabled[s.Name] = on;
  }
  p->discoveryRoots = store->Roots();
  p->roots = skillRootLines(p->discoveryRoots, p->skills);
  // Assigned last, once the list, flags and roots are complete.
  skillPick = std::move(p);
}

tui::Cmd chatTUI::handleSkillPickerKey(const tui::KeyMsg& k) {
  if (!skillPick) return {};
  // Search goes before the mode, because letters such as "s" or "r" are text there and commands in
  // the skills view.
  if (skillPick->searchActive) return handleSkillPickerSearchKey(k);
  const std::string& mode = skillPick->mode;
  if (mode == skillModeSkills) return handleSkillPickerSkillsKey(k);
  if (mode == skillModeSources) return handleSkillPickerSourcesKey(k);
  if (mode == skillModeSourceSkills) return handleSkillPickerSourceSkillsKey(k);
  if (mode == skillModeDetail) return handleSkillPickerDetailKey(k);
  if (mode == skillModeConfirmDelete) return handleSkillPickerConfirmDeleteKey(k);
  return {};
}

tui::Cmd chatTUI::handleSkillPickerSearchKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  if (name == "esc") {
    // The query is kept but stops filtering, since searchFilters needs searchActive. The full list
    // is at least as long as the filtered one, so sel remains in range, though it may now name
    // another skill.
    p.searchActive = false;
    return {};
  }
  if (name == "enter") return saveSkillPick();
  if (name == "up" || name == "k" || name == "down" || name == "j") {
    skillMoveKey(name, p.sel, p.listedCount());
    return {};
  }
  if (name == "backspace") {
    dropLastCodePoint(p.query);
  } else if (!k.text.empty()) {
    p.query += k.text;
  } else if (name.size() == 1 && name[0] >= ' ' && name[0] <= '~') {
    // Reached when the key carries no text: a name of a single printable ASCII character is taken
    // as typed, longer names add nothing.
    p.query += name;
  }
  // The query may have changed: the selection stays within the skills it lists.
  p.sel = clampSel(p.sel, p.listedCount());
  return {};
}

tui::Cmd chatTUI::handleSkillPickerSkillsKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  // The full size is the right count here, because this handler runs only while search is inactive
  // and nothing is filtered.
  if (skillMoveKey(name, p.sel, static_cast<int>(p.skills.size()))) return {};
  if (name == "space" || name == " ") {
    p.toggleSelectedSkill();
  } else if (name == "/") {
    p.searchActive = true;
    // Each search starts empty, so the whole list stays visible until the first character arrives.
    p.query.clear();
  } else if (name == "s") {
    p.mode = std::string(skillModeSources);
    p.sourceSel = 0;
    p.searchActive = false;
  } else if (name == "r") {
    rescanSkills();
  } else if (name == "right" || name == "l") {
    if (auto s = p.selectedSkill()) p.openDetail(*s, skillModeSkills);
  } else if (name == "enter") {
    return saveSkillPick();
  } else if (name == "esc") {
    // Closing this way discards the pending toggles along with the picker; enter is the key that
    // saves them. p refers to the released object from here on and must not be used.
    skillPick.reset();
  }
  return {};
}

tui::Cmd chatTUI::handleSkillPickerSourcesKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  const int visible = static_cast<int>(p.visibleRoots().size());
  if (skillMoveKey(name, p.sourceSel, visible)) return {};
  if (name == "enter" || name == "right" || name == "l") {
    if (visible > 0) {
      p.mode = std::string(skillModeSourceSkills);
      p.sourceSkillSel = 0;
    }
  } else if (name == "d") {
    p.showDiagnostics = !p.showDiagnostics;
    // The visible count taken above is stale after the switch, so it is computed again. With
    // sourceSel 4 and two lines left, the selection becomes 1.
    p.sourceSel = clampSel(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
  } else if (name == "s") {
    p.mode = std::string(skillModeSkills);
    p.sourceSel = 0;
    p.showDiagnostics = false;
  } else if (name == "r") {
    rescanSkills();
  } else if (name == "esc") {
    skillPick.reset();
  }
  return {};
}

tui::Cmd chatTUI::handleSkillPickerSourceSkillsKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  // These pointers stay valid through the handler, as none of its branches changes the skill list
  // and openDetail copies its skill.
  const std::vector<const skill::Skill*> rows = p.selectedRootRefs();
  const int n = static_cast<int>(rows.size());
  const bool valid = p.sourceSkillSel >= 0 && p.sourceSkillSel < n;
  if (skillMoveKey(name, p.sourceSkillSel, n)) {
    // moved within the rows
  } else if (name == "enter" || name == "right" || name == "l") {
    if (valid) p.openDetail(*rows[p.sourceSkillSel], skillModeSourceSkills);
  } else if (name == "space" || name == " ") {
    if (valid) p.toggleSkill(rows[p.sourceSkillSel]->Name);
  } else if (name == "esc" || name == "left" || name == "h") {
    // sourceSel is untouched, so going back lands on the root that was opened.
    p.mode = std::string(skillModeSources);
  }
  p.sourceSkillSel = clampSel(p.sourceSkillSel, n);
  return {};
}

tui::Cmd chatTUI::handleSkillPickerDetailKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  const std::vector<skillActionItem> actions = skillActionsFor(p.detailSkill);
  const int n = static_cast<int>(actions.size());
  // The actions are worked out anew for each key and may have shrunk since the last one, so the
  // index is clamped before it is used on them.
  p.detailAction = clampSel(p.detailAction, n);
  tui::Cmd cmd;
  if (name == "space" || name == " ") {
    p.toggleSkill(p.detailSkill.Name);
  } else if (skillMoveKey(name, p.detailAction, n)) {
    // moved within the actions
  } else if (name == "enter") {
    if (n > 0) {
      const skill::Skill s = p.detailSkill;
      cmd = applySkillAction(actions[p.detailAction], s);
    }
  } else if (name == "esc" || name == "left" || name == "h") {
    // Returns to whichever list opened the detail view, the skills or one source's skills.
    p.mode = p.detailBack;
    p.detailAction = 0;
  }
  if (skillPick) skillPick->detailAction = clampSel(skillPick->detailAction, n);
  return cmd;
}

tui::Cmd chatTUI::handleSkillPickerConfirmDeleteKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string name = pickerKeyName(k);
  // "y" deletes regardless of the highlighted row, while enter follows it.
  if (name == "y") {
    p.confirm = 0;
    const skill::Skill s = p.deleteSkill;
    return deleteSkillPick(s);
  }
  if (name == "n" || name == "esc") {
    p.mode = std::string(skillModeDetail);
  } else if (name == "up" || name == "down" || name == "k" || name == "j") {
    // There are only two rows, so moving in either direction flips between them.
    p.confirm = p.confirm == 0 ? 1 : 0;
  } else if (name == "enter") {
    if (p.confirm == 0) {
      const skill::Skill s = p.deleteSkill;
      return deleteSkillPick(s);
    }
    p.mode = std::string(skillModeDetail);
  }
  return {};
}

// A toggle changes only the pending flags. A delete removes nothing yet: it opens the
// confirmation, or leaves the detail view in place when the target is refused.
tui::Cmd chatTUI::applySkillAction(const skillActionItem& action, const skill::Skill& s) {
  if (!skillPick) return {};
  if (action.kind == skillActionToggle) {
    skillPick->toggleSkill(s.Name);
  } else if (action.kind == skillActionDelete) {
    // The roots are checked now, once; the confirmation shows where the removal would act.
    const skillDeleteTargetInfo t = skillDeleteTarget(s, skillPick->discoveryRoots);
    if (!skillDeleteRefused(t)) {
      skillPick->deleteSkill = s;
      skillPick->deleteTarget = t.path;
      // Starts on Cancel, so pressing enter straight away does not delete.
      skillPick->confirm = 1;
      skillPick->mode = std::string(skillModeConfirmDelete);
    }
  }
  return {};
}

bool chatTUI::skillDeleteRefused(const skillDeleteTargetInfo& t) {
  // Tested first, because a failed resolution also leaves deletable false and would otherwise be
  // reported as a built-in skill.
  if (t.err) {
    notice("skill delete: " + sanitizeOutsideLine(t.err.Message()));
    return true;
  }
  if (!t.deletable) {
    notice("skill delete: built-in skills cannot be removed");
    return true;
  }
  return false;
}

tui::Cmd chatTUI::saveSkillPick() {
  if (!skillPick) return {};
  // The differences are taken out before the reset on the next line destroys the maps they come
  // from. The picker closes whether or not there is anything to save.
  const std::map<std::string, bool> changes = skillPick->changedEnabled();
  skillPick.reset();
  if (changes.empty()) {
    notice(i18n::Current()->SkillPickerNoChanges);
    return {};
  }
  if (skillSaveEnabledChanges(changes)) return pendingModelSwitch;
  return {};
}

tui::Cmd chatTUI::deleteSkillPick(const skill::Skill& s) {
  auto backToDetail = [&] {
    if (skillPick) skillPick->mode = std::string(skillModeDetail);
    return tui::Cmd();
  };
  // The controller this would refresh is being replaced.
  if (runtimeSwitchPending()) {
    notice(i18n::Current()->RuntimeSwitchPending);
    return backToDetail();
  }
  // Resolved again: the folders may have changed while the confirmation was shown.
  std::shared_ptr<skill::Store> store = skillStore();
  const skillDeleteTargetInfo t = skillDeleteTarget(s, store->Roots());
  if (skillDeleteRefused(t)) return backToDetail();
  if (base::Error err = skill::removeResolvedTarget(t.target)) {
    notice("skill delete: " + sanitizeOutsideLine(err.Message()));
    return backToDetail();
  }
  if (skillPick) {
    // Erased before the refresh below, so syncEnabledMaps cannot carry the deleted skill's pending
    // toggle over. If another skill of the same name remains, it starts afresh from the disabled
    // set.
    skillPick->enabled.erase(s.Name);
    skillPick->originalEnabled.erase(s.Name);
    skillPick->mode = std::string(skillModeSkills);
    skillPick->detailAction = 0;
  }
  const std::string name = sanitizeOutsideLine(s.Name);
  notice(control::fillCatalogueText(i18n::Current()->SkillPickerDeletedFmt, {name}));
  // Runs after the files are gone, so that the list, root counts and selections reflect the
  // removal before the session refresh is scheduled.
  refreshSkillPickerData(*store);
  if (scheduleSkillSessionRefresh("skill delete",
                                  "deleted skill " + name + " — refreshing session"))
    return pendingModelSwitch;
  return {};
}

void chatTUI::refreshSkillPickerData(skill::Store& store) {
  // The chat's own list is updated even when no picker is open; the rest applies only to an open
  // one.
  skills = store.List();
  if (!skillPick) return;
  skillPicker& p = *skillPick;
  p.skills = sortedSkills(skills);
  p.discoveryRoots = store.Roots();
  // Needs the new skills and roots set just above, since the counts per root come from both. The
  // clamps below in turn need these lines.
  p.roots = skillRootLines(p.discoveryRoots, p.skills);
  p.syncEnabledMaps(p.skills, disabledSkillNames());
  p.sel = clampSel(p.sel, p.listedCount());
  // Settled before sourceSkillSel, whose row count depends on which root is selected.
  p.sourceSel = clampSel(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
  p.sourceSkillSel = clampSel(p.sourceSkillSel, static_cast<int>(p.selectedRootRefs().size()));
}

// Unsaved toggles survive for skills that are still found, because the refresh goes through
// syncEnabledMaps.
void chatTUI::rescanSkills() {
  refreshSkillPickerData(*skillStore());
  notice(i18n::Current()->SkillPickerRescanned);
}

}  // namespace kestovan::cli
