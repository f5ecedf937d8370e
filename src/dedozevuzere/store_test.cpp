/*
 * Drives the task store against a real folder tree and compares ids, file bytes, permissions and
 * error texts with exact literals. The fixture gives each test its own temporary workspace, a
 * store opened on it and a fixed clock, which is what makes the ids and timestamps predictable.
 * Tests often change a task folder directly between two store calls, so the order of steps inside
 * a test matters. An error value is true when something failed, while a Result is true on success:
 * EXPECT_FALSE around a removal therefore means that it worked.
 */
#include "dedozevuzere/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fileutil/confined.h"
#include "testsupport/temp_dir.h"

namespace kestovan::dedozevuzere {
namespace {
namespace fs = std::filesystem;

// Expected ids spell this instant as the prefix 20240305-060708, so a new value means changing
// those literals and the updated_at text too.
constexpr int64_t kStoreTestSecs = 1709618828;  // 2024-03-05T06:07:08Z

// A file that cannot be opened reads as "", just like an empty one, so only a comparison with
// non-empty text also proves that the file exists.
std::string storeTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file but makes no parent folders, and a failed write goes unreported.
// The stream closes on return, so the next store call sees the bytes.
void storeTestWrite(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The nullopt evidence ids appear as null in task_spec.json, and the id "verification" is the one
// that evidence is recorded against in the element walk test.
std::vector<SuccessCriterion> storeTestCriteria() {
  return {{"objective_evidence", "direct evidence", true, std::nullopt},
          {"verification", "verified", true, std::nullopt}};
}

class DedoZevuzereStoreTest : public ::testing::Test {
 protected:
  DedoZevuzereStoreTest() : store_(Store::NewStore(ws_.path())) {}

  // With the default empty token the store generates one; a token given here is also reflected in
  // the task id as a marker.
  CreateOptions opts(std::string token = "") {
    CreateOptions o;
    o.Now = [] {
      // The 250 ms show up only in updated_at, as "08.25Z" with the trailing zero dropped; ids
      // stop at whole seconds.
      return Time(std::chrono::seconds(kStoreTestSecs) + std::chrono::milliseconds(250));
    };
    o.CreateToken = std::move(token);
    o.AllowedOperations = {true, false, false};
    o.SuccessCriteria = storeTestCriteria();
    return o;
  }
  // Built from the workspace path, not from store_.root(), so NewStoreResolvesLinks can compare
  // the two.
  std::string root() const { return ws_.path() + "/.kestovan/dedozevuzere"; }

  // Must stay declared before store_: members are initialised in declaration order, and store_ is
  // built from this path.
  testsupport::TempDir ws_{"dzv-store-"};
  Store store_;
};

TEST_F(DedoZevuzereStoreTest, CreateLaysOutTheFolderByteForByte) {
  base::Result<Task> task = store_.CreateTask("  Speed up: Parser  cache!! ", opts());
  ASSERT_TRUE(task) << task.error().Message();
  // The slug is lower case, each run of blanks and punctuation becomes one hyphen, and none is
  // left at the end: ": " and the double blank each give a single "-", and "!!" gives nothing.
  EXPECT_EQ(task->ID, "20240305-060708-speed-up-parser-cache");
  EXPECT_EQ(task->Root, root() + "/" + task->ID);
  // Returns an error, so false means the generated token is well formed.
  EXPECT_FALSE(validateCreateToken(task->CreateToken));
  const std::string dir = task->Root;
  EXPECT_EQ(storeTestRead(dir + "/.create_token"), task->CreateToken + "\n");
  // The token is what permits removal, so only the owner may read it. The mask leaves just the
  // nine rwx bits to compare.
  EXPECT_EQ(fs::status(dir + "/.create_token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Pins key order, two-space indent and the final line feed. The goal loses its outer blanks but
  // keeps the inner double blank, unlike the slug.
  EXPECT_EQ(storeTestRead(dir + "/state/task_spec.json"),
            "{\n"
            "  \"task_id\": \"20240305-060708-speed-up-parser-cache\",\n"
            "  \"goal\": \"Speed up: Parser  cache!!\",\n"
            "  \"scope\": null,\n"
            "  \"non_goals\": null,\n"
            "  \"allowed_operations\": {\n"
            "    \"write\": true,\n"
            "    \"network\": false,\n"
            "    \"publish\": false\n"
            "  },\n"
            "  \"success_criteria\": [\n"
            "    {\n"
            "      \"id\": \"objective_evidence\",\n"
            "      \"description\": \"direct evidence\",\n"
            "      \"required\": true,\n"
            "      \"evidence_ids\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"verification\",\n"
            "      \"description\": \"verified\",\n"
            "      \"required\": true,\n"
            "      \"evidence_ids\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(storeTestRead(dir + "/state/progress.json"),
            "{\n"
            "  \"status\": \"running\",\n"
            "  \"iteration\": 0,\n"
            "  \"current_direction\": \"\",\n"
            "  \"stale_count\": 0,\n"
            "  \"pivot_count\": 0,\n"
            "  \"blocked_reason\": \"\",\n"
            "  \"updated_at\": \"2024-03-05T06:07:08.25Z\"\n"
            "}\n");
  // These files start empty yet have to exist: validation reports a task folder that lacks one, as
  // later tests show for findings.jsonl and heartbeat.jsonl.
  for (const char* empty : {"/state/directions_tried.json", "/state/findings.jsonl",
                            "/state/iteration_log.jsonl", "/logs/heartbeat.jsonl"}) {
    EXPECT_TRUE(fs::is_regular_file(dir + empty)) << empty;
    EXPECT_EQ(fs::file_size(dir + empty), 0u) << empty;
  }
  // Atomic rewrites leave no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/state")) {
    names.push_back(e.path().filename());
  }
  // Five are the spec, the progress file and the three empty files under state; the heartbeat file
  // lives under logs. A leftover temporary file would make six.
  EXPECT_EQ(names.size(), 5u);
  base::Result<ValidationReport> report = store_.ValidateTask(task->ID);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Valid) << FormatValidationErrors(report->Errors);

  base::Result<Task> loaded = store_.LoadTask(task->ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Spec, task->Spec);
  // Loading does not hand the token back, so a caller who wants to remove the task later must keep
  // the one CreateTask returned.
  EXPECT_EQ(loaded->CreateToken, "");
  EXPECT_EQ(store_.CreateTask(" \n", opts()).error().Message(), "dedozevuzere: goal is required");
}

TEST_F(DedoZevuzereStoreTest, IdsTakenInOneSecondAndTokenMarkers) {
  std::vector<std::string> ids;
  // The fixed clock makes all three ids collide, which forces the numeric suffixes; the first task
  // gets none and counting starts at 2.
  for (int i = 0; i < 3; ++i) ids.push_back(store_.CreateTask("Same goal", opts())->ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"20240305-060708-same-goal", "20240305-060708-same-goal-2",
                                      "20240305-060708-same-goal-3"}));

