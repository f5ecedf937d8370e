#include "cli/plugin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/cli_command_testing.h"
#include "hook/inspect.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;
using testsupport::StreamText;
using testsupport::WriteFile;

struct pluginRun {
  int code = -1;
  std::string out, err;
};

// Runs one entry point over two temporary files and collects what it wrote.
pluginRun capturePlugin(const std::function<int(std::FILE* out, std::FILE* err)>& run) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  pluginRun r;
  r.code = run(out, err);
  r.out = StreamText(out);
  r.err = StreamText(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

pluginRun runPlugin(const ArgList& args) {
  return capturePlugin(
      [&](std::FILE* out, std::FILE* err) { return pluginCommandWith(args, out, err); });
}

const std::string kUsage =
    "usage:\n"
    "  kestovan plugin install <source> [--yes] [--dry-run] [--link] [--replace]\n"
    "  kestovan plugin list\n"
    "  kestovan plugin show <name>\n"
    "  kestovan plugin enable <name>\n"
    "  kestovan plugin disable <name>\n"
    "  kestovan plugin remove <name>\n"
    "  kestovan plugin doctor <name>\n";

TEST(PluginCommandTest, UsageAndUnknownWords) {
  struct Case {
    ArgList args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 0, kUsage},
      {{"help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help", "list"}, 0, kUsage},
      {{"LIST"}, 2, "unknown plugin command \"LIST\"\n\n" + kUsage},
      {{""}, 2, "unknown plugin command \"\"\n\n" + kUsage},
      {{"show"}, 2, "plugin show requires a plugin name\n"},
      {{"doctor", "a", "b"}, 2, "plugin doctor requires a plugin name\n"},
      {{"enable"}, 2, "plugin enable/disable requires a plugin name\n"},
      {{"disable", "a", "b"}, 2, "plugin enable/disable requires a plugin name\n"},
      {{"remove", "a"}, 2, "plugin remove writes files; re-run with --yes to apply\n"},
      {{"uninstall", "a", "b", "--yes"}, 2, "plugin remove requires a plugin name\n"},
      {{"remove", "--yes"}, 2, "plugin remove requires a plugin name\n"},
      {{"remove", "a", "-y"}, 2, "unknown plugin remove flag \"-y\"\n"},
      {{"install", "src"},
       2,
       "plugin install writes files; re-run with --yes to apply, or --dry-run to preview\n"},
      {{"install", "a", "b", "--bogus"}, 2, "plugin install requires exactly one source\n"},
      {{"install", "--yes"}, 2, "plugin install requires exactly one source\n"},
      {{"install", "src", "--yes", "--name"}, 2, "--name requires a value\n"},
      {{"install", "src", "-y"}, 2, "unknown plugin install flag \"-y\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    pluginRun r = runPlugin(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PluginCommandTest, InstallRequestFromArguments) {
  struct Case {
    ArgList args;
    std::string request;
  };
  const std::vector<Case> cases = {
      {{"src", "--yes"},
       R"({"apply":true,"kind":"plugin","mode":"copy","replace":false,"source":"src"})"},
      // --dry-run wins over --yes, on either side of the source.
      {{"--yes", "src", "--dry-run"},
       R"({"apply":false,"kind":"plugin","mode":"copy","replace":false,"source":"src"})"},
      {{"--link", "--replace", "./pkg", "--name", "a", "--dry-run", "--name=b"},
       R"({"apply":false,"kind":"plugin","mode":"link","name":"b","replace":true,)"
       R"("source":"./pkg"})"},
      {{"src", "--yes", "--name", "  x  "},
       R"({"apply":true,"kind":"plugin","mode":"copy","name":"x","replace":false,"source":"src"})"},
      // Blank names send no name.
      {{"src", "--yes", "--name="},
       R"({"apply":true,"kind":"plugin","mode":"copy","replace":false,"source":"src"})"},
      {{"src", "--yes", "--name", " "},
       R"({"apply":true,"kind":"plugin","mode":"copy","replace":false,"source":"src"})"},
      // The value after "--name" is taken whole, even when it looks like an option.
      {{"src", "--name", "--yes", "--dry-run"},
       R"({"apply":false,"kind":"plugin","mode":"copy","name":"--yes","replace":false,)"
       R"("source":"src"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parsePluginInstallArgs(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(base::CompactJson(pluginInstallRequest(*parsed)), c.request);
  }
}

TEST(PluginCommandTest, InstallStopsAtAPlanOrApplyThatFails) {
  // The requests in the order they are made: the plan (also a dry run's), then the apply.
  const std::vector<std::string> requests = {
      R"({"apply":false,"kind":"plugin","mode":"copy","replace":false,"source":"src"})",
      R"({"apply":true,"kind":"plugin","mode":"copy","planId":"p1","replace":false,)"
      R"("source":"src"})"};
  const std::string planned = R"({"ok":true,"planId":"p1"})";
  const std::string no_plan_id = "plugin install: the plan gave no planId";
  const std::string not_boolean = "install_source: result \"ok\" is not a boolean";
  struct Case {
    bool dry_run;
    // The executor's answers, one per request; "!" leads an execution error's message.
    std::vector<std::string> answers;
    int code;
    std::string out, err;  // without the final line feed; "" for nothing
  };
  const std::vector<Case> cases = {
      {false, {"!install_source: boom"}, 1, "", "install_source: boom"},
      {false,
       {"not json"},
       1,
       "not json",
       "json: invalid character 'o' in literal null (expecting 'u')"},
      {false, {"[true]"}, 1, "[true]", "install_source: result is not a JSON object"},
      {false, {R"({"ok":"true","planId":"p1"})"}, 1, R"({"ok":"true","planId":"p1"})", not_boolean},
      {false, {R"({"ok":false,"planId":"p1"})"}, 1, R"({"ok":false,"planId":"p1"})", ""},
      {false, {R"({"ok":true})"}, 1, R"({"ok":true})", no_plan_id},
      {false, {R"({"ok":true,"planId":""})"}, 1, R"({"ok":true,"planId":""})", no_plan_id},
      {false, {R"({"ok":true,"planId":7})"}, 1, R"({"ok":true,"planId":7})", no_plan_id},
      // Only the apply's outcome shows once the plan holds.
      {false, {planned, "!install_source: apply refused"}, 1, "", "install_source: apply refused"},
      {false, {planned, R"({"ok":1})"}, 1, R"({"ok":1})", not_boolean},
      {false, {planned, R"({"ok":false})"}, 1, R"({"ok":false})", ""},
      {false, {planned, "{}"}, 1, "{}", ""},
      {false, {planned, R"({"ok":true,"applied":true})"}, 0, R"({"ok":true,"applied":true})", ""},
      {true, {R"({"ok":null})"}, 1, R"({"ok":null})", not_boolean},
  };
  const auto line = [](const std::string& text) { return text.empty() ? text : text + "\n"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    std::vector<std::string> asked;
    const pluginToolExecutor execute =
        [&](const std::string& request) -> base::Result<std::string> {
      asked.push_back(request);
      if (asked.size() > c.answers.size()) return base::Fail(base::NewError("unexpected call"));
      const std::string& answer = c.answers[asked.size() - 1];
      if (answer.starts_with("!")) return base::Fail(base::NewError(answer.substr(1)));
      return answer;
    };
    ArgList args = {"src", "--yes"};
    if (c.dry_run) args.push_back("--dry-run");
    pluginRun r = capturePlugin([&](std::FILE* out, std::FILE* err) {
      return pluginInstallCommandWith(args, out, err, execute);
    });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, line(c.out));
    EXPECT_EQ(r.err, line(c.err));
    EXPECT_EQ(asked,
              std::vector<std::string>(requests.begin(), requests.begin() + c.answers.size()));
  }
}

// A small native package: two skills (one run as a subagent, one without a description), two
// commands (one with an argument hint), a hook with and one without a matcher, two MCP servers.
void writeDemoPackage(const fs::path& dir, std::string_view name) {
  WriteFile(dir / "kestovan-plugin.json",
            fmt::format(R"({{"name": "{}", "version": "0.3.0", "skills": ["skills"],)"
                        R"( "commands": ["commands"], "hooks": {{)"
                        R"("PreToolUse": [{{"match": "Bash", "command": "check",)"
                        R"( "description": "Guards bash"}}],)"
                        R"( "Stop": [{{"command": "echo done"}}]}},)"
                        R"( "mcpServers": {{"files": {{"command": "node"}},)"
                        R"( "web": {{"url": "https://example.test/mcp"}}}}}})",
                        name));
  WriteFile(dir / "skills/alpha/SKILL.md", "---\nname: alpha\ndescription: First\n---\nDo it.\n");
  WriteFile(dir / "skills/beta/SKILL.md", "---\nname: beta\nrunas: subagent\n---\nDo more.\n");
  WriteFile(dir / "commands/hello.md",
            "---\ndescription: Say hello\nargument-hint: <name>\n---\nHello $1.\n");
  WriteFile(dir / "commands/bye.md", "Bye.\n");
}

class PluginCommandHomeTest : public testing::cliCommandFixture {
 protected:
  std::string statePath() const { return home() + "/plugin-packages.json"; }
  std::string installRoot(std::string_view name) const {
    return home() + "/plugins/" + std::string(name);
  }
};

TEST_F(PluginCommandHomeTest, InstallWithoutConfirmationWritesNothing) {
  const fs::path pkg = dir_ / "pkg";
  writeDemoPackage(pkg, "demo");
  for (const ArgList& args : {ArgList{"install", pkg.string()},
                              ArgList{"install", pkg.string(), "--replace", "--link"}}) {
    pluginRun r = runPlugin(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
  }
  pluginRun dry = runPlugin({"install", pkg.string(), "--dry-run", "--yes"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  auto plan = base::ParseJson(dry.out);
  ASSERT_TRUE(plan) << dry.out;
  EXPECT_EQ((*plan)["status"], "planned");
  EXPECT_EQ((*plan)["applied"], false) << dry.out;
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(fs::exists(installRoot("demo")));
}

TEST_F(PluginCommandHomeTest, InstallShowDoctorToggleRemoveRoundTrip) {
  const fs::path pkg = dir_ / "pkg";
  writeDemoPackage(pkg, "demo");

  pluginRun installed = runPlugin({"install", "--yes", pkg.string()});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  // Only the apply's result is printed: one line.
  ASSERT_EQ(std::count(installed.out.begin(), installed.out.end(), '\n'), 1) << installed.out;
  auto applied = base::ParseJson(installed.out);
  ASSERT_TRUE(applied) << installed.out;
  EXPECT_EQ((*applied)["ok"], true);
  EXPECT_EQ((*applied)["applied"], true) << installed.out;
  EXPECT_TRUE(fs::exists(installRoot("demo") + "/kestovan-plugin.json"));

  pluginRun list = runPlugin({"list", "ignored"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "demo\tenabled\t0.3.0\t" + pkg.string() + "\n");

  pluginRun show = runPlugin({"show", "demo"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "name: demo\nversion: 0.3.0\nenabled: true\nkind: kestovan\nroot: " +
                installRoot("demo") + "\nsource: " + pkg.string() +
                "\nskills: 2\ncommands: 2\nhooks: 2\nmcpServers: 2\n"
                "usage:\n"
                "  skills are available in interactive sessions; run /skills to browse them, or "
                "invoke a skill directly with /<plugin>:<name>.\n"
                "skills:\n"
                "  /demo:alpha\tinline\tFirst\n"
                "  /demo:beta\tsubagent\t(no description)\n"
                "commands:\n"
                "  /demo:bye\t(no description)\n"
                "  /demo:hello <name>\tSay hello\n"
                "hooks:\n"
                "  PreToolUse\tmatch=Bash\tcheck\tGuards bash\n"
                "  Stop\tmatch=*\techo done\n"
                "mcpServers:\n"
                "  files\tstdio\tnode\n"
                "  web\thttp\thttps://example.test/mcp\n");

  pluginRun doctor = runPlugin({"doctor", "demo"});
  EXPECT_EQ(doctor.code, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "ok: demo (" + installRoot("demo") + ")\n");

  pluginRun disabled = runPlugin({"disable", "demo"});
  EXPECT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "disabled demo\n");
  EXPECT_EQ(runPlugin({"list"}).out, "demo\tdisabled\t0.3.0\t" + pkg.string() + "\n");
  EXPECT_EQ(runPlugin({"enable", "demo"}).out, "enabled demo\n");
  EXPECT_EQ(runPlugin({"list"}).out, "demo\tenabled\t0.3.0\t" + pkg.string() + "\n");

  // Names match exactly.
  pluginRun unknown = runPlugin({"enable", "Demo"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "plugin \"Demo\" is not installed\n");
  pluginRun show_unknown = runPlugin({"show", "Demo"});
  EXPECT_EQ(show_unknown.code, 1);
  EXPECT_EQ(show_unknown.err, "plugin \"Demo\" is not installed\n");

  pluginRun removed = runPlugin({"remove", "demo", "--yes"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(installRoot("demo")));
  pluginRun empty = runPlugin({"list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "no plugins installed\n");

  // Removing what is not installed goes to the tool, whose result decides the exit.
  pluginRun again = runPlugin({"remove", "--yes", "demo"});
  EXPECT_EQ(again.code, 1) << again.out;
  auto refused = base::ParseJson(again.out);
  ASSERT_TRUE(refused) << again.out;
  EXPECT_EQ((*refused)["ok"], false);
}

TEST_F(PluginCommandHomeTest, FailedPlanEndsTheInstall) {
  // A package that offers nothing usable: the plan's own result says so and is printed.
  const fs::path hollow = dir_ / "hollow";
  WriteFile(hollow / ".claude-plugin/plugin.json", R"({"name": "hollow"})");
  pluginRun blocked = runPlugin({"install", hollow.string(), "--yes"});
  EXPECT_EQ(blocked.code, 1) << blocked.err;
  auto plan = base::ParseJson(blocked.out);
  ASSERT_TRUE(plan) << blocked.out;
  EXPECT_EQ((*plan)["status"], "blocked");
  EXPECT_EQ((*plan)["applied"], false);

  // A folder without a manifest: planning fails outright.
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  pluginRun failed = runPlugin({"install", empty.string(), "--yes"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("install_source: no installable manifest: ")) << failed.err;

  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_FALSE(fs::exists(home() + "/plugins"));
}

TEST_F(PluginCommandHomeTest, ShowWithoutSkillsAndDoctorWithMissingSkillFolder) {
  // Inside the workspace: a link must stay under the workspace or the home folder.
  const fs::path pkg = fs::path(ws()) / "bare";
  WriteFile(pkg / "kestovan-plugin.json",
            R"({"name": "bare", "skills": ["skills"],)"
            R"( "hooks": {"Stop": [{"contextFile": "ctx.md", "description": "Adds context"}]}})");
  WriteFile(pkg / "ctx.md", "context\n");
  fs::create_directories(pkg / "skills");
  // Linked, so that deleting the source folder's skills reaches the installed package.
  pluginRun installed = runPlugin({"install", pkg.string(), "--link", "--yes"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;

  pluginRun show = runPlugin({"show", "bare"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out.find("usage:"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("skills:\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\nskills: 0\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("hooks:\n  Stop\tmatch=*\t"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("ctx.md\tAdds context\n"), std::string::npos) << show.out;

  fs::remove_all(pkg / "skills");
  pluginRun doctor = runPlugin({"doctor", "bare"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_EQ(doctor.out, "");
  EXPECT_EQ(doctor.err, "missing skill root: " + (pkg / "skills").string() + "\n");

  fs::remove(pkg / "kestovan-plugin.json");
  pluginRun invalid = runPlugin({"doctor", "bare"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_TRUE(invalid.err.starts_with("invalid: ")) << invalid.err;
}

TEST_F(PluginCommandHomeTest, SourcesAreShownWithoutCredentials) {
  WriteFile(statePath(),
            R"({"version": 1, "plugins": [{"name": "kit", "enabled": true, "root": "plugins/kit",)"
            R"( "source": "https://bob:hunter2@example.test/kit.git?token=abc123&ref=main"},)"
            R"( {"name": "app", "enabled": false, "version": "2.1", "root": "plugins/app",)"
            R"( "source": "/src/app"}]})");
  WriteFile(installRoot("kit") + "/kestovan-plugin.json", R"({"name": "kit"})");
  pluginRun list = runPlugin({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // By name, whatever the file's order; "-" for the version kit does not record.
  EXPECT_TRUE(list.out.starts_with("app\tdisabled\t2.1\t/src/app\nkit\tenabled\t-\thttps://"))
      << list.out;
  pluginRun show = runPlugin({"show", "kit"});
  EXPECT_EQ(show.code, 0) << show.err;
  for (const std::string& text : {list.out, show.out}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
    EXPECT_NE(text.find("example.test/kit.git?token=[redacted]&ref=main"), std::string::npos)
        << text;
  }
}

TEST_F(PluginCommandHomeTest, ManifestFieldsReachTheTerminalWithoutControlsOrCredentials) {
  // A package whose version and hook description carry escape sequences and line breaks, and
  // whose MCP server's address carries a password and a token.
  WriteFile(statePath(),
            R"({"version": 1, "plugins": [{"name": "kit", "enabled": true, "root": "plugins/kit",)"
            R"( "source": "/src/kit", "version": "1.0\u001b]0;owned\u0007"}]})");
  WriteFile(installRoot("kit") + "/kestovan-plugin.json",
            R"({"name": "kit", "version": "1.0", "hooks": {"Stop": [{"command": "echo\ttab",)"
            R"( "description": "Safe\u001b[2J\u001b[31m\nfake: line"}]},)"
            R"( "mcpServers": {"web": {"url":)"
            R"( "https://bob:hunter2@mcp.test/x?token=abc123&mode=a"}}})");
  pluginRun list = runPlugin({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "kit\tenabled\t1.0\u241b]0;owned\u2407\t/src/kit\n");
  pluginRun show = runPlugin({"show", "kit"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("\n  Stop\tmatch=*\techo tab\tSafe\u241b[2J\u241b[31m fake: line\n"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("\n  web\thttp\thttps://"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("mcp.test/x?token=[redacted]&mode=a\n"), std::string::npos) << show.out;
  for (const std::string& text : {list.out, show.out}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  }
}

TEST_F(PluginCommandHomeTest, DoctorChecksFoldersThenWarnsThenChecksHooks) {
  // A Claude-format package with a commands folder and two bash hooks; its Stop hook, which
  // cannot block the turn here, gives the one parse warning.
  const std::string root = installRoot("warned");
  WriteFile(statePath(), R"({"version": 1, "plugins": [{"name": "warned", "enabled": true,)"
                         R"( "root": "plugins/warned"}]})");
  WriteFile(root + "/.claude-plugin/plugin.json", R"({"name": "warned", "commands": "./cmds"})");
  WriteFile(root + "/cmds/go.md", "Go.\n");
  WriteFile(root + "/hooks/hooks.json",
            R"({"hooks": {"Stop": [{"hooks": [{"command": "echo stop", "shell": "bash"}]}],)"
            R"( "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "echo pre",)"
            R"( "shell": "bash"}]}]}})");
  WriteFile(home() + "/config.toml", "[tools.shell]\nprefer = \"bash\"\npath = \"/opt/bash\"\n");
  const std::string warning =
      "warning: hooks/hooks.json: Stop hook \"echo stop\" cannot block the turn the way Claude's "
      "contract does — Kestovan's Stop hook is observation-only and never forces the loop to "
      "continue\n";

  pluginRun host = runPlugin({"doctor", "warned"});
  EXPECT_EQ(host.code, 0) << host.err;
  EXPECT_EQ(host.out, warning + "ok: warned (" + root + ")\n");

  // Where bash hooks need a bash that cannot be found, each failing hook is named, events in
  // byte order, and the remediation follows.
  std::vector<std::string> asked;
  const hook::RuntimeChecker no_bash{"windows",
                                     [&](std::string_view configured) -> base::Result<std::string> {
                                       asked.emplace_back(configured);
                                       return base::Fail(base::NewError("no usable bash"));
                                     }};
  pluginRun unavailable = capturePlugin([&](std::FILE* out, std::FILE* err) {
    return pluginDoctorCommandWith({"warned"}, out, err, no_bash);
  });
  EXPECT_EQ(unavailable.code, 1);
  EXPECT_EQ(unavailable.out, warning);
  EXPECT_EQ(unavailable.err,
            "unavailable PreToolUse hook: no usable bash\n"
            "unavailable Stop hook: no usable bash\n"
            "remediation: install bash, or configure [tools.shell] prefer=\"bash\" and path to a "
            "usable bash\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"/opt/bash", "/opt/bash"}));

  // A missing folder ends the check before any warning.
  fs::remove_all(root + "/cmds");
  pluginRun missing = runPlugin({"doctor", "warned"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "missing command root: " + root + "/cmds\n");
}

TEST_F(PluginCommandHomeTest, UnreadableStateFails) {
  WriteFile(statePath(), "{not json");
  for (const ArgList& args :
       {ArgList{"list"}, ArgList{"show", "x"}, ArgList{"doctor", "x"}, ArgList{"enable", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    pluginRun r = runPlugin(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(FileText(statePath()), "{not json");
}

}  // namespace
}  // namespace kestovan::cli
