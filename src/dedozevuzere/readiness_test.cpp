/*
 * Checks what the store reports about a task's progress, working on real files in a temporary
 * workspace. Each test starts with one new task whose clock and criteria are fixed, so ids and
 * times can be compared exactly. The tests then change the task, either through the store's
 * recording calls or by writing and deleting its files directly. After each change they ask the
 * same store again for readiness, a summary or the listing, so the answers have to follow the
 * files on disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "dedozevuzere/store.h"
#include "testsupport/temp_dir.h"

namespace kestovan::dedozevuzere {
namespace {
namespace fs = std::filesystem;

// Only the id and the accepted flag vary. The remaining values satisfy validateFinding: a listed
// kind, a summary that is not blank and a time that is not zero.
Finding readinessFinding(std::string id, bool accepted) {
  return {std::move(id), "command",    "ran it", "manual",
          "make test",   std::nullopt, accepted, Time(std::chrono::seconds(1700000000))};
}

class DedoZevuzereReadinessTest : public ::testing::Test {
 protected:
  // The clock 1709618828 is 2024-03-05 06:07:08 UTC, which gives the id prefix "20240305-060708"
  // that the first test spells out.
  void SetUp() override {
    CreateOptions o;
    o.Now = [] { return Time(std::chrono::seconds(1709618828)); };
    // Two criteria are required and one is optional, so the tests can show that "nice_to_have"
    // holds nothing up.
    o.SuccessCriteria = {{"objective_evidence", "direct evidence", true, std::nullopt},
                         {"verification", "verified", true, std::nullopt},
                         {"nice_to_have", "optional", false, std::nullopt}};
    base::Result<Task> t = store_.CreateTask("Readiness goal", o);
    ASSERT_TRUE(t) << t.error().Message();
    task_ = *t;
  }

  // Replaces the whole progress file. The keys left out (iteration, current_direction,
  // pivot_count) read back as zero values. The arguments go in without JSON escaping, so pass
  // plain text. The temporary stream closes at the end of its statement, so the next store call
  // sees the full file.
  void setProgress(std::string_view status, std::string_view reason, int64_t stale) {
    const std::string body = fmt::format(
        "{{\"status\":\"{}\",\"blocked_reason\":\"{}\",\"stale_count\":{},"
        "\"updated_at\":\"2024-03-05T06:07:08Z\"}}",
        status, reason, stale);
    std::ofstream(task_.Root + "/state/progress.json", std::ios::trunc) << body;
  }

  testsupport::TempDir ws_{"dzv-ready-"};
  // Members are initialised in declaration order, so ws_ has to stay above store_, which reads its
  // path.
  Store store_ = Store::NewStore(ws_.path());
  Task task_;
};

TEST_F(DedoZevuzereReadinessTest, NewTaskThenEvidence) {
  base::Result<ReadinessReport> r = store_.Readiness(task_.ID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Ready);
  EXPECT_EQ(r->MissingCriteria, (std::vector<std::string>{"objective_evidence", "verification"}));
  base::Result<Summary> s = store_.Summary(task_.ID);
  ASSERT_TRUE(s) << s.error().Message();
  // The full text pins key order and the zero values of a new task. The root is spliced in because
  // the temporary folder is not a fixed name.
  EXPECT_EQ(base::CompactJson(ToJson(*s)),
            "{\"task_id\":\"20240305-060708-readiness-goal\",\"goal\":\"Readiness goal\","
            "\"status\":\"running\",\"iteration\":0,\"current_direction\":\"\",\"stale_count\":0,"
            "\"pivot_count\":0,\"pivot_required\":false,"
            "\"last_heartbeat_at\":\"0001-01-01T00:00:00Z\",\"finding_count\":0,"
            "\"open_criteria\":[{\"id\":\"objective_evidence\",\"description\":\"direct "
            "evidence\",\"required\":true,\"evidence_count\":0,\"status\":\"open\"},"
            "{\"id\":\"verification\",\"description\":\"verified\",\"required\":true,"
            "\"evidence_count\":0,\"status\":\"open\"}],\"blocker\":\"\",\"task_path\":\"" +
                task_.Root +
                "\",\"next_required_action\":\"continue with the next evidence-producing step\"}");

  // Accepted evidence satisfies its criterion; unaccepted evidence and unlinked findings do not.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "objective_evidence", readinessFinding("f1", true)));
  // An unaccepted finding is recorded without an error, yet its criterion stays open. A
  // base::Error tests true when it holds an error, so ASSERT_FALSE means success.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "verification", readinessFinding("f2", false)));
  ASSERT_FALSE(store_.AppendFinding(task_.ID, readinessFinding("f3", true)));
  ASSERT_FALSE(store_.AppendHeartbeat(
      task_.ID, {"turn_done", 1, "", Time(std::chrono::seconds(1709618900))}));
  r = store_.Readiness(task_.ID);
  EXPECT_EQ(r->MissingCriteria, std::vector<std::string>{"verification"});
  s = store_.Summary(task_.ID);
  // The count covers f1, f2 and f3, whether or not they are accepted or linked to a criterion.
  EXPECT_EQ(s->FindingCount, 3);
  ASSERT_EQ(s->OpenCriteria.size(), 1u);
  EXPECT_EQ(s->OpenCriteria[0].ID, "verification");
  EXPECT_EQ(s->LastHeartbeatAt, Time(std::chrono::seconds(1709618900)));

  // An accepted finding later recorded under the same id satisfies it.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "verification", readinessFinding("f2", true)));
  r = store_.Readiness(task_.ID);
  EXPECT_TRUE(r->Ready);
  EXPECT_TRUE(r->MissingCriteria.empty());
  EXPECT_TRUE(store_.Summary(task_.ID)->OpenCriteria.empty());
}

TEST_F(DedoZevuzereReadinessTest, BlockedAndStaleTasks) {
  struct Case {
    std::string status, reason;
    int64_t stale;
    std::string action;
    bool pivot;
  };
  // The first row shows that a blocked status decides the action even at stale count 5, while the
  // pivot flag is still set. The others show the action changing with the count: 1 continues, 3
  // asks for a pivot, 4 asks for outside input.
  const Case cases[] = {
      {"blocked", "", 5, "resolve blocker before continuing", true},
      {"running", "", 3, "make a structural pivot before continuing", true},
      {"running", "", 4, "ask for the smallest external input needed", true},
      {"running", "", 1, "continue with the next evidence-producing step", false},
  };
  for (const Case& c : cases) {
    setProgress(c.status, c.reason, c.stale);
    base::Result<Summary> s = store_.Summary(task_.ID);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->NextRequiredAction, c.action) << c.stale;
    EXPECT_EQ(s->PivotRequired, c.pivot) << c.stale;
    EXPECT_EQ(s->Blocker, c.reason);
  }
  // Without a stored reason the report falls back to "task is blocked". It lists no missing
  // criteria, although neither required one has evidence yet.
  setProgress("blocked", "", 0);
  base::Result<ReadinessReport> r = store_.Readiness(task_.ID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ready);
  EXPECT_EQ(r->BlockedReason, "task is blocked");
  EXPECT_TRUE(r->MissingCriteria.empty());
  setProgress("blocked", "needs a key", 0);
  EXPECT_EQ(store_.Readiness(task_.ID)->BlockedReason, "needs a key");
}

TEST_F(DedoZevuzereReadinessTest, BrokenTasksAndTheListing) {
  // Listing: newest first, odd names and links skipped.
  CreateOptions later;
  // One second after the fixture's task, so this one must come first in the listing.
  later.Now = [] { return Time(std::chrono::seconds(1709618829)); };
  base::Result<Task> newer = store_.CreateTask("Second", later);
  ASSERT_TRUE(newer);
  const std::string root = ws_.path() + "/.kestovan/dedozevuzere";
  fs::create_directory(root + "/.hidden");
  // The link's name has the form of a task id, would sort first by its date and leads to a real
  // task folder, so only its being a link can keep it out.
  fs::create_directory_symlink(task_.ID, root + "/20991231-000000-link");
  base::Result<std::vector<Summary>> list = store_.ListSummaries();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].TaskID, newer->ID);
  EXPECT_EQ((*list)[1].TaskID, task_.ID);

  // The same missing file shows up in three ways: Readiness succeeds and carries the error in its
  // report, Summary fails, and the listing fails as a whole.
  fs::remove(task_.Root + "/logs/heartbeat.jsonl");
  base::Result<ReadinessReport> r = store_.Readiness(task_.ID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ready);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_TRUE(r->Errors[0].starts_with("heartbeat.jsonl::")) << r->Errors[0];
  base::Result<Summary> s = store_.Summary(task_.ID);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().Message().starts_with("dedozevuzere: open " + task_.ID + "/logs/heartbeat.jsonl: "))
      << s.error().Message();
  EXPECT_FALSE(store_.ListSummaries());

  // A malformed findings line is an error of Readiness, not a report.
  std::ofstream(task_.Root + "/logs/heartbeat.jsonl");
  std::ofstream(task_.Root + "/state/findings.jsonl") << "{oops\n";
  EXPECT_FALSE(store_.Readiness(task_.ID));

  // A workspace folder that was never created gives an empty list and not an error.
  Store fresh = Store::NewStore(ws_ / "nowhere");
  base::Result<std::vector<Summary>> empty = fresh.ListSummaries();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  fs::create_directories(root + "/20240101-000000-nospec");
  EXPECT_FALSE(store_.ListSummaries());
}

}  // namespace
}  // namespace kestovan::dedozevuzere
