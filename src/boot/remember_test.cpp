/*
 * Tests remembering and reading back rules and command prefixes, for a workspace store and for the
 * user configuration file. The coverage tests call the matching functions directly on tables of
 * cases. The others use a fixture that points the program's folders into a temporary directory,
 * then compare results with the exact text, mode or inode of the files left behind. The last test
 * runs child processes and threads against one store to show that locking keeps every addition.
 */
#include "boot/remember.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "config/editlock.h"
#include "config/load_testenv.h"
#include "filelock/filelock.h"
#include "mcplaunch/mcplaunch.h"
#include "testsupport/child.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The program home, state folder, user home and a workspace in a temporary folder.
class RememberTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: dir_ has to exist before At is called, and the
  // environment override is in place before a test asks for a path.
  RememberTest()
      : env_({{"KESTOVAN_HOME", At("home")},
              {"KESTOVAN_STATE_HOME", At("state")},
              {"HOME", At("userhome")}}),
        user_(At("userhome")),
        work_(At("work")) {}

  // Creates the folder as well as naming it, so the home, state and workspace folders exist when a
  // test starts.
  std::string At(const std::string& rel) {
    const fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  static void Write(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Masks off the file type bits, leaving the permission bits to compare with values such as 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // An atomic write puts a new file in place, so an unchanged inode shows that no write happened,
  // even one with identical content.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  std::string UserFile() const { return dir_ / "home/config.toml"; }
  // Computed through the code under test; WorkspaceStoreAddsCoversAndPrunes checks it against a
  // path built by hand.
  std::string StoreFile() const { return rememberedPermissionsPath(work_); }

  // Must stay the first member, since the initializers of the others build their paths from it.
  testsupport::TempDir dir_{"kestovan-remember-"};
  base::env::ScopedOverride env_;
  config::testenv::FakeUser user_;
  std::string work_;
};

TEST(RememberCoverage, PermissionRules) {
  struct Case {
    Strings existing;
    std::string rule;
    std::string want;
  };
  // Each row gives the stored rules, the new rule and the expected cover, with "" meaning that
  // nothing covers it.
  for (const Case& c : std::vector<Case>{
           {{"Read", "Bash"}, "Bash(git status)", "Bash"},
           {{"", "  Bash  "}, "Bash(git status)", "Bash"},  // blanks skipped, the cover trimmed
           {{"Bash(git status)"}, "Bash(git status)", "Bash(git status)"},
           {{"Bash(git status)"}, "Bash", ""},  // a narrower rule covers no broader one
           {{"Read"}, "Bash(ls)", ""},
           {{}, "Read", ""},
       }) {
    EXPECT_EQ(coveredPermissionRule(c.existing, c.rule), c.want)
        << base::FormatList(c.existing) << " " << c.rule;
  }
  // The rules a new rule without subject covers go; blanks go; the rest keep order and spelling.
  EXPECT_EQ(
      pruneCoveredPermissionRules({"Bash(ls)", " Read ", "", "Bash(git status)", "Edit"}, "Bash"),
      (Strings{" Read ", "Edit"}));
  // The opposite direction: a narrower new rule removes nothing, so the broader "Bash" survives.
  EXPECT_EQ(pruneCoveredPermissionRules({"Bash", "Read"}, "Bash(ls)"), (Strings{"Bash", "Read"}));
}

TEST(RememberCoverage, PlanModePrefixesWordByWord) {
  struct Case {
    Strings existing;
    std::string prefix;
    std::string want;
  };
  // The third row shows that only words count: a tab and blanks between "git" and "status" still
  // match, and the answer is joined with single blanks.
  for (const Case& c : std::vector<Case>{
           {{"git"}, "git status", "git"},
           {{"git log --oneline"}, "git log", ""},  // longer than the new prefix
           {{"git  \t status"}, "  git status   -s", "git status"},
           {{"Git"}, "git status", ""},  // case-sensitive
           {{"gi"}, "git status", ""},   // whole words only
           {{"", "   ", "ls"}, "ls -la", "ls"},
           {{"ls"}, " \t ", ""},
           {{"cargo test", "cargo"}, "cargo test --all", "cargo test"},  // the first in order
       }) {
    EXPECT_EQ(coveredPlanModeReadOnlyCommand(c.existing, c.prefix), c.want)
        << base::FormatList(c.existing) << " " << c.prefix;
  }
}

// A workspace's rules and prefixes live in the user's state, never in the workspace.
TEST_F(RememberTest, WorkspaceStoreAddsCoversAndPrunes) {
  const std::string store = StoreFile();
  // Spells out folder, fingerprint and extension, so a change of the store's location, which would
  // leave saved approvals unread, fails here.
  EXPECT_EQ(store, dir_ / ("state/remembered-permissions/" +
                           mcplaunch::WorkspaceFingerprint(work_) + ".json"));
  EXPECT_EQ(rememberPermissionConfigPath(work_), store);

  // None of these rules covers another, so each must be saved. The padded "Read" also shows that
  // the reported and stored rule is the trimmed one.
  for (const char* rule : {"Bash(git status)", "  Read  ", "Bash(npm test)"}) {
    control::RememberResult r = rememberPermissionRule(work_, rule);
    EXPECT_TRUE(r.Saved) << rule << ": " << (r.Err ? r.Err.Message() : "");
    EXPECT_EQ(r.Path, store);
    EXPECT_EQ(r.Rule, base::Trimmed(rule));
  }
  control::PlanModeReadOnlyCommandTrustResult p = rememberPlanModeReadOnlyCommand(work_, " git ");
  EXPECT_TRUE(p.Saved);
  EXPECT_EQ(p.Prefix, "git");
  EXPECT_EQ(p.Path, store);

  // Covered: reported, nothing written (the file is not even replaced).
  const ino_t before = Inode(store);
  control::RememberResult again = rememberPermissionRule(work_, "Bash(git status)");
  EXPECT_FALSE(again.Saved);
  // Being covered is not a failure: Saved is false and Err stays empty, and callers tell the cases
  // apart by CoveredBy.
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.CoveredBy, "Bash(git status)");
  // Splits into git, log, -n and 3; the stored one-word prefix "git" equals the first word, so it
  // covers the whole command.
  control::PlanModeReadOnlyCommandTrustResult covered =
      rememberPlanModeReadOnlyCommand(work_, "git   log  -n 3");
  EXPECT_FALSE(covered.Saved);
  EXPECT_EQ(covered.CoveredBy, "git");
  EXPECT_EQ(Inode(store), before);

  // A rule without subject prunes the rules it covers and goes to the end.
  EXPECT_TRUE(rememberPermissionRule(work_, "Bash").Saved);
  // Covered by the rule saved one line above, which shows that each call reads the store afresh.
  EXPECT_EQ(rememberPermissionRule(work_, "Bash(ls -la)").CoveredBy, "Bash");
  EXPECT_TRUE(rememberPlanModeReadOnlyCommand(work_, "ls  -la").Saved);

  // Compares the whole file, which fixes key order, indentation and the final newline. "Bash(git
  // status)" and "Bash(npm test)" are gone, "Bash" comes after "Read", and "ls  -la" keeps both
  // its blanks. The doubled braces are fmt escapes for single ones.
  EXPECT_EQ(Read(store), fmt::format(R"({{
  "version": 1,
  "workspace": "{}",
  "allow": [
    "Read",
    "Bash"
  ],
  "plan_mode_read_only_commands": [
    "git",
    "ls  -la"
  ]
}}
)",
                                     work_));
  EXPECT_EQ(Mode(store), 0600u);
  // Neither configuration file may appear: an approval for a workspace belongs in the state folder
  // alone.
  EXPECT_FALSE(fs::exists(work_ + "/kestovan.toml"));
  EXPECT_FALSE(fs::exists(UserFile()));

  // The reader gives the same lists, also through a link to the workspace.
  const std::string link = dir_ / "link";
  fs::create_directory_symlink(work_, link);
  // The link's path differs from the workspace's, yet it must lead to the same store file, so the
  // fingerprint may not depend on the spelling of the path.
  auto loaded = loadRememberedPermissions(link);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Path, store);
  EXPECT_EQ(loaded->Allow, (Strings{"Read", "Bash"}));
  EXPECT_EQ(loaded->PlanModeReadOnlyCommands, (Strings{"git", "ls  -la"}));
}

