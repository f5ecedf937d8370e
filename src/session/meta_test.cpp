/*
 * Checks how a session's ".meta" record is encoded, decoded, loaded, saved, edited and listed,
 * against real files in a temporary folder made anew for each test that needs one. Small helpers
 * plant raw or damaged bytes and read back what the functions left on disk, so the checks reach
 * the stored text as well as the returned values. A base::Error is true when something failed, so
 * ASSERT_FALSE around a save means that it succeeded, while a base::Result is true when it holds a
 * value. Locking is tested with a second process and with threads, and the retried load with a
 * fake clock that the test moves by hand. The listing tests build folders of transcripts, markers
 * and records, then compare which sessions appear and in what order.
 */
#include "session/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/savelock.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

using namespace std::chrono_literals;

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives "", the
// same as an empty file, so a check for absence needs metaDirNames instead.
std::string metaReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rewrites the file in place, without the temporary file and replacement that a real save uses,
// which is how the tests plant damaged or hand-edited text. The stream is closed on return, so a
// reader started afterwards sees the complete data. It reports no failure and creates no folder.
void metaWriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Lists hidden names as well, so a left-over ".branch.*.tmp" would show up in a comparison. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> metaDirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir returns names in no fixed order; sorting lets two listings be compared as vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// Counts nanoseconds from the Unix epoch: 1'700'000'000'000'000'000 is 2023-11-14T22:13:20Z, the
// instant that many expected texts below are built on.
base::Time metaAt(int64_t unix_ns) { return base::Time(std::chrono::nanoseconds(unix_ns)); }

// Does not stop the test, whatever the name suggests: a load error or a missing ".meta" is
// recorded as a failure and an empty record is returned, so the caller's later checks still run.
// The two tests on got tell a failed load from a successful one that found no file.
BranchMeta metaLoadOrDie(const std::string& path) {
  auto got = LoadBranchMeta(path);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
  EXPECT_TRUE(got && got->has_value()) << "no .meta for " << path;
  return got && *got ? **got : BranchMeta{};
}

// --- The bytes of the file ---

TEST(BranchMetaTest, GoldenBytesOfAFullAndAMinimalRecord) {
  // Gives each field a value that is not left out, so that the comparison of the whole text fixes
  // the key order, the indentation and the escapes together. A new field in BranchMeta needs a
  // value here and a line in the expected text at its place in the order.
  BranchMeta full;
  full.ID = "s1";
  full.Name = "try <b>";
  full.ParentID = "p0";
  full.ForkTurn = -1;
  full.ForkMessageIndex = 12;
  full.CreatedAt = metaAt(1'700'000'000'123'456'700);  // trailing zeros of the fraction dropped
  full.UpdatedAt = metaAt(1'700'000'001'000'000'000);  // a whole second: no fraction
  full.Scope = "project";
  full.WorkspaceRoot = "/w";
  full.TopicID = "t";
  full.TopicTitle = "T";
  full.CustomTitle = "mine";
  full.Model = "m/x";
  full.TokenMode = "lean";
  full.Mode = "agent";
  full.ToolApprovalMode = "ask";
  full.Goal = "ship & test";
  full.Recovered = true;
  full.RecoveryReason = "conflict";
  full.RecoveryDigest = std::string(64, 'a');
  full.RecoveryDepth = 2;
  // This is 2^53 + 1, which a double cannot hold: a codec that passed integers through floating
  // point would give 9007199254740992.
  full.Revision = 9'007'199'254'740'993;  // above 2^53: written exactly
  full.ContentDigest = std::string(64, 'b');
  full.WriterID = "h-1-00ff";
  full.SchemaVersion = 1;
  full.Turns = 3;
  full.Preview = "line\none \u2028";
  full.InFlightTurn = InFlightTurnMeta{.StartMessageIndex = 0,
                                       .PreserveUser = false,
                                       .StartedAt = metaAt(1'700'000'002'000'000'001)};
  const std::string want_full =
      "{\n"
      "  \"id\": \"s1\",\n"
      "  \"name\": \"try \\u003cb\\u003e\",\n"
      "  \"parent_id\": \"p0\",\n"
      "  \"fork_turn\": -1,\n"
      "  \"fork_message_index\": 12,\n"
      "  \"created_at\": \"2023-11-14T22:13:20.1234567Z\",\n"
      "  \"updated_at\": \"2023-11-14T22:13:21Z\",\n"
      "  \"scope\": \"project\",\n"
      "  \"workspace_root\": \"/w\",\n"
      "  \"topic_id\": \"t\",\n"
      "  \"topic_title\": \"T\",\n"
      "  \"custom_title\": \"mine\",\n"
      "  \"model\": \"m/x\",\n"
      "  \"token_mode\": \"lean\",\n"
      "  \"mode\": \"agent\",\n"
      "  \"tool_approval_mode\": \"ask\",\n"
      "  \"goal\": \"ship \\u0026 test\",\n"
      "  \"recovered\": true,\n"
      "  \"recovery_reason\": \"conflict\",\n"
      "  \"recovery_digest\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"recovery_depth\": 2,\n"
      "  \"revision\": 9007199254740993,\n"
      "  \"content_digest\": \"" +
      std::string(64, 'b') +
      "\",\n"
      "  \"writer_id\": \"h-1-00ff\",\n"
      "  \"schema_version\": 1,\n"
      "  \"turns\": 3,\n"
      "  \"preview\": \"line\\none \\u2028\",\n"
      "  \"in_flight_turn\": {\n"
      "    \"start_message_index\": 0,\n"
      "    \"preserve_user\": false,\n"
      "    \"started_at\": \"2023-11-14T22:13:22.000000001Z\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(EncodeBranchMeta(full), want_full);
  // Decodes the expected text, not the encoder's output, so that a mistake made the same way in
  // both directions cannot cancel out.
  auto back = DecodeBranchMeta(want_full);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);

  // Empty values are left out, but never the id and the two times (unset ones as the zero time).
  BranchMeta minimal;
  const std::string want_min =
      "{\n"
      "  \"id\": \"\",\n"
      "  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
      "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
      "}\n";
  EXPECT_EQ(EncodeBranchMeta(minimal), want_min);
  back = DecodeBranchMeta(want_min);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, minimal) << "the zero time reads back as unset";

  // An in-flight marker writes all of its keys, the zero start time too.
  minimal.InFlightTurn = InFlightTurnMeta{};
  // Looks only for the marker's part of the text. Inside the marker zero and false are written
  // out, unlike the same values at the top level of the record.
  EXPECT_NE(EncodeBranchMeta(minimal).find("\"in_flight_turn\": {\n"
                                           "    \"start_message_index\": 0,\n"
                                           "    \"preserve_user\": false,\n"
                                           "    \"started_at\": \"0001-01-01T00:00:00Z\"\n"
                                           "  }\n"),
            std::string::npos);
}

