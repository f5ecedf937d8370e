/*
 * Runs the legacy session import against a scratch copy of a fixture folder and checks the files
 * it leaves behind. A fixture class prepares the source, destination and options; its tests add or
 * age files, run the import, and read the results back through the session loader. File times
 * matter throughout, because they decide between a transcript and its event log, and whether an
 * old marker covers a session. Several tests run the import more than once to show what a repeated
 * run does. The last two tests call the title index and marker name helpers directly.
 */
#include "migration/import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "migration/migration_testing.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"

namespace kestovan::migration {
namespace {

using namespace testutil;

// One test writes these beforehand so the import counts as already done; another expects none
// after a failed copy and the full set after the retry.
constexpr const char* kMarkers[] = {
    ".legacy-imported.v2-routed", ".legacy-imported", ".legacy-imported.v0-events-home",
    ".legacy-imported.v0-events-config", ".legacy-imported.v3-jsonl"};

// A copy of the fixture's legacy session folder, an empty destination, and workspaces whose
// project session folders are <root>/projects/<name>.
class LegacyImport : public ::testing::Test {
 protected:
  // The tests write into the source, so they work on a copy and leave the shared fixture as it is.
  // The destination is not created here, which lets a test see whether the import made it. The
  // resolver uses only the last path component: <root>/ws/app becomes <root>/projects/app.
  void SetUp() override {
    CopyTree(FixtureHome() + "/.kestovan/sessions", src_);
    opts_.resolver = [this](std::string_view ws) {
      return dir_ / ("projects/" + fs::path(ws).filename().string());
    };
  }

  std::string Workspace(const std::string& name) {
    fs::create_directories(dir_ / ("ws/" + name));
    return dir_ / ("ws/" + name);
  }
  // Only builds the path. The folder exists once an import has filed something there.
  std::string Project(const std::string& name) { return dir_ / ("projects/" + name); }

