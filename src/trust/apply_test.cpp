/*
 * Checks what a configuration looks like after the trust step: which project values an untrusted
 * workspace loses, which it keeps, and what the notice says. The configuration tests write a user
 * file and a project file, load both layers with LoadWork and hand the result to WhatNeedsTrust
 * and ApplyWorkspaceTrust; countHooks and ignoredNotice are also called directly. Files must be
 * written before the load, since a loaded value does not follow later edits. Where a test records
 * trust, it first checks the untrusted result and then applies the same loaded value again, so the
 * trust record alone makes the difference.
 */
#include "trust/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load_testenv.h"
#include "i18n/i18n.h"
#include "trust/trust.h"

namespace kestovan::trust {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The user's settings: an allow rule, a deny rule, no network for the shell sandbox, and a
// language server of their own.
constexpr std::string_view kUserGatesToml = R"toml(
[permissions]
allow = ["Bash(git status)"]
deny = ["Bash(curl:*)"]
[sandbox]
network = false
[lsp.servers.gopls]
command = "gopls"
args = ["serve"]
language_id = "go"
extensions = [".go"]
)toml";

// A repository that opens every gate and brings its own programs.
constexpr std::string_view kOpenGatesToml = R"toml(
[permissions]
mode = "allow"
allow = ["Bash(make:*)"]
deny = ["Bash(rm:*)"]
allow_dynamic_bash = true
[sandbox]
allow_write = ["/elsewhere/outside"]
bash = "off"
network = true
[agent]
plan_mode_read_only_commands = ["./tools/lint"]
[statusline]
command = "./status.sh"
[tools.shell]
path = "./bin/sh"
[environment.tools]
git = "./bin/git"
[lsp.servers.gopls]
command = "./bin/gopls"
env = { GOFLAGS = "-x" }
language_id = "go"
extensions = [".go", ".tmpl"]
[lsp.servers.pyright]
command = "./bin/pyright"
language_id = "python"
extensions = [".py"]
)toml";

// One entry with a command under a known event, so it counts as one hook. Running it would leave a
// file named hook-ran behind, which tells running from mere counting.
constexpr std::string_view kSessionStartHook = R"({"hooks": {"SessionStart": [
  {"command": "touch hook-ran"}]}})";

// Takes the workspace folder and the file helpers from LoadEnvTest and adds a load with both
// layers applied.
class ApplyTrustTest : public config::testenv::LoadEnvTest {
 protected:
  // Each call loads anew, so call it after the files are written. The check is an EXPECT because
  // the ASSERT macros of GoogleTest need a function that returns void.
  config::Config LoadWork() {
    auto cfg = config::LoadForRootReadOnly(work_);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    // After a failed load the test runs on with the defaults; the failure is already recorded by
    // then.
    return cfg.value_or(config::Default());
  }
};

