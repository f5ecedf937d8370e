#include "control/memorymgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "memory/tools.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

std::string memmgrRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

memory::Memory memmgrFact(std::string name, std::string description, std::string body) {
  memory::Memory m;
  m.Name = std::move(name);
  m.Description = std::move(description);
  m.Type = "project";
  m.Body = std::move(body);
  return m;
}

// The error of a result; none for a value.
template <typename T>
base::Error memmgrErr(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Arguments of a `remember` call for a new project fact.
std::string memmgrRememberArgs(std::string_view name, std::string_view scope = "") {
  base::Json args = {{"name", name},
                     {"description", "When releases are cut"},
                     {"type", "project"},
                     {"body", "Releases are cut on Tuesdays."}};
  if (!scope.empty()) args["scope"] = scope;
  return base::CompactJson(args);
}

// A manager over a real memory set: a workspace and a state root in a temp dir.
class MemoryManagerTest : public ::testing::Test {
 protected:
  MemoryManagerTest() {
    fs::create_directories(Workspace());
    fs::create_directories(StateRoot());
  }
  std::string Workspace() const { return dir_ / "ws"; }
  std::string StateRoot() const { return dir_ / "state"; }
  std::shared_ptr<setMemoryManager> Manager(std::string_view user_dir) {
    return std::make_shared<setMemoryManager>(
        std::make_shared<const memory::Set>(memory::Load(Workspace(), user_dir)));
  }
  std::shared_ptr<setMemoryManager> Manager() { return Manager(StateRoot()); }

  testsupport::TempDir dir_{"kestovan-memmgr-"};
};

// A quick note lands in the instruction file of its scope and reaches the next drain exactly as
// typed, once; the view is reloaded so the set sees the new file.
TEST_F(MemoryManagerTest, QuickNoteIsWrittenAndQueuedOnce) {
  auto mgr = Manager();
  const auto before = mgr->currentSet();
  auto path = mgr->quickAdd("project", "  use  tabs\n");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Workspace() + "/AGENTS.md");
  EXPECT_EQ(memmgrRead(*path), "# Project memory\n\n## Notes\n\n- use tabs\n");
  EXPECT_EQ(mgr->drainPending(), std::vector<std::string>{"  use  tabs\n"});
  EXPECT_TRUE(mgr->drainPending().empty());
  const auto after = mgr->currentSet();
  ASSERT_NE(after, before);
  ASSERT_EQ(after->Docs.size(), 1u);
  EXPECT_NE(after->Block().find("use tabs"), std::string::npos);

  // No user folder: the "user" scope has no file; nothing is written or queued.
  auto no_user = Manager("");
  auto failed = no_user->quickAdd("user", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no target file for memory scope \"user\"");
  EXPECT_TRUE(no_user->drainPending().empty());
}

// The notes of the write operations, in the order the writes completed; the saved name is the one
// the caller gave even though the store slugs it.
TEST_F(MemoryManagerTest, WritesQueueTheirNotesInOrder) {
  auto mgr = Manager();
  auto saved = mgr->saveMemory(memmgrFact("Deploy Steps", "how\n to   deploy", "\n run make \n"));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(fs::path(*saved).filename(), "deploy-steps.md");
  EXPECT_TRUE(fs::exists(*saved));

  const std::string doc = mgr->currentSet()->DocPath("local");
  auto edited = mgr->saveDoc(doc, "\n# Local\nprefer short answers\n\n");
  ASSERT_TRUE(edited) << edited.error().Message();
  EXPECT_EQ(*edited, doc);
  EXPECT_EQ(memmgrRead(doc), "\n# Local\nprefer short answers\n");

  // A reference that names nothing archives nothing and is no error; its note still goes out.
  ASSERT_FALSE(mgr->forget("no-such-memory"));
  ASSERT_FALSE(mgr->forget("deploy-steps"));
  EXPECT_FALSE(fs::exists(*saved));

  EXPECT_EQ(mgr->drainPending(),
            (std::vector<std::string>{
                "Saved memory \"Deploy Steps\": how to deploy\nrun make",
                "Memory file " + doc +
                    " was just edited. Its current contents:\n# Local\n"
                    "prefer short answers",
                "Forgot memory \"no-such-memory\" \u2014 disregard its loaded guidance and "
                "background-index entry for the rest of this session.",
                "Forgot memory \"deploy-steps\" \u2014 disregard its loaded guidance and "
                "background-index entry for the rest of this session.",
            }));
  EXPECT_TRUE(mgr->drainPending().empty());
}