// Runs a table of texts through DecodeBranchMeta. Rows with an empty error must decode to the
// given id and turns; the other rows must fail, and their id and turns are not looked at.
TEST(BranchMetaTest, DecodingMatchesKeysExactlyAndChecksTypes) {
  // The error is a prefix, not the full message, so a row can fix as much of the text as matters:
  // the torn file asks for no more than "json:".
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    std::string id;
    int64_t turns = 0;
  };
  // The type errors name the key as written in the file (BranchMeta.turns), and a wrong type
  // inside the marker or for the marker itself fails the whole record. A null is accepted as a
  // value within the object but not in place of the object.
  const std::vector<Case> cases = {
      {R"({"id":"a","turns":2,"extra":{"x":[1]}})", "", "a", 2},  // unknown keys ignored
      {R"({"ID":"a","Turns":2})", "", "", 0},                     // other letter case: unknown
      {R"({"id":null,"turns":null,"in_flight_turn":null})", "", "", 0},
      {R"({"id":"a","id":"b"})", "", "b", 0},  // the last of repeated keys
      {R"({"turns":"2"})",
       "json: cannot unmarshal string into Go struct field BranchMeta.turns of type int", "", 0},
      {R"({"turns":1.5})",
       "json: cannot unmarshal number into Go struct field BranchMeta.turns of type int", "", 0},
      {R"({"recovered":1})",
       "json: cannot unmarshal number into Go struct field BranchMeta.recovered of type bool", "",
       0},
      {R"({"created_at":5})",
       "json: cannot unmarshal number into Go struct field BranchMeta.created_at of type "
       "time.Time",
       "", 0},
      {R"({"in_flight_turn":{"started_at":"yesterday"}})",
       "parsing time \"yesterday\" as RFC 3339: invalid date and time", "", 0},
      {R"({"in_flight_turn":[]})",
       "json: cannot unmarshal array into Go struct field BranchMeta.in_flight_turn of type "
       "session.InFlightTurnMeta",
       "", 0},
      {"null", "json: cannot unmarshal null into Go value of type session.BranchMeta", "", 0},
      {"[]", "json: cannot unmarshal array into Go value of type session.BranchMeta", "", 0},
      {R"({"id":"a")", "json:", "", 0},  // torn file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeBranchMeta(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ID, c.id);
      EXPECT_EQ(got->Turns, c.turns);
    } else {
      ASSERT_FALSE(got);
      // Cuts the message to the length of the expected text before comparing. A message shorter
      // than the prefix also fails, since substr then returns fewer characters.
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
    }
  }
  // Times with an offset are read as the instant they name.
  auto got = DecodeBranchMeta(R"({"created_at":"2023-11-15T00:13:20.5+02:00"})");
  // 00:13:20.5 on the 15th at +02:00 is 22:13:20.5 UTC on the 14th, so the offset moves the date
  // back as well as the hour.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CreatedAt, metaAt(1'700'000'000'500'000'000));
}

// Fixes the naming rules that tie a transcript to its record. Only the last extension is cut, so
// "/a/b/x.y.jsonl" keeps "x.y", and in ".meta" the sole dot already starts the extension, which
// leaves an empty id.
TEST(BranchMetaTest, IdsPathsAndScopes) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"x.jsonl", "x"}, {"x", "x"}, {".meta", ""}, {"", ""}, {"/a/b/x.y.jsonl", "x.y"}};
  for (const auto& [path, id] : ids) EXPECT_EQ(BranchID(path), id) << path;
  EXPECT_EQ(BranchMetaPath("/a/x.jsonl"), "/a/x.jsonl.meta");
  EXPECT_EQ(BranchMetaPath(""), "");

  BranchMeta m;
  for (const auto& [scope, want] : std::vector<std::pair<std::string, std::string>>{
           {"project", "project"}, {"Project", "global"}, {"", "global"}, {"global", "global"}}) {
    // The comparison with "project" is exact: "Project" with a capital falls back to "global", as
    // does an empty scope.
    m.Scope = scope;
    EXPECT_EQ(m.DefaultScope(), want) << scope;
    EXPECT_EQ(BranchInfo{.Meta = m}.DefaultScope(), want);
  }
}

// --- Loading ---