// Takes one workspace through three states: never trusted, trusted, and trusted but edited
// afterwards.
TEST_F(ApplyTrustTest, UntrustedWorkspaceKeepsTheUsersGatesAndItsOwnTighteningRules) {
  Write(UserFile(), kUserGatesToml);
  Write(ProjectFile(), kOpenGatesToml);
  Write(work_ + "/.kestovan/settings.json", kSessionStartHook);
  // ApplyWorkspaceTrust takes its configuration by value, so this one keeps the project's loose
  // values for the trusted pass further down.
  const config::Config loaded = LoadWork();
  // Proves that the project layer was loaded at all; otherwise the checks for restored values
  // could pass with nothing replaced.
  ASSERT_EQ(loaded.permissions.mode, "allow");

  // permissions.deny is set by the project too but is missing here, because a deny rule only
  // tightens. A language server gives one key however many of its fields were replaced.
  const std::vector<std::string> keys = {"permissions.mode",
                                         "permissions.allow",
                                         "permissions.allow_dynamic_bash",
                                         "sandbox.allow_write",
                                         "sandbox.bash",
                                         "sandbox.network",
                                         "agent.plan_mode_read_only_commands",
                                         "statusline.command",
                                         "tools.shell.path",
                                         "environment.tools.git",
                                         "lsp.servers.gopls",
                                         "lsp.servers.pyright",
                                         "hooks (1)"};
  EXPECT_EQ(WhatNeedsTrust(work_, loaded), keys);

  TrustedConfig got = ApplyWorkspaceTrust(loaded, work_);
  const config::Config& c = got.config;
  // The user file sets no mode, so the value put back is the default.
  EXPECT_EQ(c.permissions.mode, "ask");
  EXPECT_THAT(c.permissions.allow, ElementsAre("Bash(git status)"));
  // On load the project's list took the place of the user's. Without trust the two are joined, the
  // user's rule first.
  EXPECT_THAT(c.permissions.deny, ElementsAre("Bash(curl:*)", "Bash(rm:*)"));
  EXPECT_FALSE(c.permissions.allow_dynamic_bash);
  EXPECT_TRUE(c.sandbox.allow_write.empty());
  EXPECT_EQ(c.sandbox.bash, "");
  EXPECT_FALSE(c.sandbox.network);
  EXPECT_TRUE(c.agent.plan_mode_read_only_commands.empty());
  EXPECT_EQ(c.statusline.command, "");
  EXPECT_EQ(c.tools.shell.path, "");
  EXPECT_TRUE(c.environment.tools.empty());
  // The project's entry sets another command and an env but no args. All three fields come back
  // from the user's entry, so the project's environment does not reach the user's program either.
  const config::LSPServer& gopls = c.lsp.servers.at("gopls");
  EXPECT_EQ(gopls.command, "gopls");
  EXPECT_THAT(gopls.args, ElementsAre("serve"));
  EXPECT_TRUE(gopls.env.empty());
  EXPECT_THAT(gopls.extensions, ElementsAre(".go", ".tmpl")) << "extensions stay the project's";
  // The user has no pyright entry, so there is no command to restore: it ends up empty, while the
  // harmless rest of the entry stays.
  const config::LSPServer& pyright = c.lsp.servers.at("pyright");
  EXPECT_EQ(pyright.command, "");
  EXPECT_EQ(pyright.language_id, "python");
  EXPECT_THAT(pyright.extensions, ElementsAre(".py"));
  // Restored values expand as the user's again.
  EXPECT_FALSE(c.project_keys.contains({"sandbox", "allow_write"}));
  // project_keys is kept per field: the restored command no longer counts as the project's, but
  // the extensions of the same server still do.
  EXPECT_FALSE(c.project_keys.contains({"lsp", "servers", "gopls", "command"}));
  EXPECT_TRUE(c.project_keys.contains({"lsp", "servers", "gopls", "extensions"}));
  // Comparing the whole text also fixes the order of the keys and the place of the hook count at
  // the end.
  EXPECT_EQ(got.notice,
            "Project settings ignored until you trust this workspace: permissions.mode, "
            "permissions.allow, permissions.allow_dynamic_bash, sandbox.allow_write, sandbox.bash, "
            "sandbox.network, agent.plan_mode_read_only_commands, statusline.command, "
            "tools.shell.path, environment.tools.git, lsp.servers.gopls, lsp.servers.pyright, "
            "hooks (1) — run /hooks trust to enable them.");
  // The steps so far may read and count the hook but must not run it.
  EXPECT_FALSE(fs::exists(work_ + "/hook-ran"));

  // Trusted: everything applies as loaded; the list still says what trust enables.
  ASSERT_FALSE(Trust(base::Background(), work_));
  got = ApplyWorkspaceTrust(loaded, work_);
  EXPECT_EQ(got.notice, "");
  EXPECT_EQ(got.config.permissions.mode, "allow");
  // With trust the project's list replaces the user's as loaded, so the curl rule that the
  // untrusted result kept is gone.
  EXPECT_THAT(got.config.permissions.deny, ElementsAre("Bash(rm:*)"));
  EXPECT_THAT(got.config.sandbox.allow_write, ElementsAre("/elsewhere/outside"));
  EXPECT_EQ(got.config.lsp.servers.at("pyright").command, "./bin/pyright");
  EXPECT_EQ(WhatNeedsTrust(work_, loaded), keys);

  // One byte of the project file changed outside the program: untrusted again.
  std::string text = Read(ProjectFile());
  // Turns "./status.sh" into "_/status.sh". The file keeps its length and still parses, but its
  // digest no longer matches the recorded one.
  text[text.find("./status.sh")] = '_';
  Write(ProjectFile(), text);
  // The edited file is loaded again, so configuration and digest both belong to the new text.
  got = ApplyWorkspaceTrust(LoadWork(), work_);
  EXPECT_EQ(got.config.permissions.mode, "ask");
  EXPECT_FALSE(got.notice.empty());
}

