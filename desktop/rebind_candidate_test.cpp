// The replacement runtime of a session switch: the settings a saved profile gives it, the model,
// folder, root and pricing currency it is assembled with, and what closing it gives back.
#include "desktop/rebind_candidate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app_fixture_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_runtime.h"
#include "desktop/topic_sessions_test.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {

// Compares the whole normalized runtime of each profile. The four expected strings stand for the
// mode, the approval mode, the token mode and the goal, in that order: "eco" comes out as
// "economy" in the third place, the trimmed goal in the fourth.
TEST(RebindCandidateRuntime, SavedProfilesGiveTheNormalisedRuntime) {
  struct profileCase {
    tabSessionProfile profile;
    normalizedTabRuntime want;
  };
  // Fields a row leaves out keep their defaults. The rows pin which setting wins: "yolo-plan"
  // splits into plan mode plus yolo approval, a mode of "yolo" beats an explicit approval mode of
  // "ask", and " Full-Access " is matched despite its spaces and capitals.
  const std::vector<profileCase> cases = {
      // No metadata: the defaults.
      {{}, {"normal", "ask", "full", ""}},
      {{.tokenMode = "eco", .mode = "plan"}, {"plan", "ask", "economy", ""}},
      {{.mode = "yolo-plan"}, {"plan", "yolo", "full", ""}},
      {{.mode = "yolo", .toolApprovalMode = "ask"}, {"normal", "yolo", "full", ""}},
      {{.toolApprovalMode = " Full-Access "}, {"normal", "yolo", "full", ""}},
      {{.toolApprovalMode = "auto", .goal = "  ship it "}, {"goal", "auto", "full", "ship it"}},
      // A goal does not survive plan mode.
      {{.mode = "plan", .goal = "ship it"}, {"plan", "ask", "full", ""}},
      {{.tokenMode = "Quality", .goal = "   "}, {"normal", "ask", "delivery", ""}},
  };
  for (const auto& c : cases) {
    // The label leaves out the token mode, so the row with "Quality" and the blank goal is traced
    // as "//" followed by three spaces.
    SCOPED_TRACE(c.profile.mode + "/" + c.profile.toolApprovalMode + "/" + c.profile.goal);
    EXPECT_EQ(normalizedRuntimeForSessionProfile(c.profile), c.want);
  }
}

// A project tab whose own model is local/m1, next to a second configured provider, so that a test
// can tell a model taken from the session's record from the tab's own.
class RebindCandidateTest : public testing::AppTest {
 protected:
  // The base SetUp has to run first: home_, work_ and app_ come from it and are used below.
  void SetUp() override {
    AppTest::SetUp();
    // A made-up key. Both providers in the configuration below name this variable in api_key_env.
    Write(home_ + "/.env", "DESKTOP_CANDIDATE_TEST_KEY=sk-desktop-test\n");
    // Model references in these tests join provider name and model name, so the two providers give
    // "local/m1", which is also the default, and "plain/p1". Both point at a loopback address.
    WriteUserConfig(
        "default_model = \"local/m1\"\n\n"
        "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = "
        "\"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\napi_key_env = "
        "\"DESKTOP_CANDIDATE_TEST_KEY\"\n\n"
        "[[providers]]\nname = \"plain\"\nkind = \"openai\"\nbase_url = "
        "\"http://127.0.0.1:9/v1\"\nmodel = \"p1\"\napi_key_env = "
        "\"DESKTOP_CANDIDATE_TEST_KEY\"\n");
    tab_ = app_->createTabEntry("project", work_, "");
    // The tab map is changed under the exclusive lock, and the model is set before the tab enters
    // the map, so a reader of the map finds it complete.
    std::unique_lock lock(app_->mu);
    tab_->model = "local/m1";
    app_->tabs[tab_->ID] = tab_;
  }

  // Writes a session with a single user message and returns its path. An empty model skips the
  // metadata step, which leaves a session that records no model.
  std::string Session(const std::string& name, const std::string& model) {
    const std::string path = desktopSessionDir(work_) + "/" + name;
    testing::writeTopicSession(path, {.scope = "project", .root = work_, .roles = {"user"}});
    if (!model.empty()) {
      auto meta = session::EnsureBranchMeta(path);
      EXPECT_TRUE(meta);
      meta->Model = model;
      EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
    }
    return path;
  }

  desktop::tabRuntimeSnapshot Snap() { return app_->tabRuntimeSnapshot(tab_); }

  // Loads the session and its profile from disk anew for each candidate. With ownRef the candidate
  // holds a shared host reference of its own and gives it back on close; without it the reference
  // is borrowed.
  base::Result<std::shared_ptr<sessionRebindCandidate>> Build(const std::string& path,
                                                              const desktop::tabRuntimeSnapshot& s,
                                                              bool ownRef = false) {
    auto loaded = session::LoadSession(path);
    EXPECT_TRUE(loaded);
    return app_->buildSessionRebindCandidate(tab_, path, loaded ? *loaded : nullptr, ownRef, s,
                                             loadTabSessionProfile(path));
  }

  // A key without an entry counts as 0, so a host that was fully released and one that was never
  // acquired look the same here.
  int HostRefs(const std::string& key) {
    std::lock_guard lock(app_->sharedHostsMu);
    auto it = app_->sharedHosts.find(key);
    return it == app_->sharedHosts.end() ? 0 : it->second.refs;
  }