TEST(BranchMetaTest, LoadFindsFillsAndReportsDamage) {
  // Walks one path through the states LoadBranchMeta has to tell apart: no file, a record without
  // id, another text encoding, torn text, and last a path that exists but cannot be read as a
  // file.
  testsupport::TempDir dir;
  const std::string path = dir / "sess.jsonl";

  // The result has two layers: the outer one says whether the load worked, the inner one whether a
  // record exists. A missing file is a success with an empty inner value.
  auto none = LoadBranchMeta(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a missing file is no error";
  ASSERT_TRUE(LoadBranchMeta(""));
  EXPECT_FALSE(LoadBranchMeta("")->has_value());

  metaWriteFile(path + ".meta", R"({"model":"m"})");
  EXPECT_EQ(metaLoadOrDie(path).ID, "sess") << "an empty id comes from the transcript name";

  // UTF-16 with a byte-order mark, as other tools may leave it.
  std::string utf16 = "\xFF\xFE";
  // Writes each character as one 16-bit unit with the low byte first, so "é" (U+00E9) becomes the
  // bytes E9 00. This is enough for the characters used here; one above U+FFFF would need a
  // surrogate pair, which the loop does not make.
  for (char32_t cp : std::u32string(U"{\"id\":\"u\",\"preview\":\"é\"}")) {
    utf16.push_back(static_cast<char>(cp & 0xFF));
    utf16.push_back(static_cast<char>(cp >> 8));
  }
  metaWriteFile(path + ".meta", utf16);
  BranchMeta wide = metaLoadOrDie(path);
  EXPECT_EQ(wide.ID, "u");
  EXPECT_EQ(wide.Preview, "é");

  metaWriteFile(path + ".meta", "{\"id\":");
  auto bad = LoadBranchMeta(path);
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this asks whether the message begins with
  // the full path of the ".meta" file and then the decoder's own error.
  EXPECT_EQ(bad.error().Message().rfind("decode branch meta " + path + ".meta: json:", 0), 0u)
      << bad.error().Message();

  ::mkdir((dir / "d.jsonl.meta").c_str(), 0755);
  // A folder stands at the ".meta" path, so the path exists but cannot be read as a file. This
  // must not be taken for "no record", or a caller could go on to create one.
  EXPECT_FALSE(LoadBranchMeta(dir / "d.jsonl")) << "a read error other than a missing file";
}

// Covers the three ways the retried load can end: success on the last try, an error after all
// tries, and a missing file that returns at once. The loader runs on its own thread in the first
// two, because it blocks on the fake clock until the test advances it.
TEST(BranchMetaTest, RetriedLoadPausesOnTheClockAndGivesUp) {
  testsupport::TempDir dir;
  const std::string path = dir / "r.jsonl";
  metaWriteFile(path + ".meta", "{");
  base::FakeClock clock;
  auto pending = std::async(std::launch::async, [&] { return loadBranchMetaRetry(path, clock); });
  // Each step advances by exactly the pause waited for: a longer step could also fire the next
  // pause when the loader is quick to start it.
  const base::Duration pauses[] = {20ms, 50ms, 100ms};
  // Waits until the loader is parked in its pause before moving the clock; advancing earlier could
  // pass before the pause starts and leave the loader waiting for good. Three pauses separate four
  // reads.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // The file is rewritten while the loader sleeps in its third pause, so the write cannot
    // collide with a read. The fourth read is then the first to see valid text.
    if (i == 2) metaWriteFile(path + ".meta", R"({"id":"late"})");  // repaired before the last try
    clock.Advance(pauses[i]);
  }
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, "late");
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{20ms, 50ms, 100ms}));

  metaWriteFile(path + ".meta", "{");
  base::FakeClock clock2;
  pending = std::async(std::launch::async, [&] { return loadBranchMetaRetry(path, clock2); });
  // The same steps without the repair: all four reads see "{", and three recorded pauses show that
  // no further try follows the last error.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock2.BlockUntilWaiters(1));
    clock2.Advance(pauses[i]);
  }
  EXPECT_FALSE(pending.get()) << "the fourth failure is returned";
  EXPECT_EQ(clock2.Sleeps().size(), 3u);

  // Runs on the test's own thread with a clock that nobody advances, so a retry here would not
  // only fail the check but hang the test.
  base::FakeClock clock3;
  auto missing = loadBranchMetaRetry(dir / "none.jsonl", clock3);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(clock3.Sleeps().empty()) << "a missing file is not retried";
}

// --- Saving ---

