#include "migration/rescue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "config/credentials/credentials.h"
#include "config/credentials_test_fixture.h"
#include "filelock/filelock.h"
#include "migration/migration_testing.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::migration {
namespace {

using namespace testutil;

class NoLegacySecrets : public config::CredentialKeyring {
 public:
  std::optional<std::string> Lookup(std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

// Notices as "info: text" or "warn: text".
class NoticeLog {
 public:
  std::shared_ptr<event::Sink> Sink() {
    return std::make_shared<event::FuncSink>([this](event::Event e) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back((e.Level == event::Level::Warn ? "warn: " : "info: ") + e.Text);
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A user whose home is a copy of the fixture's legacy home (the program's own "~/.kestovan" and
// the legacy configuration folder "~/.config/kestovan").
class LegacyRescue : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyTree(FixtureHome(), tree_.home);
    sums_ = TreeChecksums(tree_.home);
  }
  void SetEnv(std::map<std::string, std::string> vars) {
    vars["HOME"] = tree_.home;
    tree_.env.reset();
    tree_.env.emplace(std::move(vars));
  }
  // The fixture's files are as they were.
  void ExpectLegacyTreeUnchanged() { EXPECT_EQ(SameFilesNow(tree_.home, sums_), sums_); }
  std::string Home() const { return tree_.home; }
  std::string Sessions(const std::string& base) const { return base + "/sessions"; }

  testsupport::TempDir dir_{"kestovan-rescue-"};
  config::testing::AccountTree tree_{dir_.path()};
  config::ScopedCredentialKeyring keyring_{std::make_shared<NoLegacySecrets>()};
  std::map<std::string, std::string> sums_;
  NoticeLog log_;
};

std::string SessionsNote(int n, const std::string& from) {
  return "info: imported " + std::to_string(n) + " past session(s) from " + from +
         " — resume them with --resume or the history panel";
}

TEST_F(LegacyRescue, WithKestovanHomeOnlyAnExplicitFolderIsImported) {
  const std::string iso = dir_ / "isolated";
  SetEnv({{"KESTOVAN_HOME", iso}});
  RunLegacyRescueCommand("", log_.Sink());
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "info: migration rescue: KESTOVAN_HOME is set; implicit legacy migration is "
                "skipped",
                "info: migration rescue complete: no legacy data needed migration"}));
  EXPECT_TRUE(MigrateLegacyMemorySources(log_.Sink()).empty());
  EXPECT_TRUE(MigrateLegacySessionSources(log_.Sink()).empty());
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_FALSE(Exists(iso));

  // The home holds ".kestovan/sessions": that folder is the one imported, not the home itself.
  const Result r = RunLegacyRescueCommand("--from='" + Home() + "'", log_.Sink());
  const std::string from = Home() + "/.kestovan/sessions";
  EXPECT_EQ(
      log_.Take(),
      (std::vector<std::string>{
          "info: migration rescue: scanning explicit legacy sessions from " + Home(),
          SessionsNote(6, from), "info: migration rescue complete: imported 6 past session(s)"}));
  ASSERT_EQ(r.SessionImports.size(), 1u);
  EXPECT_EQ(r.SessionImports[0].Destination, iso + "/sessions");
  EXPECT_TRUE(Exists(iso + "/sessions/e1.jsonl"));
  ExpectLegacyTreeUnchanged();

