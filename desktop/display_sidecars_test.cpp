/*
 * Runs the side file functions against a fresh temporary directory per test and checks the outcome
 * through the readers, the raw file text and the directory listing. A base::Error is true when it
 * holds a failure, so EXPECT_FALSE around a call means that the call succeeded. Damaged input is
 * written straight to the path, past the functions under test, and the lock test starts a second
 * process that holds the lock file. The two files differ in one rule that several tests pin down:
 * an unparsable display file is replaced by the next record, while an unparsable planner file
 * stops recording until a removal or a discarding update deletes it.
 */
#include "desktop/display_sidecars.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/language.h"
#include "agent/subagentrun.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "control/compose.h"
#include "desktop/display_turns.h"
#include "filelock/filelock.h"
#include "session/session_testing.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Takes the lock file args[0] with filelock, reports 'L' (or 'E') and holds it until its input
// ends: the protocol of session::testutil::SessionLockHolder.
KESTOVAN_TEST_CHILD(display_sidecar_hold_lock) {
  if (args.size() != 1) return 2;
  auto held = filelock::Acquire(base::Background(), args[0]);
  const char status = held ? 'L' : 'E';
  // The status byte goes out before held is tested, so the parent also hears 'E' when the lock was
  // not obtained; the exit code is 1 in that case.
  if (::write(1, &status, 1) != 1 || !held) return 1;
  char c;
  // Blocks until the parent closes the pipe or this process is killed. The variable held stays in
  // scope for the whole loop, which is what keeps the lock.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// The names in dir, to see that no temporary file is left behind.
std::set<std::string> namesIn(const std::string& dir) {
  // A set, because directory iteration has no defined order and the tests compare the complete
  // listing.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Supplies the paths below a temporary directory that is new for each test. The "sessions"
// directory itself is not created here: a test can thus tell from its absence that nothing was
// written, and a test that needs it beforehand has to make it.
class DisplaySidecarsTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_ / "sessions"; }
  std::string displayFile() const { return dir() + "/.display.json"; }
  std::string plannerFile() const { return dir() + "/.planner-display.json"; }
  // The transcript need not exist for the recording tests, since just its file name enters the
  // key.
  std::string session(const std::string& name = "a.jsonl") const { return dir() + "/" + name; }

  testsupport::TempDir tmp_;
};

// A smallest valid turn for tests in which the content of the messages does not matter.
const std::vector<HistoryMessage> kPlan = {{.Role = "assistant", .Content = "the plan"}};

// A display text that adds nothing, or a record that lacks a session, user text or messages, is a
// successful no-op and not an error.
TEST_F(DisplaySidecarsTest, RecordsWrittenNothingForNoDifferenceOrNoTarget) {
  struct Case {
    std::string path, stored, display;
  };
  const std::vector<Case> cases = {
      {session(), "fix it", "fix it"},  // equal to the stored content
      {session(), "fix it", " \n\t"},   // blank
      {session(), "fix it", ""},
      {"  ", "fix it", "typed"},  // no session
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(recordSessionDisplay(dir(), c.path, c.stored, c.display)) << c.display;
  }
  // Each of the three calls breaks one condition and keeps the other two valid: blank session
  // path, blank user text, no messages.
  EXPECT_FALSE(recordSessionPlannerDisplay(dir(), " ", "go", kPlan));
  EXPECT_FALSE(recordSessionPlannerDisplay(dir(), session(), " ", kPlan));
  EXPECT_FALSE(recordSessionPlannerDisplay(dir(), session(), "go", {}));
  // The lock files would also lie in this directory, so its absence shows that the calls returned
  // before taking a lock.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DisplaySidecarsTest, DisplayTextsByTranscriptNameLaterWinsLastRemovalDeletes) {
  ASSERT_FALSE(recordSessionDisplay(dir(), session(), "stored", "first"));
  // Keyed by the file name alone, so a path elsewhere names the same session.
  ASSERT_FALSE(recordSessionDisplay(dir(), "/elsewhere/a.jsonl", "stored", " second "));
  ASSERT_FALSE(recordSessionDisplay(dir(), session("b.jsonl"), "other", "shown"));
  // The second record replaced "first" under the same session and message key, and " second " kept
  // its spaces. The record for b.jsonl was added without touching a.jsonl, as each update starts
  // from the stored content.
  EXPECT_EQ(loadSessionDisplays(dir()),
            (sessionDisplayMap{{"a.jsonl", {{base::Sha256Hex("stored"), " second "}}},
                               {"b.jsonl", {{base::Sha256Hex("other"), "shown"}}}}));

  const std::string before = testsupport::FileText(displayFile());
  EXPECT_FALSE(removeSessionDisplayKey(dir(), "c.jsonl"));  // nothing to remove: not rewritten
  EXPECT_FALSE(removeSessionDisplayKey(dir(), "  "));
  EXPECT_FALSE(removeSessionDisplay(dir(), ""));
  EXPECT_EQ(testsupport::FileText(displayFile()), before);

  // Blanks around a key are trimmed before the lookup, so " a.jsonl " removes a.jsonl, whereas the
  // all-blank key above removed nothing.
  EXPECT_FALSE(removeSessionDisplayKey(dir(), " a.jsonl "));
  EXPECT_EQ(loadSessionDisplays(dir()).count("a.jsonl"), 0u);
  EXPECT_FALSE(removeSessionDisplay(dir(), session("b.jsonl")));
  EXPECT_FALSE(fs::exists(displayFile()));
  // The lock file outlives the store it guards. A listing with just this name also shows that no
  // temporary file remained.
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{".display.json.lock"}));
}

