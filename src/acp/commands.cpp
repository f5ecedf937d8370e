// The session's slash commands: the available-commands update and the expansion of a prompt
// that begins with "/".
#include "acp/commands.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/service.h"
#include "acp/sink.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "command/command.h"
#include "control/controller.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "skill/skill.h"

namespace kestovan::acp {

base::Json ToJson(const AvailableCommand& c) {
  base::Json v = base::Json::object();
  v["name"] = c.Name;
  v["description"] = c.Description;
  if (c.Hint) v["input"] = {{"hint", *c.Hint}};
  return v;
}

std::vector<AvailableCommand> availableCommandsFor(
    const std::shared_ptr<control::Controller>& ctrl) {
  if (!ctrl) return {};
  // Keyed by name; the map's order is the bytewise order of the names.
  std::map<std::string, AvailableCommand, std::less<>> byName;
  std::set<std::string, std::less<>> commandNames;

  for (const command::Command& c : ctrl->Commands()) {
    std::string name = trimText(c.Name);
    if (c.Hidden || name.empty()) continue;
    AvailableCommand entry{.Name = name, .Description = trimText(c.Description), .Hint = {}};
    if (entry.Description.empty()) entry.Description = "Run the " + name + " command";
    if (std::string hint = trimText(c.ArgHint); !hint.empty()) entry.Hint = std::move(hint);
    commandNames.insert(name);
    byName[name] = std::move(entry);
  }

  for (const skill::Skill& s : ctrl->SlashSkills()) {
    std::string name = trimText(s.SlashName());
    if (name.empty() || commandNames.contains(name)) continue;
    AvailableCommand entry{
        .Name = name, .Description = trimText(s.Description), .Hint = "instructions"};
    if (entry.Description.empty()) entry.Description = "Run the " + name + " skill";
    byName[name] = std::move(entry);
  }

  if (std::shared_ptr<mcp::Host> host = ctrl->Host()) {
    for (const mcp::Prompt& p : host->Prompts()) {
      std::string name = trimText(p.Name);
      if (name.empty()) continue;
      AvailableCommand entry{.Name = name, .Description = trimText(p.Description), .Hint = {}};
      if (entry.Description.empty()) entry.Description = "Run the " + name + " MCP prompt";
      if (!p.Args.empty()) entry.Hint = "arguments";
      byName[name] = std::move(entry);
    }
  }

  std::vector<AvailableCommand> out;
  out.reserve(byName.size());
  for (auto& [name, entry] : byName) out.push_back(std::move(entry));
  return out;
}

base::Json availableCommandsUpdate(const std::vector<AvailableCommand>& commands) {
  base::Json list = base::Json::array();
  for (const AvailableCommand& c : commands) list.push_back(ToJson(c));
  base::Json update = base::Json::object();
  update["sessionUpdate"] = "available_commands_update";
  update["availableCommands"] = std::move(list);
  return update;
}

void service::sendAvailableCommands(std::string_view id) {
  std::shared_ptr<acpSession> s = session(id);
  if (!s) return;
  std::lock_guard order(s->commandsMu);
  std::shared_ptr<acpController> ctrl;
  std::shared_ptr<updateSink> sink;
  {
    std::lock_guard lock(s->mu);
    ctrl = s->ctrl;
    sink = s->sink;
  }
  if (!ctrl || !sink) return;
  std::vector<AvailableCommand> commands = availableCommandsFor(ctrl);
  if (commands.empty()) return;
  sink->sendUpdate(availableCommandsUpdate(commands));
}

std::string service::resolveSlashPrompt(const base::Context& ctx,
                                        const std::shared_ptr<acpSession>& s, std::string text) {
  if (!s) return text;
  const std::string trimmed = trimText(text);
  if (!trimmed.starts_with('/')) return text;
  std::shared_ptr<acpController> ctrl = s->currentCtrl();
  if (!ctrl) return text;
  if (std::optional<std::string> rendered = ctrl->CustomCommand(trimmed)) return *rendered;
  if (std::optional<std::string> rendered = ctrl->RunSkill(trimmed)) return *rendered;
  auto prompt = ctrl->MCPPrompt(ctx, trimmed);
  if (!prompt) {
    // The turn runs with the text as sent; the editor learns nothing from here.
    base::log::Warn("acp: fetch MCP prompt", {{"err", prompt.error()}});
    return text;
  }
  if (*prompt) return **prompt;
  return text;
}

}  // namespace kestovan::acp
