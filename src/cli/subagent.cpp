// The "subagent" command's routing, its shared pieces, the listing and the one-shot run (see
// subagent.h); creating, editing and deleting profiles live in subagent_profiles.cpp.
#include "cli/subagent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "agent/profiles.h"
#include "base/format.h"
#include "boot/ondemand_skills.h"
#include "boot/stage_prompt.h"
#include "cli/cards.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "cli/render.h"
#include "cli/run_signals.h"
#include "command/command.h"
#include "config/config.h"
#include "config/load/load.h"
#include "fileutil/atomic.h"
#include "skill/profiles.h"

namespace kestovan::cli {

namespace {

// Turns an operation word into a call to its handler, supplies the pieces those handlers share
// (name splitting, option sets, prompt reading, store building, file rendering), and carries out
// the listing and the one-shot run itself. The process's working directory is the state they have
// in common: the skill store and the name-collision check both start from it, so a handler has to
// change to --dir before it builds the store. Listing filters the store's skills and prints one
// line per profile with the configured overrides applied. A run builds a controller under a signal
// context, hands it the profile name and the task, and prints the answer before the controller is
// closed.
std::string subagentWorkingDir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // With the error_code overload, a working directory that cannot be resolved gives an empty path
  // here instead of an exception.
  return ec ? std::string() : cwd.string();
}

// The controller is closed (session-end hooks, background jobs within their grace) before the
// signal watch goes, so a signal during the close still ends it.
struct subagentRunResources {
  // Declared before the controller so that it is destroyed after it: members go in reverse order
  // once the destructor body has run, and the controller was built with this object's context.
  std::unique_ptr<signalContext> signals;
  std::shared_ptr<control::Controller> controller;

  // Either pointer may still be null, because a run can return early when the signal watch fails
  // to start or the build fails; the destructor then ends only what was set up.
  ~subagentRunResources() {
    if (controller) controller->Close();
    if (signals) signals->Release();
  }
};

}  // namespace

std::string subagentUsage() {
  return "usage:\n"
         "  kestovan subagent list [--dir PATH]\n"
         "  kestovan subagent create <name> --description TEXT (--prompt TEXT | --prompt-file "
         "PATH) [--scope project|global] [--model REF] [--effort LEVEL] [--tools a,b] [--color "
         "NAME] [--dir PATH]\n"
         "  kestovan subagent edit <name> [--description TEXT] [--prompt TEXT | --prompt-file "
         "PATH] [--model REF] [--effort LEVEL] [--tools a,b] [--color NAME] [--dir PATH]\n"
         "  kestovan subagent delete <name> --yes [--dir PATH]\n"
         "  kestovan subagent try <name> [--model REF] [--max-steps N] [--dir PATH] <task>\n"
         "  kestovan subagent run <name> [--model REF] [--max-steps N] [--dir PATH] <task>\n"
         "\n"
         "Use --prompt-file - or pipe stdin to read a system prompt from stdin.\n";
}

int subagentCommand(const ArgList& args) { return subagentCommandWith(subagentIO{}, args); }

int subagentCommandWith(const subagentIO& io, const ArgList& args) {
  // A missing operation is a usage error, so the text goes to the error stream with code 2; an
  // explicit help request below prints the same text on the output stream with code 0.
  if (args.empty()) {
    writeAndFlush(io.err, subagentUsage());
    return 2;
  }
  // Only the operation word is folded to lower case, so "LIST" works; the arguments after it keep
  // their case, and the error at the end quotes the word as typed.
  const std::string op = base::ToLowerASCII(args[0]);
  const ArgList rest(args.begin() + 1, args.end());
  if (op == "list" || op == "ls") return subagentListCommand(io, rest);
  if (op == "create" || op == "new") return subagentCreateCommand(io, rest);
  if (op == "edit" || op == "update") return subagentEditCommand(io, rest);
  if (op == "delete" || op == "remove" || op == "rm") return subagentDeleteCommand(io, rest);
  if (op == "run") return subagentRunCommand(io, rest, false);
  if (op == "try") return subagentRunCommand(io, rest, true);
  if (op == "-h" || op == "help" || op == "--help") {
    writeAndFlush(io.out, subagentUsage());
    return 0;
  }
  writeAndFlush(io.err, fmt::format("unknown subagent command {}\n\n{}", base::Quote(args[0]),
                                    subagentUsage()));
  return 2;
}

// ---- Shared pieces ---------------------------------------------------------------------------

