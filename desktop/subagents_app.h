// Subagent profiles from the settings page: the form's record, the two scopes the page manages,
// and the tool registry of a try run (a one-off, read-only subagent run of a profile that is not
// saved yet). The bound operations live on App (app.h, "subagent profiles").
//
// Profile files are skills with runAs "subagent" and invocation "manual"; they are written through
// the active tab's controller and rendered by skill::RenderSkillFile.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::config {
struct Config;
}
namespace kestovan::tool {
class Registry;
}

namespace kestovan::desktop {

// The record the page sends for a profile; every key is always present on the wire.
struct SubagentProfileInput {
  std::string Name;                       // "name" (create)
  std::string Description;                // "description", required
  std::string SystemPrompt;               // "systemPrompt", required: the file's body
  std::string Color;                      // "color"
  std::string Model;                      // "model"; empty: the default
  std::string Effort;                     // "effort"; empty: the default
  std::vector<std::string> AllowedTools;  // "allowedTools"
  bool ReadOnly = false;                  // "readOnly"
  std::string Scope;                      // "scope": "global" or "project" (create)

  bool operator==(const SubagentProfileInput&) const = default;
};

// Every key, in the order above.
base::Json ToJson(const SubagentProfileInput& in);
// Unknown keys are ignored, a missing key or null leaves the member empty; a value of the wrong
// type is refused ("subagent profile input: \"<key>\" must be ...").
base::Result<SubagentProfileInput> SubagentProfileInputFromJson(const base::Json& j);

// The scope of a new profile: blank means "global"; otherwise editableSubagentProfileScope.
base::Result<std::string> createSubagentProfileScope(std::string_view scope);
// "global" or "project" after trimming (letter case matters); anything else: "unsupported
// subagent profile scope %q — manage custom-path skills from the Skills page".
base::Result<std::string> editableSubagentProfileScope(std::string_view scope);

// The tools of a try run for root under cfg: the runtime's built-in workspace tools with the
// runtime's confinement (write roots, forbidden read roots, the bash sandbox, the shell time-out,
// the search program, the proxy), cut down to the read-only subagent set of allowed at depth 1 of
// 1 without a capability runtime: read-only tools only, the shell wrapped read-only, no MCP tools
// and nothing that starts another subagent.
// The shell is resolved as the runtime resolves it; a probe of a candidate bash ends with ctx.
std::shared_ptr<tool::Registry> trySubagentToolRegistry(const base::Context& ctx,
                                                        const config::Config& cfg,
                                                        std::string_view root,
                                                        const std::vector<std::string>& allowed);

}  // namespace kestovan::desktop
