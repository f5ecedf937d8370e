#include "config/migrate/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/credentials/dotenv.h"
#include "config/load/apply.h"
#include "config/load/load.h"
#include "config/migrate/migrate_testing.h"
#include "config/tomlfile.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

// Holds the lock file named by args[0] (made when missing) until its input ends; reports "L" on
// its output once the lock is held.
KESTOVAN_TEST_CHILD(hold_config_edit_lock) {
  if (args.size() != 1) return 2;
  if (kestovan::fileutil::MkdirAll(kestovan::paths::Dir(args[0]), 0700)) return 3;
  const int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 4;
  if (::write(STDOUT_FILENO, "L", 1) != 1) return 5;
  char buf[16];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return 0;
}

// The start-up steps of a program in the tree under args[0], in their order: the legacy
// migration, the MCP move and the upgrade. Prints one digit per step: 1 when the step acted.
KESTOVAN_TEST_CHILD(startup_config_steps) {
  using namespace kestovan;
  if (args.size() != 1) return 2;
  config::testing::AccountTree tree(args[0]);
  const base::Context ctx = base::Background();
  config::LegacyMigrationOutcome legacy = config::MigrateLegacyIfNeededForRoot(ctx, tree.project);
  config::MCPGlobalMigrationOutcome mcp =
      config::MigrateMCPToUserConfigOnUpgrade(ctx, {tree.project});
  auto upgraded = config::ApplyUserConfigUpgradesOnStartup(ctx, paths::UserConfigPath());
  if (legacy.error || mcp.error || !upgraded) return 1;
  const std::string line =
      std::string(legacy.result ? "1" : "0") + (mcp.result ? "1" : "0") + (*upgraded ? "1" : "0");
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 6;
}