TEST_F(DisplaySidecarsTest, UnreadableDisplayFileReadsEmptyAndIsReplacedByTheNextRecord) {
  // The cases are broken syntax, JSON null, a number where a text map holds strings, and an array
  // at the top. In the third, one mistyped value makes the whole store read as empty, so a.jsonl
  // is gone after the next record.
  for (const std::string bad : {"{not json", "null", R"({"a.jsonl": {"k": 5}})", "[]"}) {
    testsupport::WriteFile(displayFile(), bad);
    EXPECT_TRUE(loadSessionDisplays(dir()).empty()) << bad;
    ASSERT_FALSE(recordSessionDisplay(dir(), session("b.jsonl"), "m", "shown"));
    EXPECT_EQ(loadSessionDisplays(dir()),
              (sessionDisplayMap{{"b.jsonl", {{base::Sha256Hex("m"), "shown"}}}}))
        << bad;
  }
}

TEST_F(DisplaySidecarsTest, FilesAreIndentedSortedWithoutFinalNewline) {
  ASSERT_FALSE(saveSessionDisplays(
      dir(), {{"b.jsonl", {{"k2", "x"}, {"k1", "<y>"}}}, {"a.jsonl", {{"k3", "z"}}}}));
  EXPECT_EQ(testsupport::FileText(displayFile()),
            "{\n"
            "  \"a.jsonl\": {\n"
            "    \"k3\": \"z\"\n"
            "  },\n"
            "  \"b.jsonl\": {\n"
            "    \"k1\": \"\\u003cy\\u003e\",\n"
            "    \"k2\": \"x\"\n"
            "  }\n"
            "}");

  // A turn's members and a message's keep their record order; an empty turn writes [].
  ASSERT_FALSE(saveSessionPlannerDisplays(
      dir(), {{"b.jsonl", {{.UserHash = "h1", .Messages = {{.Role = "assistant", .Code = "c"}}}}},
              {"a.jsonl", {{.UserHash = "h2"}}}}));
  // The message keeps its empty "content" but omits its other empty members; "code" appears
  // because it is set.
  EXPECT_EQ(testsupport::FileText(plannerFile()),
            "{\n"
            "  \"a.jsonl\": [\n"
            "    {\n"
            "      \"userHash\": \"h2\",\n"
            "      \"messages\": []\n"
            "    }\n"
            "  ],\n"
            "  \"b.jsonl\": [\n"
            "    {\n"
            "      \"userHash\": \"h1\",\n"
            "      \"messages\": [\n"
            "        {\n"
            "          \"role\": \"assistant\",\n"
            "          \"content\": \"\",\n"
            "          \"code\": \"c\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  // No lock files here: the plain save functions do not take the lock, so a caller that changes an
  // existing store must go through the update functions.
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{".display.json", ".planner-display.json"}));

  EXPECT_FALSE(saveOrRemoveSessionDisplays(dir(), {}));
  EXPECT_FALSE(saveOrRemoveSessionPlannerDisplays(dir(), {}));
  EXPECT_FALSE(saveOrRemoveSessionPlannerDisplays(dir(), {}));  // already gone: no failure
  EXPECT_TRUE(namesIn(dir()).empty());
}

