// The composer's catalogue: the slash commands the active tab's session understands, the
// completion of a command's arguments, and the capability views gathered into one record. Each
// takes the active tab's controller under mu (shared) and calls it after releasing the lock.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "command/command.h"
#include "control/completion.h"
#include "control/controller.h"
#include "control/memorycmd.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/tab.h"
#include "desktop/views.h"
#include "i18n/i18n.h"
#include "mcp/host.h"
#include "paths/locations.h"
#include "pluginpkg/describe.h"
#include "remote/protocol/records_host.h"
#include "skill/skill.h"

namespace kestovan::desktop {

// Name, description and kind are written even when empty; hint, group, plugin and color appear
// only when they hold text, so a reader takes a missing key as "not set".
base::Json ToJson(const CommandInfo& c) {
  base::Json j = base::Json::object();
  j["name"] = c.Name;
  j["description"] = c.Description;
  if (!c.Hint.empty()) j["hint"] = c.Hint;
  j["kind"] = c.Kind;
  if (!c.Group.empty()) j["group"] = c.Group;
  if (!c.Plugin.empty()) j["plugin"] = c.Plugin;
  if (!c.Color.empty()) j["color"] = c.Color;
  return j;
}

base::Json ToJson(const SlashArgItem& i) {
  return base::Json{
      {"label", i.Label}, {"insert", i.Insert}, {"hint", i.Hint}, {"descend", i.Descend}};
}

// The list starts as an explicit array, so a result without items is written as [] and not as
// null.
base::Json ToJson(const SlashArgsResult& r) {
  base::Json items = base::Json::array();
  for (const auto& i : r.Items) items.push_back(ToJson(i));
  return base::Json{{"items", std::move(items)}, {"from", r.From}};
}

base::Json ToJson(const CapabilitiesView& v) {
  return base::Json{{"servers", v.Servers},
                    {"skills", v.Skills},
                    {"skillRoots", v.SkillRoots},
                    {"plugins", v.Plugins}};
}

namespace {

// The session commands every tab has, in the composer's order.
const std::vector<CommandInfo>& builtinCommandRows() {
  // Built on the first call and shared afterwards; C++ runs this initialiser once even when
  // several threads arrive together. The rows stay const, so a caller that wants to add to them
  // works on a copy.
  static const std::vector<CommandInfo> rows = [] {
    // The descriptions are the command texts the terminal chat lists too (in English).
    using M = i18n::Messages;
    struct row {
      const char* name;
      // A pointer to a member of Messages: the table names which text a row uses, and the text
      // itself is read from one message set further down.
      std::string_view M::*description;
      const char* group;
    };
    // The order here is the order in the composer. The tests compare these sixteen rows with a
    // golden file and count on sixteen to find where the later rows begin, so a row added or moved
    // here needs both updated.
    const row all[] = {
        {"new", &M::CmdNew, "actions"},
        {"clear", &M::CmdClear, "actions"},
        {"compact", &M::CmdCompact, "actions"},
        {"model", &M::CmdModel, "actions"},
        {"provider", &M::CmdProvider, "management"},
        {"effort", &M::CmdEffort, "actions"},
        {"memory", &M::CmdMemory, "management"},
        {"migrate", &M::CmdMigrate, "management"},
        {"goal", &M::CmdGoal, "actions"},
        {"remember", &M::CmdRemember, "management"},
        {"mcp", &M::CmdMcp, "integrations"},
        {"hooks", &M::CmdHooks, "management"},
        {"plugins", &M::CmdPlugins, "integrations"},
        {"theme", &M::CmdTheme, "management"},
        {"skill", &M::CmdSkill, "skills"},
        {"reload-cmd", &M::CmdReloadCmd, "management"},
    };
    const M& en = i18n::English();
    std::vector<CommandInfo> out;
    for (const row& r : all) {
      out.push_back({.Name = r.name,
                     .Description = std::string(en.*r.description),
                     .Kind = "builtin",
                     .Group = r.group});
    }
    return out;
  }();
  return rows;
}

}  // namespace

// Puts the built-in rows first, then adds either the remote session's entries or those of the
// local controller, never both. Names are not compared: a skill and a custom command that are both
// called "review" give two rows, told apart by their kind.
std::vector<CommandInfo> App::Commands() {
  std::vector<CommandInfo> out = builtinCommandRows();
  // While a remote workspace is connected, the remote session's skills and commands.
  if (std::optional<remote::protocol::SessionCatalogResult> remote = workbenchSessionCatalog()) {
    for (const auto& s : remote->Skills) {
      out.push_back(
          {.Name = s.Name, .Description = s.Description, .Kind = "skill", .Group = "skills"});
    }
    for (const auto& c : remote->Commands) {
      // The remote catalogue lists all its commands together, so the prefix of the name decides:
      // "mcp__docs" becomes kind "mcp" in the group "integrations", while "fix" becomes "custom"
      // in "skills".
      const bool mcp = c.Name.starts_with("mcp__");
      out.push_back({.Name = c.Name,
                     .Description = c.Description,
                     .Kind = mcp ? "mcp" : "custom",
                     .Group = mcp ? "integrations" : "skills"});
    }
    return out;
  }
  // The shared pointer keeps the controller alive through the calls below, even if the tab lets go
  // of it meanwhile.
  std::shared_ptr<control::SessionAPI> ctrl = activeCtrl();
  if (!ctrl) return out;
  for (const skill::Skill& s : ctrl->SlashSkills()) {
    const bool subagent = s.RunAs == skill::kRunAsSubagent;
    // SlashName() gives the name to be typed, which can differ from the skill's own: a skill
    // "deploy" of the plugin "ops" is listed as "ops:deploy".
    out.push_back({.Name = s.SlashName(),
                   .Description = s.Description,
                   .Kind = subagent ? "subagent" : "skill",
                   .Group = subagent ? "subagents" : "skills",
                   .Plugin = s.Plugin,
                   .Color = s.Color});
  }
  for (const command::Command& c : ctrl->Commands()) {
    // A hidden command, such as an alias, gets no row.
    if (c.Hidden) continue;
    out.push_back({.Name = c.Name,
                   .Description = c.Description,
                   .Hint = c.ArgHint,
                   .Kind = "custom",
                   .Group = "skills",
                   .Plugin = c.Plugin});
  }
  // A session may have no MCP host; then no prompts are added.
  if (std::shared_ptr<mcp::Host> host = ctrl->Host()) {
    for (const mcp::Prompt& p : host->Prompts()) {
      out.push_back(
          {.Name = p.Name, .Description = p.Description, .Kind = "mcp", .Group = "integrations"});
    }
  }
  return out;
}

// Gathers what the completion may offer (skills, servers, models, plugins, memory) into one
// SlashArgData and leaves the matching against the typed text to control::SlashArgItems. Nothing
// is kept between calls, so each one collects the data afresh.
SlashArgsResult App::SlashArgs(std::string_view input) {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string model;
  {
    // Controller and model are read under one hold, so both belong to the same tab. The block ends
    // before the first controller call, which keeps mu free during the slower work below.
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked()) {
      ctrl = tab->Ctrl;
      model = tab->model;
    }
  }
  if (!ctrl) return {};
  control::SlashArgData data;
  data.Skills = ctrl->Skills();
  data.DisabledSkills = ctrl->DisabledSkills();
  if (std::shared_ptr<mcp::Host> host = ctrl->Host()) data.MCPServers = host->ServerNames();
  data.ConfiguredMCP = ctrl->ConfiguredMCPNames();
  data.DisconnectedMCP = ctrl->DisconnectedMCPNames();
  std::set<std::string, std::less<>> providers;
  for (const ModelInfo& m : ModelsForTab("")) {
    data.Models.push_back(m.Ref);
    // insert().second is true only for a name not seen before, so providers keep the order of
    // their first model: models of a, b, a give the providers a, b. Models without a provider add
    // nothing.
    if (!m.Provider.empty() && providers.insert(m.Provider).second) {
      data.Providers.push_back(m.Provider);
    }
    if (m.Current) data.CurrentProvider = m.Provider;
  }
  // The model comes from the tab as read above, while the current provider comes from the model
  // list's own Current flag.
  data.CurrentModel = model;
  // When the installed plugins can't be read, the list stays empty and the other completions still
  // work.
  if (auto names = pluginpkg::InstalledNames(paths::KestovanHomeDir())) data.Plugins = *names;
  // The raw pointer is used within this statement only, while the pointer returned by Memory()
  // still exists.
  control::MemoryCompletion memory = control::MemoryCompletionData(ctrl->Memory().get());
  data.MemoryRefs = std::move(memory.Refs);
  data.MemoryArchives = std::move(memory.Archives);
  control::SlashCompletion completion = control::SlashArgItems(input, data);
  SlashArgsResult out;
  // The position in the input from which a chosen item replaces the text: for "/mcp connect g" it
  // is 13, the index of the "g".
  out.From = static_cast<int64_t>(completion.ReplaceOffset);
  for (control::SlashItem& i : completion.Items) {
    out.Items.push_back({.Label = std::move(i.Label),
                         .Insert = std::move(i.Insert),
                         .Hint = std::move(i.Hint),
                         .Descend = i.Descend});
  }
  return out;
}