// Revisions, restores and recoveries, and store errors that come back unchanged with nothing
// queued and the view kept.
TEST_F(MemoryManagerTest, RevisionsRestoreAndRecover) {
  auto mgr = Manager();
  ASSERT_TRUE(mgr->saveMemory(memmgrFact("ci", "CI  facts", "runs on push")));
  ASSERT_TRUE(mgr->saveMemory(memmgrFact("ci", "CI facts", "runs nightly")));
  mgr->drainPending();

  const auto revs = mgr->revisions("ci");
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].Revision, 1);
  EXPECT_EQ(revs[0].Body, "runs on push");

  auto restored = mgr->restore("ci", 1);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Revision, 3);
  EXPECT_EQ(restored->Body, "runs on push");
  EXPECT_EQ(
      mgr->drainPending(),
      std::vector<std::string>{"Restored memory \"ci\" as revision 3: CI facts\nruns on push"});

  ASSERT_FALSE(mgr->forget("ci"));
  mgr->drainPending();
  const auto archived = mgr->currentSet()->Store.ListArchived();
  ASSERT_EQ(archived.size(), 1u);
  auto recovered = mgr->restoreArchived(archived[0].Path);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->Revision, 4);
  EXPECT_EQ(mgr->drainPending(),
            std::vector<std::string>{
                "Recovered archived memory \"ci\" as revision 4: CI facts\nruns on push"});

  const auto view = mgr->currentSet();
  struct {
    const char* name;
    std::function<base::Error()> op;
    std::string err;
  } failures[] = {
      {"unknown revision", [&] { return memmgrErr(mgr->restore("ci", 9)); },
       "memory " + base::Quote(restored->ID) + " revision 9 not found"},
      {"unknown memory", [&] { return memmgrErr(mgr->restore("nope", 1)); },
       "memory \"nope\" not found"},
      {"archive gone", [&] { return memmgrErr(mgr->restoreArchived(archived[0].Path)); },
       "archived memory not found"},
      {"not a memory file", [&] { return memmgrErr(mgr->saveDoc(dir_ / "elsewhere.md", "x")); },
       "refusing to write " + base::Quote(dir_ / "elsewhere.md") +
           ": not a recognized memory file"},
      {"nameless memory", [&] { return memmgrErr(mgr->saveMemory(memmgrFact("", "", "b"))); },
       "memory needs a name"},
  };
  for (const auto& f : failures) {
    base::Error err = f.op();
    ASSERT_TRUE(err) << f.name;
    EXPECT_EQ(err.Message(), f.err) << f.name;
  }
  EXPECT_TRUE(mgr->drainPending().empty());
  EXPECT_EQ(mgr->currentSet(), view);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.md"));
}