  const std::string token(32, 'c');
  const std::string marker = createTokenTaskIDMarker(token);
  // Blanks around a caller's token are trimmed before it is used, so the marker and the returned
  // token match the bare one.
  base::Result<Task> owned = store_.CreateTask("Same goal", opts(" " + token + " "));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->ID, "20240305-060708-same-goal" + marker);
  EXPECT_EQ(owned->CreateToken, token);
  base::Result<Task> owned2 = store_.CreateTask("Same goal", opts(token));
  // The marker comes before the collision number, so both ids contain the same marker.
  EXPECT_EQ(owned2->ID, "20240305-060708-same-goal" + marker + "-2");
  // Two tasks carry the marker now: removal by token refuses to guess.
  EXPECT_EQ(store_.RemoveTaskByCreateToken(token).Message(),
            "dedozevuzere: create token unexpectedly owns 2 tasks");
  // Removing one of the two by id leaves a single owner of the marker, which lets the removal by
  // token on the next line succeed.
  ASSERT_FALSE(store_.RemoveTask(owned2->ID, token));
  ASSERT_FALSE(store_.RemoveTaskByCreateToken(token));
  EXPECT_FALSE(fs::exists(owned->Root));

  // A generated token leaves no marker: removal by it finds nothing and succeeds.
  base::Result<Task> generated = store_.CreateTask("Other", opts());
  EXPECT_FALSE(store_.RemoveTaskByCreateToken(generated->CreateToken));
  // Removal by token also reports success when it finds nothing, so only the folder shows whether
  // anything was deleted.
  EXPECT_TRUE(fs::exists(generated->Root));

