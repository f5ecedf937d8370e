#include "doctor/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "secrets/redact.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two credentials as users paste them; both contain kCore, which masking always removes.
constexpr std::string_view kKey = "sk-abcdefghijklmnopqrstuvwx0123";
constexpr std::string_view kBearer = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345";
constexpr std::string_view kCore = "klmnopqrst";

// Holds the lease of the transcript given until its input ends (session::testutil's protocol).
KESTOVAN_TEST_CHILD(redact_hold_session_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

void WriteFile(const std::string& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  testsupport::WriteFile(path, text);
  fs::permissions(path, perms);
}

using testsupport::FileText;

// Every regular file under dir with its content, by path relative to dir.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = FileText(e.path());
  }
  return out;
}

// The files under dir that still hold a credential.
std::vector<std::string> Leaks(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [path, text] : Tree(dir)) {
    if (text.find(kCore) != std::string::npos) out.push_back(path);
  }
  return out;
}

provider::Message Msg(std::string role, std::string_view content) {
  return session::testutil::Msg(std::move(role), std::string(content), 1'700'000'000'000);
}

// Saves msgs to path; with a log, as a live session does (transcript and event log).
void WriteSession(const std::string& path, const std::vector<provider::Message>& msgs,
                  bool withLog) {
  fs::create_directories(fs::path(path).parent_path());
  session::Session s;
  for (const auto& m : msgs) s.Add(m);
  const base::Error err = withLog ? session::SaveSnapshot(s, path) : session::Save(s, path);
  ASSERT_FALSE(err) << err.Message();
}

std::string Masked(std::string_view text) { return secrets::Redact(text); }

std::string Errors(const RedactSessionsResult& r) {
  std::string out;
  for (const auto& e : r.Errors) out += e + "\n";
  return out;
}

class RedactSessionsTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_ / "sessions"; }
  std::string at(std::string_view rel) const { return dir() + "/" + std::string(rel); }

  testsupport::TempDir tmp_{"kestovan-redact-"};
};

TEST(RedactClassifyTest, KindsAndOwners) {
  using K = sessionFileKind;
  const struct {
    std::string path;
    K kind;
    std::string owner;
  } cases[] = {
      {"/s/a.jsonl", K::kTranscript, "/s/a.jsonl"},
      {"/s/a.guardian.jsonl", K::kGuardianLog, "/s/a.guardian.jsonl"},
      {"/s/a.events.jsonl.damaged", K::kDamagedSalvage, "/s/a.jsonl"},
      {"/s/a.events.jsonl", K::kEventLog, "/s/a.jsonl"},
      {"/s/a.jsonl.meta", K::kBranchMeta, "/s/a.jsonl"},
      {"/s/a.goal-state.json", K::kGoalState, "/s/a.jsonl"},
      {"/s/a.jobs/j1.json", K::kJobRecord, "/s/a.jsonl"},
      {"/s/a.jobs/j1.log", K::kJobLog, "/s/a.jsonl"},
      // The goal-state row comes before the job rows.
      {"/s/a.jobs/x.goal-state.json", K::kGoalState, "/s/a.jobs/x.jsonl"},
      // Not session files.
      {"/s/a.jobs/notes.txt", K::kNone, ""},
      {"/s/a.conflicts.jsonl", K::kNone, ""},
      {"/s/a.event-index.json", K::kNone, ""},
      {"/s/a.jsonl.lease.json", K::kNone, ""},
      {"/s/a.jsonl.lock", K::kNone, ""},
      {"/s/record.json", K::kNone, ""},
      {"/s/run.log", K::kNone, ""},
      {"/s/a.jobs.old/j1.json", K::kNone, ""},
  };
  for (const auto& c : cases) {
    const sessionFileRole role = classifySessionFile(c.path);
    EXPECT_EQ(role.kind, c.kind) << c.path;
    EXPECT_EQ(role.owner, c.owner) << c.path;
  }
}

TEST_F(RedactSessionsTest, FoldersAreCleanedKeptOnceAndOnlyWhenTheyExist) {
  fs::create_directories(at("b"));
  fs::create_directories(at("a"));
  WriteFile(at("file.jsonl"), "");
  const std::vector<std::string> given = {at("b"),
                                          at("a") + "/",
                                          "  " + at("b") + "  ",
                                          at("a/../a"),
                                          at("file.jsonl"),
                                          at("missing"),
                                          "   ",
                                          ""};
  EXPECT_THAT(redactSessionDirs(given), ElementsAre(at("a"), at("b")));

  const RedactSessionsResult none = RedactSessions({at("missing")}, false);
  EXPECT_THAT(none.Dirs, IsEmpty());
  EXPECT_THAT(none.Errors, IsEmpty());
  EXPECT_EQ(ToJsonText(none),
            "{\n  \"dirs\": null,\n  \"files_scanned\": 0,\n  \"files_changed\": 0,\n"
            "  \"files_skipped\": 0,\n  \"bytes_rewritten\": 0,\n  \"dry_run\": false\n}\n");
}

