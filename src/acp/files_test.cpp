// The session files of the editor protocol server: the listing of a session folder, the merge
// and order of "session/list", the removal of a session's files, the times of the metadata file,
// and "session/list", "session/close" and "session/delete" on a service without live sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "session/lease.h"
#include "session/sidefiles.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::FileText;
using testsupport::WriteFile;

// A factory that only names the session folder: no session is ever built.
class filesFactory final : public Factory, public SessionDirProvider {
 public:
  explicit filesFactory(std::string dir) : dir_(std::move(dir)) {}
  // The factory always fails here, so a handler that tries to build a session gets an error and no
  // controller.
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context&,
                                                                SessionParams) override {
    return base::Fail(base::NewError("no sessions are built here"));
  }
  // Through this folder the service's list and delete handlers reach the files that a test writes.
  std::string SessionDir() override { return dir_; }

 private:
  std::string dir_;
};

// A service over unread pipes: the handlers are called directly.
class filesService {
 public:
  // The connection reads from in_[0] and writes to out_[1], while this object keeps the other two
  // ends open. Nothing here runs the connection's serving loop, so no bytes are needed on the
  // input. The checks are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit filesService(std::string dir) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    svc_ = std::make_unique<service>(std::make_shared<Conn>(in_[0], out_[1]),
                                     std::make_shared<filesFactory>(std::move(dir)),
                                     AgentInfo{"kestovan", "1"}, base::Background());
  }
  // The order matters: the service is shut down and destroyed first, and only then are the four
  // descriptors closed, so that it never works with a number that is closed or already reused.
  ~filesService() {
    svc_->closeAll();
    svc_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }
  service& operator*() { return *svc_; }
  service* operator->() { return svc_.get(); }

 private:
  // With -1 as the start value, a failed pipe2 leaves the destructor closing an invalid number,
  // which does nothing, instead of closing descriptor 0.
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<service> svc_;
};

// A handler's answer: the result, or {"code": c, "message": m}.
Json filesAnswer(const base::Result<Reply>& r) {
  // The result is JSON text and is parsed, so the tests compare values and not key order or
  // spacing. Text that does not parse becomes a plain string, which equals none of the expected
  // objects.
  if (r) return base::ParseJson(r->result).value_or(Json("unparsable"));
  // An error that is not an RPCError gives code 0, so a comparison with one of the protocol's
  // codes shows the difference instead of dereferencing null.
  const auto* rpc = base::As<RPCError>(r.error());
  return Json{{"code", rpc ? rpc->Code : 0}, {"message", r.error().Message()}};
}

// The names in a folder (recursively, relative), sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  // A missing folder gives an empty list, so a test may call this before anything has been
  // written. Subfolders are entries too: an emptied "s1.ckpt" left behind would still show up in a
  // comparison.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  // The iterator's order is unspecified, so without the sort the comparisons with literal lists
  // would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a record in memory, without a file. Without a time, UpdatedAt keeps its default, which
// the list shows as an empty time. A given time is dereferenced without a check, so it must be one
// that parseACPMetaTime accepts.
acpSessionMeta filesMeta(std::string id, std::string cwd, std::optional<std::string> updated,
                         std::string active = "") {
  acpSessionMeta m;
  m.SessionID = std::move(id);
  m.Cwd = std::move(cwd);
  if (updated) m.UpdatedAt = *parseACPMetaTime(*updated);
  m.ActiveTranscript = std::move(active);
  return m;
}

// Each test gets a temporary folder of its own. The "sessions" folder below it is not created here
// but appears with the first file written, and some tests rely on its absence before that.
class SessionFilesTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir / "sessions"; }
  std::string at(std::string_view name) const { return folder() + "/" + std::string(name); }
  // A stored session: its transcript and its metadata file with the given JSON text.
  void stored(std::string_view stem, std::string_view meta_json) {
    // The transcript is needed as well as the metadata: a metadata file without a transcript
    // beside it is not listed, as the h-orphan case below shows.
    WriteFile(at(std::string(stem) + ".jsonl"), "{}\n");
    WriteFile(at(std::string(stem) + ".acp.json"), meta_json);
  }

  testsupport::TempDir dir{"kestovan-acp-files-"};
};