  // A malformed token fails before any folder is made.
  const size_t before = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
  // Upper case hexadecimal digits are refused, not folded to lower case.
  EXPECT_EQ(store_.CreateTask("Upper", opts(std::string(32, 'A'))).error().Message(),
            "dedozevuzere: create token must be 32 lowercase hexadecimal characters");
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), before);
}

TEST_F(DedoZevuzereStoreTest, RemoveNeedsTheTaskToken) {
  // No store root yet: nothing to remove.
  EXPECT_FALSE(store_.RemoveTask("20240305-060708-x", std::string(32, 'a')));
  EXPECT_FALSE(store_.RemoveTaskByCreateToken(std::string(32, 'a')));

  base::Result<Task> task = store_.CreateTask("Remove me", opts());
  ASSERT_TRUE(task);
  // A blank token counts as missing and gets its own message, distinct from a mismatch.
  EXPECT_EQ(store_.RemoveTask(task->ID, " ").Message(),
            "dedozevuzere: create token is required to remove a task");
  EXPECT_EQ(store_.RemoveTask(task->ID, std::string(32, '0')).Message(),
            "dedozevuzere: refuse to remove task " + task->ID + ": create token mismatch");
  // The id is checked for its form even when the token is right, so a path cannot be passed in
  // place of an id.
  EXPECT_EQ(store_.RemoveTask("../x", task->CreateToken).Message(),
            "dedozevuzere: unsafe task id \"../x\"");
  EXPECT_TRUE(fs::exists(task->Root));

  // A token file with blanks and a second line end still matches.
  storeTestWrite(task->Root + "/.create_token", "  " + task->CreateToken + " \n\n");
  EXPECT_FALSE(store_.RemoveTask(task->ID, task->CreateToken));
  EXPECT_FALSE(fs::exists(task->Root));

  // A folder without a .create_token file cannot be removed through the store, whatever token is
  // given.
  fs::create_directories(root() + "/20240305-060708-bare");
  EXPECT_EQ(store_.RemoveTask("20240305-060708-bare", std::string(32, 'a')).Message(),
            "dedozevuzere: refuse to remove task 20240305-060708-bare without matching create "
            "token");
}

TEST_F(DedoZevuzereStoreTest, RemovalNeverFollowsLinks) {
  testsupport::TempDir outside("dzv-outside-");
  storeTestWrite(outside / "keep.txt", "keep");
  base::Result<Task> task = store_.CreateTask("Links inside", opts());
  ASSERT_TRUE(task);
  // Three links lead outside: to a folder, to a file, and to a folder from two levels down, so the
  // recursive part of the removal meets one as well.
  fs::create_symlink(outside.path(), task->Root + "/state/outside-dir");
  fs::create_symlink(outside / "keep.txt", task->Root + "/logs/outside-file");
  fs::create_directories(task->Root + "/deep/er");
  fs::create_symlink(outside.path(), task->Root + "/deep/er/up");

  ASSERT_FALSE(store_.RemoveTask(task->ID, task->CreateToken));
  // symlink_status looks at the entry itself; plain exists() follows links and would also say
  // false for a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(task->Root)));
  EXPECT_EQ(storeTestRead(outside / "keep.txt"), "keep");

  // A task folder that is itself a link to another task: the link goes, the target stays.
  base::Result<Task> real = store_.CreateTask("Real", opts(std::string(32, 'e')));
  const std::string alias =
      std::string("20240305-060708-alias") + createTokenTaskIDMarker(std::string(32, 'f'));
  // The target is relative and resolves from the store root, where both entries live.
  fs::create_directory_symlink(real->ID, root() + "/" + alias);
  // Gives the target the token used for the alias, so the token file read through the link matches
  // and cannot be the reason for a refusal.
  storeTestWrite(real->Root + "/.create_token", std::string(32, 'f') + "\n");
  ASSERT_FALSE(store_.RemoveTask(alias, std::string(32, 'f')));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() + "/" + alias)));
  EXPECT_TRUE(fs::exists(real->Root + "/state/task_spec.json"));
}

