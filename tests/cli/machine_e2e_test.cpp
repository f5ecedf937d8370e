// "session", "task" and "hook"/"hooks" of the built program, as scripts call them: a private
// KESTOVAN_HOME and KESTOVAN_STATE_HOME, session folders written by the session store, jobs by
// the job store, subagent runs by the subagent store, recovery state by the recovery gate's own
// writer, and a session lease held by a second process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/json.h"
#include "cli_harness.h"
#include "jobs/artifacts.h"
#include "recovery/gate.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "testsupport/child.h"
#include "trust/trust.h"

namespace kestovan::clitest {
namespace {

using base::Json;
using session::testutil::Msg;

KESTOVAN_TEST_CHILD(machine_e2e_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

base::Time At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

int64_t Millis(std::string_view rfc3339) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(At(rfc3339).time_since_epoch())
      .count();
}

class MachineE2ETest : public CliTest {
 protected:
  std::string state() const { return dir_ / "state"; }
  std::string sessions() const { return dir_ / "sessions"; }

  CliResult Machine(std::vector<std::string> args) {
    return Cli(args, {.env = {{"KESTOVAN_STATE_HOME", state()}}});
  }
  // The document of a call that is expected to succeed.
  Json Doc(std::vector<std::string> args) {
    CliResult r = Machine(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    auto doc = base::ParseJson(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : Json();
  }

  // The machine session id of a transcript, derived here from the key the program created: the
  // derivation is part of the program's contract (ids stay the same across releases).
  std::string MachineID(const fs::path& transcript) {
    const std::string key_path = state() + "/machine-id.key";
    if (!fs::exists(key_path)) Doc({"session", "list", "--json", "--dir", dir_ / "none"});
    std::string message("kestovan machine session v1", 28);
    message += transcript.stem().string();
    const std::string mac = base::HmacSha256(FileText(key_path), message);
    return "session_" + base::HexEncode(std::string_view(mac).substr(0, 16));
  }

  // A conversation saved by the session store with `turns` user turns; its ".meta" keeps the
  // preview and turns (as a live session leaves it) unless plain, and its last activity is
  // updated_at when given.
  fs::path SaveSession(const std::string& name, int turns, std::string_view updated_at = "",
                       bool plain = false, fs::path folder = {}) {
    if (folder.empty()) folder = sessions();
    const fs::path path = folder / (name + ".jsonl");
    session::Session s;
    s.Add(Msg("system", "be brief"));
    for (int i = 0; i < turns; ++i) {
      s.Add(Msg("user", "question " + std::to_string(i)));
      s.Add(Msg("assistant", "answer " + std::to_string(i)));
    }
    if (turns == 0) s.Add(Msg("assistant", "hello"));
    EXPECT_FALSE(session::Save(s, path.string()));
    if (!plain) {
      EXPECT_FALSE(session::UpdateSessionMeta(path.string(), "m1", "question 0", turns, true));
    }
    if (!updated_at.empty()) {
      auto meta = session::EnsureBranchMeta(path.string());
      EXPECT_TRUE(meta);
      meta->CreatedAt = At("2025-12-31T10:00:00Z");
      meta->UpdatedAt = At(updated_at);
      EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path.string(), *meta));
    }
    return path;
  }

  void EditMeta(const fs::path& path, const std::function<void(session::BranchMeta&)>& edit) {
    auto meta = session::EnsureBranchMeta(path.string());
    ASSERT_TRUE(meta);
    edit(*meta);
    ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path.string(), *meta));
  }

  void SaveRecovery(const fs::path& path, int plain, int failed, int pending) {
    recovery::Snapshot snap;
    int n = 0;
    auto add = [&](bool failure, bool proposal) {
      recovery::TaskState t;
      t.Phase = std::string(recovery::kPhaseIdle);
      if (failure) t.Failure = recovery::FailureEvent{.Tool = "bash"};
      if (proposal) t.Pending = recovery::PendingProposal{.Tool = "edit"};
      snap.Tasks["task-" + std::to_string(n++)] = t;
    };
    for (int i = 0; i < plain; ++i) add(false, false);
    for (int i = 0; i < failed; ++i) add(true, false);
    for (int i = 0; i < pending; ++i) add(false, true);
    ASSERT_FALSE(recovery::SaveSnapshot(path.string(), snap));
  }
};