void subagentProfileFlags::Define(flagSet& fs) {
  // A plain string is enough for dir, since leaving it out and giving it empty mean the same. The
  // seven others are bound as members that record being set, and parsing writes into them, so this
  // struct must stay in place until fs has been parsed.
  dir = fs.String("dir", "", "project root");
  fs.Var(description, "description", "one-line profile description");
  fs.Var(prompt, "prompt", "subagent system prompt");
  fs.Var(promptFile, "prompt-file", "read system prompt from a file (- for stdin)");
  fs.Var(model, "model", "per-profile model reference (empty clears on edit)");
  fs.Var(effort, "effort", "per-profile reasoning effort (empty clears on edit)");
  fs.Var(tools, "tools", "comma-separated allowed tools (empty means all tools)");
  fs.Var(color, "color", "profile color tag (empty clears on edit)");
}

bool subagentProfileFlags::AnyGiven() const {
  // dir is left out on purpose: it says where to look, not what to change, so an edit given only
  // --dir still counts as having nothing to update.
  return description.set || prompt.set || promptFile.set || model.set || effort.set || tools.set ||
         color.set;
}

std::optional<std::pair<std::string, ArgList>> namedSubagentArgs(const ArgList& args) {
  // The name has to come before the options: "reviewer --model m" splits into "reviewer" and the
  // rest, while "--model m reviewer" gives none.
  if (args.empty() || args[0].starts_with('-')) return std::nullopt;
  std::string name = base::Trimmed(args[0]);
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), ArgList(args.begin() + 1, args.end()));
}

std::shared_ptr<skill::Store> newCLISubagentStore(const config::Config* cfg,
                                                  skill::WarningWriter warn) {
  // Without a configuration (one that failed to load): the defaults, no folders of its own.
  skill::Options o = boot::skillStoreOptions(cfg ? *cfg : config::Config{}, subagentWorkingDir());
  o.Stderr = std::move(warn);
  return skill::New(std::move(o));
}

std::string subagentOverride(const std::map<std::string, std::string>& table,
                             std::string_view name) {
  // The agent's own lookup is used instead of table.find, so an entry stored under another
  // spelling of the name is found as well.
  return agent::profileConfigValue(table, name);
}

std::vector<skill::Skill> subagentProfiles(std::vector<skill::Skill> skills) {
  std::erase_if(skills, [](const skill::Skill& s) { return s.RunAs != skill::kRunAsSubagent; });
  // A stable sort keeps profiles of equal name in the order the store gave them.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const skill::Skill& a, const skill::Skill& b) { return a.Name < b.Name; });
  return skills;
}

base::Result<subagentPrompt> resolveSubagentPrompt(const optionalString& prompt,
                                                   const optionalString& prompt_file, int in_fd) {
  // The set marks decide, not the text: "--prompt=" together with --prompt-file is still a
  // conflict, and "--prompt=" alone returns empty text marked as given, which lets the callers
  // tell it from a missing option.
  if (prompt.set && prompt_file.set) {
    return base::Fail(base::NewError("use only one of --prompt and --prompt-file"));
  }
  if (prompt.set) return subagentPrompt{prompt.value, true};
  if (!prompt_file.set) return subagentPrompt{};
  // Tested before the path is resolved, since "-" would otherwise be taken for a file of that
  // name.
  if (prompt_file.value == "-") return subagentPrompt{readAllUnlessTerminal(in_fd), true};
  std::error_code ec;
  // Relative names resolve against the current directory. The callers have changed to --dir by
  // then, so a relative prompt file is looked up below that directory.
  const std::filesystem::path path = std::filesystem::absolute(prompt_file.value, ec);
  if (ec) {
    return base::Fail(base::Errorf("resolve {}: {}", base::Quote(prompt_file.value), ec.message()));
  }
  base::Result<std::string> text = fileutil::ReadFile(path.string());
  if (!text) return base::Fail(text.error());
  return subagentPrompt{std::move(*text), true};
}

// Walks the text from comma to comma. For "read, ,grep,read" the pieces are "read", a blank,
// "grep" and "read" again; the blank and the repeat fall away, leaving read and grep.
std::vector<std::string> parseToolList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  // The bound includes the end of the text, so the piece after a trailing comma is visited too:
  // for "a," start becomes 2, which equals the size, an empty piece is dropped, and start 3 ends
  // the loop. Empty text takes one pass and yields nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = base::Trimmed(text.substr(start, comma - start));
    // The set takes its own copy of the item before the move into the result; the comparison is
    // case-sensitive, so "Read" and "read" both stay.
    if (!item.empty() && seen.insert(item).second) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

