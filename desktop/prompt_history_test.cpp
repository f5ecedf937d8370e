/*
 * Checks the paging of saved prompts: first the request, cursor and result forms on their own,
 * then App::ScanPromptHistory over session files in the fixture's folder. A folder test writes
 * transcripts, sets their modification times because these decide the order of the sessions, makes
 * one session active, and scans. Each page's OlderCursor goes into the next request to read on.
 * The app keeps its tape between scans, so a file changed after its prompts were read shows the
 * change only after invalidatePromptHistoryCache.
 */
#include "desktop/prompt_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "control/compose.h"
#include "desktop/display_sidecars.h"
#include "desktop/session_folder_test.h"
#include "desktop/tab.h"
#include "session/eventlog.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// A fixed base makes the expected times exact. Transcript times and At are both in milliseconds,
// so offsets added to it can be compared directly.
constexpr int64_t kBase = 1'700'000'000'000;  // Unix ms

TEST(PromptHistoryRequest, JsonOrLegacyText) {
  struct Case {
    std::string text;
    promptHistoryRequest want;
  };
  // Blank text gives the defaults. An object whose known fields all decode is a request: key case
  // does not matter, null leaves the field unset and unknown keys are ignored. Other text becomes,
  // trimmed and whole, the nonce of a legacy request, and so does an object with one field of the
  // wrong type: {"limit":"5"} gives that very text as the nonce and a limit of 0.
  const Case cases[] = {
      {"", {}},
      {" \n ", {}},
      {R"( {"nonce":"n1","cursor":"c1","limit":5,"other":true} )",
       {.Nonce = "n1", .Cursor = "c1", .Limit = 5}},
      {R"({"LIMIT":7,"cursor":null})", {.Limit = 7}},
      {R"({"limit":"5"})", {.Nonce = R"({"limit":"5"})", .legacy = true}},
      {R"({"limit":2.5})", {.Nonce = R"({"limit":2.5})", .legacy = true}},
      {"{bad", {.Nonce = "{bad", .legacy = true}},
      {" 1700000000000000000 ", {.Nonce = "1700000000000000000", .legacy = true}},
  };
  for (const Case& c : cases) {
    const promptHistoryRequest got = parsePromptHistoryRequest(c.text);
    EXPECT_EQ(got.Nonce, c.want.Nonce) << c.text;
    EXPECT_EQ(got.Cursor, c.want.Cursor) << c.text;
    EXPECT_EQ(got.Limit, c.want.Limit) << c.text;
    EXPECT_EQ(got.legacy, c.want.legacy) << c.text;
  }
}

TEST(PromptHistoryCursor, CompactJsonInUnpaddedBase64URL) {
  const std::string text = encodePromptHistoryCursor({.Nonce = "17", .Session = 2, .Offset = 30});
  // The expected text is built from literal JSON, which pins the short key names and their order
  // as well as the encoding.
  EXPECT_EQ(text, base::Base64RawURLEncode(R"({"n":"17","s":2,"o":30})"));
  auto back = decodePromptHistoryCursor(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Nonce, "17");
  EXPECT_EQ(back->Session, 2);
  EXPECT_EQ(back->Offset, 30);
  // Each text fails at a different step. The padded one holds ten bytes, which standard Base64
  // turns into 16 characters ending in "==", and the unpadded form does not accept those. "[1]" is
  // JSON but no object, "s" holds a string where a number belongs, and "{" is not complete JSON.
  for (const std::string& bad :
       {std::string(""), std::string("  "), std::string("!!"), base::Base64Encode(R"({"n":"12"})"),
        base::Base64RawURLEncode("[1]"), base::Base64RawURLEncode(R"({"s":"x"})"),
        base::Base64RawURLEncode("{")}) {
    EXPECT_FALSE(decodePromptHistoryCursor(bad)) << bad;
  }
}