TEST_F(RedactSessionsTest, NoFolderGivenWalksTheSessionSearchFolders) {
  const std::string home = tmp_ / "home";
  const base::env::ScopedOverride env({{"KESTOVAN_HOME", home}, {"KESTOVAN_STATE_HOME", home}});
  const std::string global = paths::SessionDir();
  ASSERT_TRUE(global.starts_with(home + "/")) << global;
  const std::string other = home + "/projects/elsewhere/sessions";
  WriteSession(global + "/g.jsonl", {Msg("user", kKey)}, false);
  WriteSession(other + "/o.jsonl", {Msg("user", kKey)}, false);
  const RedactSessionsResult r = RedactSessions({}, false);
  EXPECT_THAT(r.Errors, IsEmpty()) << Errors(r);
  EXPECT_THAT(r.Dirs, ElementsAre(other, global));
  EXPECT_EQ(r.FilesChanged, 2);
  EXPECT_THAT(Leaks(home), IsEmpty());
}

// One session with every kind of file holding credentials, and a clean one beside it.
TEST_F(RedactSessionsTest, DryRunCountsAndTheRunMasksEveryKnownFile) {
  const std::string a = at("a.jsonl");
  WriteSession(a, {Msg("user", "my key is " + std::string(kKey)), Msg("assistant", "noted")}, true);
  {  // One more message appended to the log, as the next turn's save does.
    auto s = session::LoadSession(a);
    ASSERT_TRUE(s);
    (*s)->Add(Msg("user", "and curl -H '" + std::string(kBearer) + "'"));
    ASSERT_FALSE(session::SaveSnapshot(**s, a));
  }
  auto meta = session::LoadBranchMeta(a);
  ASSERT_TRUE(meta && *meta);
  session::BranchMeta record = **meta;
  record.CustomTitle = "deploy with " + std::string(kKey);
  record.UpdatedAt = base::Time(std::chrono::seconds(1'600'000'000));
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(a, record));

  WriteFile(at("a.goal-state.json"), R"({"goal":"call with )" + std::string(kBearer) + R"("})");
  WriteFile(at("a.jobs/j1.json"),
            R"({"z": 1.50, "args": [["x", ")" + std::string(kKey) +
                R"("], {"n": 12345678901234567890}], "html": "<b>&", "exp": 1e3})");
  WriteFile(at("a.jobs/j1.log"), "$ curl -H '" + std::string(kBearer) + "'\n");
  WriteFile(at("a.jobs/notes.txt"), std::string(kKey));   // not a session file
  WriteFile(at("a.conflicts.jsonl"), std::string(kKey));  // not a session file
  WriteFile(at("a.events.jsonl.damaged"), "torn " + std::string(kKey));
  WriteSession(at("b.jsonl"), {Msg("user", "nothing secret")}, false);

  // Scanned: a's transcript, log, salvage, meta, goal state, job record and log; b's
  // transcript and meta. Changed: all of a's but the log (counted with its transcript).
  const auto before = Tree(dir());
  const RedactSessionsResult dry = RedactSessions({dir()}, true);
  EXPECT_THAT(dry.Errors, IsEmpty()) << Errors(dry);
  EXPECT_THAT(dry.Dirs, ElementsAre(dir()));
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(dry.FilesScanned, 9);
  EXPECT_EQ(dry.FilesChanged, 7);
  EXPECT_EQ(dry.FilesSkipped, 0);
  EXPECT_GT(dry.BytesRewritten, 0);
  EXPECT_EQ(Tree(dir()), before) << "a dry run writes nothing";

  const RedactSessionsResult run = RedactSessions({dir()}, false);
  EXPECT_THAT(run.Errors, IsEmpty()) << Errors(run);
  EXPECT_EQ(run.FilesScanned, 9);
  EXPECT_EQ(run.FilesChanged, 7);
  EXPECT_THAT(Leaks(dir()), ElementsAre("a.conflicts.jsonl", "a.jobs/notes.txt"));
  EXPECT_FALSE(fs::exists(at("a.events.jsonl.damaged")));

  // The job record: compact, members sorted, numbers as written, <>& escaped, one newline.
  EXPECT_EQ(FileText(at("a.jobs/j1.json")),
            R"({"args":[["x",")" + Masked(kKey) +
                R"("],{"n":12345678901234567890}],"exp":1e3,"html":"\u003cb\u003e\u0026","z":1.50})"
                "\n");
  EXPECT_EQ(FileText(at("a.jobs/j1.log")), "$ curl -H '" + Masked(kBearer) + "'\n");
  auto after = session::LoadBranchMeta(a);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->CustomTitle, "deploy with " + Masked(kKey));
  EXPECT_EQ((*after)->UpdatedAt, record.UpdatedAt) << "the update time is kept";
  auto loaded = session::LoadSession(a);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Len(), 3u) << "the conversation keeps its messages";

  // Nothing is left to do.
  const RedactSessionsResult again = RedactSessions({dir()}, false);
  EXPECT_THAT(again.Errors, IsEmpty()) << Errors(again);
  EXPECT_EQ(again.FilesChanged, 0);
}