// Fifteen stems are set up and five are listed. The order is that of the file names and not of the
// ids: the session "s-b" stands second because its file is b-plain.
TEST_F(SessionFilesTest, ListingKeepsListableRecordsInNameOrder) {
  stored("b-plain",
         R"({"sessionId":"s-b","cwd":"/w","title":"T","updatedAt":"2024-05-01T10:00:00.5Z",
                        "activeTranscript":"x.jsonl","model":"acme/m1","status":{"state":"idle"}})");
  // Without a sessionId in the text the id is taken from the file name, so this one is listed as
  // "a-noid". A missing cwd, as in the next file, drops the record instead.
  stored("a-noid", R"({"cwd":"/w"})");
  stored("c-nocwd", R"({"sessionId":"c"})");
  // The closing brace is missing, so the text does not parse. One damaged file must drop only its
  // own session and not fail the whole list.
  stored("d-damaged", R"({"sessionId":"d","cwd":"/w")");
  stored("e-wrongtype", R"({"sessionId":"e","cwd":"/w","model":5})");
  stored("f-badtime", R"({"sessionId":"f","cwd":"/w","updatedAt":"yesterday"})");
  stored("g-pending", R"({"sessionId":"g","cwd":"/w"})");
  // The call returns an error, so false means that the marker was written. Both files of g-pending
  // are in order, and the marker alone hides the session.
  ASSERT_FALSE(session::MarkCleanupPending(at("g-pending.jsonl"), "delete"));
  WriteFile(at("h-orphan.acp.json"), R"({"sessionId":"h","cwd":"/w"})");
  // The metadata is good, but a folder stands under the transcript's name, which does not count as
  // a transcript. The next pair is the reverse, with a folder in place of the metadata file.
  WriteFile(at("i-dirtranscript.acp.json"), R"({"sessionId":"i","cwd":"/w"})");
  fs::create_directories(at("i-dirtranscript.jsonl"));
  WriteFile(at("j-dirmeta.jsonl"), "");
  fs::create_directories(at("j-dirmeta.acp.json"));
  stored("k-null", "null");
  // Keys match whatever their case, and the later of two matching keys wins: SESSIONID gives
  // "first", then sessionid replaces it with "l".
  stored("l-case", R"({"SESSIONID":"first","sessionid":"l","CWD":"/w"})");
  WriteFile(at("m-linked.target"), "");
  // A link that leads to a regular file counts as a transcript, so "m" is listed. Its null
  // updatedAt reads as no time and prints as the year 1 value.
  fs::create_symlink(at("m-linked.target"), at("m-linked.jsonl"));
  WriteFile(at("m-linked.acp.json"), R"({"sessionId":"m","cwd":"/w","updatedAt":null})");
  // The fraction loses its trailing zero when written (.120 becomes .12), while the offset -05:30
  // is kept and not turned into UTC.
  stored("n-offset", R"({"sessionId":"n","cwd":"/w","createdAt":"2024-01-02T03:04:05+02:00",
                         "updatedAt":"2024-01-02T03:04:05.120-05:30"})");

  auto listed = listACPMetas(folder());
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> got;
  for (const acpSessionMeta& m : *listed) {
    got.push_back(m.SessionID + "|" + m.Cwd + "|" + m.Title + "|" + formatACPMetaTime(m.UpdatedAt) +
                  "|" + m.ActiveTranscript);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a-noid|/w||0001-01-01T00:00:00Z|",
                     "s-b|/w|T|2024-05-01T10:00:00.5Z|x.jsonl",
                     "l|/w||0001-01-01T00:00:00Z|",
                     "m|/w||0001-01-01T00:00:00Z|",
                     "n|/w||2024-01-02T03:04:05.12-05:30|",
                 }));
  // What the list reads agrees with the full reader of the same files.
  for (const acpSessionMeta& m : *listed) {
    // Finds the file again from the listed id. Only a-noid has an id equal to its stem; the other
    // four need the mapping.
    const std::string stem = m.SessionID == "s-b" ? "b-plain"
                             : m.SessionID == "l" ? "l-case"
                             : m.SessionID == "m" ? "m-linked"
                             : m.SessionID == "n" ? "n-offset"
                                                  : m.SessionID;
    auto full = decodeACPMeta(FileText(at(stem + ".acp.json")));
    ASSERT_TRUE(full) << stem;
    // The id is not compared, since that of a-noid comes from the file name and is not in the text
    // that decodeACPMeta sees.
    EXPECT_EQ(full->Cwd, m.Cwd) << stem;
    EXPECT_EQ(full->Title, m.Title) << stem;
    EXPECT_EQ(full->UpdatedAt, m.UpdatedAt) << stem;
    EXPECT_EQ(full->ActiveTranscript, m.ActiveTranscript) << stem;
  }

  // A folder that does not exist lists nothing; one that cannot be listed fails.
  auto missing = listACPMetas(at("missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The path names a regular file, which cannot be opened as a folder. That is an error, unlike a
  // folder that does not exist.
  EXPECT_FALSE(listACPMetas(at("k-null.jsonl")));
}

// The list shows exactly the records the full decoder reads: a stored status of the wrong type
// (or with a bad member) hides the session, a number too large for 64 bits under an unknown key
// does not.
TEST_F(SessionFilesTest, ListingAgreesWithTheFullDecoder) {
  // The two numbers under "extra" part ways: the 30-digit integer is accepted although it exceeds
  // 64 bits, but 1e400 lies beyond the range of a double and makes the record undecodable even
  // under an unknown key. The key "Status" again matches without regard to case, so its array
  // hides the session.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"big", R"({"sessionId":"big","cwd":"/w","extra":123456789012345678901234567890})"},
      {"bigfloat", R"({"sessionId":"bigfloat","cwd":"/w","extra":1e400})"},
      {"nostatus", R"({"sessionId":"nostatus","cwd":"/w","status":null})"},
      {"status", R"({"sessionId":"status","cwd":"/w","status":{"sequence":3}})"},
      {"statustext", R"({"sessionId":"statustext","cwd":"/w","status":"running"})"},
      {"statusbad", R"({"sessionId":"statusbad","cwd":"/w","status":{"sequence":"x"}})"},
      {"statuscase", R"({"sessionId":"statuscase","cwd":"/w","Status":[1]})"},
  };
  std::vector<std::string> decodable;
  // Each id equals its stem, and the stems that decode stand in ascending order in the table. The
  // collected names can therefore be compared directly with the list, which is in name order. A
  // new decodable case must keep that order.
  for (const auto& [stem, text] : files) {
    stored(stem, text);
    if (auto m = decodeACPMeta(text)) decodable.push_back(stem);
  }
  auto listed = listACPMetas(folder());
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const acpSessionMeta& m : *listed) ids.push_back(m.SessionID);
  EXPECT_EQ(ids, decodable);
  // The cases above cover both sides.
  EXPECT_EQ(decodable, (std::vector<std::string>{"big", "nostatus", "status"}));
}

