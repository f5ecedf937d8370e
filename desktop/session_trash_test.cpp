/*
 * Tests the trash operations of a session directory against real files in a temporary folder that
 * each test gets fresh. A fixture writes live sessions, trashed copies and subagent runs there,
 * calls the move, restore, purge or reconciliation, and then checks which files exist and what
 * they contain. The moves take their file system calls from a replaceable object, so one that
 * fails each rename sends them down the copy-and-delete path. A session in use is shown twice,
 * with the lease held by a child process and by the test process itself.
 */
#include "desktop/session_trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/display_sidecars.h"
#include "desktop/display_turns.h"
#include "desktop/session_moves.h"
#include "desktop/session_paths.h"
#include "desktop/session_titles.h"
#include "desktop/telemetry.h"
#include "desktop/topic_migration.h"
#include "session/lease.h"
#include "session/removal.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "testsupport/child.h"
#include "desktop/test_files_test.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

using testfiles::put;

// A file that cannot be opened reads as the empty string, just like an empty one, so a check that
// must tell the two apart needs fs::exists as well.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One exchange of two JSON lines, enough for a session to count as having content. The text is
// pasted in without escaping, so it must hold no quote, backslash or line break.
std::string userTurn(const std::string& text) {
  return R"({"role":"user","content":")" + text + R"("})" + "\n" +
         R"({"role":"assistant","content":"ok"})" + "\n";
}
// A transcript that has bytes but no conversation: it counts as empty, so a move may discard it
// and a restore may replace it.
const std::string kSystemOnly = R"({"role":"system","content":"you help"})"
                                "\n";

// Every rename crosses devices, so each move goes by copy and delete.
class trashCrossDeviceFS : public sessionMoveFS {
 public:
  // The error is the return value, not errno. EXDEV is the code a real rename gives between two
  // file systems, and it is what makes the mover fall back to copying.
  int rename(const std::string&, const std::string&) override { return EXDEV; }
  // Waits between attempts are skipped, so the tests do not sleep.
  void pause(std::chrono::milliseconds) override {}
};

class SessionTrashTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path(); }
  std::string live(const std::string& name) const { return tmp_ / name; }
  std::string item(const std::string& name) const { return tmp_ / (".trash/" + name); }
  // The item folders of the trash, by name.
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    // Before the first move there is no trash folder, and directory_iterator would throw on the
    // missing path.
    if (!fs::exists(tmp_ / ".trash")) return out;
    for (const auto& e : fs::directory_iterator(tmp_ / ".trash")) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the tests compare the list directly.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The one item not named like the file.
  std::string uniqueItem() const {
    for (const std::string& name : items()) {
      if (name != "x.jsonl") return name;
    }
    // Empty when there is no such item. Callers check for that first, since item("") would name
    // the trash folder itself.
    return "";
  }
  // Passes no display store. The last argument picks how files are moved, with the real calls as
  // the default.
  base::Error trash(const std::string& name, sessionMoveFS& fsx = realSessionMoveFS()) {
    return trashSessionArtifactsBeforeMove(dir(), live(name), name, nullptr, fsx);
  }
  // A trashed copy named like the file, with its record.
  void trashedCopy(const std::string& name, const std::string& content) {
    put(item(name) + "/" + name, content);
    // The fixed time 5 lies far in the past, so a record written during a test is recognised by a
    // greater value.
    put(item(name) + "/.trash-meta.json", R"({"key":")" + name + R"(","deletedAt":5})");
  }
  // A subagent run of the parent id, with its transcript and meta side file.
  std::vector<std::string> subagent(const std::string& ref, const std::string& parent) {
    const std::string base = tmp_ / ("subagents/" + ref);
    // The parent is given by the session's stem: "x" stands for x.jsonl. This field ties the run
    // to its session, and the returned names let a test look for the three files on either side of
    // a move.
    put(base + ".meta.json", R"({"ref":")" + ref + R"(","parentSession":")" + parent + R"("})");
    put(base + ".jsonl", userTurn("sub"));
    put(base + ".jsonl.meta", "{}");
    return {ref + ".meta.json", ref + ".jsonl", ref + ".jsonl.meta"};
  }

  testsupport::TempDir tmp_;
};