TEST_F(RememberTest, ReaderWithoutStore) {
  // No store was written, so this takes the missing-file branch: a normal result that still names
  // the path, with empty lists.
  auto missing = loadRememberedPermissions(work_);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Path, StoreFile());
  EXPECT_TRUE(missing->Allow.empty());
  EXPECT_TRUE(missing->PlanModeReadOnlyCommands.empty());
  // Blanks alone count as no workspace, so even the path is empty.
  auto blank = loadRememberedPermissions("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Path, "");
}

// A store file that does not decode is reported with its name and never overwritten.
TEST_F(RememberTest, CorruptStoreIsReportedAndKept) {
  const std::string store = StoreFile();
  // In order: JSON cut short, a string where a list belongs, a number inside a list, an
  // unsupported version, and an array where the object belongs.
  for (const std::string& text : Strings{
           "{\"allow\": [\"Read\"",
           R"({"allow": "Read"})",
           R"({"allow": ["Read"], "plan_mode_read_only_commands": [1]})",
           R"({"version": 2, "allow": []})",
           "[]",
       }) {
    Write(store, text);
    // A new log for each text, so the search at the end of the loop looks for the warning of this
    // case.
    testsupport::LogFile log;
    auto loaded = loadRememberedPermissions(work_);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(
        loaded.error().Message().starts_with("remembered permissions: parse " + store + ": "))
        << loaded.error().Message();

    // The rule itself is valid, so the call gets as far as reading the store. Its error equals the
    // loader's because both come from rememberReadStore.
    control::RememberResult r = rememberPermissionRule(work_, "Edit");
    EXPECT_FALSE(r.Saved);
    EXPECT_EQ(r.Err.Message(), loaded.error().Message());
    control::PlanModeReadOnlyCommandTrustResult p = rememberPlanModeReadOnlyCommand(work_, "ls");
    EXPECT_FALSE(p.Saved);
    EXPECT_EQ(p.Err.Message(), loaded.error().Message());
    // Checked after both attempts to add, either of which would have replaced the file had the
    // failed read been taken for an empty store.
    EXPECT_EQ(Read(store), text);
    // Only adding a rule logs a failed load; the prefix call returns the error without a warning.
    EXPECT_NE(log.Text().find("load config for permission rule"), std::string::npos) << text;
  }
}