// Calls sessionListEntries directly with records in memory, so that merging, filtering and sorting
// are checked without files or a service.
TEST(SessionListTest, MergeFilterAndOrder) {
  struct Case {
    std::string name;
    // The order within this vector is part of the input, because of two records with equal times
    // the first one stays.
    std::vector<acpSessionMeta> stored;
    std::vector<SessionInfo> live;
    std::string filter;
    std::vector<std::string> want;  // "id updatedAt"
  };
  const std::string t1 = "2024-03-01T10:00:00Z", t2 = "2024-03-02T10:00:00Z";
  // In the first case "s" has a redirect to branch.jsonl at t2 and a record without one at t1. The
  // one without a redirect wins although it is older and comes second, hence "s" with t1. For "r"
  // the two come in the other order, with the same outcome. Both then have equal times, so the id
  // puts "r" before "s".
  const Case cases[] = {
      {"the recovery transcript beats the redirect, whatever the order and times",
       {filesMeta("s", "/w", t2, "branch.jsonl"), filesMeta("s", "/w", t1),
        filesMeta("r", "/w", t1), filesMeta("r", "/w", t2, " branch-r.jsonl ")},
       {},
       "",
       {"r " + t1, "s " + t1}},
      {"otherwise the later update wins, the first of equal ones stays",
       {filesMeta("s", "/w", t1), filesMeta("s", "/x", t2), filesMeta("e", "/first", t1),
        filesMeta("e", "/second", t1), filesMeta("n", "/w", std::nullopt),
        filesMeta("n", "/late", t1), filesMeta("o", "/kept", t1),
        filesMeta("o", "/w", std::nullopt)},
       {},
       "",
       {"s " + t2, "e " + t1, "n " + t1, "o " + t1}},
      {"equal times by id, no time last",
       {filesMeta("b", "/w", t1), filesMeta("none-b", "/w", std::nullopt), filesMeta("a", "/w", t1),
        filesMeta("none-a", "/w", std::nullopt), filesMeta("c", "/w", t2)},
       {},
       "",
       {"c " + t2, "a " + t1, "b " + t1, "none-a ", "none-b "}},
      {"times compare as instants, offsets kept in the answer",
       {filesMeta("east", "/w", "2024-03-01T11:00:00+02:00"), filesMeta("utc", "/w", t1)},
       {},
       "",
       {"utc " + t1, "east 2024-03-01T11:00:00+02:00"}},
      {"a live session replaces the stored one and adds its own",
       {filesMeta("s", "/w", t1), filesMeta("old", "/w", t1)},
       {SessionInfo{.SessionID = "s", .Cwd = "/w", .UpdatedAt = t2},
        SessionInfo{.SessionID = "new", .Cwd = "/w"}},
       "",
       {"s " + t2, "old " + t1, "new "}},
      {"the filter compares cleaned folders byte for byte",
       {filesMeta("a", "/w/./p/", t1), filesMeta("b", "/W/p", t1), filesMeta("c", "/w/q/../p", t1),
        filesMeta("d", "/w/pp", t1)},
       {SessionInfo{.SessionID = "live", .Cwd = "/elsewhere"}},
       "/w/p",
       {"a " + t1, "c " + t1}},
      {"a filtered-out live session does not hide a stored one",
       {filesMeta("s", "/w/p", t1)},
       {SessionInfo{.SessionID = "s", .Cwd = "/other", .UpdatedAt = t2}},
       "/w/p",
       {"s " + t1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Two cases worth tracing: 11:00 at +02:00 is 09:00 UTC, so "east" sorts below "utc" at 10:00
    // although its text is the greater one. The filter "/w/p" matches "/w/./p/" and "/w/q/../p"
    // once they are cleaned, but not "/w/pp", so it is no prefix test. It also applies to live
    // sessions before they replace stored ones.
    for (const SessionInfo& e : sessionListEntries(c.stored, c.live, c.filter)) {
      // An entry without a time leaves a trailing space, which is why the expected lists hold
      // texts such as "new ".
      got.push_back(e.SessionID + " " + e.UpdatedAt);
    }
    EXPECT_EQ(got, c.want);
  }
  // The kept record's own fields make the entry.
  auto entries =
      sessionListEntries({filesMeta("s", "/w", t1, "b.jsonl"), filesMeta("s", "/v", t1)}, {}, "");
  ASSERT_EQ(entries.size(), 1u);
  // With equal times the record without a redirect wins although it comes second, and the folder
  // is its own "/v": the fields of the two records are not mixed.
  EXPECT_EQ(entries[0].Cwd, "/v");
  // An empty title or time and a message count of zero are left out of the JSON, not written as
  // empty values. A count that is present goes under "_meta", as the next check shows.
  EXPECT_EQ(base::CompactJson(ToJson(SessionInfo{.SessionID = "s", .Cwd = "/v"})),
            R"({"sessionId":"s","cwd":"/v"})");
  EXPECT_EQ(base::CompactJson(ToJson(SessionInfo{
                .SessionID = "s", .Cwd = "/v", .Title = "t", .UpdatedAt = t1, .MessageCount = 3})),
            R"({"sessionId":"s","cwd":"/v","title":"t","updatedAt":")" + t1 +
                R"(","_meta":{"messageCount":3}})");
}

