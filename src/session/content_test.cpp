/*
 * Exercises LoadSessionUserMessages and SessionsShareContent on session files written to a
 * temporary directory. A test builds transcript lines from messages, writes them to disk, then
 * puts an event log next to the transcript, through appendSessionEvent or as raw text, and checks
 * which of the two sources answers. The functions part ways on a log of a newer schema: the first
 * falls back to the transcript, the second returns an error.
 */
#include "session/content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/eventlog.h"
#include "session/session_testing.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

using testutil::Msg;

// A write that succeeds yields an empty Error, hence ASSERT_FALSE. A fatal assertion leaves only
// this helper, so the calling test runs on after a failed write.
void writeFile(const std::string& path, const std::string& data) {
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, data, 0600));
}

// The transcript lines of msgs.
std::string transcriptOf(const std::vector<provider::Message>& msgs) {
  std::string text;
  for (const auto& m : msgs) text += provider::MarshalMessage(m) + "\n";
  return text;
}

// A log whose first record was written by a newer build.
constexpr std::string_view kNewerLog = "{\"schema_version\":9,\"type\":\"replace\"}\n";

TEST(SessionContent, UserMessageTimesFromTheEventLog) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  // Transcript only: the messages' own times.
  const base::Time own(std::chrono::milliseconds(1'700'000'123'000));
  const std::vector<provider::Message> msgs = {
      Msg("user", "first", 1'700'000'123'000),
      Msg("assistant", "answer"),
      Msg("user", "second"),
  };
  writeFile(path, transcriptOf(msgs));
  auto got = LoadSessionUserMessages(path);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text, "first");
  EXPECT_EQ((*got)[0].At, own);
  // The second message carries no time of its own and comes back with the zero time, not with its
  // neighbour's.
  EXPECT_EQ((*got)[1].At, base::Time{});

  // A log: a replace sets the first two (no log time), an append adds the third at its time.
  const base::Time appended(std::chrono::seconds(1'710'000'000));
  sessionEventRecord replace;
  replace.Type = "replace";
  // The replace leaves out "first", so the log holds "answer" and "second" at indexes 0 and 1, and
  // the append has to start at index 2.
  replace.Messages = {msgs[1], msgs[2]};
  replace.CreatedAt = base::Time(std::chrono::seconds(1'705'000'000));
  sessionEventRecord append;
  append.Type = "append";
  append.MessageIndex = 2;
  append.Messages = {Msg("user", "third")};
  append.CreatedAt = appended;
  ASSERT_FALSE(appendSessionEvent(path, false, replace));
  ASSERT_FALSE(appendSessionEvent(path, false, append));
  got = LoadSessionUserMessages(path);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text, "second");
  // This message came from the replace record, whose CreatedAt tells when the list was rewritten,
  // not when the message was sent; it is therefore not reported.
  EXPECT_EQ((*got)[0].At, base::Time{});
  EXPECT_EQ((*got)[1].Text, "third");
  EXPECT_EQ((*got)[1].At, appended);

  // A log of a newer schema: the transcript again.
  writeFile(store::SessionEventLog(path), std::string(kNewerLog));
  got = LoadSessionUserMessages(path);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text, "first");

  // A transcript that does not decode is an error.
  writeFile(path, "[1]\n");
  // The newer log from the step above is still on disk, so the load gets to the transcript, where
  // an array is not a message.
  EXPECT_FALSE(LoadSessionUserMessages(path));
}

TEST(SessionContent, SharedContentIgnoresCreationTimesOnly) {
  testsupport::TempDir tmp;
  const std::string a = tmp / "a.jsonl", b = tmp / "b.jsonl";
  writeFile(a, transcriptOf({Msg("user", "fix the bug", 1'700'000'000'000),
                             Msg("assistant", "done", 1'700'000'001'000)}));
  // Same roles and texts as a, but one time differs and the other is absent.
  writeFile(
      b, transcriptOf({Msg("user", "fix the bug", 1'800'000'000'000), Msg("assistant", "done")}));
  auto shared = SessionsShareContent(a, b);
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_TRUE(*shared);

  // Only the capital in "Done" separates the texts now: the comparison is case-sensitive.
  writeFile(b, transcriptOf({Msg("user", "fix the bug"), Msg("assistant", "Done")}));
  shared = SessionsShareContent(a, b);
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_FALSE(*shared);

  // A usable log speaks for its session: b's log replaces its differing transcript.
  sessionEventRecord replace;
  replace.Type = "replace";
  replace.Messages = {Msg("user", "fix the bug"), Msg("assistant", "done")};
  ASSERT_FALSE(appendSessionEvent(b, false, replace));
  // The transcript of b still says "Done", so a true result can only come from its log.
  shared = SessionsShareContent(a, b);
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_TRUE(*shared);
}

TEST(SessionContent, SharedContentFailsOnEitherUnreadableSession) {
  testsupport::TempDir tmp;
  const std::string good = tmp / "good.jsonl", newer = tmp / "newer.jsonl";
  writeFile(good, transcriptOf({Msg("user", "hello")}));
  writeFile(newer, transcriptOf({Msg("user", "hello")}));
  writeFile(store::SessionEventLog(newer), std::string(kNewerLog));

  for (auto [first, second] : {std::pair{good, newer}, std::pair{newer, good}}) {
    auto shared = SessionsShareContent(first, second);
    ASSERT_FALSE(shared);
    // The newer session is named in both orders, so the error has to follow the session that
    // failed, not the argument position.
    EXPECT_EQ(shared.error().Message(),
              "session event log for " + newer + " uses schema 9; this build supports up to 1");
  }
  // The user messages of the same session come from its transcript.
  auto users = LoadSessionUserMessages(newer);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 1u);

  // Neither a transcript nor a log exists at this path; that is an error, not an empty session.
  auto missing = SessionsShareContent(good, tmp / "missing.jsonl");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace kestovan::session