TEST(BranchMetaTest, SaveKeepsTheSaveProtocolFieldsFromGoingBack) {
  // Each row saves a second record over the same stored one and states which of the two supplies
  // the revision, the digest and the writer id.
  struct Case {
    const char* name;
    int64_t rev;
    std::string digest, writer;
    int64_t want_rev;
    std::string want_digest, want_writer;
  };
  // Stored: revision 5, digest "d5", writer "w5".
  const std::vector<Case> cases = {
      {"lower revision keeps the stored fields", 3, "d3", "w3", 5, "d5", "w5"},
      {"higher revision overwrites", 6, "d6", "w6", 6, "d6", "w6"},
      {"equal revision fills blanks", 5, " ", "", 5, "d5", "w5"},
      {"equal revision keeps its own", 5, "dx", "wx", 5, "dx", "wx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, because a row that raises the stored revision to 6 would
    // otherwise change the starting point of the next.
    testsupport::TempDir dir;
    const std::string path = dir / "p.jsonl";
    BranchMeta stored;
    stored.Revision = 5;
    stored.ContentDigest = "d5";
    stored.WriterID = "w5";
    ASSERT_FALSE(SaveBranchMeta(path, stored));
    BranchMeta rec;
    rec.Revision = c.rev;
    rec.ContentDigest = c.digest;
    rec.WriterID = c.writer;
    // A field outside the save protocol: it must come from the new record even in the row where
    // the lower revision makes the other three fall back to the stored values.
    rec.Model = "new";
    ASSERT_FALSE(SaveBranchMeta(path, rec));
    BranchMeta got = metaLoadOrDie(path);
    EXPECT_EQ(got.Revision, c.want_rev);
    EXPECT_EQ(got.ContentDigest, c.want_digest);
    EXPECT_EQ(got.WriterID, c.want_writer);
    EXPECT_EQ(got.Model, "new") << "the other fields are the record's";
  }
}

// Follows one record through three saves: the first fills what is unset, the second must leave the
// given update time alone, and the third must replace it. The folder and the file mode are checked
// at the end, after all the writes.
TEST(BranchMetaTest, SaveFillsTimesCreatesFoldersAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "a/b/s.jsonl";
  EXPECT_EQ(saveBranchMeta("", true, {}).Message(), "empty session path");

  // Read before the save, so it is a lower bound for the time the save fills in; the exact value
  // cannot be known.
  const base::Time before = base::RealClock().Now();
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(path, BranchMeta{}));
  BranchMeta first = metaLoadOrDie(path);
  EXPECT_EQ(first.ID, "s");
  ASSERT_TRUE(first.CreatedAt && first.UpdatedAt);
  EXPECT_GE(*first.CreatedAt, before);
  // Demands exact equality, so both times have to come from a single reading of the clock.
  EXPECT_EQ(first.UpdatedAt, first.CreatedAt)
      << "an unset update time is filled also without touch";
  EXPECT_EQ(metaReadFile(path + ".meta"), EncodeBranchMeta(first));

  BranchMeta old = first;
  // This is 10^9 seconds after the epoch, in September 2001, far enough back that an update time
  // set to the current time is plainly later.
  old.UpdatedAt = metaAt(1'000'000'000'000'000'000);
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(path, old));
  EXPECT_EQ(metaLoadOrDie(path).UpdatedAt, old.UpdatedAt);
  ASSERT_FALSE(SaveBranchMeta(path, old));
  EXPECT_GT(*metaLoadOrDie(path).UpdatedAt, *old.UpdatedAt) << "touch sets the update time";
  EXPECT_EQ(metaLoadOrDie(path).CreatedAt, first.CreatedAt);

  // The exact list also shows that no temporary file stayed behind after the three saves.
  EXPECT_EQ(metaDirNames(dir / "a/b"), (std::vector<std::string>{"s.jsonl.meta"}));
  struct stat st {};
  ASSERT_EQ(::stat((path + ".meta").c_str(), &st), 0);
  // The record is readable and writable by its owner only; the mask drops the file type bits that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Checks where the times of a new record come from, and that a record which cannot be decoded is
// left as it is instead of being replaced by a fresh one.
TEST(BranchMetaTest, EnsureTakesTheTranscriptTimeAndNeverOverwritesDamage) {
  testsupport::TempDir dir;
  EXPECT_EQ(EnsureBranchMeta("").error().Message(), "empty session path");

  const std::string path = dir / "t.jsonl";
  metaWriteFile(path, "{}\n");
  // Access and modification time are both set to 1'600'000'000.25 s. The quarter second shows that
  // the fraction of the file time survives into the record.
  const timespec times[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto made = EnsureBranchMeta(path);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->CreatedAt, metaAt(1'600'000'000'250'000'000));
  EXPECT_EQ(made->UpdatedAt, made->CreatedAt);
  // The returned record must equal the stored one, so a caller can go on with it without loading
  // again.
  EXPECT_EQ(metaLoadOrDie(path), *made);

  const base::Time before = base::RealClock().Now();
  auto fresh = EnsureBranchMeta(dir / "later.jsonl");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_GE(*fresh->CreatedAt, before) << "no transcript yet: the current time";

  metaWriteFile(dir / "bad.jsonl.meta", "[");
  EXPECT_FALSE(EnsureBranchMeta(dir / "bad.jsonl"));
  EXPECT_EQ(metaReadFile(dir / "bad.jsonl.meta"), "[");
  // EXPECT_TRUE on an error means that the edit is expected to fail. Both edits must stop at the
  // failed load, since going on with an empty record would wipe out whatever the damaged file
  // still holds.
  EXPECT_TRUE(UpdateSessionMeta(dir / "bad.jsonl", "m", "p", 1, false));
  EXPECT_TRUE(RenameSession(dir / "bad.jsonl", "x"));
  EXPECT_EQ(metaReadFile(dir / "bad.jsonl.meta"), "[")
      << "edits of an undecodable file write nothing";
}

// --- Edits ---