TEST(ACPMetaTimeTest, TimesKeepTheOffsetTheyWereReadWith) {
  // The text has exactly the layout that encodeACPMeta writes, with two-space indent and a final
  // newline, since it is compared byte for byte further down.
  const std::string text =
      "{\n  \"sessionId\": \"id\",\n  \"cwd\": \"/w\",\n"
      "  \"createdAt\": \"2024-01-02T03:04:05+02:00\",\n"
      "  \"updatedAt\": \"2024-01-02T03:04:05.000000001-09:30\"\n}\n";
  auto m = decodeACPMeta(text);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->CreatedAt);
  EXPECT_EQ(m->CreatedAt->offsetSeconds, 7200);
  // The stored instant is in UTC and the offset is kept beside it: 03:04:05 at +02:00 is 01:04:05Z
  // with 7200 seconds. Both parts are needed to write the original text again.
  EXPECT_EQ(base::FormatRfc3339(m->CreatedAt->time), "2024-01-02T01:04:05Z");
  // The sign covers the minutes too: -09:30 is -(32400 + 1800) = -34200 seconds.
  EXPECT_EQ(m->UpdatedAt->offsetSeconds, -(9 * 3600 + 30 * 60));
  // The round trip also shows that the fraction keeps its full nine digits, down to one
  // nanosecond.
  EXPECT_EQ(encodeACPMeta(*m), text);

  // Through the file, as a reopened session writes it back.
  testsupport::TempDir dir{"kestovan-acp-times-"};
  const std::string transcript = dir / "id.jsonl";
  WriteFile(transcript, "");
  ASSERT_FALSE(saveACPMeta(transcript, *m));
  // The metadata path comes from the transcript's path, with .jsonl replaced by .acp.json.
  EXPECT_EQ(FileText(dir / "id.acp.json"), text);
  // Only the transcript's path, the id and the folder are passed in, so the times can come only
  // from the metadata file. Loading must not stamp the session with the current time.
  acpSessionMeta reopened = metadataForLoadedSession(transcript, "id", "/w", {});
  EXPECT_EQ(reopened.CreatedAt, m->CreatedAt);
  EXPECT_EQ(reopened.UpdatedAt, m->UpdatedAt);

  // Zero, UTC and odd spellings.
  struct Case {
    // Every spelling of a zero offset (z, +00:00, -00:00) is written as Z, and a comma before the
    // fraction is read like a point. The last case would fall in 2025 in UTC, yet it keeps its own
    // date and offset.
    std::string in, out;
  } cases[] = {{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
               {"2024-01-02T03:04:05z", "2024-01-02T03:04:05Z"},
               {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
               {"2024-01-02T03:04:05,5-00:00", "2024-01-02T03:04:05.5Z"},
               {"2024-12-31T23:30:00-01:00", "2024-12-31T23:30:00-01:00"}};
  for (const Case& c : cases) {
    auto t = parseACPMetaTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatACPMetaTime(*t), c.out) << c.in;
  }
  // An offset needs its colon; +0200 is refused and not read as +02:00.
  EXPECT_FALSE(parseACPMetaTime("2024-01-02T03:04:05+0200"));
  EXPECT_EQ(decodeACPMeta(R"({"createdAt": 5})").error().Message(),
            "json: cannot unmarshal number into Go struct field acpSessionMeta.createdAt of type "
            "time.Time");
}

// The files of a session at b.jsonl, in the order they are removed: the transcript and its
// metadata first, the marker last.
std::vector<std::string> filesOfSession(const std::string& folder, const std::string& stem) {
  // The tests use positions in this list: 1 is the metadata file, 8 the recovery file, and the
  // last entry must remain the marker, since callers leave it out by position. A new kind of file
  // belongs where deleteSessionFiles removes it, and the positions then need checking.
  const std::string b = folder + "/" + stem;
  return {b + ".jsonl",
          b + ".acp.json",
          b + ".jsonl.meta",
          b + ".goal-state.json",
          b + ".events.jsonl",
          b + ".events.jsonl.damaged",
          b + ".event-index.json",
          b + ".conflicts.jsonl",
          b + ".recovery.json",
          b + ".ckpt/1/file",
          b + ".cleanup-pending.json"};
}

