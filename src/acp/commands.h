// The slash commands a session accepts, as the client's "available_commands_update" lists them:
// the controller's custom commands, its slash skills and the prompts of its MCP servers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/controller.h"

namespace kestovan::acp {

// One entry of the list. Name carries no leading slash; Hint is what the command expects after
// its name, absent when it takes nothing in particular.
struct AvailableCommand {
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::optional<std::string> Hint;  // "input": {"hint": ...}, omitted when absent

  bool operator==(const AvailableCommand&) const = default;
};
base::Json ToJson(const AvailableCommand& c);

// The commands of a controller sorted by name (bytewise), one per name: custom commands (a later
// one of a name replacing an earlier one; hidden and blank-named ones left out), then slash skills
// whose name no custom command has, then MCP prompts, which replace a command or skill of their
// name. An absent controller has none.
std::vector<AvailableCommand> availableCommandsFor(
    const std::shared_ptr<control::Controller>& ctrl);

// The "session/update" payload {"sessionUpdate": "available_commands_update",
// "availableCommands": [...]}.
base::Json availableCommandsUpdate(const std::vector<AvailableCommand>& commands);

}  // namespace kestovan::acp