TEST(BranchMetaTest, InFlightMarkerSetAndCleared) {
  // Takes one session through setting, replacing and clearing the marker, with a clear before any
  // record exists and another after the marker is gone.
  testsupport::TempDir dir;
  const std::string path = dir / "f.jsonl";

  EXPECT_FALSE(ClearSessionInFlightTurn(path));
  EXPECT_TRUE(metaDirNames(dir.path()).empty()) << "clearing without a .meta writes nothing";

  // The index -5 is stored as 0. No record exists yet, so this call also creates one, whose update
  // time serves as the reference for the later markers.
  ASSERT_FALSE(SetSessionInFlightTurn(path, -5, true, metaAt(1'700'000'000'000'000'000)));
  BranchMeta set = metaLoadOrDie(path);
  ASSERT_TRUE(set.InFlightTurn);
  EXPECT_EQ(*set.InFlightTurn, (InFlightTurnMeta{.StartMessageIndex = 0,
                                                 .PreserveUser = true,
                                                 .StartedAt = metaAt(1'700'000'000'000'000'000)}));

  const base::Time before = base::RealClock().Now();
  ASSERT_FALSE(MarkSessionInFlightTurn(path, 7, false));
  BranchMeta marked = metaLoadOrDie(path);
  ASSERT_TRUE(marked.InFlightTurn && marked.InFlightTurn->StartedAt);
  EXPECT_EQ(marked.InFlightTurn->StartMessageIndex, 7);
  EXPECT_GE(*marked.InFlightTurn->StartedAt, before);
  EXPECT_EQ(marked.UpdatedAt, set.UpdatedAt) << "markers do not touch the record";

  // A title is added between mark and clear to show that the clear takes out the marker alone and
  // keeps the rest of the record.
  ASSERT_FALSE(RenameSession(path, "kept"));
  ASSERT_FALSE(ClearSessionInFlightTurn(path));
  BranchMeta cleared = metaLoadOrDie(path);
  EXPECT_FALSE(cleared.InFlightTurn);
  EXPECT_EQ(cleared.CustomTitle, "kept");
  // The bytes are kept before the second clear: with no marker left, the file must stay exactly as
  // it is.
  const std::string bytes = metaReadFile(path + ".meta");
  ASSERT_FALSE(ClearSessionInFlightTurn(path));
  EXPECT_EQ(metaReadFile(path + ".meta"), bytes);
}

// Checks the fields that front ends change. The order matters, as each step starts from the record
// the step before it left, above all the model and the update time.
TEST(BranchMetaTest, RenameUpdateAndModel) {
  testsupport::TempDir dir;
  const std::string path = dir / "n.jsonl";
  EXPECT_EQ(RenameSession("", "x").Message(), "empty session path");
  EXPECT_EQ(UpdateSessionMeta("", "m", "", 0, false).Message(), "empty session path");
  EXPECT_FALSE(LoadSessionModel(path));

  // Trimming goes beyond ASCII: the title ends in U+3000, the ideographic space, which takes three
  // bytes in UTF-8. The space inside the title stays.
  ASSERT_FALSE(RenameSession(path, " \t My title\u3000"));
  EXPECT_EQ(metaLoadOrDie(path).CustomTitle, "My title");
  ASSERT_FALSE(RenameSession(path, "  "));
  EXPECT_EQ(metaReadFile(path + ".meta").find("custom_title"), std::string::npos);

  ASSERT_FALSE(UpdateSessionMeta(path, " gpt/x ", "hello", 2, false));
  EXPECT_EQ(LoadSessionModel(path), "gpt/x");
  const base::Time updated = *metaLoadOrDie(path).UpdatedAt;

  // A blank model means "keep", but an empty preview and zero turns are real values and replace
  // "hello" and 2. A caller cannot use them to leave those fields unchanged.
  ASSERT_FALSE(UpdateSessionMeta(path, "  ", "", 0, false));
  BranchMeta m = metaLoadOrDie(path);
  EXPECT_EQ(m.Model, "gpt/x") << "a blank model keeps the stored one";
  EXPECT_EQ(m.Preview, "");
  EXPECT_EQ(m.Turns, 0);
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_EQ(*m.UpdatedAt, updated);

  ASSERT_FALSE(UpdateSessionMeta(path, "", "p", 1, true));
  EXPECT_GT(*metaLoadOrDie(path).UpdatedAt, updated);

  // Planted as raw text, since UpdateSessionMeta would not store a blank model. LoadSessionModel
  // must treat it like a missing one.
  metaWriteFile(path + ".meta", R"({"model":"  "})");
  EXPECT_FALSE(LoadSessionModel(path));
}

// Holds the transcript's ".lock" in a second process while it edits the ".meta" (read, then,
// on a line from the parent, write back with a title), like another runtime renaming the session.
KESTOVAN_TEST_CHILD(meta_lock_renamer) {
  // The exit code tells the parent which step failed: 2 the lock, 3 the record, 4 the signal from
  // the parent, 5 the save; 0 is success. The lock is held by a local variable, so it lasts until
  // after the save.
  const std::string& path = args.at(0);
  auto lock = lockSessionFile(base::Background(), path);
  if (!lock) return 2;
  auto stored = LoadBranchMeta(path);
  if (!stored || !*stored) return 3;
  std::printf("locked\n");
  // Standard output is a pipe here and therefore buffered in full; without the flush the parent
  // would keep waiting for the line.
  std::fflush(stdout);
  char c = 0;
  // Blocks until the parent sends one byte. If the parent closes the pipe instead, read returns 0
  // and the child exits with 4 rather than holding the lock.
  if (::read(0, &c, 1) != 1) return 4;
  // Edits the copy read before the signal. An update by the parent that slipped in since then
  // would be overwritten here, which is the loss the parent's test looks for. The save used takes
  // no lock itself, as the child already holds it.
  BranchMeta meta = **stored;
  meta.CustomTitle = "from the other process";
  return SaveBranchMetaPreserveUpdated(path, meta) ? 5 : 0;
}

