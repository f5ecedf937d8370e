// "/skills" and its subcommands, the skill store of the chat, the writing of enabled flags and the
// session refresh that picks skill changes up; and the text blocks the subcommands append.
#include <fmt/format.h>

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
#include "cli/cards.h"
#include "cli/chat_tui.h"
#include "cli/config_values.h"
#include "cli/render.h"
#include "cli/skill_picker.h"
#include "cli/subagent.h"
#include "cli/tokenize_args.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/load/load.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// Shown before anything is written; the refresh text below belongs to the later check, which a
// toggle reaches after its file is saved.
constexpr std::string_view kSkillBusyToggle =
    "finish or cancel active work and stop background jobs before changing skills";
constexpr std::string_view kSkillBusyRefresh =
    "finish or cancel active work and stop background jobs before refreshing skills";

}  // namespace

// ---- Text blocks -----------------------------------------------------------------------------

std::vector<skill::Skill> managementSlashSkills(const std::shared_ptr<control::SessionAPI>& ctrl) {
  // Without a controller there is nothing to ask; the callers then use the chat's own skills list
  // instead.
  if (!ctrl) return {};
  std::vector<skill::Skill> all = ctrl->AllSkills();
  std::vector<skill::Skill> slash = ctrl->SlashSkills();
  // The slash skills are appended after the full list, and VisibleSlashSkills decides what remains
  // of the joined list. Moving is fine because slash is not read again.
  all.insert(all.end(), std::make_move_iterator(slash.begin()),
             std::make_move_iterator(slash.end()));
  return skill::VisibleSlashSkills(all);
}

std::string renderSkillList(int width, const std::vector<skill::Skill>& skills,
                            const std::set<std::string, std::less<>>& disabled) {
  const int w = viewWidth(width);
  std::string out = viewHeader("skills ({})", skills.size()) + "\n";
  for (const skill::Skill& s : skills) {
    const std::string name = "/" + sanitizeOutsideLine(s.SlashName());
    const std::string scope = "(" + sanitizeOutsideLine(s.Scope) + ")";
    std::string tags;
    if (s.RunAs == skill::kRunAsSubagent) tags += "  " + accent("subagent");
    // Matched by the skill's Name, not its slash name, because disabledSkillNames collects Name.
    if (disabled.contains(s.Name)) tags += "  " + dim("disabled");
    // Columns left for the description. The 5 is the indent of two, one space before the scope and
    // two after it. With w = 80, a name of up to 18 columns, "(project)" and no tags, 80 - 18 - 9
    // - 0 - 5 leaves 48. The floor of 1 keeps a narrow window from giving a zero or negative
    // width.
    const int d =
        std::max(1, w - std::max(tui::Width(name), 18) - tui::Width(scope) - tui::Width(tags) - 5);
    out += "  " + padCodePoints(name, 18) + " " + dim(scope) + "  " +
           viewCompactText(sanitizeOutsideLine(s.Description), d) + tags + "\n";
  }
  out += "  " + dim(viewCompactText(
                    "invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>",
                    std::max(1, w - 2)));
  return std::string(trimTrailingLineFeeds(out));
}

std::string renderSkillShow(int width, bool disabled, const skill::Skill& s) {
  const int w = viewWidth(width);
  // The 7 is the width of "skill: ", so at w = 80 the name may take 73 columns.
  std::string out = viewHeader("skill: {}", viewCompactText(sanitizeOutsideLine(s.SlashName()),
                                                            std::max(1, w - 7))) +
                    "\n";
  out += "  " + dim(sanitizeOutsideLine(s.Scope));
  if (s.RunAs == skill::kRunAsSubagent) out += "  " + accent("subagent");
  out += "\n";
  if (!s.Plugin.empty()) out += "  " + dim("plugin " + sanitizeOutsideLine(s.Plugin)) + "\n";
  if (disabled) out += "  " + dim("disabled") + "\n";
  // Description, path and body are tested after trimming, so a value of blanks adds no empty row.
  if (!base::TrimSpace(s.Description).empty()) {
    out += "  " + viewCompactText(sanitizeOutsideLine(s.Description), std::max(1, w - 2)) + "\n";
  }
  if (!base::TrimSpace(s.Path).empty()) {
    out += "  " + dim(viewCompactPath(sanitizeOutsideLine(s.Path), std::max(1, w - 2))) + "\n";
  }
  // The body is cleaned as a whole text, keeping it apart from the one-line fields, and then cut;
  // preview.hidden counts the lines left out.
  const bodyPreview preview = viewBodyPreview(sanitizeOutsideText(s.Body), 80);
  if (!base::TrimSpace(preview.text).empty()) out += "\n" + viewProtectLines(preview.text, w);
  if (preview.hidden > 0) {
    // The count of hidden lines must start on its own row, whether or not the text before it ended
    // with a line feed.
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += viewMore(preview.hidden, "lines");
  }
  return std::string(trimTrailingLineFeeds(out));
}