TEST_F(SessionTrashTest, ArtifactsInTheirFixedOrder) {
  const std::vector<sessionTrashArtifact> got = sessionTrashArtifacts("/d/x.jsonl", "x.jsonl");
  // Some names are added to the whole file name and others replace its extension: x.jsonl gives
  // x.jsonl.meta, but x.goal-state.json. The loop below compares by index, so a changed order
  // fails as well as a changed name.
  const std::vector<std::string> names = {"x.jsonl",
                                          "x.jsonl.meta",
                                          "x.goal-state.json",
                                          "x.events.jsonl",
                                          "x.events.jsonl.damaged",
                                          "x.event-index.json",
                                          "x.conflicts.jsonl",
                                          "x.recovery.json",
                                          "x.jsonl.telemetry.json",
                                          "x.ckpt",
                                          "x.jobs"};
  ASSERT_EQ(got.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[i].src, "/d/" + names[i]);
  }
  // For a blank path the entries keep their names but have no source, which is why
  // sessionOwnedArtifactPaths, keeping only sources that are not blank, returns nothing for an
  // empty path below.
  for (const sessionTrashArtifact& a : sessionTrashArtifacts("  ", "x.jsonl")) {
    EXPECT_EQ(a.src, "");
    EXPECT_FALSE(a.name.empty());
  }
  EXPECT_EQ(sessionOwnedArtifactPaths("/d/x.jsonl").size(), 11u);
  EXPECT_TRUE(sessionOwnedArtifactPaths("").empty());
}

// What a move does with the trash as it finds it.
TEST_F(SessionTrashTest, TrashDecisions) {
  struct testCase {
    std::string name;
    std::string liveContent;
    // Runs after the live file is written, so it may mark that session; null leaves the trash
    // absent.
    std::function<void()> setup;
    // When set, the read-only check must give the same message as the move, and the live file must
    // stay as it was.
    std::string wantErr;
    std::vector<std::string> wantItems;  // "unique" stands for the one uniquely named item
    bool wantLiveMoved;                  // the live content is in some item afterwards
  };
  const std::string other = userTurn("other");
  const std::vector<testCase> cases = {
      {"fresh", userTurn("hi"), nullptr, "", {"x.jsonl"}, true},
      {"empty live with a copy",
       kSystemOnly,
       [&] { trashedCopy("x.jsonl", other); },
       "",
       {"x.jsonl"},
       false},
      {"zero bytes with a copy",
       "",
       [&] { trashedCopy("x.jsonl", other); },
       "",
       {"x.jsonl"},
       false},
      {"equal content",
       userTurn("hi"),
       [&] { trashedCopy("x.jsonl", userTurn("hi")); },
       "",
       {"x.jsonl"},
       false},
      {"other content",
       userTurn("hi"),
       [&] { trashedCopy("x.jsonl", other); },
       "",
       {"unique", "x.jsonl"},
       true},
      // A "delete" mark says only that the session is on its way: its content still counts.
      {"delete mark on content",
       userTurn("hi"),
       [&] {
         trashedCopy("x.jsonl", other);
         ASSERT_FALSE(session::MarkCleanupPending(live("x.jsonl"), "delete"));
       },
       "",
       {"unique", "x.jsonl"},
       true},
      {"leftover item",
       userTurn("hi"),
       [&] { put(item("x.jsonl") + "/x.jsonl.meta", "{\"stale\":1}"); },
       "",
       {"x.jsonl"},
       true},
      {"plain file in the way",
       userTurn("hi"),
       [&] { put(tmp_ / ".trash/x.jsonl", "not a folder"); },
       "session trash target is not a directory: x.jsonl",
       {"x.jsonl"},
       false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so no item, mark or lock file of the case before
    // can affect the decision.
    fs::remove_all(dir());
    fs::create_directories(dir());
    put(live("x.jsonl"), c.liveContent);
    if (c.setup) c.setup();
    std::optional<std::string> copyBefore;
    // Stays unset for the leftover item, whose folder holds a side file but no transcript, and for
    // the plain file in the way.
    if (fs::is_regular_file(item("x.jsonl") + "/x.jsonl"))
      copyBefore = slurp(item("x.jsonl") + "/x.jsonl");

    if (!c.wantErr.empty()) {
      EXPECT_EQ(validateSessionTrashTarget(dir(), live("x.jsonl"), "x.jsonl").Message(), c.wantErr);
    }
    base::Error err = trash("x.jsonl");
    EXPECT_EQ(err ? err.Message() : "", c.wantErr);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(slurp(live("x.jsonl")), c.liveContent);
      // The checks below describe a session that has left its place, which a refused move has not.
      continue;
    }
    EXPECT_FALSE(fs::exists(live("x.jsonl")));
    EXPECT_FALSE(session::IsCleanupPending(live("x.jsonl")));
    std::vector<std::string> got;
    bool liveFound = false;
    for (const std::string& name : items()) {
      const bool unique = name != "x.jsonl";
      // The real name holds a time and cannot be known beforehand, so a fixed word takes its place
      // in the comparison.
      got.push_back(unique ? "unique" : name);
      if (unique) {
        EXPECT_TRUE(name.starts_with("x.jsonl-deleted-")) << name;
        // The suffix is the attempt number; the first attempt finds its name free.
        EXPECT_TRUE(name.ends_with("-00")) << name;
        auto meta = readTrashedSessionMeta(item(name));
        ASSERT_TRUE(meta) << name;
        // The record keeps the file name of the session, not the name of the item folder, so the
        // session's own name survives in a unique item.
        EXPECT_EQ(meta->Key, "x.jsonl");
      }
      // Only looked at when the case expects a move: with equal content the earlier copy matches
      // too, although nothing was moved.
      if (slurp(item(name) + "/x.jsonl") == c.liveContent) liveFound = true;
    }
    // Sorted again because the replacement changes the order: "x.jsonl" comes before
    // "x.jsonl-deleted-...", but "unique" comes before "x.jsonl".
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.wantItems);
    if (c.wantLiveMoved) {
      EXPECT_TRUE(liveFound);
    }
    // An earlier copy stays as it was.
    if (copyBefore) {
      EXPECT_EQ(slurp(item("x.jsonl") + "/x.jsonl"), *copyBefore);
    }
    if (c.name == "leftover item") {
      // An item folder without a transcript is no copy worth keeping: its name is used again, and
      // the stale side file must not pass for one of the new session, which has none.
      EXPECT_FALSE(fs::exists(item("x.jsonl") + "/x.jsonl.meta"));
    }
    // The trash lists what it holds.
    auto listed = listTrashedSessionFiles(dir());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.wantItems.size());
  }
}

