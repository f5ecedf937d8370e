// The chat's plain-text views and the MCP import picker: the MCP status report, the help, hook,
// memory, output-style and plugin texts. Every view is built for a width (80 below 1) and ends
// without a line break; names, descriptions and errors from outside pass sanitizeOutsideLine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "command/command.h"
#include "config/mcpedit/import.h"
#include "control/mcpservers.h"
#include "hook/config.h"
#include "mcp/host.h"
#include "outputstyle/style.h"
#include "skill/skill.h"

namespace kestovan::memory {
struct Set;
}  // namespace kestovan::memory
namespace kestovan::control {
class SessionAPI;
}  // namespace kestovan::control

namespace kestovan::cli {

struct compItem;

// ---- MCP status ("/mcp list", mcp_status.cpp) --------------------------------------------------

// The servers of the session with their counts, prompts, resources and unusable tools, then
// every start failure.
std::string renderMCPStatus(int width, const std::vector<mcp::ServerStatus>& servers,
                            const std::vector<mcp::Prompt>& prompts,
                            const std::vector<mcp::Resource>& resources,
                            const std::vector<mcp::Failure>& failures);
// The servers that own prompts or resources but have no status, in byte order.
std::vector<std::string> extraMCPServers(
    const std::set<std::string, std::less<>>& withStatus,
    const std::map<std::string, std::vector<mcp::Prompt>, std::less<>>& prompts,
    const std::map<std::string, std::vector<mcp::Resource>, std::less<>>& resources);
// One server's line and its prompt, resource and unavailable-tool lists.
void writeMCPServer(std::string& out, int width, const mcp::ServerStatus& server,
                    const std::vector<mcp::Prompt>& prompts,
                    const std::vector<mcp::Resource>& resources);
void writeMCPFailure(std::string& out, int width, const mcp::Failure& failure);
void writeMCPPromptList(std::string& out, int width, const std::vector<mcp::Prompt>& prompts);
void writeMCPResourceList(std::string& out, int width, const std::vector<mcp::Resource>& resources);
// One list entry: the label shortened in the middle, the description (dimmed) beside it when the
// line has room for both.
void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view label,
                  std::string_view description);
// The tools whose input schema could not be used, in list order.
std::vector<mcp::ToolInfo> invalidMCPTools(const std::vector<mcp::ToolInfo>& tools);

// ---- MCP import ("/mcp import", mcp_import.cpp) ------------------------------------------------

// The checklist of another tool's MCP servers; the chat holds it in mcpImport while it is open.
struct mcpImportPicker {
  std::vector<config::MCPImportCandidate> candidates;
  int cursor = 0;
  std::vector<bool> checked;  // one per candidate
};

// The cursor on the first row, the recommended candidates ticked.
mcpImportPicker newMCPImportPicker(std::vector<config::MCPImportCandidate> candidates);

// What the deferred import reports: the controller it ran on, its counts or its error.
struct mcpImportDoneMsg {
  std::shared_ptr<control::SessionAPI> ctrl;
  control::MCPImportCounts counts;
  base::Error err;
};

// ---- Help, hooks, memory, output styles and plugins (chat_help.cpp) ----------------------------

// "/help": the built-in commands, then the custom commands, skills and MCP prompts (8 of each).
std::string renderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills,
                       const std::vector<mcp::Prompt>& prompts);
// A titled section of at most limit items (all for limit <= 0) and a more-line for the rest;
// nothing for no items.
void writeHelpItems(std::string& out, int width, std::string_view title,
                    const std::vector<compItem>& items, int limit);
std::vector<compItem> builtinHelpItems();
// Custom commands that are not hidden, with customCommandHint (complete.h) as their hints.
std::vector<compItem> customHelpItems(const std::vector<command::Command>& commands);
std::vector<compItem> skillHelpItems(const std::vector<skill::Skill>& skills);
// The description, "subagent · " before it for a skill that runs as a subagent, all after
// "plugin <name> · " for a plugin's skill. (Completion marks subagents with a glyph instead.)
std::string skillHelpHint(const skill::Skill& s);
std::vector<compItem> promptHelpItems(const std::vector<mcp::Prompt>& prompts);

// "/hooks": one line per hook with its event, scope, match column and command.
std::string renderHooks(int width, const std::vector<hook::ResolvedHook>& hooks);

// "/memory" alone: the summary of the memory set (none: no memory), each line cut to the width.
std::string renderMemory(int width, const memory::Set* set);

// The output-style list with the active style (any letter case; blank for none) marked.
std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active);

// The installed plugin packages, sorted; none when the state cannot be read.
std::vector<std::string> pluginArgNames();

}  // namespace kestovan::cli