TEST_F(DisplaySidecarsTest, PlannerTurnsKeepOrderAreCopiedAndLastRemovalDeletes) {
  std::vector<HistoryMessage> msgs = kPlan;
  // Nested lists are filled so that the comparison below covers tool calls and citations as well
  // as the flat members.
  msgs[0].ToolCalls = {{.ID = "c1", .Name = "bash", .Summary = "1 lines"}};
  msgs[0].MemoryCitations = {{.ID = "m1", .Source = "project"}};
  ASSERT_FALSE(recordSessionPlannerDisplay(dir(), session(), "go", msgs));
  const std::vector<HistoryMessage> recorded = msgs;
  msgs[0].ToolCalls[0].Summary = "changed";  // the caller's later change stays its own
  ASSERT_FALSE(recordSessionPlannerDisplay(dir(), session(), "go", {{.Role = "notice"}}));
  ASSERT_FALSE(recordSessionPlannerDisplay(dir(), session("b.jsonl"), "other", kPlan));

  auto turns = sessionPlannerDisplayTurns(dir(), "/elsewhere/a.jsonl");
  ASSERT_EQ(turns.size(), 2u);
  // Both turns have the hash of "go" and both survive in recording order. Repeating a user text
  // adds a planner turn, unlike a display text, where the later record replaces the earlier one.
  EXPECT_EQ(turns[0], (plannerDisplayTurn{base::Sha256Hex("go"), recorded}));
  EXPECT_EQ(turns[1], (plannerDisplayTurn{base::Sha256Hex("go"), {{.Role = "notice"}}}));
  EXPECT_TRUE(sessionPlannerDisplayTurns("  ", session()).empty());
  EXPECT_TRUE(sessionPlannerDisplayTurns(dir(), " ").empty());

  EXPECT_FALSE(removeSessionPlannerDisplay(dir(), session()));
  EXPECT_TRUE(sessionPlannerDisplayTurns(dir(), session()).empty());
  EXPECT_EQ(sessionPlannerDisplayTurns(dir(), session("b.jsonl")).size(), 1u);
  EXPECT_FALSE(removeSessionPlannerDisplay(dir(), session("b.jsonl")));
  EXPECT_FALSE(fs::exists(plannerFile()));
}

TEST_F(DisplaySidecarsTest, PlannerTurnsWithoutHashOrMessagesAreDropped) {
  // Blank hash, empty messages, missing messages and a null element are each skipped without
  // making the file corrupt, and the unknown member "extra" does not stop h3 from being read.
  testsupport::WriteFile(plannerFile(), R"({"a.jsonl": [
    {"userHash": "  ", "messages": [{"role": "assistant", "content": "no hash"}]},
    {"userHash": "h1", "messages": []},
    {"userHash": "h2"},
    null,
    {"userHash": "h3", "messages": [{"role": "assistant", "content": "kept"}], "extra": 1}
  ]})");
  auto turns = sessionPlannerDisplayTurns(dir(), session());
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0], (plannerDisplayTurn{"h3", {{.Role = "assistant", .Content = "kept"}}}));
}

TEST_F(DisplaySidecarsTest, CorruptPlannerFileBlocksRecordingUntilRemovalOrPruning) {
  // One case is a syntax error; the others are valid JSON of the wrong shape at different depths:
  // a number as the hash, an object in place of the turn list, and a number as a message's role.
  // Shape errors count as corruption just like syntax errors.
  for (const std::string bad :
       {"{not json", R"({"a.jsonl": [{"userHash": 5}]})", R"({"a.jsonl": {"x": 1}})",
        R"({"a.jsonl": [{"userHash": "h", "messages": [{"role": 1}]}]})"}) {
    testsupport::WriteFile(plannerFile(), bad);
    base::Error err = recordSessionPlannerDisplay(dir(), session(), "go", kPlan);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Message().starts_with("corrupt planner display sidecar: ")) << err.Message();
    EXPECT_TRUE(base::Is(err, errCorruptPlannerDisplaySidecar()));
    // The refused record must leave the bytes as they were, since saving over them would lose the
    // turns of the other sessions. The readers below report an empty store in the meantime.
    EXPECT_EQ(testsupport::FileText(plannerFile()), bad);
    EXPECT_TRUE(loadSessionPlannerDisplays(dir()).empty());
    EXPECT_TRUE(sessionPlannerDisplayTurns(dir(), session()).empty());
  }

  // The removal of a session deletes the corrupt file; so does a pruning pass that changes
  // nothing.
  EXPECT_FALSE(removeSessionPlannerDisplay(dir(), session("other.jsonl")));
  EXPECT_FALSE(fs::exists(plannerFile()));
  testsupport::WriteFile(plannerFile(), "{not json");
  // The mutation reports no change, so nothing is saved; the file disappears because
  // discardCorrupt deletes it before the mutation runs.
  EXPECT_FALSE(updateSessionPlannerDisplays(dir(), true, [](auto&) { return false; }));
  EXPECT_FALSE(fs::exists(plannerFile()));
  // With the corrupt file gone, recording works again from an empty store.
  EXPECT_FALSE(recordSessionPlannerDisplay(dir(), session(), "go", kPlan));
  EXPECT_EQ(sessionPlannerDisplayTurns(dir(), session()).size(), 1u);

  // JSON null is an empty store, not a corrupt one.
  testsupport::WriteFile(plannerFile(), "null");
  auto loaded = loadSessionPlannerDisplaysForUpdate(dir());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(DisplaySidecarsTest, PlannerReadFailureOtherThanCorruptionIsReturnedAndKept) {
  fs::create_directories(plannerFile());  // a folder in the file's place cannot be read
  bool ran = false;
  // The lambda sets ran and returns true in one expression, so ran staying false proves that the
  // mutation was not called. discardCorrupt covers parse failures alone; any other read error is
  // passed on and what lies at the path is left alone.
  base::Error err = updateSessionPlannerDisplays(dir(), true, [&](auto&) { return ran = true; });
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, errCorruptPlannerDisplaySidecar())) << err.Message();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fs::is_directory(plannerFile()));
  EXPECT_TRUE(removeSessionPlannerDisplay(dir(), session()));
}

