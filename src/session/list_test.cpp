/*
 * Exercises path naming, preview counting and folder listing, the last against real files in a
 * temporary directory. The helpers write transcripts as one marshalled message per line and then
 * pin modification times, because order and activity are derived from those times. Hand-written
 * ".meta" files show which values override the file times, and a broken one shows the defaults.
 * The back-fill is proved by replacing a transcript after the first listing and getting the same
 * preview again.
 */
#include "session/list.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/error.h"
#include "session/meta.h"
#include "session/session_testing.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

using provider::Message;
using testing::ElementsAre;

// Returns void because the fatal gtest assertions need that. A failure leaves only this helper;
// the calling test goes on.
void listedWrite(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

void listedTranscript(const std::string& path, const std::vector<Message>& msgs) {
  std::string bytes;
  for (const Message& m : msgs) bytes += provider::MarshalMessage(m) + "\n";
  listedWrite(path, bytes);
}

base::Time listedAt(int64_t unix_seconds) { return base::Time(std::chrono::seconds(unix_seconds)); }

// Sets access and modification time alike, to whole seconds. Call it after the last write to the
// file, as a write moves the modification time to the present.
void listedTouch(const std::string& path, int64_t unix_seconds) {
  const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> listedNames(const std::vector<SessionOrderInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(std::filesystem::path(s.Path).filename());
  return out;
}

TEST(NewSessionPathTest, NamesAndStamp) {
  // 2024-01-02 03:04:05 UTC and 7 ns: the fraction keeps its nine digits.
  const base::Time at = listedAt(1704164645) + std::chrono::nanoseconds(7);
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plan", "plan"},      {"a/b\\c:d", "a-b-c-d"},
      {"<>\"|?*", "------"}, {std::string("nul\0x", 5), "nul-x"},
      {"", "session"},       {"   ", "   "},
      {"..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewSessionPath("/s/", c.name, at),
              "/s/20240102-030405.000000007-" + c.want + ".jsonl")
        << c.want;
  }
  // An empty folder adds no leading slash, and time zero still fills each field of the stamp.
  EXPECT_EQ(NewSessionPath("", "x", listedAt(0)), "19700101-000000.000000000-x.jsonl");
  // A later name sorts after an earlier one.
  EXPECT_LT(NewSessionPath("d", "x", at), NewSessionPath("d", "x", at + std::chrono::seconds(1)));
}

TEST(SessionPreviewTest, CountsUserTurnsAndCutsLongPreviews) {
  // Exactly at the limit, so it has to come back uncut. A count in bytes would see 81 and cut it.
  const std::string eighty = std::string(79, 'a') + "\u00e9";  // 80 code points, 81 bytes
  // 76 + 1 + 4 = 81 code points, one over the limit. The 77th is the three-byte character, so the
  // cut falls at byte 79, right after it, and would split it if bytes were counted.
  const std::string eighty_one = std::string(76, 'b') + "\u4e2d" + "cccc";
  const std::vector<Message> msgs = {
      testutil::Msg("system", "sys"),
      testutil::Msg("user", eighty_one),
      testutil::Msg("assistant", "a"),
      testutil::Msg("user", "second"),
  };
  SessionPreviewText p = SessionPreviewFromMessages(msgs);
  EXPECT_EQ(p.Turns, 2);
  EXPECT_EQ(p.Preview, std::string(76, 'b') + "\u4e2d" + "\u2026");
  EXPECT_EQ(SessionPreviewFromMessages(std::vector<Message>{testutil::Msg("user", eighty)}),
            (SessionPreviewText{eighty, 1}));
  EXPECT_EQ(SessionPreviewFromMessages(std::vector<Message>{}), SessionPreviewText{});

  // The host's rules decide what counts: here host-written turns start with "Host:".
  UserTextRules rules;
  // Reads the typed words from RawContent when present, so the preview below is "fix it" without
  // the block line in front of it.
  rules.messageText = [](const Message& m) {
    return m.RawContent.empty() ? m.Content : m.RawContent;
  };
  rules.isUserAuthoredTurn = [](std::string_view t) { return !t.starts_with("Host:"); };
  Message typed = testutil::Msg("user", "<block>\nfix it");
  typed.RawContent = "fix it";
  // The host turn comes first on purpose: the preview must be that of the first counted turn, not
  // of the first user message.
  const std::vector<Message> ruled = {testutil::Msg("user", "Host: continue"), typed,
                                      testutil::Msg("user", "Host: again")};
  EXPECT_EQ(SessionPreviewFromMessages(ruled, rules), (SessionPreviewText{"fix it", 1}));
}

// gtest builds a new fixture object for each test, so every test works in its own directory.
class SessionListTest : public testing::Test {
 protected:
  testsupport::TempDir dir_{"kestovan-list-"};
};

TEST_F(SessionListTest, OrderAndVisibility) {
  const std::vector<Message> one = {testutil::Msg("user", "hi")};
  // All files get the same content and time, so only name and cleanup state can decide which are
  // listed. Three should survive: a, b and c.
  for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl", "x.events.jsonl", "x.conflicts.jsonl",
                           "x.guardian.jsonl", "gone.jsonl", "notes.txt"}) {
    listedTranscript(dir_ / name, one);
    listedTouch(dir_ / name, 1'700'000'000);
  }
  // Carries a transcript's name but is a directory, which the listing has to leave out.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "folder.jsonl"));
  listedWrite(store::SessionCleanupPending(dir_ / "gone.jsonl"), "1700000000000");
  // c is the newest by its transcript; a's ".meta" places it later still, although its
  // transcript is older than c's.
  listedTouch(dir_ / "c.jsonl", 1'700'000'500);
  listedWrite(dir_ / "a.jsonl.meta", R"({"id":"a","created_at":"2023-11-14T22:00:00Z",
    "updated_at":"2023-11-14T23:00:00.5Z","scope":"project","workspace_root":"/w",
    "custom_title":"Mine","recovered":true,"parent_id":"p","turns":4,"preview":"hey",
    "schema_version":1})");

  auto list = ListSessionOrder(dir_.path());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(listedNames(*list), ElementsAre("a.jsonl", "c.jsonl", "b.jsonl"));

  const SessionOrderInfo& a = (*list)[0];
  EXPECT_EQ(a.Path, dir_ / "a.jsonl");
  EXPECT_EQ(a.CreatedAt, listedAt(1699999200));
  // 23:00:00.5 is 2800.5 s after the files' 22:13:20, so the half second from ".meta" must survive
  // parsing.
  EXPECT_EQ(a.LastActivityAt, listedAt(1700002800) + std::chrono::milliseconds(500));
  EXPECT_EQ(a.ModTime, a.LastActivityAt);
  EXPECT_EQ(a.Scope, "project");
  EXPECT_EQ(a.WorkspaceRoot, "/w");
  EXPECT_EQ(a.CustomTitle, "Mine");
  EXPECT_TRUE(a.Recovered);
  EXPECT_EQ(a.ParentID, "p");
  EXPECT_EQ(a.Turns, 4);
  EXPECT_EQ(a.Preview, "hey");
  EXPECT_EQ(a.SchemaVersion, 1);

  // Without ".meta": file times and the defaults.
  const SessionOrderInfo& b = (*list)[2];
  EXPECT_EQ(b.CreatedAt, listedAt(1'700'000'000));
  EXPECT_EQ(b.LastActivityAt, listedAt(1'700'000'000));
  EXPECT_EQ(b.Scope, "global");
  EXPECT_EQ(b.SchemaVersion, 0);

  // Equal activity: by path.
  listedTouch(dir_ / "c.jsonl", 1'700'000'000);
  ASSERT_TRUE(std::filesystem::remove(dir_ / "a.jsonl.meta"));
  // Replaces the list that a and b refer into, so neither may be used from here on.
  list = ListSessionOrder(dir_.path());
  ASSERT_TRUE(list);
  // With its ".meta" gone, a falls back to its file time. All three are now equal, and only the
  // path decides.
  EXPECT_THAT(listedNames(*list), ElementsAre("a.jsonl", "b.jsonl", "c.jsonl"));
}

TEST_F(SessionListTest, ActivityFollowsTheEventLogAndSurvivesABrokenMeta) {
  listedTranscript(dir_ / "s.jsonl", {testutil::Msg("user", "hi")});
  listedTouch(dir_ / "s.jsonl", 1'700'000'000);
  listedWrite(store::SessionEventLog(dir_ / "s.jsonl"), "");
  // The event log is 900 s newer than the transcript: it moves LastActivityAt, while CreatedAt
  // stays with the transcript.
  listedTouch(store::SessionEventLog(dir_ / "s.jsonl"), 1'700'000'900);
  listedWrite(dir_ / "s.jsonl.meta", "{not json");
  auto list = ListSessionOrder(dir_.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].CreatedAt, listedAt(1'700'000'000));
  EXPECT_EQ((*list)[0].LastActivityAt, listedAt(1'700'000'900));
  EXPECT_EQ((*list)[0].Scope, "global");
}

TEST_F(SessionListTest, FolderErrors) {
  // A folder that does not exist is an empty result, not an error, in both listings.
  auto missing = ListSessionOrder(dir_ / "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto sessions = ListSessions(dir_ / "none");
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());

  listedWrite(dir_ / "file", "x");
  auto not_folder = ListSessionOrder(dir_ / "file");
  ASSERT_FALSE(not_folder);
  // Opening a plain file as a folder fails with ENOTDIR, which the error must still carry; only
  // ENOENT is turned into an empty list.
  EXPECT_EQ(base::ErrnoOf(not_folder.error()), ENOTDIR);
  EXPECT_FALSE(ListSessions(dir_ / "file"));
}

TEST_F(SessionListTest, ListSessionsFillsMetaOnceAndDropsEmptySessions) {
  listedTranscript(dir_ / "talk.jsonl",
                   {testutil::Msg("system", "sys"), testutil::Msg("user", "first words"),
                    testutil::Msg("assistant", "ok"), testutil::Msg("user", "more")});
  listedTranscript(dir_ / "empty.jsonl", {testutil::Msg("system", "sys")});
  listedTouch(dir_ / "talk.jsonl", 1'700'000'000);
  // The session without user turns is the newer one, so its absence from ListSessions cannot come
  // from the order.
  listedTouch(dir_ / "empty.jsonl", 1'700'000'100);

  auto sessions = ListSessions(dir_.path());
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Path, dir_ / "talk.jsonl");
  EXPECT_EQ((*sessions)[0].Preview, "first words");
  EXPECT_EQ((*sessions)[0].Turns, 2);
  EXPECT_EQ((*sessions)[0].Scope, "global");

  // Both sessions now keep preview and turns in ".meta"; the empty one stays listed in order.
  for (const char* name : {"talk.jsonl", "empty.jsonl"}) {
    auto meta = LoadBranchMeta(dir_ / name);
    ASSERT_TRUE(meta && *meta) << name;
    EXPECT_EQ((*meta)->SchemaVersion, 1) << name;
  }
  auto order = ListSessionOrder(dir_.path());
  ASSERT_TRUE(order);
  // The back-fill has written both ".meta" files by now, and the order must still follow the times
  // set above.
  EXPECT_THAT(listedNames(*order), ElementsAre("empty.jsonl", "talk.jsonl"));

  // Later listings take preview and turns from ".meta", not from the transcript.
  listedWrite(dir_ / "talk.jsonl", "not a transcript any more\n");
  sessions = ListSessions(dir_.path());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Preview, "first words");
  EXPECT_EQ((*sessions)[0].Turns, 2);
}

TEST_F(SessionListTest, PreviewOfAnUnreadableTranscriptIsEmpty) {
  EXPECT_EQ(SessionPreview(dir_ / "none.jsonl"), SessionPreviewText{});
  // The JSON stops inside a string and has no final newline, as after an interrupted write. The
  // result is the same empty value as for a missing file.
  listedWrite(dir_ / "torn.jsonl", "{\"role\":\"user\",\"content\":\"cut");
  EXPECT_EQ(SessionPreview(dir_ / "torn.jsonl"), SessionPreviewText{});
  listedTranscript(dir_ / "ok.jsonl", {testutil::Msg("user", "hello")});
  EXPECT_EQ(SessionPreview(dir_ / "ok.jsonl"), (SessionPreviewText{"hello", 1}));
}

}  // namespace
}  // namespace kestovan::session