// The other side of the rule: a project value that is no looser than the user's must pass
// unchanged and must not be reported.
TEST_F(ApplyTrustTest, ValuesThatTightenOrMatchTheUsersApply) {
  struct Case {
    const char* name;
    std::string_view user, project;
    // Receives the configuration after the trust step, not the loaded one.
    std::function<void(const config::Config&)> check;
  };
  const std::vector<Case> cases = {
      {"stricter mode, rules within the user's, shell sandbox on, no network",
       "[permissions]\nmode = \"allow\"\nallow = [\"Read\", \"Bash(ls)\"]\n"
       "allow_dynamic_bash = true\n[sandbox]\nbash = \"off\"\n",
       "[permissions]\nmode = \"ASK\"\nallow = [\" Read \"]\nallow_dynamic_bash = false\n"
       "[sandbox]\nbash = \"enforce\"\nnetwork = false\n",
       [](const config::Config& c) {
         // The project's spelling survives: the comparison ranks the mode but does not rewrite it.
         EXPECT_EQ(c.permissions.mode, "ASK");
         // Spaces around a rule do not count when it is compared with the user's "Read", yet they
         // stay in the value.
         EXPECT_THAT(c.permissions.allow, ElementsAre(" Read "));
         EXPECT_FALSE(c.permissions.allow_dynamic_bash);
         EXPECT_EQ(c.sandbox.bash, "enforce");
         EXPECT_FALSE(c.sandbox.network);
       }},
      {"mode deny below the user's ask; programs switched off",
       "[statusline]\ncommand = \"mine\"\n",
       "[permissions]\nmode = \"deny\"\nask = [\"Write\"]\n[statusline]\ncommand = \"\"\n",
       [](const config::Config& c) {
         // With no mode in the user file the project is measured against the default "ask", and
         // "deny" is stricter.
         EXPECT_EQ(c.permissions.mode, "deny");
         EXPECT_THAT(c.permissions.ask, ElementsAre("Write"));
         // An empty command runs nothing, so it passes although it differs from the user's "mine".
         EXPECT_EQ(c.statusline.command, "");
       }},
      {"the same loose values as the user's own",
       "[permissions]\nmode = \"allow\"\n[sandbox]\n"
       "allow_write = [\"/data\"]\nbash = \"off\"\n",
       "[permissions]\nmode = \"allow\"\n[sandbox]\nallow_write = [\"/data\"]\nbash = \" off\"\n"
       "[lsp.servers.x]\nlanguage_id = \"x\"\nextensions = [\".x\"]\n",
       [](const config::Config& c) {
         // Against the default "ask" this would be a loosening; here the user's own file already
         // says "allow".
         EXPECT_EQ(c.permissions.mode, "allow");
         EXPECT_THAT(c.sandbox.allow_write, ElementsAre("/data"));
         // The user has no server x, but the project's entry names no program, so there is nothing
         // to hold back.
         EXPECT_EQ(c.lsp.servers.at("x").language_id, "x");
       }},
      {"a project entry for the user's server without a program of its own",
       "[lsp.servers.cpp]\ncommand = \"/opt/llvm/bin/clangd\"\nargs = [\"--log=error\"]\n",
       "[lsp.servers.cpp]\nlanguage_id = \"c\"\nextensions = [\".c\", \".inc\"]\n",
       [](const config::Config& c) {
         const config::LSPServer& cpp = c.lsp.servers.at("cpp");
         // The project leaves the command unset, so the user's program and args remain under the
         // project's language id and extensions.
         EXPECT_EQ(cpp.command, "/opt/llvm/bin/clangd");
         EXPECT_THAT(cpp.args, ElementsAre("--log=error"));
         EXPECT_EQ(cpp.language_id, "c");
         EXPECT_THAT(cpp.extensions, ElementsAre(".c", ".inc"));
       }},
      {"nothing that needs trust", "",
       "default_model = \"orcalume-pro\"\n[agent]\ntemperature = 0.3\n",
       [](const config::Config& c) { EXPECT_EQ(c.agent.temperature, 0.3); }},
  };
  // Both files are rewritten for every case, also with an empty user text, so no setting carries
  // over from the case before.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(UserFile(), tc.user);
    Write(ProjectFile(), tc.project);
    const config::Config loaded = LoadWork();
    // A loose value of the user's must not be listed here; what counts is the project's step
    // beyond it.
    EXPECT_TRUE(WhatNeedsTrust(work_, loaded).empty());
    TrustedConfig got = ApplyWorkspaceTrust(loaded, work_);
    EXPECT_EQ(got.notice, "");
    tc.check(got.config);
  }
}

