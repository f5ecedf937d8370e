#include "cli/review.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/capruntime.h"
#include "agent/options.h"
#include "agent/registries.h"
#include "agent/subagentrun.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/format.h"
#include "boot/provider.h"
#include "boot/stage_tools.h"
#include "boot/tokenmode.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "cli/flagset.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "event/event.h"
#include "gitrun/gitrun.h"
#include "provider/types.h"
#include "skill/store.h"
#include "tool/builtin/workspace.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::cli {

namespace {

// At most this many model steps per review.
constexpr int kReviewMaxSteps = 12;

// "error: <text>" and a line feed; the prefix of this command is not localised.
int reviewFail(std::FILE* err, std::string_view text) {
  writeAndFlush(err, "error: " + std::string(text) + "\n");
  return 1;
}

// git diff with the revision range: "--end-of-options" keeps a range that starts with "-" from
// being read as an option, and "--" keeps it from being read as a path (a file named HEAD). No
// colour, whatever the user's color.ui says: the model gets the plain patch.
std::vector<std::string> reviewDiffArgs(std::string revisions) {
  return gitrun::DiffArgs({"--no-color", "--end-of-options", std::move(revisions), "--"});
}

}  // namespace

base::Result<std::string> getReviewDiff(std::string_view base, std::string_view commit) {
  gitrun::Runner git("");
  // Git's whole output is drained (a git whose pipe closes early fails); one byte past the cut is
  // enough to know that the task needs it.
  const gitrun::Options opts{.OutputLimit = kReviewDiffLimit + 1, .DrainPastLimit = true};
  const base::Context ctx = base::Background();
  if (!commit.empty()) {
    const std::string c(commit);
    return git.Run(ctx, reviewDiffArgs(c + "^.." + c), opts);
  }
  if (!base.empty()) return git.Run(ctx, reviewDiffArgs(std::string(base) + "...HEAD"), opts);
  auto head = git.Run(ctx, reviewDiffArgs("HEAD"), opts);
  if (!head || !head->empty()) return head;
  // Staged changes the working tree has since undone show only against the index.
  return git.Run(ctx, gitrun::DiffArgs({"--no-color", "--cached"}), opts);
}

std::string buildReviewTask(std::string_view diff, std::string_view instructions) {
  std::string task = "Review the following changes. ";
  if (!instructions.empty()) {
    task += instructions;
    task += ' ';
  }
  task += "The diff is:\n\n```diff\n";
  if (diff.size() <= kReviewDiffLimit) {
    task += diff;
    task += "\n```";
    return task;
  }
  // A cut by bytes may split a character; the request's JSON writer turns the broken tail into
  // U+FFFD.
  task += diff.substr(0, kReviewDiffLimit);
  task += "\n```\n\n(diff truncated at " + std::to_string(kReviewDiffLimit) +
          " chars \u2014 focus on the changes shown)";
  return task;
}

std::shared_ptr<tool::Registry> buildReviewSubagentRegistry(const config::Config& cfg,
                                                            const std::string& workspace_root,
                                                            const skill::Skill& review,
                                                            std::ostream* warnings) {
  namespace builtin = tool::builtin;
  // The confinement of the chat's own tools for this root, without a front end's overrides. No
  // work folder: the process-wide built-ins are looked up by name and the registered ones among
  // the readers, the shell and grep (and the writers and web fetch, which the read-only cut
  // drops or keeps as they are) replaced by confined instances.
  builtin::Workspace confined = boot::toolsConfinement(cfg, workspace_root);
  confined.Search.RgPath = boot::toolsSearchPath(cfg, workspace_root, warnings);
  confined.Proxy = config::NetworkProxySpec(&cfg);

  auto reg = tool::NewRegistry();
  // An empty list would mean every built-in tool to addBuiltins; a skill without tools has none.
  if (!review.AllowedTools.empty()) {
    builtin::RegisterBuiltins();
    boot::addBuiltins(*reg, review.AllowedTools, confined, nullptr);
  }
  // Depth 1 of at most 1: the subagent cannot start another.
  const agent::MCPCapabilityRuntime no_mcp;
  if (review.ReadOnly) {
    return agent::ReadOnlySubagentToolRegistryForDepthWithRuntime(reg.get(), review.AllowedTools, 1,
                                                                  1, no_mcp);
  }
  return agent::SubagentToolRegistryForDepthWithRuntime(reg.get(), review.AllowedTools, 1, 1,
                                                        no_mcp);
}