// Proves the ".lock" file lock between processes with a fixed order: the child locks and reads,
// the parent starts its update and finds it blocked, the child writes, and only then may the
// update read the record.
TEST(BranchMetaTest, UpdateWaitsForAnotherProcessHoldingTheSessionLock) {
  testsupport::TempDir dir;
  const std::string path = dir / "x.jsonl";
  ASSERT_FALSE(UpdateSessionMeta(path, "m", "", 0, false));

  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from inheriting spare pipe ends. Together with closing the
  // child's ends in the parent below, this makes end of file arrive when one side goes away.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  pid_t pid = testsupport::SpawnChild("meta_lock_renamer", {path},
                                      {.in = to_child[0], .out = from_child[1]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_GT(pid, 0);
  char line[7] = {};
  // Waits for the seven bytes of the child's line. A child that failed earlier closes the pipe, so
  // the read returns 0 and the test fails here instead of hanging.
  ASSERT_EQ(::read(from_child[0], line, sizeof line), 7);  // "locked\n": it has read the record

  // Runs on another thread because it should block on the lock, while this thread must stay free
  // to let the child go on.
  auto update = std::async(std::launch::async,
                           [&] { return UpdateSessionMeta(path, "", "first words", 1, false); });
  // A timeout is the wanted outcome: an update that ended within 200 ms would have read the record
  // before the child's title was written.
  EXPECT_EQ(update.wait_for(200ms), std::future_status::timeout)
      << "the update must wait for the other process's edit";
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  ::close(to_child[1]);
  EXPECT_FALSE(update.get());
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  ::close(from_child[0]);

  BranchMeta m = metaLoadOrDie(path);
  // Both edits must be present. The title shows that the update loaded the record after the
  // child's save, and the preview that the update itself was written.
  EXPECT_EQ(m.CustomTitle, "from the other process") << "the other process's rename is kept";
  EXPECT_EQ(m.Preview, "first words");
  EXPECT_EQ(m.Model, "m");
}

// Three threads edit different fields of one record, the first call creating it. Each edit loads
// and rewrites the entire record, so without mutual exclusion a stale copy could put back another
// thread's field.
TEST(BranchMetaTest, ConcurrentEditsInOneProcessLoseNothing) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.jsonl";
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // An ASSERT inside a thread's lambda leaves only that lambda; the other threads go on and the
    // joins below are still reached.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(UpdateSessionMeta(path, "m", "p", i + 1, false));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(MarkSessionInFlightTurn(path, i, false));
  });
  threads.emplace_back([&] { ASSERT_FALSE(RenameSession(path, "t")); });
  for (auto& t : threads) t.join();
  BranchMeta m = metaLoadOrDie(path);
  // The last value of each thread is known however the threads interleave: turns ends at 20 and
  // the index at 19. The title is written just once, so a stale copy that dropped it would not be
  // corrected by a later rename.
  EXPECT_EQ(m.Turns, 20);
  ASSERT_TRUE(m.InFlightTurn);
  EXPECT_EQ(m.InFlightTurn->StartMessageIndex, 19);
  EXPECT_EQ(m.CustomTitle, "t");
}

// --- Listing ---

TEST(BranchMetaTest, ListBranchesFiltersAndOrders) {
  // Gives each file in one folder its own reason to be listed or left out, then checks the ids,
  // the order and the untouched folder. The preview function supplied here stands in for reading
  // transcripts.
  testsupport::TempDir dir;
  auto missing = ListBranches(dir / "nope", {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // Transcripts and what the preview finds in them.
  const std::map<std::string, std::pair<std::string, int64_t>> previews = {
      {"a.jsonl", {"hi a", 2}},      {"b.jsonl", {"", 0}},      // no user turn
      {"c.jsonl", {"hi c", 1}},      {"d.jsonl", {"hi d", 1}},  // c pending cleanup, d bad meta
      {"e.jsonl", {"hi e", 1}},      {"f.jsonl", {"hi f", 1}},  // e and f created together
      {"x.events.jsonl", {"", 9}},   {"x.conflicts.jsonl", {"", 9}},
      {"x.guardian.jsonl", {"", 9}}, {"notes.txt", {"", 9}},
  };
  // The transcripts hold only "{}"; their previews and turns come from the table. Names that must
  // be passed over have 9 turns there, so one taken by mistake would appear in the result instead
  // of being dropped for having no turn.
  for (const auto& [name, _] : previews) metaWriteFile(dir / name, "{}\n");
  ::mkdir((dir / "sub.jsonl").c_str(), 0755);
  metaWriteFile(dir / "c.cleanup-pending.json", "1");
  metaWriteFile(dir / "d.jsonl.meta", "not json");
  // Puts a.jsonl at 1.5 * 10^9 seconds, after the 1.4 * 10^9 given to e and f, so it must come
  // last although its name sorts first.
  const timespec old[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.jsonl").c_str(), old, 0), 0);

  BranchMeta shared;
  shared.CreatedAt = metaAt(1'400'000'000'000'000'000);
  // e.jsonl gets the id "f-id" while f.jsonl takes "f" from its name. With equal times the order
  // is therefore f before e, which shows that ids decide and not file names.
  shared.ID = "f-id";
  shared.Preview = "stored preview";
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(dir / "e.jsonl", shared));
  shared.ID = "";  // filled from the name: "f" sorts before "f-id"
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(dir / "f.jsonl", shared));
  const auto before = metaDirNames(dir.path());

  std::vector<std::string> asked;
  auto listed = ListBranches(dir.path(), [&](const std::string& path) {
    asked.push_back(path);
    // Looks up by file name, as the table has no folders. An unknown name gives zero turns, which
    // keeps it out of the list.
    auto it = previews.find(path.substr(path.rfind('/') + 1));
    return it == previews.end() ? std::pair<std::string, int64_t>{"", 0} : it->second;
  });
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> ids;
  for (const BranchInfo& b : *listed) ids.push_back(b.Meta.ID);
  // b is dropped for having no turn, c for its cleanup marker and d for its undecodable record;
  // the folder sub.jsonl and the files with other endings are no transcripts.
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "f-id", "a"}));
  EXPECT_EQ(metaDirNames(dir.path()), before) << "listing writes nothing";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), dir / "c.jsonl"), 0)
      << "an invisible session is not read";

  const BranchInfo& a = listed->back();
  EXPECT_EQ(a.Path, dir / "a.jsonl");
  EXPECT_EQ(a.ModTime, metaAt(1'500'000'000'000'000'000));
  EXPECT_EQ(a.Meta.CreatedAt, a.ModTime) << "no .meta: the transcript's time";
  EXPECT_EQ(a.Meta.UpdatedAt, a.ModTime);
  EXPECT_EQ(a.Preview, "hi a");
  EXPECT_EQ(a.Turns, 2);
  // The stored record says "stored preview", but with a preview function given, that function's
  // text is the one returned.
  EXPECT_EQ(listed->front().Preview, "hi f") << "the preview comes from the transcript";
}

