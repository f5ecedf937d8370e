// Stages 10 to 12 of Build: the executor's system prompt, the workspace's memory set and the two
// skill stores.
//
//   auto base = buildSystemPromptStage(ctx, st);             // only a bad prompt file fails
//   if (!base) return base.error();
//   memoryStage mem = buildMemoryStage(st, base->prompt);    // + the memory block
//   skillStage skills = buildSkillStage(st, mem.prompt);     // + the skill index (not economy)
//
// The prompt grows by segments, each after one blank line: the configured base prompt with the
// output style applied, the ask-tool and reply-language paragraphs, the workspace line, the
// economy paragraph or the delivery block, and the environment section; then the memory block;
// then, outside the economy profile, the skill index.
//
// The stages read the configuration they are given. Runtime assembly filters it for workspace
// trust (trust::ApplyWorkspaceTrust) before any stage runs, so an untrusted project cannot name
// the probe programs (`environment.tools`) these stages start.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/build_stages.h"
#include "config/config.h"
#include "instruction/instruction.h"
#include "memory/set.h"
#include "sandbox/shell.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::boot {

// Stage 10: the base system prompt.
struct promptStage {
  std::string prompt;
};

// Stage 11: the memory set of the workspace, the host checks of its instruction documents, and
// the prompt with the memory block.
struct memoryStage {
  memory::Set set;
  std::vector<instruction::VerifyCheck> project_checks;
  std::string prompt;
};

// Stage 12: the enabled-skills store (disabled names honoured, the runtime profile set; its
// readiness filter is set later, with the tool families) and the all-skills store over the same
// folders (no disabled names, warnings discarded, no profile), each with its list, and the prompt
// with the skill index.
struct skillStage {
  std::shared_ptr<skill::Store> enabled;
  std::vector<skill::Skill> enabled_list;
  std::shared_ptr<skill::Store> all;
  std::vector<skill::Skill> all_list;
  int max_depth = 3;
  std::string prompt;
};

// Probe commands of the environment section, in order.
std::vector<std::string> promptProbeCommands();

// Stage 10. Errors: the configuration's system prompt file that cannot be read
// ("system_prompt_file: <cause>"), unchanged. The environment section (unless `enabled` of the
// `environment` table is false) runs the tool probes under ctx with the `environment.tools`
// overrides, never a program inside the workspace root (compared by real path), sharing one run
// and the cached results with every other build (see environment/probes.h).
base::Result<promptStage> buildSystemPromptStage(const base::Context& ctx, const buildState& st);

// Stage 11. The workspace's memory stores are migrated to the revisioned format first; a failure
// is the warn notice "Memory metadata migration did not complete." (the error as its detail) on
// the runtime's sink, and the stage goes on. Never fails.
memoryStage buildMemoryStage(const buildState& st, std::string prompt);

// Stage 12. Discovery warnings of the enabled store go to the options' Stderr (the store's own
// default when none is given). Never fails.
skillStage buildSkillStage(const buildState& st, std::string prompt);

// The options of a skill store over project_root with the skill folders, exclusions, plugin
// owners and discovery depth of cfg; no disabled names, no warning writer.
skill::Options skillStoreOptions(const config::Config& cfg, std::string project_root);

// Helpers of the stages, exposed for their tests.

// The environment section's shell label: the resolved path when `path` of [tools.shell] is not
// blank, else "powershell" or "bash" by the shell's kind.
std::string promptShellLabel(std::string_view configured_path, const sandbox::Shell& shell);

}  // namespace kestovan::boot