// A second process that holds the writer lease of a session until the holder is destroyed.
class LeaseHolder {
 public:
  explicit LeaseHolder(const fs::path& transcript)
      : holder_("machine_e2e_hold_lease", transcript.string()) {}
  bool locked() const { return holder_.locked(); }

 private:
  session::testutil::SessionLockHolder holder_;
};

TEST_F(MachineE2ETest, UsageFaultsAreErrorDocumentsWithExitCodeTwo) {
  const struct {
    std::vector<std::string> args;
    std::string command, code, message;
  } cases[] = {
      {{"session"}, "session", "invalid_argument", "a session operation is required"},
      {{"session", "list"}, "session.list", "invalid_argument", "--json is required"},
      {{"session", "--json", "list"},
       "session.--json",
       "unknown_command",
       "unknown session operation"},
      {{"session", "delete", "--json"},
       "session.delete",
       "unknown_command",
       "unknown session operation"},
      {{"session", "show", "--json"},
       "session.show",
       "invalid_argument",
       "a session identifier is required"},
      {{"session", "list", "--json", "session_1"},
       "session.list",
       "invalid_argument",
       "invalid session identifier"},
      {{"session", "status", "--json", "../x"},
       "session.status",
       "invalid_argument",
       "invalid session identifier"},
      {{"session", "list", "--json", "--dir", "a", "--project-root", "b"},
       "session.list",
       "invalid_argument",
       "--dir and --project-root cannot be combined"},
      {{"session", "list", "--help"},
       "session.list",
       "invalid_argument",
       "use the documented machine interface"},
      {{"session", "list", "--json", "--all"},
       "session.list",
       "invalid_argument",
       "unknown session option"},
      {{"task"}, "task", "invalid_argument", "a task operation is required"},
      {{"task", "kill", "--json"}, "task.kill", "unknown_command", "unknown task operation"},
      {{"task", "list"}, "task.list", "invalid_argument", "--json is required"},
      {{"task", "list", "--json", "bg-1"},
       "task.list",
       "invalid_argument",
       "invalid task identifier"},
      {{"task", "show", "--json"},
       "task.show",
       "invalid_argument",
       "a task identifier is required"},
      {{"task", "list", "--json", "--session", "a/b"},
       "task.list",
       "invalid_argument",
       "--session requires a valid identifier"},
      {{"hook"}, "hook", "invalid_argument", "a hook operation is required"},
      {{"hooks", "list"}, "hook.list", "invalid_argument", "--json is required"},
      {{"hook", "list", "--json", "PreToolUse"},
       "hook.list",
       "invalid_argument",
       "unknown hook option"},
      {{"hook", "status", "--json", "--home-dir"},
       "hook.status",
       "invalid_argument",
       "home directory requires a value"},
      // The operation is checked before the options.
      {{"hook", "show", "--bogus"}, "hook.show", "unknown_command", "unknown hook operation"},
  };
  for (const auto& c : cases) {
    CliResult r = Machine(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, R"({"schema_version":1,"command":")" + c.command + R"(","error":{"code":")" +
                         c.code + R"(","message":")" + c.message + "\"}}\n")
        << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
  }
  // Nothing was read or created for a refused call.
  EXPECT_FALSE(fs::exists(state() + "/machine-id.key"));
}