// Without memory: saves report an empty path, forget succeeds, restores fail, revisions are none,
// recall runs over nothing, and a queued note still waits for the next drain.
TEST_F(MemoryManagerTest, WithoutAMemoryView) {
  setMemoryManager mgr(nullptr);
  EXPECT_EQ(mgr.lastRecallResult().Query, "");
  EXPECT_TRUE(mgr.lastRecallResult().Hits.empty());
  EXPECT_EQ(mgr.lastRecallResult().Suppressed, "");

  EXPECT_EQ(mgr.quickAdd("project", "x"), std::string());
  EXPECT_EQ(mgr.saveDoc("AGENTS.md", "x"), std::string());
  EXPECT_EQ(mgr.saveMemory(memmgrFact("a", "b", "c")), std::string());
  EXPECT_FALSE(mgr.forget("a"));
  EXPECT_TRUE(mgr.revisions("a").empty());
  EXPECT_TRUE(base::Is(memmgrErr(mgr.restore("a", 1)), errMemoryUnavailable));
  EXPECT_TRUE(base::Is(memmgrErr(mgr.restoreArchived("/x.md")), errMemoryUnavailable));
  EXPECT_EQ(mgr.restore("a", 1).error().Message(), "memory unavailable");
  EXPECT_FALSE(mgr.assessAutoRemember(memmgrRememberArgs("release-train")));
  EXPECT_TRUE(mgr.drainPending().empty());

  mgr.queue("remembered elsewhere");
  EXPECT_EQ(mgr.drainPending(), std::vector<std::string>{"remembered elsewhere"});
  EXPECT_EQ(mgr.recall("kubernetes deployment").Suppressed, memory::kRecallEmpty);
}

// A note queued by a memory tool with a view reloads the view, so a fact the tool saved shows.
TEST_F(MemoryManagerTest, QueuedNoteReloadsTheView) {
  auto mgr = Manager();
  const auto view = mgr->currentSet();
  ASSERT_TRUE(view->Store.Save(memmgrFact("build", "Build facts", "use ninja")));
  EXPECT_EQ(mgr->currentSet()->Index, view->Index);
  mgr->queue("Saved memory \"build\"");
  EXPECT_NE(mgr->currentSet()->Index.find("build"), std::string::npos);
  EXPECT_EQ(mgr->drainPending(), std::vector<std::string>{"Saved memory \"build\""});
}

// Recall over the current view, kept as the last recall until the next recall or recorded skip.
TEST_F(MemoryManagerTest, RecallIsKeptAsTheLastRecall) {
  auto mgr = Manager();
  ASSERT_TRUE(mgr->saveMemory(memmgrFact("deploy-staging", "Staging",
                                         "Deploy to staging with make; it runs on kubernetes.")));
  const memory::RecallResult r = mgr->recall(" kubernetes ");
  EXPECT_EQ(r.Query, "kubernetes");
  ASSERT_EQ(r.Hits.size(), 1u) << r.Suppressed;
  EXPECT_EQ(r.Hits[0].Memory.Name, "deploy-staging");
  EXPECT_EQ(mgr->lastRecallResult().Block(), r.Block());

  memory::RecallResult skipped;
  skipped.Query = "next";
  skipped.Suppressed = std::string(kRecallSuppressedByMemoryUpdate);
  mgr->recordRecall(skipped);
  EXPECT_EQ(mgr->lastRecallResult().Query, "next");
  EXPECT_TRUE(mgr->lastRecallResult().Hits.empty());
}

// Credits per exact argument bytes.
TEST_F(MemoryManagerTest, AutomaticWriteCredits) {
  const std::string args = memmgrRememberArgs("release-train");
  struct {
    const char* name;
    std::function<void(setMemoryManager&)> setup;
    std::string claimed;  // the arguments claimed
    std::vector<bool> claims;
  } cases[] = {
      {"two grants, two claims",
       [&](auto& m) {
         m.authorizeAutoRemember(args);
         m.authorizeAutoRemember(args);
       },
       args,
       {true, true, false}},
      {"revoke drops all",
       [&](auto& m) {
         m.authorizeAutoRemember(args);
         m.authorizeAutoRemember(args);
         m.revokeAutoRemember(args);
       },
       args,
       {false}},
      {"one byte more is another key",
       [&](auto& m) { m.authorizeAutoRemember(args); },
       args + " ",
       {false}},
      {"cleared",
       [&](auto& m) {
         m.authorizeAutoRemember(args);
         m.clearAutoRemember();
       },
       args,
       {false}},
      {"credit after a clear",
       [&](auto& m) {
         m.clearAutoRemember();
         m.authorizeAutoRemember(args);
       },
       args,
       {true, false}},
  };
  for (const auto& c : cases) {
    setMemoryManager mgr(nullptr);
    c.setup(mgr);
    std::vector<bool> got;
    for (size_t i = 0; i < c.claims.size(); i++) got.push_back(mgr.claimAutoRemember(c.claimed));
    EXPECT_EQ(got, c.claims) << c.name;
  }
}