TEST_F(RedactSessionsTest, DryRunBytesAreTheMaskedTranscriptLines) {
  const std::string t = at("s.jsonl");
  WriteSession(t, {Msg("user", "key " + std::string(kKey)), Msg("assistant", "a <b> & c")}, true);
  ASSERT_TRUE(fs::exists(at("s.events.jsonl")));

  const redactOutcome dry = redactSessionTranscript(t, true);
  ASSERT_FALSE(dry.err) << dry.err.Message();
  EXPECT_EQ(dry.files, 2);
  const redactOutcome run = redactSessionTranscript(t, false);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.files, 2);
  // The saved transcript is exactly the masked lines the dry run counted.
  EXPECT_EQ(dry.bytes, static_cast<int64_t>(fs::file_size(t)));
  EXPECT_EQ(run.bytes,
            static_cast<int64_t>(fs::file_size(t) + fs::file_size(at("s.events.jsonl"))));
  EXPECT_THAT(Leaks(dir()), IsEmpty());
}

// A second process holds the lease of c: every file of c is skipped, d's are handled.
TEST_F(RedactSessionsTest, SessionsUnderAHeldLeaseAreSkippedWithTheirSideFiles) {
  const std::string c = at("c.jsonl");
  WriteSession(c, {Msg("user", kKey)}, true);
  WriteFile(at("c.goal-state.json"), R"({"g":")" + std::string(kKey) + R"("})");
  WriteFile(at("c.jobs/j.json"), R"({"g":")" + std::string(kKey) + R"("})");
  WriteFile(at("c.jobs/j.log"), kKey);
  WriteFile(at("c.guardian.jsonl"), provider::MarshalMessage(Msg("user", kKey)) + "\n");
  WriteFile(at("c.events.jsonl.damaged"), kKey);
  WriteSession(at("d.jsonl"), {Msg("user", kKey)}, false);

  session::testutil::SessionLockHolder holder("redact_hold_session_lease", c);
  ASSERT_TRUE(holder.locked());
  const auto before = Tree(dir());
  const RedactSessionsResult held = RedactSessions({dir()}, false);
  EXPECT_THAT(held.Errors, IsEmpty()) << Errors(held);
  // c: transcript, log, meta, goal state, job record and log, guardian log, salvage; d:
  // transcript and meta.
  EXPECT_EQ(held.FilesScanned, 10);
  EXPECT_EQ(held.FilesSkipped, 8);
  EXPECT_EQ(held.FilesChanged, 1);
  for (const auto& [path, text] : before) {
    if (path.starts_with("c.")) {
      EXPECT_EQ(FileText(at(path)), text) << path;
    }
  }
  EXPECT_THAT(FileText(at("d.jsonl")), ::testing::Not(HasSubstr(kCore)));

  holder.Kill();  // its lease record stays behind, stale
  const RedactSessionsResult freed = RedactSessions({dir()}, false);
  EXPECT_THAT(freed.Errors, IsEmpty()) << Errors(freed);
  EXPECT_EQ(freed.FilesSkipped, 0);
  EXPECT_THAT(Leaks(dir()), IsEmpty());
}