TEST_F(MachineE2ETest, SessionListShowAndStatus) {
  const fs::path old_one = SaveSession("20251231-100000.000000001-old", 1, "2026-01-01T00:00:05Z");
  const fs::path half = SaveSession("20251231-100000.000000002-half", 3, "2026-01-01T00:00:05.5Z");
  const fs::path tie = SaveSession("20251231-100000.000000003-tie", 1, "2026-01-01T00:00:05Z");
  const fs::path held = SaveSession("20251231-100000.000000004-held", 1, "2026-01-01T00:00:04Z");
  const fs::path flight =
      SaveSession("20251231-100000.000000005-flight", 2, "2026-01-01T00:00:03Z");
  const fs::path recovered =
      SaveSession("20251231-100000.000000006-rec", 1, "2026-01-01T00:00:02Z");
  const fs::path plain =
      SaveSession("20251231-100000.000000007-plain", 2, "2026-01-01T00:00:01Z", true);
  const fs::path empty = SaveSession("20251231-100000.000000008-empty", 0, "2026-01-02T00:00:00Z");
  ASSERT_FALSE(session::MarkSessionInFlightTurn(flight.string(), 2, false));
  EditMeta(recovered, [](session::BranchMeta& m) {
    m.Recovered = true;
    m.Scope = "project";
  });
  LeaseHolder lease(held);
  ASSERT_TRUE(lease.locked());

  const Json doc = Doc({"session", "list", "--json", "--dir", sessions()});
  EXPECT_EQ(doc["command"], "session.list");
  std::vector<std::string> ids;
  for (const Json& s : doc["sessions"]) ids.push_back(s["id"]);
  // Newest first by time (".5Z" after the whole second is newer); equal times by id.
  std::vector<std::string> same_second = {MachineID(old_one), MachineID(tie)};
  std::sort(same_second.begin(), same_second.end());
  EXPECT_EQ(ids, (std::vector<std::string>{MachineID(half), same_second[0], same_second[1],
                                           MachineID(held), MachineID(flight), MachineID(recovered),
                                           MachineID(plain)}));

  std::map<std::string, Json> by_id;
  for (const Json& s : doc["sessions"]) by_id[s["id"]] = s;
  EXPECT_EQ(base::CompactJson(by_id[MachineID(half)]),
            R"({"id":")" + MachineID(half) +
                R"(","created_at":"2025-12-31T10:00:00Z","updated_at":"2026-01-01T00:00:05.5Z",)"
                R"("scope":"global","turns":3,"state":"idle","recovered":false})");
  EXPECT_EQ(by_id[MachineID(held)]["state"], "active");
  EXPECT_EQ(by_id[MachineID(flight)]["state"], "interrupted");
  EXPECT_EQ(by_id[MachineID(recovered)]["state"], "recovered");
  EXPECT_EQ(by_id[MachineID(recovered)]["recovered"], true);
  EXPECT_EQ(by_id[MachineID(recovered)]["scope"], "project");
  // Without kept turns they are counted from the transcript.
  EXPECT_EQ(by_id[MachineID(plain)]["turns"], 2);

  // No file name or folder leaves the program.
  const std::string text = Machine({"session", "list", "--json", "--dir", sessions()}).out;
  for (const std::string& secret : {sessions(), std::string("jsonl"), std::string("-half")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  Json show = Doc({"session", "show", "--json", "--dir", sessions(), MachineID(flight)});
  Json status = Doc({"session", "status", MachineID(flight), "--dir", sessions(), "--json"});
  EXPECT_EQ(show["command"], "session.show");
  EXPECT_EQ(status["command"], "session.status");
  EXPECT_EQ(show["session"], by_id[MachineID(flight)]);
  EXPECT_EQ(status["session"], show["session"]);

  // A session without turns is never listed nor shown.
  CliResult missing = Machine({"session", "show", "--json", "--dir", sessions(), MachineID(empty)});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            R"({"schema_version":1,"command":"session.show","error":{"code":"session_not_found",)"
            R"("message":"session was not found"}})"
            "\n");
}

TEST_F(MachineE2ETest, SessionFoldersThatDoNotExistYet) {
  EXPECT_EQ(Machine({"session", "list", "--json", "--dir", dir_ / "nowhere"}).out,
            R"({"schema_version":1,"command":"session.list","sessions":[]})"
            "\n");
  // The folder of an interactive session here, and that of a project: none on a fresh machine.
  EXPECT_EQ(Doc({"session", "list", "--json"})["sessions"], Json::array());
  EXPECT_EQ(Doc({"session", "list", "--json", "--project-root", work()})["sessions"],
            Json::array());
  EXPECT_EQ(Doc({"task", "list", "--json"})["tasks"], Json::array());
  EXPECT_EQ(Doc({"session", "recovery", "--json"})["recoveries"], Json::array());

  // The project's session folder is the one the program keeps for that root.
  std::string slug = work();
  std::replace(slug.begin(), slug.end(), '/', '-');
  const fs::path saved = SaveSession("20260101-000000.000000001-p", 1, "", false,
                                     fs::path(state()) / "projects" / slug / "sessions");
  const Json project = Doc({"session", "list", "--json", "--project-root", work()});
  ASSERT_EQ(project["sessions"].size(), 1u);
  EXPECT_EQ(project["sessions"][0]["id"], MachineID(saved));
  EXPECT_EQ(Doc({"session", "list", "--json", "--dir", sessions()})["sessions"], Json::array());
}