TEST_F(DisplaySidecarsTest, BlankDirectoryIsRefused) {
  // Returns true, so it would ask for a save if it were run; the updates are expected to refuse
  // the blank directory instead.
  auto never = [](auto&) { return true; };
  base::Error err = updateSessionDisplays(" ", never);
  EXPECT_EQ(err ? err.Message() : "", "display directory is empty");
  err = updateSessionPlannerDisplays("", true, never);
  EXPECT_EQ(err ? err.Message() : "", "planner display directory is empty");
  err = recordSessionDisplay("", session(), "stored", "typed");
  EXPECT_EQ(err ? err.Message() : "", "display directory is empty");
  // Readers have no error to return, so a blank directory gives them an empty store.
  EXPECT_TRUE(loadSessionPlannerDisplays("  ").empty());
}

TEST_F(DisplaySidecarsTest, LockHeldByAnotherProcessFailsTheWriteAndWritesNothing) {
  // The child creates its lock file in this directory, so the directory must exist before the
  // first write does.
  fs::create_directories(dir());
  struct Case {
    std::string file, prefix;
    std::function<base::Error()> write;
  };
  const std::vector<Case> cases = {
      {displayFile(), "lock display sidecar: ",
       [&] { return recordSessionDisplay(dir(), session(), "stored", "typed"); }},
      {plannerFile(), "lock planner display sidecar: ",
       [&] { return recordSessionPlannerDisplay(dir(), session(), "go", kPlan); }},
  };
  for (const Case& c : cases) {
    session::testutil::SessionLockHolder holder("display_sidecar_hold_lock", c.file + ".lock");
    // Without this check a child that failed to lock would make the write below succeed and hide
    // the real cause.
    ASSERT_TRUE(holder.locked());
    base::Error err = c.write();
    ASSERT_TRUE(err) << c.file;
    // The full text nests the prefixes, for example "lock display sidecar: acquire file lock:
    // ...", and the deadline error stays reachable through the wrapping, so callers can tell a
    // busy lock from other failures.
    EXPECT_TRUE(err.Message().starts_with(c.prefix + "acquire file lock: ")) << err.Message();
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
    EXPECT_FALSE(fs::exists(c.file));
    holder.Kill();
    // The same call succeeds once the holder is dead, although nobody removed the lock file: a
    // leftover lock file by itself does not block writers.
    EXPECT_FALSE(c.write()) << c.file;  // free again
    EXPECT_TRUE(fs::exists(c.file));
  }
}