TEST_F(SessionFilesTest, DeleteSessionFilesRemovesEverythingTheMarkerLast) {
  const std::vector<std::string> files = filesOfSession(folder(), "s1");
  for (const std::string& f : files) WriteFile(f, "x");
  // The jobs folder belongs to the session as well but is not in the ordered list, so only its
  // disappearance is checked and not its turn.
  WriteFile(at("s1.jobs/job-1/meta.json"), "{}");
  WriteFile(at("s2.jsonl"), "keep");
  // The result is an error, so false means success. The neighbour s2 shows that the removal is
  // limited to the stem s1.
  ASSERT_FALSE(deleteSessionFiles(at("s1.jsonl")));
  EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"s2.jsonl"});
  EXPECT_FALSE(deleteSessionFiles(at("s1.jsonl")));  // nothing left is no failure
  EXPECT_FALSE(deleteSessionFiles(""));

  // A file that cannot go stops the removal there: what comes before it is gone, the rest and
  // the marker stay.
  for (size_t stuck : {size_t(1), size_t(8)}) {
    SCOPED_TRACE(files[stuck]);
    // Each round starts from a full set, because the round before removed every file ahead of its
    // stuck one.
    for (const std::string& f : files) WriteFile(f, "x");
    fs::remove(files[stuck]);
    // A plain file removal fails on a folder that is not empty, whatever the user's rights, so
    // this blocks the removal even for root.
    WriteFile(files[stuck] + "/inside", "x");  // a non-empty folder in its place
    base::Error err = deleteSessionFiles(at("s1.jsonl"));
    ASSERT_TRUE(err);
    for (size_t i = 0; i < files.size(); ++i) {
      // With 8 stuck, entries 0 to 7 are gone, while 8 (now a folder), 9 and the marker at 10
      // still exist. The marker that stays is what lets a later reconcile finish the work.
      EXPECT_EQ(fs::exists(files[i]), i >= stuck) << files[i];
    }
    // Takes the folder away so that the next round can write a plain file under that name again.
    fs::remove_all(files[stuck]);
  }
}

// A background removal waits for the jobs, removes the files, then finishes the destroy; the end
// of the connection waits a bounded time and gives up a removal that still waits: when its jobs
// end after all (the process is exiting by then) it touches nothing, and its marker is left for
// the next start.
TEST_F(SessionFilesTest, DelayedRemovalsWaitForTheJobsAndAreGivenUpAtTheEnd) {
  // Stands in for the running jobs of a session: WaitAll blocks until open is set. The mutex
  // guards both open and steps, which the removal threads and the test share.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> steps;
  };
  // The handles hold the gate by shared pointer, since a removal that was given up may still be
  // waiting in WaitAll after its delayedRemovals object is gone.
  auto g = std::make_shared<gate>();
  auto handle = [&](const std::string& name) {
    control::SessionDestroyHandle h;
    h.WaitAll = [g, name] {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->open; });
      g->steps.push_back("waited " + name);
    };
    h.Finish = [g, name, path = at(name + ".jsonl")] {
      std::lock_guard lock(g->mu);
      // Finish notes whether the transcript still exists. A plain "finished b" therefore proves
      // that the files were removed before the destroy was finished.
      g->steps.push_back("finished " + name + (fs::exists(path) ? " with files" : ""));
      g->cv.notify_all();
    };
    return h;
  };
  stored("a", R"({"sessionId":"a","cwd":"/w"})");
  stored("b", R"({"sessionId":"b","cwd":"/w"})");
  {
    delayedRemovals removals;
    EXPECT_TRUE(removals.wait(std::chrono::milliseconds(0)));  // none started
    removals.start(at("a.jsonl"), handle("a"));
    // The gate is still shut, so the wait runs out after 20 ms and reports false, and the files
    // must not have been touched yet. Leaving this block then destroys removals while "a" is still
    // waiting.
    EXPECT_FALSE(removals.wait(std::chrono::milliseconds(20)));
    EXPECT_TRUE(fs::exists(at("a.jsonl")));
  }
  // Given up: once the jobs have ended it removes nothing and finishes nothing.
  {
    // The gate opens only after the first delayedRemovals object is gone, so "a" sees its jobs end
    // after it was given up.
    std::lock_guard lock(g->mu);
    g->open = true;
    g->cv.notify_all();
  }
  {
    std::unique_lock lock(g->mu);
    ASSERT_TRUE(
        g->cv.wait_for(lock, std::chrono::seconds(10), [&] { return g->steps.size() == 1; }));
  }
  delayedRemovals removals;
  // The gate is already open, so this removal runs straight through, which contrasts with the one
  // that was given up.
  removals.start(at("b.jsonl"), handle("b"));
  EXPECT_TRUE(removals.wait(std::chrono::seconds(10)));
  std::lock_guard lock(g->mu);
  // There is no "finished a", and the last check finds both of its files still there. The lock is
  // held because steps is shared with the removal threads.
  EXPECT_EQ(g->steps, (std::vector<std::string>{"waited a", "waited b", "finished b"}));
  EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"a.acp.json", "a.jsonl"}));
}

