/*
 * Parses the options shared by machine calls, finds what a call reads and writes its JSON answer.
 * Success and error documents both start in machineDocument and leave through writeMachineJSON,
 * whose result feeds the exit code. Arguments go first through walkMachineOptions, which collects
 * the folder options, and then through machineScopeFor, which turns them into a session folder and
 * identity key or writes the refusal itself.
 */
#include "cli/machine_doc.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "cli/cli_build.h"
#include "cli/machineid.h"
#include "paths/locations.h"

namespace kestovan::cli {

machineFailure machineUsage(std::string_view message) {
  return {std::string(kMachineInvalidArgument), std::string(message)};
}

base::Json machineDocument(std::string_view command) {
  base::Json doc = base::Json::object();
  doc["schema_version"] = 1;
  doc["command"] = std::string(command);
  return doc;
}

std::string machineTime(base::Time t) {
  if (t == base::Time{}) return "";
  return base::FormatRfc3339(t);
}

base::Time machineMillisTime(int64_t millis) {
  // Zero and negative counts become the unset time, which machineTime prints as ""; 1767225605250
  // gives "2026-01-01T00:00:05.25Z".
  if (millis <= 0) return base::Time{};
  return base::Time(std::chrono::milliseconds(millis));
}

std::string machineUnixMillis(int64_t millis) { return machineTime(machineMillisTime(millis)); }

int writeMachineJSON(std::FILE* out, const base::Json& doc) {
  base::JsonWriteOptions opts;
  opts.escape_html = false;
  opts.trailing_newline = true;
  const std::string text = base::WriteJson(doc, opts);
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return 1;
  // A short document can sit in the stdio buffer after a successful fwrite, so a full device may
  // show up only at the flush.
  return std::fflush(out) == 0 ? 0 : 1;
}

int writeMachineError(std::FILE* out, std::string_view command, std::string_view code,
                      std::string_view message) {
  base::Json doc = machineDocument(command);
  doc["error"] = {{"code", std::string(code)}, {"message", std::string(message)}};
  if (writeMachineJSON(out, doc) != 0) return 1;
  return code == kMachineInvalidArgument || code == kMachineUnknownCommand ? 2 : 1;
}

int writeMachineError(std::FILE* out, std::string_view command, const machineFailure& failure) {
  return writeMachineError(out, command, failure.code, failure.message);
}

bool validMachineID(std::string_view text) {
  // Trimming serves the test alone: " bg-1 " passes, and the caller has to trim the text it keeps.
  const std::string_view id = base::TrimSpace(text);
  return !id.empty() && id.find_first_of("/\\") == std::string_view::npos;
}

std::string resolveMachineSessionDir(std::string_view dir, std::string_view project_root) {
  // walkMachineOptions refuses both options together, so this precedence matters only to callers
  // that skip it.
  if (!project_root.empty()) return paths::ProjectSessionDir(project_root);
  if (!dir.empty()) return std::string(dir);
  return resolveCLISessionDir();
}

std::optional<machineFailure> walkMachineOptions(
    const std::vector<std::string>& args, machineDirOptions* opts,
    const std::function<std::optional<machineFailure>(size_t* i)>& other) {
  // other gets the address of i; when it moves i onto a value it takes, the loop's ++i then steps
  // past that value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return machineUsage(kMachineHelpRefused);
    if (arg == "--dir" || arg == "--project-root") {
      if (i + 1 >= args.size() || base::TrimSpace(args[i + 1]).empty()) {
        return machineUsage(arg + " requires a value");
      }
      (arg == "--dir" ? opts->dir : opts->project_root) = args[++i];
    } else if (arg == "--json") {
      opts->json = true;
    } else if (auto failure = other(&i)) {
      return failure;
    }
  }
  // Tested after the loop, so the order of the two options does not matter and an earlier bad
  // argument is reported first.
  if (!opts->dir.empty() && !opts->project_root.empty()) {
    return machineUsage("--dir and --project-root cannot be combined");
  }
  return std::nullopt;
}

tl::expected<machineScope, int> machineScopeFor(std::FILE* out, std::string_view command,
                                                const machineDirOptions& opts) {
  // Comes before the key is loaded, because loading may create the key file and a refused call
  // should not.
  if (!opts.json) {
    return tl::unexpected(writeMachineError(out, command, machineUsage(kMachineJSONRequired)));
  }
  machineScope scope{resolveMachineSessionDir(opts.dir, opts.project_root), {}};
  auto key = loadMachineIdentityKey();
  if (!key) {
    return tl::unexpected(writeMachineError(out, command, "machine_identity_unavailable",
                                            "machine identity is unavailable"));
  }
  scope.key = std::move(*key);
  return scope;
}

}  // namespace kestovan::cli