std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots) {
  const int w = viewWidth(width);
  std::string out = viewHeader("skill paths") + "\n";
  for (const skill::Root& r : roots) {
    // Padded before the colour is added, so style codes do not count towards the 13 columns.
    const std::string status = padRight(r.Status, 13);
    // Priority counts from zero and is shown from one. The path gets what the fixed columns leave:
    // 6 for indent and number, 8 + 1 for the scope, 13 + 1 for the status, 29 together, so 51
    // columns at w = 80.
    out += fmt::format("  {:>2}. {} {} {}\n", r.Priority + 1, dim(padRight(r.Scope, 8)),
                       r.Status == skill::kPathStatusOK ? accent(status) : dim(status),
                       viewCompactPath(sanitizeOutsideLine(r.Dir), std::max(1, w - 29)));
  }
  out += "  " + dim(viewCompactText("priority: project > custom > global > builtin · configure "
                                    "[skills] paths in kestovan.toml",
                                    std::max(1, w - 2)));
  return std::string(trimTrailingLineFeeds(out));
}

// ---- The chat's side -------------------------------------------------------------------------

std::shared_ptr<skill::Store> chatTUI::skillStore() const {
  // Discovery warnings must not reach the chat's terminal.
  // Loaded afresh, so that skill folders and exclusions edited during the chat count.
  const base::Result<config::Config> loaded = config::Load();
  // A failed load does not stop the command: the store is then built with a null configuration,
  // and the load error is not shown.
  return newCLISubagentStore(loaded ? &*loaded : nullptr, [](std::string_view) {});
}

std::set<std::string, std::less<>> chatTUI::disabledSkillNames() const {
  std::set<std::string, std::less<>> out;
  if (!ctrl) return out;
  for (const skill::Skill& s : ctrl->DisabledSkills()) out.insert(s.Name);
  return out;
}

// words[0] is the command itself, words[1] the subcommand and words[2] the skill name. Only the
// subcommand is lowered, so "/skills SHOW Review" becomes "show" with the name "Review" unchanged.
void chatTUI::runSkillSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  const std::string typed = words.size() > 1 ? words[1] : "";
  const std::string sub = base::ToLowerASCII(typed);
  const std::string name = words.size() > 2 ? words[2] : "";
  if (sub.empty() || sub == "manage" || sub == "picker") {
    openSkillPicker();
  } else if (sub == "list" || sub == "ls") {
    skillList();
  } else if (sub == "show" || sub == "cat") {
    if (name.empty()) {
      notice("usage: /skills show <name>");
    } else {
      skillShow(name);
    }
  } else if (sub == "paths") {
    skillPaths();
  } else if (sub == "enable" || sub == "disable") {
    if (name.empty()) {
      notice("usage: /skills " + sub + " <name>");
    } else {
      skillSaveEnabledChanges({{name, sub == "enable"}});
    }
  } else if (sub == "new" || sub == "init") {
    if (name.empty()) {
      notice("usage: /skills new <name> [--global]");
    } else {
      // A non-empty name proves at least three words, so begin() + 3 is at most end(). The flag
      // counts only after the name.
      const bool global = std::find(words.begin() + 3, words.end(), "--global") != words.end();
      skillNew(name, global);
    }
  } else {
    const std::string shown = sanitizeOutsideLine(typed);
    std::string text = "unknown /skills subcommand " + shown;
    // The hint appears only if the typed word resolves as a skill, looked up in its original case.
    if (ctrl && ctrl->RunSkill("/" + typed)) text += " (to run it, type /" + shown + ")";
    text +=
        " — try: /skills, /skills manage, /skills show <name>, /skills enable <name>, /skills "
        "disable <name>, /skills new <name>, /skills paths";
    notice(text);
  }
}

void chatTUI::skillList() {
  std::vector<skill::Skill> list = ctrl ? managementSlashSkills(ctrl) : skills;
  if (list.empty()) {
    notice(
        "no skills found. Add SKILL.md / <name>.md under .kestovan/skills (project) or "
        "~/.kestovan/skills (global); .agents/.agent/.claude skills dirs also work. Invoke with "
        "/<name> or run_skill.");
    return;
  }
  appendTranscriptBlock(renderSkillList(width, sortedSkills(std::move(list)), disabledSkillNames()),
                        transcriptSource{});
}

void chatTUI::skillShow(std::string_view name) {
  const std::vector<skill::Skill> list = ctrl ? managementSlashSkills(ctrl) : skills;
  const std::string_view slash = name.starts_with('/') ? name.substr(1) : name;
  // Two spellings match: the exact Name, or the slash name with or without one leading slash. The
  // comparison is case-sensitive and the first match wins.
  auto it = std::find_if(list.begin(), list.end(), [&](const skill::Skill& s) {
    return s.Name == name || s.SlashName() == slash;
  });
  if (it == list.end()) {
    notice("unknown skill: " + sanitizeOutsideLine(name));
    return;
  }
  // Without a controller the enabled state is unknown, and the skill is shown without the disabled
  // mark.
  const bool disabled = ctrl && !ctrl->SkillEnabled(it->Name);
  appendTranscriptBlock(renderSkillShow(width, disabled, *it), transcriptSource{});
}