// A deleted session's metadata is not written again by a late mode or approval change.
TEST_F(SessionFilesTest, ADeletedSessionSavesNoMetadata) {
  WriteFile(at("s1.jsonl"), "{}\n");
  acpSession s;
  s.id = "s1";
  s.cwd = "/w";
  s.transcript = at("s1.jsonl");
  s.deleted = true;
  s.saveMetaIfPresent();
  EXPECT_FALSE(fs::exists(at("s1.acp.json")));
  // The same session, no longer marked as deleted, does write its metadata. This shows that the
  // flag held back the first save and not some other missing condition.
  s.deleted = false;
  s.saveMetaIfPresent();
  EXPECT_TRUE(fs::exists(at("s1.acp.json")));
}

// A process that begins a session's removal and is killed after the transcript is gone.
KESTOVAN_TEST_CHILD(acp_die_mid_delete) {
  if (args.size() != 1) return 2;
  // The marker comes before the first removal. In the other order a kill between the two would
  // leave a session without a transcript and nothing to say that a delete was under way.
  if (session::MarkCleanupPending(args[0], "delete")) return 1;
  fs::remove(args[0]);
  ::raise(SIGKILL);
  // Reached only if the signal could not be raised. The separate exit codes tell the parent which
  // step failed.
  return 3;
}

TEST_F(SessionFilesTest, ReconcileFinishesADeleteAKilledProcessLeft) {
  const std::vector<std::string> files = filesOfSession(folder(), "gone");
  // The loop stops one short of the end, leaving out the marker, because the child has to write
  // that itself.
  for (size_t i = 0; i + 1 < files.size(); ++i) WriteFile(files[i], "x");
  stored("kept", R"({"sessionId":"kept","cwd":"/w"})");
  pid_t child = testsupport::SpawnChild("acp_die_mid_delete", {at("gone.jsonl")});
  ASSERT_GT(child, 0);
  // WaitChild reports death by a signal as 128 plus its number, so this proves that the child was
  // killed and did not return early with 1 or 2.
  ASSERT_EQ(testsupport::WaitChild(child), 128 + SIGKILL);
  ASSERT_TRUE(session::IsCleanupPending(at("gone.jsonl")));

  ASSERT_FALSE(ReconcileCleanupPending(folder()));
  // The work is finished although the transcript was already gone, so reconciling goes by the
  // marker and does not need the transcript. The session "kept" has no marker and stays.
  EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"kept.acp.json", "kept.jsonl"}));
  EXPECT_FALSE(ReconcileCleanupPending(at("missing")));
}

TEST_F(SessionFilesTest, ListAnswersAndRefusals) {
  filesService svc(folder());
  // No folder yet and no live session.
  EXPECT_EQ(filesAnswer(svc->sessionList(base::Background(), "")),
            (Json{{"sessions", Json::array()}}));

  stored("s1",
         R"({"sessionId":"s1","cwd":"/w/a","title":"<one>","updatedAt":"2024-01-01T00:00:00Z"})");
  stored("s2", R"({"sessionId":"s2","cwd":"/w/b"})");
  const Json both = {{"sessions",
                      {{{"sessionId", "s1"},
                        {"cwd", "/w/a"},
                        {"title", "<one>"},
                        {"updatedAt", "2024-01-01T00:00:00Z"}},
                       {{"sessionId", "s2"}, {"cwd", "/w/b"}}}}};
  // Params of null count as none, just like the empty text above.
  auto listed = svc->sessionList(base::Background(), "null");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->result.find("\\u003cone\\u003e"), std::string::npos) << listed->result;
  EXPECT_EQ(filesAnswer(listed), both);
  // A folder of blanks means no filter. In the next call the blanks around "/w/b/" and its last
  // slash are dropped before the comparison, and a blank cursor counts as none.
  EXPECT_EQ(filesAnswer(svc->sessionList(base::Background(), R"({"cwd":" \t "})")), both);
  EXPECT_EQ(filesAnswer(svc->sessionList(base::Background(), R"({"cwd":" /w/b/ ","cursor":" "})")),
            (Json{{"sessions", {{{"sessionId", "s2"}, {"cwd", "/w/b"}}}}}));

  // Wrong params are refused as invalid params with the method's name in front. A cursor that is
  // not blank is refused and not ignored, so a client cannot take the full list for a next page.
  struct Case {
    std::string params;
    int code;
    std::string message;
  } cases[] = {
      {R"({"cwd":"w/a"})", kInvalidParams, "session/list: cwd must be an absolute path"},
      {R"({"cursor":"next"})", kInvalidParams, "session/list: unsupported cursor"},
      {R"({"cwd":7})", kInvalidParams,
       "session/list: json: cannot unmarshal number into Go struct field SessionListParams.cwd "
       "of type string"},
      {R"([1])", kInvalidParams,
       "session/list: json: cannot unmarshal array into Go value of type object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filesAnswer(svc->sessionList(base::Background(), c.params)),
              (Json{{"code", c.code}, {"message", c.message}}))
        << c.params;
  }

  // A folder that cannot be listed.
  filesService broken(at("s1.jsonl"));
  Json failed = filesAnswer(broken->sessionList(base::Background(), ""));
  // The session folder here is a regular file. That is an internal error of the server, while a
  // missing folder was answered with an empty list at the start of this test.
  EXPECT_EQ(failed["code"], kInternalError);
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("session/list: open ")) << failed;
}