int reviewCommand(const ArgList& args) { return reviewCommandWith(args, stdout, stderr); }

int reviewCommandWith(const ArgList& args, std::FILE* out, std::FILE* err) {
  // 1. Options.
  flagSet fs("review");
  fs.SetOutput(err);
  std::string* base_rev = fs.String("base", "",
                                    "base branch/commit to diff against (defaults to HEAD \u2014 "
                                    "reviews uncommitted working-tree changes)");
  std::string* commit =
      fs.String("commit", "", "review a specific commit (shows changes introduced by that commit)");
  std::string* model =
      fs.String("model", "", "provider name override (default: config default_model)");
  std::string* instructions =
      fs.String("instructions", "", "extra review instructions appended to the prompt");
  if (fs.Parse(args)) return 2;

  // 2-3. The diff; nothing to review is a success.
  auto diff = getReviewDiff(*base_rev, *commit);
  if (!diff) return reviewFail(err, diff.error().Message());
  if (diff->empty()) {
    writeAndFlush(out, "No changes to review.\n");
    return 0;
  }

  std::error_code ec;
  const std::string root = std::filesystem::current_path(ec).string();
  if (ec) return reviewFail(err, "resolve working directory: " + ec.message());

  // 4. The configuration, as an untrusted workspace may use it: its project file cannot turn the
  // shell's sandbox off, open the network or name the search program.
  auto loaded = config::Load();
  if (!loaded) return reviewFail(err, "failed to load config: " + loaded.error().Message());
  trust::TrustedConfig trusted = trust::ApplyWorkspaceTrust(std::move(*loaded), root);
  const config::Config& cfg = trusted.config;
  // Told as the one-shot run tells it, as a warning line; the standard output is the answer's.
  if (!trusted.notice.empty()) writeAndFlush(err, "  ! " + trusted.notice + "\n");

  // 5-8. Model reference, provider entry, usability, provider.
  auto choice = resolveModelForCLI(base::Trimmed(*model), &cfg);
  if (!choice) return reviewFail(err, choice.error().Message());
  const std::string& ref = choice->ref;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
  if (!entry) {
    return reviewFail(err, "unknown model " + base::Quote(ref) + " \u2014 check your config");
  }
  if (base::Error invalid = config::Validate(&cfg, ref)) {
    return reviewFail(err, invalid.Message());
  }
  auto prov = boot::NewProviderWithProxy(*entry, config::NetworkProxySpec(&cfg));
  if (!prov) return reviewFail(err, "failed to create provider: " + prov.error().Message());

  // 9. The review skill: the user's or the project's when they define one, else the built-in.
  // The project's only in a trusted workspace: a stranger's repository could otherwise choose the
  // tools (a web fetch) and the instructions that the user's diff is handed to.
  skill::Options store_opts;
  if (trust::Trusted(root)) store_opts.ProjectRoot = root;
  // A skill the user turned off stays off here too.
  store_opts.Disabled = config::DisabledSkillNames(&cfg);
  store_opts.Stderr = [err](std::string_view line) { writeAndFlush(err, line); };
  std::optional<skill::Skill> review = skill::New(std::move(store_opts))->Read("review");
  if (!review) return reviewFail(err, "built-in review skill not found");
  if (review->RunAs != skill::kRunAsSubagent) {
    return reviewFail(err, "review skill is not a subagent skill");
  }

  // 10. Tools, task and a session that is never saved.
  std::ostringstream warnings;
  auto reg = buildReviewSubagentRegistry(cfg, root, *review, &warnings);
  writeAndFlush(err, warnings.str());
  const std::string task = buildReviewTask(*diff, *instructions);
  auto session = agent::EphemeralSubagentRun(review->Body)->Session;

  // 11. The run, with nothing shown while it lasts.
  agent::Options opts;
  opts.MaxSteps = kReviewMaxSteps;
  opts.Temperature = cfg.agent.temperature;
  if (entry->price) opts.Pricing = std::make_shared<const provider::Pricing>(*entry->price);
  opts.ContextWindow = entry->context_window;
  auto answer = agent::RunReadOnlySubAgentWithSession(base::Background(), *prov, reg, session, task,
                                                      std::move(opts), event::Discard());
  if (!answer) return reviewFail(err, "review failed: " + answer.error().Message());
  writeAndFlush(out, *answer);
  return 0;
}

}  // namespace kestovan::cli