TEST_F(DedoZevuzereStoreTest, LinkedAndMissingTaskFolders) {
  base::Result<Task> task = store_.CreateTask("Linked", opts());
  ASSERT_TRUE(task);
  const std::string link_id = "20240305-060708-link";
  fs::create_directory_symlink(task->ID, root() + "/" + link_id);
  EXPECT_EQ(store_.LoadTask(link_id).error().Message(),
            "dedozevuzere: task " + link_id + " is a symlink");
  base::Result<ValidationReport> report = store_.ValidateTask(link_id);
  // Validation reports the link as a finding inside a successful Result, whereas LoadTask fails
  // outright.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Errors,
            (std::vector<ValidationError>{{"task", "", "task directory must not be a symlink"}}));
  storeTestWrite(root() + "/20240305-060708-file", "x");
  EXPECT_EQ(store_.LoadTask("20240305-060708-file").error().Message(),
            "dedozevuzere: task 20240305-060708-file is not a directory");
  EXPECT_EQ(store_.LoadTask("20240305-060708-none").error().Message(),
            "dedozevuzere: task 20240305-060708-none not found");

  // A link inside the task folder that leads out of the store root is refused, not read.
  testsupport::TempDir outside("dzv-outside-");
  fs::create_directories(outside / "state");
  // The outside copy is a valid spec, so a load that followed the link would succeed; the failure
  // below can only come from the refusal.
  fs::copy_file(task->Root + "/state/task_spec.json", outside / "state/task_spec.json");
  // The real state folder is kept under another name for the last step, where a link inside the
  // task points to it.
  fs::rename(task->Root + "/state", task->Root + "/state.orig");
  fs::create_directory_symlink(outside / "state", task->Root + "/state");
  base::Result<Task> escaped = store_.LoadTask(task->ID);
  ASSERT_FALSE(escaped);
  // This is the system's text for EXDEV, which openat2 returns when a path would leave the root it
  // is confined to; no second device is involved.
  EXPECT_EQ(escaped.error().Message(),
            "read " + task->ID + "/state/task_spec.json: invalid cross-device link");
  // The same through a relative link climbing out with "..".
  fs::remove(task->Root + "/state");
  // Computed from task->Root because a relative link resolves from the folder that holds it.
  fs::create_directory_symlink(fs::relative(outside / "state", task->Root), task->Root + "/state");
  EXPECT_FALSE(store_.LoadTask(task->ID));
  // A relative link that stays beneath the root is followed.
  fs::remove(task->Root + "/state");
  fs::create_directory_symlink("state.orig", task->Root + "/state");
  EXPECT_TRUE(store_.LoadTask(task->ID));

  // No store root at all.
  Store empty = Store::NewStore(outside.path());
  // A missing store root gives the same message as a missing task.
  EXPECT_EQ(empty.LoadTask("20240305-060708-x").error().Message(),
            "dedozevuzere: task 20240305-060708-x not found");
}

TEST_F(DedoZevuzereStoreTest, ValidateReportsEveryBrokenFile) {
  base::Result<Task> task = store_.CreateTask("Validate", opts());
  ASSERT_TRUE(task);
  fs::remove(task->Root + "/state/findings.jsonl");
  base::Result<ValidationReport> report = store_.ValidateTask(task->ID);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Valid);
  ASSERT_EQ(report->Errors.size(), 1u);
  EXPECT_EQ(report->Errors[0].File, "findings.jsonl");
  // An empty field means the error concerns the file as a whole.
  EXPECT_EQ(report->Errors[0].Field, "");

  // The capital letter makes the status invalid, as the comparison is case sensitive. The counters
  // left out here add no errors of their own.
  storeTestWrite(task->Root + "/state/progress.json",
                 "{\"status\":\"Running\",\"updated_at\":\"2024-01-01T00:00:00Z\"}");
  storeTestWrite(task->Root + "/state/task_spec.json", "{not json");
  report = store_.ValidateTask(task->ID);
  ASSERT_TRUE(report);
  // The spec and the status make two; findings.jsonl, still missing from the first step, accounts
  // for the third. The spec is reported before the progress file.
  ASSERT_EQ(report->Errors.size(), 3u);
  EXPECT_EQ(report->Errors[0].File, "task_spec.json");
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(report->Errors[0].Error.starts_with("parse " + task->ID + "/state/task_spec.json: "))
      << report->Errors[0].Error;
  EXPECT_EQ(report->Errors[1], (ValidationError{"progress.json", "status", "status is invalid"}));
  EXPECT_EQ(store_.ValidateTask("a..b").error().Message(), "dedozevuzere: unsafe task id \"a..b\"");
}