// Listings keep the decoded records of a folder; each one must still see what the disk says.
TEST(BranchMetaTest, ListBranchesFollowsMetaRewritesAndMarkers) {
  testsupport::TempDir dir;
  const std::string path = dir / "s.jsonl";
  // This transcript has no user turn, so the session is visible only through the turns of its
  // schema-1 record. That makes any use of the transcript instead of the record show up as an
  // empty list.
  metaWriteFile(path, "{}\n");
  BranchMeta m;
  m.SchemaVersion = 1;
  m.Turns = 1;
  m.Name = "first";
  m.Preview = "p";
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(path, m));
  auto names = [&] {
    // Passes no preview function, because with one the record's own preview and turns would not be
    // used.
    auto listed = ListBranches(dir.path());
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    for (const BranchInfo& b : *listed) out.push_back(b.Meta.Name);
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"first"});
  EXPECT_EQ(names(), std::vector<std::string>{"first"}) << "a second listing gives the same";

  // "first" and "later" both have five letters, so the file size alone cannot reveal the change.
  m.Name = "later";  // same size as before
  ASSERT_FALSE(SaveBranchMetaPreserveUpdated(path, m));
  EXPECT_EQ(names(), std::vector<std::string>{"later"}) << "a replaced .meta is read again";

  // Rewritten in place with the same size and times: the change time still differs.
  const std::string meta_path = BranchMetaPath(path);
  struct stat before {};
  ASSERT_EQ(::stat(meta_path.c_str(), &before), 0);
  m.Name = "again";
  {
    auto read = fileutil::ReadFile(meta_path);
    ASSERT_TRUE(read);
    std::string text = *read;
    // The search text includes the quotes, seven bytes in all, and is replaced by seven others, so
    // the file keeps its size.
    const size_t at = text.find("\"later\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "\"again\"");
    metaWriteFile(meta_path, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts both times back to what they were before the rewrite. The change time cannot be set
    // this way and moves forward with the call, so it is the one sign left that the file is
    // different.
    ASSERT_EQ(::utimensat(AT_FDCWD, meta_path.c_str(), times, 0), 0);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"again"});

  // The marker is named after the session's stem, "s", and not after the full transcript name.
  metaWriteFile(dir / "s.cleanup-pending.json", "1");
  EXPECT_TRUE(names().empty()) << "a session marked for removal is hidden";
  ASSERT_EQ(::unlink((dir / "s.cleanup-pending.json").c_str()), 0);
  // With the marker gone, removing the record as well shows that a cached record must not outlive
  // its file: the listing has to fall back to the transcript.
  ASSERT_EQ(::unlink(meta_path.c_str()), 0);
  EXPECT_TRUE(names().empty()) << "without a .meta the transcript's empty preview has no turn";
}