TEST_F(MachineE2ETest, RecoveryStates) {
  const fs::path pending =
      SaveSession("20260101-000000.000000001-pending", 1, "2026-01-01T01:00:00Z");
  const fs::path failed =
      SaveSession("20260101-000000.000000002-failed", 1, "2026-01-01T02:00:00Z");
  const fs::path flight =
      SaveSession("20260101-000000.000000003-flight", 1, "2026-01-01T03:00:00Z");
  const fs::path quiet = SaveSession("20260101-000000.000000004-quiet", 1, "2026-01-01T04:00:00Z");
  const fs::path none = SaveSession("20260101-000000.000000005-none", 1, "2026-01-01T05:00:00Z");
  const fs::path no_turns =
      SaveSession("20260101-000000.000000006-noturns", 0, "2026-01-01T06:00:00Z");
  SaveRecovery(pending, 1, 2, 1);
  SaveRecovery(failed, 0, 1, 0);
  ASSERT_FALSE(session::MarkSessionInFlightTurn(flight.string(), 0, false));
  SaveRecovery(quiet, 2, 0, 0);
  SaveRecovery(no_turns, 0, 0, 1);
  // A recovery file's modification time counts where it is later than the last activity: the
  // 2020 files give way to their sessions' times, the no_turns one (with a fraction) wins.
  auto set_modified = [](const fs::path& session_path, time_t seconds, long nanos) {
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, recovery::PathFor(session_path.string()).c_str(), times, 0), 0);
  };
  for (const fs::path& p : {pending, failed, quiet}) set_modified(p, 1577836800, 0);  // 2020-01-01
  set_modified(no_turns, 1767250800, 500000000);  // 2026-01-01T07:00:00.5Z

  const Json doc = Doc({"session", "recovery", "--json", "--dir", sessions()});
  EXPECT_EQ(doc["command"], "session.recovery");
  const Json& list = doc["recoveries"];
  ASSERT_EQ(list.size(), 5u) << list.dump();
  EXPECT_EQ(list[0]["session_id"], MachineID(no_turns));
  EXPECT_EQ(list[0]["state"], "awaiting_decision");
  EXPECT_EQ(list[0]["updated_at"], "2026-01-01T07:00:00.5Z");
  EXPECT_EQ(base::CompactJson(list[1]),
            R"({"session_id":")" + MachineID(quiet) +
                R"(","state":"idle","updated_at":"2026-01-01T04:00:00Z","tasks":2,"failures":0,)"
                R"("pending":0,"in_flight":false})");
  EXPECT_EQ(list[2]["session_id"], MachineID(flight));
  EXPECT_EQ(list[2]["state"], "interrupted");
  EXPECT_EQ(list[2]["in_flight"], true);
  EXPECT_EQ(list[2]["tasks"], 0);
  EXPECT_EQ(list[3]["session_id"], MachineID(failed));
  EXPECT_EQ(list[3]["state"], "failed");
  EXPECT_EQ(base::CompactJson(list[4]),
            R"({"session_id":")" + MachineID(pending) +
                R"(","state":"awaiting_decision","updated_at":"2026-01-01T01:00:00Z","tasks":4,)"
                R"("failures":2,"pending":1,"in_flight":false})");

  const Json one = Doc({"session", "recovery", "--json", "--dir", sessions(), MachineID(failed)});
  ASSERT_EQ(one["recoveries"].size(), 1u);
  EXPECT_EQ(one["recoveries"][0], list[3]);

  for (const std::string& id : {MachineID(none), std::string("session_unknown")}) {
    CliResult r = Machine({"session", "recovery", "--json", "--dir", sessions(), id});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, R"({"schema_version":1,"command":"session.recovery","error":{"code":)"
                     R"("recovery_state_unavailable","message":"recovery state is unavailable"}})"
                     "\n");
  }

  // A recovery file that does not decode fails the whole listing, without its cause.
  std::ofstream(recovery::PathFor(none.string())) << "{broken";
  CliResult broken = Machine({"session", "recovery", "--json", "--dir", sessions()});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.out.find("\"recovery_state_unavailable\""), std::string::npos) << broken.out;
  EXPECT_EQ(broken.out.find("none"), std::string::npos) << broken.out;
}