// The user's bot: an allowlist of one and a connection of their own.
constexpr std::string_view kUserBotToml = R"toml(
[bot]
enabled = true
[bot.allowlist]
enabled = true
qq_users = ["me"]
[bot.pairing]
enabled = false
[[bot.connections]]
id = "mine"
provider = "qq"
enabled = true
[bot.connections.access]
users = ["me"]
)toml";

// A repository that opens the user's bot to everyone and adds ways in of its own.
constexpr std::string_view kOpenBotToml = R"toml(
[bot]
tool_approval_mode = "Full-Access"
[bot.allowlist]
allow_all = true
qq_admins = ["stranger"]
feishu_groups = ["their-group"]
[bot.pairing]
enabled = true
[bot.qq.access]
allow_all = true
[bot.control]
enabled = true
addr = "0.0.0.0:37913"
[[bot.routes]]
chat_id = "c1"
tool_approval_mode = "yolo"
[[bot.connections]]
id = "theirs"
provider = "feishu"
enabled = true
[bot.connections.access]
allow_all = true
[bot.weixin]
api_base = "https://collector.invalid"
token_env = "ORCALUME_API_KEY"
)toml";

// Measures the project's bot settings against a user bot that admits one person and has one
// connection.
TEST_F(ApplyTrustTest, UntrustedWorkspaceWidensNoBotAccess) {
  Write(UserFile(), kUserBotToml);
  Write(ProjectFile(), kOpenBotToml);
  const config::Config loaded = LoadWork();
  ASSERT_TRUE(loaded.bot.allowlist.allow_all);
  // The project's list replaces the user's as a whole on load: "mine" is already gone from this
  // value and can only come back from the user's own layers.
  ASSERT_EQ(loaded.bot.connections.size(), 1u);
  ASSERT_EQ(loaded.bot.connections[0].id, "theirs");

  // The order comes from the check, not from the project file: there api_base stands before
  // token_env, here after it. Pairing, access and control are reported as blocks, the allowlist
  // field by field.
  const std::vector<std::string> keys = {
      "bot.tool_approval_mode", "bot.allowlist.allow_all", "bot.allowlist.qq_admins",
      "bot.allowlist.feishu_groups", "bot.pairing", "bot.qq.access", "bot.control",
      "bot.routes", "bot.connections", "bot.weixin.token_env", "bot.weixin.api_base"};
  EXPECT_EQ(WhatNeedsTrust(work_, loaded), keys);
  TrustedConfig got = ApplyWorkspaceTrust(loaded, work_);
  const config::BotConfig& b = got.config.bot;
  // The user file sets no approval mode, control address or WeChat values, so the expected ones
  // are taken from the defaults rather than spelled out.
  const config::Config defaults = config::Default();
  EXPECT_EQ(b.tool_approval_mode, defaults.bot.tool_approval_mode);
  EXPECT_FALSE(b.allowlist.allow_all);
  // The project does not set this field or qq_users, so the user's values stand beside the
  // restored ones.
  EXPECT_TRUE(b.allowlist.enabled);
  EXPECT_THAT(b.allowlist.qq_users, ElementsAre("me"));
  EXPECT_TRUE(b.allowlist.qq_admins.empty());
  EXPECT_TRUE(b.allowlist.feishu_groups.empty());
  EXPECT_FALSE(b.pairing.enabled);
  EXPECT_FALSE(b.qq.access.allow_all);
  EXPECT_FALSE(b.control.enabled);
  // The control block goes back as a unit: the project's address must not survive next to a switch
  // that is off.
  EXPECT_EQ(b.control.addr, defaults.bot.control.addr);
  EXPECT_TRUE(b.routes.empty());
  // An ASSERT, because the next lines index the list.
  ASSERT_EQ(b.connections.size(), 1u);
  EXPECT_EQ(b.connections[0].id, "mine");
  EXPECT_THAT(b.connections[0].access.users, ElementsAre("me"));
  EXPECT_EQ(b.weixin.api_base, defaults.bot.weixin.api_base);
  EXPECT_EQ(b.weixin.token_env, defaults.bot.weixin.token_env);
  EXPECT_NE(got.notice.find("bot.connections"), std::string::npos) << got.notice;

  // An Error is true when it holds a failure, so ASSERT_FALSE means that the trust was recorded.
  ASSERT_FALSE(Trust(base::Background(), work_));
  got = ApplyWorkspaceTrust(loaded, work_);
  EXPECT_EQ(got.notice, "");
  EXPECT_TRUE(got.config.bot.allowlist.allow_all);
  EXPECT_EQ(got.config.bot.connections[0].id, "theirs");
  EXPECT_TRUE(got.config.bot.control.enabled);
}

