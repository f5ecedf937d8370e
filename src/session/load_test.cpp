/*
 * Tests loading against real files in a temporary folder. The helpers write transcripts, ".meta"
 * records and event logs byte by byte, so that most cases control exactly what the loader finds,
 * while the last two go through the real save functions. The checks look at the message list, the
 * damaged and normalised-dirty flags and the persisted baseline, since the next save relies on all
 * of them. Two cases need a second thread: one to move a fake clock on while the load sleeps, one
 * to show a load waiting for the save mutex.
 */
#include "session/load.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/normalize.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/savelock.h"
#include "session/session_testing.h"
#include "session/storage.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

using provider::Message;
using provider::ToolCall;

std::string loadedText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ASSERT leaves only this helper, not the calling test, but the failure is still recorded.
void loadedWrite(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Gives the transcript form: one marshalled message per line, each ended by a line feed.
std::string loadedLines(const std::vector<Message>& msgs) {
  std::string bytes;
  for (const Message& m : msgs) bytes += provider::MarshalMessage(m) + "\n";
  return bytes;
}

// One event-log record as the log holds it, line feed included.
std::string loadedRecord(std::string_view type, const std::vector<Message>& msgs,
                         int64_t message_index = 0) {
  // The revision is fixed at 1 for every record built here.
  std::string out = R"({"schema_version":1,"type":")" + std::string(type) + R"(","revision":1)";
  // An index of 0 is left out of the record, so a "replace" record carries none.
  if (message_index > 0) out += R"(,"message_index":)" + std::to_string(message_index);
  out += R"(,"messages":[)";
  for (size_t i = 0; i < msgs.size(); i++) {
    if (i > 0) out += ',';
    out += provider::MarshalMessage(msgs[i]);
  }
  return out + R"(],"created_at":"2024-01-01T00:00:00Z"})" + "\n";
}

class SessionLoadTest : public testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser uses it.
  testsupport::TempDir dir_{"kestovan-load-"};
  const std::string path_ = dir_ / "s.jsonl";
  const std::vector<Message> talk_ = {testutil::Msg("system", "sys"),
                                      testutil::Msg("user", "hello", 1700000000000),
                                      testutil::Msg("assistant", "hi there")};
};

TEST_F(SessionLoadTest, LoadsTheTranscriptWithItsBaseline) {
  loadedWrite(path_, loadedLines(talk_));
  // The id equals the transcript's name without its extension; revision 7 is what the baseline has
  // to pick up.
  loadedWrite(path_ + ".meta", R"({"id":"s","revision":7})");
  auto s = LoadSession(path_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Snapshot().get(), talk_);
  EXPECT_FALSE((*s)->normalizedDirty());
  EXPECT_FALSE((*s)->eventLogDamaged());
  const sessionPersistState b = (*s)->persistedBaseline();
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.path, canonicalSessionSavePath(path_));
  EXPECT_EQ(b.digest, digestSessionMessages(talk_));
  // Holds only if the load changes nothing in the session after recording the baseline.
  EXPECT_EQ(b.version, (*s)->Version());
  EXPECT_EQ(b.revision, 7);
  EXPECT_TRUE(b.revisionKnown);
  EXPECT_FALSE(b.saveVerified) << "a load never confirms a save";

  // No ".meta": revision 0, known.
  std::filesystem::remove(path_ + ".meta");
  s = LoadSession(path_);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->persistedBaseline().revision, 0);
  EXPECT_TRUE((*s)->persistedBaseline().revisionKnown);
}

