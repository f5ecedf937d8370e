// "kestovan-cli plugin" as a user runs it: a package installed from a git repository of the test
// (a bare repository reached over a file:// URL, through git's url.<base>.insteadOf given in the
// environment), then listed, shown, checked, switched off and on, and removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "installsource/pluginrepo_testing.h"

namespace kestovan::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class PluginE2ETest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(dir_ / "tmp");
  }

  // The environment that sends https://github.com/ to the test's repositories; the program runs
  // with the harness's private environment, so the fixture's own override does not reach it.
  std::map<std::string, std::string> GitEnv() const {
    return {{"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "url.file://" + repos_.path("repos") + "/.insteadOf"},
            {"GIT_CONFIG_VALUE_0", "https://github.com/"},
            {"TMPDIR", dir_ / "tmp"}};
  }

  CliResult Plugin(std::vector<std::string> args) {
    args.insert(args.begin(), "plugin");
    CliOptions opts;
    opts.env = GitEnv();
    return Cli(args, opts);
  }

  std::string StatePath() const { return home() + "/plugin-packages.json"; }

  // The bare repositories, pushed to from a working copy with the test's own git.
  installsource::pkgrepotest::PluginRepoFixture repos_;
};

TEST_F(PluginE2ETest, UsageAndUnknownWord) {
  const CliResult help = Plugin({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.err, StartsWith("usage:\n  kestovan plugin install <source> "));
  EXPECT_EQ(help.out, "");

  const CliResult upper = Plugin({"LIST"});
  EXPECT_EQ(upper.exit_code, 2);
  EXPECT_THAT(upper.err, StartsWith("unknown plugin command \"LIST\"\n\nusage:\n"));
}

TEST_F(PluginE2ETest, RepositoryPackageLifecycle) {
  ASSERT_NO_FATAL_FAILURE(repos_.Commit(
      "acme", "demo",
      {{"kestovan-plugin.json",
        R"({"name": "demo", "version": "1.0.0", "skills": ["skills"],)"
        R"( "hooks": {"Stop": [{"command": "echo done", "description": "Says done"}]}})"},
       {"skills/greet/SKILL.md", "---\nname: greet\ndescription: Greets\n---\nSay hi.\n"}}));
  const std::string source = "https://github.com/acme/demo";

  // Without a confirmation nothing is written.
  const CliResult refused = Plugin({"install", source});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("re-run with --yes to apply, or --dry-run to preview"));
  const CliResult preview = Plugin({"install", source, "--dry-run"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_THAT(preview.out, HasSubstr("\"status\":\"planned\""));
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_FALSE(fs::exists(home() + "/plugins"));

  const CliResult installed = Plugin({"install", "--yes", source});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.out, StartsWith("{\"ok\":true"));
  EXPECT_THAT(installed.out, Not(HasSubstr("\"status\":\"planned\"")));
  EXPECT_TRUE(fs::exists(home() + "/plugins/demo/skills/greet/SKILL.md"));
  // Both the plan's and the apply's clones are gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  const CliResult list = Plugin({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("demo\tenabled\t1.0.0\t" + source));

  const CliResult show = Plugin({"show", "demo"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(InOrder(show.out, {"name: demo\n", "skills: 1\n", "hooks: 1\n", "usage:\n",
                                 "skills:\n  /demo:greet\tinline\tGreets\n",
                                 "hooks:\n  Stop\tmatch=*\techo done\tSays done\n"}));

  const CliResult doctor = Plugin({"doctor", "demo"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "ok: demo (" + home() + "/plugins/demo)\n");

  EXPECT_EQ(Plugin({"disable", "demo"}).out, "disabled demo\n");
  EXPECT_THAT(Plugin({"list"}).out, StartsWith("demo\tdisabled\t"));
  EXPECT_EQ(Plugin({"enable", "demo"}).out, "enabled demo\n");
  const CliResult unknown = Plugin({"enable", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "plugin \"nope\" is not installed\n");

  const CliResult removed = Plugin({"remove", "demo", "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(home() + "/plugins/demo"));
  EXPECT_EQ(Plugin({"list"}).out, "no plugins installed\n");
}

}  // namespace
}  // namespace kestovan::clitest
