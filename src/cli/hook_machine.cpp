// "hook list|status --json" (also "hooks"): the configured hooks and their settings sources, from
// the same report the diagnostics read, without running anything.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "cli/machine.h"
#include "hook/config.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::cli {

namespace {

// The error_code overload makes a failed lookup, such as a working directory that was removed,
// give an empty string instead of an exception.
std::string currentFolder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

// Reports the first failure it meets. A missing "--json" is not a failure here: runHookCommand
// tests the flag after the parse, so a bad option is named before the missing flag.
tl::expected<hookMachineOptions, machineFailure> parseHookMachineOptions(
    const std::vector<std::string>& args) {
  hookMachineOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return tl::unexpected(machineUsage(kMachineHelpRefused));
    // Both spellings fill project_root and share one message; when both are given, the later value
    // wins.
    const bool root = arg == "--project-root" || arg == "--dir";
    if (root || arg == "--home-dir") {
      // Trimming serves the blank test; the value itself is stored unchanged and ++i steps over
      // it. So {"--dir", "--json"} sets project_root to "--json" and leaves json false.
      if (i + 1 >= args.size() || base::TrimSpace(args[i + 1]).empty()) {
        return tl::unexpected(machineUsage(root ? "project root requires a value"
                                                : "home directory requires a value"));
      }
      (root ? opts.project_root : opts.home_dir) = args[++i];
      continue;
    }
    if (arg == "--json") {
      opts.json = true;
      continue;
    }
    return tl::unexpected(machineUsage("unknown hook option"));
  }
  return opts;
}

std::string machineHookEntryStatus(const hook::Entry& entry) {
  if (!hook::IsKnownEvent(entry.event)) return "invalid";
  const bool no_command = base::TrimSpace(entry.Command).empty();
  // A plugin entry may carry a context file in place of a command, and a file that is named must
  // be usable even beside a command: "echo" alone passes, a blank command without a file fails,
  // and "echo" with an absent file fails.
  if (entry.scope == hook::ScopePlugin) {
    if (no_command || !entry.ContextFile.empty()) {
      if (entry.ContextFile.empty() || !hook::ContextFileUsable(entry.ContextFile)) {
        return "invalid";
      }
    }
  } else if (no_command) {
    return "invalid";
  }
  // An event without a tool matcher ignores the pattern, so "(unclosed" makes a PreToolUse entry
  // invalid but leaves a Stop entry active.
  if (hook::UsesToolMatcher(entry.event) && !hook::ValidateMatcher(entry.Match).empty())
    return "invalid";
  return "active";
}

bool machineProjectHooksTrusted(std::string_view root) {
  // An empty root, as when the current folder could not be read, is answered before either trust
  // lookup.
  if (root.empty()) return false;
  return trust::ProjectHookCount(root) == 0 || trust::Trusted(root);
}

int runHookCommand(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) {
    return writeMachineError(out, "hook", machineUsage("a hook operation is required"));
  }
  const std::string& op = args[0];
  const std::string command = "hook." + op;
  if (op != "list" && op != "status") {
    return writeMachineError(out, command, kMachineUnknownCommand, "unknown hook operation");
  }
  // begin() + 1 stays in range because empty args were answered above.
  auto opts = parseHookMachineOptions({args.begin() + 1, args.end()});
  if (!opts) return writeMachineError(out, command, opts.error());
  if (!opts->json) return writeMachineError(out, command, machineUsage(kMachineJSONRequired));
  if (opts->project_root.empty()) opts->project_root = currentFolder();

  const hook::Inspection report = hook::Inspect(opts->project_root, opts->home_dir);
  base::Json doc = machineDocument(command);
  if (op == "list") {
    struct row {
      std::string event, match, scope, status;
    };
    std::vector<row> rows;
    rows.reserve(report.Entries.size());
    for (const hook::Entry& e : report.Entries) {
      // An empty match becomes "*" before the sort, so rows are ordered by the text that is
      // printed.
      rows.push_back(
          {e.event, e.Match.empty() ? "*" : e.Match, e.scope, machineHookEntryStatus(e)});
    }
    // Stable, so hooks alike in event, scope and match stay in the report's order.
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
      if (a.event != b.event) return a.event < b.event;
      if (a.scope != b.scope) return a.scope < b.scope;
      return a.match < b.match;
    });
    base::Json list = base::Json::array();
    for (row& r : rows) {
      list.push_back({{"event", std::move(r.event)},
                      {"match", std::move(r.match)},
                      {"scope", std::move(r.scope)},
                      {"status", std::move(r.status)}});
    }
    doc["hooks"] = std::move(list);
    return writeMachineJSON(out, doc);
  }

  // Copied because the sort works in place and report is const.
  std::vector<hook::SourceStatus> sources = report.Sources;
  std::stable_sort(
      sources.begin(), sources.end(),
      [](const hook::SourceStatus& a, const hook::SourceStatus& b) { return a.scope < b.scope; });
  base::Json list = base::Json::array();
  for (const hook::SourceStatus& s : sources) {
    list.push_back({{"scope", s.scope}, {"status", s.Status}, {"hook_count", s.HookCount}});
  }
  // Asks about the root after the fallback to the current folder, the same one Inspect was given.
  doc["trusted_project"] = machineProjectHooksTrusted(opts->project_root);
  doc["project_defines"] = report.ProjectDefines;
  doc["sources"] = std::move(list);
  return writeMachineJSON(out, doc);
}

}  // namespace kestovan::cli