// A subagent's run is written by the session that started it, which holds no lease on the run's
// own transcript: its parent's lease keeps it from being rewritten under the running session.
TEST_F(RedactSessionsTest, SubagentRunsOfAHeldSessionAreSkipped) {
  const std::string parent = at("p.jsonl");
  WriteSession(parent, {Msg("user", "hello")}, false);
  WriteSession(at("subagents/r1.jsonl"), {Msg("user", kKey)}, false);
  WriteFile(at("subagents/r1.meta.json"), R"({"ref":"r1","parentSession":"p"})");
  WriteSession(at("subagents/r2.jsonl"), {Msg("user", kKey)}, false);  // no record: its own

  session::testutil::SessionLockHolder holder("redact_hold_session_lease", parent);
  ASSERT_TRUE(holder.locked());
  const std::string before = FileText(at("subagents/r1.jsonl"));
  const RedactSessionsResult held = RedactSessions({dir()}, false);
  EXPECT_THAT(held.Errors, IsEmpty()) << Errors(held);
  EXPECT_EQ(FileText(at("subagents/r1.jsonl")), before);
  EXPECT_THAT(FileText(at("subagents/r2.jsonl")), ::testing::Not(HasSubstr(kCore)));

  holder.Kill();
  const RedactSessionsResult freed = RedactSessions({dir()}, false);
  EXPECT_THAT(freed.Errors, IsEmpty()) << Errors(freed);
  EXPECT_THAT(Leaks(dir()), IsEmpty());
}

// Logs a crash or a damaged disk left behind: nothing of their secrets stays anywhere, and a
// second run finds nothing more to do.
TEST_F(RedactSessionsTest, DamagedAndOrphanedEventLogs) {
  const std::string secretLine =
      R"({"schema_version":1,"type":"append","message_index":1,"messages":[{"role":"user","content":")" +
      std::string(kKey);
  const struct {
    std::string name;
    int64_t scanned;
    int64_t files;
  } cases[] = {
      // A torn record after a good one: the save moves it aside, and that copy goes too.
      {"torn-tail", 3, 2},
      // A first record that does not decode: the log is never read; its text is masked.
      {"torn-first", 3, 2},
      // Only the log: the transcript is written from it (and is not visited in the same walk).
      {"orphan", 1, 2},
      // Only a log whose first record does not decode: no session comes of it; its text is
      // masked.
      {"orphan-torn-first", 1, 1},
      // A folder where the save would put a torn tail aside: the save stands, nothing to remove.
      {"salvage-folder", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = at(c.name);
    const std::string t = folder + "/s.jsonl";
    const std::string log = folder + "/s.events.jsonl";
    if (c.name == "torn-tail") {
      WriteSession(t, {Msg("user", "hello")}, true);
      std::ofstream(log, std::ios::app) << secretLine;
    } else if (c.name == "torn-first") {
      WriteSession(t, {Msg("user", "hello")}, false);
      WriteFile(log, secretLine);
    } else if (c.name == "orphan-torn-first") {
      fs::create_directories(folder);
      WriteFile(log, secretLine);
    } else if (c.name == "salvage-folder") {
      WriteSession(t, {Msg("user", kKey)}, true);
      fs::create_directories(folder + "/s.events.jsonl.damaged");
    } else {
      WriteSession(t, {Msg("user", kKey)}, true);
      fs::remove(t);
      fs::remove(t + ".meta");
    }
    const RedactSessionsResult run = RedactSessions({folder}, false);
    EXPECT_THAT(run.Errors, IsEmpty()) << Errors(run);
    EXPECT_EQ(run.FilesScanned, c.scanned);
    EXPECT_EQ(run.FilesChanged, c.files);
    EXPECT_THAT(Leaks(folder), IsEmpty());
    const RedactSessionsResult again = RedactSessions({folder}, false);
    EXPECT_THAT(again.Errors, IsEmpty()) << Errors(again);
    EXPECT_EQ(again.FilesChanged, 0);
  }
}

TEST_F(RedactSessionsTest, FilesThatDoNotDecodeAreReportedAndLeftAlone) {
  WriteFile(at("a.goal-state.json"), "goal: " + std::string(kKey));
  WriteFile(at("b.jsonl"),
            "{\"role\":\"user\",\"content\":\"" + std::string(kKey) + "\"}\n{oops\n");
  WriteFile(at("c.jsonl.meta"), "[1]");
  WriteFile(at("d.jobs/j.log"), kKey);
  const auto before = Tree(dir());

  const RedactSessionsResult run = RedactSessions({dir()}, false);
  ASSERT_EQ(run.Errors.size(), 3u) << Errors(run);
  EXPECT_THAT(run.Errors[0], ::testing::StartsWith(at("a.goal-state.json") +
                                                   ": not valid JSON, left untouched: json: "));
  EXPECT_THAT(run.Errors[1], ::testing::StartsWith(at("b.jsonl") + ": decode "));
  EXPECT_THAT(run.Errors[2], ::testing::StartsWith(at("c.jsonl.meta") + ": decode branch meta "));
  EXPECT_EQ(run.FilesScanned, 4);
  EXPECT_EQ(run.FilesChanged, 1) << "the walk goes on past errors";
  for (const auto& name : {"a.goal-state.json", "b.jsonl", "c.jsonl.meta"}) {
    EXPECT_EQ(FileText(at(name)), before.at(name)) << name;
  }
}