// Everything the session owns moves, by rename or across devices alike.
TEST_F(SessionTrashTest, EveryArtifactMovesAndTheGuardsFilesGo) {
  trashCrossDeviceFS crossDevice;
  // The cast gives both elements the same pointer type, which the braced list needs for its type
  // to be deduced.
  for (sessionMoveFS* mover : {&realSessionMoveFS(), static_cast<sessionMoveFS*>(&crossDevice)}) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    const std::string path = live("x.jsonl");
    std::vector<std::string> names;
    for (const sessionTrashArtifact& a : sessionTrashArtifacts(path, "x.jsonl")) {
      names.push_back(a.name);
      // These two artifacts are folders, so a file is put inside them to show that the contents
      // travel too.
      if (a.name.ends_with(".ckpt") || a.name.ends_with(".jobs")) {
        put(a.src + "/inner", a.name);
      } else {
        // The transcript needs a real turn, or the session would count as empty; the others hold
        // their own name.
        put(a.src, a.name == "x.jsonl" ? userTurn("hi") : a.name);
      }
    }
    const std::vector<std::string> mine = subagent("sa_mine", "x");
    // A run of another parent in the same folder, which has to stay where it is.
    const std::vector<std::string> theirs = subagent("sa_theirs", "y");
    // Lock files and a stale lease record that nobody holds: the guard's removal deletes them.
    const std::vector<std::string> guardFiles = {
        store::SessionLeaseInfo(path), store::SessionLeaseLock(path), store::SessionLockFile(path)};
    for (const std::string& f : guardFiles) put(f, "");
    ASSERT_FALSE(session::MarkCleanupPending(path, "delete"));
    markTopicMigrationDone(dir());
    // Checked beforehand, so that its absence after the move shows that the move removed it.
    ASSERT_TRUE(fs::exists(tmp_ / std::string(kTopicMigrationMarker)));

    ASSERT_FALSE(trash("x.jsonl", *mover));

    for (const std::string& name : names) {
      EXPECT_FALSE(fs::exists(live(name))) << name;
      EXPECT_TRUE(fs::exists(item("x.jsonl") + "/" + name)) << name;
    }
    EXPECT_EQ(slurp(item("x.jsonl") + "/x.ckpt/inner"), "x.ckpt");
    for (const std::string& f : mine) {
      EXPECT_FALSE(fs::exists(tmp_ / ("subagents/" + f))) << f;
      EXPECT_TRUE(fs::exists(item("x.jsonl") + "/subagents/" + f)) << f;
    }
    for (const std::string& f : theirs) EXPECT_TRUE(fs::exists(tmp_ / ("subagents/" + f))) << f;
    for (const std::string& f : guardFiles) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(session::IsCleanupPending(path));
    EXPECT_FALSE(fs::exists(tmp_ / std::string(kTopicMigrationMarker)));
    const std::string record = slurp(item("x.jsonl") + "/.trash-meta.json");
    // The record's exact text is fixed here: two-space indent, "key" before "deletedAt", and no
    // line break at the end.
    EXPECT_TRUE(record.starts_with("{\n  \"key\": \"x.jsonl\",\n  \"deletedAt\": ")) << record;
    EXPECT_FALSE(record.ends_with("\n"));
    EXPECT_GT(trashedSessionDeletedAt(item("x.jsonl") + "/x.jsonl"), 0);
    // Nothing left to move is no error.
    EXPECT_FALSE(trash("x.jsonl", *mover));
  }
}