  std::shared_ptr<WorkspaceTab> tab_;
};

// The "gone/x" case names a provider that the configuration does not have, so the candidate falls
// back to the tab's local/m1, just as it does for a session without a recorded model.
TEST_F(RebindCandidateTest, TheRecordedModelWinsWhileItIsConfigured) {
  struct modelCase {
    std::string recorded;
    std::string want;
  };
  for (const modelCase& c : {modelCase{"plain/p1", "plain/p1"}, modelCase{"gone/x", "local/m1"},
                             modelCase{"", "local/m1"}}) {
    SCOPED_TRACE(c.recorded);
    // The name counts the controllers built so far (s_0, s_1, ...), so a case does not pick up the
    // file, and with it the recorded model, of the case before.
    const std::string path = Session("s_" + std::to_string(Built().size()) + ".jsonl", c.recorded);
    auto cand = Build(path, Snap());
    ASSERT_TRUE(cand) << cand.error().Message();
    EXPECT_EQ((*cand)->model, c.want);
    EXPECT_EQ(BuiltOptions().back().Model, c.want);
    // The loaded conversation reached the controller; without it the new runtime would start
    // empty.
    EXPECT_EQ(Built().back()->Resumed() != nullptr, true);
    (*cand)->close();
  }
}

TEST_F(RebindCandidateTest, AssemblyTakesTheTabsRootAndTheLanguagesCurrency) {
  const std::string path = Session("s.jsonl", "");
  for (const auto& [tag, currency] : std::vector<std::pair<std::string, std::string>>{
           {"zh-tw", "CNY"}, {"zh-cn", "CNY"}, {"en", "USD"}}) {
    SCOPED_TRACE(tag);
    // Has to come before Build, because the currency is checked in the options of the build that
    // follows.
    app_->setDesktopLocale(tag);
    auto cand = Build(path, Snap());
    ASSERT_TRUE(cand) << cand.error().Message();
    const boot::Options o = BuiltOptions().back();
    EXPECT_EQ(o.AutoPricingCurrency, currency);
    EXPECT_EQ(o.WorkspaceRoot, work_);
    // No controller yet: the folder of the target.
    EXPECT_EQ(o.SessionDir, desktopSessionDir(work_));
    // Checks only that a reconciler was passed along; it is not run here.
    EXPECT_TRUE(o.CleanupPendingReconciler);
    (*cand)->close();
  }

  // A tab without a root works in the process's working folder.
  desktop::tabRuntimeSnapshot rootless = Snap();
  // Only the snapshot is changed, the tab keeps its root. Two spaces rather than an empty string
  // show that a blank root counts as none.
  rootless.workspaceRoot = "  ";
  auto cand = Build(path, rootless);
  ASSERT_TRUE(cand) << cand.error().Message();
  EXPECT_EQ(BuiltOptions().back().WorkspaceRoot, std::filesystem::current_path().string());
  (*cand)->close();
}

// The count for work_ runs 1 (the tab's own), 2 (after the build), 1 (after both closes), and is
// still 1 after the borrowed and the failed candidate.
TEST_F(RebindCandidateTest, ItsOwnHostReferenceIsReleasedOnceAndAFailedResumeLeavesNothing) {
  const std::string path = Session("s.jsonl", "");
  desktop::tabRuntimeSnapshot s = Snap();
  s.sharedHostKey = work_;
  (void)app_->acquireSharedHost(work_);  // the tab's own
  auto cand = Build(path, s, true);
  ASSERT_TRUE(cand) << cand.error().Message();
  EXPECT_EQ(HostRefs(work_), 2);
  EXPECT_EQ(BuiltOptions().back().SharedHost, app_->lookupSharedHost(work_));
  // Held in a pointer of its own so that the close count can be read after the candidate has
  // closed the controller.
  auto built = Built().back();
  (*cand)->close();
  (*cand)->close();
  // If the second close released again, the count would be 0 and the tab would lose the host it
  // still uses.
  EXPECT_EQ(HostRefs(work_), 1);
  EXPECT_EQ(built->closes, 1);

  // Borrowed: nothing to release.
  auto borrowed = Build(path, s, false);
  ASSERT_TRUE(borrowed);
  (*borrowed)->close();
  EXPECT_EQ(HostRefs(work_), 1);

  // A controller that does not take the approval mode fails the resume and is closed.
  app_->controllerBuilder =
      [&](const base::Context&,
          const boot::Options& o) -> base::Result<std::shared_ptr<control::SessionAPI>> {
    // A profile without an approval mode normalizes to "ask", so a controller pinned to "yolo"
    // disagrees with what the resume sets.
    auto f = std::make_shared<testing::FakeSession>(o.Sink);
    f->PinToolApprovalMode("yolo");
    // This builder replaces the one of the fixture, so it has to record the controller itself;
    // otherwise Built().back() below would still be an earlier one.
    std::lock_guard lock(builtMu_);
    built_.push_back(f);
    return f;
  };
  auto failed = Build(path, s, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Built().back()->closes, 1);
  // The reference taken for the failed candidate has been given back, and the tab's own is
  // untouched.
  EXPECT_EQ(HostRefs(work_), 1);
  // Gives back the reference acquired for the tab at the start of the test.
  app_->releaseSharedHost(work_);
}

}  // namespace
}  // namespace kestovan::desktop