namespace {

// A list from a capability view; anything but a list is an empty one.
base::Json listOr(const base::Json& v) { return v.is_array() ? v : base::Json::array(); }

}  // namespace

// Gathers the servers, the skills and the plugins for one answer. Each part is asked for anew, so
// the record shows the state at the time of the call.
CapabilitiesView App::Capabilities() {
  CapabilitiesView out;
  out.Servers = MCPServers();
  // The skills view is converted once and split into its two lists, so both come from the same
  // reading.
  const base::Json skills = ToJson(SkillsSettings());
  out.Skills = skills["skills"];
  out.SkillRoots = skills["skillRoots"];
  // A local copy of the pointer keeps the views object alive during the call, even if the member
  // is replaced.
  std::shared_ptr<capabilityViews> views = capabilities;
  // Installed views take the place of the app's own plugin list. Their answer passes through
  // listOr, so an object such as {} becomes [] and the page still gets a list.
  out.Plugins = views ? listOr(views->Plugins()) : ToJson(Plugins());
  return out;
}

base::Error App::RevealPath(std::string_view path) {
  // Only the ends are trimmed: " /a b\n" becomes "/a b", and a path of blanks counts as no path.
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return ErrInvalidArgument;
  // Any path, not only the workspace's; relative to the working folder when that can be read.
  std::error_code ec;
  // The overload with an error code reports a failure through ec where the other would throw. The
  // path need not exist; "rel/x" is simply placed under the current folder. On failure the trimmed
  // text is passed on as it is.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  return revealPath(ec ? std::string(trimmed) : abs.string());
}

// The handlers capture this, so the app has to outlive any call the bridge makes to them.
void App::bindCatalogueOperations(Bridge& bridge) {
  bridge.Bind("Commands", [this] {
    base::Json out = base::Json::array();
    for (const CommandInfo& c : Commands()) out.push_back(ToJson(c));
    return out;
  });
  bridge.Bind("SlashArgs", [this](const std::string& input) { return SlashArgs(input); });
  bridge.Bind("Capabilities", [this] { return Capabilities(); });
}

}  // namespace kestovan::desktop