// Blank rules and prefixes are refused before a lock is taken: with the target's lock held here
// and a context that has ended, a lock attempt would fail at once with the lock's error instead.
TEST_F(RememberTest, BlankRuleOrPrefixRefusedBeforeLock) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // The test takes the store's lock itself, before any remembering call could create the folder
  // the lock file needs.
  fs::create_directories(rememberedPermissionsDir());
  // The two roots cover both targets: the workspace store and, for the blank one, the user
  // configuration file.
  for (const std::string& root : {work_, std::string(" ")}) {
    auto held = root == work_ ? filelock::Acquire(base::Background(), StoreFile() + ".lock")
                              : config::LockConfigFileEdits(base::Background(), UserFile());
    ASSERT_TRUE(held) << held.error().Message();
    // The last entry is not blank but has no tool name before the parenthesis, so the same early
    // check refuses it.
    for (const char* rule : {"", "  \t", "(ls)"}) {
      testsupport::LogFile log;
      control::RememberResult r = rememberPermissionRule(ended, root, rule);
      ASSERT_TRUE(r.Err) << rule;
      EXPECT_EQ(
          r.Err.Message(),
          fmt::format(R"msg(invalid permission rule {} (want "ToolName" or "ToolName(glob)"))msg",
                      base::Quote(base::Trimmed(rule))));
      EXPECT_FALSE(r.Saved);
      EXPECT_NE(log.Text().find("persist permission rule"), std::string::npos);
    }
    // The last entry is the ideographic space U+3000, which trimming of ASCII blanks alone would
    // leave in place as a prefix.
    for (const char* prefix : {"", " \t\n", "\u3000"}) {
      control::PlanModeReadOnlyCommandTrustResult p =
          rememberPlanModeReadOnlyCommand(ended, root, prefix);
      ASSERT_TRUE(p.Err);
      EXPECT_EQ(p.Err.Message(), "empty plan-mode read-only command prefix");
      EXPECT_EQ(p.Prefix, "");
    }
    // A valid rule does reach the lock and stops there.
    control::RememberResult valid = rememberPermissionRule(ended, root, "Read");
    ASSERT_TRUE(valid.Err);
    // Confirms that the setup works: with valid input the same context and held lock do produce a
    // lock error, so the checks above really ran before locking.
    EXPECT_NE(valid.Err.Message().find("lock"), std::string::npos) << valid.Err.Message();
  }
  // No call in the loop may have written either target, not even the valid one that stopped at the
  // lock.
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_FALSE(fs::exists(UserFile()));
}

