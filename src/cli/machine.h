// The machine-readable commands for scripts and integrations: "session" (saved sessions and
// their recovery state), "task" (delegated tasks of the sessions) and "hook"/"hooks" (the hook
// set-up). They only read, answer in the document form of machine_doc.h and name sessions by
// machine session ids (machineid.h) only, so no file name or path of the machine leaves them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/machine_doc.h"
#include "hook/inspect.h"

namespace kestovan::cli {

// ---- session ----------------------------------------------------------------------------------

// The arguments after "session"; the exit code.
int runSessionCommand(const std::vector<std::string>& args, std::FILE* out);

struct sessionMachineOptions : machineDirOptions {
  std::string session_id;
};
// The arguments after the operation ("list", "show", "status" or "recovery").
tl::expected<sessionMachineOptions, machineFailure> parseSessionMachineOptions(
    const std::vector<std::string>& args, std::string_view operation);

struct machineSession {
  std::string id;
  base::Time created_at{};
  base::Time updated_at{};
  std::string scope;
  int64_t turns = 0;
  std::string state;  // "active", "interrupted", "recovered" or "idle"
  bool recovered = false;
};
base::Json machineSessionJson(const machineSession& s);

// The sessions with turns of dir, newest activity first (equal times by id).
base::Result<std::vector<machineSession>> machineSessions(std::string_view dir,
                                                          std::string_view key);

struct machineRecovery {
  std::string session_id;
  std::string state;  // "awaiting_decision", "failed", "interrupted" or "idle"
  base::Time updated_at{};
  int64_t tasks = 0;
  int64_t failures = 0;
  int64_t pending = 0;
  bool in_flight = false;
};
base::Json machineRecoveryJson(const machineRecovery& r);

// The sessions of dir with recovery state or a turn in flight, newest first (equal times by
// id); only the one whose machine id is filter when it is not empty, and then an error when it
// is not among them.
base::Result<std::vector<machineRecovery>> machineRecoveries(std::string_view dir,
                                                             std::string_view filter,
                                                             std::string_view key);

// ---- task -------------------------------------------------------------------------------------

int runTaskCommand(const std::vector<std::string>& args, std::FILE* out);

struct taskMachineOptions : machineDirOptions {
  std::string session;
  std::string task_id;
};
// The arguments after the operation ("list" or "show").
tl::expected<taskMachineOptions, machineFailure> parseTaskMachineOptions(
    const std::vector<std::string>& args, std::string_view operation);

struct machineTask {
  std::string id;
  std::string session_id;
  std::string kind;  // "background" or "subagent"
  std::string status;
  base::Time started_at{};
  base::Time finished_at{};  // unset: left out
  bool artifact_complete = false;
};
base::Json machineTaskJson(const machineTask& t);

// The background jobs and subagent runs of kind "task" of the sessions of dir (only of the
// session whose machine id is filter when it is not empty), newest start first, then by session
// id and id.
base::Result<std::vector<machineTask>> machineTasks(std::string_view dir, std::string_view filter,
                                                    std::string_view key);

// The path, links followed, is a regular file of more than zero bytes.
bool machineArtifactComplete(const std::string& path);

// ---- hook -------------------------------------------------------------------------------------

// The arguments after "hook" or "hooks".
int runHookCommand(const std::vector<std::string>& args, std::FILE* out);

struct hookMachineOptions {
  std::string project_root;
  std::string home_dir;
  bool json = false;
};
tl::expected<hookMachineOptions, machineFailure> parseHookMachineOptions(
    const std::vector<std::string>& args);

// "active" or "invalid".
std::string machineHookEntryStatus(const hook::Entry& entry);

// Whether the project's hooks take part for root under workspace trust: a root is given, and the
// workspace is trusted or its settings declare no hook that would need the trust.
bool machineProjectHooksTrusted(std::string_view root);

}  // namespace kestovan::cli
