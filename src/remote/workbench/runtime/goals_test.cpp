#include "remote/workbench/runtime/goals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dedozevuzere/store.h"
#include "fileutil/atomic.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::runtime {
// Named, not anonymous: the test files of this package share unity batches.
namespace goals_test {

namespace fs = std::filesystem;
namespace errcode = protocol::errcode;
using testing::BareController;
using testing::FakeController;
using testing::TestServer;
using testing::WirePair;

using testing::codeOf;

using testing::mutation;

using testing::FileBytes;
using testing::FileTree;
using testing::ResearchTasks;

void put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, data, mode));
}

// ---- goal requests

TEST(Goals, ProtocolGoalNormalisesTheControllersView) {
  struct Case {
    std::string goal, status;
    std::string wantGoal, wantStatus;
  };
  const Case cases[] = {
      {"  ship it \n", "blocked", "ship it", "blocked"},
      {"ship it", "complete", "ship it", "complete"},
      {"ship it", "stopped", "ship it", "stopped"},
      {"ship it", "active", "ship it", "running"},
      {"ship it", "", "ship it", "running"},
      {"   ", "paused", "", ""},
      {"", "running", "", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal + "/" + c.status);
    FakeController f;
    f.ScriptAbilities([&](FakeController::Abilities& a) {
      a.goal = c.goal;
      a.goalStatus = c.status;
    });
    auto [goal, status] = protocolGoal(f);
    EXPECT_EQ(goal, c.wantGoal);
    EXPECT_EQ(status, c.wantStatus);
  }
}

// Each goal request reaches the controller, answers the goal as clients see it and tells the
// subscribers; a controller without goals answers CAPABILITY_UNAVAILABLE and is not touched.
TEST(Goals, RequestsSetResumeAndClear) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  WirePair w;
  ts.AddSubscription(s, w.conn, true);
  auto resynced = [&] {
    auto frame = w.ReadFrame();
    return frame && frame->find("\"session/resync_required\"") != std::string::npos;
  };

  auto set = mutation<protocol::SessionGoalSetParams>(ts, s);
  set.Goal = " fix the build ";
  auto r = ts.server->setGoal(set);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake->Args("SetGoal"), std::vector<std::string>{" fix the build "}) << "as sent";
  EXPECT_EQ(r->Goal, "fix the build");
  EXPECT_EQ(r->Status, "running") << "the fake's \"active\" is no status clients know";
  EXPECT_TRUE(resynced());

  fake->ScriptAbilities([](FakeController::Abilities& a) {
    a.resumeGoal = true;
    a.goalStatus = "blocked";
  });
  auto resumed = ts.server->resumeGoal(mutation<protocol::SessionGoalResumeParams>(ts, s));
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->Resumed);
  EXPECT_EQ(resumed->Goal, "fix the build");
  EXPECT_EQ(resumed->Status, "blocked");
  EXPECT_TRUE(resynced());

  auto cleared = ts.server->clearGoal(mutation<protocol::SessionGoalClearParams>(ts, s));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Cleared);
  EXPECT_EQ(fake->Args("SetGoal").back(), "");
  EXPECT_TRUE(resynced());

  auto bare = ts.AddSession(std::make_shared<BareController>());
  auto none = ts.server->clearGoal(mutation<protocol::SessionGoalClearParams>(ts, bare));
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), errcode::kCapabilityUnavailable);
  auto stale = mutation<protocol::SessionGoalResumeParams>(ts, s);
  stale.ExpectedRuntimeEpoch = protocol::RuntimeEpoch("runtime_000000000000000000000000");
  auto refused = ts.server->resumeGoal(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), errcode::kStaleRuntimeEpoch);
}

// ---- the journal