// A folder large enough to be looked up on several threads lists as a small one does: markers,
// damaged records, sessions without a ".meta" and ties in the order, then a cached second
// listing, then changes that only a fresh look at single files shows.
TEST(BranchMetaTest, ListBranchesOfALargeFolder) {
  testsupport::TempDir dir;
  constexpr int kSessions = 4500;
  // All sessions share a transcript with one user message, so those without a record list with one
  // turn and the preview "asked".
  provider::Message user;
  user.Role = "user";
  user.Content = "asked";
  const std::string transcript = provider::MarshalMessage(user) + "\n";
  struct expected {
    base::Time created;
    std::string id;
  };
  std::vector<expected> want;  // in name order
  for (int i = 0; i < kSessions; ++i) {
    // Five digits with leading zeros make the byte order of the names equal to the number order,
    // and give each stem the length of six characters that the checks below cut out of the path.
    const std::string stem = fmt::format("s{:05d}", i);
    const std::string path = dir / (stem + ".jsonl");
    metaWriteFile(path, transcript);
    // The first matching test wins: 35 is a multiple of 7 and of 5 and is hidden, and 55 is a
    // multiple of 11 and of 5 and gets a damaged record. Neither kind is added to want.
    if (i % 7 == 0) {
      metaWriteFile(dir / (stem + ".cleanup-pending.json"), "1");
      continue;
    }
    if (i % 11 == 0) {
      metaWriteFile(BranchMetaPath(path), "not json");
      continue;
    }
    if (i % 5 == 0) {  // no ".meta": the transcript's time and name
      // These times begin at 1.6 * 10^9 seconds, later than those given to the records below, so
      // sessions without a record all sort after the others.
      const timespec at[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, 0), 0);
      want.push_back({metaAt((1'600'000'000LL + i) * 1'000'000'000LL), stem});
      continue;
    }
    BranchMeta m;
    m.ID = i % 3 == 0 ? "same" : stem;  // equal ids and times keep the name order
    // Only 50 different seconds are used, so many records tie on time. Sessions 3 and 153 tie on
    // the id "same" too: both are multiples of 3 and leave 3 when divided by 50.
    m.CreatedAt = metaAt((1'500'000'000LL + i % 50) * 1'000'000'000LL);
    m.SchemaVersion = 1;
    // Gives 1 to 4 turns and never zero, which would hide the session.
    m.Turns = 1 + i % 4;
    m.Preview = "p" + stem;
    metaWriteFile(BranchMetaPath(path), EncodeBranchMeta(m));
    want.push_back({*m.CreatedAt, m.ID});
  }
  // The stable sort keeps entries that are equal in time and id in the name order in which they
  // were added.
  std::stable_sort(want.begin(), want.end(), [](const expected& a, const expected& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.id < b.id;
  });
  auto list = [&] {
    auto listed = ListBranches(dir.path());
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? std::move(*listed) : std::vector<BranchInfo>{};
  };
  const std::vector<BranchInfo> first = list();
  // Must stop the test on a mismatch, since the loop below uses the indices of want on the
  // listing.
  ASSERT_EQ(first.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(first[i].Meta.CreatedAt, want[i].created) << i;
    ASSERT_EQ(first[i].Meta.ID, want[i].id) << i;
    const std::string stem = first[i].Path.substr(first[i].Path.rfind('/') + 1, 6);
    EXPECT_EQ(first[i].Path, dir / (stem + ".jsonl"));
    const int n = std::stoi(stem.substr(1));
    // The number in the name tells where the values came from: s00006 has a record, so 1 + 6 % 4 =
    // 3 turns and the preview "ps00006", while s00010 has none and takes one turn and "asked" from
    // its transcript.
    EXPECT_EQ(first[i].Turns, n % 5 == 0 ? 1 : 1 + n % 4) << stem;
    EXPECT_EQ(first[i].Preview, n % 5 == 0 ? "asked" : "p" + stem);
  }
  const std::vector<BranchInfo> second = list();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // Nothing changed on disk between the two listings, so the second must match the first entry
    // by entry, ties included.
    ASSERT_EQ(second[i].Path, first[i].Path);
    ASSERT_EQ(second[i].Meta, first[i].Meta);
    ASSERT_EQ(second[i].ModTime, first[i].ModTime);
  }

  // s00001 renamed through a replaced ".meta", s00002 marked for removal.
  BranchMeta renamed = metaLoadOrDie(dir / "s00001.jsonl");
  renamed.Name = "renamed";
  const std::string tmp = dir / "s00001.jsonl.meta.new";
  metaWriteFile(tmp, EncodeBranchMeta(renamed));
  // Renaming over the old record replaces the file as a whole, as a real save does; the temporary
  // name does not end in ".jsonl" and so is no transcript.
  ASSERT_EQ(::rename(tmp.c_str(), (dir / "s00001.jsonl.meta").c_str()), 0);
  metaWriteFile(dir / "s00002.cleanup-pending.json", "1");
  const std::vector<BranchInfo> third = list();
  // One fewer than before: the marker hides s00002, and the new name of s00001 neither removes nor
  // doubles its entry.
  EXPECT_EQ(third.size(), first.size() - 1);
  auto named = std::find_if(third.begin(), third.end(),
                            [&](const BranchInfo& b) { return b.Path == dir / "s00001.jsonl"; });
  ASSERT_NE(named, third.end());
  EXPECT_EQ(named->Meta.Name, "renamed");
  EXPECT_TRUE(std::none_of(third.begin(), third.end(),
                           [&](const BranchInfo& b) { return b.Path == dir / "s00002.jsonl"; }));
}

// Tests the listing without a preview function: first with transcripts alone, then with records
// that contradict them, to show which source is used at which schema version.
TEST(BranchMetaTest, ListBranchesReadsPreviewsFromTranscripts) {
  testsupport::TempDir dir;
  auto line = [](const char* role, const char* text) {
    provider::Message m;
    m.Role = role;
    m.Content = text;
    return provider::MarshalMessage(m) + "\n";
  };
  // Two of the three messages are from the user, which gives two turns; the preview is the first
  // of them. The other transcript has no user message and must not be listed.
  metaWriteFile(dir / "talk.jsonl", line("user", "first question") + line("assistant", "answer") +
                                        line("user", "second question"));
  metaWriteFile(dir / "quiet.jsonl", line("assistant", "nobody asked"));
  auto listed = ListBranches(dir.path());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Meta.ID, "talk");
  EXPECT_EQ((*listed)[0].Preview, "first question");
  EXPECT_EQ((*listed)[0].Turns, 2);

  // A schema-1 ".meta" keeps preview and turns: the transcript is not read for them (here it
  // says otherwise on purpose); an older record still reads the transcript.
  BranchMeta kept;
  kept.ID = "talk";
  kept.SchemaVersion = 1;
  kept.Preview = "kept preview";
  kept.Turns = 7;
  ASSERT_FALSE(SaveBranchMeta(dir / "talk.jsonl", kept));
  // SchemaVersion stays 0, so the stored 3 turns and the preview do not count. The transcript
  // still has no user turn, and the session remains out of the list.
  BranchMeta older;
  older.ID = "quiet";
  older.Preview = "stale";
  older.Turns = 3;
  ASSERT_FALSE(SaveBranchMeta(dir / "quiet.jsonl", older));
  listed = ListBranches(dir.path());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u) << "the record without schema is checked against its transcript";
  EXPECT_EQ((*listed)[0].Preview, "kept preview");
  EXPECT_EQ((*listed)[0].Turns, 7);
}

}  // namespace
}  // namespace kestovan::session