TEST(PromptHistoryResultJson, EntriesAreNeverNull) {
  // An empty page writes an empty array, and the olderCursor key is left out rather than written
  // as an empty string. hasOlder is written in both cases.
  EXPECT_EQ(base::CompactJson(ToJson(PromptHistoryResult{.Nonce = "9"})),
            R"({"entries":[],"nonce":"9","hasOlder":false})");
  PromptHistoryResult r{
      .Entries = {{.Text = "hi", .At = 5, .SessionPath = "/s/a.jsonl", .Turn = 1}},
      .Nonce = "9",
      .OlderCursor = "abc",
      .HasOlder = true};
  EXPECT_EQ(base::CompactJson(ToJson(r)),
            R"({"entries":[{"text":"hi","at":5,"sessionPath":"/s/a.jsonl","turn":1}],)"
            R"("nonce":"9","olderCursor":"abc","hasOlder":true})");
}

class PromptHistoryTest : public testing::SessionFolderAppTest {
 protected:
  // A transcript of user prompts, each at kBase + its given offset in ms; its modification time
  // (the listing's activity) at kBase + activity seconds.
  std::string WritePrompts(const std::string& name,
                           const std::vector<std::pair<std::string, int>>& prompts, int activity) {
    const std::string path = dir_ + "/" + name;
    {
      // The inner block closes the stream before the time is set. Left open, it would flush its
      // buffer later and move the modification time to the present.
      std::ofstream out(path);
      for (const auto& [text, at] : prompts) {
        // An assistant reply follows each prompt, so the tests also show that replies give no
        // entry and take no turn number.
        out << base::CompactJson(
                   base::Json{{"role", "user"}, {"content", text}, {"ts", kBase + at}})
            << "\n"
            << R"({"role":"assistant","content":"ok"})"
            << "\n";
      }
    }
    SetActivity(path, activity);
    return path;
  }
  // Takes seconds, while the prompt offsets are milliseconds. The file clock may count from
  // another epoch than the system clock, hence the conversion.
  void SetActivity(const std::string& path, int seconds) {
    fs::last_write_time(path,
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
                            std::chrono::milliseconds(kBase) + std::chrono::seconds(seconds))));
  }
  void MakeActive(const std::string& path) { AddTab(path, true); }
  // A failed scan is recorded as a test failure and answered with an empty page, so the test can
  // go on. The error is read just when the check fails, since gtest evaluates the streamed message
  // only then.
  PromptHistoryResult Scan(const std::string& request) {
    auto r = app_->ScanPromptHistory(request);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PromptHistoryResult{};
  }
  // The cursor key is left out for a first page, which starts at the newest prompt.
  static std::string Page(int64_t limit, const std::string& cursor = "") {
    base::Json j{{"limit", limit}};
    if (!cursor.empty()) j["cursor"] = cursor;
    return base::CompactJson(j);
  }
  static std::vector<std::string> Texts(const PromptHistoryResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Entries) out.push_back(e.Text);
    return out;
  }
};