TEST(ProfileTransaction, JournalFileForm) {
  profileTransactionJournal j;
  j.workspace = "/w";
  j.phase = "prepared";
  j.sessionPath = "/s/a.jsonl";
  j.registryExisted = true;
  j.registryContents = "{}\n";
  EXPECT_EQ(encodeProfileTransactionJournal(j),
            "{\n"
            "  \"version\": 1,\n"
            "  \"workspace\": \"/w\",\n"
            "  \"phase\": \"prepared\",\n"
            "  \"sessionPath\": \"/s/a.jsonl\",\n"
            "  \"registryExisted\": true,\n"
            "  \"registryContents\": \"e30K\",\n"
            "  \"goalExisted\": false\n"
            "}\n");
  auto back = decodeProfileTransactionJournal(encodeProfileTransactionJournal(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->registryContents, "{}\n");
  EXPECT_EQ(back->goalContents, "");

  EXPECT_EQ(decodeProfileTransactionJournal(R"({"version": "1"})").error().Message(),
            "json: field version must be an integer");
  EXPECT_TRUE(decodeProfileTransactionJournal(R"({"goalContents": "a"})")
                  .error()
                  .Message()
                  .starts_with("illegal base64 data at input byte "));
  EXPECT_TRUE(decodeProfileTransactionJournal(R"({"future": [1]})")) << "unknown keys ignored";
}

// A fixture of one workspace with a registry and a session's goal-state file.
struct TxFixture {
  TestServer ts;
  std::string session = ts.sessionDir + "/s1.jsonl";
  std::string goal = ts.sessionDir + "/s1.goal-state.json";
  std::string journal = ts.registryPath + ".profile-transaction.json";
  // Odd spacing: restores must give back these bytes, not a re-encoding.
  std::string registryBefore =
      "{ \"version\":1, \"workspace\": \"" + ts.workspace + "\",\"sessions\":[] }\n";
  std::string goalBefore = "{\"goal\":\"old\"}";

  void writeBefore(bool registry, bool goalFile) {
    fs::create_directories(fs::path(ts.registryPath).parent_path());
    if (registry) put(ts.registryPath, registryBefore, 0600);
    if (goalFile) put(goal, goalBefore);
  }
  // The change a goal-carrying profile set makes after the journal: registry, research task
  // marked with the token, goal state.
  void change(const profileGoalTransaction& tx) {
    put(ts.registryPath,
        "{\"version\":1,\"workspace\":\"" + ts.workspace + "\",\"sessions\":[{\"id\":\"x\"}]}\n",
        0600);
    auto task = dedozevuzere::Store::NewStore(ts.workspace)
                    .CreateTask("new goal", {.CreateToken = tx.journal.dedoZevuzereCreateToken});
    ASSERT_TRUE(task) << task.error().Message();
    put(goal, "{\"goal\":\"new\"}");
  }
};

TEST(ProfileTransaction, BeginWritesThePreparedJournalFirst) {
  TxFixture f;
  f.writeBefore(true, false);
  auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(*tx);
  EXPECT_EQ((*tx)->path, f.journal);
  auto onDisk = decodeProfileTransactionJournal(*FileBytes(f.journal));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->version, 1);
  EXPECT_EQ(onDisk->workspace, f.ts.workspace);
  EXPECT_EQ(onDisk->phase, "prepared");
  EXPECT_EQ(onDisk->sessionPath, f.session);
  EXPECT_TRUE(onDisk->registryExisted);
  EXPECT_EQ(onDisk->registryContents, f.registryBefore);
  EXPECT_FALSE(onDisk->goalExisted);
  EXPECT_EQ(onDisk->dedoZevuzereCreateToken.size(), 32u);
  EXPECT_EQ(onDisk->dedoZevuzereCreateToken.find_first_not_of("0123456789abcdef"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(f.ts.server->commitProfileGoalTransaction(*tx));
  EXPECT_EQ(decodeProfileTransactionJournal(*FileBytes(f.journal))->phase, "committed");
  ASSERT_FALSE(finishProfileGoalTransaction(*tx));
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_FALSE(finishProfileGoalTransaction(*tx)) << "a missing journal is no error";

  auto outside = f.ts.server->beginProfileGoalTransaction(f.ts.workspace + "/s.jsonl");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Message().starts_with("resolve profile transaction session: "))
      << outside.error().Message();
  EXPECT_FALSE(fs::exists(f.journal));
}

TEST(ProfileTransaction, WithoutARegistryThereIsNoTransaction) {
  TestServer ts([](Options& o) { o.RegistryPath = ""; });
  auto tx = ts.server->beginProfileGoalTransaction(ts.sessionDir + "/s1.jsonl");
  ASSERT_TRUE(tx);
  EXPECT_FALSE(*tx);
  EXPECT_FALSE(ts.server->commitProfileGoalTransaction(nullptr));
  EXPECT_FALSE(ts.server->rollbackProfileGoalTransaction(nullptr));
  EXPECT_FALSE(ts.server->recoverProfileTransaction());
}

// A rollback gives both files their old bytes back (a file that did not exist is removed, not
// left empty), deletes the task the token marks and no other, and removes the journal.
TEST(ProfileTransaction, RollbackRestoresBothFilesAndDeletesTheMarkedTask) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    TxFixture f;
    f.writeBefore(existed, existed);
    auto other = dedozevuzere::Store::NewStore(f.ts.workspace).CreateTask("unrelated", {});
    ASSERT_TRUE(other);
    const auto tasksBefore = ResearchTasks(f.ts.workspace);
    auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
    ASSERT_TRUE(tx && *tx);
    f.change(**tx);
    ASSERT_EQ(ResearchTasks(f.ts.workspace).size(), tasksBefore.size() + 1);

    ASSERT_FALSE(f.ts.server->rollbackProfileGoalTransaction(*tx));
    EXPECT_EQ(FileBytes(f.ts.registryPath),
              existed ? std::optional<std::string>(f.registryBefore) : std::nullopt);
    EXPECT_EQ(FileBytes(f.goal), existed ? std::optional<std::string>(f.goalBefore) : std::nullopt);
    EXPECT_EQ(ResearchTasks(f.ts.workspace), tasksBefore);
    EXPECT_FALSE(fs::exists(f.journal));
  }
}