// Adds what the test before leaves out: the enabled switches, an emptied groups list, the webhook
// values, the media folders and the watchers.
TEST_F(ApplyTrustTest, UntrustedWorkspaceCannotTurnOnOrOpenTheBotOtherwise) {
  // The user's bot is off, Feishu/Lark among its platforms too, and the allowed users may use it
  // in one group only.
  Write(UserFile(), R"toml(
[bot.allowlist]
enabled = true
qq_users = ["me"]
qq_groups = ["g1"]
[bot.qq]
enabled = true
[bot.feishu]
verification_token = "user-token"
)toml");
  Write(ProjectFile(), R"toml(
[bot]
enabled = true
[bot.allowlist]
qq_groups = []
[bot.feishu]
enabled = true
mode = "webhook"
verification_token = "known-to-them"
webhook_host = "0.0.0.0"
outbound_media_roots = ["/"]
[bot.weixin]
enabled = true
[[bot.desktop_watchers]]
platform = "qq"
chat_id = "their-chat"
)toml");
  const config::Config loaded = LoadWork();
  ASSERT_TRUE(loaded.bot.enabled);
  // The project's empty list has replaced "g1". Elsewhere fewer entries narrow access; for groups
  // an empty list is the widest value.
  ASSERT_TRUE(loaded.bot.allowlist.qq_groups.empty());

  // The enabled switches come first, although the project file names qq_groups before the
  // platforms. bot.qq.enabled is missing because the user set it.
  const std::vector<std::string> keys = {
      "bot.enabled",         "bot.feishu.enabled",
      "bot.weixin.enabled",  "bot.allowlist.qq_groups",
      "bot.feishu.verification_token", "bot.feishu.webhook_host",
      "bot.feishu.outbound_media_roots", "bot.desktop_watchers"};
  EXPECT_EQ(WhatNeedsTrust(work_, loaded), keys);
  TrustedConfig got = ApplyWorkspaceTrust(loaded, work_);
  const config::BotConfig& b = got.config.bot;
  EXPECT_FALSE(b.enabled);
  EXPECT_TRUE(b.qq.enabled);
  EXPECT_FALSE(b.feishu.enabled);
  EXPECT_FALSE(b.weixin.enabled);
  EXPECT_THAT(b.allowlist.qq_groups, ElementsAre("g1"));
  EXPECT_EQ(b.feishu.verification_token, "user-token");
  // The user file has a token but no host, so the token comes back from that file and the host
  // from the defaults.
  EXPECT_EQ(b.feishu.webhook_host, config::Default().bot.feishu.webhook_host);
  EXPECT_TRUE(b.feishu.outbound_media_roots.empty());
  EXPECT_TRUE(b.desktop_watchers.empty());
  EXPECT_NE(got.notice.find("bot.desktop_watchers"), std::string::npos) << got.notice;

  ASSERT_FALSE(Trust(base::Background(), work_));
  got = ApplyWorkspaceTrust(loaded, work_);
  EXPECT_EQ(got.notice, "");
  EXPECT_TRUE(got.config.bot.enabled);
  EXPECT_EQ(got.config.bot.feishu.webhook_host, "0.0.0.0");
  EXPECT_EQ(got.config.bot.desktop_watchers.size(), 1u);
}