TEST_F(PromptHistoryTest, PagesRunNewestFirstWithTheActiveSessionFirst) {
  // By activity the order is new (30), cur (20), old (10). Being active moves cur to the front, so
  // the cursors below count cur as session 0, new as 1 and old as 2.
  const std::string cur = WritePrompts("cur.jsonl", {{"c0", 100}, {"c1", 200}}, 20);
  const std::string fresh = WritePrompts("new.jsonl", {{"n0", 300}, {"n1", 400}, {"n2", 500}}, 30);
  const std::string old = WritePrompts("old.jsonl", {{"o0", 50}}, 10);
  MakeActive(cur);

  // A page that ends with its session points at the next session's start.
  PromptHistoryResult p1 = Scan(Page(2));
  EXPECT_EQ(Texts(p1), (std::vector<std::string>{"c1", "c0"}));
  EXPECT_EQ(p1.Entries[0].At, kBase + 200);
  // Turn counts in file order from 0, so the newest prompt of a session has its highest turn.
  EXPECT_EQ(p1.Entries[0].Turn, 1);
  EXPECT_EQ(p1.Entries[0].SessionPath, cur);
  ASSERT_TRUE(p1.HasOlder);
  auto c1 = decodePromptHistoryCursor(p1.OlderCursor);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->Nonce, p1.Nonce);
  EXPECT_EQ(c1->Session, 1);
  EXPECT_EQ(c1->Offset, 0);

  PromptHistoryResult p2 = Scan(Page(2, p1.OlderCursor));
  EXPECT_EQ(Texts(p2), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(p2.Nonce, p1.Nonce);
  auto c2 = decodePromptHistoryCursor(p2.OlderCursor);
  ASSERT_TRUE(c2);
  // The page took two of the three prompts of new, so the cursor stays on session 1 and names
  // offset 2, where n0 waits.
  EXPECT_EQ(c2->Session, 1);
  EXPECT_EQ(c2->Offset, 2);

  // Across the session boundary; the last session used up leaves nothing older.
  PromptHistoryResult p3 = Scan(Page(2, p2.OlderCursor));
  EXPECT_EQ(Texts(p3), (std::vector<std::string>{"n0", "o0"}));
  EXPECT_EQ(p3.Entries[1].SessionPath, old);
  // n0 uses up session 1 and o0 fills the page from session 2. As o0 was the last prompt there,
  // the position moves on to 3, past the three sessions, and no cursor is given.
  EXPECT_FALSE(p3.HasOlder);
  EXPECT_EQ(p3.OlderCursor, "");

  EXPECT_EQ(p2.Entries[0].SessionPath, fresh);
}

TEST_F(PromptHistoryTest, PageSizesAreCapped) {
  std::vector<std::pair<std::string, int>> many;
  // 260 prompts are more than the largest page of 200, so each case below must leave something
  // older.
  for (int i = 0; i < 260; ++i) many.emplace_back("p" + std::to_string(i), i);
  const std::string path = WritePrompts("many.jsonl", many, 1);
  MakeActive(path);
  struct Case {
    std::string request;
    size_t want;
  };
  // 500 is cut to the cap of 200. Zero, a negative limit and an empty request give the default of
  // 50, and 7 is taken as it is.
  const Case cases[] = {{Page(500), 200}, {Page(0), 50}, {Page(-3), 50}, {"", 50}, {Page(7), 7}};
  for (const Case& c : cases) {
    PromptHistoryResult r = Scan(c.request);
    EXPECT_EQ(r.Entries.size(), c.want) << c.request;
    EXPECT_TRUE(r.HasOlder) << c.request;
    EXPECT_FALSE(r.OlderCursor.empty()) << c.request;
    ASSERT_FALSE(r.Entries.empty());
    // None of the requests carries a cursor, so each one starts again at the prompt with the
    // latest time.
    EXPECT_EQ(r.Entries.front().Text, "p259") << c.request;
  }
}