  // A session saved at path whose last message lives only in its event log.
  static void SaveWithAppendedMessage(const std::string& path, const std::string& first,
                                      const std::string& appended) {
    fs::create_directories(fs::path(path).parent_path());
    session::Session s;
    s.Add(provider::Message{.Role = "user", .Content = first});
    // Save writes the first message and SaveSnapshot then runs with both, so the order makes the
    // difference. A failed ASSERT leaves only this helper; the calling test goes on with the
    // failure recorded.
    ASSERT_FALSE(session::Save(s, path));
    s.Add(provider::Message{.Role = "assistant", .Content = appended});
    ASSERT_FALSE(session::SaveSnapshot(s, path));
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before a test compares them
    // with a literal list. Sub-folders were left out above.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay the first member: src_ and dest_ are built from it, and members are initialised in
  // the order they are declared.
  testsupport::TempDir dir_{"kestovan-import-"};
  std::string src_ = dir_ / "legacy";
  std::string dest_ = dir_ / "sessions";
  ImportOptions opts_;
};

TEST_F(LegacyImport, ImportsEveryKindOnceAndNeverTouchesTheSource) {
  // Taken before the first run, as the baseline for both comparisons below.
  const auto sums = TreeChecksums(src_);
  const ImportResult r = MigrateLegacySessions(src_, dest_, opts_);
  ASSERT_FALSE(r.err) << r.err.Message();
  // e1 rebuilt from its log, n2 converted, d4 (its backup ignored), k3 from its backup, and both
  // transcripts of the sub-folder; subagent-s9 of the folder itself is not a session.
  EXPECT_EQ(r.count, 6);
  // The whole listing is compared, so a leftover temporary file or an unexpected session would
  // fail here too.
  EXPECT_EQ(Names(dest_), (std::vector<std::string>{
                              ".legacy-imported", ".legacy-imported.v0-events-config",
                              ".legacy-imported.v0-events-home", ".legacy-imported.v2-routed",
                              ".legacy-imported.v3-jsonl", ".titles.json", "d4.jsonl", "e1.jsonl",
                              // the save's own lock and metadata files
                              "e1.jsonl.lock", "e1.jsonl.meta", "k3.jsonl", "n2.jsonl", "o4.jsonl",
                              "subagent-s8.jsonl"}));
  EXPECT_EQ(LoadedContents(dest_ + "/d4.jsonl"), std::vector<std::string>{"user:d4 live"});
  EXPECT_EQ(LoadedContents(dest_ + "/k3.jsonl"),
            (std::vector<std::string>{"user:from backup", "assistant:restored"}));
  const auto e1 = LoadedContents(dest_ + "/e1.jsonl");
  ASSERT_FALSE(e1.empty());
  EXPECT_EQ(e1.front(), "user:Rename parse_args to parseArgs");
  // Imported files keep the time of what they came from: e1 that of its event log, n2 that of its
  // transcript.
  EXPECT_EQ(MtimeNs(dest_ + "/e1.jsonl"), MtimeNs(src_ + "/e1.events.jsonl"));
  EXPECT_EQ(MtimeNs(dest_ + "/n2.jsonl"), MtimeNs(src_ + "/n2.jsonl"));
  // LoadedContents reports a failed load as one "load error: ..." entry, so a first entry without
  // that prefix means the file loads.
  for (const char* name : {"n2.jsonl", "o4.jsonl", "subagent-s8.jsonl"}) {
    EXPECT_NE(LoadedContents(dest_ + "/" + name).front().rfind("load error", 0), 0u) << name;
  }

  EXPECT_EQ(ReadAll(dest_ + "/.titles.json"),
            "{\n  \"e1.jsonl\": \"Rename the parser\",\n  \"n2.jsonl\": \"Flaky test\"\n}");
  EXPECT_EQ(ModeOf(dest_ + "/.titles.json"), 0600u);
  // Compares the files listed in sums; one that was changed or removed gives a different value.
  EXPECT_EQ(SameFilesNow(src_, sums), sums);

  // Done once: the next run only looks for stranded sessions.
  EXPECT_EQ(MigrateLegacySessions(src_, dest_, opts_).count, 0);
  EXPECT_EQ(SameFilesNow(src_, sums), sums);
}

// A missing source is not an error, just a count of 0. Since the fixture never creates dest_, its
// absence shows that the run stopped before making the folder or a marker.
TEST_F(LegacyImport, UnreadableSourceWritesNoMarker) {
  const ImportResult r = MigrateLegacySessions(dir_ / "missing", dest_, opts_);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(LegacyImport, EventLogSessionsFollowTheirWorkspaceAndTheNewerTranscript) {
  const std::string ws = Workspace("app");
  WriteAll(src_ + "/e1.meta.json", R"({"workspace":")" + ws + R"(","summary":"Routed"})");
  WriteAll(src_ + "/e1.jsonl", "{\"role\":\"user\",\"content\":\"from the transcript\"}\n");
  // Whole seconds, as SetMtime takes them. The fraction cut off is below one second, far less than
  // the 10 s offsets.
  const int64_t log_sec = MtimeNs(src_ + "/e1.events.jsonl") / 1'000'000'000;
  struct Case {
    int64_t transcript_offset;
    std::string first;
  };
  // With both a transcript and an event log present, the newer one supplies the messages: 10 s
  // after the log the transcript wins, 10 s before it the log does.
  for (const Case& c :
       {Case{+10, "user:from the transcript"}, Case{-10, "user:Rename parse_args to parseArgs"}}) {
    // Both output trees go, markers included; otherwise the second case would meet a finished
    // import and an existing e1.
    fs::remove_all(Project("app"));
    fs::remove_all(dest_);
    SetMtime(src_ + "/e1.jsonl", log_sec + c.transcript_offset);
    ASSERT_FALSE(MigrateLegacySessions(src_, dest_, opts_).err);
    // The workspace named in the meta sends the session to the project folder, with no second copy
    // left flat.
    EXPECT_FALSE(Exists(dest_ + "/e1.jsonl"));
    EXPECT_EQ(LoadedContents(Project("app") + "/e1.jsonl").front(), c.first);
    EXPECT_NE(ReadAll(Project("app") + "/.titles.json").find("Routed"), std::string::npos);
  }
}

// An earlier run filed e1 flat in the destination, and appended to it since; its workspace now
// has a project folder.
TEST_F(LegacyImport, FlatImportMovesWithItsSideFilesOnlyWhenSafe) {
  const std::string ws = Workspace("app");
  WriteAll(src_ + "/e1.meta.json", R"({"workspace":")" + ws + R"(","summary":"S"})");
  const int64_t log_sec = 1'700'000'000;
  // A fixed log time makes the offsets below exact to the second.
  SetMtime(src_ + "/e1.events.jsonl", log_sec);
  struct Case {
    const char* name;
    int64_t offset;
    bool hold_lease;
    bool moved;
  };
  // The offset is the flat copy's time minus the log's. At -2 s it still counts as the same import
  // and moves; at 3 s it stays. The lease case uses 2 s, inside the window, so the lease alone is
  // what keeps it in place.
  for (const Case& c : {Case{"2 s apart", -2, false, true}, Case{"3 s apart", 3, false, false},
                        Case{"lease held", 2, true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Project("app"));
    fs::remove_all(dest_);
    const std::string flat = dest_ + "/e1.jsonl";
    SaveWithAppendedMessage(flat, "flat", "appended later");
    WriteAll(flat + ".meta", "{\"id\":\"e1\"}\n");
    // Set after the save, which would otherwise leave the current time on the file.
    SetMtime(flat, log_sec + c.offset);
    // Stays null unless the case asks for a lease, and must outlive the import call, since the
    // import has to meet it while held.
    std::shared_ptr<session::SessionLease> lease;
    if (c.hold_lease) lease = session::TryAcquireSessionLease(flat).value();

    ASSERT_FALSE(MigrateLegacySessions(src_, dest_, opts_).err);
    session::ReleaseSessionLease(lease);

    const std::string target = Project("app") + "/e1.jsonl";
    if (c.moved) {
      EXPECT_EQ(LoadedContents(target),
                (std::vector<std::string>{"user:flat", "assistant:appended later"}));
      EXPECT_TRUE(Exists(target + ".meta"));
      // A move takes the event log, its index, the meta and the lock file along; one left behind
      // would belong to no transcript.
      for (const char* gone : {"e1.jsonl", "e1.events.jsonl", "e1.event-index.json",
                               "e1.jsonl.meta", "e1.jsonl.lock"}) {
        EXPECT_FALSE(Exists(dest_ + "/" + gone)) << gone;
      }
    } else {
      // The flat copy keeps its later message, and the project folder gets its own import rebuilt
      // from the source log.
      EXPECT_EQ(LoadedContents(flat),
                (std::vector<std::string>{"user:flat", "assistant:appended later"}));
      EXPECT_EQ(LoadedContents(target).front(), "user:Rename parse_args to parseArgs");
    }
  }
}

TEST_F(LegacyImport, RehomingCopiesStrandedSessionsWithTheirEventLog) {
  const std::string global = dir_ / "global";
  // With the markers in place the full import counts as done, and what remains is the search for
  // stranded sessions.
  for (const char* m : kMarkers) WriteAll(dest_ + "/" + m, "");
  // This time is the cut-off: r7 is saved now and lies after it, while old.jsonl is set to 999,000
  // s, just before it.
  SetMtime(dest_ + "/.legacy-imported.v2-routed", 1'000'000);
  const std::string ws = Workspace("app");
  SaveWithAppendedMessage(global + "/r7.jsonl", "stranded", "appended");
  session::BranchMeta meta;
  meta.Scope = "project";
  meta.WorkspaceRoot = ws;
  // The blanks are deliberate: the index below must hold the trimmed "Topic".
  meta.TopicTitle = " Topic ";
  ASSERT_FALSE(session::SaveBranchMeta(global + "/r7.jsonl", meta));
  // Older than the marker: already looked at.
  SaveWithAppendedMessage(global + "/old.jsonl", "old", "x");
  ASSERT_FALSE(session::SaveBranchMeta(global + "/old.jsonl", meta));
  // Set last, because saving would refresh it. The meta beside it keeps its fresh time, so the
  // transcript's own time is what rules it out.
  SetMtime(global + "/old.jsonl", 999'000);

  const ImportResult r = MigrateLegacySessions(global, dest_, opts_);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(LoadedContents(Project("app") + "/r7.jsonl"),
            (std::vector<std::string>{"user:stranded", "assistant:appended"}));
  EXPECT_TRUE(Exists(Project("app") + "/r7.jsonl.meta"));
  EXPECT_FALSE(Exists(Project("app") + "/old.jsonl"));
  EXPECT_NE(ReadAll(Project("app") + "/.titles.json").find("\"Topic\""), std::string::npos);
  // The run must renew the marker, moving the cut-off forward from 1,000,000 s.
  EXPECT_GT(MtimeNs(dest_ + "/.legacy-imported.v2-routed"), 1'000'000LL * 1'000'000'000);
  EXPECT_EQ(MigrateLegacySessions(global, dest_, opts_).count, 0);
}

// Stored subagent runs of an imported session follow it; a run of another session, a file
// already in the destination and an unfinished copy are handled without losing anything.
TEST_F(LegacyImport, SubagentTranscriptsFollowTheirSession) {
  WriteAll(src_ + "/n2.jsonl.meta", R"({"id":"n2","scope":"global","topic_title":"Topic"})");
  const std::string sub = src_ + "/subagents/";
  // A run whose last message lives only in its event log.
  SaveWithAppendedMessage(sub + "sa_1.jsonl", "child task", "child answer");
  // The parentSession field ties a run to its session. The sa_2 entry below has a blank before the
  // id and must still match n2.
  WriteAll(sub + "sa_1.meta.json", R"({"ref":"sa_1","status":"completed","parentSession":"n2"})");
  // A run known only by its meta (it never saved a transcript).
  WriteAll(sub + "sa_2.meta.json", R"({"ref":"sa_2","status":"running","parentSession":" n2"})");
  // One already in the destination is kept as it is.
  WriteAll(sub + "sa_3.jsonl", "{\"role\":\"user\",\"content\":\"source\"}\n");
  WriteAll(sub + "sa_3.meta.json", R"({"ref":"sa_3","status":"completed","parentSession":"n2"})");
  WriteAll(dest_ + "/subagents/sa_3.meta.json", "kept");
  // Runs of another session, and files the store does not list, stay behind.
  WriteAll(sub + "sa_9.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
  WriteAll(sub + "sa_9.meta.json", R"({"ref":"sa_9","parentSession":"o4"})");
  WriteAll(sub + "subagent-n2-1.jsonl", "{\"role\":\"user\",\"content\":\"s\"}\n");

  // A failing copier holds the markers back, so a later run retries.
  opts_.copySubagentArtifacts = [&](const std::string&, const std::string&, const std::string&) {
    return base::NewError("disk full");
  };
  ImportResult r = MigrateLegacySessions(src_, dest_, opts_);
  // The sessions themselves arrive despite the failing copier; it is the missing markers that make
  // the next run try again.
  EXPECT_EQ(r.count, 6);
  for (const char* m : kMarkers) EXPECT_FALSE(Exists(dest_ + "/" + m)) << m;

  // Taken only now, after the last additions to the source, so the comparison covers the retry.
  const auto sums = TreeChecksums(src_);
  // With no copier set the import does the copying itself, as the files below show.
  opts_.copySubagentArtifacts = nullptr;
  r = MigrateLegacySessions(src_, dest_, opts_);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The six sessions are already there, so the retry brings only the subagent files and counts
  // none.
  EXPECT_EQ(r.count, 0);
  for (const char* m : kMarkers) EXPECT_TRUE(Exists(dest_ + "/" + m)) << m;
  const std::string out = dest_ + "/subagents/";
  EXPECT_EQ(LoadedContents(out + "sa_1.jsonl"),
            (std::vector<std::string>{"user:child task", "assistant:child answer"}));
  EXPECT_EQ(ReadAll(out + "sa_1.meta.json"), ReadAll(sub + "sa_1.meta.json"));
  EXPECT_EQ(ReadAll(out + "sa_2.meta.json"), ReadAll(sub + "sa_2.meta.json"));
  EXPECT_FALSE(Exists(out + "sa_2.jsonl"));
  // Files are judged one by one: the missing transcript of sa_3 is copied although its meta
  // already exists and is kept.
  EXPECT_EQ(LoadedContents(out + "sa_3.jsonl"), std::vector<std::string>{"user:source"});
  EXPECT_EQ(ReadAll(out + "sa_3.meta.json"), "kept");
  for (const char* gone : {"sa_9.jsonl", "sa_9.meta.json", "subagent-n2-1.jsonl"}) {
    EXPECT_FALSE(Exists(out + gone)) << gone;
  }
  EXPECT_EQ(SameFilesNow(src_, sums), sums);

  // The copier on its own: nothing to do into the same folder; an unreadable meta fails it.
  EXPECT_FALSE(copySubagentArtifactsByParent(src_, src_ + "/.", "n2"));
  // A dangling link is listed in the folder but cannot be opened, not even by root, whom
  // permission bits would not stop.
  ASSERT_EQ(::symlink("/nonexistent/kestovan", (sub + "sa_4.meta.json").c_str()), 0);
  const base::Error err = copySubagentArtifactsByParent(src_, dir_ / "elsewhere", "n2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("copy subagent transcripts of \"n2\": ", 0), 0u) << err.Message();
}

// A title already there stays (a), a new one is added (b), an empty one is filled in (c), and an
// empty new title adds no entry (d). An index that does not parse is left byte for byte as it was.
TEST(RecordImportedTitle, AddsButNeverReplacesOrLoses) {
  testsupport::TempDir dir("kestovan-titles-");
  const std::string index = dir / ".titles.json";
  WriteAll(index, R"({"a.jsonl":"Kept","c.jsonl":""})");
  recordImportedTitle(dir.path(), "a", "New");
  recordImportedTitle(dir.path(), "b", "B");
  recordImportedTitle(dir.path(), "c", "C");
  recordImportedTitle(dir.path(), "d", "");
  EXPECT_EQ(ReadAll(index),
            "{\n  \"a.jsonl\": \"Kept\",\n  \"b.jsonl\": \"B\",\n  \"c.jsonl\": \"C\"\n}");
  WriteAll(index, "{broken");
  recordImportedTitle(dir.path(), "e", "E");
  EXPECT_EQ(ReadAll(index), "{broken");
}

// The name is a fixed prefix plus 16 characters derived from the path. Outer blanks, "." parts and
// a trailing slash make no difference, but letter case does.
TEST(ExplicitLegacyImportMarker, OneMarkerPerCleanedPath) {
  const std::string a = explicitLegacyImportMarker("/srv/old/sessions");
  EXPECT_EQ(a.rfind(".legacy-imported.explicit.", 0), 0u);
  EXPECT_EQ(a.size(), std::string(".legacy-imported.explicit.").size() + 16);
  EXPECT_EQ(explicitLegacyImportMarker("  /srv/old/./sessions/ "), a);
  EXPECT_NE(explicitLegacyImportMarker("/srv/old/Sessions"), a);
}

}  // namespace
}  // namespace kestovan::migration
