// The controller's read-only views of its agent, the balance query, custom slash commands with
// the slash-command tool, and the skills with their enabled state and files.
#include "control/accessors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/unicode.h"
#include "billing/balance.h"
#include "command/command.h"
#include "config/accessors.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "config/mcp/commands.h"
#include "config/pricing/presets.h"
#include "control/controller.h"
#include "paths/locations.h"
#include "skill/invocation.h"
#include "tool/registry.h"

namespace kestovan::control {

namespace {

// The time limit of one balance query.
constexpr base::Duration kAccessorBalanceTimeout = std::chrono::seconds(12);

// The result of creating, updating and deleting alike when the skill set offers no writable store.
const base::Error ErrAccessorNoSkillStore =
    base::NewError("no writable skill store in this session");

}  // namespace

base::Json ToJson(const ToolResultData& d) {
  base::Json j = base::Json::object();
  j["args"] = d.Args;
  j["output"] = d.Output;
  return j;
}

std::optional<ToolResultData> findToolResult(const std::vector<provider::Message>& msgs,
                                             std::string_view id) {
  // i is one more than the index of the message, so 0 can stand for "not found" without an
  // unsigned index going below zero. With the match at index 1 of three messages, i stops at 2.
  size_t i = msgs.size();
  while (i > 0 && !(msgs[i - 1].Role == "tool" && msgs[i - 1].ToolCallID == id)) i--;
  if (i == 0) return std::nullopt;
  ToolResultData out{.Args = "", .Output = msgs[i - 1].Content};
  // Walks back from the tool message, so when an id was used twice the nearest call wins. Args
  // stays empty if no earlier assistant message holds the id.
  for (size_t j = i; j > 0; j--) {
    const provider::Message& m = msgs[j - 1];
    if (m.Role != "assistant") continue;
    auto call = std::find_if(m.ToolCalls.begin(), m.ToolCalls.end(),
                             [&](const provider::ToolCall& c) { return c.ID == id; });
    if (call != m.ToolCalls.end()) {
      out.Args = call->Arguments;
      break;
    }
  }
  return out;
}

// ---- Views of the agent ---------------------------------------------------------------------

provider::SharedMessages Controller::History() {
  return executor_ ? executor_->Session()->Snapshot() : provider::SharedMessages();
}

double Controller::CompactRatio() { return executor_ ? executor_->CompactRatio() : 0; }

std::pair<int64_t, int64_t> Controller::SessionCache() {
  return executor_ ? executor_->SessionCache() : std::pair<int64_t, int64_t>{0, 0};
}

std::optional<ToolResultData> Controller::ToolResult(std::string_view id) {
  if (!executor_) return std::nullopt;
  // The snapshot shares the session's list: nothing is copied but the one result.
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  // msgs keeps the list alive during the search, and the result holds its own strings.
  return findToolResult(msgs.get(), id);
}

std::shared_ptr<agent::Agent> Controller::Executor() { return executor_; }

std::shared_ptr<hook::Runner> Controller::HookRunner() { return hooks_; }

base::Result<std::optional<billing::Balance>> Controller::Balance(const base::Context& ctx) {
  // No URL is a success without a value, which callers can tell apart from a failed query.
  if (base::TrimUnicodeSpace(balance_url_).empty()) return std::nullopt;
  // The limit is laid over the caller's context, so the query ends at whichever comes first.
  auto [limited, cancel] = base::WithTimeout(ctx, kAccessorBalanceTimeout);
  auto got = billing::FetchWithClient(limited, balance_client_, balance_url_, balance_key_);
  cancel();
  return got;
}

// ---- Custom commands ------------------------------------------------------------------------

std::shared_ptr<const std::vector<command::Command>> Controller::commandList() {
  // The lock covers only the copy of the pointer. The list itself is const and is never changed in
  // place, so a reader can go on using an old one after a reload.
  std::lock_guard lock(commands_mu_);
  return commands_;
}

std::vector<command::Command> Controller::Commands() { return *commandList(); }

base::Error Controller::ReloadCommands(const base::Context& ctx) {
  // Checked before anything is touched: a finished context leaves both the list and the tool as
  // they were. It is not checked again later on.
  if (base::Error err = ctx.Err()) return err;
  std::vector<command::Root> roots;
  for (const config::CommandRoot& r : config::CommandRootsForRoot(workspace_root_)) {
    roots.push_back(command::Root{.Path = r.Path, .Plugin = r.Plugin});
  }
  command::LoadResult loaded = command::LoadRoots(roots);

  // Skills first, so that a command of the same name replaces the skill in the tool.
  std::vector<command::SlashEntry> entries;
  // The render functions hold this pointer by value, so the skill set lives as long as any entry
  // made from it.
  const std::shared_ptr<skillSet> skills = skills_;
  for (const skill::Skill& s : skills->slashList()) {
    entries.push_back(
        command::SlashEntry{.Name = s.SlashName(),
                            .Description = s.Description,
                            .ArgHint = "",
                            .Render = [skills, s](const std::vector<std::string>& args) {
                              // The arguments are joined with single spaces, so the skill sees
                              // {"src", "pkg"} as "src pkg" whatever the spacing was.
                              return skills->render(s, fmt::format("{}", fmt::join(args, " ")));
                            }});
  }
  for (const command::Command& cmd : loaded.commands) {
    // Hidden commands get no entry in the tool but stay in the stored list, which takes all loaded
    // commands.
    if (cmd.Hidden) continue;
    entries.push_back(command::SlashEntry{
        .Name = cmd.Name,
        .Description = cmd.Description,
        .ArgHint = cmd.ArgHint,
        .Render = [cmd](const std::vector<std::string>& args) { return cmd.Render(args); }});
  }
  // Only the tool needs an agent; without one the command list is still replaced.
  if (executor_) {
    if (std::shared_ptr<tool::Registry> tools = executor_->Tools()) {
      tools->Add(command::NewSlashCommandTool(entries));
    }
  }
  // Moves the commands out of loaded, so it has to come after the entries are built from them.
  auto list = std::make_shared<const std::vector<command::Command>>(std::move(loaded.commands));
  {
    std::lock_guard lock(commands_mu_);
    // After the swap, list holds the old commands. It is released outside the inner block, so
    // freeing them does not keep readers waiting for the lock.
    commands_.swap(list);
  }
  // A load error is returned after the new list is in place, so an error here does not mean that
  // nothing changed.
  return loaded.err;
}

// ---- Skills ---------------------------------------------------------------------------------

std::vector<skill::Skill> Controller::Skills() { return skills_->list(); }

std::vector<skill::Skill> Controller::SlashSkills() { return skills_->slashList(); }

std::vector<skill::Skill> Controller::AllSkills() { return skills_->allList(); }

std::vector<skill::Skill> Controller::DisabledSkills() {
  // Loaded anew on each call, so a change saved by SetSkillEnabled shows at once.
  auto cfg = config::Load();
  // A configuration that cannot be loaded disables nothing; SkillEnabled answers true in the same
  // case.
  if (!cfg) return {};
  std::vector<skill::Skill> out;
  // AllSkills returns a list of its own, so its elements can be moved out.
  for (skill::Skill& s : AllSkills()) {
    if (config::IsSkillDisabled(&*cfg, s.Name)) out.push_back(std::move(s));
  }
  return out;
}

bool Controller::SkillEnabled(std::string_view name) {
  auto cfg = config::Load();
  if (!cfg) return true;
  return !config::IsSkillDisabled(&*cfg, name);
}

base::Error Controller::SetSkillEnabled(std::string_view name, bool enabled) {
  // An invalid name has no key, and matches no skill.
  const std::string key = config::SkillNameKey(name);
  std::optional<skill::Skill> found;
  if (!key.empty()) {
    for (skill::Skill& s : AllSkills()) {
      // Both sides are compared as keys, so a spelling that differs only in letter case or outer
      // spaces still finds the skill.
      if (config::SkillNameKey(s.Name) == key) {
        found = std::move(s);
        break;
      }
    }
  }
  if (!found) return base::Errorf("unknown skill: {}", name);

  const base::Context ctx = base::Background();
  // Held from before the load until the save has returned. Otherwise another edit under the same
  // lock could fall in between, and this save would overwrite it.
  auto lock = config::LockUserConfigEdits(ctx);
  if (!lock) return lock.error();
  const std::string path = paths::UserConfigPath();
  // A file that fails to load gives defaults carrying the failure, which the save refuses.
  config::Config cfg = config::LoadForEditWithoutCredentials(path);
  // Passes the skill's own spelling rather than the caller's. Only the user file changes; the
  // skill set of the running session is not touched.
  if (base::Error err = config::SetSkillEnabled(cfg, found->Name, enabled)) return err;
  return config::SaveTo(ctx, &cfg, path);
}

base::Result<std::string> Controller::CreateSkill(std::string_view name, const skill::Scope& scope,
                                                  std::string_view content) {
  std::shared_ptr<skill::Store> store = skills_->writableStore();
  if (!store) return base::Fail(ErrAccessorNoSkillStore);
  return store->CreateWithContent(name, scope, content);
}

base::Error Controller::UpdateSkill(std::string_view name, const skill::Scope& scope,
                                    std::string_view content) {
  std::shared_ptr<skill::Store> store = skills_->writableStore();
  if (!store) return ErrAccessorNoSkillStore;
  return store->UpdateContent(name, scope, content);
}

base::Error Controller::DeleteSkill(std::string_view name, const skill::Scope& scope) {
  std::shared_ptr<skill::Store> store = skills_->writableStore();
  if (!store) return ErrAccessorNoSkillStore;
  return store->Delete(name, scope);
}

// ---- Image input and the workspace lease --------------------------------------------------------

bool Controller::ImageInputEnabled() {
  // An empty workspace root stands for the current folder. Any failure on the way, from the load
  // to an unknown model, answers false.
  auto cfg = config::LoadForRootReadOnly(workspace_root_.empty() ? "." : workspace_root_);
  if (!cfg) return false;
  std::string ref = model_ref_;
  // The session's own model goes first; the configured default is used only when that is blank.
  if (base::TrimSpace(ref).empty()) ref = cfg->default_model;
  if (base::TrimSpace(ref).empty()) return false;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg, ref);
  return entry && config::EffectiveVision(&*entry);
}

workspacelease::State Controller::WorkspaceLeaseState() {
  // Without a lease the state is a default one, not an error.
  return workspace_lease_ ? workspace_lease_.State() : workspacelease::State{};
}

}  // namespace kestovan::control