  RunLegacyRescueCommand("--from\t" + Home(), log_.Sink());
  EXPECT_EQ(log_.Take().at(1),
            "info: migration rescue: no legacy sessions needed migration from " + Home());
}

// The usual layout: the state folder is the legacy home root, so its session folder is the live
// global one and is never imported onto itself.
TEST_F(LegacyRescue, WithoutKestovanHomeTheLegacyConfigFolderIsImported) {
  SetEnv({});
  const std::string state = Home() + "/.kestovan";
  const std::string old_cfg = Home() + "/.config/kestovan";
  const Result r = RunLegacyRescueCommand("  ", log_.Sink());
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "info: migration rescue: checking legacy config and credentials",
                "info: migration rescue: current config is already present or no legacy config "
                "was found",
                "info: migration rescue: scanning legacy memory",
                "info: imported 1 memory file(s) from " + old_cfg,
                "info: migration rescue: scanning legacy sessions",
                SessionsNote(1, old_cfg + "/sessions"),
                "info: migration rescue complete: imported 1 memory file(s) and 1 past "
                "session(s)"}));
  EXPECT_EQ(ReadAll(state + "/memory/xmem.md"), "- old memory\n");
  EXPECT_EQ(LoadedContents(state + "/sessions/x5.jsonl"),
            std::vector<std::string>{"user:from the old config folder"});
  // The legacy sessions already in the global folder were not imported into it again.
  for (const char* name : {"e1.jsonl", "k3.jsonl", "o4.jsonl", ".legacy-imported.v2-routed"}) {
    EXPECT_FALSE(Exists(state + "/sessions/" + name)) << name;
  }
  EXPECT_EQ(r.Summary(),
            "migration rescue complete: imported 1 memory file(s) and 1 past session(s)");
  ExpectLegacyTreeUnchanged();

  EXPECT_TRUE(MigrateLegacyMemorySources(log_.Sink()).empty());
  EXPECT_TRUE(MigrateLegacySessionSources(log_.Sink()).empty());
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(LegacyRescue, QuietRunsAnnounceOnlyImportsAndRunOneAtATime) {
  const std::string state = dir_ / "state";
  SetEnv({{"KESTOVAN_STATE_HOME", state}});
  const auto memory = MigrateLegacyMemorySources(log_.Sink());
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].Source, "~/.kestovan");
  EXPECT_EQ(memory[0].Count, 3);  // AGENTS.md, memory/notes.md, the project's memory
  EXPECT_TRUE(Exists(state + "/projects/ws-app/memory/facts.md"));

  // Runtimes built at once: every session is imported exactly once. The old configuration
  // folder's transcript is not among them: both fixed sources share the transcript marker of the
  // global folder, and the home's source wrote it first.
  std::vector<int> counts(4);
  {
    std::vector<std::jthread> runs;
    for (int& c : counts) {
      runs.emplace_back([&] {
        for (const SessionImport& s : MigrateLegacySessionSources(log_.Sink())) c += s.Count;
      });
    }
  }
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 7);
  const auto notes = log_.Take();
  EXPECT_EQ(notes.size(), 4u);
  for (const std::string& n : notes) EXPECT_EQ(n.rfind("info: imported ", 0), 0u) << n;
  EXPECT_TRUE(Exists(state + "/sessions/n2.jsonl"));
  EXPECT_TRUE(Exists(state + "/projects/ws-app/sessions/p1.jsonl"));
  EXPECT_FALSE(Exists(state + "/sessions/x5.jsonl"));
  EXPECT_TRUE(Exists(state + "/.legacy-rescue.lock"));
  ExpectLegacyTreeUnchanged();
}