// A low-risk `remember` gets one credit; anything else withdraws the credits for its arguments.
TEST_F(MemoryManagerTest, LowRiskRememberIsAuthorisedAndOthersNot) {
  auto mgr = Manager();
  ASSERT_TRUE(mgr->saveMemory(memmgrFact("deploy-steps", "How we ship", "b")));
  const struct {
    const char* name;
    std::string args;
    bool low_risk;
  } cases[] = {
      {"new project fact", memmgrRememberArgs("release-train"), true},
      {"global fact", memmgrRememberArgs("release-train", "global"), false},
      {"update of an existing memory", memmgrRememberArgs("deploy-steps"), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    mgr->authorizeAutoRemember(c.args);  // a stale credit: kept only for a low-risk call
    EXPECT_EQ(mgr->assessAutoRemember(c.args), c.low_risk) << c.name;
    EXPECT_EQ(mgr->claimAutoRemember(c.args), c.low_risk) << c.name;
    EXPECT_EQ(mgr->claimAutoRemember(c.args), c.low_risk) << c.name;
    EXPECT_FALSE(mgr->claimAutoRemember(c.args)) << c.name;
  }
}

// Writers and a drainer at once: every note is drained exactly once, each writer's in order.
TEST_F(MemoryManagerTest, ConcurrentQueueAndDrain) {
  for (bool with_view : {false, true}) {
    auto mgr = with_view ? Manager() : std::make_shared<setMemoryManager>(nullptr);
    const int writers = 4;
    const int per_writer = with_view ? 20 : 500;
    std::atomic<int> done{0};
    std::vector<std::string> drained;
    std::thread drainer([&] {
      while (done.load() < writers) {
        for (auto& n : mgr->drainPending()) drained.push_back(std::move(n));
        mgr->lastRecallResult();
      }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
      threads.emplace_back([&, w] {
        const std::string args = memmgrRememberArgs("fact-" + std::to_string(w));
        for (int i = 0; i < per_writer; i++) {
          mgr->queue(std::to_string(w) + ":" + std::to_string(i));
          mgr->authorizeAutoRemember(args);
          EXPECT_TRUE(mgr->claimAutoRemember(args));
        }
        done++;
      });
    }
    for (auto& t : threads) t.join();
    drainer.join();
    for (auto& n : mgr->drainPending()) drained.push_back(std::move(n));

    ASSERT_EQ(drained.size(), size_t(writers * per_writer)) << with_view;
    std::map<int, int> next;
    for (const auto& n : drained) {
      const int w = std::stoi(n.substr(0, n.find(':')));
      const int i = std::stoi(n.substr(n.find(':') + 1));
      EXPECT_EQ(i, next[w]) << n;
      next[w] = i + 1;
    }
  }
}

// ---- Through the controller -------------------------------------------------------------------

class MemoryControlTest : public ::testing::Test, public ControllerDriver {
 protected:
  std::string StateRoot() const { return (fs::path(dir.path()) / "state").string(); }
  std::shared_ptr<const memory::Set> MemorySet() {
    return std::make_shared<const memory::Set>(memory::Load(Workspace(), StateRoot()));
  }
  // The content of the tool result of request i.
  std::string ToolResult(size_t i) const {
    auto reqs = Requests();
    if (i >= reqs.size()) return {};
    auto body = reqs[i].JSON();
    if (!body) return {};
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") == "tool" && m["content"].is_string()) {
        return m["content"].get<std::string>();
      }
    }
    return {};
  }
};