TEST_F(RedactSessionsTest, JsonSideFiles) {
  const std::string key(kKey);
  const struct {
    std::string in;
    std::string want;  // "": left as it is
    std::string error;
  } cases[] = {
      {"", "", ""},
      {" \n\t", "", ""},
      {R"({"b": "plain", "a": 1.0})", "", ""},  // nothing to mask: not even compacted
      {R"({")" + key + R"(": "names are not masked"})", "", ""},
      {R"(  {"b":")" + key + R"(","a":[-0.0,1E+2,null,true]} {"second":")" + key + "\"}",
       R"({"a":[-0.0,1E+2,null,true],"b":")" + Masked(kKey) + "\"}\n", ""},
      {"\"" + key + "\"", "\"" + Masked(kKey) + "\"\n", ""},
      {"not json " + key, "", "not valid JSON, left untouched: json: "},
      {R"({"a": ")" + key, "", "not valid JSON, left untouched: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string path = at("x.goal-state.json");
    WriteFile(path, c.in, fs::perms(0640));
    const redactOutcome dry = redactJSONFile(path, true);
    const redactOutcome run = redactJSONFile(path, false);
    if (!c.error.empty()) {
      EXPECT_THAT(run.err.Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(FileText(path), c.in);
      continue;
    }
    ASSERT_FALSE(run.err) << run.err.Message();
    EXPECT_EQ(dry.files, run.files);
    EXPECT_EQ(dry.bytes, run.bytes);
    EXPECT_EQ(FileText(path), c.want.empty() ? c.in : c.want);
    EXPECT_EQ(run.files, c.want.empty() ? 0 : 1);
    EXPECT_EQ(run.bytes, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  }
}

TEST_F(RedactSessionsTest, RewritesKeepPermissionBitsOrMakeThemPrivate) {
  // Only the superuser reads a file without permission bits.
  const bool root = ::geteuid() == 0;
  WriteFile(at("a.jobs/kept.log"), kKey, fs::perms(0640));
  if (root) {
    WriteFile(at("a.jobs/none.log"), kKey, fs::perms::none);
    WriteFile(at("a.jobs/none.json"), "[\"" + std::string(kKey) + "\"]", fs::perms::none);
  }
  ASSERT_THAT(RedactSessions({dir()}, false).Errors, IsEmpty());
  EXPECT_EQ(fs::status(at("a.jobs/kept.log")).permissions(), fs::perms(0640));
  if (root) {
    EXPECT_EQ(fs::status(at("a.jobs/none.log")).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(at("a.jobs/none.json")).permissions(), fs::perms(0600));
  }
  EXPECT_THAT(Leaks(dir()), IsEmpty());
}

TEST_F(RedactSessionsTest, BranchMetaFieldsAreMaskedWithTheUpdateTimeKept) {
  const std::string t = at("m.jsonl");
  session::BranchMeta record;
  record.ID = "m";
  record.Name = "name " + std::string(kKey);
  record.TopicTitle = "topic";
  record.Goal = std::string(kBearer);
  record.Preview = "preview " + std::string(kKey);
  record.Model = std::string(kKey);  // not one of the masked fields
  record.UpdatedAt = base::Time(std::chrono::seconds(1'500'000'000));
  fs::create_directories(dir());
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(t, record));
  const std::string before = FileText(t + ".meta");

  const redactOutcome dry = redactBranchMeta(t, true);
  EXPECT_FALSE(dry.err);
  EXPECT_EQ(dry.files, 1);
  EXPECT_EQ(dry.bytes, 0);
  EXPECT_EQ(FileText(t + ".meta"), before);

  const redactOutcome run = redactBranchMeta(t, false);
  ASSERT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.files, 1);
  EXPECT_EQ(run.bytes, static_cast<int64_t>(fs::file_size(t + ".meta")));
  auto after = session::LoadBranchMeta(t);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->Name, "name " + Masked(kKey));
  EXPECT_EQ((*after)->Goal, Masked(kBearer));
  EXPECT_EQ((*after)->Preview, "preview " + Masked(kKey));
  EXPECT_EQ((*after)->Model, kKey);
  EXPECT_EQ((*after)->UpdatedAt, record.UpdatedAt);
  EXPECT_EQ(redactBranchMeta(t, false).files, 0);
  EXPECT_EQ(redactBranchMeta(at("none.jsonl"), false).files, 0);
}

}  // namespace
}  // namespace kestovan::doctor