void chatTUI::skillPaths() {
  // The temporary store lives until the end of this statement, so the roots stay valid while they
  // are rendered.
  appendTranscriptBlock(renderSkillPaths(width, skillStore()->Roots()), transcriptSource{});
}

void chatTUI::skillNew(std::string_view name, bool global) {
  std::shared_ptr<skill::Store> store = skillStore();
  // Project scope needs a store that has one; otherwise the skill is created globally even without
  // the flag.
  const std::string scope(global || !store->HasProjectScope() ? skill::kScopeGlobal
                                                              : skill::kScopeProject);
  auto path = store->Create(name, scope);
  if (!path) {
    notice("skill new: " + sanitizeOutsideLine(path.error().Message()));
    return;
  }
  // Creating a skill does not refresh the running session, so the notice has to say how to load
  // it.
  notice(fmt::format("created skill {} at {} — edit it, then /new (or restart) to pick it up",
                     sanitizeOutsideLine(base::Quote(name)), sanitizeOutsideLine(*path)));
}

// Checks that a change is possible, resolves the names, edits the user configuration and then
// schedules the session refresh. True means the refresh was scheduled. False does not prove the
// file is unchanged, since the refresh can still be refused after the save.
bool chatTUI::skillSaveEnabledChanges(const std::map<std::string, bool>& changes) {
  if (changes.empty()) return false;
  if (!ctrl || !buildController) {
    notice("skill toggle unavailable in this session");
    return false;
  }
  // Asked before the edit, so that busy work stops the toggle while the file is still untouched.
  if (!runtimeSettingChangeReady(kSkillBusyToggle)) return false;
  // Key → the skill's own name: plain names by their key, slash names as they are.
  std::map<std::string, std::string> index;
  for (const skill::Skill& s : ctrl->AllSkills()) {
    if (std::string key = config::SkillNameKey(s.Name); !key.empty()) index[key] = s.Name;
  }
  // Entered second, so a slash name replaces a plain key of the same spelling.
  for (const skill::Skill& s : ctrl->SlashSkills()) index[s.SlashName()] = s.Name;

  const std::string path = paths::UserConfigPath();
  if (path.empty()) {
    notice("skill toggle: cannot resolve user config path");
    return false;
  }
  // The changes walk in name order (the map's), so the first unknown name is always the same.
  bool refused = false;
  base::Error err = editUserConfigFile(
      path,
      [&](config::Config& cfg) -> base::Error {
        for (const auto& [name, on] : changes) {
          const std::string verb = on ? "enable" : "disable";
          std::string key = config::SkillNameKey(name);
          // A name without a plain key is looked up as a slash name: blanks are trimmed and one
          // leading slash removed, so " /a:b " is sought as "a:b".
          if (key.empty()) {
            std::string_view t = base::TrimSpace(name);
            if (t.starts_with('/')) t.remove_prefix(1);
            key = std::string(t);
          }
          auto it = index.find(key);
          if (it == index.end()) {
            return base::NewError("skill " + verb +
                                  ": unknown skill: " + sanitizeOutsideLine(name));
          }
          // The setter gets the skill's own name from the index, not the spelling the user typed.
          if (base::Error e = config::SetSkillEnabled(cfg, it->second, on)) {
            return base::NewError("skill " + verb + ": " + sanitizeOutsideLine(e.Message()));
          }
        }
        return {};
      },
      &refused);
  if (err) {
    // Errors from the callback already carry their label and have their outside text cleaned, so
    // they are shown as they are; other failures get both here.
    notice(refused ? err.Message() : "skill toggle: " + sanitizeOutsideLine(err.Message()));
    return false;
  }
  std::string message;
  // A single change is named in the message, several are only counted. The empty map was turned
  // away at the start, so begin() is valid.
  if (changes.size() == 1) {
    const auto& [name, on] = *changes.begin();
    message = std::string(on ? "enabled" : "disabled") + " skill " + sanitizeOutsideLine(name) +
              " — refreshing session";
  } else {
    message = fmt::format("updated {} skills — refreshing session", changes.size());
  }
  return scheduleSkillSessionRefresh("skill toggle", message);
}

bool chatTUI::scheduleSkillSessionRefresh(std::string_view label, std::string_view message) {
  if (!buildController) {
    notice("skill refresh unavailable in this session");
    return false;
  }
  // The state is checked again here, just before the rebuild is scheduled. A missing controller
  // ends the call without a notice.
  if (!ctrl || !runtimeSettingChangeReady(kSkillBusyRefresh)) return false;
  // The switch's own notices: the build error alone, and ModelSwitchedFmt with the new label.
  return static_cast<bool>(scheduleControllerRebuild(label, "", "", message));
}

}  // namespace kestovan::cli