// A write's note reaches the next turn once and that turn skips the recall; the turn after
// recalls again.
TEST_F(MemoryControlTest, NotesReachTheNextTurnOnceAndRecallRunsPerTurn) {
  Enqueue(testvendor::ChatText("ok"));
  Enqueue(testvendor::ChatText("ok"));
  auto p = Base();
  p.MemorySet = MemorySet();
  auto c = Build(std::move(p));
  MemoryControl& mc = *c;
  ASSERT_TRUE(mc.SaveMemory(memmgrFact("deploy-staging", "Staging",
                                       "Deploy to staging with make; it runs on kubernetes.")));
  EXPECT_NE(mc.Memory()->Index.find("deploy-staging"), std::string::npos);

  c->Send("kubernetes");
  ASSERT_TRUE(WaitTurnDone(1));
  const std::string first = LastUserText(0);
  EXPECT_NE(first.find("<memory-update>"), std::string::npos) << first;
  EXPECT_NE(first.find("Saved memory \"deploy-staging\": Staging"), std::string::npos) << first;
  EXPECT_EQ(first.find("<memory-recall>"), std::string::npos) << first;
  EXPECT_EQ(mc.LastMemoryRecall().Suppressed, kRecallSuppressedByMemoryUpdate);

  c->Send("kubernetes");
  ASSERT_TRUE(WaitTurnDone(2));
  const std::string second = LastUserText(1);
  EXPECT_EQ(second.find("<memory-update>"), std::string::npos) << second;
  EXPECT_NE(second.find("<memory-recall>"), std::string::npos) << second;
  ASSERT_EQ(mc.LastMemoryRecall().Hits.size(), 1u) << mc.LastMemoryRecall().Suppressed;
  EXPECT_EQ(mc.LastMemoryRecall().Hits[0].Memory.Name, "deploy-staging");
}

// The executor's `remember` tool claims its credit through the controller, which makes its save
// create-only; a guarded turn's end drops unclaimed credits, a synchronous turn keeps them.
TEST_F(MemoryControlTest, CreditsReachTheRememberToolAndEndWithTheTurn) {
  auto set = MemorySet();
  tools->Add(memory::NewRememberTool(set->Store));
  auto mgr = std::make_shared<setMemoryManager>(set);
  auto p = Base();
  p.Memory = mgr;
  auto c = Build(std::move(p));
  const std::string args = memmgrRememberArgs("release-train");
  ASSERT_TRUE(c->SaveMemory(memmgrFact("release-train", "When releases are cut", "Mondays.")));

  // With a credit the tool may only create: the existing memory stays.
  mgr->authorizeAutoRemember(args);
  Enqueue(testvendor::ChatToolCalls({{"c1", "remember", args}}));
  Enqueue(testvendor::ChatText("done"));
  c->Send("remember the release day");
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_NE(ToolResult(1).find("automatic writes are create-only"), std::string::npos)
      << ToolResult(1);
  EXPECT_EQ(set->Store.Read("release-train")->Body, "Mondays.");

  // Without one it updates, and its note reaches the next composition.
  Enqueue(testvendor::ChatToolCalls({{"c2", "remember", args}}));
  Enqueue(testvendor::ChatText("done"));
  c->Send("remember the release day");
  ASSERT_TRUE(WaitTurnDone(2));
  EXPECT_EQ(set->Store.Read("release-train")->Body, "Releases are cut on Tuesdays.");
  EXPECT_NE(c->Compose("next").find("Saved memory \"release-train\" (project)"), std::string::npos);

  // The guarded turn is over only once its end is through (turn_done comes just before).
  const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c->Running() && std::chrono::steady_clock::now() < idle_by) std::this_thread::yield();
  Enqueue(testvendor::ChatText("sync"));
  mgr->authorizeAutoRemember(args);
  ASSERT_FALSE(c->RunTurn(base::Background(), "hello"));
  EXPECT_TRUE(c->ClaimAutoMemoryWrite(args));

  Enqueue(testvendor::ChatText("guarded"));
  mgr->authorizeAutoRemember(args);
  c->Send("hello");
  ASSERT_TRUE(WaitTurnDone(3));
  EXPECT_FALSE(c->ClaimAutoMemoryWrite(args));
}

}  // namespace
}  // namespace kestovan::control