// A committed journal found at start is removed and the change stands; a prepared one is rolled
// back. Every rollback step can be repeated: a recovery that finds some of them already done
// (a crash in the middle of an earlier rollback) ends in the same state.
TEST(ProfileTransaction, RecoverySettlesCommittedAndPreparedJournals) {
  {
    TxFixture f;
    f.writeBefore(true, true);
    auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
    ASSERT_TRUE(tx && *tx);
    f.change(**tx);
    ASSERT_FALSE(f.ts.server->commitProfileGoalTransaction(*tx));
    const auto after = FileTree(f.ts.dir.path());
    auto fresh = Server::New(f.ts.server->options());
    ASSERT_FALSE(fresh->recoverProfileTransaction());
    auto left = FileTree(f.ts.dir.path());
    EXPECT_EQ(left.erase(f.journal), 0u);
    auto want = after;
    want.erase(f.journal);
    EXPECT_EQ(left, want);
  }
  // Steps of a rollback already done before the recovery: none, the goal file, both files,
  // both files and the task.
  for (int done = 0; done <= 3; ++done) {
    SCOPED_TRACE(done);
    TxFixture f;
    f.writeBefore(true, done % 2 == 0);
    const auto tasksBefore = ResearchTasks(f.ts.workspace);
    const auto goalBefore = FileBytes(f.goal);
    auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
    ASSERT_TRUE(tx && *tx);
    f.change(**tx);
    const auto& j = (*tx)->journal;
    if (done >= 1) {
      ASSERT_FALSE(restoreTransactionPreimage(f.goal, j.goalExisted, j.goalContents, 0644));
    }
    if (done >= 2) {
      ASSERT_FALSE(restoreTransactionPreimage(f.ts.registryPath, j.registryExisted,
                                              j.registryContents, 0600));
    }
    if (done >= 3) {
      ASSERT_FALSE(dedozevuzere::Store::NewStore(f.ts.workspace)
                       .RemoveTaskByCreateToken(j.dedoZevuzereCreateToken));
    }
    auto fresh = Server::New(f.ts.server->options());
    ASSERT_FALSE(fresh->recoverProfileTransaction());
    EXPECT_EQ(FileBytes(f.ts.registryPath), f.registryBefore);
    EXPECT_EQ(FileBytes(f.goal), goalBefore);
    EXPECT_EQ(ResearchTasks(f.ts.workspace), tasksBefore);
    EXPECT_FALSE(fs::exists(f.journal));
  }
}