// Without a workspace the user's configuration file is edited at text level: its comments and
// spacing stay, byte for byte.
TEST_F(RememberTest, BlankRootEditsUserFileKeepingItsText) {
  // The uneven spacing and the comments are deliberate: writing the file out again from parsed
  // values would lose them and fail the comparison below.
  Write(UserFile(),
        "# my settings\n"
        "default_model   =   \"orcalume-pro\"   # pinned\n"
        "\n"
        "[permissions]\n"
        "  # rules I trust\n"
        "  allow = [ \"Bash(git status)\",   \"Read\" ]   # keep\n"
        "mode = \"ask\"\n"
        "\n"
        "[agent]\n"
        "temperature=0.2   # low\n"
        "\n"
        "[tools]\n"
        "enabled = []\n");
  // Starts wider than 0600, so the mode check at the end shows that saving narrows an existing
  // file.
  fs::permissions(UserFile(), fs::perms(0644));
  EXPECT_EQ(rememberPermissionConfigPath(""), UserFile());

  control::RememberResult r = rememberPermissionRule("", "Bash");
  ASSERT_TRUE(r.Saved) << (r.Err ? r.Err.Message() : r.CoveredBy);
  EXPECT_EQ(r.Path, UserFile());
  EXPECT_EQ(rememberPermissionRule(" ", "Bash(ls)").CoveredBy, "Bash");
  // The [agent] table exists but lacks this key, so the edit has to insert a line; the later "ls"
  // has to extend the list made here.
  control::PlanModeReadOnlyCommandTrustResult p = rememberPlanModeReadOnlyCommand("", "git log");
  ASSERT_TRUE(p.Saved) << (p.Err ? p.Err.Message() : p.CoveredBy);
  EXPECT_EQ(rememberPlanModeReadOnlyCommand("", "git  log -3").CoveredBy, "git log");
  EXPECT_TRUE(rememberPlanModeReadOnlyCommand("", "ls").Saved);

  // Of the existing lines only the allow line changes: its indentation and inner spacing are
  // normalized while its trailing comment stays. Pruning removed "Bash(git status)", and the new
  // key lands after the blank line that ends [agent].
  EXPECT_EQ(Read(UserFile()),
            "# my settings\n"
            "default_model   =   \"orcalume-pro\"   # pinned\n"
            "\n"
            "[permissions]\n"
            "  # rules I trust\n"
            "allow = [\"Read\", \"Bash\"] # keep\n"
            "mode = \"ask\"\n"
            "\n"
            "[agent]\n"
            "temperature=0.2   # low\n"
            "\n"
            "plan_mode_read_only_commands = [\"git log\", \"ls\"]\n"  // just above the next header
            "[tools]\n"
            "enabled = []\n");
  EXPECT_EQ(Mode(UserFile()), 0600u);
  // A blank root must not create the store folder either.
  EXPECT_FALSE(fs::exists(dir_ / "state/remembered-permissions"));
}