TEST_F(SessionLoadTest, ReadErrorsAreReturnedUnchanged) {
  auto missing = LoadSession(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  // Keys match exactly and unknown keys are ignored; null or anything but an object is an
  // error, as is a line cut off.
  loadedWrite(path_, R"({"role":"user","Content":"x","extra":1})");
  auto one = LoadSession(path_);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ((*one)->Len(), 1u);
  // The file spells the key "Content" with a capital letter, so it counts as unknown and the text
  // stays empty.
  EXPECT_EQ((*one)->Snapshot()[0].Content, "");
  // The fourth input starts with a valid message: one good line does not save a transcript with a
  // bad one after it. The last input ends inside a string.
  for (std::string_view bad : {"null\n", "[1]\n", "\"text\"\n", "{\"role\":\"user\"}\n7\n",
                               "{\"role\":\"user\",\"content\":\"cut"}) {
    loadedWrite(path_, bad);
    EXPECT_FALSE(LoadSession(path_)) << bad;
  }
}

TEST_F(SessionLoadTest, NormalisedListIsKeptInMemoryOnly) {
  Message legacy = testutil::Msg("user", "U");
  legacy.ProviderContent = "P";
  Message call = testutil::Msg("assistant", "");
  // The arguments stop inside the string, as {"path":"a, and no result message follows the call,
  // so this one message needs two repairs.
  call.ToolCalls = {ToolCall{.ID = "c1", .Name = "read_file", .Arguments = R"({"path":"a)"}};
  const std::vector<Message> raw = {legacy, call};
  const std::string bytes = loadedLines(raw);
  loadedWrite(path_, bytes);

  // The second round must give the same outcome as the first, because the file still holds the old
  // bytes.
  for (int round = 0; round < 2; round++) {
    auto s = LoadSession(path_);
    ASSERT_TRUE(s) << s.error().Message();
    const auto msgs = (*s)->Snapshot();
    // Two stored messages become three: the repair adds a tool result for the unanswered call c1.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].Content, "P");
    EXPECT_EQ(msgs[0].RawContent, "U");
    EXPECT_TRUE(msgs[0].ProviderContent.empty());
    EXPECT_EQ(msgs[1].ToolCalls[0].Arguments, R"({"path":"a"})");
    EXPECT_EQ(msgs[2].Role, "tool");
    EXPECT_EQ(msgs[2].Content, provider::InterruptedToolResult);
    EXPECT_TRUE((*s)->normalizedDirty());
    // The raw messages are the list before both the repair and the conversion.
    EXPECT_EQ((*s)->rawMessages().get(), raw);
    EXPECT_EQ((*s)->persistedBaseline().digest, digestSessionMessages(msgs.get()))
        << "the baseline describes the list in memory";
    EXPECT_EQ(loadedText(path_), bytes) << "loading never writes the transcript";
  }
}

TEST_F(SessionLoadTest, ReplaysTheEventLogAndReportsATornTail) {
  loadedWrite(path_, loadedLines({talk_[0]}));  // stale: the log holds the content
  const Message more = testutil::Msg("user", "more");
  // The "replace" record gives messages 0 to 2, so the append starts at index 3. The last record,
  // for index 4, breaks off in the middle of a message and has no line feed.
  loadedWrite(store::SessionEventLog(path_),
              loadedRecord("replace", talk_) + loadedRecord("append", {more}, 3) +
                  R"({"schema_version":1,"type":"append","message_index":4,"messages":[{"ro)");
  auto s = LoadSession(path_);
  ASSERT_TRUE(s) << s.error().Message();
  // The four messages of the two whole records are expected; the torn one adds nothing but the
  // damaged flag.
  std::vector<Message> want = talk_;
  want.push_back(more);
  EXPECT_EQ((*s)->Snapshot().get(), want);
  EXPECT_TRUE((*s)->eventLogDamaged());
  EXPECT_FALSE((*s)->normalizedDirty());
  EXPECT_EQ((*s)->persistedBaseline().digest, digestSessionMessages(want));

  loadedWrite(store::SessionEventLog(path_),
              R"({"schema_version":2,"type":"replace","messages":[]})"
              "\n");
  EXPECT_FALSE(LoadSession(path_)) << "a log of a newer schema fails the load";
}

TEST_F(SessionLoadTest, UnreadableMetaLeavesTheRevisionUnknown) {
  loadedWrite(path_, loadedLines(talk_));
  loadedWrite(path_ + ".meta", "{broken");
  base::FakeClock clock;
  // Drive the metadata retries (20, 50 and 100 ms) on the fake clock.
  std::jthread retries([&clock](std::stop_token stop) {
    for (int i = 0; i < 3 && !stop.stop_requested(); i++) {
      if (!clock.BlockUntilWaiters(1)) return;
      // Each step is as long as the longest pause, so one advance ends whichever of the three
      // pauses is running.
      clock.Advance(std::chrono::milliseconds(100));
    }
  });
  auto s = LoadSession(path_, {}, clock);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Snapshot().get(), talk_);
  const sessionPersistState b = (*s)->persistedBaseline();
  EXPECT_TRUE(b.ok);
  // The messages load all the same: a broken ".meta" costs only the knowledge of the revision.
  EXPECT_FALSE(b.revisionKnown);
  EXPECT_EQ(b.revision, 0);
  EXPECT_EQ(b.digest, digestSessionMessages(talk_));
}

TEST_F(SessionLoadTest, TakesThePerPathMutexButNotTheFileLock) {
  loadedWrite(path_, loadedLines(talk_));
  {
    // The ".lock" file lock of a save does not hold up a load.
    auto file_lock = lockSessionFile(base::Background(), path_);
    ASSERT_TRUE(file_lock) << file_lock.error().Message();
    auto s = LoadSession(path_);
    EXPECT_TRUE(s) << s.error().Message();
  }
  // The per-path mutex does, under any spelling of the path.
  base::Releaser held = lockSessionSavePath(path_);
  std::filesystem::create_directory(dir_ / "sub");
  // The folder "sub" must exist for this spelling to resolve to the same file.
  const std::string other_spelling = dir_.path() + "/./sub/../s.jsonl";
  auto load = std::async(std::launch::async, [&] { return LoadSession(other_spelling); });
  // A timeout means the load is still waiting; without the mutex this small transcript would
  // normally be read well within 50 ms.
  EXPECT_EQ(load.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait for a load that cannot go on.
  held.Release();
  auto s = load.get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->persistedBaseline().path, canonicalSessionSavePath(path_));
}

TEST_F(SessionLoadTest, SavedSessionsLoadBack) {
  Session saved;
  saved.Replace(talk_);
  // An Error that converts to true is a failure, so ASSERT_FALSE checks that the save succeeded.
  ASSERT_FALSE(Save(saved, path_));
  saved.Add(testutil::Msg("user", "and more"));
  ASSERT_FALSE(SaveSnapshot(saved, path_));  // an appended log record
  auto s = LoadSession(path_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Snapshot().get(), saved.Snapshot().get());
  EXPECT_FALSE((*s)->normalizedDirty());
  auto meta = LoadBranchMeta(path_);
  ASSERT_TRUE(meta && *meta);
  // The baseline's revision is compared with the stored record rather than a fixed number, so the
  // test does not depend on how saves count.
  EXPECT_EQ((*s)->persistedBaseline().revision, (*meta)->Revision);
  EXPECT_EQ((*s)->persistedBaseline().digest, saved.persistedBaseline().digest);
}

TEST_F(SessionLoadTest, FirstSaveAfterLoadWritesTheConvertedList) {
  // A transcript of an older version: the first save after loading writes the converted list.
  Message legacy = testutil::Msg("user", "U");
  legacy.ProviderContent = "P";
  const std::string old_path = dir_ / "old.jsonl";
  loadedWrite(old_path, loadedLines({legacy}));
  auto old = LoadSession(old_path);
  ASSERT_TRUE(old);
  // Without this the test would prove little, as there would be no converted list for the save to
  // write.
  ASSERT_TRUE((*old)->normalizedDirty());
  base::Error saved_err = SaveSnapshot(**old, old_path);
  ASSERT_FALSE(saved_err) << saved_err.Message();
  auto again = LoadSession(old_path);
  ASSERT_TRUE(again) << again.error().Message();
  // A clean second load shows that the written list needs neither repair nor conversion again.
  EXPECT_FALSE((*again)->normalizedDirty());
  EXPECT_EQ((*again)->Snapshot().get(), (*old)->Snapshot().get());
}

}  // namespace
}  // namespace kestovan::session