// A journal that is not this runtime's own, or not sound, is refused with its text and nothing
// is touched: the journal, both files and the research task stay byte for byte.
TEST(ProfileTransaction, RecoveryRefusesForeignAndBrokenJournals) {
  struct Case {
    std::string name;
    std::function<void(base::Json&, TxFixture&)> edit;  // on the journal as JSON
    std::string raw;                                    // or a journal's text as a whole
    std::string want;
  };
  auto foreignRegistry = [](TxFixture&) {
    return base::Base64Encode("{\"version\":1,\"workspace\":\"/elsewhere\",\"sessions\":[]}");
  };
  const Case cases[] = {
      {"another workspace", [](base::Json& j, TxFixture&) { j["workspace"] = "/elsewhere"; }, "",
       "profile transaction journal does not belong to this runtime"},
      {"another version", [](base::Json& j, TxFixture&) { j["version"] = 2; }, "",
       "profile transaction journal does not belong to this runtime"},
      {"session outside the session folder",
       [](base::Json& j, TxFixture& f) { j["sessionPath"] = f.ts.workspace + "/s1.jsonl"; }, "",
       "profile transaction journal has invalid session path"},
      {"session path not canonical",
       [](base::Json& j, TxFixture& f) { j["sessionPath"] = f.ts.sessionDir + "/./s1.jsonl"; }, "",
       "profile transaction journal has invalid session path"},
      {"registry of another workspace",
       [&](base::Json& j, TxFixture& f) { j["registryContents"] = foreignRegistry(f); }, "",
       "profile transaction journal has invalid registry preimage"},
      {"registry preimage not a registry",
       [](base::Json& j, TxFixture&) { j["registryContents"] = base::Base64Encode("[]"); }, "",
       "profile transaction journal has invalid registry preimage"},
      {"unknown phase", [](base::Json& j, TxFixture&) { j["phase"] = "done"; }, "",
       "profile transaction journal has invalid phase \"done\""},
      {"malformed create token",
       [](base::Json& j, TxFixture&) { j["dedoZevuzereCreateToken"] = "../../x"; }, "",
       "profile transaction journal has invalid create token"},
      {"not JSON", nullptr, "{\"version\":1,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxFixture f;
    f.writeBefore(true, true);
    auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
    ASSERT_TRUE(tx && *tx);
    f.change(**tx);
    if (c.edit) {
      auto j = base::ParseJson(*FileBytes(f.journal));
      ASSERT_TRUE(j);
      c.edit(*j, f);
      put(f.journal, base::WriteJson(*j), 0600);
    } else {
      put(f.journal, c.raw, 0600);
    }
    const auto before = FileTree(f.ts.dir.path());
    auto err = Server::New(f.ts.server->options())->recoverProfileTransaction();
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_TRUE(err.Message().starts_with("decode profile transaction journal: "))
          << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_EQ(FileTree(f.ts.dir.path()), before);
  }
}

// A commit whose rewrite fails still ends well when the prepared journal can be removed (the
// change stands without one); when it cannot, both reasons are reported.
TEST(ProfileTransaction, CommitThatCannotRewriteTheJournal) {
  for (bool removable : {true, false}) {
    SCOPED_TRACE(removable);
    TxFixture f;
    f.writeBefore(true, true);
    auto tx = f.ts.server->beginProfileGoalTransaction(f.session);
    ASSERT_TRUE(tx && *tx);
    // A folder in the journal's place: the rename onto it fails; an empty one can be removed.
    fs::remove(f.journal);
    fs::create_directories(removable ? f.journal : f.journal + "/x");
    auto err = f.ts.server->commitProfileGoalTransaction(*tx);
    if (removable) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(f.journal));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("commit profile transaction: ")) << err.Message();
      EXPECT_NE(err.Message().find(" (remove prepared journal: "), std::string::npos);
    }
  }
}

