// "session list|show|status|recovery --json": the saved sessions of a session folder and their
// recovery state, by machine session id.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "cli/machine.h"
#include "cli/machineid.h"
#include "recovery/gate.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/meta.h"

namespace kestovan::cli {

namespace {

// Answers the session commands by turning a folder of saved sessions into one JSON document
// written to out. runSessionCommand checks the operation, parses the options and obtains the
// folder and key, then builds either recovery records or session records. Both builders list the
// folder, derive a machine id from the branch id and the key, and sort the result. A requested id
// is matched by comparing it with the derived ids, so it must have been produced with the same
// key. Show and status share one path and differ only in the command name in the document.
constexpr std::string_view kSessionMachineOperations[] = {"list", "show", "status", "recovery"};

// The modification time of path; none when it cannot be examined.
std::optional<base::Time> modTimeOf(const std::string& path) {
  struct stat st {};
  // Having no time is an ordinary outcome: machineRecoveries then keeps the session's own activity
  // time.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Newest first by time value ("...:05.5Z" before "...:05Z"), equal times by id.
template <typename T>
void sortNewestFirst(std::vector<T>& records, base::Time T::*time, std::string T::*id) {
  // The id settles equal times, so the output does not depend on the order in which the folder was
  // listed. Two records of 12:00:05 with ids "b" and "a" come out as "a", "b".
  std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) {
    if (a.*time != b.*time) return a.*time > b.*time;
    return a.*id < b.*id;
  });
}

// The stored record, none when it is missing or cannot be read.
std::optional<session::BranchMeta> metaOrNone(const std::string& path) {
  auto meta = session::LoadBranchMeta(path);
  // The read error is dropped on purpose of the callers: a session without a usable record counts
  // as neither in flight nor recovered, and the rest of the listing still goes out.
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace

tl::expected<sessionMachineOptions, machineFailure> parseSessionMachineOptions(
    const std::vector<std::string>& args, std::string_view operation) {
  sessionMachineOptions opts;
  bool have_id = false;
  // The callback takes one argument and leaves the index alone, since no option handled here has a
  // value of its own.
  auto failure = walkMachineOptions(args, &opts, [&](size_t* i) -> std::optional<machineFailure> {
    std::string arg = base::Trimmed(args[*i]);
    if (arg.starts_with("-")) return machineUsage("unknown session option");
    // List accepts no id and the others accept one. After "show abc", a further "def" is refused,
    // as is anything with a path separator, so a file path cannot stand in for an id.
    if (operation == "list" || have_id || arg.find_first_of("/\\") != std::string::npos) {
      return machineUsage("invalid session identifier");
    }
    opts.session_id = std::move(arg);
    // The flag rather than the text marks the id as given: a blank argument trims to "" yet still
    // makes a second one an error.
    have_id = true;
    return std::nullopt;
  });
  if (failure) return tl::unexpected(std::move(*failure));
  // Recovery may go without an id and then reports on the whole folder. A blank id for show or
  // status is caught here too.
  if ((operation == "show" || operation == "status") && opts.session_id.empty()) {
    return tl::unexpected(machineUsage("a session identifier is required"));
  }
  return opts;
}

base::Json machineSessionJson(const machineSession& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["created_at"] = machineTime(s.created_at);
  j["updated_at"] = machineTime(s.updated_at);
  j["scope"] = s.scope;
  j["turns"] = s.turns;
  j["state"] = s.state;
  // Kept apart from state, which holds a single word: an active or interrupted session can also be
  // a recovered one.
  j["recovered"] = s.recovered;
  return j;
}

base::Json machineRecoveryJson(const machineRecovery& r) {
  base::Json j = base::Json::object();
  j["session_id"] = r.session_id;
  j["state"] = r.state;
  j["updated_at"] = machineTime(r.updated_at);
  j["tasks"] = r.tasks;
  j["failures"] = r.failures;
  j["pending"] = r.pending;
  j["in_flight"] = r.in_flight;
  return j;
}

base::Result<std::vector<machineSession>> machineSessions(std::string_view dir,
                                                          std::string_view key) {
  auto listed = session::ListSessionOrder(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<machineSession> out;
  out.reserve(listed->size());
  for (const session::SessionOrderInfo& info : *listed) {
    int64_t turns = info.Turns;
    // The listed turn count is used only with a positive schema version. With version 0 the count
    // comes from the preview, so a listed 0 with a previewed 3 is reported as 3 turns.
    if (info.SchemaVersion <= 0) turns = session::SessionPreview(info.Path).Turns;
    // Sessions without turns are left out, so show and status answer "session_not_found" for them.
    if (turns <= 0) continue;
    const std::optional<session::BranchMeta> meta = metaOrNone(info.Path);
    machineSession s;
    // The order decides: a turn in flight under a held lease is active, and the same mark without
    // a lease means interrupted.
    if (session::SessionLeaseHeld(info.Path)) {
      s.state = "active";
    } else if (meta && meta->InFlightTurn) {
      s.state = "interrupted";
    } else if (info.Recovered) {
      s.state = "recovered";
    } else {
      s.state = "idle";
    }
    s.id = machineSessionIDWithKey(session::BranchID(info.Path), key);
    s.created_at = info.CreatedAt;
    s.updated_at = info.LastActivityAt;
    s.scope = info.Scope.empty() ? "global" : info.Scope;
    s.turns = turns;
    s.recovered = meta && meta->Recovered;
    out.push_back(std::move(s));
  }
  sortNewestFirst(out, &machineSession::updated_at, &machineSession::id);
  return out;
}

base::Result<std::vector<machineRecovery>> machineRecoveries(std::string_view dir,
                                                             std::string_view filter,
                                                             std::string_view key) {
  auto listed = session::ListSessionOrder(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<machineRecovery> out;
  for (const session::SessionOrderInfo& info : *listed) {
    std::string id = machineSessionIDWithKey(session::BranchID(info.Path), key);
    // Filtering comes before the snapshot is loaded, so a request for one id does not fail over
    // another session's unreadable recovery state.
    if (!filter.empty() && id != filter) continue;
    const std::optional<session::BranchMeta> meta = metaOrNone(info.Path);
    auto snapshot = recovery::LoadSnapshot(info.Path);
    if (!snapshot) return base::Fail(snapshot.error());
    const bool in_flight = meta && meta->InFlightTurn;
    if (snapshot->Tasks.empty() && !in_flight) continue;
    machineRecovery r;
    r.session_id = std::move(id);
    // A task may count twice: two failed tasks, one of them also pending, give tasks 2, failures
    // 2, pending 1 and the state "awaiting_decision".
    for (const auto& [task, state] : snapshot->Tasks) {
      ++r.tasks;
      if (state.Failure) ++r.failures;
      if (state.Pending) ++r.pending;
    }
    r.in_flight = in_flight;
    if (r.pending > 0) {
      r.state = "awaiting_decision";
    } else if (r.failures > 0) {
      r.state = "failed";
    } else if (in_flight) {
      r.state = "interrupted";
    } else {
      r.state = "idle";
    }
    r.updated_at = info.LastActivityAt;
    // The later time wins: activity at 10:00 and a recovery file changed at 10:05 give 10:05.
    if (auto mod = modTimeOf(recovery::PathFor(info.Path)); mod && *mod > r.updated_at) {
      r.updated_at = *mod;
    }
    out.push_back(std::move(r));
  }
  // With a filter an empty result is an error, whether no id matched or the match had no tasks and
  // no turn in flight. Without one, an empty list is a valid answer.
  if (!filter.empty() && out.empty()) {
    return base::Fail(base::NewError("recovery state: no such session"));
  }
  sortNewestFirst(out, &machineRecovery::updated_at, &machineRecovery::session_id);
  return out;
}

int runSessionCommand(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) {
    return writeMachineError(out, "session", machineUsage("a session operation is required"));
  }
  const std::string& op = args[0];
  const std::string command = "session." + op;
  // This check must precede parsing, which knows no list of operations and would accept an unknown
  // name.
  if (std::find(std::begin(kSessionMachineOperations), std::end(kSessionMachineOperations), op) ==
      std::end(kSessionMachineOperations)) {
    return writeMachineError(out, command, kMachineUnknownCommand, "unknown session operation");
  }
  auto opts = parseSessionMachineOptions({args.begin() + 1, args.end()}, op);
  if (!opts) return writeMachineError(out, command, opts.error());
  auto scope = machineScopeFor(out, command, *opts);
  // The error value is itself the exit code, and nothing more is written here.
  if (!scope) return scope.error();
  const std::string& dir = scope->dir;
  const std::string& key = scope->key;

  base::Json doc = machineDocument(command);
  if (op == "recovery") {
    auto recoveries = machineRecoveries(dir, opts->session_id, key);
    if (!recoveries) {
      return writeMachineError(out, command, "recovery_state_unavailable",
                               "recovery state is unavailable");
    }
    base::Json list = base::Json::array();
    for (const machineRecovery& r : *recoveries) list.push_back(machineRecoveryJson(r));
    doc["recoveries"] = std::move(list);
    return writeMachineJSON(out, doc);
  }

  auto sessions = machineSessions(dir, key);
  if (!sessions) {
    return writeMachineError(out, command, "session_dir_unavailable",
                             "session directory is unavailable");
  }
  if (op == "list") {
    base::Json list = base::Json::array();
    for (const machineSession& s : *sessions) list.push_back(machineSessionJson(s));
    doc["sessions"] = std::move(list);
    return writeMachineJSON(out, doc);
  }
  auto found = std::find_if(sessions->begin(), sessions->end(),
                            [&](const machineSession& s) { return s.id == opts->session_id; });
  if (found == sessions->end()) {
    return writeMachineError(out, command, "session_not_found", "session was not found");
  }
  doc["session"] = machineSessionJson(*found);
  return writeMachineJSON(out, doc);
}

}  // namespace kestovan::cli