namespace kestovan::config {
namespace {

using migratetest::FileState;
using migratetest::HeldEditLock;

class MigrateTest : public migratetest::MigrateTree {
 protected:
  LegacyMigrationOutcome Migrate() {
    return MigrateLegacyIfNeededForRoot(base::Background(), project_);
  }
  Config UserConfig() {
    Config c = Default();
    base::Error err = mergeFile(c, UserFile());
    EXPECT_FALSE(err) << err.Message();
    return c;
  }
  StringMap Credentials() {
    auto values = readDotEnvFile(CredFile());
    return values ? values->values : StringMap{};
  }
};

TEST_F(MigrateTest, IsolatedHomeMigratesNothing) {
  const std::string isolated = home_ + "/isolated";
  SetEnv({{"KESTOVAN_HOME", isolated}});
  UseKeyring({{"ORCALUME_API_KEY", "from-keyring"}});
  Write(home_ + "/.kestovan/config.json", R"({"apiKey":"k","model":"x"})");
  Write(LegacyDir() + "/credentials", "ORCALUME_API_KEY=from-file\n");
  Write(LegacyDir() + "/config.toml", "default_model = \"x\"\n");
  LegacyMigrationOutcome out = Migrate();
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_FALSE(Exists(isolated + "/config.toml"));
  EXPECT_FALSE(Exists(isolated + "/.env"));
}

TEST_F(MigrateTest, ExistingUserFileOnlyImportsCredentials) {
  Write(UserFile(), "config_version = 5\n");
  const FileState before = State(UserFile());
  Write(LegacyJSON(), R"({"apiKey":"json-key"})");
  UseKeyring({{"ORCALUME_API_KEY", "from-keyring"}, {"CLEARED_KEY", "k"}});
  Write(LegacyDir() + "/credentials",
        "ORCALUME_API_KEY=from-file\nSHARED=first\nCLEARED_KEY=old\n");
  Write(ProgramHome() + "/credentials", "SHARED=second\nSTATE_ONLY=s\r\n");
  Write(CredFile(), "# kestovan-cleared CLEARED_KEY\nKEPT=mine\n", 0600);

  LegacyMigrationOutcome out = Migrate();
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(State(UserFile()), before);
  EXPECT_EQ(Credentials(), (StringMap{{"KEPT", "mine"},
                                      {"ORCALUME_API_KEY", "from-keyring"},
                                      {"SHARED", "first"},
                                      {"STATE_ONLY", "s"}}));
  EXPECT_NE(Read(CredFile()).find("# kestovan-cleared CLEARED_KEY"), std::string::npos);

  // A second start adds nothing.
  const FileState creds = State(CredFile());
  EXPECT_FALSE(Migrate().error);
  EXPECT_EQ(State(CredFile()), creds);
}

TEST_F(MigrateTest, LegacyJSONBecomesTheUserFile) {
  struct Case {
    std::string json;
    std::string want_default_model;
    std::string want_base_url;  // of the official providers; "" for the built-in one
    bool key_to_env;
    StringList warnings;
  };
  const std::string other = "https://gateway.example/v1";
  const std::string note =
      "your previous base_url was https://gateway.example/v1 — it was applied to the built-in "
      "OrcaLume providers; verify models if this endpoint is not OrcaLume-compatible";
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"apiKey\":\" sk-1 \",\"baseUrl\":\" " + other + " \"}",
       "",
       other,
       true,
       {note}},
      {"{\"baseUrl\":\"" + other + "\"}", "", other, false, {}},
      {"{\"apiKey\":\"sk\",\"baseUrl\":\"https://api.orcalume.com/beta\"}",
       "",
       "https://api.orcalume.com/beta",
       true,
       {}},
      {"{\"model\":\"orcalume-v4-pro\"}", "orcalume-pro/orcalume-v4-pro", "", false, {}},
      {"{\"model\":\"no-such-model\",\"lang\":\"zh\"}", "no-such-model", "", false, {}},
      {"{\"qq\":{\"appSecret\":\" s3 \",\"ownerOpenId\":\"o\"}}",
       "",
       "",
       false,
       {"your previous QQ Bot App Secret was saved to kestovan's credentials store"}},
  };
  const Config defaults = Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::filesystem::remove_all(ProgramHome());
    Write(LegacyJSON(), c.json);
    LegacyMigrationOutcome out = Migrate();
    ASSERT_FALSE(out.error) << out.error.Message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->from, LegacyJSON());
    EXPECT_EQ(out.result->to, UserFile());
    EXPECT_EQ(out.result->key_to_env, c.key_to_env);
    EXPECT_EQ(out.result->warnings, c.warnings);
    EXPECT_EQ(Mode(UserFile()), 0600u);
    Config cfg = UserConfig();
    EXPECT_EQ(cfg.default_model,
              c.want_default_model.empty() ? defaults.default_model : c.want_default_model);
    for (const ProviderEntry& p : cfg.providers) {
      if (p.api_key_env != "ORCALUME_API_KEY") continue;
      EXPECT_EQ(p.base_url,
                c.want_base_url.empty() ? std::string(OfficialAPIBaseURL) : c.want_base_url)
          << p.name;
    }
    const StringMap creds = Credentials();
    EXPECT_EQ(creds.contains("ORCALUME_API_KEY"), c.key_to_env);
    if (c.key_to_env && c.json.find("sk-1") != std::string::npos) {
      EXPECT_EQ(creds.at("ORCALUME_API_KEY"), "sk-1");
    }
    if (c.json.find("appSecret") != std::string::npos) {
      EXPECT_EQ(creds.at("QQ_BOT_APP_SECRET"), "s3");
      EXPECT_EQ(cfg.bot.allowlist.qq_users, StringList{"o"});
    }
    if (c.json.find("\"lang\"") != std::string::npos) {
      EXPECT_EQ(cfg.language, "zh");
      EXPECT_EQ(cfg.desktop.language, "zh");
    }
    // The user file exists now: the next start migrates nothing.
    EXPECT_FALSE(Migrate().result);
  }
}

TEST_F(MigrateTest, LegacyJSONThatDoesNotParse) {
  Write(LegacyJSON(), "{\"apiKey\": 5}");
  LegacyMigrationOutcome out = Migrate();
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.error.Message().starts_with("parse legacy config " + LegacyJSON() + ": "))
      << out.error.Message();
  EXPECT_FALSE(Exists(UserFile()));
}