// Holds the lease of the session path until its input ends (SessionLockHolder).
KESTOVAN_TEST_CHILD(trash_hold_session_lease) {
  // Runs in a separate process, since the test is about a lease that another process holds.
  return session::testutil::HoldSessionLeaseChild(args);
}

TEST_F(SessionTrashTest, ASessionHeldElsewhereDoesNotMove) {
  const std::string path = live("x.jsonl");
  put(path, userTurn("hi"));
  put(store::SessionMeta(path), "{}");
  trashedCopy("x.jsonl", userTurn("other"));
  // The first argument must be the name the child is registered under above.
  session::testutil::SessionLockHolder holder("trash_hold_session_lease", path);
  ASSERT_TRUE(holder.locked());

  EXPECT_TRUE(base::Is(validateSessionTrashTarget(dir(), path, "x.jsonl"), errSessionInUse));
  EXPECT_TRUE(base::Is(trash("x.jsonl"), errSessionInUse));
  // Also when the live copy would be discarded as equal to the trashed one.
  trashedCopy("x.jsonl", userTurn("hi"));
  base::Error err = trash("x.jsonl");
  EXPECT_EQ(err.Message(), "session is in use by another Kestovan window or process");
  EXPECT_EQ(slurp(path), userTurn("hi"));
  EXPECT_TRUE(fs::exists(store::SessionMeta(path)));
  // The first attempt met a copy with other content, which calls for a unique item; the refusal
  // must leave no such folder behind.
  EXPECT_EQ(items(), std::vector<std::string>{"x.jsonl"});
}

TEST_F(SessionTrashTest, ASessionOpenInThisProcessIsRefusedByTheGuard) {
  const std::string path = live("x.jsonl");
  put(path, userTurn("hi"));
  auto lease = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  base::Error err = trash("x.jsonl");
  EXPECT_TRUE(base::Is(err, errSessionInUse)) << err.Message();
  // The error matches both the desktop's own error and the lease error beneath it, so callers may
  // test for either.
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  EXPECT_EQ(slurp(path), userTurn("hi"));
  // With the lease released, the same move succeeds, so the lease alone was in its way.
  session::ReleaseSessionLease(*lease);
  EXPECT_FALSE(trash("x.jsonl"));
}

