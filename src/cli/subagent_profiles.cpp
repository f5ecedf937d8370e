// The "subagent" command's profile editing: create, edit (files of project and global profiles,
// configuration overrides of built-in ones) and delete (see subagent.h).
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "boot/subagents.h"
#include "cli/cli_build.h"
#include "cli/config_values.h"
#include "cli/console.h"
#include "cli/subagent.h"
#include "config/config.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "paths/locations.h"
#include "skill/profiles.h"
#include "skill/skill.h"

namespace kestovan::cli {

namespace {

// "<prefix> <error>" and a line feed on err; returns code.
int subagentProfileFail(std::FILE* err, std::string_view prefix, const base::Error& e, int code) {
  writeAndFlush(err, fmt::format("{} {}\n", prefix, e.Message()));
  return code;
}

// The stream pointer is captured by value, so the writer stays usable inside the store after this
// function has returned.
skill::WarningWriter subagentProfileWarnings(std::FILE* err) {
  return [err](std::string_view line) { writeAndFlush(err, line); };
}

void subagentEraseKeys(std::map<std::string, std::string>& table, std::string_view name) {
  // Removes the entry under each spelling the name may have as a key. Erasing only the exact name
  // could leave another spelling behind, which subagentOverride would still find after a clear.
  for (const std::string& key : boot::SubagentModelKeys(name)) table.erase(key);
}

// The profile name, then the options in fs with nothing left over; none when either fails (the
// usage text printed for a missing name, the parser's own output for an option error, nothing
// for a left-over argument).
std::optional<std::string> subagentProfileArgs(const subagentIO& io, const ArgList& args,
                                               flagSet& fs) {
  auto named = namedSubagentArgs(args);
  if (!named) {
    writeAndFlush(io.err, subagentUsage());
    return std::nullopt;
  }
  // Set before parsing so that option errors land on the command's own error stream.
  fs.SetOutput(io.err);
  // Parse returns true on failure, and the short circuit means left-over arguments are looked at
  // only after a clean parse.
  if (fs.Parse(named->second) || !fs.Args().empty()) return std::nullopt;
  return std::move(named->first);
}

// The profile of exactly that name; none after "<prefix> unknown profile <name>".
std::optional<skill::Skill> subagentReadProfile(const subagentIO& io, const skill::Store& store,
                                                std::string_view prefix, const std::string& name) {
  std::optional<skill::Skill> found = store.Read(name);
  if (!found) {
    writeAndFlush(io.err, fmt::format("{} unknown profile {}\n", prefix, base::Quote(name)));
  }
  return found;
}

}  // namespace

// ---- create ------------------------------------------------------------------------------------

int subagentCreateCommand(const subagentIO& io, const ArgList& args) {
  constexpr std::string_view kPrefix = "subagent create:";
  flagSet fs("subagent create");
  subagentProfileFlags flags;
  flags.Define(fs);
  // Defined for create alone: edit takes no scope, because it writes a profile back to the scope
  // where it was found.
  const std::string* scope = fs.String("scope", "", "project or global (default: project)");
  const std::optional<std::string> parsed = subagentProfileArgs(io, args, fs);
  if (!parsed) return 2;
  const std::string& name = *parsed;
  // Comes before the prompt is read and the store is built, as both resolve paths from the working
  // directory.
  if (int rc = chdirTo(*flags.dir, io.err); rc != 0) return rc;

  // A blank description is refused like a missing one, and before the prompt is resolved, so this
  // error does not consume standard input.
  if (!flags.description.set || base::TrimSpace(flags.description.value).empty()) {
    writeAndFlush(io.err, "subagent create: --description is required\n");
    return 2;
  }
  base::Result<subagentPrompt> prompt =
      resolveSubagentPrompt(flags.prompt, flags.promptFile, io.in_fd);
  if (!prompt) return subagentProfileFail(io.err, kPrefix, prompt.error(), 2);
  // Piped input is the fallback only when neither prompt option was given. "--prompt=" counts as
  // given, so its empty text goes straight to the refusal below without touching the pipe.
  if (!prompt->given) prompt->text = readAllUnlessTerminal(io.in_fd);
  if (base::TrimSpace(prompt->text).empty()) {
    writeAndFlush(io.err, "subagent create: --prompt or --prompt-file is required\n");
    return 2;
  }

  // A configuration that fails to load does not stop the command; the store then falls back to
  // default options.
  const base::Result<config::Config> cfg = config::Load();
  const auto store = newCLISubagentStore(cfg ? &*cfg : nullptr, subagentProfileWarnings(io.err));
  // The default scope depends on whether the store has a project scope, so the store must exist
  // first. A bad scope is a usage error (2), whereas a name already taken is a failure (1).
  base::Result<std::string> chosen = profileCreateScope(*scope, store->HasProjectScope());
  if (!chosen) return subagentProfileFail(io.err, kPrefix, chosen.error(), 2);
  if (base::Error err = refuseSubagentNameCollision(store->List(), name)) {
    return subagentProfileFail(io.err, kPrefix, err, 1);
  }

  // Options that were not given contribute empty values, and an empty tool list leaves all tools
  // allowed. The read-only mark is fixed to false, as create has no option for it.
  const std::string text =
      renderCLIProfile(name, flags.description.value, prompt->text, flags.model.value, false,
                       flags.effort.value, parseToolList(flags.tools.value), flags.color.value);
  base::Result<std::string> path = store->CreateWithContent(name, *chosen, text);
  if (!path) return subagentProfileFail(io.err, kPrefix, path.error(), 1);
  writeAndFlush(io.out,
                fmt::format("created subagent profile {} at {}\n", base::Quote(name), *path));
  return 0;
}

// ---- edit --------------------------------------------------------------------------------------

base::Error editBuiltinSubagentProfile(const skill::Skill& profile,
                                       const subagentProfileFlags& flags) {
  // Checked before the configuration is opened, so a mixed request such as --model with --color is
  // refused whole instead of being half applied.
  if (flags.description.set || flags.prompt.set || flags.promptFile.set || flags.tools.set ||
      flags.color.set) {
    return base::Errorf("built-in profile {} only supports --model and --effort overrides",
                        base::Quote(profile.Name));
  }
  const std::string path = paths::UserConfigPath();
  if (path.empty()) return base::NewError("cannot resolve user config path");
  // The callback changes the loaded configuration in memory, and an error returned from it
  // abandons the edit. That is why old entries can be erased below before the new value has been
  // checked.
  return editUserConfigFile(path, [&](config::Config& cfg) -> base::Error {
    // Tested before any change, so a configuration that did not load is not edited and saved over
    // the user's file.
    if (cfg.edit_load_error) return cfg.edit_load_error;
    if (flags.model.set) {
      // Erasing comes first in both cases: a blank value stops there, which is how an override is
      // cleared, and a new value then becomes the only entry for this profile.
      subagentEraseKeys(cfg.agent.subagent_models, profile.Name);
      if (const std::string ref = base::Trimmed(flags.model.value); !ref.empty()) {
        const std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
        if (!entry) return base::Errorf("unknown model {}", base::Quote(ref));
        // Stores the resolved pair instead of the text typed: an entry with name "p" and model "m"
        // is saved as "p/m", even if the reference given was shorter.
        cfg.agent.subagent_models[profile.Name] = entry->name + "/" + entry->model;
      }
    }
    // Handled after the model, so that when both options are given the effort is checked against
    // the model just set. If that check fails, the model change is dropped with it.
    if (flags.effort.set) {
      subagentEraseKeys(cfg.agent.subagent_efforts, profile.Name);
      const std::string effort = base::Trimmed(flags.effort.value);
      // An empty value and "auto" both leave the entry erased, so no effort override remains.
      if (!effort.empty() && effort != "auto") {
        // Finds the model to check the effort against: this profile's override, then the general
        // subagent model, then the model a new chat session would use.
        std::string ref = subagentOverride(cfg.agent.subagent_models, profile.Name);
        if (ref.empty()) ref = base::Trimmed(cfg.agent.subagent_model);
        if (ref.empty()) ref = config::ResolveNewSessionChatModel(&cfg).ref;
        const std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
        if (!entry) return base::Errorf("unknown subagent model {}", base::Quote(ref));
        base::Result<std::string> normalised = config::NormalizeEffort(&*entry, effort);
        if (!normalised) return normalised.error();
        cfg.agent.subagent_efforts[profile.Name] = *normalised;
      }
    }
    return {};
  });
}

int subagentEditCommand(const subagentIO& io, const ArgList& args) {
  constexpr std::string_view kPrefix = "subagent edit:";
  flagSet fs("subagent edit");
  subagentProfileFlags flags;
  flags.Define(fs);
  const std::optional<std::string> parsed = subagentProfileArgs(io, args, fs);
  if (!parsed) return 2;
  const std::string& name = *parsed;
  if (int rc = chdirTo(*flags.dir, io.err); rc != 0) return rc;
  if (!flags.AnyGiven()) {
    writeAndFlush(io.err, "subagent edit: provide at least one field to update\n");
    return 2;
  }

  const base::Result<config::Config> cfg = config::Load();
  const auto store = newCLISubagentStore(cfg ? &*cfg : nullptr, subagentProfileWarnings(io.err));
  const std::optional<skill::Skill> found = subagentReadProfile(io, *store, kPrefix, name);
  if (!found) return 1;
  const skill::Skill& s = *found;
  // Built-in profiles branch off before the editable check and the prompt reading, since their
  // changes go to the user configuration and not to a skill file.
  if (s.Scope == skill::kScopeBuiltin) {
    if (base::Error err = editBuiltinSubagentProfile(s, flags)) {
      return subagentProfileFail(io.err, kPrefix, err, 1);
    }
    writeAndFlush(io.out, fmt::format("updated built-in subagent profile {} overrides\n",
                                      base::Quote(s.Name)));
    return 0;
  }
  if (base::Error err = skill::ValidateEditableSubagentProfile(s)) {
    return subagentProfileFail(io.err, kPrefix, err, 1);
  }
  // Resolved only once the profile is known to be editable, so a refused edit does not read the
  // prompt file or drain standard input.
  base::Result<subagentPrompt> prompt =
      resolveSubagentPrompt(flags.prompt, flags.promptFile, io.in_fd);
  if (!prompt) return subagentProfileFail(io.err, kPrefix, prompt.error(), 2);

  // Starts from the profile's present fields and replaces only those whose option was given, so
  // the rest are written back as they were. An option given empty replaces too, which is how
  // model, effort, tools and color are cleared.
  skill::SkillFileSpec file = skill::SkillFileSpecOf(s);
  if (flags.description.set) file.Description = flags.description.value;
  // Without a prompt option the old body stays; unlike create, edit does not fall back to piped
  // input.
  if (prompt->given) file.Body = prompt->text;
  // Tests the merged result, so a profile whose stored description is blank is refused even when
  // only its color was to change.
  if (base::TrimSpace(file.Description).empty() || base::TrimSpace(file.Body).empty()) {
    writeAndFlush(io.err, "subagent edit: description and prompt cannot be empty\n");
    return 2;
  }
  // Model and effort go into the file as typed apart from trimming; they are not resolved against
  // the configuration as the built-in overrides are.
  if (flags.model.set) file.Model = flags.model.value;
  if (flags.effort.set) file.Effort = flags.effort.value;
  if (flags.tools.set) file.AllowedTools = parseToolList(flags.tools.value);
  if (flags.color.set) file.Color = flags.color.value;
  const std::string text = renderCLIProfile(std::move(file));
  // Name and scope come from the profile that was read, so the update goes to that one and not to
  // a namesake in another scope.
  if (base::Error err = store->UpdateContent(s.Name, s.Scope, text)) {
    return subagentProfileFail(io.err, kPrefix, err, 1);
  }
  writeAndFlush(io.out, fmt::format("updated subagent profile {}\n", base::Quote(s.Name)));
  return 0;
}

// ---- delete ------------------------------------------------------------------------------------

int subagentDeleteCommand(const subagentIO& io, const ArgList& args) {
  constexpr std::string_view kPrefix = "subagent delete:";
  flagSet fs("subagent delete");
  const bool* yes = fs.Bool("yes", false, "confirm deletion");
  const std::string* dir = fs.String("dir", "", "project root");
  const std::optional<std::string> parsed = subagentProfileArgs(io, args, fs);
  if (!parsed) return 2;
  const std::string& name = *parsed;
  // Confirmation is checked before the directory change and the store, so a call without --yes
  // ends before any profile is looked up.
  if (!*yes) {
    writeAndFlush(io.err, "subagent delete: pass --yes to confirm\n");
    return 2;
  }
  if (int rc = chdirTo(*dir, io.err); rc != 0) return rc;

  const base::Result<config::Config> cfg = config::Load();
  const auto store = newCLISubagentStore(cfg ? &*cfg : nullptr, subagentProfileWarnings(io.err));
  const std::optional<skill::Skill> found = subagentReadProfile(io, *store, kPrefix, name);
  if (!found) return 1;
  // Deletion passes the same check as editing, so a profile that edit would refuse to rewrite is
  // not removed either.
  if (base::Error err = skill::ValidateEditableSubagentProfile(*found)) {
    return subagentProfileFail(io.err, kPrefix, err, 1);
  }
  // Deletes by the scope Read reported, so a profile of the same name in another scope is left in
  // place.
  if (base::Error err = store->Delete(found->Name, found->Scope)) {
    return subagentProfileFail(io.err, kPrefix, err, 1);
  }
  writeAndFlush(io.out, fmt::format("deleted subagent profile {}\n", base::Quote(found->Name)));
  return 0;
}

}  // namespace kestovan::cli