base::Result<std::string> profileCreateScope(std::string_view scope, bool workspace_present) {
  // Case and outer blanks are ignored, so " Global " is accepted; the error at the end quotes the
  // value as given.
  const std::string key = base::LowerTrimmed(scope);
  if (key.empty()) {
    return std::string(workspace_present ? skill::kScopeProject : skill::kScopeGlobal);
  }
  if (key == skill::kScopeGlobal) return std::string(skill::kScopeGlobal);
  if (key == skill::kScopeProject) {
    // Only an explicit "project" fails without a workspace; a blank scope has already fallen back
    // to global above.
    if (!workspace_present) {
      return base::Fail(base::NewError("project scope requires a workspace"));
    }
    return std::string(skill::kScopeProject);
  }
  return base::Fail(
      base::Errorf("unsupported scope {}; use project or global", base::Quote(scope)));
}

base::Error refuseSubagentNameCollision(const std::vector<skill::Skill>& enabled,
                                        std::string_view name) {
  // Gathers just the names in use, both forms of each skill because the slash name need not equal
  // Name. Other grounds for refusal are left to the validator, whose error is returned unchanged;
  // an empty error means the name can be used.
  std::vector<std::string> taken;
  for (const skill::Skill& s : enabled) {
    taken.push_back(s.Name);
    taken.push_back(s.SlashName());
  }
  // A command file that cannot be read only loses its own name.
  for (const command::Command& c : boot::loadOnDemandCommands(subagentWorkingDir())) {
    taken.push_back(c.Name);
  }
  return skill::ValidateSubagentProfileName(name, taken);
}

std::string renderCLIProfile(std::string_view name, std::string_view description,
                             std::string_view prompt, std::string_view model, bool read_only,
                             std::string_view effort, const std::vector<std::string>& tools,
                             std::string_view color) {
  // RunAs and Invocation are not filled in here because the overload below sets them for both
  // callers.
  return renderCLIProfile({.Name = std::string(name),
                           .Description = std::string(description),
                           .Body = std::string(prompt),
                           .Model = std::string(model),
                           .Effort = std::string(effort),
                           .AllowedTools = tools,
                           .ReadOnly = read_only,
                           .Color = std::string(color)});
}

// Works on its own copy of the fields. Whatever run mode and invocation the fields came with are
// overwritten, so a profile that is edited comes out as a manual subagent even if its file said
// otherwise.
std::string renderCLIProfile(skill::SkillFileSpec file) {
  file.Name = base::Trimmed(file.Name);
  file.Description = base::Trimmed(file.Description);
  file.Body = base::Trimmed(file.Body);
  file.RunAs = std::string(skill::kRunAsSubagent);
  file.Model = base::Trimmed(file.Model);
  file.Effort = base::Trimmed(file.Effort);
  std::vector<std::string> tools;
  // Trims and drops blanks but keeps repeats; lists typed on the command line have already lost
  // theirs in parseToolList.
  for (const std::string& t : file.AllowedTools) {
    if (std::string item = base::Trimmed(t); !item.empty()) tools.push_back(std::move(item));
  }
  file.AllowedTools = std::move(tools);
  file.Color = base::Trimmed(file.Color);
  file.Invocation = "manual";
  return skill::RenderSkillFile(file);
}

base::Result<std::shared_ptr<control::Controller>> buildSubagentController(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view workspace_root) {
  cliBuildOverrides overrides;
  overrides.WorkspaceRoot = std::string(workspace_root);
  return setupProfileWithOverrides(ctx, model, max_steps, require_key, std::move(sink), "",
                                   std::move(overrides));
}

// ---- list --------------------------------------------------------------------------------------