TEST_F(SessionTrashTest, RestoreBringsEverythingBackUnderItsOwnName) {
  trashCrossDeviceFS crossDevice;
  const std::string path = live("x.jsonl");
  put(path, userTurn("first"));
  put(store::SessionEventLog(path), "events");
  put(store::SessionCheckpointDir(path) + "/1", "ckpt");
  subagent("sa_one", "x");
  ASSERT_FALSE(trash("x.jsonl"));
  // A second x.jsonl with other content goes to a unique item.
  put(path, userTurn("second"));
  ASSERT_FALSE(trash("x.jsonl"));
  ASSERT_EQ(items().size(), 2u);
  const std::string unique = uniqueItem();
  ASSERT_FALSE(unique.empty());

  // The session went into the trash by rename and comes back by copy and delete, so the restore's
  // own fallback is used. It returns as x.jsonl although its item has a unique name.
  ASSERT_FALSE(restoreTrashedSessionFile(dir(), item(unique) + "/x.jsonl", nullptr, crossDevice));
  EXPECT_EQ(slurp(path), userTurn("second"));
  EXPECT_FALSE(fs::exists(item(unique)));
  // The first copy cannot come back over it, nor its subagent run over a live one.
  EXPECT_EQ(restoreTrashedSessionFile(dir(), item("x.jsonl") + "/x.jsonl", nullptr).Message(),
            "session already exists: x.jsonl");
  // Frees the name, so the check for a live session passes and the subagent conflict is what stops
  // the restore.
  fs::rename(path, live("elsewhere.jsonl"));
  put(tmp_ / "subagents/sa_one.jsonl", "live run");
  EXPECT_EQ(restoreTrashedSessionFile(dir(), item("x.jsonl") + "/x.jsonl", nullptr).Message(),
            "subagent artifact already exists: sa_one.jsonl");
  EXPECT_FALSE(fs::exists(path));  // nothing moved
  EXPECT_TRUE(fs::exists(item("x.jsonl") + "/x.jsonl"));
  fs::remove(tmp_ / "subagents/sa_one.jsonl");

  // An empty live session of that name is replaced.
  put(path, kSystemOnly);
  ASSERT_FALSE(restoreTrashedSessionFile(dir(), item("x.jsonl") + "/x.jsonl", nullptr));
  EXPECT_EQ(slurp(path), userTurn("first"));
  EXPECT_EQ(slurp(store::SessionEventLog(path)), "events");
  EXPECT_EQ(slurp(store::SessionCheckpointDir(path) + "/1"), "ckpt");
  EXPECT_TRUE(fs::exists(tmp_ / "subagents/sa_one.meta.json"));
  EXPECT_TRUE(items().empty());
  // What is not in the trash cannot be restored.
  EXPECT_EQ(restoreTrashedSessionFile(dir(), tmp_ / "x.jsonl", nullptr).Message(),
            "session path outside trash dir: " + (tmp_ / "x.jsonl"));
}

TEST_F(SessionTrashTest, PurgeRemovesTheItemWithItsTitleAndDisplayEntries) {
  auto display = newFileDisplaySideFiles();
  const std::string path = live("x.jsonl");
  // ASSERT macros return from the function they are in, so the lambda returns void, and a failure
  // inside ends only the lambda.
  const auto seed = [&] {
    ASSERT_FALSE(updateSessionTitles(dir(), [](std::map<std::string, std::string>& m) {
      m["x.jsonl"] = "Title";
      m["y.jsonl"] = "Other";
    }));
    ASSERT_FALSE(recordSessionDisplay(dir(), path, "stored", "shown"));
    ASSERT_FALSE(recordSessionPlannerDisplay(
        dir(), path, "user text", {HistoryMessage{.Role = "assistant", .Content = "a"}}));
  };
  // Seeded once for both purges: the first must leave the entries in place, and the second must
  // then find and remove them.
  seed();
  trashedCopy("x.jsonl", userTurn("hi"));
  // While a live transcript of the name exists, its entries stay.
  put(path, userTurn("live"));
  ASSERT_FALSE(purgeTrashedSessionFile(dir(), item("x.jsonl") + "/x.jsonl", display.get()));
  EXPECT_FALSE(fs::exists(item("x.jsonl")));
  EXPECT_EQ(loadSessionTitles(dir()).count("x.jsonl"), 1u);
  EXPECT_EQ(loadSessionDisplays(dir()).count("x.jsonl"), 1u);
  EXPECT_EQ(loadSessionPlannerDisplays(dir()).count("x.jsonl"), 1u);

  fs::remove(path);
  trashedCopy("x.jsonl", userTurn("hi"));
  ASSERT_FALSE(purgeTrashedSessionFile(dir(), item("x.jsonl") + "/x.jsonl", display.get()));
  EXPECT_FALSE(fs::exists(item("x.jsonl")));
  const auto titles = loadSessionTitles(dir());
  EXPECT_EQ(titles.count("x.jsonl"), 0u);
  // Only the purged session's title goes; that of its neighbour stays.
  EXPECT_EQ(titles.at("y.jsonl"), "Other");
  EXPECT_EQ(loadSessionDisplays(dir()).count("x.jsonl"), 0u);
  EXPECT_EQ(loadSessionPlannerDisplays(dir()).count("x.jsonl"), 0u);
  // The path begins inside the trash, but its two ".." steps lead from .trash/x.jsonl back to the
  // session directory, so it names the live x.jsonl. It is refused, and the message quotes it as
  // given.
  EXPECT_EQ(
      purgeTrashedSessionFile(dir(), item("x.jsonl") + "/../../x.jsonl", display.get()).Message(),
      "session path outside trash dir: " + item("x.jsonl") + "/../../x.jsonl");
}