TEST_F(PromptHistoryTest, NoncesTellRebuiltTapes) {
  const std::string path = WritePrompts("a.jsonl", {{"a0", 1}, {"a1", 2}, {"a2", 3}}, 1);
  MakeActive(path);
  PromptHistoryResult first = Scan(Page(1));
  ASSERT_FALSE(first.Nonce.empty());

  // The legacy form: the current nonce is answered with nothing new, any other text with the
  // newest page.
  PromptHistoryResult same = Scan(first.Nonce);
  EXPECT_TRUE(same.Entries.empty());
  EXPECT_EQ(same.Nonce, first.Nonce);
  EXPECT_FALSE(same.HasOlder);
  EXPECT_EQ(same.OlderCursor, "");
  // Legacy text that is not the tape's nonce gets a page of the default size, here all three
  // prompts. The tape itself is not rebuilt, hence the unchanged nonce.
  PromptHistoryResult other = Scan("123");
  EXPECT_EQ(Texts(other), (std::vector<std::string>{"a2", "a1", "a0"}));
  EXPECT_EQ(other.Nonce, first.Nonce);

  // A prompt added while the tape is cached shows only after a rebuild; the old cursor then
  // starts over at the newest page.
  std::ofstream(path, std::ios::app)
      << R"({"role":"user","content":"a3","ts":)" << kBase + 4 << "}\n";
  // The first scan has already read this session into the tape, so offset 1 still means a1. Had
  // the file been read again, a3 would be at offset 0 and a2 at 1.
  EXPECT_EQ(Texts(Scan(Page(1, first.OlderCursor))), std::vector<std::string>{"a1"});
  app_->invalidatePromptHistoryCache();
  PromptHistoryResult rebuilt = Scan(Page(1, first.OlderCursor));
  // The cursor carries the old nonce, so its offset is ignored and reading starts at session 0,
  // offset 0.
  EXPECT_NE(rebuilt.Nonce, first.Nonce);
  EXPECT_EQ(Texts(rebuilt), std::vector<std::string>{"a3"});
  EXPECT_EQ(Texts(Scan(Page(1, "not a cursor"))), std::vector<std::string>{"a3"});
}

TEST_F(PromptHistoryTest, WhatCountsAsAPrompt) {
  const std::string path = dir_ + "/a.jsonl";
  {
    std::ofstream out(path);
    // Four of these lines give a prompt: "first", "typed", "stored raw" and "no time". A record
    // may name its kind under "kind" or "type", and the role is trimmed before it is compared. The
    // last line lacks its closing brace, which ends the reading there but keeps the prompts before
    // it.
    out << R"({"role":"user","content":"  first  ","ts":)" << kBase + 1 << "}\n"
        << R"({"role":"assistant","content":"answer","ts":)" << kBase + 2 << "}\n"
        << base::CompactJson(base::Json{{"role", "user"},
                                        {"content", std::string(control::kPlanApprovedInstruction)},
                                        {"ts", kBase + 3}})
        << "\n"
        << R"({"role":"user","content":"   ","ts":)" << kBase + 4 << "}\n"
        << R"({"kind":"user.message","text":"typed","ts":)" << kBase + 5 << "}\n"
        << R"({"type":"user.message","text":"stored raw","ts":)" << kBase + 6 << "}\n"
        << R"({"role":" user ","content":"no time"})"
        << "\n"
        << R"({"role":"user","content":"after the damage")";  // corrupt last line
  }
  SetActivity(path, 7);  // no metadata: the fallback time is the file's modification time
  // Recorded before the first scan because a tape loads the display texts once, when it is built.
  ASSERT_FALSE(recordSessionDisplay(dir_, path, "stored raw", "shown text"));
  MakeActive(path);

  PromptHistoryResult r = Scan("");
  ASSERT_EQ(r.Entries.size(), 4u);
  // The time-less prompt takes the file time (later than the others); the synthetic and blank
  // prompts take no turn.
  EXPECT_EQ(r.Entries[0].Text, "no time");
  // Seven seconds of activity are 7000 ms.
  EXPECT_EQ(r.Entries[0].At, kBase + 7000);
  // Accepted prompts are numbered in file order: first 0, typed 1, shown text 2, no time 3.
  // Sorting by time afterwards does not renumber them.
  EXPECT_EQ(r.Entries[0].Turn, 3);
  EXPECT_EQ(r.Entries[1].Text, "shown text");
  EXPECT_EQ(r.Entries[1].Turn, 2);
  EXPECT_EQ(r.Entries[2].Text, "typed");
  EXPECT_EQ(r.Entries[3].Text, "first");
  EXPECT_EQ(r.Entries[3].At, kBase + 1);
  EXPECT_EQ(r.Entries[3].Turn, 0);
  EXPECT_FALSE(r.HasOlder);
}

