// Recognisers of prompt lines before they become turns: the "#" quick memory note, "/remember",
// "/goal" with its flags, and the slash invocations of custom commands and MCP prompts.
//
//   MemoryQuickAddNote("#\tbuy milk")              // "buy milk"
//   ParseGoalCommand("/goal --strict Port it")     // {kSet, "Port it", strict, default mode}
//   RenderCustomCommand(commands, "/deploy web")   // the "deploy" body with $1 = "web"
//
// Every parser trims the line's Unicode white space first; the prefixes are case-sensitive. A
// line that is not of its kind gives std::nullopt; nothing here fails. All functions are pure.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "mcp/client.h"

namespace kestovan::control {

// How a goal decides whether the research protocol applies.
enum class GoalResearchMode {
  kDefault = 0,     // decided from the goal text
  kResearch = 1,    // always
  kNoResearch = 2,  // never
};

enum class GoalCommandAction {
  kStatus = 1,  // show the goal's status
  kSet = 2,     // set the goal to Text
  kClear = 3,   // clear the goal
};

// One "/goal" line.
struct GoalCommand {
  GoalCommandAction Action = GoalCommandAction::kStatus;
  std::string Text;  // the goal text for kSet, else ""
  bool Strict = false;
  GoalResearchMode ResearchMode = GoalResearchMode::kDefault;

  bool operator==(const GoalCommand&) const = default;
};

// The flags in front of a goal text and the text after them.
struct LeadingGoalFlags {
  bool Strict = false;
  GoalResearchMode ResearchMode = GoalResearchMode::kDefault;
  std::string Rest;  // trimmed; "" when only flags were given

  bool operator==(const LeadingGoalFlags&) const = default;
};

// The note of a one-line "# note" or "#<tab>note"; none for "#note", a bare "#" or a line that
// holds a line feed.
std::optional<std::string> MemoryQuickAddNote(std::string_view line);

// The note of "/remember <note>" ("" for a bare "/remember"); none for anything else
// ("/rememberx").
std::optional<std::string> RememberCommandNote(std::string_view line);

// A "/goal" line: "off", "done", "stop" and "clear" (any letter case) clear the goal, "" and
// "status" show it, any other text sets it. None for "/goals" and other lines.
std::optional<GoalCommand> ParseGoalCommand(std::string_view line);

// Leading words "--deep", "--research", "--auto-research" (research), "--simple",
// "--no-research" (no research) and "--strict", compared lower-cased; a later mode flag wins.
LeadingGoalFlags parseLeadingGoalFlags(std::string_view text);

// A slash line split into its name (the first word, one leading "/" removed) and the words after
// it. Words are separated by Unicode white space; quotes are not interpreted.
struct SlashInvocation {
  std::string Name;
  std::vector<std::string> Args;
};
// None for a blank line.
std::optional<SlashInvocation> ParseSlashInvocation(std::string_view line);

// The body of the first command in commands whose Name equals the line's name, rendered with the
// line's words ("$$", "$ARGUMENTS", "$N"); none when no command has that name.
std::optional<std::string> RenderCustomCommand(std::span<const command::Command> commands,
                                               std::string_view line);

// The argument map of a prompt invoked with words: the j-th declared argument gets the j-th
// word; surplus words are dropped and arguments without a word are left out.
std::map<std::string, std::string> MCPPromptArguments(const mcp::Prompt& prompt,
                                                      std::span<const std::string> words);

// The first prompt in prompts whose Name equals the line's name, with its argument map; the
// caller fetches it (prompt->Get(ctx, args)).
struct MCPPromptCall {
  const mcp::Prompt* Prompt = nullptr;
  std::map<std::string, std::string> Args;
};
std::optional<MCPPromptCall> FindMCPPrompt(std::span<const mcp::Prompt> prompts,
                                           std::string_view line);

}  // namespace kestovan::control