TEST_F(RememberTest, BlankRootCreatesMissingUserFile) {
  // There is no file to load here, so a missing configuration has to pass as an empty one and the
  // save has to create it.
  ASSERT_TRUE(rememberPermissionRule("", "Bash(git status)").Saved);
  EXPECT_EQ(Read(UserFile()), "[permissions]\nallow = [\"Bash(git status)\"]\n");
  EXPECT_EQ(Mode(UserFile()), 0600u);
  ASSERT_TRUE(rememberPlanModeReadOnlyCommand("", "make -n").Saved);
  auto text = Read(UserFile());
  // Searches for the new table instead of comparing the whole text, which leaves the spacing
  // before its header open.
  EXPECT_NE(text.find("[agent]\nplan_mode_read_only_commands = [\"make -n\"]\n"), std::string::npos)
      << text;
  EXPECT_EQ(Mode(UserFile()), 0600u);
}

// Each writer adds this many rules and as many prefixes, which makes 60 locked read-modify-write
// cycles per writer and 240 for the four together.
constexpr int kRememberChildAdds = 30;

// Writer and index make each rule unique, and without wildcards none covers another. A covered
// rule would come back unsaved and count as a failure.
std::string RememberChildRule(const std::string& who, int i) {
  return fmt::format("Read(/src/{}-{}.txt)", who, i);
}
// One word per prefix, so "first1" does not cover "first10": coverage compares whole words, not
// leading characters.
std::string RememberChildPrefix(const std::string& who, int i) {
  return fmt::format("{}{}", who, i);
}

// Adds kRememberChildAdds rules and prefixes to the store of args[0], named after args[1].
int RememberAddMany(const std::string& root, const std::string& who) {
  int failures = 0;
  for (int i = 0; i < kRememberChildAdds; ++i) {
    if (!rememberPermissionRule(root, RememberChildRule(who, i)).Saved) ++failures;
    if (!rememberPlanModeReadOnlyCommand(root, RememberChildPrefix(who, i)).Saved) ++failures;
  }
  // Zero means every add was saved. The value serves as the child's exit status and as the result
  // the threads check.
  return failures == 0 ? 0 : 1;
}

KESTOVAN_TEST_CHILD(remember_adds) { return RememberAddMany(args.at(0), args.at(1)); }

// Two other processes and two tasks of this one add at once under the store's lock: nothing is
// lost.
TEST_F(RememberTest, ConcurrentProcessesLoseNoRule) {
  std::vector<pid_t> children;
  for (const char* who : {"first", "second"}) {
    children.push_back(testsupport::SpawnChild("remember_adds", {work_, who}));
    ASSERT_GT(children.back(), 0);
  }
  std::vector<std::thread> threads;
  // Threads test something the children cannot: the lock must also exclude two holders within one
  // process.
  for (const char* who : {"thread-a", "thread-b"}) {
    threads.emplace_back([this, who] { EXPECT_EQ(RememberAddMany(work_, who), 0); });
  }
  // The writers must all have finished before the store is loaded, or the counts below could be
  // taken too early.
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);

  auto loaded = loadRememberedPermissions(work_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const std::set<std::string> rules(loaded->Allow.begin(), loaded->Allow.end());
  const std::set<std::string> prefixes(loaded->PlanModeReadOnlyCommands.begin(),
                                       loaded->PlanModeReadOnlyCommands.end());
  // Counts the list, not the set, so duplicates would show: four writers with 30 adds each make
  // 120. Together with the membership checks below, this means each entry is there exactly once.
  EXPECT_EQ(loaded->Allow.size(), 4u * kRememberChildAdds);
  EXPECT_EQ(loaded->PlanModeReadOnlyCommands.size(), 4u * kRememberChildAdds);
  for (const char* who : {"first", "second", "thread-a", "thread-b"}) {
    for (int i = 0; i < kRememberChildAdds; ++i) {
      EXPECT_TRUE(rules.contains(RememberChildRule(who, i))) << who << i;
      EXPECT_TRUE(prefixes.contains(RememberChildPrefix(who, i))) << who << i;
    }
  }
  EXPECT_EQ(Mode(StoreFile()), 0600u);
}

}  // namespace
}  // namespace kestovan::boot
