/*
 * Exercises the event log against real files in a temporary folder, from the encoding of a single
 * line up to loading a whole session. The encoding tests are pure and compare exact bytes; the
 * others share a fixture that derives the log, index and damaged paths from one transcript path.
 * Those tests either let the append functions write the log or plant hand-built bytes to imitate a
 * torn, foreign or disordered one. They then follow the same bytes through probe, replay, load and
 * repair, since the load depends on what the probe accepts and the repair cuts where the replay
 * stopped. The remaining tests cover index upkeep, compaction, plain transcript reading,
 * modification times and a reader running beside a writer.
 */
#include "session/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fileutil/atomic.h"
#include "session/session_testing.h"
#include "session/writer.h"
#include "store/naming.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::session {
namespace {

using Msgs = std::vector<Message>;
using testutil::Msg;

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a
// comparison with "" does not prove that the file exists.
std::string elRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so the file holds exactly these bytes. A file created here gets the process's
// default mode, not the 0600 that the log code sets.
void elWrite(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A folder counts as existing too, and any failure of stat counts as absence.
bool elExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Keeps the permission bits alone, so the result compares directly with a literal such as 0600. A
// failed stat marks the test as failed and gives 0.
mode_t elMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The transcript lines of msgs.
std::string elTranscript(const Msgs& msgs) {
  // Goes through the provider's own message writer, so a planted transcript has the form the
  // loader is meant to read.
  std::string out;
  for (const Message& m : msgs) {
    provider::AppendMessage(out, m);
    out += '\n';
  }
  return out;
}

// A record line as appendSessionEvent writes it, with a fixed time and writer.
std::string elRecord(std::string type, int64_t messageIndex, const Msgs& msgs, int64_t schema = 1) {
  sessionEventRecord r;
  r.SchemaVersion = schema;
  r.Type = std::move(type);
  // The revisions are the same in each record built here. Replay still accepts several in a row,
  // because it places an append by its message_index and does not compare revisions.
  r.Revision = 2;
  r.BaseRevision = 1;
  r.MessageIndex = messageIndex;
  r.Messages = msgs;
  r.WriterID = "host-1-ab";
  // 1'750'000'000 seconds after the epoch is 2025-06-15T15:06:40Z, the time that the golden texts
  // below spell out.
  r.CreatedAt = base::Time(std::chrono::seconds(1'750'000'000));
  return encodeSessionEventRecord(r);
}

// As nine digits the fraction is .123456700; the writer drops trailing zeros, so the golden line
// ends in .1234567Z.
const base::Time kElTime =
    base::Time(std::chrono::seconds(1'750'000'000) + std::chrono::nanoseconds(123'456'700));

// Pins the line byte for byte: key order, escapes and the trailing line feed. A change that breaks
// this test also changes what is written into existing logs.
TEST(EventLogEncodingTest, RecordGoldenBytes) {
  Message user = Msg("user", "a <b> & \xe2\x80\xa8 c", 1765000000123);
  sessionEventRecord r;
  r.SchemaVersion = 1;
  r.Type = "append";
  r.Revision = 8;
  r.BaseRevision = 7;
  r.MessageIndex = 3;
  r.Messages = {user, Msg("assistant", "ok")};
  r.ContentDigest = std::string(64, 'f');
  r.WriterID = "build-box.local-42-0011223344556677";
  r.CreatedAt = kElTime;
  const std::string want =
      R"({"schema_version":1,"type":"append","revision":8,"base_revision":7,"message_index":3,)"
      R"("messages":[{"role":"user","content":"a \u003cb\u003e \u0026 \u2028 c",)"
      R"("createdAt":1765000000123},{"role":"assistant","content":"ok"}],)"
      R"("content_digest":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("writer_id":"build-box.local-42-0011223344556677",)"
      R"("created_at":"2025-06-15T15:06:40.1234567Z"})"
      "\n";
  EXPECT_EQ(encodeSessionEventRecord(r), want);

  // The same bytes as the base writer gives for the record as a value.
  base::Json tree = base::Json::object();
  // Keys are inserted in the order of the record's line, because the comparison below is on text
  // and would fail on any other order.
  tree["schema_version"] = 1;
  tree["type"] = "append";
  tree["revision"] = 8;
  tree["base_revision"] = 7;
  tree["message_index"] = 3;
  tree["messages"] =
      base::Json::array({provider::ToJson(r.Messages[0]), provider::ToJson(r.Messages[1])});
  tree["content_digest"] = r.ContentDigest;
  tree["writer_id"] = r.WriterID;
  tree["created_at"] = "2025-06-15T15:06:40.1234567Z";
  EXPECT_EQ(base::CompactJson(tree) + "\n", want);

  // Empty values are left out; the time never is, the zero time included.
  sessionEventRecord bare;
  // Revision, indexes, messages, digest, writer and reason all stay at zero or empty, so only
  // schema_version, type and created_at may remain.
  bare.SchemaVersion = 1;
  bare.Type = "replace";
  EXPECT_EQ(encodeSessionEventRecord(bare),
            R"({"schema_version":1,"type":"replace","created_at":"0001-01-01T00:00:00Z"})"
            "\n");
  auto back = decodeSessionEventRecord(encodeSessionEventRecord(bare));
  ASSERT_TRUE(back) << back.error().Message();
  // The year 1 text must map back to Time{}, although Time{} itself is the epoch; without that
  // special case the zero time would not survive a round trip.
  EXPECT_EQ(back->CreatedAt, base::Time{});
}

// Unlike a record, the index writes its zero and empty values: message_count 0, revision 0 and an
// empty digest all appear. The writer "w<1>" shows that the escaping rules match those of the log.
TEST(EventLogEncodingTest, IndexGoldenBytes) {
  sessionEventIndex idx{.SchemaVersion = 1,
                        .LogSize = 1234,
                        .MessageCount = 0,
                        .Revision = 0,
                        .ContentDigest = "",
                        .WriterID = "w<1>",
                        .UpdatedAt = base::Time(std::chrono::seconds(1'750'000'000))};
  EXPECT_EQ(encodeSessionEventIndex(idx),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"log_size\": 1234,\n"
            "  \"message_count\": 0,\n"
            "  \"revision\": 0,\n"
            "  \"content_digest\": \"\",\n"
            "  \"writer_id\": \"w\\u003c1\\u003e\",\n"
            "  \"updated_at\": \"2025-06-15T15:06:40Z\"\n"
            "}\n");
  idx.UpdatedAt = base::Time{};
  EXPECT_NE(encodeSessionEventIndex(idx).find(R"("updated_at": "0001-01-01T00:00:00Z")"),
            std::string::npos);
  // Reads back the text with the zero time, so the year 1 form is accepted by the index decoder as
  // well.
  auto back = decodeSessionEventIndex(encodeSessionEventIndex(idx));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->LogSize, 1234);
  EXPECT_EQ(back->WriterID, "w<1>");

  // Keys match exactly; unknown ones and nulls change nothing.
  auto loose = decodeSessionEventIndex(
      R"({"schema_version":1,"Log_Size":5,"log_size":7,"updated_at":null,"more":[1]})");
  ASSERT_TRUE(loose) << loose.error().Message();
  // "Log_Size":5 counts as an unknown key; matching without regard to case could have given 5
  // here.
  EXPECT_EQ(loose->LogSize, 7);
  EXPECT_EQ(loose->UpdatedAt, base::Time{});
  for (const char* bad :
       {"null", "[]", R"({"log_size":1.5})", R"({"writer_id":1})", R"({"updated_at":"now"})"}) {
    // In order: two values that are not objects, a fraction for an integer, a number for a string,
    // and text that is not a time.
    EXPECT_FALSE(decodeSessionEventIndex(bad)) << bad;
  }
}

// Covers the strict and the lenient side of the decoder. Leniency ends at unknown keys and null; a
// wrong type or broken syntax anywhere rejects the record, which is what lets a replay recognise
// damage.
TEST(EventLogEncodingTest, RecordDecoding) {
  // Round trip of every field.
  sessionEventRecord r;
  r.SchemaVersion = 1;
  r.Type = "replace";
  r.Revision = 5;
  r.BaseRevision = 4;
  // Quotes, brackets and runs of backslashes inside strings do not end the value early.
  r.Messages = {Msg("system", "s"), Msg("user", R"(say "}" ] and \ then \\" {)", 17),
                Msg("assistant", "\\")};
  r.ContentDigest = "d";
  r.WriterID = "w";
  r.Reason = "repair";
  r.CreatedAt = kElTime;
  auto back = decodeSessionEventRecord(encodeSessionEventRecord(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Messages, r.Messages);
  // The record type has no equality operator, so encoding the decoded record again compares all
  // the written fields at once.
  EXPECT_EQ(encodeSessionEventRecord(*back), encodeSessionEventRecord(r));

  // Keys match exactly, unknown keys are ignored, null leaves a field empty.
  auto loose = decodeSessionEventRecord(
      R"( {"schema_version":1,"Type":"append","type":"replace","extra":{"a":[1,{"}":"]"}]},)"
      R"("messages":null,"revision":null,"created_at":null} )");
  // The input starts and ends with a space, carries "Type" beside "type", and hides brackets in
  // strings inside the ignored "extra" value. None of these may disturb the fields that are read.
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->Type, "replace");
  EXPECT_TRUE(loose->Messages.empty());
  EXPECT_EQ(loose->Revision, 0);

  // Some entries need care when the decoder changes: 18446744073709551615 is 2^64 - 1 and does not
  // fit the signed 64-bit revision, and [1,] is broken syntax under a key that is otherwise
  // ignored. The last two have text after the object and no closing brace.
  const char* bad[] = {
      "null",
      "[]",
      "5",
      R"("replace")",
      R"({"schema_version":"1"})",
      R"({"schema_version":1.5})",
      R"({"revision":18446744073709551615})",
      R"({"type":7})",
      R"({"messages":[null]})",
      R"({"messages":{}})",
      R"({"messages":[{"role":5}]})",
      R"({"created_at":"yesterday"})",
      R"({"extra":[1,]})",
      R"({"type":"append",})",
      R"({"type":"append"} x)",
      R"({"type":"append")",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(decodeSessionEventRecord(text)) << text;
  }
}

// Gives each test its own folder with no files of the session in it, so absence is the starting
// state and each test creates just what it needs.
class EventLogTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: the folder must come first, then the
  // transcript path, since the three paths below are computed from it.
  testsupport::TempDir dir_{"kestovan-eventlog-"};
  std::string transcript_ = dir_ / "s.jsonl";
  std::string log_ = store::SessionEventLog(transcript_);
  std::string index_ = store::SessionEventIndex(transcript_);
  std::string damaged_ = store::SessionEventLogDamaged(transcript_);
  // One digest is passed for whatever content a test writes. Replay does not check the content
  // against it, so these tests need no real digest.
  Digest digest_{};

  // For logs that must replay without error, damaged ones included. On an error it fails the test
  // and returns an empty replay, so the caller can go on without touching a missing value; tests
  // that expect an error call the function directly.
  sessionEventReplay Replay() {
    auto r = replaySessionEventLog(log_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : sessionEventReplay{};
  }
  // Works like Replay, but takes the full path of a session load: probe first, then the log or the
  // transcript.
  sessionMessagesLoad Load() {
    auto r = loadSessionMessages(transcript_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : sessionMessagesLoad{};
  }
};

// Follows one log through its normal life: full record, append, a second full record, append, then
// compaction, with the content checked after the later steps.
TEST_F(EventLogTest, AppendAndReplay) {
  const Msgs first = {Msg("system", "s"), Msg("user", "hi")};
  // An error object tests true when it holds a failure, so ASSERT_FALSE on a call means that the
  // call succeeded.
  ASSERT_FALSE(appendSessionReplaceEvent(transcript_, first, 0, "snapshot", digest_));
  // No new messages: nothing is written.
  ASSERT_FALSE(appendSessionAppendEvent(transcript_, 2, {}, 1, digest_));
  const Msgs more = {Msg("assistant", "hello"), Msg("user", "again")};
  // The start index 2 equals the number of messages already in the log; any other value would make
  // the replay stop here. Base revision 1 gives this record revision 2.
  ASSERT_FALSE(appendSessionAppendEvent(transcript_, 2, more, 1, digest_));
  EXPECT_EQ(elMode(log_), 0600u);

  const std::string text = elRead(log_);
  // Three calls but two lines: the append without messages left no trace.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto r1 = decodeSessionEventRecord(text.substr(0, text.find('\n')));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Type, "replace");
  EXPECT_EQ(r1->Revision, 1);
  EXPECT_EQ(r1->Reason, "snapshot");
  EXPECT_EQ(r1->ContentDigest, digestString(digest_));
  EXPECT_NE(r1->CreatedAt, base::Time{});
  // The rest of the text still has its line feed, which the decoder accepts as white space after
  // the object.
  auto r2 = decodeSessionEventRecord(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Type, "append");
  EXPECT_EQ(r2->MessageIndex, 2);
  EXPECT_EQ(r2->Revision, 2);
  EXPECT_EQ(r2->BaseRevision, 1);
  EXPECT_EQ(r2->Reason, "");

  sessionEventReplay rep = Replay();
  EXPECT_EQ(rep.Messages, (Msgs{first[0], first[1], more[0], more[1]}));
  EXPECT_EQ(rep.Applied, 2);
  EXPECT_FALSE(rep.Damaged);
  EXPECT_EQ(rep.Size, static_cast<int64_t>(text.size()));
  // The last byte is the line feed, which lies outside the record. The repair therefore treats a
  // final line feed as part of the tail.
  EXPECT_EQ(rep.ValidEnd, rep.Size - 1);  // just after the closing brace

  // A replace resets the list; the append after it counts from the replaced list.
  ASSERT_FALSE(
      appendSessionReplaceEvent(transcript_, Msgs{Msg("user", "new")}, 2, "rewrite", digest_));
  // The index restarts at 1, the length of the replaced list, although four messages had been
  // logged before it.
  ASSERT_FALSE(appendSessionAppendEvent(transcript_, 1, Msgs{Msg("assistant", "b")}, 3, digest_));
  rep = Replay();
  EXPECT_EQ(rep.Messages, (Msgs{Msg("user", "new"), Msg("assistant", "b")}));
  // Counts the records read, including those whose messages the later replace discarded: four
  // records, two messages.
  EXPECT_EQ(rep.Applied, 4);

  sessionMessagesLoad load = Load();
  EXPECT_TRUE(load.FromLog);
  EXPECT_FALSE(load.Damaged);
  EXPECT_EQ(load.Messages, rep.Messages);

  // Compaction: one replace record of the whole list.
  ASSERT_FALSE(compactSessionEventLog(transcript_, rep.Messages, 4, "compact", digest_));
  const std::string compacted = elRead(log_);
  EXPECT_EQ(std::count(compacted.begin(), compacted.end(), '\n'), 1);
  EXPECT_EQ(elMode(log_), 0600u);
  rep = Replay();
  EXPECT_EQ(rep.Applied, 1);
  EXPECT_EQ(rep.Messages, load.Messages);
  // Decoding the whole file works only because it now holds exactly one record.
  auto rc = decodeSessionEventRecord(compacted);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Reason, "compact");
  // The list was compacted from base revision 4, so the new record continues the count at 5
  // instead of starting again.
  EXPECT_EQ(rc->Revision, 5);
}

// Checks what the append fills in by itself, and that an empty path is refused before anything is
// written.
TEST_F(EventLogTest, AppendSessionEventFillsDefaultsAndNeedsAPath) {
  EXPECT_EQ(appendSessionEvent("", true, {}).Message(), "empty session event log path");
  EXPECT_EQ(compactSessionEventLog("", {}, 0, "save", digest_).Message(),
            "empty session event log path");
  // A folder that does not exist yet is made.
  const std::string nested = dir_ / "a/b/t.jsonl";
  sessionEventRecord r;
  // The caller's schema 9 must not reach the file; the append overwrites it with 1, as seen below.
  r.SchemaVersion = 9;
  r.Type = "replace";
  ASSERT_FALSE(appendSessionEvent(nested, false, r));
  auto back = decodeSessionEventRecord(elRead(store::SessionEventLog(nested)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SchemaVersion, 1);
  EXPECT_NE(back->CreatedAt, base::Time{});
  EXPECT_EQ(back->WriterID, sessionWriterID());
}

// Imitates a crash in the middle of an append: two whole records followed by the first 30 bytes of
// a third. Loading must already give the two good records before the repair has run.
TEST_F(EventLogTest, TornTailIsKeptAsideByTheRepair) {
  const Msgs a = {Msg("user", "one")};
  const Msgs b = {Msg("assistant", "two")};
  const std::string good = elRecord("replace", 0, a) + elRecord("append", 1, b);
  const std::string torn = elRecord("append", 2, {Msg("user", "three")}).substr(0, 30);
  elWrite(log_, good + torn);
  elWrite(transcript_, elTranscript(a));

  sessionMessagesLoad load = Load();
  EXPECT_TRUE(load.FromLog);
  EXPECT_TRUE(load.Damaged);
  EXPECT_EQ(load.Messages, (Msgs{a[0], b[0]}));
  sessionEventReplay rep = Replay();
  // One less than the length of the good part, since its last line feed comes after the last
  // closing brace. The cut falls there, so the kept tail begins with that line feed.
  EXPECT_EQ(rep.ValidEnd, static_cast<int64_t>(good.size()) - 1);

  // Set up before the repair so that its log output can be checked; a repair that could keep the
  // tail must report nothing.
  testsupport::LogFile logs;
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  // The cut removed the line feed along with the torn bytes, so equality here shows that one was
  // written back.
  EXPECT_EQ(elRead(log_), good);
  // The log was planted with the default mode, so under an ordinary umask this shows that the
  // repair itself brings it to 0600.
  EXPECT_EQ(elMode(log_), 0600u);
  const std::string kept = elRead(damaged_);
  const std::string tail = "\n" + torn;
  const size_t header_end = kept.find('\n');
  ASSERT_NE(header_end, std::string::npos);
  auto header = base::ParseJson(kept.substr(0, header_end));
  ASSERT_TRUE(header);
  // These 39 characters reach just past the century of the time. They pin key order and compact
  // form without depending on the clock.
  EXPECT_EQ(kept.substr(0, 39), R"({"damaged_tail":true,"preserved_at":"20)");
  EXPECT_EQ((*header)["log_offset"], good.size() - 1);
  EXPECT_EQ((*header)["bytes"], tail.size());
  auto at = base::ParseRfc3339((*header)["preserved_at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(at->time_since_epoch() % std::chrono::seconds(1), base::Duration::zero());
  // The tail is kept byte for byte, with one line feed added so that the next header starts on its
  // own line.
  EXPECT_EQ(kept.substr(header_end + 1), tail + "\n");
  EXPECT_EQ(logs.Text(), "");

  load = Load();
  EXPECT_FALSE(load.Damaged);
  EXPECT_EQ(load.Messages, (Msgs{a[0], b[0]}));
}

// Keeping the tail is best effort while cutting it is not: leaving torn bytes in place would make
// later appends unreachable for a replay.
TEST_F(EventLogTest, TailIsCutEvenWhenItCannotBeKept) {
  const std::string good = elRecord("replace", 0, {Msg("user", "one")});
  elWrite(log_, good + "{\"schema_ver");
  // A folder at the damaged file's path makes opening it for writing fail, without relying on
  // permissions.
  ASSERT_EQ(::mkdir(damaged_.c_str(), 0755), 0);
  testsupport::LogFile logs;
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  EXPECT_EQ(elRead(log_), good);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("session: could not preserve damaged event log tail; truncating anyway"),
            std::string::npos)
      << text;
  // The torn text is 12 bytes long, so the log's size is good.size() + 12, while the cut starts
  // one byte before the end of the good part.
  EXPECT_NE(text.find(fmt::format(R"("from":{},"size":{})", good.size() - 1, good.size() + 12)),
            std::string::npos)
      << text;
}

// The index is only a shortcut for the repair. This walks through a matching, a stale, a missing
// and a foreign one over the same intact log, whose content must survive each time.
TEST_F(EventLogTest, StaleOrMissingIndexOverACompleteLog) {
  const Msgs a = {Msg("user", "one"), Msg("assistant", "two")};
  ASSERT_FALSE(appendSessionReplaceEvent(transcript_, a, 0, "snapshot", digest_));
  const std::string log = elRead(log_);

  // A fresh index: nothing to check.
  ASSERT_FALSE(writeSessionEventIndex(transcript_, a, 1, digest_));
  auto idx = readSessionEventIndex(transcript_);
  ASSERT_TRUE(idx && idx->has_value());
  EXPECT_EQ((*idx)->LogSize, static_cast<int64_t>(log.size()));
  EXPECT_EQ((*idx)->MessageCount, 2);
  EXPECT_EQ((*idx)->Revision, 1);
  EXPECT_EQ((*idx)->ContentDigest, digestString(digest_));
  EXPECT_EQ((*idx)->WriterID, sessionWriterID());
  EXPECT_EQ(elRead(index_).back(), '\n');
  // The sizes agree, so the repair returns without a replay and no damaged file appears.
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  EXPECT_FALSE(elExists(damaged_));

  // Stale, then missing: the final line feed is kept as a one-byte tail and written back, each
  // time; the damaged file only grows.
  elWrite(index_, R"({"schema_version":1,"log_size":3})");
  // The recorded size 3 differs from the real one, so the log is replayed. Its end lies one byte
  // after the last closing brace, which makes the line feed a tail of one byte.
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  EXPECT_EQ(elRead(log_), log);
  const std::string once = elRead(damaged_);
  EXPECT_NE(once.find(fmt::format(R"("log_offset":{},"bytes":1}})", log.size() - 1)),
            std::string::npos)
      << once;
  // The first of these is the preserved line feed itself, the second the one that ends the entry.
  EXPECT_EQ(once.substr(once.size() - 2), "\n\n");

  ASSERT_EQ(::unlink(index_.c_str()), 0);
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  EXPECT_EQ(elRead(log_), log);
  const std::string twice = elRead(damaged_);
  // The earlier entry must still be there unchanged, as the damaged file is appended to and not
  // rewritten.
  EXPECT_EQ(twice.substr(0, once.size()), once);
  EXPECT_GT(twice.size(), once.size());

  // An index of another schema is refused, and the repair treats it as missing.
  elWrite(index_, R"({"schema_version":2,"log_size":)" + std::to_string(log.size()) + "}");
  auto other = readSessionEventIndex(transcript_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unsupported session event index schema 2");
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  // The refused index held the right size, yet the file grew: the schema is checked before the
  // size is believed.
  EXPECT_GT(elRead(damaged_).size(), twice.size());
}

// An append that claims index 5 over a list of two messages stops the replay. The record after it
// has the fitting index 2 but is not applied either, because nothing behind a gap can be placed
// reliably.
TEST_F(EventLogTest, AppendOutOfOrder) {
  const Msgs a = {Msg("user", "one"), Msg("assistant", "two")};
  const std::string first = elRecord("replace", 0, a);
  elWrite(log_, first + elRecord("append", 5, {Msg("user", "late")}) +
                    elRecord("append", 2, {Msg("user", "x")}));

  sessionEventReplay rep = Replay();
  EXPECT_EQ(rep.Applied, 1);
  EXPECT_TRUE(rep.Damaged);
  EXPECT_EQ(rep.ValidEnd, static_cast<int64_t>(first.size()) - 1);
  sessionMessagesLoad load = Load();
  // One applied record is enough to prefer the log; the damage is reported beside the messages,
  // not as an error.
  EXPECT_TRUE(load.FromLog);
  EXPECT_TRUE(load.Damaged);
  EXPECT_EQ(load.Messages, a);

  // The index says the log is complete: the repair leaves it for a full save to fix.
  const std::string whole = elRead(log_);
  elWrite(index_, fmt::format(R"({{"schema_version":1,"log_size":{}}})", whole.size()));
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  // A matching size skips the replay, so the repair does not notice a disorder made of whole
  // records.
  EXPECT_EQ(elRead(log_), whole);
  // Without it, everything from the bad record on is cut off and kept.
  ASSERT_EQ(::unlink(index_.c_str()), 0);
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  EXPECT_EQ(elRead(log_), first);
  // Both appends went to the damaged file, including the one that would have fitted.
  EXPECT_NE(elRead(damaged_).find(whole.substr(first.size())), std::string::npos);
}

// Separates usable from useful: the probe only decodes the first record and accepts it, but an
// append at index 3 cannot apply to an empty list, so the load falls back to the transcript and
// reports damage.
TEST_F(EventLogTest, NothingAppliedReadsTheTranscript) {
  const Msgs disk = {Msg("user", "from transcript")};
  elWrite(transcript_, elTranscript(disk));
  const std::string log = elRecord("append", 3, {Msg("user", "x")});
  elWrite(log_, log);

  auto probe = probeSessionEventLog(transcript_);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->Usable);
  sessionMessagesLoad load = Load();
  EXPECT_FALSE(load.FromLog);
  EXPECT_TRUE(load.Damaged);
  EXPECT_EQ(load.Messages, disk);

  // The repair cuts everything: the log is left empty, with no line feed written back.
  ASSERT_FALSE(repairSessionEventLogTail(transcript_));
  // With no record applied the valid end is 0, so the cut starts at the beginning of the file; a
  // lone line feed would serve no record.
  EXPECT_EQ(elRead(log_), "");
  EXPECT_NE(elRead(damaged_).find(R"("log_offset":0,)"), std::string::npos);
}

// Shows which logs the probe turns down. A newer schema makes the load fail, while the other kinds
// fall back silently to the transcript.
TEST_F(EventLogTest, UnusableAndNewerLogs) {
  const Msgs disk = {Msg("user", "from transcript")};
  elWrite(transcript_, elTranscript(disk));
  struct Case {
    const char* name;
    std::string log;
    bool newer;
    int64_t schema;
  };
  // The last two columns are the expected NewerSchema and SchemaVersion. The version is 0 where
  // the first value did not decode, and a good record behind a bad first line does not help,
  // because only the first value counts.
  const Case cases[] = {
      {"newer schema", elRecord("replace", 0, {Msg("user", "x")}, 2), true, 2},
      {"unknown type", elRecord("snapshot", 0, {}), false, 1},
      {"not JSON", "hello\n" + elRecord("replace", 0, {}), false, 0},
      {"null line", "null\n" + elRecord("replace", 0, {}), false, 0},
      {"one torn record", elRecord("replace", 0, {Msg("user", "x")}).substr(0, 40), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    elWrite(log_, c.log);
    auto probe = probeSessionEventLog(transcript_);
    ASSERT_TRUE(probe) << probe.error().Message();
    EXPECT_FALSE(probe->Usable);
    EXPECT_EQ(probe->NewerSchema, c.newer);
    EXPECT_EQ(probe->SchemaVersion, c.schema);
    EXPECT_EQ(probe->Size, static_cast<int64_t>(c.log.size()));
    auto load = loadSessionMessages(transcript_);
    if (c.newer) {
      ASSERT_FALSE(load);
      EXPECT_EQ(load.error().Message(),
                fmt::format("session event log for {} uses schema 2; this build supports up to 1",
                            transcript_));
      // The type must survive inside the general error, so that callers can tell this case apart
      // without comparing text.
      const auto* typed = base::As<SessionEventSchemaError>(load.error());
      ASSERT_NE(typed, nullptr);
      EXPECT_EQ(typed->Schema(), 2);
    } else {
      ASSERT_TRUE(load) << load.error().Message();
      EXPECT_FALSE(load->FromLog);
      // An unusable log is not replayed at all, so even the torn record is not reported as damage
      // here.
      EXPECT_FALSE(load->Damaged);
      EXPECT_EQ(load->Messages, disk);
    }
  }

  // Absent and empty logs are usable with size 0; a folder in the log's place is not.
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  auto absent = probeSessionEventLog(transcript_);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->Usable);
  elWrite(log_, "");
  auto empty = probeSessionEventLog(transcript_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Usable);
  EXPECT_EQ(Load().Messages, disk);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  ASSERT_EQ(::mkdir(log_.c_str(), 0755), 0);
  auto folder = probeSessionEventLog(transcript_);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->Usable);
  // A folder has a size of its own in stat, which must not be taken for log content.
  EXPECT_EQ(sessionEventLogSize(transcript_), 0);
  EXPECT_FALSE(repairSessionEventLogTail(transcript_));

  // Names too long for the file system's limit: no log.
  const std::string long_name = dir_ / (std::string(240, 'n') + ".jsonl");
  EXPECT_TRUE(sessionEventSidecarsFit(transcript_));
  // 240 bytes plus ".events.jsonl" make 253, which would fit, but ".event-index.json" brings the
  // name to 257. One name that is too long is enough to rule out the log.
  EXPECT_FALSE(sessionEventSidecarsFit(long_name));
  auto unfit = probeSessionEventLog(long_name);
  ASSERT_TRUE(unfit);
  EXPECT_FALSE(unfit->Usable);
}

// Tells hard errors from damage. A whole record with an unsupported schema or type fails the
// replay, whereas broken syntax ends it with the records read so far.
TEST_F(EventLogTest, ReplayErrors) {
  const std::string first = elRecord("replace", 0, {Msg("user", "a")});
  // The first record is sound, so the probe would accept this log; the foreign schema shows up
  // only in the replay.
  elWrite(log_, first + elRecord("append", 1, {}, 3));
  auto r = replaySessionEventLog(log_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("decode session event log {}: unsupported schema version 3", log_));
  elWrite(log_, first + elRecord("fork", 1, {}));
  r = replaySessionEventLog(log_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("decode session event log {}: unsupported event type \"fork\"", log_));
  auto load = loadSessionMessages(transcript_);
  ASSERT_FALSE(load);
  // The probe passes, so the load returns the replay's error unchanged and does not fall back to
  // the transcript.
  EXPECT_EQ(load.error().Message(), r.error().Message());
  // An absent log is fine for the probe but an error for the replay, which expects the file to be
  // there.
  EXPECT_FALSE(replaySessionEventLog(dir_ / "missing.events.jsonl"));

  // Values need no line feeds between them; a broken record in the middle stops the replay.
  elWrite(log_,
          "  " + first.substr(0, first.size() - 1) + first + "{\"schema_version\":1,}\n" + first);
  sessionEventReplay rep = Replay();
  // The sound record after the broken one is not applied; the replay does not look for a place to
  // resume.
  EXPECT_EQ(rep.Applied, 2);
  EXPECT_TRUE(rep.Damaged);
  // With n the length of a line: two spaces, n - 1 bytes without the line feed, then n - 1 up to
  // the second closing brace, which gives 2 + 2n - 2.
  EXPECT_EQ(rep.ValidEnd, static_cast<int64_t>(2 + 2 * first.size() - 2));
}

TEST_F(EventLogTest, ReaderDuringAppendsSeesWholeRecordsOnly) {
  // Readers take no lock: while records are appended, each replay gives a prefix of the final
  // list, made of whole records, and never goes back.
  const Msgs first = {Msg("user", "0")};
  ASSERT_FALSE(appendSessionReplaceEvent(transcript_, first, 0, "snapshot", digest_));
  constexpr int kAppends = 150;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Message i is appended when the list holds messages 0 to i - 1, so i is the right index and,
    // with one record per step, also the current revision.
    for (int i = 1; i <= kAppends; ++i) {
      const Msgs m = {Msg("assistant", testsupport::Repeat(std::to_string(i), 3000))};
      EXPECT_FALSE(appendSessionAppendEvent(transcript_, i, m, i, digest_));
    }
    // Set after the last append, so the reader keeps replaying for as long as records may still
    // arrive.
    done = true;
  });
  // The checks return early on failure; the writer is joined either way.
  auto read_while_writing = [&] {
    size_t seen = 0;
    int replays = 0;
    // The second condition forces at least one replay even if the writer finishes before the
    // reader starts.
    while (!done || replays == 0) {
      auto rep = replaySessionEventLog(log_);
      ASSERT_TRUE(rep) << rep.error().Message();
      ASSERT_GE(rep->Messages.size(), seen);
      seen = rep->Messages.size();
      // The opening record and each append carry one message apiece, so both counts must agree.
      ASSERT_EQ(rep->Applied, static_cast<int64_t>(seen));
      for (size_t i = 1; i < seen; ++i) {
        // Each message begins with its own number, which ties its content to its position in the
        // list.
        ASSERT_EQ(rep->Messages[i].Content.substr(0, std::to_string(i).size()), std::to_string(i));
      }
      ++replays;
    }
  };
  read_while_writing();
  // Destroying a thread that was not joined ends the program, so no check that can leave the test
  // may come between starting the writer and this line.
  writer.join();
  EXPECT_EQ(Replay().Messages.size(), static_cast<size_t>(kAppends + 1));
}

TEST_F(EventLogTest, LargeFirstRecord) {
  // The probe reads past its first chunk to finish a record.
  const Msgs big = {Msg("user", testsupport::Repeat("0123456789abcdef", 40'000))};
  ASSERT_FALSE(appendSessionReplaceEvent(transcript_, big, 0, "snapshot", digest_));
  auto probe = probeSessionEventLog(transcript_);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->Usable);
  EXPECT_EQ(Load().Messages, big);
  // Cut in the middle, it is one torn record: not usable.
  const std::string log = elRead(log_);
  // Half of a single record leaves no complete value at the start of the file, so the probe has
  // nothing to decode.
  elWrite(log_, log.substr(0, log.size() / 2));
  probe = probeSessionEventLog(transcript_);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->Usable);

  // Escaped quotes and backslash runs cross every chunk boundary of the probe's reads; the
  // record's end is found however the chunks fall, also with a record after it.
  for (const char* unit : {"a\"\\}", "\\\\\"]}", "\"}"}) {
    SCOPED_TRACE(unit);
    // The first unit is stored as a\"\\}. Reading either backslash wrongly would end the string
    // early and make the brace look like the end of the record.
    const Msgs escaped = {Msg("user", testsupport::Repeat(unit, 70'000))};
    const Msgs added = {Msg("assistant", "after")};
    // Removes the previous log so that this unit's record is the first one, the only one the probe
    // examines.
    std::filesystem::remove(log_);
    ASSERT_FALSE(appendSessionReplaceEvent(transcript_, escaped, 0, "snapshot", digest_));
    // Base revision 0 does not continue from the record before it, and the load still gives both
    // messages: message_index decides, not the revision.
    ASSERT_FALSE(appendSessionAppendEvent(transcript_, 1, added, 0, digest_));
    probe = probeSessionEventLog(transcript_);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->Usable);
    const auto loaded = Load();
    ASSERT_EQ(loaded.Messages.size(), 2u);
    EXPECT_EQ(loaded.Messages[0], escaped[0]);
  }
}

// Covers the index's life apart from repairs: deletion without a log, read errors, and a write
// that leaves nothing else behind.
TEST_F(EventLogTest, IndexFiles) {
  const Msgs a = {Msg("user", "one")};
  // No log: the index is deleted (absent is fine too).
  elWrite(index_, "{}");
  // There is no log whose size could be recorded, and a leftover index could mislead a later
  // repair, so the call removes it and succeeds.
  ASSERT_FALSE(writeSessionEventIndex(transcript_, a, 1, digest_));
  EXPECT_FALSE(elExists(index_));
  ASSERT_FALSE(writeSessionEventIndex(transcript_, a, 1, digest_));
  EXPECT_FALSE(elExists(index_));

  auto missing = readSessionEventIndex(transcript_);
  ASSERT_FALSE(missing);
  // The system's error number stays readable through the error, so a missing index can be told
  // from a broken one.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  auto none = readSessionEventIndex("");
  ASSERT_TRUE(none);
  // An empty path is a success without a value, unlike a missing file, which is an error.
  EXPECT_FALSE(none->has_value());

  elWrite(index_, R"({"schema_version":1,"log_size":"big"})");
  EXPECT_FALSE(readSessionEventIndex(transcript_));
  elWrite(index_, "{");
  EXPECT_FALSE(readSessionEventIndex(transcript_));

  ASSERT_FALSE(appendSessionReplaceEvent(transcript_, a, 0, "snapshot", digest_));
  ASSERT_FALSE(writeSessionEventIndex(transcript_, a, 1, digest_));
  EXPECT_EQ(elMode(index_), 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".session-event-index."), std::string::npos);
    ++entries;
  }
  // The log and the index; the transcript itself was not written in this test.
  EXPECT_EQ(entries, 2);
}

TEST_F(EventLogTest, TranscriptReading) {
  const Msgs msgs = {Msg("user", "a"), Msg("assistant", "b")};
  const std::string lines = elTranscript(msgs);
  elWrite(transcript_, lines);
  auto got = loadSessionMessagesFromJSONL(transcript_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, msgs);

  // Dropping five bytes removes "b"} and the line feed, so the last object is cut off before its
  // value. The others are complete JSON, but two are not objects and one has a role of the wrong
  // type.
  const std::string cases[] = {lines.substr(0, lines.size() - 5), lines + "null\n", lines + "[]\n",
                               lines + "{\"role\":5}\n"};
  for (const std::string& text : cases) {
    elWrite(transcript_, text);
    auto r = loadSessionMessagesFromJSONL(transcript_);
    ASSERT_FALSE(r) << text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the cause open.
    EXPECT_EQ(r.error().Message().rfind("decode " + transcript_ + ": ", 0), 0u)
        << r.error().Message();
  }
  auto absent = loadSessionMessagesFromJSONL(dir_ / "none.jsonl");
  ASSERT_FALSE(absent);
  EXPECT_EQ(base::ErrnoOf(absent.error()), ENOENT);
}

TEST_F(EventLogTest, ContentModTimeAndSizes) {
  EXPECT_EQ(SessionContentModTime(transcript_), base::Time{});
  EXPECT_EQ(sessionEventLogSize(transcript_), 0);
  elWrite(transcript_, elTranscript({Msg("user", "a")}));
  auto set_mtime = [](const std::string& path, int64_t secs) {
    // Sets access and modification time to a whole second, so the comparisons depend on neither
    // the clock nor the file system's resolution.
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_mtime(transcript_, 1'700'000'000);
  EXPECT_EQ(SessionContentModTime(transcript_), base::Time(std::chrono::seconds(1'700'000'000)));
  ASSERT_FALSE(
      appendSessionReplaceEvent(transcript_, Msgs{Msg("user", "a")}, 0, "snapshot", digest_));
  set_mtime(log_, 1'700'000'100);
  EXPECT_EQ(SessionContentModTime(transcript_), base::Time(std::chrono::seconds(1'700'000'100)));
  // Now the log is older than the transcript, so the transcript's time must win.
  set_mtime(log_, 1'600'000'000);
  EXPECT_EQ(SessionContentModTime(transcript_), base::Time(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(sessionEventLogSize(transcript_), static_cast<int64_t>(elRead(log_).size()));
  // The same log for a path with or without ".jsonl".
  EXPECT_EQ(sessionEventLogSize(dir_ / "s"), sessionEventLogSize(transcript_));

  // Four times 100 is far below 256 KiB, so the minimum of 262,144 bytes decides, and a log of
  // exactly that size is still accepted.
  EXPECT_FALSE(sessionEventLogOversized(256 * 1024, 100));
  EXPECT_TRUE(sessionEventLogOversized(256 * 1024 + 1, 100));
  // Here 4 × 100,000 = 400,000 exceeds the minimum and becomes the limit, again with equality
  // allowed.
  EXPECT_FALSE(sessionEventLogOversized(400'000, 100'000));
  EXPECT_TRUE(sessionEventLogOversized(400'001, 100'000));
}

}  // namespace
}  // namespace kestovan::session
