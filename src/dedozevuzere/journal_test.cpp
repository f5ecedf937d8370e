/*
 * Exercises a Store against a real temporary workspace: it records findings, heartbeats,
 * directions and progress, then checks both the values read back and the bytes left on disk. The
 * fixture creates a fresh task for a test, and helpers build uniform findings or overwrite the
 * task's files directly, to set up states the store would not write itself. Two more tests cover
 * the line reader and the choice of the next id without a task. The last part runs child processes
 * and threads against one task folder, to show that updates exclude each other through a flock on
 * that folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "dedozevuzere/files.h"
#include "dedozevuzere/store.h"
#include "fileutil/encoding/encoding.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::dedozevuzere {
namespace {
namespace fs = std::filesystem;

// Takes seconds since the Unix epoch: 1700000000 is 2023-11-14T22:13:20Z, which the timestamp
// check on progress.json relies on.
Time journalTestTime(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// Reads in binary so byte comparisons are exact. A file that cannot be opened yields an empty
// string, not a failure.
std::string journalTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites the same file, so the inode stays the same, unlike an update made by the
// store. The stream is flushed when it goes out of scope, so the data is there for the next read.
void journalTestWrite(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Findings differ only in id and accepted flag, so two ids of equal length encode to lines of
// equal length. The test that rewrites a file at the same size depends on this.
Finding journalFinding(std::string id, bool accepted = true) {
  return {std::move(id),
          "test",
          "ran the suite",
          "manual",
          "",
          std::nullopt,
          accepted,
          journalTestTime(1700000000)};
}

// The order matters: tests look up "verification" as index 1 of the criteria and
// "objective_evidence" as index 0. Both start with a null evidence list, not an empty one.
CreateOptions journalOpts() {
  CreateOptions o;
  o.SuccessCriteria = {{"objective_evidence", "direct evidence", true, std::nullopt},
                       {"verification", "verified", true, std::nullopt}};
  return o;
}

// Keeps the order of the input, so a comparison checks the sort order of a read as well as its
// content.
std::vector<std::string> journalIDs(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const Finding& f : findings) ids.push_back(f.ID);
  return ids;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class DedoZevuzereJournalTest : public ::testing::Test {
 protected:
  // task_ is a snapshot from creation time. Tests use its ID and Root and call LoadTask when they
  // need the current spec.
  void SetUp() override {
    base::Result<Task> t = store_.CreateTask("Journal goal", journalOpts());
    ASSERT_TRUE(t) << t.error().Message();
    task_ = *t;
  }
  std::string path(std::string_view rel) const { return task_.Root + "/" + std::string(rel); }

  // Must be declared before store_, whose initializer calls ws_.path(). Members are destroyed in
  // reverse order, so the folder also outlives the store.
  testsupport::TempDir ws_{"dzv-journal-"};
  Store store_ = Store::NewStore(ws_.path());
  Task task_;
};

TEST_F(DedoZevuzereJournalTest, EvidenceLinksFindingsToCriteria) {
  // Kept to prove that the three rejected calls below change nothing: the spec must stay byte for
  // byte the same and the findings file must stay empty.
  const std::string spec_before = journalTestRead(path("state/task_spec.json"));
  EXPECT_EQ(store_.RecordEvidence(task_.ID, "nope", journalFinding("f1")).Message(),
            "dedozevuzere: criterion \"nope\" not found");
  EXPECT_EQ(store_.RecordEvidence(task_.ID, " ", journalFinding("f1")).Message(),
            "dedozevuzere: criterion id is required");
  Finding bad = journalFinding("f1");
  // Kinds are case sensitive, so the capital letter alone makes this one invalid.
  bad.Kind = "File";
  EXPECT_EQ(store_.RecordEvidence(task_.ID, "verification", bad).Message(),
            "dedozevuzere: finding kind \"File\" is invalid");
  EXPECT_EQ(journalTestRead(path("state/task_spec.json")), spec_before);
  EXPECT_EQ(fs::file_size(path("state/findings.jsonl")), 0u);

  // An Error converts to true when something failed, so ASSERT_FALSE means success here. The
  // padded criterion id is trimmed before the lookup.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, " verification ", journalFinding("f1")));
  // Recording f1 a second time appends another finding line but does not link the id twice: the
  // criterion still lists one f1, while the journal holds two.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "verification", journalFinding("f1", false)));
  ASSERT_FALSE(store_.AppendFinding(task_.ID, journalFinding("f2")));
  base::Result<Task> loaded = store_.LoadTask(task_.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded->Spec.SuccessCriteria)[1].EvidenceIDs, std::vector<std::string>{"f1"});
  // A criterion that got no evidence keeps its null list; loading does not turn it into an empty
  // one.
  EXPECT_FALSE((*loaded->Spec.SuccessCriteria)[0].EvidenceIDs.has_value());
  base::Result<std::vector<Finding>> all = store_.Findings(task_.ID, 0);
  ASSERT_TRUE(all);
  // Newest first: f2 was appended last, then comes the second f1 with accepted false, then the
  // first f1.
  EXPECT_EQ(journalIDs(*all), (std::vector<std::string>{"f2", "f1", "f1"}));
  EXPECT_FALSE((*all)[1].Accepted);  // stored exactly as given
  EXPECT_EQ(store_.AppendFinding("20990101-000000-gone", journalFinding("x")).Message(),
            "dedozevuzere: task 20990101-000000-gone not found");
}

TEST_F(DedoZevuzereJournalTest, RewriteKeepsNullAndEmptyListsByteForByte) {
  // The spec mixes null and [] lists and an escaped "<" in a description. A rewrite that
  // normalized any of these would change bytes outside the one criterion being updated.
  const std::string spec =
      "{\n"
      "  \"task_id\": \"" +
      task_.ID +
      "\",\n"
      "  \"goal\": \"Journal goal\",\n"
      "  \"scope\": null,\n"
      "  \"non_goals\": [],\n"
      "  \"allowed_operations\": {\n"
      "    \"write\": false,\n"
      "    \"network\": false,\n"
      "    \"publish\": false\n"
      "  },\n"
      "  \"success_criteria\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"description\": \"keeps []\",\n"
      "      \"required\": true,\n"
      "      \"evidence_ids\": []\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b\",\n"
      "      \"description\": \"a \\u003c b\",\n"
      "      \"required\": false,\n"
      "      \"evidence_ids\": null\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"c\",\n"
      "      \"description\": \"gets an id\",\n"
      "      \"required\": false,\n"
      "      \"evidence_ids\": null\n"
      "    }\n"
      "  ]\n"
      "}\n";
  journalTestWrite(path("state/task_spec.json"), spec);
  // Taken after the direct write and before the store's update. The lambda lets stat fill a local
  // struct and still initialize a const.
  const ino_t inode_before = fs::exists(path("state/task_spec.json"))
                                 ? [&] { struct stat st {}; ::stat(path("state/task_spec.json").c_str(), &st); return st.st_ino; }()
                                 : 0;
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "c", journalFinding("f1")));
  // The expected text is the original with a single replacement. The tail starts at the
  // description of "c", so the identical null list of "b" is not touched.
  std::string want = spec;
  const std::string tail =
      "      \"description\": \"gets an id\",\n"
      "      \"required\": false,\n"
      "      \"evidence_ids\": null\n";
  want.replace(want.find(tail), tail.size(),
               "      \"description\": \"gets an id\",\n"
               "      \"required\": false,\n"
               "      \"evidence_ids\": [\n"
               "        \"f1\"\n"
               "      ]\n");
  EXPECT_EQ(journalTestRead(path("state/task_spec.json")), want);
  // Replaced through a rename, not rewritten in place.
  struct stat after {};
  ::stat(path("state/task_spec.json").c_str(), &after);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number. A reader that opened the old file keeps a complete version.
  EXPECT_NE(after.st_ino, inode_before);

  // A spec saved as UTF-16 with a byte-order mark still reads.
  std::string utf16 = "\xff\xfe";
  // The text is pure ASCII, so adding a zero byte after each character gives valid little-endian
  // UTF-16, matching the mark FF FE.
  for (const char c : want) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  journalTestWrite(path("state/task_spec.json"), utf16);
  // f1 is already linked to "c", so the list does not grow, yet the file is written back as UTF-8
  // and equals the earlier result.
  ASSERT_FALSE(store_.RecordEvidence(task_.ID, "c", journalFinding("f1")));
  EXPECT_EQ(journalTestRead(path("state/task_spec.json")), want);
}

TEST_F(DedoZevuzereJournalTest, ReadsNewestFindingsAndOldestHeartbeats) {
  // A new task has an empty journal. Reading it is a success with no entries, and the last
  // heartbeat is an empty optional, not an error.
  EXPECT_TRUE(store_.Findings(task_.ID, 0)->empty());
  base::Result<std::optional<Heartbeat>> none = store_.LastHeartbeat(task_.ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_FALSE(store_.AppendFinding(task_.ID, journalFinding(fmt::format("f{}", i))));
    ASSERT_FALSE(
        store_.AppendHeartbeat(task_.ID, {"turn_done", i, "", journalTestTime(1700000000 + i)}));
  }
  // With f1 to f5 stored, a limit of 2 gives f5 and f4. Limit 0 means no limit, and a limit above
  // the count returns what there is.
  EXPECT_EQ(journalIDs(*store_.Findings(task_.ID, 2)), (std::vector<std::string>{"f5", "f4"}));
  EXPECT_EQ(store_.Findings(task_.ID, 0)->size(), 5u);
  EXPECT_EQ(store_.Findings(task_.ID, 9)->size(), 5u);
  // Heartbeats also selects the last two entries but returns them oldest first, so iterations 4
  // and 5 come in that order, the reverse of Findings.
  base::Result<std::vector<Heartbeat>> beats = store_.Heartbeats(task_.ID, 2);
  ASSERT_TRUE(beats);
  ASSERT_EQ(beats->size(), 2u);
  EXPECT_EQ((*beats)[0].Iteration, 4);
  EXPECT_EQ((*beats)[1].Iteration, 5);
  EXPECT_EQ((*store_.LastHeartbeat(task_.ID))->Iteration, 5);

  // Both rejected heartbeats must fail before anything is appended, so the file size is compared
  // afterwards.
  const uintmax_t size = fs::file_size(path("logs/heartbeat.jsonl"));
  EXPECT_EQ(store_.AppendHeartbeat(task_.ID, {"warning", -1, "x", journalTestTime(1)}).Message(),
            "dedozevuzere: heartbeat iteration must not be negative");
  // Iteration 0 is allowed; it is the default-constructed time that gets this heartbeat refused.
  EXPECT_TRUE(store_.AppendHeartbeat(task_.ID, {"warning", 0, "x", Time{}}));
  EXPECT_EQ(fs::file_size(path("logs/heartbeat.jsonl")), size);
}

TEST_F(DedoZevuzereJournalTest, MalformedAndPartialLines) {
  // The encoded line has no newline at its end; callers add it themselves.
  const std::string good = *EncodeFindingLine(journalFinding("f1"));
  const std::string rel = task_.ID + "/state/findings.jsonl";
  // A malformed line in the middle: the full read fails, a read of the last line does not.
  journalTestWrite(path("state/findings.jsonl"), good + "\n{broken\n\n  " + good + "  \r\n");
  base::Result<std::vector<Finding>> all = store_.Findings(task_.ID, 0);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Message().starts_with("dedozevuzere: parse " + rel + ": "))
      << all.error().Message();
  // Only the last line is parsed, and the spaces and carriage return around it are tolerated.
  EXPECT_EQ(store_.Findings(task_.ID, 1)->size(), 1u);
  // The blank line does not count toward the limit, so the second entry from the end is the broken
  // one and the read fails.
  EXPECT_FALSE(store_.Findings(task_.ID, 2));

  // A last line cut off mid-write reaches the parser and fails there.
  journalTestWrite(path("state/findings.jsonl"), good + "\n" + good.substr(0, good.size() / 2));
  EXPECT_TRUE(store_.Findings(task_.ID, 1).error().Message().starts_with("dedozevuzere: parse "));
  EXPECT_FALSE(store_.Findings(task_.ID, 0));
  // The same finding completed by the writer reads.
  journalTestWrite(path("state/findings.jsonl"), good + "\n" + good);
  // A final line needs no newline to count: what matters is that its JSON is complete.
  EXPECT_EQ(store_.Findings(task_.ID, 1)->size(), 1u);
  EXPECT_EQ(store_.Findings(task_.ID, 0)->size(), 2u);
}

// A findings file of `count` lines, line i padded so that it is exactly `width` bytes long.
std::string journalGenerated(int count, size_t width) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    Finding f = journalFinding(fmt::format("f{}", i));
    f.Summary.clear();
    // Measures the line with an empty summary, then fills the rest with a character that takes one
    // byte in JSON. The width must be at least this size, or the unsigned subtraction below wraps
    // around.
    const size_t bare = EncodeFindingLine(f)->size();
    f.Summary = std::string(width - bare, 's');
    const std::string line = *EncodeFindingLine(f);
    EXPECT_EQ(line.size(), width);
    out += line + "\n";
  }
  return out;
}

TEST_F(DedoZevuzereJournalTest, TailReadsAcrossChunksAndTheLineLimit) {
  struct Case {
    int count;
    size_t width;
  };
  // Lines that straddle the 64 KiB chunks, lines exactly at the limit, many short lines.
  for (const Case c : {Case{40, 5000}, Case{3, 65535}, Case{2000, 300}, Case{7, 65536 / 2}}) {
    // The newline is not part of the width, so a line of 65535 bytes takes 65536 in the file. With
    // 32768, line starts shift by one byte per line against the chunk boundaries.
    journalTestWrite(path("state/findings.jsonl"), journalGenerated(c.count, c.width));
    for (const int limit : {1, 2, 3, 17}) {
      base::Result<std::vector<Finding>> tail = store_.Findings(task_.ID, limit);
      ASSERT_TRUE(tail) << tail.error().Message();
      // A file of 3 lines read with limit 17 must give 3 findings, not an error.
      const int n = std::min(limit, c.count);
      ASSERT_EQ(tail->size(), static_cast<size_t>(n)) << c.width << " " << limit;
      // Entry k of the tail is line count - k: for 40 lines and limit 3 that is f40, f39, f38.
      for (int k = 0; k < n; ++k) EXPECT_EQ((*tail)[k].ID, fmt::format("f{}", c.count - k));
    }
    base::Result<std::vector<Finding>> all = store_.Findings(task_.ID, 0);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->size(), static_cast<size_t>(c.count));
  }

  // One byte over the limit: the full read stops with the scan message, the tail read has none.
  std::string over = journalGenerated(1, 65535);
  over.insert(over.find("\"source\""), " ");
  journalTestWrite(path("state/findings.jsonl"), journalGenerated(2, 200) + over);
  base::Result<std::vector<Finding>> all = store_.Findings(task_.ID, 0);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            "dedozevuzere: scan " + task_.ID + "/state/findings.jsonl: token too long");
  // The tail read returns the same line that stopped the full read, so the length limit belongs to
  // the full scan.
  EXPECT_EQ(store_.Findings(task_.ID, 1)->size(), 1u);

  // What the store writes itself stays readable: a long finding is clipped to fit.
  journalTestWrite(path("state/findings.jsonl"), "");
  Finding big = journalFinding("big");
  // Even unescaped, 100000 characters exceed what a full read accepts in one line. Without
  // clipping, this append would make later full reads fail, including the one that must return
  // "after".
  big.Summary = std::string(100000, '&');
  ASSERT_FALSE(store_.AppendFinding(task_.ID, big));
  ASSERT_FALSE(store_.AppendFinding(task_.ID, journalFinding("after")));
  all = store_.Findings(task_.ID, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(journalIDs(*all), (std::vector<std::string>{"after", "big"}));
}

TEST_F(DedoZevuzereJournalTest, DirectionsCountStalenessAndPivots) {
  struct Step {
    std::string summary;
    bool evidence;
    int64_t stale, pivot;
  };
  // Repeating a direction raises the stale count even with evidence, as " a. " has the same
  // fingerprint as "A". So does a new direction without evidence, as with B. C brings evidence
  // under a new fingerprint and resets the count to 0. The pivot count rises on the two steps
  // where staleness reaches 2, and the reset leaves it alone.
  const Step steps[] = {{"A", true, 0, 0}, {" a. ", true, 1, 0}, {"B", false, 2, 1},
                        {"C", true, 0, 1}, {"C", false, 1, 1},   {"c!", false, 2, 2}};
  int64_t iteration = 0;
  for (const Step& s : steps) {
    // The time is taken before iteration is incremented, so the sixth and last step is stamped
    // 1700000005, the 22:13:25 expected in progress.json below.
    Direction d{s.summary, s.evidence ? std::vector<std::string>{"f1"} : std::vector<std::string>{},
                journalTestTime(1700000000 + iteration)};
    base::Result<Progress> p = store_.RecordDirection(task_.ID, d);
    ASSERT_TRUE(p) << p.error().Message();
    ++iteration;
    EXPECT_EQ(p->Iteration, iteration);
    EXPECT_EQ(p->StaleCount, s.stale) << iteration;
    EXPECT_EQ(p->PivotCount, s.pivot) << iteration;
    // Progress holds the trimmed summary of the latest step, such as "a.", while the list of tried
    // directions keeps the wording seen first, "A".
    EXPECT_EQ(p->CurrentDirection, TrimSpace(s.summary));
  }
  // Entries are grouped by fingerprint: "C", "C" and "c!" become one entry with count 3, first
  // seen at iteration 4 and last at 6.
  EXPECT_EQ(journalTestRead(path("state/directions_tried.json")),
            "[\n"
            "  {\n"
            "    \"fingerprint\": \"a\",\n"
            "    \"summary\": \"A\",\n"
            "    \"first_seen_iteration\": 1,\n"
            "    \"last_seen_iteration\": 2,\n"
            "    \"count\": 2\n"
            "  },\n"
            "  {\n"
            "    \"fingerprint\": \"b\",\n"
            "    \"summary\": \"B\",\n"
            "    \"first_seen_iteration\": 3,\n"
            "    \"last_seen_iteration\": 3,\n"
            "    \"count\": 1\n"
            "  },\n"
            "  {\n"
            "    \"fingerprint\": \"c\",\n"
            "    \"summary\": \"C\",\n"
            "    \"first_seen_iteration\": 4,\n"
            "    \"last_seen_iteration\": 6,\n"
            "    \"count\": 3\n"
            "  }\n"
            "]\n");
  EXPECT_TRUE(journalTestRead(path("state/progress.json"))
                  .find("\"updated_at\": \"2023-11-14T22:13:25Z\"") != std::string::npos);
  EXPECT_EQ(store_.RecordDirection(task_.ID, Direction{" "}).error().Message(),
            "dedozevuzere: direction summary is required");
}

TEST_F(DedoZevuzereJournalTest, ProgressPatches) {
  // Status and blocked reason are trimmed before they are checked and stored.
  base::Result<Progress> p = store_.UpdateProgress(task_.ID, {" complete ", std::nullopt, " why "});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "complete");
  EXPECT_EQ(p->BlockedReason, "why");
  const std::string before = journalTestRead(path("state/progress.json"));
  base::Result<Progress> bad =
      store_.UpdateProgress(task_.ID, {"done", std::nullopt, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "dedozevuzere: invalid progress patch: [{progress.json status status is invalid}]");
  // A patch that fails validation must leave the previous progress on disk, byte for byte.
  EXPECT_EQ(journalTestRead(path("state/progress.json")), before);
}

TEST_F(DedoZevuzereJournalTest, FullReadsSeeEveryChangeOfTheFile) {
  const std::string file = path("state/findings.jsonl");
  // Adds the newline, so joining results gives a well-formed journal.
  const auto line = [](std::string id) {
    return *EncodeFindingLine(journalFinding(std::move(id))) + "\n";
  };
  // Uses EXPECT because ASSERT macros return without a value and cannot be used in a lambda that
  // returns one. A failed read gives an empty list, so the caller's comparison fails too.
  const auto ids = [&] {
    base::Result<std::vector<Finding>> all = store_.Findings(task_.ID, 0);
    EXPECT_TRUE(all) << all.error().Message();
    return all ? journalIDs(*all) : std::vector<std::string>{};
  };
  journalTestWrite(file, line("f1") + line("f2"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"f2", "f1"}));
  ASSERT_FALSE(store_.AppendFinding(task_.ID, journalFinding("f3")));
  EXPECT_EQ(ids(), (std::vector<std::string>{"f3", "f2", "f1"}));
  // Rewritten in place with the same size: the earlier parse must not be reused.
  journalTestWrite(file, line("g1") + line("f2") + line("f3"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"f3", "f2", "g1"}));
  // The file is now shorter than what was parsed before, so a reader that only looked for appended
  // bytes would still return old entries.
  journalTestWrite(file, line("h1"));
  EXPECT_EQ(ids(), std::vector<std::string>{"h1"});
  // A line still being written, then completed.
  const std::string next = line("h2");
  // Only the newline is missing here, so h2 already counts as a finding. Cut to 20 bytes, the same
  // line is incomplete JSON and fails the read.
  journalTestWrite(file, line("h1") + next.substr(0, next.size() - 1));
  EXPECT_EQ(ids(), (std::vector<std::string>{"h2", "h1"}));
  journalTestWrite(file, line("h1") + next.substr(0, 20));
  EXPECT_FALSE(store_.Findings(task_.ID, 0));
  journalTestWrite(file, line("h1") + next + "{bad\n");
  EXPECT_FALSE(store_.Findings(task_.ID, 0));
  // The failed reads must leave nothing behind: once the bad line is gone, the same two findings
  // come back.
  journalTestWrite(file, line("h1") + next);
  EXPECT_EQ(ids(), (std::vector<std::string>{"h2", "h1"}));
  // A list handed out earlier is not changed by a later read.
  base::Result<std::vector<Finding>> held = store_.Findings(task_.ID, 0);
  ASSERT_FALSE(store_.AppendFinding(task_.ID, journalFinding("h3")));
  EXPECT_EQ(ids().size(), 3u);
  // The append gives the next read three findings, while the list returned earlier keeps its two.
  EXPECT_EQ(held->size(), 2u);
}

TEST(DedoZevuzereFindingReader, AgreesWithTheValueTreeReader) {
  const std::string own =
      *EncodeFindingLine({"f1", "file", "a<b \xff \u00e9 \u2028", "src", "cmd",
                          std::vector<std::string>{"a", "b"}, true, journalTestTime(1700000000)});
  // Inputs cover accepted and refused forms alike: duplicate and differently cased keys, nulls,
  // lone surrogates, unknown fields, wrong types, trailing text and other encodings. No expected
  // results are listed, because the tree reader supplies them.
  const std::string lines[] = {
      own,
      R"({})",
      R"({"ID":"x","Kind":"test","SUMMARY":"s","accepted":false})",
      R"({"id":"a","id":"b","Id":"c"})",
      R"({"id":null,"paths":null,"accepted":null,"created_at":null})",
      R"({"paths":[],"command":""})",
      R"({"summary":"\ud83d\ude00 \u00e9 \/ \b\f\n\r\t \"q\" \\"})",
      R"({"summary":"\ud83d"})",
      R"({"summary":"\udc00x"})",
      R"({"summary":"\x"})",
      R"({"id":"a",})",
      R"({"id":"a"} )",
      R"( {"id" : "a"})",
      R"({"id":"a","n":1.5e3,"o":{"k":[1,{"z":null}]},"t":true,"u":"v","l":["p"]})",
      R"({"accepted":"yes"})",
      R"({"paths":[1]})",
      R"({"paths":"a"})",
      R"({"id":5})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":"2023-11-14T22:13:20.123456789+01:00"})",
      R"({"created_at":"0001-01-01T00:00:00Z"})",
      "{\"id\":\"a\tb\"}",
      R"([{"id":"a"}])",
      R"(null)",
      R"({"id":"a"}{"id":"b"})",
      R"({"id":"a")",
      R"({"id":tru})",
      "\xef\xbb\xbf{\"id\":\"bom\"}",
      "{\"summary\":\"\xa5\xc6\"}",  // GB18030 bytes
  };
  // One reader serves the whole list, so a value left over from one line would show up in the
  // next, for example in the empty object that follows the full finding.
  detail::FindingLineReader reader;
  for (const std::string& line : lines) {
    base::Result<Finding> got = reader.Read(line);
    // The reference path decodes to UTF-8, builds a JSON tree and converts that. The direct reader
    // must give an equal finding or the same error message.
    base::Result<base::Json> tree =
        base::ParseJsonKeepNumbers(fileutil::encoding::DecodeToUTF8(line));
    base::Result<Finding> want = tree ? FindingFromJson(*tree) : base::Fail(tree.error());
    // Has to stop the test on a mismatch, since the branches below read the value or the error of
    // both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << line;
    if (got) {
      EXPECT_EQ(*got, *want) << line;
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << line;
    }
  }
}

TEST(DedoZevuzereNextFindingID, SkipsTakenIds) {
  std::vector<Finding> findings;
  for (const char* id : {"f1", "f2", "f4"}) findings.push_back(journalFinding(id));
  // The gap at f3 is not filled: the result is f5, past the highest id in use. An empty list
  // starts at f1.
  EXPECT_EQ(NextFindingID(findings), "f5");
  EXPECT_EQ(NextFindingID({}), "f1");
}

// ---- other processes ----

// Holds a flock on the task folder (args: the folder) until its input ends.
KESTOVAN_TEST_CHILD(dzv_hold_task_lock) {
  const int fd = ::open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The exit codes differ by step, so the parent's check on the exit status shows whether locking
  // or reporting failed.
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
  // Written only once the lock is held, which makes these five bytes the signal the parent waits
  // for.
  if (::write(1, "held\n", 5) != 5) return 3;
  char c;
  // Blocks until the parent closes its end of the pipe. The lock is then released by the process
  // exiting, as that closes the descriptor.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Records evidence (args: workspace, task id, id prefix, count).
KESTOVAN_TEST_CHILD(dzv_record_evidence) {
  // Each child opens its own Store, so nothing in memory is shared and only locking on disk can
  // keep the updates apart.
  Store store = Store::NewStore(args.at(0));
  const int count = std::stoi(args.at(3));
  for (int i = 0; i < count; ++i) {
    Finding f = journalFinding(fmt::format("{}-{}", args.at(2), i));
    if (base::Error err = store.RecordEvidence(args.at(1), "verification", f)) return 1;
  }
  return 0;
}

// Whether /proc/locks shows a process waiting for a flock on the inode.
bool journalFlockWaiter(ino_t inode) {
  std::ifstream in("/proc/locks");
  std::string line;
  // The colon and space enclose the inode number, so looking for 123 matches neither 4123 nor
  // 1234. A blocked request is marked with "->" in /proc/locks; a lock already held has no such
  // mark.
  const std::string suffix = fmt::format(":{} ", inode);
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(DedoZevuzereJournalTest, UpdatesWaitForAnotherProcessHoldingTheTaskFolder) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps stray pipe ends out of an executed child. A child still holding the write
  // end of its own input would never see that input end.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid =
      testsupport::SpawnChild("dzv_hold_task_lock", {task_.Root}, {to_child[0], from_child[1]});
  ASSERT_GT(pid, 0);
  ::close(to_child[0]);
  ::close(from_child[1]);
  char buf[5];
  // Returns early with 0 if the child exits without the lock, because the parent has closed its
  // own copy of the write end.
  ASSERT_EQ(::read(from_child[0], buf, 5), 5);  // the child holds the lock now
  ::close(from_child[0]);

  std::atomic<bool> done{false};
  // The update has to run on its own thread, since it blocks until the child releases the folder.
  std::thread writer([&] {
    EXPECT_FALSE(store_.RecordEvidence(task_.ID, "verification", journalFinding("f1")));
    done = true;
  });
  struct stat st {};
  ASSERT_EQ(::stat(task_.Root.c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the kernel lists a blocked request instead of sleeping for a fixed time. The
  // deadline turns a store that takes no lock into a failure, not a hang.
  while (!journalFlockWaiter(st.st_ino) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(journalFlockWaiter(st.st_ino)) << "the store never waited for the folder lock";
  EXPECT_FALSE(done.load());
  // Nothing has been appended yet, so the store takes the lock before it touches the journal.
  EXPECT_EQ(fs::file_size(path("state/findings.jsonl")), 0u);

  ::close(to_child[1]);  // the child lets go
  writer.join();
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  EXPECT_EQ(store_.Findings(task_.ID, 0)->size(), 1u);
}

TEST_F(DedoZevuzereJournalTest, TwoProcessesRecordingEvidenceLoseNoLink) {
  constexpr int kEach = 40;
  std::vector<pid_t> pids;
  // Three processes with different prefixes write ids such as a-0 to a-39. As no id repeats, each
  // successful call must add one link and one finding.
  for (const char* prefix : {"a", "b", "c"}) {
    pids.push_back(testsupport::SpawnChild("dzv_record_evidence",
                                           {ws_.path(), task_.ID, prefix, std::to_string(kEach)}));
    ASSERT_GT(pids.back(), 0);
  }
  for (const pid_t pid : pids) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  base::Result<Task> loaded = store_.LoadTask(task_.ID);
  ASSERT_TRUE(loaded);
  // All three update the same list in the spec, 120 links in total. If two processes read the spec
  // before either wrote it back, the later write would drop the other's link.
  EXPECT_EQ((*loaded->Spec.SuccessCriteria)[1].EvidenceIDs->size(), 3u * kEach);
  EXPECT_EQ(store_.Findings(task_.ID, 0)->size(), 3u * kEach);
}

TEST_F(DedoZevuzereJournalTest, TwoStoresInOneProcessExcludeEachOther) {
  // A second Store on the same workspace, so the exclusion cannot rest on a mutex held inside one
  // Store object.
  Store other = Store::NewStore(ws_.path());
  constexpr int kEach = 30;
  std::thread t1([&] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(
          store_.RecordEvidence(task_.ID, "verification", journalFinding(fmt::format("x{}", i))));
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(
          other.RecordEvidence(task_.ID, "verification", journalFinding(fmt::format("y{}", i))));
      // Reads while both threads append. A half-written last line would fail to parse, so success
      // means the tail read does not see one.
      EXPECT_TRUE(other.Findings(task_.ID, 3));
    }
  });
  t1.join();
  t2.join();
  EXPECT_EQ((*store_.LoadTask(task_.ID)->Spec.SuccessCriteria)[1].EvidenceIDs->size(), 2u * kEach);
}

}  // namespace
}  // namespace kestovan::dedozevuzere