TEST_F(MachineE2ETest, ABrokenIdentityKeyIsNeverReplaced) {
  fs::create_directories(state());
  const std::string key_path = state() + "/machine-id.key";
  std::ofstream(key_path, std::ios::binary) << std::string(31, 'k');
  SaveSession("20260101-000000.000000001-a", 1);
  for (const std::string command : {"session", "task"}) {
    CliResult r = Machine({command, "list", "--json", "--dir", sessions()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, R"({"schema_version":1,"command":")" + command +
                         R"(.list","error":{"code":"machine_identity_unavailable",)"
                         R"("message":"machine identity is unavailable"}})"
                         "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(FileText(key_path), std::string(31, 'k'));
}

TEST_F(MachineE2ETest, TasksOfJobsAndSubagentRuns) {
  const fs::path live = SaveSession("20260101-000000.000000001-live", 1);
  const fs::path gone = SaveSession("20260101-000000.000000002-gone", 1);
  const fs::path bare = SaveSession("20260101-000000.000000003-bare", 0);
  LeaseHolder lease(live);
  ASSERT_TRUE(lease.locked());

  auto job = [](const fs::path& session_path, std::string id, std::string kind, std::string status,
                std::string_view started, std::string_view finished = "") {
    const std::string dir = jobs::ArtifactDir(session_path.string());
    ASSERT_FALSE(jobs::EnsurePrivateArtifactDir(dir));
    jobs::ArtifactMeta m;
    m.ID = id;
    m.Kind = std::move(kind);
    m.Status = std::move(status);
    m.StartedAt = Millis(started);
    m.FinishedAt = finished.empty() ? 0 : Millis(finished);
    m.ArtifactComplete = !finished.empty();
    m.LogPath = id + ".log";
    std::ofstream(fs::path(dir) / m.LogPath) << "output\n";
    ASSERT_FALSE(jobs::WriteMeta((fs::path(dir) / (id + ".json")).string(), m));
  };
  job(live, "task-1", "task", "running", "2026-01-01T00:00:01Z");
  job(gone, "task-1", "task", "running", "2026-01-01T00:00:02Z");
  job(gone, "task-2", "task", "done", "2026-01-01T00:00:03.25Z", "2026-01-01T00:01:00Z");
  job(gone, "shell-1", "shell", "done", "2026-01-01T00:00:04Z", "2026-01-01T00:00:05Z");
  // Equal start times: session id, then task id, ascending (a run's "sa_" before a job's "task-").
  job(live, "task-5", "task", "done", "2026-01-01T00:00:05Z", "2026-01-01T00:00:06Z");
  job(gone, "task-5", "task", "done", "2026-01-01T00:00:05Z", "2026-01-01T00:00:06Z");

  auto store = agent::NewSubagentStore((fs::path(sessions()) / "subagents").string());
  auto run = [&](const fs::path& parent, std::string ref, std::string kind, std::string status,
                 std::string_view created, std::string transcript) {
    agent::SubagentMeta m;
    m.Ref = ref;
    m.Kind = std::move(kind);
    m.Status = std::move(status);
    m.CreatedAt = At(created);
    m.UpdatedAt = At(created) + std::chrono::seconds(30);
    m.ParentSession = parent.stem().string();
    ASSERT_FALSE(agent::saveMeta(*store, m));
    if (transcript == "saved") {
      session::Session s;
      s.Add(Msg("user", "look around"));
      s.Add(Msg("assistant", "done"));
      ASSERT_FALSE(session::Save(s, store->sessionPath(ref)));
    } else if (transcript == "empty") {
      std::ofstream(store->sessionPath(ref));
    }
  };
  run(live, "sa_20260101_000010_000000000_aaaaaaaaaaaa", "task", "running", "2026-01-01T00:00:10Z",
      "");
  run(gone, "sa_20260101_000011_000000000_bbbbbbbbbbbb", "task", "running", "2026-01-01T00:00:11Z",
      "saved");
  run(gone, "sa_20260101_000012_000000000_cccccccccccc", "task", "completed",
      "2026-01-01T00:00:12Z", "saved");
  run(gone, "sa_20260101_000013_000000000_dddddddddddd", "task", "completed",
      "2026-01-01T00:00:13Z", "empty");
  run(gone, "sa_20260101_000014_000000000_eeeeeeeeeeee", "skill", "completed",
      "2026-01-01T00:00:14Z", "saved");
  run(bare, "sa_20260101_000015_000000000_ffffffffffff", "task", "failed", "2026-01-01T00:00:15Z",
      "");
  run(gone, "sa_20260101_000005_000000000_abcdefabcdef", "task", "completed",
      "2026-01-01T00:00:05Z", "saved");

  const Json doc = Doc({"task", "list", "--json", "--dir", sessions()});
  EXPECT_EQ(doc["command"], "task.list");
  const std::string L = MachineID(live), G = MachineID(gone), B = MachineID(bare);
  std::vector<std::string> got;
  for (const Json& t : doc["tasks"]) got.push_back(base::CompactJson(t));
  auto job5 = [](const std::string& session_id) {
    return R"({"id":"task-5","session_id":")" + session_id +
           R"(","kind":"background","status":"done","started_at":"2026-01-01T00:00:05Z",)"
           R"("finished_at":"2026-01-01T00:00:06Z","artifact_complete":true})";
  };
  const std::string run5 = R"({"id":"sa_20260101_000005_000000000_abcdefabcdef","session_id":")" +
                           G +
                           R"(","kind":"subagent","status":"completed","started_at":)"
                           R"("2026-01-01T00:00:05Z","finished_at":"2026-01-01T00:00:35Z",)"
                           R"("artifact_complete":true})";
  const std::vector<std::string> tie = L < G ? std::vector<std::string>{job5(L), run5, job5(G)}
                                             : std::vector<std::string>{run5, job5(G), job5(L)};
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":"sa_20260101_000015_000000000_ffffffffffff","session_id":")" + B +
                         R"(","kind":"subagent","status":"failed","started_at":)"
                         R"("2026-01-01T00:00:15Z","finished_at":"2026-01-01T00:00:45Z",)"
                         R"("artifact_complete":false})",
                     R"({"id":"sa_20260101_000013_000000000_dddddddddddd","session_id":")" + G +
                         R"(","kind":"subagent","status":"completed","started_at":)"
                         R"("2026-01-01T00:00:13Z","finished_at":"2026-01-01T00:00:43Z",)"
                         R"("artifact_complete":false})",
                     R"({"id":"sa_20260101_000012_000000000_cccccccccccc","session_id":")" + G +
                         R"(","kind":"subagent","status":"completed","started_at":)"
                         R"("2026-01-01T00:00:12Z","finished_at":"2026-01-01T00:00:42Z",)"
                         R"("artifact_complete":true})",
                     R"({"id":"sa_20260101_000011_000000000_bbbbbbbbbbbb","session_id":")" + G +
                         R"(","kind":"subagent","status":"interrupted","started_at":)"
                         R"("2026-01-01T00:00:11Z","artifact_complete":false})",
                     R"({"id":"sa_20260101_000010_000000000_aaaaaaaaaaaa","session_id":")" + L +
                         R"(","kind":"subagent","status":"running","started_at":)"
                         R"("2026-01-01T00:00:10Z","artifact_complete":false})",
                     tie[0],
                     tie[1],
                     tie[2],
                     R"({"id":"task-2","session_id":")" + G +
                         R"(","kind":"background","status":"done","started_at":)"
                         R"("2026-01-01T00:00:03.25Z","finished_at":"2026-01-01T00:01:00Z",)"
                         R"("artifact_complete":true})",
                     R"({"id":"task-1","session_id":")" + G +
                         R"(","kind":"background","status":"interrupted","started_at":)"
                         R"("2026-01-01T00:00:02Z","artifact_complete":false})",
                     R"({"id":"task-1","session_id":")" + L +
                         R"(","kind":"background","status":"running","started_at":)"
                         R"("2026-01-01T00:00:01Z","artifact_complete":false})",
                 }));

  // Job ids repeat across sessions: "show" needs the session then.
  CliResult ambiguous = Machine({"task", "show", "--json", "--dir", sessions(), "task-1"});
  EXPECT_EQ(ambiguous.exit_code, 1);
  EXPECT_EQ(ambiguous.out,
            R"({"schema_version":1,"command":"task.show","error":{"code":"task_ambiguous",)"
            R"("message":"task identifier is ambiguous"}})"
            "\n");
  const Json narrowed =
      Doc({"task", "show", "--json", "--dir", sessions(), "task-1", "--session", G});
  EXPECT_EQ(narrowed["command"], "task.show");
  EXPECT_EQ(base::CompactJson(narrowed["task"]), got[9]);
  const Json only_live = Doc({"task", "list", "--json", "--dir", sessions(), "--session", L});
  EXPECT_EQ(only_live["tasks"].size(), 3u);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"task", "show", "--json", "--dir", sessions(), "shell-1"},
        {"task", "show", "--json", "--dir", sessions(), "task-2", "--session", L}}) {
    CliResult r = Machine(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(R"("code":"task_not_found","message":"task was not found")"),
              std::string::npos)
        << r.out;
  }
}