// ---- crash at each step

// The steps of a goal-carrying profile change, as a separate process: the journal, the registry
// write, the research task, the goal state, the commit, the removal of the journal. The process
// kills itself right after step args[4] (0 to 5).
KESTOVAN_TEST_CHILD(profile_transaction_steps) {
  Options o;
  o.Workspace = args[0];
  o.SessionDir = args[1];
  o.RegistryPath = args[2];
  const std::string session = args[3];
  const int killAfter = std::stoi(args[4]);
  auto srv = Server::New(o);
  auto step = [&](int n) {
    if (n == killAfter) ::raise(SIGKILL);
  };
  auto tx = srv->beginProfileGoalTransaction(session);
  if (!tx || !*tx) return 2;
  step(0);
  if (fileutil::AtomicWriteFile(
          base::Background(), o.RegistryPath,
          "{\"version\":1,\"workspace\":\"" + o.Workspace + "\",\"sessions\":[{\"id\":\"new\"}]}\n",
          0600)) {
    return 3;
  }
  step(1);
  if (!dedozevuzere::Store::NewStore(o.Workspace)
           .CreateTask("new goal", {.CreateToken = (*tx)->journal.dedoZevuzereCreateToken})) {
    return 4;
  }
  step(2);
  if (fileutil::AtomicWriteFile(base::Background(), goalStatePath(session), "{\"goal\":\"new\"}",
                                0644)) {
    return 5;
  }
  step(3);
  if (srv->commitProfileGoalTransaction(*tx)) return 6;
  step(4);
  if (finishProfileGoalTransaction(*tx)) return 7;
  step(5);
  return 0;
}

// A process killed after each step; a fresh server's recovery then leaves the files as if the
// change never happened (before the commit) or as the change made them (after it).
TEST(ProfileTransaction, AProcessKilledAtEachStepIsSettledByTheNextRuntime) {
  for (bool existed : {true, false}) {
    for (int killAfter = 0; killAfter <= 5; ++killAfter) {
      SCOPED_TRACE(std::to_string(existed) + " killed after step " + std::to_string(killAfter));
      TxFixture f;
      f.writeBefore(existed, existed);
      auto other = dedozevuzere::Store::NewStore(f.ts.workspace).CreateTask("unrelated", {});
      ASSERT_TRUE(other);
      const auto tasksBefore = ResearchTasks(f.ts.workspace);
      pid_t pid = testsupport::SpawnChild("profile_transaction_steps",
                                          {f.ts.workspace, f.ts.sessionDir, f.ts.registryPath,
                                           f.session, std::to_string(killAfter)});
      ASSERT_GT(pid, 0);
      ASSERT_EQ(testsupport::WaitChild(pid), 128 + SIGKILL);

      // The next runtime settles the journal before it first reads its sessions.
      auto fresh = Server::New(f.ts.server->options());
      auto err = fresh->ensureSessionsRestored(base::Background());
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(f.journal));
      if (killAfter < 4) {
        EXPECT_EQ(FileBytes(f.ts.registryPath),
                  existed ? std::optional<std::string>(f.registryBefore) : std::nullopt);
        EXPECT_EQ(FileBytes(f.goal),
                  existed ? std::optional<std::string>(f.goalBefore) : std::nullopt);
        EXPECT_EQ(ResearchTasks(f.ts.workspace), tasksBefore);
      } else {
        EXPECT_NE(FileBytes(f.ts.registryPath)->find("\"new\""), std::string::npos);
        EXPECT_EQ(FileBytes(f.goal), "{\"goal\":\"new\"}");
        EXPECT_EQ(ResearchTasks(f.ts.workspace).size(), tasksBefore.size() + 1);
      }
    }
  }
}

}  // namespace goals_test
}  // namespace kestovan::remote::workbench::runtime