TEST_F(PromptHistoryTest, TheEventLogWinsOverTheTranscript) {
  const std::string path = WritePrompts("a.jsonl", {{"from transcript", 1}}, 1);
  session::sessionEventRecord rec;
  rec.Type = "append";
  rec.Messages = {provider::Message{.Role = "user", .Content = "from log"},
                  provider::Message{.Role = "assistant", .Content = "ok"}};
  // The messages carry no time of their own here, so the prompt is expected at the time of the
  // event.
  rec.CreatedAt = base::Time(std::chrono::milliseconds(kBase + 42));
  ASSERT_FALSE(session::appendSessionEvent(path, true, rec));
  MakeActive(path);
  PromptHistoryResult r = Scan("");
  // One entry, not two: with a log that is not empty the transcript is not read at all, so the two
  // sources are never mixed.
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0].Text, "from log");
  EXPECT_EQ(r.Entries[0].At, kBase + 42);
}

TEST_F(PromptHistoryTest, SessionsThatCannotBeReadGiveNoPrompts) {
  // The activities put the sessions in the order a, gone, b, so the vanished file lies between two
  // readable ones.
  const std::string a = WritePrompts("a.jsonl", {{"a0", 1}}, 3);
  const std::string gone = WritePrompts("gone.jsonl", {{"g0", 2}}, 2);
  const std::string b = WritePrompts("b.jsonl", {{"b0", 3}}, 1);
  MakeActive(a);
  PromptHistoryResult p1 = Scan(Page(1));
  EXPECT_EQ(Texts(p1), std::vector<std::string>{"a0"});
  fs::remove(gone);  // after the tape was built
  // The first page ended with session a, so gone had been listed but not yet read. Its file is
  // missing by now, which counts as no prompts, and the page goes on to b0.
  EXPECT_EQ(Texts(Scan(Page(5, p1.OlderCursor))), std::vector<std::string>{"b0"});
  (void)b;

  // A folder that is gone lists nothing.
  fs::remove_all(dir_);
  // Without this the cached tape would still answer with the prompts it has kept, although the
  // folder is gone.
  app_->invalidatePromptHistoryCache();
  PromptHistoryResult none = Scan("");
  EXPECT_TRUE(none.Entries.empty());
  EXPECT_FALSE(none.HasOlder);
}

// Scans from several threads while the tape is dropped again and again: every page is read
// through one tape (its cursor carries that tape's nonce) and holds the newest prompts of it.
TEST_F(PromptHistoryTest, ConcurrentScansAndInvalidations) {
  const std::string a = WritePrompts("a.jsonl", {{"a0", 1}, {"a1", 2}, {"a2", 3}}, 2);
  WritePrompts("b.jsonl", {{"b0", 4}, {"b1", 5}}, 1);
  MakeActive(a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // One of the four threads drops the tape, on its even rounds: ten times in all.
        if (t == 0 && i % 2 == 0) app_->invalidatePromptHistoryCache();
        auto first = app_->ScanPromptHistory(Page(2));
        ASSERT_TRUE(first);
        // The files do not change, so the first page is the same whichever tape answers.
        ASSERT_EQ(Texts(*first), (std::vector<std::string>{"a2", "a1"}));
        auto cursor = decodePromptHistoryCursor(first->OlderCursor);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(cursor->Nonce, first->Nonce);
        // The tape may be dropped between the two scans, so both outcomes are right. On the same
        // tape the cursor names session 0, offset 2: a0 is left there and b1, the newest of the
        // next session, fills the page.
        auto next = app_->ScanPromptHistory(Page(2, first->OlderCursor));
        ASSERT_TRUE(next);
        // The same tape goes on where the page ended; a rebuilt one starts over.
        const std::vector<std::string> want = next->Nonce == first->Nonce
                                                  ? std::vector<std::string>{"a0", "b1"}
                                                  : std::vector<std::string>{"a2", "a1"};
        EXPECT_EQ(Texts(*next), want);
      }
    });
  }
  // The threads use the fixture and locals by reference, so they must end before the test body
  // does.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kestovan::desktop
