// The controller's management commands: slash lines that manage the runtime instead of talking
// to the model ("/mcp", "/hooks", "/model", "/skill(s)", "/memory", "/plugin(s)", "/provider",
// "/migrate", "/migration", "/reload-cmd"). The submit pipeline offers every line to
// managementNotice after the session commands; a handled line starts no turn. Every answer is
// one info notice on the controller's sink holding the result or the error; the legacy rescue
// reports through the sink itself. Nothing here fails its caller.
//
// The model and provider texts load the workspace's configuration afresh (read-only) on every
// call; the MCP texts go through the controller's MCP manager. "/reload-cmd" refuses while a
// turn runs; the other commands may run beside one, on the task that submitted the line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/submit.h"
#include "hook/config.h"

namespace kestovan::control {

class Controller;
class SessionAPI;

// The hooks of a session as "/hooks" lists them: the runner's, and the project hooks the runner
// does not run (an untrusted workspace, or one trusted after this runtime was built).
struct SessionHookList {
  std::vector<hook::ResolvedHook> active;
  std::vector<hook::ResolvedHook> skipped;
  bool trusted = false;  // the workspace is trusted now: the skipped hooks run from the next build
};
SessionHookList ListSessionHooks(SessionAPI& session);
// The line over the skipped project hooks.
std::string SkippedProjectHooksTitle(size_t count, bool trusted);
// "/hooks trust": records the trust of the session's workspace root; the answer to show.
std::string TrustSessionWorkspace(SessionAPI& session);

// "/plugin(s)" split into words (the command first): the list or the details of the installed
// plugin packages of home (a listing), or a one-line usage, unknown-subcommand or error text.
struct PluginCommandAnswer {
  std::string text;
  bool listing = false;
};
PluginCommandAnswer PluginCommandText(std::string_view home, const std::vector<std::string>& words);

class controllerManagement final : public managementCommands {
 public:
  // Holds the controller weakly: the controller owns this object.
  explicit controllerManagement(std::weak_ptr<Controller> controller)
      : controller_(std::move(controller)) {}

  bool managementNotice(std::string_view trimmed) override;

  // "/memory" with the rest of the line: its answer text. Empty: "/memory" is not handled here.
  std::function<std::string(std::string_view rest)> memoryCommand;

  // The list texts, each without a trailing line break. A configuration that fails to load gives
  // "model: " or "provider: " and the error.
  std::string modelListText();
  std::string providerListText();
  // What the user types to switch to the provider's models; nothing is switched.
  std::string providerSwitchText(std::string_view name);
  std::string skillListText();
  // The runner's hooks; project hooks the runner does not run (an untrusted workspace, or one
  // trusted after this runtime was built) are listed after them as skipped.
  std::string hookListText();
  std::string mcpListText();
  // "/hooks trust": records the workspace trust of the controller's workspace root.
  std::string hooksTrustText();

 private:
  std::weak_ptr<Controller> controller_;
};

}  // namespace kestovan::control