TEST_F(SessionFilesTest, CloseAndDeleteCheckTheirParamsAndTouchNothingWhenRefused) {
  filesService svc(folder());
  stored("s1", R"({"sessionId":"s1","cwd":"/w"})");
  const std::vector<std::string> before = filesIn(folder());
  // Blanks alone count as a missing id, but blanks around an id make it invalid: " s1" is not
  // trimmed to "s1". Otherwise a delete could hit a session whose id the client did not send
  // exactly.
  struct Case {
    std::string params;
    std::string text;  // after "<method>: "
  } cases[] = {
      {R"({"sessionId":" s1"})", "invalid sessionId"},
      {R"({"sessionId":"s1 "})", "invalid sessionId"},
      {R"({"sessionId":"a/b"})", "invalid sessionId"},
      {R"({"sessionId":"a b"})", "invalid sessionId"},
      {R"({"sessionId":"caf\u00e9"})", "invalid sessionId"},
      {R"({"sessionId":"."})", "invalid sessionId"},
      {R"({"sessionId":".."})", "invalid sessionId"},
      {R"({"sessionId":"../s1"})", "invalid sessionId"},
      {R"({"sessionId":""})", "missing sessionId"},
      {R"({"sessionId":"  "})", "missing sessionId"},
      {R"({})", "missing sessionId"},
      {R"({"sessionId":1})",
       "json: cannot unmarshal number into Go struct field <record>.sessionId of type string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [method, record] : {std::pair{"session/close", "SessionCloseParams"},
                                       std::pair{"session/delete", "SessionDeleteParams"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.params);
      auto r = std::string_view(method) == "session/close"
                   ? svc->sessionClose(base::Background(), c.params)
                   : svc->sessionDelete(base::Background(), c.params);
      std::string text = c.text;
      // Both methods share the table, so the name of the params type is put in here; 8 is the
      // length of "<record>".
      if (auto at = text.find("<record>"); at != std::string::npos) text.replace(at, 8, record);
      Json got = filesAnswer(r);
      EXPECT_EQ(got["code"], kInvalidParams);
      // For empty params only the method's prefix is compared, and the rest of the text is left
      // open.
      if (c.params.empty()) {
        EXPECT_TRUE(got["message"].get<std::string>().starts_with(std::string(method) + ": "));
      } else {
        EXPECT_EQ(got["message"], std::string(method) + ": " + text);
      }
    }
  }
  // After all refusals, thirteen for each method, the folder is unchanged, including s1, which
  // "../s1" and the padded ids come close to naming.
  EXPECT_EQ(filesIn(folder()), before);

  // A valid id: close of a session that is not live answers {} and keeps its files; delete
  // removes them, and deleting again (or an id without files) succeeds.
  EXPECT_EQ(filesAnswer(svc->sessionClose(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_EQ(filesIn(folder()), before);
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_TRUE(filesIn(folder()).empty());
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"A-z_0.9"})")),
            Json::object());
  EXPECT_TRUE(filesIn(folder()).empty());
}

// Ids that are valid but name a side file of session "A" ("A.events" gives A's event log as its
// plain transcript): deleting, reopening or reconciling them touches nothing of A.
TEST_F(SessionFilesTest, IdsNamingAnotherSessionsSideFilesTouchNothingOfIt) {
  // With .jsonl added, "A.events" becomes A.events.jsonl, a file that really exists. So the
  // presence of a file under the id's name is not enough to treat it as a session.
  std::vector<std::string> files = filesOfSession(folder(), "A");
  files.pop_back();  // no marker: A is a live-looking stored session
  for (const std::string& f : files) WriteFile(f, "x");
  for (const char* f : {"A.guardian.jsonl", "A.guardian.cursor.json", "A.guardian.jsonl.meta",
                        "A.guardian.events.jsonl", "A.jobs/job-1/meta.json"}) {
    WriteFile(at(f), "x");
  }
  // Replaces the "x" written above with metadata that can be read, so that A is a proper stored
  // session.
  WriteFile(at("A.acp.json"), R"({"sessionId":"A","cwd":"/w"})");
  const std::vector<std::string> before = filesIn(folder());
  filesService svc(folder());
  for (const char* id : {"A.events", "A.guardian", "A.conflicts", "A.guardian.events"}) {
    SCOPED_TRACE(id);
    const std::string params = Json{{"sessionId", id}}.dump();
    // The answer is the same {} as for an id without files, so only the unchanged folder shows
    // that nothing of A was taken.
    EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), params)), Json::object());
    EXPECT_EQ(filesIn(folder()), before);
    for (bool load : {true, false}) {
      Json refused = filesAnswer(load ? svc->sessionLoad(base::Background(), params)
                                      : svc->sessionResume(base::Background(), params));
      EXPECT_EQ(refused["code"], kInvalidParams) << refused;
      EXPECT_EQ(refused["message"],
                std::string(load ? "session/load" : "session/resume") + ": unknown session " + id);
    }
    EXPECT_EQ(filesIn(folder()), before);
  }
  // A marker beside a side file names no session to finish.
  WriteFile(at("A.events.cleanup-pending.json"), R"({"operation":"delete"})");
  EXPECT_FALSE(ReconcileCleanupPending(folder()));
  std::vector<std::string> after = filesIn(folder());
  // Whether the stray marker itself remains is left open; it is taken out of the list if present,
  // and everything else must be as before.
  std::erase(after, "A.events.cleanup-pending.json");
  EXPECT_EQ(after, before);
}

