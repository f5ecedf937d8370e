// Stages 10 to 12 of Build: system prompt, memory set and skill stores.
#include "boot/stage_prompt.h"

#include <map>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "boot/workspace.h"
#include "config/accessors.h"
#include "config/mcp/plugins.h"
#include "environment/probes.h"
#include "memory/memory.h"
#include "outputstyle/style.h"
#include "paths/locations.h"
#include "skill/index.h"

namespace kestovan::boot {

namespace {

// This paragraph and the next go into the prompt under each profile; the economy and delivery
// texts further down depend on it.
constexpr std::string_view kPromptAskParagraph =
    "User-owned choices: when a consequential decision has no safe, obvious default, call the ask "
    "tool so the user can choose. Otherwise proceed with a sensible reversible default. Do not ask "
    "in prose when ask is available. In non-interactive runs, state the assumption and take the "
    "safest reversible path.";

constexpr std::string_view kPromptLanguageParagraph =
    "Reply in the same language the user is using in their most recent message: if they write in "
    "Chinese answer in Chinese, in English answer in English, and switch whenever they switch. Let "
    "this also guide the language you think in. Always keep code, identifiers, file paths, shell "
    "commands, and technical terms in their original form — never translate them.";

constexpr std::string_view kPromptEconomyParagraph =
    "Economy mode is on. Keep work direct and use connect_tool_source only when the task needs a "
    "capability absent from the core file and shell tools.";

// One segment with its own opening and closing tag. It is added only when the economy profile is
// off.
constexpr std::string_view kPromptDeliveryBlock =
    "<delivery-profile>\n"
    "Prioritize a verified, complete result over minimizing model calls or tokens.\n"
    "For action requests: establish acceptance criteria; reproduce bugs when practical;\n"
    "inspect the relevant code and project rules; fix the root cause; run focused\n"
    "verification; review the resulting diff and adjacent behavior; and continue until\n"
    "the request is complete or a genuine blocker remains. Do not claim success without\n"
    "evidence. State any unverified result or assumption explicitly.\n"
    "</delivery-profile>";

// Appends a segment after one blank line.
void promptAppend(std::string& prompt, std::string_view segment) {
  // The separator is written even for an empty segment, which would leave stray blank lines at the
  // end. Callers therefore test segments that may be empty first.
  prompt += "\n\n";
  prompt += segment;
}

// The environment section of the prompt, "" when there is none to show.
std::string promptEnvironmentSection(const base::Context& ctx, const buildState& st) {
  const std::map<std::string, std::string>& overrides = st.cfg.environment.tools;
  environment::ProbeOptions opts;
  opts.Overrides = overrides;
  // Without a workspace root no folder is denied; an empty entry is not put in the list.
  if (!st.workspace_root.empty()) opts.DenyRoots = {st.workspace_root};
  opts.SnapshotDir = paths::CacheDir();
  const std::vector<environment::ProbeResult> results =
      environment::RunProbesWithOptions(ctx, promptProbeCommands(), opts);
  // The overrides are passed a second time, so the section is formatted with the same map the
  // probes ran with.
  return environment::FormatSection(results, environment::HostPlatform(),
                                    promptShellLabel(st.cfg.tools.shell.path, st.shell), overrides);
}

}  // namespace

// The order here is the order in which the commands are given to the probe run. "python3" and
// "python" are separate entries because a host may have just one of them.
std::vector<std::string> promptProbeCommands() {
  return {"go version",     "python3 --version", "python --version", "node --version",
          "npm --version",  "rustc --version",   "cargo --version",  "git version",
          "make --version", "rg --version",      "docker --version"};
}

std::string promptShellLabel(std::string_view configured_path, const sandbox::Shell& shell) {
  // The configured path serves only as a switch: what is returned is the resolved shell.Path. If
  // that is empty, the name of the kind is used even though a path was configured.
  if (!base::TrimSpace(configured_path).empty() && !shell.Path.empty()) return shell.Path;
  return std::string(sandbox::String(shell.Kind));
}

base::Result<promptStage> buildSystemPromptStage(const base::Context& ctx, const buildState& st) {
  auto base_prompt = config::ResolveSystemPromptForRoot(&st.cfg, st.workspace_root);
  if (!base_prompt) return tl::unexpected(base_prompt.error());
  promptStage out{std::move(*base_prompt)};

  // Applied before any other segment is added, because a style may replace the text it is given;
  // later it could drop the paragraphs below. A name that resolves to no style leaves the base
  // prompt as it is.
  if (auto style =
          outputstyle::Resolve(st.cfg.agent.output_style, outputstyle::Dirs(st.workspace_root))) {
    out.prompt = outputstyle::Apply(out.prompt, *style);
  }
  promptAppend(out.prompt, kPromptAskParagraph);
  promptAppend(out.prompt, kPromptLanguageParagraph);
  // An empty line means there is no workspace to name, and the segment is left out with its
  // separator.
  if (std::string line = currentWorkspacePromptLine(st.workspace_root); !line.empty()) {
    promptAppend(out.prompt, line);
  }
  // Economy is tested first, so it wins if both flags are set.
  if (st.economy) {
    promptAppend(out.prompt, kPromptEconomyParagraph);
  } else if (st.delivery) {
    promptAppend(out.prompt, kPromptDeliveryBlock);
  }
  // Tested before the section is built, since building it starts the probe programs.
  if (config::EnvironmentEnabled(&st.cfg)) {
    if (std::string section = promptEnvironmentSection(ctx, st); !section.empty()) {
      promptAppend(out.prompt, section);
    }
  }
  return out;
}

memoryStage buildMemoryStage(const buildState& st, std::string prompt) {
  const std::string user_dir = paths::MemoryUserDir();
  const memory::Store store = memory::StoreFor(user_dir, st.workspace_root);
  if (store.Available()) {
    // Has to come before the load below, so that the set is read from the migrated files. A
    // failure is reported and the load still runs on what is there.
    if (auto migrated = store.MigrateV2(); !migrated) {
      event::Event e;
      e.Kind = event::Kind::Notice;
      e.Level = event::Level::Warn;
      e.Text = "Memory metadata migration did not complete.";
      e.Detail = migrated.error().Message();
      st.sink->Emit(std::move(e));
    }
  }
  memoryStage out;
  out.set = memory::Load(st.workspace_root, user_dir);
  // The checks come from the documents just loaded, so they and the memory block describe the same
  // set.
  out.project_checks = instruction::ExtractHostChecks(out.set.Docs);
  out.prompt = memory::Compose(prompt, &out.set);
  return out;
}

// Leaves Disabled and Stderr unset; buildSkillStage fills them in differently for its two stores.
skill::Options skillStoreOptions(const config::Config& cfg, std::string project_root) {
  skill::Options o;
  o.ProjectRoot = std::move(project_root);
  o.CustomPaths = config::SkillCustomPaths(&cfg);
  o.PluginPaths = config::PluginPackageSkillOwners(cfg);
  o.PluginAgentPaths = config::PluginPackageAgentOwners(cfg);
  o.ExcludedPaths = config::SkillExcludedPaths(&cfg);
  o.MaxDepth = static_cast<int>(config::SkillMaxDepth(&cfg));
  return o;
}

skillStage buildSkillStage(const buildState& st, std::string prompt) {
  skillStage out;
  out.max_depth = static_cast<int>(config::SkillMaxDepth(&st.cfg));

  // Each store gets its own copies of the lists and maps.
  auto options = [&] { return skillStoreOptions(st.cfg, st.workspace_root); };

  skill::Options enabled = options();
  enabled.Disabled = config::DisabledSkillNames(&st.cfg);
  if (std::ostream* err = st.opts.Stderr) {
    // The stream is captured by pointer, so it must outlive the enabled store. The line is written
    // as received, with no newline added.
    enabled.Stderr = [err](std::string_view line) { *err << line; };
  }
  out.enabled = skill::New(std::move(enabled));
  // Set before the list is taken, because the profile decides which skills are listed: one limited
  // to delivery is missing under other profiles.
  out.enabled->ConfigureInvocationPolicy(st.profile, nullptr);
  out.enabled_list = out.enabled->List();

  skill::Options all = options();
  // An empty function, not an unset one: unset would select the store's own default writer, and
  // warnings about the same folders would appear twice.
  all.Stderr = [](std::string_view) {};
  out.all = skill::New(std::move(all));
  out.all_list = out.all->List();

  // The index is built from the enabled list, so a disabled skill does not show up in the prompt.
  // Under economy the incoming prompt is passed on unchanged.
  out.prompt = st.economy ? std::move(prompt) : skill::ApplyIndex(prompt, out.enabled_list);
  return out;
}

}  // namespace kestovan::boot
