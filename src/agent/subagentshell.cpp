/*
 * Vets each call to a wrapped shell tool before forwarding it. Each Execute looks at the raw JSON
 * argument text first and, if it passes, hands that same text to inner_, so the wrapped shell
 * still reads the original arguments. Descriptions are rebuilt from the wrapped tool on request,
 * while the schemas are fixed text. unwrapSubagentBash goes the other way and gives back the tool
 * inside a wrapper.
 */
#include "agent/subagentshell.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_decode.h"
#include "permission/approval.h"
#include "tool/builtin/toolargs.h"

namespace kestovan::agent {

namespace {

constexpr std::string_view kShellDescriptionDefault =
    "Execute a command in the shell and return combined stdout/stderr.";
// Must stay a prefix of the default above, or a blank description would no longer receive the
// wrapper's own lead.
constexpr std::string_view kShellDescriptionLead = "Execute a command in the shell";

constexpr std::string_view kForegroundSchema =
    R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute in the foreground"}},"required":["command"]})";
constexpr std::string_view kReadOnlySchema =
    R"({"type":"object","properties":{"command":{"type":"string","description":"Read-only shell command to execute in the foreground. Must match the permission-layer read-only command policy."}},"required":["command"]})";

// The wrapped shell's description, trimmed (a default when blank), its first lead phrase replaced
// by lead and suffix appended.
std::string subagentShellDescription(const tool::Tool& inner, std::string_view lead,
                                     std::string_view suffix) {
  std::string text = base::Trimmed(inner.Description());
  if (text.empty()) text = kShellDescriptionDefault;
  // Only the first match is replaced; a description without the phrase keeps its wording and just
  // gains the suffix.
  if (size_t at = text.find(kShellDescriptionLead); at != std::string::npos) {
    text.replace(at, kShellDescriptionLead.size(), lead);
  }
  // The text was trimmed, so each suffix brings its own leading space.
  text += suffix;
  return text;
}

}  // namespace

// ---- Foreground only ----------------------------------------------------------------------------

foregroundOnlyBash::foregroundOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

std::string foregroundOnlyBash::Description() const {
  return subagentShellDescription(*inner_, "Execute a foreground command in the shell",
                                  " Background execution is unavailable inside subagents.");
}

std::string foregroundOnlyBash::Schema() const { return std::string(kForegroundSchema); }

bool foregroundOnlyBash::ReadOnly() const { return inner_->ReadOnly(); }

base::Result<std::string> foregroundOnlyBash::Execute(const base::Context& ctx,
                                                      std::string_view args) {
  namespace jd = base::jsondecode;
  // The parsed record serves only to inspect the two flags; malformed JSON or a non-object such as
  // "[]" stops here, before anything runs.
  auto parsed = tool::builtin::parseRecordJson(args, "agent.foregroundBashArgs");
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  // Preserved processes outlive the command like a background run does, untracked by any job.
  for (std::string_view key : {"run_in_background", "preserve_background_processes"}) {
    bool on = false;
    // A missing or null key leaves on false, so the command may run; a non-boolean such as "yes"
    // is an error.
    if (base::Error err = jd::DecodeBool(jd::Field(*parsed, key), on, key)) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
    if (on) return base::Fail(base::NewError(std::string(kSubagentBackgroundBashErr)));
  }
  // Passes the original text, not the parsed record, so keys not checked here, such as "timeout",
  // still reach the wrapped shell.
  return inner_->Execute(ctx, args);
}

// ---- Read-only ----------------------------------------------------------------------------------

readOnlyBash::readOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}

std::string readOnlyBash::Description() const {
  return subagentShellDescription(
      *inner_, "Execute a foreground read-only command in the shell",
      " Only permission-classified read-only commands are allowed; shell operators, background "
      "execution, process preservation, and write-capable arguments are blocked.");
}

std::string readOnlyBash::Schema() const { return std::string(kReadOnlySchema); }

base::Result<std::string> readOnlyBash::Execute(const base::Context& ctx, std::string_view args) {
  // The policy gets the whole argument text, not just the command, so
  // {"command":"ls","run_in_background":true} is blocked although "ls" alone runs.
  if (!permission::BashCommandIsReadOnly(args)) return std::string(kReadOnlyBashBlocked);
  return inner_->Execute(ctx, args);
}

tool::ToolPtr unwrapSubagentBash(const tool::ToolPtr& t) {
  // A dynamic_cast of a null pointer yields null, so a null t falls through both checks to the
  // final return.
  if (const auto* fg = dynamic_cast<const foregroundOnlyBash*>(t.get())) return fg->Inner();
  if (const auto* ro = dynamic_cast<const readOnlyBash*>(t.get())) return ro->Inner();
  return nullptr;
}

}  // namespace kestovan::agent