class HookMachineE2ETest : public MachineE2ETest {
 protected:
  void SetUp() override {
    MachineE2ETest::SetUp();
    fs::create_directories(project() + "/.kestovan");
    fs::create_directories(other_home());
  }
  std::string project() const { return dir_ / "project"; }
  std::string other_home() const { return dir_ / "other-home"; }
  static void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
};

TEST_F(HookMachineE2ETest, ListAndStatus) {
  Write(project() + "/.kestovan/settings.json", R"({"hooks":{
    "Stop":[{"command":"echo stop","match":"(unclosed"}],
    "PreToolUse":[{"command":"echo pre","match":"(unclosed"},{"command":"echo any"},
                  {"command":"  ","match":"Bash"}],
    "preToolUse":[{"command":"echo case"}]}})");
  Write(other_home() + "/settings.json", R"({"hooks":{"Stop":[{"command":"echo global"}]}})");
  Write(home() + "/settings.json", R"({"hooks":{"SessionStart":[{"command":"echo home"}]}})");

  const Json list =
      Doc({"hook", "list", "--json", "--project-root", project(), "--home-dir", other_home()});
  EXPECT_EQ(list["command"], "hook.list");
  EXPECT_EQ(base::CompactJson(list["hooks"]),
            R"([{"event":"PreToolUse","match":"(unclosed","scope":"project","status":"invalid"},)"
            R"({"event":"PreToolUse","match":"*","scope":"project","status":"active"},)"
            R"({"event":"PreToolUse","match":"Bash","scope":"project","status":"invalid"},)"
            R"({"event":"Stop","match":"*","scope":"global","status":"active"},)"
            R"({"event":"Stop","match":"(unclosed","scope":"project","status":"active"},)"
            R"({"event":"preToolUse","match":"*","scope":"project","status":"invalid"}])");

  // "--dir" is "--project-root", "hooks" is "hook"; without "--home-dir" the program's home.
  const Json by_dir = Doc({"hooks", "status", "--json", "--dir", project()});
  EXPECT_EQ(by_dir["command"], "hook.status");
  EXPECT_EQ(base::CompactJson(by_dir),
            R"({"schema_version":1,"command":"hook.status","trusted_project":false,)"
            R"("project_defines":true,"sources":[{"scope":"global","status":"ok","hook_count":1},)"
            R"({"scope":"project","status":"ok","hook_count":5}]})");
  EXPECT_EQ(Doc({"hook", "status", "--json", "--project-root", project()}), by_dir);

  // The project's hooks take part once the workspace is trusted.
  ASSERT_FALSE(trust::Store(trust::StatePath(state())).Trust(base::Background(), project()));
  EXPECT_EQ(Doc({"hook", "status", "--json", "--dir", project()})["trusted_project"], true);
}

TEST_F(HookMachineE2ETest, AProjectWithoutSettings) {
  // The working folder is the project by default.
  const Json doc = Doc({"hook", "status", "--json", "--home-dir", other_home()});
  EXPECT_EQ(base::CompactJson(doc),
            R"({"schema_version":1,"command":"hook.status","trusted_project":true,)"
            R"("project_defines":false,"sources":[{"scope":"global","status":"missing",)"
            R"("hook_count":0},{"scope":"project","status":"missing","hook_count":0}]})");
  EXPECT_EQ(Doc({"hook", "list", "--json", "--home-dir", other_home()})["hooks"], Json::array());

  Write(project() + "/.kestovan/settings.json", "{not json");
  const Json malformed = Doc({"hook", "status", "--json", "--dir", project()});
  EXPECT_EQ(malformed["sources"][1],
            Json::parse(R"({"scope":"project","status":"malformed","hook_count":0})"));
}

}  // namespace
}  // namespace kestovan::clitest