// Holds the lock file named by args[0], says "locked", and lets go when its input ends.
KESTOVAN_TEST_CHILD(hold_legacy_rescue_lock) {
  auto lock = filelock::Acquire(base::Background(), args.at(0));
  if (!lock) return 2;
  if (::write(1, "locked\n", 7) != 7) return 3;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

TEST_F(LegacyRescue, AnotherProcessRescuingMakesTheQuietRescueStandAside) {
  const std::string state = dir_ / "state";
  SetEnv({{"KESTOVAN_STATE_HOME", state}});
  fs::create_directories(state);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid =
      testsupport::SpawnChild("hold_legacy_rescue_lock", {state + "/.legacy-rescue.lock"},
                              {.in = to_child[0], .out = from_child[1]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_GT(pid, 0);
  char buf[7] = {};
  ASSERT_EQ(::read(from_child[0], buf, sizeof buf), 7);

  EXPECT_TRUE(MigrateLegacySessionSources(log_.Sink()).empty());
  EXPECT_FALSE(Exists(state + "/sessions"));

  ::close(to_child[1]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  ::close(from_child[0]);
  EXPECT_FALSE(MigrateLegacySessionSources(log_.Sink()).empty());
  EXPECT_TRUE(Exists(state + "/sessions/n2.jsonl"));
}

TEST_F(LegacyRescue, RejectedArgumentsAndUnusableFolders) {
  SetEnv({{"KESTOVAN_HOME", dir_ / "isolated"}});
  const std::string required = "warn: migration rescue: --from requires a legacy directory path";
  for (const char* args : {"--from", " --from=  ", "--from ''"}) {
    const Result r = RunLegacyRescueCommand(args, log_.Sink());
    EXPECT_EQ(log_.Take(), std::vector<std::string>{required}) << args;
    EXPECT_EQ(r.SessionErrors.size(), 1u);
  }
  RunLegacyRescueCommand("now please", log_.Sink());
  EXPECT_EQ(log_.Take(),
            std::vector<std::string>{"warn: migration rescue: unknown /migrate option \"now\"; use "
                                     "/migrate --from <legacy-dir>"});

  const std::string file = Home() + "/.kestovan/AGENTS.md";
  RunLegacyRescueCommand("--from " + file, log_.Sink());
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "info: migration rescue: scanning explicit legacy sessions from " + file,
                "warn: migration rescue: legacy path " + file + " is not a directory",
                "info: migration rescue completed with 1 warning(s): imported 0 memory file(s) "
                "and 0 past session(s)"}));

  // A folder of backups alone is a session folder.
  const std::string baks = dir_ / "baks";
  WriteAll(baks + "/b.jsonl.bak", "{\"role\":\"user\",\"content\":\"b\"}\n");
  EXPECT_EQ(RunLegacySessionImportFrom(baks, log_.Sink()).SessionImports.at(0).Count, 1);
}

// "--from" works the same whether or not the home is isolated: only the destination differs.
TEST_F(LegacyRescue, ExplicitImportWithAndWithoutKestovanHome) {
  const std::string old = dir_ / "old-machine";
  CopyTree(FixtureHome() + "/.kestovan/sessions", old + "/sessions");
  const auto old_sums = TreeChecksums(old);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string global;
    int count;
  };
  const Case cases[] = {
      {"isolated", {{"KESTOVAN_HOME", dir_ / "isolated"}}, dir_ / "isolated/sessions", 6},
      // The live global folder already holds n2.jsonl and d4.jsonl: they are left alone.
      {"usual", {}, Home() + "/.kestovan/sessions", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(c.env);
    Result r = RunLegacyRescueCommand("--from " + old, log_.Sink());
    ASSERT_EQ(r.SessionImports.size(), 1u);
    EXPECT_EQ(r.SessionImports[0].Source, old + "/sessions");
    EXPECT_EQ(r.SessionImports[0].Destination, c.global);
    EXPECT_EQ(r.SessionImports[0].Count, c.count);
    EXPECT_EQ(LoadedContents(c.global + "/k3.jsonl"),
              (std::vector<std::string>{"user:from backup", "assistant:restored"}));
    EXPECT_TRUE(Exists(c.global + "/" + explicitLegacyImportMarker(old + "/sessions")));
    // Once per folder.
    r = RunLegacyRescueCommand("--from " + old, log_.Sink());
    EXPECT_TRUE(r.SessionImports.empty());
    log_.Take();
  }
  EXPECT_EQ(SameFilesNow(old, old_sums), old_sums);
  ExpectLegacyTreeUnchanged();
}

TEST(ParseLegacyRescueArgs, Forms) {
  struct Case {
    const char* args;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {"", std::nullopt},          {"--from /a b", "/a b"},     {"--from\t/a", "/a"},
      {"--from=\"/a b\"", "/a b"}, {"--from= ' /a ' ", " /a "}, {"--from='/a\"", "'/a\""},
  };
  for (const Case& c : cases) {
    auto r = parseLegacyRescueArgs(c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().Message();
    EXPECT_EQ(*r, c.dir) << c.args;
  }
  EXPECT_FALSE(parseLegacyRescueArgs("--fromage"));
}

TEST(LegacyRescueSummary, Texts) {
  Result r;
  EXPECT_EQ(r.Summary(), "migration rescue complete: no legacy data needed migration");
  r.SessionImports.push_back({"a", "b", 1});
  EXPECT_EQ(r.Summary(), "migration rescue complete: imported 1 past session(s)");
  r.ConfigMigration.emplace();
  r.MemoryImports.push_back({"a", "b", 2});
  EXPECT_EQ(r.Summary(),
            "migration rescue complete: imported config/credentials and 2 memory file(s) and 1 "
            "past session(s)");
  r.ConfigError = base::NewError("x");
  r.MemoryErrors.push_back(base::NewError("y"));
  EXPECT_EQ(r.Summary(),
            "migration rescue completed with 2 warning(s): imported 2 memory file(s) and 1 past "
            "session(s)");
}

TEST(CopyLegacyMemoryRoot, NeverReplacesAFileTheStateFolderHas) {
  testsupport::TempDir dir("kestovan-memory-");
  const std::string root = FixtureHome() + "/.kestovan";
  WriteAll(dir / "memory/notes.md", "mine\n");
  auto n = copyLegacyMemoryRoot(root, dir.path());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ReadAll(dir / "memory/notes.md"), "mine\n");
  EXPECT_EQ(ReadAll(dir / "AGENTS.md"), "Project rules.\n");
  EXPECT_EQ(copyLegacyMemoryRoot(root, dir.path()).value(), 0);
  EXPECT_EQ(copyLegacyMemoryRoot(root, root).value(), 0);
}

}  // namespace
}  // namespace kestovan::migration