TEST_F(SessionFilesTest, DeleteRemovesTheRedirectAndTheTranscriptItPointsTo) {
  filesService svc(folder());
  stored("s1", R"({"sessionId":"s1","cwd":"/w","activeTranscript":"branch.jsonl"})");
  stored("branch", R"({"sessionId":"s1","cwd":"/w"})");
  WriteFile(at("branch.goal-state.json"), "{}");
  stored("other", R"({"sessionId":"other","cwd":"/w"})");
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  // The delete follows activeTranscript, so the branch goes with its metadata and its goal state,
  // and not only the files named after the id.
  EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"other.acp.json", "other.jsonl"}));
}

// Holds the lease of a session path until its input ends; says "held" once it has it.
KESTOVAN_TEST_CHILD(acp_hold_lease) {
  if (args.size() != 1) return 2;
  auto lease = session::TryAcquireSessionLease(args[0]);
  if (!lease) return 1;
  if (::write(STDOUT_FILENO, "held\n", 5) != 5) return 1;
  char c;
  // The read blocks while the parent keeps its end of the pipe open and returns 0 once that is
  // closed, so the parent decides how long the lease is held.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  (*lease)->Release();
  return 0;
}

TEST_F(SessionFilesTest, DeleteKeepsASessionAnotherProcessHolds) {
  filesService svc(folder());
  // The holder may hold the session under its id-keyed name or under the branch it moved to.
  stored("s1", R"({"sessionId":"s1","cwd":"/w","activeTranscript":"branch.jsonl"})");
  stored("branch", R"({"sessionId":"s1","cwd":"/w"})");
  const std::vector<std::string> before = filesIn(folder());
  for (const std::string held : {"s1.jsonl", "branch.jsonl"}) {
    SCOPED_TRACE(held);
    // The close-on-exec flag keeps the parent's ends out of the child. If the child inherited
    // in[1], its own copy would keep the input open and its reading loop would never end.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = testsupport::SpawnChild("acp_hold_lease", {at(held)}, {in[0], out[1]});
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_GT(child, 0);
    char said[5] = {};
    // Blocks until the child reports the lease, so the delete cannot run ahead of it. As the
    // parent has closed its copy of out[1], a child that dies early gives 0 bytes and a failed
    // check instead of a hang.
    ASSERT_EQ(::read(out[0], said, sizeof said), 5);

    Json refused = filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})"));
    EXPECT_EQ(refused["code"], kInvalidRequest);
    // rfind with position 0 tests for a prefix: the text must name the holder's pid, and what
    // follows it is left open.
    EXPECT_EQ(refused["message"].get<std::string>().rfind(
                  "session/delete: this session is in use by another Kestovan process (pid " +
                      std::to_string(child),
                  0),
              0u)
        << refused;
    // Without lease files, since the holder is still there.
    std::vector<std::string> now = filesIn(folder());
    std::erase_if(now, [](const std::string& f) { return f.find(".lease.") != std::string::npos; });
    EXPECT_EQ(now, before);

    ::close(in[1]);
    // Closing the child's input ended its loop. Waiting for the exit ensures that the lease is
    // released before the next round or the final delete.
    EXPECT_EQ(testsupport::WaitChild(child), 0);
    ::close(out[0]);
  }
  // The very request that was refused in both rounds succeeds once no process holds either name.
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_TRUE(filesIn(folder()).empty());
}

// A lease this process holds (a session being opened here, not yet live) refuses the removal with
// a text that names no other process; without a folder nothing is created.
TEST_F(SessionFilesTest, DeleteOfASessionOpeningHereIsRefusedAndKeepsItsFiles) {
  filesService svc(folder());
  // Without a session folder the delete succeeds at once, and the next check shows that it did not
  // create the folder, for a lease file for instance.
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_FALSE(fs::exists(folder()));

  stored("s1", R"({"sessionId":"s1","cwd":"/w"})");
  const std::vector<std::string> before = filesIn(folder());
  // The test takes the lease itself, in the same process as the service, so the refusal must come
  // from a lease held here and not from a foreign pid.
  auto lease = session::TryAcquireSessionLease(at("s1.jsonl"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            (Json{{"code", kInvalidRequest},
                  {"message",
                   "session/delete: this session is being opened or closed in this process; "
                   "retry"}}));
  (*lease)->Release();
  // Compared without leaving out lease files, unlike the test with another process: after Release
  // none of them may remain, and the refused delete must have left none either.
  EXPECT_EQ(filesIn(folder()), before);
  EXPECT_EQ(filesAnswer(svc->sessionDelete(base::Background(), R"({"sessionId":"s1"})")),
            Json::object());
  EXPECT_TRUE(filesIn(folder()).empty());
}

}  // namespace
}  // namespace kestovan::acp