TEST_F(DedoZevuzereStoreTest, ResumeFromGoalText) {
  base::Result<Task> task = store_.CreateTask("Resume", opts());
  ASSERT_TRUE(task);
  ResumeResult none = store_.ResumeFromGoalText("keep going on the parser");
  EXPECT_FALSE(none.named);
  // Text without a task path is not an error: named is false and both other fields stay empty.
  EXPECT_FALSE(none.task || none.err);

  ResumeResult found =
      store_.ResumeFromGoalText("continue .kestovan/dedozevuzere/" + task->ID + "/ please");
  ASSERT_TRUE(found.named);
  ASSERT_FALSE(found.err) << found.err.Message();
  EXPECT_EQ(found.task->ID, task->ID);

  // Only forward slashes form a task path; with backslashes the text names no task.
  EXPECT_FALSE(store_.ResumeFromGoalText(".kestovan\\dedozevuzere\\" + task->ID).named);
  ResumeResult dots = store_.ResumeFromGoalText("see .kestovan/dedozevuzere/x..y/");
  // The path is recognised, so named is true even though the id is then refused; callers have to
  // look at err as well.
  EXPECT_TRUE(dots.named);
  EXPECT_EQ(dots.err.Message(), "dedozevuzere: unsafe task id \"x..y\"");

  fs::remove(task->Root + "/logs/heartbeat.jsonl");
  ResumeResult invalid = store_.ResumeFromGoalText(".kestovan/dedozevuzere/" + task->ID);
  EXPECT_TRUE(invalid.named);
  // Each error prints as file, field, text. The field is empty here, which leaves the two blanks
  // before "stat".
  EXPECT_TRUE(invalid.err.Message().starts_with("dedozevuzere: task " + task->ID +
                                                " is invalid: [{heartbeat.jsonl  stat "))
      << invalid.err.Message();
}

// Kernels without openat2 take the element walk: creating, appending and the refusal of links
// that leave the root must not change with it.
TEST_F(DedoZevuzereStoreTest, TheElementWalkGivesTheSameAnswers) {
  // Set before the first store call so that creation runs through the walk too, not just the later
  // appends.
  fileutil::ScopedConfinedOpenMode walk(fileutil::ConfinedOpenMode::kWalk);
  base::Result<Task> task = store_.CreateTask("Walk", opts());
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(fs::status(task->Root + "/state/findings.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  const Finding f{"f1", "file",       "s",  "src",
                  "",   std::nullopt, true, Time(std::chrono::seconds(kStoreTestSecs))};
  ASSERT_FALSE(store_.RecordEvidence(task->ID, "verification", f));
  // A limit of 0 still returns the recorded finding, so it does not mean "none".
  EXPECT_EQ(store_.Findings(task->ID, 0)->size(), 1u);
  base::Result<ValidationReport> report = store_.ValidateTask(task->ID);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Valid) << FormatValidationErrors(report->Errors);

  testsupport::TempDir outside("dzv-outside-");
  fs::remove(task->Root + "/state/findings.jsonl");
  // The target does not exist yet, so the refusal has to happen while creating the file, not just
  // when opening an existing one.
  fs::create_symlink(outside / "findings.jsonl", task->Root + "/state/findings.jsonl");
  // True means an error came back; the next line checks that nothing was created outside before it
  // did.
  EXPECT_TRUE(store_.AppendFinding(task->ID, f));
  EXPECT_FALSE(fs::exists(outside / "findings.jsonl"));
  // A dangling link that stays inside is followed, and the file is made where it points.
  fs::remove(task->Root + "/state/findings.jsonl");
  fs::create_symlink("moved.jsonl", task->Root + "/state/findings.jsonl");
  ASSERT_FALSE(store_.AppendFinding(task->ID, f));
  EXPECT_TRUE(fs::is_regular_file(task->Root + "/state/moved.jsonl"));
}

TEST_F(DedoZevuzereStoreTest, NewStoreResolvesLinks) {
  testsupport::TempDir other("dzv-link-");
  fs::create_directory_symlink(ws_.path(), other / "ws");
  Store linked = Store::NewStore(other / "ws");
  // A store opened through a link reports the resolved path, so both ways of naming the workspace
  // give the same root.
  EXPECT_EQ(linked.root(), root());
  Store missing = Store::NewStore(other / "missing");
  // A workspace that does not exist cannot be resolved, so its path is kept as given, and opening
  // the store creates nothing.
  EXPECT_EQ(missing.root(), other / "missing/.kestovan/dedozevuzere");
  EXPECT_FALSE(fs::exists(other / "missing"));
}

}  // namespace
}  // namespace kestovan::dedozevuzere
