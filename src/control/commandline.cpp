/*
 * Recognises prompt lines by their prefix and turns them into notes, goal commands, rendered
 * custom commands or MCP prompt calls. The "/remember" and "/goal" parsers share one prefix
 * matcher that insists on a word boundary; the goal parser then strips leading flags and
 * classifies whatever text is left. Custom commands and MCP prompts both split the line into a
 * name and words, then take the first entry with exactly that name. No state is kept between
 * calls.
 */
#include "control/commandline.h"

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::control {

namespace {

// The text after command when line is command alone or command, a blank or a tab and more;
// none otherwise.
std::optional<std::string_view> commandLineRest(std::string_view line, std::string_view command) {
  if (!line.starts_with(command)) return std::nullopt;
  std::string_view rest = line.substr(command.size());
  // The boundary check: "/goals" leaves "s" and is refused, "/goal\tx" leaves "\tx" and passes.
  // Only a blank or a tab counts here, so a line feed straight after the command is refused too.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  return rest;
}

// The byte length of the word at the start of s (up to the first Unicode white space).
size_t commandLineWordEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(s, i, n);
    if (base::IsUnicodeSpace(cp)) break;
    // Stepping by the decoded width keeps i on a code point boundary; the loop relies on n being
    // at least 1 while i is inside s.
    i += n;
  }
  return i;
}

}  // namespace

std::optional<std::string> MemoryQuickAddNote(std::string_view line) {
  line = base::TrimUnicodeSpace(line);
  // Trimming came first, so a trailing line feed is already gone and only one between two texts
  // refuses the line.
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  // A lone "# " was trimmed to "#", so it matches neither prefix and gives none, not an empty
  // note.
  if (!line.starts_with("# ") && !line.starts_with("#\t")) return std::nullopt;
  return std::string(base::TrimUnicodeSpace(line.substr(1)));
}

std::optional<std::string> RememberCommandNote(std::string_view line) {
  auto rest = commandLineRest(base::TrimUnicodeSpace(line), "/remember");
  if (!rest) return std::nullopt;
  return std::string(base::TrimUnicodeSpace(*rest));
}

std::optional<GoalCommand> ParseGoalCommand(std::string_view line) {
  auto rest = commandLineRest(base::TrimUnicodeSpace(line), "/goal");
  if (!rest) return std::nullopt;
  LeadingGoalFlags flags = parseLeadingGoalFlags(base::TrimUnicodeSpace(*rest));
  GoalCommand cmd;
  cmd.Strict = flags.Strict;
  cmd.ResearchMode = flags.ResearchMode;
  // The whole remaining text is compared, not its first word: "stop" clears the goal, while "stop
  // the server" becomes a new one.
  const std::string word = base::ToLowerUnicode(flags.Rest);
  if (word == "off" || word == "done" || word == "stop" || word == "clear") {
    cmd.Action = GoalCommandAction::kClear;
  } else if (word.empty() || word == "status") {
    cmd.Action = GoalCommandAction::kStatus;
  } else {
    cmd.Action = GoalCommandAction::kSet;
    // Rest is stored rather than word, which keeps the user's letter case.
    cmd.Text = std::move(flags.Rest);
  }
  return cmd;
}

LeadingGoalFlags parseLeadingGoalFlags(std::string_view text) {
  LeadingGoalFlags out;
  std::string_view s = base::TrimLeftUnicodeSpace(text);
  while (!s.empty()) {
    const size_t end = commandLineWordEnd(s);
    const std::string word = base::ToLowerUnicode(s.substr(0, end));
    if (word == "--deep" || word == "--research" || word == "--auto-research") {
      out.ResearchMode = GoalResearchMode::kResearch;
    } else if (word == "--simple" || word == "--no-research") {
      out.ResearchMode = GoalResearchMode::kNoResearch;
    } else if (word == "--strict") {
      out.Strict = true;
    } else {
      // The first word that is no flag ends the scan and opens the text, so in "--strictly keep
      // --strict" the last word stays text.
      out.Rest = std::string(base::TrimUnicodeSpace(s));
      break;
    }
    s = base::TrimLeftUnicodeSpace(s.substr(end));
  }
  return out;
}

std::optional<SlashInvocation> ParseSlashInvocation(std::string_view line) {
  std::vector<std::string> words = base::UnicodeFields(line);
  if (words.empty()) return std::nullopt;
  SlashInvocation inv;
  inv.Name = std::move(words.front());
  if (inv.Name.starts_with('/')) inv.Name.erase(0, 1);
  inv.Args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return inv;
}

std::optional<std::string> RenderCustomCommand(std::span<const command::Command> commands,
                                               std::string_view line) {
  auto inv = ParseSlashInvocation(line);
  if (!inv) return std::nullopt;
  for (const command::Command& c : commands) {
    if (c.Name == inv->Name) return c.Render(inv->Args);
  }
  return std::nullopt;
}

std::map<std::string, std::string> MCPPromptArguments(const mcp::Prompt& prompt,
                                                      std::span<const std::string> words) {
  std::map<std::string, std::string> args;
  for (size_t j = 0; j < prompt.Args.size() && j < words.size(); ++j) {
    args[prompt.Args[j].name] = words[j];
  }
  return args;
}

std::optional<MCPPromptCall> FindMCPPrompt(std::span<const mcp::Prompt> prompts,
                                           std::string_view line) {
  auto inv = ParseSlashInvocation(line);
  if (!inv) return std::nullopt;
  for (const mcp::Prompt& p : prompts) {
    // The result points into the caller's prompts, which must outlive it.
    if (p.Name == inv->Name) return MCPPromptCall{&p, MCPPromptArguments(p, inv->Args)};
  }
  return std::nullopt;
}

}  // namespace kestovan::control