TEST_F(SessionTrashTest, ReconciliationErasesOnlyClearedSessions) {
  // Marked sessions by operation: only "clear" erases; the others move into the trash.
  const std::vector<std::pair<std::string, std::string>> marked = {{"cleared.jsonl", "clear"},
                                                                   {"deleted.jsonl", "delete"},
                                                                   {"blank.jsonl", " "},
                                                                   {"unknown.jsonl", "archive"}};
  for (const auto& [name, op] : marked) {
    put(live(name), userTurn(name));
    put(store::SessionMeta(live(name)), "{}");
    ASSERT_FALSE(session::MarkCleanupPending(live(name), op));
  }
  // A move cut short after its transcript arrived: the rest moves, the record is written.
  trashedCopy("moved.jsonl", userTurn("moved"));
  // The record is written last, so a transcript in the item without one is the state an
  // interrupted move leaves.
  fs::remove(item("moved.jsonl") + "/.trash-meta.json");
  put(store::SessionMeta(live("moved.jsonl")), "{\"left\":1}");
  ASSERT_FALSE(session::MarkCleanupPending(live("moved.jsonl"), "delete"));
  // A session in use is reported and left alone.
  put(live("busy.jsonl"), userTurn("busy"));
  // Even "clear", which would erase the files, has to wait while the session is in use.
  ASSERT_FALSE(session::MarkCleanupPending(live("busy.jsonl"), "clear"));
  auto lease = session::TryAcquireSessionLease(live("busy.jsonl"));
  ASSERT_TRUE(lease);

  base::Error err = reconcileDesktopCleanupPending(dir(), nullptr);
  // One busy session does not stop the pass: it is reported by name, and the checks below show the
  // others finished.
  EXPECT_NE(err.Message().find("busy.jsonl: session is in use"), std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("moved.jsonl"), std::string::npos) << err.Message();
  session::ReleaseSessionLease(*lease);
  EXPECT_TRUE(fs::exists(live("busy.jsonl")));

  EXPECT_FALSE(fs::exists(live("cleared.jsonl")));
  // A cleared session is erased outright and never passes through the trash.
  EXPECT_FALSE(fs::exists(item("cleared.jsonl")));
  for (const std::string name : {"deleted.jsonl", "blank.jsonl", "unknown.jsonl"}) {
    EXPECT_FALSE(fs::exists(live(name))) << name;
    EXPECT_EQ(slurp(item(name) + "/" + name), userTurn(name)) << name;
    EXPECT_TRUE(fs::exists(item(name) + "/" + name + ".meta")) << name;
    EXPECT_FALSE(session::IsCleanupPending(live(name))) << name;
  }
  EXPECT_EQ(slurp(item("moved.jsonl") + "/moved.jsonl"), userTurn("moved"));
  EXPECT_EQ(slurp(item("moved.jsonl") + "/moved.jsonl.meta"), "{\"left\":1}");
  // Greater than the 5 of the removed record, so the completed move wrote a new one.
  EXPECT_GT(trashedSessionDeletedAt(item("moved.jsonl") + "/moved.jsonl"), 5);
  EXPECT_FALSE(session::IsCleanupPending(live("moved.jsonl")));
}

// A completion whose trash already holds another conversation of the name keeps both.
TEST_F(SessionTrashTest, ReconciliationKeepsAnEarlierCopyWithOtherContent) {
  trashedCopy("x.jsonl", userTurn("older"));
  put(live("x.jsonl"), userTurn("newer"));
  ASSERT_FALSE(session::MarkCleanupPending(live("x.jsonl"), "delete"));
  ASSERT_FALSE(reconcileDesktopCleanupPending(dir(), nullptr));
  EXPECT_EQ(slurp(item("x.jsonl") + "/x.jsonl"), userTurn("older"));
  // Must hold before the next line: with two items one has another name, so uniqueItem() is not
  // empty.
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(slurp(item(uniqueItem()) + "/x.jsonl"), userTurn("newer"));
  EXPECT_FALSE(fs::exists(live("x.jsonl")));
}

}  // namespace
}  // namespace kestovan::desktop
