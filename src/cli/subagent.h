// The "subagent" command: lists, creates, edits and deletes subagent profiles (skills that
// run as subagents), keeps model and effort overrides of the built-in ones in the user
// configuration, and runs one profile once with a task. Exit codes: 0, 1 failure, 2 usage.
//
// Profiles written here are single "SKILL.md" files with invocation "manual" and runAs
// "subagent", in the project's ".kestovan/skills" or the program home's "skills" folder. The
// built-in profiles keep their files; their model and effort live in [agent] subagent_models and
// subagent_efforts of the user configuration, edited under its edit lock.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "cli/flagset.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/event.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::cli {

int subagentCommand(const ArgList& args);

// The streams of the command (a test runs it over its own): standard input as a descriptor, for
// a prompt or a task read from a pipe.
struct subagentIO {
  int in_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
int subagentCommandWith(const subagentIO& io, const ArgList& args);

// The usage text, every line ended by a line feed.
std::string subagentUsage();

// An option value that remembers whether the option was given: "--model=" (set, empty) clears a
// value, while leaving "--model" out keeps it.
class optionalString final : public flagValue {
 public:
  std::string value;
  bool set = false;

  std::string String() const override { return value; }
  base::Error Set(std::string_view v) override {
    value = std::string(v);
    set = true;
    return {};
  }
};

// The options create and edit share; dir is the project root to change to.
struct subagentProfileFlags {
  optionalString description, prompt, promptFile, model, effort, tools, color;
  std::string* dir = nullptr;

  // Defines the seven options and "--dir" on fs.
  void Define(flagSet& fs);
  // Whether any of the seven was given.
  bool AnyGiven() const;
};

// The profile name of create, edit, delete, run and try and the arguments after it; none when
// the first argument is missing, begins with "-" or is blank.
std::optional<std::pair<std::string, ArgList>> namedSubagentArgs(const ArgList& args);

// The skill store over the working directory (cfg's skill folders, exclusions, plugin package
// folders and depth; the defaults when cfg is null, as after a failed load): this command's
// profiles and the chat's skill views; warnings go to warn (empty: the process's standard error).
std::shared_ptr<skill::Store> newCLISubagentStore(const config::Config* cfg,
                                                  skill::WarningWriter warn = {});

// The first non-blank value (trimmed) of the table under the key spellings of the name.
std::string subagentOverride(const std::map<std::string, std::string>& table,
                             std::string_view name);

// The skills that run as subagents, sorted by Name in byte order.
std::vector<skill::Skill> subagentProfiles(std::vector<skill::Skill> skills);

// The prompt text and whether a prompt option was given; "-" reads standard input (in_fd) unless
// it is a terminal, any other file is read whole (relative to the working directory).
struct subagentPrompt {
  std::string text;
  bool given = false;
};
base::Result<subagentPrompt> resolveSubagentPrompt(const optionalString& prompt,
                                                   const optionalString& prompt_file, int in_fd);

// The comma-separated tool names, trimmed, blanks and repeats dropped (first place kept); empty
// means all tools.
std::vector<std::string> parseToolList(std::string_view text);

// "project" or "global" from the --scope value (blank: project when there is a workspace).
base::Result<std::string> profileCreateScope(std::string_view scope, bool workspace_present);

// Refuses a name the slash-command namespace reserves or already uses: the names and slash names
// of the enabled skills and the custom commands of the working directory's command folders.
base::Error refuseSubagentNameCollision(const std::vector<skill::Skill>& enabled,
                                        std::string_view name);

// The file text of a profile (inputs trimmed), invocation "manual", runAs "subagent".
std::string renderCLIProfile(std::string_view name, std::string_view description,
                             std::string_view prompt, std::string_view model, bool read_only,
                             std::string_view effort, const std::vector<std::string>& tools,
                             std::string_view color);
// The same over the fields of file (its RunAs and Invocation set as above; blank tools dropped).
std::string renderCLIProfile(skill::SkillFileSpec file);

// The model and effort overrides of a built-in profile, saved into the user configuration under
// its edit lock; only --model and --effort may be given. A user configuration that cannot be
// loaded gives its load error. Nothing is written on failure.
base::Error editBuiltinSubagentProfile(const skill::Skill& profile,
                                       const subagentProfileFlags& flags);

// The controller of run and try: the command line's build with only the workspace root
// overridden (blank: the build's default).
base::Result<std::shared_ptr<control::Controller>> buildSubagentController(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view workspace_root);

// ---- Operations (the arguments after the operation word) ----
int subagentListCommand(const subagentIO& io, const ArgList& args);
int subagentCreateCommand(const subagentIO& io, const ArgList& args);
int subagentEditCommand(const subagentIO& io, const ArgList& args);
int subagentDeleteCommand(const subagentIO& io, const ArgList& args);
// "run" (read_only false) or "try" (true).
int subagentRunCommand(const subagentIO& io, const ArgList& args, bool read_only);

}  // namespace kestovan::cli