TEST_F(MigrateTest, LegacyTOMLWithSupportData) {
  Write(LegacyDir() + "/config.toml",
        "[ui]\nclose_behavior = \"exit\"\n[[plugins]]\nname = \"fs\"\ncommand = \"npx fs\"\n");
  Write(LegacyDir() + "/sessions/a.jsonl", "1", 0640);
  Write(LegacyDir() + "/sessions/sub/b.jsonl", "2", 0600);
  ::chmod((LegacyDir() + "/sessions").c_str(), 0750);
  Write(LegacyDir() + "/hooks.json", "{}", 0600);
  Write(LegacyJSON(), R"({"apiKey":"never"})");  // a TOML candidate goes first

  LegacyMigrationOutcome out = Migrate();
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->from, LegacyDir() + "/config.toml");
  EXPECT_EQ(out.result->plugins, 1);
  EXPECT_FALSE(out.result->key_to_env);
  EXPECT_EQ(out.result->warnings, (StringList{"successfully migrated directory sessions",
                                              "successfully migrated file hooks.json"}));
  Config cfg = UserConfig();
  EXPECT_EQ(cfg.config_version, CurrentConfigVersion);
  EXPECT_EQ(cfg.desktop.close_behavior, "quit");
  EXPECT_EQ(Read(ProgramHome() + "/sessions/sub/b.jsonl"), "2");
  EXPECT_EQ(Mode(ProgramHome() + "/sessions"), 0750u);
  EXPECT_EQ(Mode(ProgramHome() + "/sessions/a.jsonl"), 0640u);
  EXPECT_EQ(Mode(ProgramHome() + "/hooks.json"), 0600u);
  EXPECT_FALSE(Credentials().contains("ORCALUME_API_KEY"));
  EXPECT_EQ(Read(LegacyDir() + "/sessions/a.jsonl"), "1");  // the old tree stays
}

TEST_F(MigrateTest, LegacyTOMLCandidates) {
  // Beside the user file: migrated, nothing copied.
  Write(ProgramHome() + "/kestovan.toml", "default_model = \"beside\"\n");
  Write(ProgramHome() + "/sessions/x", "x");
  LegacyMigrationOutcome beside = Migrate();
  ASSERT_FALSE(beside.error) << beside.error.Message();
  ASSERT_TRUE(beside.result);
  EXPECT_EQ(beside.result->from, ProgramHome() + "/kestovan.toml");
  EXPECT_TRUE(beside.result->warnings.empty());
  EXPECT_EQ(UserConfig().default_model, "beside");

  // An earlier candidate that does not parse stops the migration; the next start tries again.
  std::filesystem::remove(UserFile());
  Write(LegacyDir() + "/kestovan.toml", "default_model = [\n");
  LegacyMigrationOutcome broken = Migrate();
  EXPECT_FALSE(broken.result);
  EXPECT_TRUE(
      broken.error.Message().starts_with("parse legacy config " + LegacyDir() + "/kestovan.toml: "))
      << broken.error.Message();
  EXPECT_FALSE(Exists(UserFile()));

  EXPECT_EQ(legacyTOMLPaths(UserFile(), home_),
            (StringList{LegacyDir() + "/config.toml", LegacyDir() + "/kestovan.toml",
                        ProgramHome() + "/kestovan.toml"}));
  SetEnv({{"XDG_CONFIG_HOME", home_ + "/xdg"}});
  EXPECT_EQ(legacyTOMLPaths(UserFile(), home_),
            (StringList{LegacyDir() + "/config.toml", home_ + "/xdg/kestovan/config.toml",
                        home_ + "/xdg/kestovan/kestovan.toml", LegacyDir() + "/kestovan.toml",
                        ProgramHome() + "/kestovan.toml"}));
}

TEST_F(MigrateTest, CopyModes) {
  struct Case {
    mode_t file_mode;
    mode_t want_file_mode;
    mode_t want_dir_mode;  // of the folder copyFile makes
  };
  const std::vector<Case> cases = {
      {0640, 0640, 0755}, {0604, 0604, 0755}, {0600, 0600, 0700},
      {0400, 0400, 0700}, {0, 0600, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_mode);
    const std::string src = Write(dir_ / "src.txt", "data", c.file_mode);
    const std::string dst_dir = dir_ / ("copy" + std::to_string(c.file_mode));
    base::Error err = copyFile(src, dst_dir + "/f");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Read(dst_dir + "/f"), "data");
    EXPECT_EQ(Mode(dst_dir + "/f"), c.want_file_mode);
    EXPECT_EQ(Mode(dst_dir), c.want_dir_mode);
    ::chmod(src.c_str(), 0600);
  }
  // Folders keep their bits (0700 for none); an existing target folder takes them.
  const std::string tree = dir_ / "tree";
  Write(tree + "/a/1", "1");
  ::chmod((tree + "/a").c_str(), 0);
  std::filesystem::create_directories(dir_ / "out/a");
  ::chmod((tree + "/a").c_str(), 0);
  // A folder without bits cannot be listed (unless by root): its copy fails and says so.
  base::Error err = copyDir(tree, dir_ / "out");
  if (::geteuid() == 0) {
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Mode(dir_ / "out/a"), 0700u);
  } else {
    EXPECT_TRUE(err);
  }
  ::chmod((tree + "/a").c_str(), 0755);
  EXPECT_TRUE(copyFile(dir_ / "missing", dir_ / "x"));
}