TEST_F(DisplaySidecarsTest, KeyOwnership) {
  testsupport::WriteFile(session("live.jsonl"), "");
  // A folder at the transcript's path must not count as the session's file; the "emptyitem" entry
  // below checks the same inside the trash.
  fs::create_directories(session("folder.jsonl"));
  testsupport::WriteFile(dir() + "/.trash/trashed.jsonl/trashed.jsonl", "");
  fs::create_directories(dir() + "/.trash/emptyitem.jsonl/emptyitem.jsonl");
  struct Case {
    std::string key;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"open.jsonl", true},
      {" live.jsonl ", true},
      {"trashed.jsonl", true},
      {"gone.jsonl", false},
      {"folder.jsonl", false},
      {"emptyitem.jsonl", false},
      {"x.events.jsonl", false},
      {"open.txt", false},
      {"sub/live.jsonl", false},
      {"../live.jsonl", false},
      {"", false},
      {"  ", false},
  };
  // Two of these names are listed as open and still expected as not owned: "x.events.jsonl" and
  // "sub/live.jsonl". The form of the key therefore has to be checked before the open names are
  // consulted.
  const std::set<std::string> open = {"open.jsonl", "x.events.jsonl", "sub/live.jsonl"};
  for (const Case& c : cases) {
    EXPECT_EQ(sessionDisplayKeyStillOwned(dir(), c.key, open), c.owned) << "'" << c.key << "'";
  }
}

// Needs the trash listing of the session paths (an item folder named otherwise than its
// transcript).
TEST_F(DisplaySidecarsTest, KeyOwnedByATrashItemUnderAnotherName) {
  // The item folder is called item-1 while the transcript in it is moved.jsonl. The key is the
  // transcript's name, so the folder's name owns nothing.
  testsupport::WriteFile(dir() + "/.trash/item-1/moved.jsonl", "");
  testsupport::WriteFile(dir() + "/.trash/item-1/.trash-meta.json", R"({"key": "moved.jsonl"})");
  EXPECT_TRUE(sessionDisplayKeyStillOwned(dir(), "moved.jsonl", {}));
  EXPECT_FALSE(sessionDisplayKeyStillOwned(dir(), "item-1", {}));
}

TEST_F(DisplaySidecarsTest, ResolverPrefersRecordedTextElseStripsHostAddedText) {
  // Stacks the three kinds of added text in front of the question: a language block, the plan-mode
  // instruction and the referenced context. Replay has to strip all of them and leave the
  // question.
  const std::string stored =
      agent::ResponseLanguageBlock("en") + "\n\n" +
      std::string(agent::kPlanModeWorkflowInstruction) + "\n\n" +
      control::WithReferencedContext("<file path=\"a.go\">\npackage a\n</file>", "What does a do?");
  EXPECT_EQ(historyReplayUserContent(stored), "What does a do?");

  // One recorded text has blanks around it and the other is entirely blank: the first must come
  // back unchanged, the second must be treated as not recorded.
  ASSERT_FALSE(saveSessionDisplays(
      dir(), {{"a.jsonl",
               {{base::Sha256Hex(stored), " typed \n"}, {base::Sha256Hex("blank shown"), "  "}}}}));
  auto resolve = sessionDisplayResolver(dir(), session());
  EXPECT_EQ(resolve(stored), " typed \n");  // as recorded, not trimmed
  EXPECT_EQ(resolve("blank shown"), "blank shown");
  EXPECT_EQ(resolve("never recorded"), "never recorded");
  // Nothing is recorded for b.jsonl, so the same stored content falls back to the stripped
  // question.
  EXPECT_EQ(sessionDisplayResolver(dir(), session("b.jsonl"))(stored), "What does a do?");

  // The resolver holds its own copy of the texts.
  sessionDisplayMap store = loadSessionDisplays(dir());
  auto fromMap = sessionDisplayResolverFromMap(store, "/elsewhere/a.jsonl");
  // Clearing the source map after the resolver was built would expose a resolver that merely
  // refers to it.
  store.clear();
  EXPECT_EQ(fromMap(stored), " typed \n");
  EXPECT_EQ(sessionDisplayResolverFromMap({}, session())(stored), "What does a do?");
}

TEST_F(DisplaySidecarsTest, TabModelInterfaceWritesTheFiles) {
  auto files = newFileDisplaySideFiles();
  // Writes through the interface and reads back with the free functions, which shows that both
  // work on the same two files.
  ASSERT_FALSE(files->recordSessionDisplay(dir(), session(), "stored", "typed"));
  ASSERT_FALSE(files->recordSessionPlannerDisplay(dir(), session(), "go", kPlan));
  EXPECT_EQ(sessionDisplayResolver(dir(), session())("stored"), "typed");
  EXPECT_EQ(sessionPlannerDisplayTurns(dir(), session()).size(), 1u);
  ASSERT_FALSE(files->removeSessionDisplay(dir(), session()));
  ASSERT_FALSE(files->removeSessionPlannerDisplay(dir(), session()));
  EXPECT_FALSE(fs::exists(displayFile()));
  EXPECT_FALSE(fs::exists(plannerFile()));
}

}  // namespace
}  // namespace kestovan::desktop