int subagentListCommand(const subagentIO& io, const ArgList& args) {
  flagSet fs("subagent list");
  fs.SetOutput(io.err);
  const std::string* dir = fs.String("dir", "", "project root");
  // A true result is an error that the parser has already reported on io.err, so only the exit
  // code remains to be returned.
  if (fs.Parse(args)) return 2;
  if (!fs.Args().empty()) {
    writeAndFlush(io.err, subagentUsage());
    return 2;
  }
  // Has to come before the store is built, because the store is rooted at the process's working
  // directory.
  if (int rc = chdirTo(*dir, io.err); rc != 0) return rc;

  // Without a configuration no overrides apply.
  const base::Result<config::Config> cfg = config::Load();
  // Copying the stream pointer lets the warning writer, which the store's options take over, work
  // without a reference to io.
  std::FILE* err = io.err;
  const auto store = newCLISubagentStore(
      cfg ? &*cfg : nullptr, [err](std::string_view line) { writeAndFlush(err, line); });
  const std::vector<skill::Skill> profiles = subagentProfiles(store->SlashList());
  // Finding nothing is a normal result, so the message goes to the output stream and the code is
  // 0.
  if (profiles.empty()) {
    writeAndFlush(io.out, "no subagent profiles found\n");
    return 0;
  }
  for (const skill::Skill& s : profiles) {
    // The configured override wins over the profile's own value: with "a" in the file and "b" in
    // the table the tag reads "model=b". Without an override it reads "model=a", and with neither
    // there is no model tag. Effort follows the same order.
    std::string model = cfg ? subagentOverride(cfg->agent.subagent_models, s.Name) : "";
    if (model.empty()) model = s.Model;
    std::string effort = cfg ? subagentOverride(cfg->agent.subagent_efforts, s.Name) : "";
    if (effort.empty()) effort = s.Effort;
    std::vector<std::string> tags{s.Scope};
    if (s.Invocation == "manual") tags.emplace_back("manual");
    if (s.ReadOnly) tags.emplace_back("read-only");
    if (!model.empty()) tags.push_back("model=" + model);
    if (!effort.empty()) tags.push_back("effort=" + effort);
    // Names and descriptions come from files anyone may have put in the workspace: no control
    // sequences reach the terminal.
    const std::string tag_list = sanitizeOutsideLine(fmt::format("[{}]", fmt::join(tags, ", ")));
    // Each column is sanitized before it is padded, so the width is measured on the text that is
    // really printed.
    writeAndFlush(io.out,
                  fmt::format("{} {} {}\n", padCodePoints(sanitizeOutsideLine(s.SlashName()), 40),
                              padCodePoints(tag_list, 28), sanitizeOutsideLine(s.Description)));
  }
  return 0;
}

// ---- run and try -------------------------------------------------------------------------------

int subagentRunCommand(const subagentIO& io, const ArgList& args, bool read_only) {
  const std::string word = read_only ? "try" : "run";
  const auto named = namedSubagentArgs(args);
  if (!named) {
    writeAndFlush(io.err, subagentUsage());
    return 2;
  }
  const auto& [name, rest] = *named;
  flagSet fs("subagent " + word);
  fs.SetOutput(io.err);
  const std::string* model = fs.String("model", "", "default model reference");
  const int64_t* max_steps = fs.Int("max-steps", 0, "max tool-call rounds");
  const std::string* dir = fs.String("dir", "", "project root");
  if (fs.Parse(rest)) return 2;

  if (int rc = chdirTo(*dir, io.err); rc != 0) return rc;
  // Failures reported through this helper end with code 1; the usage errors in this function
  // return 2 directly.
  const auto fail = [&](const base::Error& err) {
    writeAndFlush(io.err, fmt::format("subagent {}: {}\n", word, err.Message()));
    return 1;
  };
  base::Result<std::string> root = workspaceRootForDir(*dir);
  if (!root) return fail(root.error());

  // The words left after the options are joined with single spaces, so an unquoted "run reviewer
  // check the parser" has the task "check the parser".
  std::string task = base::Trimmed(fmt::format("{}", fmt::join(fs.Args(), " ")));
  // Standard input is consulted only when no task words were given; with a task on the command
  // line a pipe is left unread.
  if (task.empty()) task = readAllUnlessTerminal(io.in_fd);
  if (task.empty()) {
    writeAndFlush(io.err, fmt::format("subagent {}: task is required\n", word));
    return 2;
  }
  // A negative limit means none (0), as in the build; one beyond int would wrap.
  if (*max_steps > std::numeric_limits<int>::max()) {
    writeAndFlush(io.err, fmt::format("subagent {}: --max-steps out of range\n", word));
    return 2;
  }

  // Declared ahead of everything it will hold, so each return below passes through its destructor.
  subagentRunResources res;
  auto signals = signalContext::Start(base::Background());
  if (!signals) return fail(signals.error());
  res.signals = std::move(*signals);
  // The context belongs to the signal object in res, so this reference stays valid through the run
  // and the closing of the controller.
  const base::Context& ctx = res.signals->ctx();

  auto built =
      buildSubagentController(ctx, *model, static_cast<int>(std::max<int64_t>(*max_steps, 0)), true,
                              event::Discard(), *root);
  if (!built) return fail(built.error());
  res.controller = std::move(*built);

  // The read_only flag passed here is what separates try from run; the rest of the path differs
  // only in the word used in messages.
  base::Result<std::string> answer = res.controller->RunSubagentProfile(ctx, name, task, read_only);
  if (!answer) return fail(answer.error());
  // Written while res is still alive, so the answer appears before the controller's closing work
  // begins.
  writeAndFlush(io.out, *answer + "\n");
  return 0;
}

}  // namespace kestovan::cli