TEST_F(MigrateTest, SupportItemFailuresAreNotes) {
  const std::string from = dir_ / "from", to = dir_ / "to";
  Write(from + "/skills/s/SKILL.md", "s");
  Write(from + "/archive", "a file where a folder stands");
  Write(to + "/archive/x", "folder in the way");
  const StringList messages = migrateSupportData(from, to);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "successfully migrated directory skills");
  EXPECT_TRUE(messages[1].starts_with("failed to migrate file archive: ")) << messages[1];
}

TEST_F(MigrateTest, LockHeldElsewhere) {
  Write(LegacyJSON(), R"({"model":"m"})");
  const FileState legacy = State(LegacyJSON());
  HeldEditLock held(UserFile());
  ASSERT_TRUE(held.held());
  auto [ctx, cancel] = ShortContext();
  LegacyMigrationOutcome out = MigrateLegacyIfNeededForRoot(ctx, project_);
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.error.Message().starts_with("lock config edits: ")) << out.error.Message();
  EXPECT_FALSE(Exists(UserFile()));
  EXPECT_EQ(State(LegacyJSON()), legacy);
}

TEST_F(MigrateTest, CredentialsFailureJoinsTheLockFailure) {
  Write(CredFile(), "KEPT=mine\n", 0600);
  const FileState creds = State(CredFile());
  UseKeyring({{"ORCALUME_API_KEY", "from-keyring"}});
  HeldEditLock held_creds(CredFile());
  HeldEditLock held_user(UserFile());
  ASSERT_TRUE(held_creds.held());
  ASSERT_TRUE(held_user.held());
  auto [ctx, cancel] = ShortContext();
  LegacyMigrationOutcome out = MigrateLegacyIfNeededForRoot(ctx, project_);
  EXPECT_FALSE(out.result);
  const std::string message = out.error.Message();
  const size_t newline = message.find('\n');
  ASSERT_NE(newline, std::string::npos) << message;
  EXPECT_TRUE(message.starts_with("lock credential edits: ")) << message;
  EXPECT_TRUE(message.substr(newline + 1).starts_with("lock config edits: ")) << message;
  EXPECT_EQ(State(CredFile()), creds);
  EXPECT_FALSE(Exists(UserFile()));
}

TEST_F(MigrateTest, TwoProgramsStartingAtOnceMigrateAndUpgradeOnce) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want_sum;  // acting processes per step: legacy, MCP move, upgrade
  };
  const std::vector<Case> cases = {
      {"legacy JSON", [&] { Write(LegacyJSON(), R"({"mcp":["fs=npx fs"]})"); }, "110"},
      {"older user file", [&] { Write(UserFile(), "config_version = 3\n"); }, "001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ProgramHome());
    c.setup();
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 2; ++i) {
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      pid_t pid = testsupport::SpawnChild("startup_config_steps", {dir_.path()}, {-1, out[1]});
      ::close(out[1]);
      ASSERT_GT(pid, 0);
      children.emplace_back(pid, out[0]);
    }
    int sum[3] = {0, 0, 0};
    for (auto [pid, fd] : children) {
      char line[4] = {};
      const ssize_t n = ::read(fd, line, 3);
      ::close(fd);
      EXPECT_EQ(testsupport::WaitChild(pid), 0);
      ASSERT_EQ(n, 3);
      for (int i = 0; i < 3; ++i) sum[i] += line[i] - '0';
    }
    EXPECT_EQ(std::to_string(sum[0]) + std::to_string(sum[1]) + std::to_string(sum[2]), c.want_sum);
  }
}

}  // namespace
}  // namespace kestovan::config