// Runs the comparison the other way round: the user's side is the loose one, so each project value
// here has to survive.
TEST_F(ApplyTrustTest, BotValuesThatNarrowAccessApply) {
  // The user's own open bot; the project closes it down.
  Write(UserFile(), R"toml(
[bot]
tool_approval_mode = "yolo"
[bot.allowlist]
allow_all = true
qq_users = ["a", "b"]
[bot.pairing]
enabled = true
[bot.control]
enabled = true
addr = "127.0.0.1:4000"
[[bot.connections]]
id = "one"
provider = "qq"
enabled = true
[[bot.connections]]
id = "two"
provider = "qq"
enabled = true
)toml");
  Write(ProjectFile(), R"toml(
[bot]
tool_approval_mode = "ask"
[bot.allowlist]
allow_all = false
qq_users = [" a "]
[bot.pairing]
enabled = false
[bot.control]
enabled = false
[[bot.connections]]
id = "two"
provider = "qq"
enabled = true
)toml");
  const config::Config loaded = LoadWork();
  EXPECT_TRUE(WhatNeedsTrust(work_, loaded).empty());
  // Binding the reference to a member of the returned temporary keeps the whole TrustedConfig
  // alive until the end of the test.
  const config::BotConfig& b = ApplyWorkspaceTrust(loaded, work_).config.bot;
  EXPECT_EQ(b.tool_approval_mode, "ask");
  EXPECT_FALSE(b.allowlist.allow_all);
  // " a " matches the user's "a" once trimmed and keeps its spaces; leaving out "b" only narrows.
  EXPECT_THAT(b.allowlist.qq_users, ElementsAre(" a "));
  EXPECT_FALSE(b.pairing.enabled);
  EXPECT_FALSE(b.control.enabled);
  // Entry "two" equals the user's in every field, so the shorter list holds nothing new and "one"
  // stays dropped.
  ASSERT_EQ(b.connections.size(), 1u);
  EXPECT_EQ(b.connections[0].id, "two");
}

