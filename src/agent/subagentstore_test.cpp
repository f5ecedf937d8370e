/*
 * Exercises the stored-run life cycle against real folders: meta encoding, reference rule, tool
 * identity, preparing, continuing and copying runs, listing, deletion and the cleanup of stale
 * runs. Most tests share a fixture holding a temporary session folder, a fake clock and one store;
 * they produce runs through prepare, save and release, or place meta files by hand for states that
 * those calls would not yield. A derived fixture adds a three-level chain of conversations. The
 * last tests start child processes that hold a session lease, because liveness across processes
 * cannot be shown from inside one. Expected error texts are compared in full or by prefix, so a
 * change of wording in the store breaks tests here.
 */
#include "agent/subagentstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"
#include "testsupport/child.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a dangling symbolic link counts as existing.
bool sasExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string sasRead(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the missing folders first. The stream is a temporary that is closed at the end of its
// statement, so the text is in the file when the function returns.
void sasWrite(const std::string& p, std::string_view text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted because directory iteration has no defined order; a folder that does not exist gives an
// empty list, the same as an empty one.
std::vector<std::string> sasNames(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each pair is a tool name and its schema text. Tools are added in the order given, which lets the
// identity tests register the same set in different orders.
std::shared_ptr<tool::Registry> sasRegistry(
    std::vector<std::pair<std::string, std::string>> tools) {
  auto reg = std::make_shared<tool::Registry>();
  for (auto& [name, schema] : tools) {
    reg->Add(std::make_shared<tool::testing::FakeTool>(name, true, schema));
  }
  return reg;
}

// Takes nanoseconds since the Unix epoch and converts them to the resolution of base::Time.
base::Time sasTime(int64_t unix_nanos) {
  return base::Time(
      std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(unix_nanos)));
}

// A session folder with its "subagents" store on a fake clock.
class SubagentStoreTest : public ::testing::Test {
 protected:
  // The 0.12 second fraction makes the creation time differ from a whole second, so a store that
  // dropped fractions would fail the time comparisons.
  SubagentStoreTest() : clock_(sasTime(1'767'225'600'120'000'000)) {}  // 2026-01-01T00:00:00.12Z

  std::string folder() const { return dir_ / "subagents"; }

  // The baseline identity. Every call builds a new registry, so two specs match through their tool
  // names and schemas and not through a shared registry object. Tests change one field of the
  // result to provoke one particular mismatch.
  SubagentSpec Spec(std::string parent = "conv") const {
    SubagentSpec s;
    s.Kind = "task";
    s.Name = "task";
    s.WorkspaceRoot = "/work/app";
    s.ParentSession = std::move(parent);
    s.ParentToolCallID = "call_1";
    s.SystemPrompt = "You are a helper.";
    s.Registry = sasRegistry({{"read_file", R"({"type":"object"})"}, {"grep", ""}});
    s.Model = "m1";
    s.Effort = "high";
    return s;
  }

  // Branch metadata of a session of the folder (parent empty for a root).
  void Branch(const std::string& id, const std::string& parent, std::string declared = "") {
    // A non-empty declared id is written into the file named after id, which produces metadata
    // that contradicts its own file name.
    session::BranchMeta m;
    m.ID = declared.empty() ? id : declared;
    m.ParentID = parent;
    ASSERT_FALSE(session::SaveBranchMeta(dir_ / (id + ".jsonl"), m));
  }

  // A completed stored run of parent, as a finished subagent leaves it.
  std::string Completed(const SubagentSpec& spec, std::string_view answer = "done") {
    // Runs the whole sequence of prepare, add a message, save, release. The release matters:
    // without it the reference stays locked in store_ and a later PrepareContinue would answer "is
    // already running". A function with a return value cannot use ASSERT, so a failed prepare is
    // reported with EXPECT and signalled by an empty reference.
    auto run = PrepareFresh(store_, spec);
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    if (!run) return "";
    provider::Message m;
    m.Role = "assistant";
    m.Content = std::string(answer);
    (*run)->Session->Add(m);
    EXPECT_FALSE(SaveCompleted(store_, run->get()));
    ReleaseSubagentRun(*run);
    return (*run)->Ref;
  }

  // Places a meta file by hand.
  void PlaceMeta(std::string_view ref, std::string_view status, std::string_view parent) {
    // Writes no transcript and leaves kind, name, workspace and the hashes empty, so such a run
    // does not match Spec(). It suits tests where the outcome is settled by status or parent
    // before identity is looked at.
    SubagentMeta m;
    m.Ref = std::string(ref);
    m.Status = std::string(status);
    m.ParentSession = std::string(parent);
    sasWrite(store_->metaPath(ref), EncodeSubagentMeta(m));
  }

  // Folds a load failure into the returned text, so that a comparison with an expected status
  // fails and shows the reason.
  std::string StatusOf(std::string_view ref) {
    auto m = LoadMeta(store_, ref);
    return m ? m->Status : "error: " + m.error().Message();
  }

  // The declaration order counts: store_ is initialised from folder(), which reads dir_, and it
  // keeps a reference to clock_. Both must be built before the store and destroyed after it.
  testsupport::TempDir dir_{"kestovan-subagents-"};
  base::FakeClock clock_;
  SubagentStorePtr store_ = NewSubagentStore(folder(), clock_);
};

TEST(SubagentMetaFile, KeyOrderTimesAndOmittedFields) {
  SubagentMeta m;
  m.Ref = "sa_1";
  m.CreatedAt = sasTime(1'767'225'600'120'000'000);
  m.UpdatedAt = sasTime(1'767'225'601'000'000'000);
  m.Status = "completed";
  m.Kind = "skill";
  m.Name = "review<x>";
  m.WorkspaceRoot = "/w";
  m.ForkedFrom = "sa_0";
  m.SystemPromptHash = "p";
  m.ToolSchemaHash = "t";
  m.Model = "m";
  // An empty effort is still written as "", whereas the empty parentSession and parentToolCallId
  // are missing from the expected text. The difference is part of the file format.
  m.Effort = "";
  EXPECT_EQ(EncodeSubagentMeta(m),
            "{\n"
            "  \"ref\": \"sa_1\",\n"
            "  \"createdAt\": \"2026-01-01T00:00:00.12Z\",\n"
            "  \"updatedAt\": \"2026-01-01T00:00:01Z\",\n"
            "  \"status\": \"completed\",\n"
            "  \"kind\": \"skill\",\n"
            "  \"name\": \"review\\u003cx\\u003e\",\n"
            "  \"workspaceRoot\": \"/w\",\n"
            "  \"forkedFrom\": \"sa_0\",\n"
            "  \"systemPromptHash\": \"p\",\n"
            "  \"toolScope\": null,\n"
            "  \"toolSchemaHash\": \"t\",\n"
            "  \"model\": \"m\",\n"
            "  \"effort\": \"\"\n"
            "}\n");
  m.ParentSession = "conv";
  m.ParentToolCallID = "call_9";
  // A present but empty list means a run with a tool set of no tools and encodes as []. An absent
  // value, as in the first half of the test, encodes as null; the two must stay distinct.
  m.ToolScope = std::vector<std::string>{};
  const std::string text = EncodeSubagentMeta(m);
  // Looks for the keys as one contiguous piece of text, which pins their position ahead of
  // "forkedFrom" as well as their presence.
  EXPECT_NE(text.find("\"parentSession\": \"conv\",\n  \"parentToolCallId\": \"call_9\",\n  "
                      "\"forkedFrom\""),
            std::string::npos);
  EXPECT_NE(text.find("\"toolScope\": [],"), std::string::npos);
  auto back = DecodeSubagentMeta(text);
  ASSERT_TRUE(back);
  // Compares every field, including the fractional creation time and the empty tool scope, so
  // nothing may get lost on the way through the file.
  EXPECT_EQ(*back, m);

  // Other keys ignored, missing ones empty, keys matched without letter case.
  auto loose = DecodeSubagentMeta(R"({"Status":"running","extra":[1],"toolScope":["a"]})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Status, "running");
  EXPECT_EQ(loose->Ref, "");
  EXPECT_EQ(loose->CreatedAt, base::Time{});
  EXPECT_EQ(loose->ToolScope, std::vector<std::string>{"a"});
  // In turn: a number for a text, an unreadable time, an array at the top level, an unfinished
  // object, and a text where a list is expected.
  for (const char* bad :
       {R"({"status":5})", R"({"createdAt":"yesterday"})", "[1]", "{", R"({"toolScope":"a"})"}) {
    EXPECT_FALSE(DecodeSubagentMeta(bad)) << bad;
  }
}

TEST(SubagentRefs, FormatAndRule) {
  auto ref = newRef(sasTime(1'767'322'923'000'000'042));  // 2026-01-02T03:02:03.000000042Z
  ASSERT_TRUE(ref);
  // 3 for "sa_", 8 date digits, 6 time digits, 9 nanosecond digits and 12 hex digits make 38, and
  // the three underscores between the groups bring it to 41. The first 29 characters are
  // everything ahead of the random part.
  EXPECT_EQ(ref->size(), 41u);
  EXPECT_EQ(ref->substr(0, 29), "sa_20260102_030203_000000042_");
  EXPECT_TRUE(validSubagentRef(*ref));
  // Both references come from the same instant, so only the random digits can tell them apart.
  EXPECT_NE(*ref, *newRef(sasTime(1'767'322'923'000'000'042)));

  // The rule looks at the prefix and the characters, not at the full shape that newRef produces: a
  // bare "sa_" passes. Dots and slashes are refused, which rules out any "..", and the prefix is
  // case-sensitive. The escaped bytes are one non-ASCII letter in UTF-8.
  const std::pair<const char*, bool> cases[] = {
      {"sa_", true},          {"sa_A-z_09", true}, {"sa_a.b", false}, {"sa_../x", false},
      {"sa_a/b", false},      {"sa_a b", false},   {"SA_x", false},   {"x_sa_1", false},
      {"sa_\xc3\xa9", false}, {"", false},
  };
  for (const auto& [r, ok] : cases) EXPECT_EQ(validSubagentRef(r), ok) << r;
}

TEST(SubagentToolIdentity, SortedNamesAndStableSchemaHash) {
  // Without a registry the names are absent while the hash is still a real value, that of empty
  // input.
  const auto none = toolIdentity(nullptr);
  EXPECT_FALSE(none.Names);
  EXPECT_EQ(none.SchemaHash, bytesHash(""));
  EXPECT_EQ(bytesHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The two registries differ in the order of tools, the order of keys and the spacing, yet must
  // hash alike. Otherwise a harmless reordering would make stored runs impossible to continue.
  auto a = sasRegistry({{"write", R"({"type":"object"})"}, {"read", R"({"b":1,"a":2})"}});
  auto b = sasRegistry({{"read", R"({"a":2, "b":1})"}, {"write", R"({"type": "object"})"}});
  const auto ia = toolIdentity(a.get());
  EXPECT_EQ(ia.Names, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(ia.SchemaHash, toolIdentity(b.get()).SchemaHash);
  // One value changes from 2 to 3 while names and keys stay the same, so the hash must depend on
  // the content of the schemas.
  auto c = sasRegistry({{"read", R"({"a":3,"b":1})"}, {"write", R"({"type":"object"})"}});
  EXPECT_NE(ia.SchemaHash, toolIdentity(c.get()).SchemaHash);
  // A registry without tools gives an empty list, not an absent one.
  EXPECT_EQ(toolIdentity(sasRegistry({}).get()).Names, std::vector<std::string>{});
}

TEST_F(SubagentStoreTest, NoStoreAndBlankFolder) {
  EXPECT_EQ(NewSubagentStore("  "), nullptr);
  EXPECT_EQ(WithDestroyedChecker(nullptr, [](std::string_view) { return true; }), nullptr);
  const SubagentStorePtr none;
  EXPECT_EQ(PrepareFresh(none, Spec()).error().Message(), "subagent transcript store is required");
  // Both entry points have the same signature and must give the same answer without a store, so
  // the loop calls them through a pointer.
  for (auto* prep : {&PrepareContinue, &PrepareLegacyForkFrom}) {
    EXPECT_EQ(prep(none, "sa_1", Spec()).error().Message(),
              "subagent continuation is not available in this session");
  }
  auto r = CleanupStaleRunning(none);
  EXPECT_EQ(r.Changed, 0);
  EXPECT_FALSE(r.Err);
  auto eph = EphemeralSubagentRun("sys");
  EXPECT_TRUE(eph->Ref.empty());
  EXPECT_EQ(eph->Session->Len(), 1u);
  EXPECT_EQ(EphemeralSubagentRun("")->Session->Len(), 0u);
  // The store is real here; the empty reference of the ephemeral run is what turns the recording
  // calls into successful no-ops. The last call lacks both a store and a run.
  EXPECT_FALSE(MarkRunning(store_, eph.get()));
  EXPECT_FALSE(SaveCompleted(store_, eph.get()));
  EXPECT_FALSE(SaveFailed(none, nullptr));
  eph->Release();
  ReleaseSubagentRun(nullptr);
  // Neither constructing the store nor the no-op calls may create the folder.
  EXPECT_FALSE(sasExists(folder()));
}

// A fresh run is written only by its recording calls; the lock holds the reference until Release;
// a continued run keeps its reference and takes the new parent tool call.
TEST_F(SubagentStoreTest, FreshRunLifecycleAndContinueInPlace) {
  // The blanks around the parent are deliberate: the meta must hold "conv", or listing and lineage
  // checks would treat it as another session.
  SubagentSpec spec = Spec(" conv ");
  EXPECT_EQ(PrepareFresh(store_, Spec("  ")).error().Message(),
            "subagent transcript parent session is required");
  auto run = PrepareFresh(store_, spec);
  ASSERT_TRUE(run) << run.error().Message();
  SubagentRun& r = **run;
  EXPECT_TRUE(validSubagentRef(r.Ref));
  EXPECT_EQ(r.Meta.Status, "running");
  EXPECT_EQ(r.Meta.ParentSession, "conv");
  // Exact equality works because the fake clock stands still until the test advances it.
  EXPECT_EQ(r.Meta.CreatedAt, clock_.Now());
  EXPECT_EQ(r.Meta.SystemPromptHash, bytesHash("You are a helper."));
  EXPECT_EQ(r.Meta.ToolScope, (std::vector<std::string>{"grep", "read_file"}));
  ASSERT_EQ(r.Session->Len(), 1u);
  EXPECT_EQ(r.Session->Snapshot()[0].Content, "You are a helper.");
  // Preparing alone leaves the disk untouched, so a run dropped before its first recording call
  // leaves nothing to clean up.
  EXPECT_FALSE(sasExists(folder()));

  // Moves the clock so that the update time in the file can be told from the creation time.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_FALSE(MarkRunning(store_, &r));
  EXPECT_EQ(r.Meta.UpdatedAt, r.Meta.CreatedAt);  // the run's copy is left alone
  EXPECT_EQ(StatusOf(r.Ref), "running");
  EXPECT_EQ(LoadMeta(store_, r.Ref)->UpdatedAt, clock_.Now());
  // MarkRunning writes the meta alone: no transcript yet, and no temporary file left over.
  EXPECT_EQ(sasNames(folder()), std::vector<std::string>{r.Ref + ".meta.json"});

  // Still running in this store: neither continued nor checked.
  EXPECT_EQ(PrepareContinue(store_, r.Ref, spec).error().Message(),
            "subagent reference \"" + r.Ref + "\" is already running; retry after it finishes");

  provider::Message answer;
  answer.Role = "assistant";
  answer.Content = "found it";
  r.Session->Add(answer);
  ASSERT_FALSE(SaveCompleted(store_, &r));
  // Unlike MarkRunning, SaveCompleted also updates the run's own copy, so encoding that copy must
  // reproduce the file byte for byte.
  EXPECT_EQ(r.Meta.Status, "completed");
  EXPECT_EQ(StatusOf(r.Ref), "completed");
  EXPECT_EQ(sasRead(store_->metaPath(r.Ref)), EncodeSubagentMeta(r.Meta));
  ReleaseSubagentRun(*run);
  // The second release must do nothing: the first one already gave the lock back, and by then the
  // reference could belong to another run.
  ReleaseSubagentRun(*run);

  spec.ParentToolCallID = "call_2";
  // The reference is trimmed before it is checked; a blank inside the text that reaches the rule
  // would be refused.
  auto again = PrepareContinue(store_, " " + r.Ref + " ", spec);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Ref, r.Ref);
  EXPECT_EQ((*again)->ForkedFrom, "");
  EXPECT_EQ((*again)->Meta.ParentToolCallID, "call_2");
  // Continuing in place keeps the stored status, while a fresh run or a copy starts out as
  // "running" in memory.
  EXPECT_EQ((*again)->Meta.Status, "completed");
  const auto msgs = (*again)->Session->Snapshot();
  // The system prompt and the answer, both read back from the saved transcript; the prompt is not
  // added a second time.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Content, "found it");
  // The run holds the lock until it is released.
  EXPECT_FALSE(PrepareContinue(store_, r.Ref, spec));
  (*again)->Release();
  EXPECT_TRUE(PrepareContinue(store_, r.Ref, spec));
}

TEST_F(SubagentStoreTest, ReferencesAreCheckedBeforeAnyFile) {
  fs::create_directories(dir_ / "outside");
  sasWrite(dir_ / "outside/sa_x.meta.json", R"({"status":"completed","parentSession":"conv"})");
  for (const char* bad : {"sa_../outside/sa_x", "sa_a.b", "../sa_x", "sa_a/../sa_x"}) {
    // The exact text matters: had a reference got as far as the disk, the message would be a "load
    // subagent metadata" failure instead. LoadMeta applies the same rule on its own, so it does
    // not depend on its caller having checked.
    const std::string want = "invalid subagent reference " + base::Quote(bad);
    EXPECT_EQ(PrepareContinue(store_, bad, Spec()).error().Message(), want);
    EXPECT_EQ(LoadMeta(store_, bad).error().Message(), want);
  }
  // A blank reference gets its own message, which names the argument the caller used:
  // continue_from here, fork_from below.
  EXPECT_EQ(PrepareContinue(store_, "  ", Spec()).error().Message(),
            "continue_from requires a subagent reference");
  EXPECT_EQ(PrepareLegacyForkFrom(store_, "", Spec()).error().Message(),
            "fork_from requires a subagent reference");
  EXPECT_FALSE(sasExists(folder()));
  // This reference satisfies the rule, so the attempt gets as far as opening the meta file. Only
  // the start of the message is compared, because the rest holds the path and the system's error
  // text.
  auto missing = PrepareContinue(store_, "sa_none", Spec());
  EXPECT_EQ(missing.error().Message().rfind("load subagent metadata \"sa_none\": open ", 0), 0u)
      << missing.error().Message();
  sasWrite(store_->metaPath("sa_bad"), "{not json");
  EXPECT_EQ(LoadMeta(store_, "sa_bad")
                .error()
                .Message()
                .rfind("decode subagent metadata \"sa_bad\": ", 0),
            0u);
  // A failed prepare keeps no lock.
  EXPECT_TRUE(store_->lock("sa_none"));
}

TEST_F(SubagentStoreTest, ContinueChecksStatusThenIdentity) {
  const SubagentSpec base = Spec();
  // The cases all share this one stored run. That works because a refused continuation leaves its
  // lock free and its files unchanged.
  const std::string ref = Completed(base);
  ASSERT_FALSE(ref.empty());
  const std::string q = "\"" + ref + "\"";

  struct Case {
    const char* name;
    std::function<void(SubagentSpec&)> change;
    std::string want;
  };
  // Each case alters the baseline so that one specific check answers; an empty expected text means
  // the continuation succeeds. The prompt is hashed as given, so a single trailing blank is a new
  // persona, whereas kind and model are trimmed and tolerate blanks.
  const Case cases[] = {
      {"kind", [](SubagentSpec& s) { s.Kind = "skill"; },
       "subagent reference " + q + " has kind \"task\", want \"skill\""},
      {"name", [](SubagentSpec& s) { s.Name = "review"; },
       "subagent reference " + q + " has name \"task\", want \"review\""},
      {"workspace", [](SubagentSpec& s) { s.WorkspaceRoot = "/other"; },
       "subagent reference " + q +
           " belongs to workspace \"/work/app\", current workspace is \"/other\""},
      {"persona", [](SubagentSpec& s) { s.SystemPrompt += " "; },
       "subagent reference " + q +
           " uses a different subagent persona; run a fresh subagent to use the current persona"},
      {"scope",
       [](SubagentSpec& s) {
         // Dropping read_file changes the schema hash too, yet the scope message is expected, so
         // names are compared before schemas.
         s.Registry = sasRegistry({{"grep", ""}});
       },
       "subagent reference " + q + " uses a different tool scope"},
      {"no tools", [](SubagentSpec& s) { s.Registry = nullptr; },
       "subagent reference " + q + " uses a different tool scope"},
      {"schemas",
       [](SubagentSpec& s) {
         // Same tool names but another schema for read_file, which gets past the scope check and
         // reaches the schema check.
         s.Registry = sasRegistry({{"read_file", R"({"type":"string"})"}, {"grep", ""}});
       },
       "subagent reference " + q + " uses different tool schemas"},
      {"effort", [](SubagentSpec& s) { s.Effort = "low"; },
       "subagent reference " + q + " uses model/effort \"m1\"/\"high\", current run would use " +
           "\"m1\"/\"low\""},
      {"blanks around identity are not a change",
       [](SubagentSpec& s) {
         s.Kind = " task ";
         s.Model = "m1\n";
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that changes do not add up.
    SubagentSpec s = base;
    c.change(s);
    auto run = PrepareContinue(store_, ref, s);
    EXPECT_EQ(run ? "" : run.error().Message(), c.want) << c.name;
    // The successful case holds the lock and must give it back; a refused one passes a null run,
    // which the function accepts.
    ReleaseSubagentRun(run ? *run : nullptr);
  }

  // Status comes first, whatever the identity.
  SubagentSpec other = base;
  // The kind is now wrong as well, and PlaceMeta leaves the other identity fields empty, so a
  // status message proves that status is examined first.
  other.Kind = "skill";
  for (const auto& [status, want] : std::vector<std::pair<std::string, std::string>>{
           {"running", " is still in progress"},
           {"failed", " failed and cannot be continued"},
           {"interrupted",
            " was interrupted by a previous shutdown or crash and cannot be continued or "
            "forked; run a fresh subagent instead"}}) {
    PlaceMeta("sa_s", status, "conv");
    EXPECT_EQ(PrepareContinue(store_, "sa_s", other).error().Message(),
              "subagent reference \"sa_s\"" + want);
  }
}

TEST_F(SubagentStoreTest, RecordingFailuresAndDestroyedParents) {
  auto run = PrepareFresh(store_, Spec());
  ASSERT_TRUE(run);
  (*run)->Session = nullptr;
  // Without a session there is no transcript to save, so only the meta file appears and the call
  // succeeds.
  ASSERT_FALSE(SaveFailed(store_, run->get()));
  EXPECT_EQ(sasNames(folder()), std::vector<std::string>{(*run)->Ref + ".meta.json"});
  EXPECT_EQ(StatusOf((*run)->Ref), "failed");
  // The file already says "failed", but the run has not been released. The lock is tested before
  // the stored status, hence "already running" and not "failed and cannot be continued".
  EXPECT_EQ(PrepareContinue(store_, (*run)->Ref, Spec()).error().Message(),
            "subagent reference \"" + (*run)->Ref +
                "\" is already running; retry after it "
                "finishes");

  // The transcript cannot be saved (its event log was written by a newer build): SaveCompleted
  // leaves the meta, SaveFailed still writes "failed" and reports the save failure.
  auto blocked = PrepareFresh(store_, Spec());
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(MarkRunning(store_, blocked->get()));
  // Placed after MarkRunning and under the transcript's own name, so that the session's save meets
  // an event log with a schema version it does not accept.
  sasWrite(folder() + "/" + (*blocked)->Ref + ".events.jsonl",
           "{\"schema_version\":99,\"type\":\"append\"}\n");
  EXPECT_TRUE(SaveCompleted(store_, blocked->get()));
  EXPECT_EQ(StatusOf((*blocked)->Ref), "running");
  base::Error err = SaveFailed(store_, blocked->get());
  EXPECT_TRUE(err);
  // A message of one line shows that the save failure stands alone: the meta write after it
  // succeeded and had nothing to add.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  EXPECT_EQ(StatusOf((*blocked)->Ref), "failed");

  // While the parent is being destroyed nothing is written.
  auto destroyed = WithDestroyedChecker(NewSubagentStore(dir_ / "gone/subagents", clock_),
                                        [](std::string_view id) { return id == "conv"; });
  // Preparing still works for a parent that is being destroyed. The three recording calls then
  // report success without creating even the folder, so a late background run cannot bring back a
  // session folder that is being removed.
  auto quiet = PrepareFresh(destroyed, Spec());
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(MarkRunning(destroyed, quiet->get()));
  EXPECT_FALSE(SaveCompleted(destroyed, quiet->get()));
  EXPECT_FALSE(SaveFailed(destroyed, quiet->get()));
  EXPECT_FALSE(sasExists(dir_ / "gone"));
  // The check is asked about each parent separately, so another session of the same store is saved
  // as usual.
  auto kept = PrepareFresh(destroyed, Spec("live"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(SaveCompleted(destroyed, kept->get()));
  EXPECT_TRUE(sasExists(dir_ / "gone/subagents/" + (*kept)->Ref + ".jsonl"));
  // No temporary meta file is left anywhere.
  for (const std::string& n : sasNames(folder())) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

// Three conversations: root <- mid <- conv (each branched from the one before).
class SubagentLineageTest : public SubagentStoreTest {
 protected:
  void SetUp() override {
    Branch("root", "");
    Branch("mid", "root");
    Branch("conv", "mid");
  }
};

TEST_F(SubagentLineageTest, AncestorTranscriptIsCopiedThenContinuedInPlace) {
  // The list begins with the direct parent and leaves out the session itself; the id is trimmed
  // first.
  EXPECT_EQ(*sessionAncestors(*store_, " conv "), (std::vector<std::string>{"mid", "root"}));
  EXPECT_EQ(*isAncestorSession(*store_, "root", "conv"), true);
  EXPECT_EQ(*isAncestorSession(*store_, "conv", "root"), false);

  const std::string src = Completed(Spec("root"), "root answer");
  ASSERT_FALSE(src.empty());
  // The source belongs to "root", so "conv" gets a copy under a new reference. The stored source
  // keeps its reference and parent, and can still be continued by its own conversation below.
  auto copy = PrepareContinue(store_, src, Spec("conv"));
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE((*copy)->Ref, src);
  EXPECT_EQ((*copy)->ForkedFrom, src);
  EXPECT_EQ((*copy)->Meta.ForkedFrom, src);
  EXPECT_EQ((*copy)->Meta.ParentSession, "conv");
  EXPECT_EQ((*copy)->Meta.Status, "running");
  EXPECT_EQ((*copy)->Session->Snapshot().back().Content, "root answer");
  EXPECT_FALSE(sasExists(store_->metaPath((*copy)->Ref)));  // written when saved
  // The source is not held by the copy.
  auto src_again = PrepareContinue(store_, src, Spec("root"));
  EXPECT_TRUE(src_again);
  ReleaseSubagentRun(src_again ? *src_again : nullptr);
  // Saving writes the copy's meta, with its ForkedFrom and parent session. Those two fields are
  // how the next call with the same source finds this copy instead of making another.
  ASSERT_FALSE(SaveCompleted(store_, copy->get()));
  ReleaseSubagentRun(*copy);

  // The second call continues the copy, naming the source.
  auto next = PrepareContinue(store_, src, Spec("conv"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)->Ref, (*copy)->Ref);
  EXPECT_EQ((*next)->ForkedFrom, src);
  ReleaseSubagentRun(*next);
  // fork_from of an ancestor's transcript behaves the same; of this conversation's it is refused.
  auto legacy = PrepareLegacyForkFrom(store_, src, Spec("conv"));
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ((*legacy)->Ref, (*copy)->Ref);
  ReleaseSubagentRun(*legacy);
  // The copy already belongs to "conv". Continuing it there would change the transcript in place,
  // which is not what a fork asks for, so the call is refused with advice.
  EXPECT_EQ(PrepareLegacyForkFrom(store_, (*copy)->Ref, Spec("conv")).error().Message(),
            "fork_from cannot be safely converted for subagent reference \"" + (*copy)->Ref +
                "\" in the current conversation; use continue_from to continue it in place or "
                "start a fresh subagent for independent work");
  // PlaceMeta leaves the identity empty, yet the missing parent is what gets reported, so that
  // check comes ahead of the identity check.
  PlaceMeta("sa_orphan", "completed", "");
  EXPECT_EQ(PrepareLegacyForkFrom(store_, "sa_orphan", Spec("conv")).error().Message(),
            "subagent reference \"sa_orphan\" has no parent session; run a fresh subagent instead");

  // A second copy of the same source makes the choice ambiguous.
  SubagentMeta twin = *LoadMeta(store_, (*copy)->Ref);
  // The twin keeps the parent and ForkedFrom of the first copy and differs in its reference alone.
  // Two matches in one conversation are an error; the store does not pick one.
  twin.Ref = "sa_twin";
  sasWrite(store_->metaPath("sa_twin"), EncodeSubagentMeta(twin));
  EXPECT_EQ(PrepareContinue(store_, src, Spec("conv")).error().Message(),
            "subagent reference \"" + src +
                "\" has multiple copied transcripts in current parent session \"conv\"");
}

TEST_F(SubagentLineageTest, NearestCopyIsTheSource) {
  const std::string src = Completed(Spec("root"), "root answer");
  // mid already continued a copy of it.
  auto mid_copy = PrepareContinue(store_, src, Spec("mid"));
  ASSERT_TRUE(mid_copy) << mid_copy.error().Message();
  provider::Message m;
  m.Role = "assistant";
  m.Content = "mid answer";
  (*mid_copy)->Session->Add(m);
  ASSERT_FALSE(SaveCompleted(store_, mid_copy->get()));
  ReleaseSubagentRun(*mid_copy);

  auto run = PrepareContinue(store_, src, Spec("conv"));
  ASSERT_TRUE(run) << run.error().Message();
  // The search from "conv" meets "mid" before "root", so the copy in "mid" is the source although
  // the caller named the original. ForkedFrom names that nearer copy, and the transcript includes
  // what "mid" added.
  EXPECT_EQ((*run)->ForkedFrom, (*mid_copy)->Ref);
  EXPECT_EQ((*run)->Session->Snapshot().back().Content, "mid answer");
  ReleaseSubagentRun(*run);

  // A failed copy in the nearest ancestor is the source, and refuses.
  SubagentMeta failed = *LoadMeta(store_, (*mid_copy)->Ref);
  // The run prepared above was not saved, so "conv" still has no copy and the search starts over.
  // It must stop at the failed copy in "mid" and not fall back to the usable original in "root".
  failed.Status = "failed";
  sasWrite(store_->metaPath(failed.Ref), EncodeSubagentMeta(failed));
  EXPECT_EQ(PrepareContinue(store_, src, Spec("conv")).error().Message(),
            "subagent reference \"" + failed.Ref + "\" failed and cannot be continued");
  // Two candidates in one ancestor.
  failed.Status = "completed";
  sasWrite(store_->metaPath(failed.Ref), EncodeSubagentMeta(failed));
  // A second meta with the same parent and the same ForkedFrom, this time in an ancestor. The
  // message names the reference the caller asked for, not either candidate.
  failed.Ref = "sa_other";
  sasWrite(store_->metaPath(failed.Ref), EncodeSubagentMeta(failed));
  EXPECT_EQ(PrepareContinue(store_, src, Spec("conv")).error().Message(),
            "subagent reference \"" + src +
                "\" has multiple candidate transcripts in ancestor parent session \"mid\"");
}

TEST_F(SubagentLineageTest, BrokenLineages) {
  const std::string src = Completed(Spec("root"));
  // A root of its own: the metadata is sound, but the chain ends without reaching the source's
  // parent.
  Branch("lone", "");
  EXPECT_EQ(PrepareContinue(store_, src, Spec("lone")).error().Message(),
            "subagent reference \"" + src + "\" is not in current parent session \"lone\" lineage");
  EXPECT_EQ(PrepareContinue(store_, src, Spec("nometa")).error().Message(),
            "missing branch metadata for session \"nometa\"");
  // From "a" the walk goes to "b" and then meets "a" again. Without a check for sessions already
  // seen, it would not end.
  Branch("a", "b");
  Branch("b", "a");
  EXPECT_EQ(PrepareContinue(store_, src, Spec("a")).error().Message(), "cycle at session \"a\"");
  Branch("liar", "root", "someone");
  EXPECT_EQ(PrepareContinue(store_, src, Spec("liar")).error().Message(),
            "branch metadata for session \"liar\" declares id \"someone\"");
  // The parent id is not a plain file stem, so it is reported as missing metadata and not resolved
  // to a path outside the session folder.
  Branch("dotted", "../root");
  EXPECT_EQ(sessionAncestors(*store_, "dotted").error().Message(),
            "missing branch metadata for session \"../root\"");
  sasWrite(dir_ / "torn.jsonl.meta", "{");
  EXPECT_EQ(sessionAncestors(*store_, "torn").error().Message().rfind("decode branch meta ", 0),
            0u);
  // An empty id has no ancestors and is no failure; nor does it count as an ancestor of anything.
  EXPECT_TRUE(sessionAncestors(*store_, "")->empty());
  EXPECT_EQ(*isAncestorSession(*store_, "", "conv"), false);
}

TEST_F(SubagentStoreTest, ListAndDeleteByParent) {
  const std::string a = Completed(Spec("conv"));
  const std::string b = Completed(Spec("other"));
  // Stored parents are trimmed before they are compared, so this run belongs to "conv".
  PlaceMeta("sa_blank", "completed", "  conv\t");
  PlaceMeta("sa_hand", "running", "conv");
  // This file and the next three entries must be skipped without failing the listing: content that
  // does not decode, a name without the "sa_" prefix, a name with a blank in it, and a folder that
  // carries the suffix.
  sasWrite(folder() + "/sa_bad.meta.json", "{broken");
  sasWrite(folder() + "/notes.meta.json", R"({"parentSession":"conv"})");
  sasWrite(folder() + "/sa_x y.meta.json", R"({"parentSession":"conv"})");
  fs::create_directories(folder() + "/sa_dir.meta.json");
  // Escaped and UTF-16 texts decode like any other.
  sasWrite(folder() + "/sa_esc.meta.json", R"({"parentSession":"\u0063onv"})");
  // The two bytes are the little-endian UTF-16 byte order mark. Each ASCII character then takes
  // two bytes with the zero second, so "{" becomes 7B 00.
  std::string u16 = "\xff\xfe";
  for (char c : std::string_view(R"({"parentSession":"conv"})")) {
    u16 += c;
    u16 += '\0';
  }
  sasWrite(folder() + "/sa_u16.meta.json", u16);

  auto listed = ListSubagentsByParent(" " + dir_.path() + " ", " conv ");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> refs;
  for (const auto& x : *listed) refs.push_back(x.Ref);
  std::vector<std::string> want = {a, "sa_blank", "sa_esc", "sa_hand", "sa_u16"};
  // Digits sort before letters, so the generated reference, which starts with "sa_2026", comes
  // ahead of the hand-named ones.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refs, want);
  EXPECT_EQ(listed->front().SessionPath, folder() + "/" + listed->front().Ref + ".jsonl");
  EXPECT_EQ(listed->front().MetaPath, folder() + "/" + listed->front().Ref + ".meta.json");
  // An empty parent matches nothing; it does not select the runs that have no parent. A missing
  // folder is likewise an empty result and no failure.
  EXPECT_TRUE(ListSubagentsByParent(dir_.path(), "")->empty());
  EXPECT_TRUE(ListSubagentsByParent(dir_ / "nowhere", "conv")->empty());

  // All parents in one pass: the same runs per parent, runs without a parent left out.
  PlaceMeta("sa_orphan", "completed", " ");
  auto grouped = ListSubagentsByParents(dir_.path());
  ASSERT_TRUE(grouped) << grouped.error().Message();
  std::map<std::string, std::vector<std::string>> by_parent;
  for (const auto& [parent, runs] : *grouped) {
    for (const auto& x : runs) by_parent[parent].push_back(x.Ref);
  }
  EXPECT_EQ(by_parent,
            (std::map<std::string, std::vector<std::string>>{{"conv", want}, {"other", {b}}}));
  EXPECT_TRUE(ListSubagentsByParents(dir_ / "nowhere")->empty());
  EXPECT_FALSE(DeleteSubagentsByParent(dir_ / "nowhere", "conv"));

  // Side files of a transcript go with it.
  sasWrite(store_->sessionPath(a) + ".meta", "{}");
  sasWrite(folder() + "/" + a + ".events.jsonl", "");
  ASSERT_FALSE(DeleteSubagentsByParent(dir_.path(), "conv"));
  // Searching for the reference anywhere in the name catches every leftover of that run. "sa_hand"
  // goes as well although its status is "running" and it has no transcript: deletion selects by
  // parent alone.
  for (const std::string& n : sasNames(folder())) {
    EXPECT_EQ(n.find(a), std::string::npos) << n;
    EXPECT_NE(n, "sa_hand.meta.json");
  }
  EXPECT_TRUE(sasExists(store_->sessionPath(b)));
  EXPECT_TRUE(sasExists(folder() + "/sa_bad.meta.json"));

  // A meta file that cannot be read fails listing and deletion for every parent.
  ASSERT_EQ(::symlink("/nonexistent/kestovan", (folder() + "/sa_link.meta.json").c_str()), 0);
  EXPECT_FALSE(ListSubagentsByParent(dir_.path(), "other"));
  EXPECT_TRUE(DeleteSubagentsByParent(dir_.path(), "other"));
  EXPECT_TRUE(sasExists(store_->sessionPath(b)));
}

// ---- Stale runs ----

// Second processes: "hold_subagent_parent_lease" takes the lease of a session path and holds
// it; "run_subagent_in_background" is a runtime that starts a background run (its meta
// "running") while it holds its session's lease. Each reports "L" on its output once ready (or
// "E") and holds on until its input ends or it is killed.
int sasHoldUntilInputEnds(bool ready) {
  const char status = ready ? 'L' : 'E';
  if (::write(1, &status, 1) != 1 || !ready) return 1;
  char c;
  // Blocks until the other end of the pipe is closed, so the child also ends by itself if the test
  // process dies without killing it.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

KESTOVAN_TEST_CHILD(hold_subagent_parent_lease) {
  if (args.size() != 1) return 2;
  // The lease is a local variable that must outlive the wait: returning the result of the wait
  // directly keeps it in scope until then.
  auto lease = session::TryAcquireSessionLease(args[0]);
  return sasHoldUntilInputEnds(lease.has_value());
}

KESTOVAN_TEST_CHILD(run_subagent_in_background) {
  if (args.size() != 2) return 2;  // session folder, parent id
  auto lease = session::TryAcquireSessionLease(args[0] + "/" + args[1] + ".jsonl");
  auto store = NewSubagentStore(args[0] + "/subagents");
  // The lease is taken before the cleanup and before the run starts, so there is no moment in
  // which another process sees the "running" meta with its parent free.
  if (!lease || CleanupStaleRunning(store).Err) return sasHoldUntilInputEnds(false);
  SubagentSpec spec;
  spec.Kind = "task";
  spec.ParentSession = args[1];
  auto run = PrepareFresh(store, spec);
  // Ready is reported once the "running" meta is on disk, so the test can list the run right after
  // the child is up. The run is not released or completed, just as in a runtime that dies halfway.
  return sasHoldUntilInputEnds(run && !MarkRunning(store, run->get()));
}

// A child process in one of the roles above, killed at the end of the test.
class SasChild {
 public:
  // The pipes are close-on-exec, so the child gets just the two ends handed to it as input and
  // output. Closing the parent's copies of those ends lets the read below return zero, not hang,
  // if the child dies before reporting. The read makes the constructor wait until the role is set
  // up.
  SasChild(std::string_view role, const std::vector<std::string>& args) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = testsupport::SpawnChild(role, args, {.in = hold[0], .out = ready[1]});
    ::close(ready[1]);
    ::close(hold[0]);
    // Held open for as long as the child should live: closing it ends the child's input.
    hold_ = hold[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ready_ = status == 'L';
  }
  ~SasChild() { Kill(); }
  bool ready() const { return ready_; }
  // SIGKILL gives the child no chance to tidy up, which is the crash the tests need. Waiting for
  // it ensures that the process is gone before the caller probes the lease. May be called again,
  // as the destructor does after an explicit Kill.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testsupport::WaitChild(pid_);
      pid_ = -1;
    }
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

TEST_F(SubagentStoreTest, CleanupMarksRunsOfFreeParentsInterrupted) {
  // No folder exists yet; cleanup counts nothing and reports no failure.
  auto none = CleanupStaleRunning(store_);
  EXPECT_EQ(none.Changed, 0);
  EXPECT_FALSE(none.Err);

  PlaceMeta("sa_free1", "running", " free ");
  PlaceMeta("sa_free2", "running", "free");
  PlaceMeta("sa_done", "completed", "free");
  // The next three parents give no session file to probe: one is empty, and "a/b" and ".." are not
  // plain file stems. With no lease to test, their runs stay "running".
  PlaceMeta("sa_noparent", "running", "");
  PlaceMeta("sa_nested", "running", "a/b");
  PlaceMeta("sa_dots", "running", "..");
  PlaceMeta("sa_mine", "running", "mine");
  sasWrite(folder() + "/sa_broken.meta.json", "{\"status\":");
  sasWrite(folder() + "/notes.meta.json", "{\"status\":\"running\",\"parentSession\":\"free\"}");
  fs::create_directories(folder() + "/sa_dir.meta.json");

  // This process holds "mine" through another handle.
  auto mine = session::TryAcquireSessionLease(dir_ / "mine.jsonl");
  ASSERT_TRUE(mine);
  clock_.Advance(std::chrono::minutes(1));
  // Set up before the cleanup so that it catches the warning about the damaged file.
  testsupport::LogFile log;
  auto r = CleanupStaleRunning(store_);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  // "sa_free1" and "sa_free2", whose parent trims to the same id. The others are finished, without
  // a usable parent, held or unreadable.
  EXPECT_EQ(r.Changed, 2);
  EXPECT_EQ(StatusOf("sa_free1"), "interrupted");
  EXPECT_EQ(LoadMeta(store_, "sa_free1")->UpdatedAt, clock_.Now());
  EXPECT_EQ(StatusOf("sa_free2"), "interrupted");
  EXPECT_EQ(StatusOf("sa_done"), "completed");
  for (const char* ref : {"sa_noparent", "sa_nested", "sa_dots", "sa_mine"}) {
    EXPECT_EQ(StatusOf(ref), "running") << ref;
  }
  EXPECT_NE(log.Text().find("sa_broken"), std::string::npos) << log.Text();
  // The probe leaves no lease behind: the parent can be taken again.
  EXPECT_TRUE(session::TryAcquireSessionLease(dir_ / "free.jsonl"));

  session::ReleaseSessionLease(*mine);
  r = CleanupStaleRunning(store_);
  // With the lease released only "sa_mine" is left to change; the two from the first pass are
  // already "interrupted" and are not counted again.
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(StatusOf("sa_mine"), "interrupted");
}

TEST_F(SubagentStoreTest, CleanupFailureOfTheLeaseStopsIt) {
  PlaceMeta("sa_a", "running", "p1");
  PlaceMeta("sa_b", "running", "p2");
  // The lease cannot be taken for p1: its lock file's place is a folder.
  fs::create_directories(dir_ / "p1.jsonl.lease.lock");
  auto r = CleanupStaleRunning(store_);
  ASSERT_TRUE(r.Err);
  // A lease that cannot be probed is a failure, not a sign that someone holds it, and the message
  // names the parent.
  EXPECT_EQ(r.Err.Message().rfind("acquire parent session lease \"p1\": ", 0), 0u)
      << r.Err.Message();
  EXPECT_EQ(r.Changed, 0);
  // The parent of "sa_b" is free, so it would have been marked had the pass gone on after the
  // failure.
  EXPECT_EQ(StatusOf("sa_b"), "running");
}

TEST_F(SubagentStoreTest, AnotherProcessHoldingTheParentLeaseKeepsCleanupAway) {
  PlaceMeta("sa_held", "running", "conv");
  {
    // The inner block ends the holder: its destructor kills the child and waits for it, so the
    // second cleanup finds the lease free.
    SasChild holder("hold_subagent_parent_lease", {dir_ / "conv.jsonl"});
    ASSERT_TRUE(holder.ready());
    auto r = CleanupStaleRunning(store_);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Changed, 0);
    EXPECT_EQ(StatusOf("sa_held"), "running");
  }
  auto r = CleanupStaleRunning(store_);
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(StatusOf("sa_held"), "interrupted");
}

TEST_F(SubagentStoreTest, RuntimeKilledDuringABackgroundRunLeavesAnInterruptedRun) {
  SasChild runtime("run_subagent_in_background", {dir_.path(), "conv"});
  ASSERT_TRUE(runtime.ready());
  auto listed = ListSubagentsByParent(dir_.path(), "conv");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string ref = listed->front().Ref;
  EXPECT_EQ(listed->front().Meta.Status, "running");
  // The lease held by the child protects its run from this process's cleanup.
  EXPECT_EQ(CleanupStaleRunning(store_).Changed, 0);  // the runtime is alive
  // The lock is kept in the child's store and unknown to this one, so the refusal comes from the
  // stored status: "still in progress" instead of "already running".
  EXPECT_EQ(PrepareContinue(store_, ref, Spec()).error().Message(),
            "subagent reference \"" + ref + "\" is still in progress");

  runtime.Kill();
  auto r = CleanupStaleRunning(store_);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Changed, 1);
  EXPECT_EQ(StatusOf(ref), "interrupted");
  // A second pass finds nothing in state "running", so repeating the cleanup is harmless.
  EXPECT_EQ(CleanupStaleRunning(store_).Changed, 0);
}

}  // namespace
}  // namespace kestovan::agent