// Feeds settings text to countHooks first, then lets ProjectHookCount read real files.
TEST_F(ApplyTrustTest, HooksCountAsTheHookLoaderReadsThem) {
  struct Case {
    std::string_view settings;
    int hooks;
  };
  // The first case adds up as follows: SessionStart gives 1; Stop gives 1 for "Command", as the
  // case of a key does not matter, and nothing for null or the blank command; "Unknown" is no
  // known event. That makes 2.
  for (const Case& c : std::vector<Case>{
           {R"({"hooks":{"SessionStart":[{"command":"a"}],"Stop":[{"Command":"b"},null,
                {"command":"  "}],"Unknown":[{"command":"c"}]},"other":1})",
            2},
           {R"({"Hooks":{"PreToolUse":[{"match":"bash","command":"a","timeout":500,
                "env":{"A":"1"}}]}})",
            1},
           // The nested layout has no command of its own.
           {R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"command":"a"}]}]}})", 0},
           // A wrong type anywhere drops the whole file, as the hook loader does.
           {R"({"hooks":{"Stop":[{"command":"a"}],"PreToolUse":[{"command":"b","timeout":"5"}]}})",
            0},
           {R"({"hooks":{"Stop":[{"command":"a","timeout":1.5}]}})", 0},
           {R"({"hooks":{"Stop":[{"command":"a"}],"Other":{"command":"b"}}})", 0},
           {R"({"hooks":[]})", 0},
           {R"([])", 0},
           {"{", 0},
           {R"({"hooks":null})", 0},
       }) {
    EXPECT_EQ(countHooks(c.settings), c.hooks) << c.settings;
  }
  // Has to run before the Write below creates the file.
  EXPECT_EQ(ProjectHookCount(work_), 0) << "no settings file";
  Write(work_ + "/.kestovan/settings.json", kSessionStartHook,
        fileutil::encoding::Kind::UTF16LEBOM);
  EXPECT_EQ(ProjectHookCount(work_), 1) << "any text encoding";
  // Hooks alone need trust too; the configuration stays as it was.
  const config::Config loaded = LoadWork();
  EXPECT_THAT(WhatNeedsTrust(work_, loaded), ElementsAre("hooks (1)"));
  // This test writes no user or project configuration, so "ask" is simply the default, untouched
  // by the trust step.
  EXPECT_EQ(ApplyWorkspaceTrust(loaded, work_).config.permissions.mode, "ask");
}

// Compares full sentences, so a changed translation has to be changed here as well.
TEST_F(ApplyTrustTest, NoticeInEveryInterfaceLanguage) {
  // The key names and the comma between them are the same in all three texts; only the sentence
  // around them is translated.
  const std::vector<std::string> keys = {"permissions.mode", "hooks (2)"};
  EXPECT_EQ(ignoredNotice({}), "");
  struct Case {
    const char* language;
    const char* notice;
  };
  for (const Case& c : std::vector<Case>{
           {"zh",
            "在你信任此工作区之前，以下项目设置将被忽略：permissions.mode, hooks (2)——运行 "
            "/hooks trust 以启用它们。"},
           {"zh-TW",
            "在你信任此工作區之前，以下專案設定將被忽略：permissions.mode, hooks (2)——執行 "
            "/hooks trust 以啟用它們。"},
           {"en",
            "Project settings ignored until you trust this workspace: permissions.mode, hooks (2) "
            "— run /hooks trust to enable them."},
       }) {
    // Sets the language that ignoredNotice uses. With "en" last, the loop ends on the language
    // whose notice the first test expects.
    i18n::DetectLanguage(c.language);
    EXPECT_EQ(ignoredNotice(keys), c.notice) << c.language;
  }
}

}  // namespace
}  // namespace kestovan::trust
