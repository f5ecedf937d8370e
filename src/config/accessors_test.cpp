/*
 * Pins down the answers of the configuration accessors for stored, unset, odd and absent values.
 * Simple settings are driven by tables that pair a function writing one raw Config field with the
 * accessor reading it. Tests that touch paths or files use a fixture whose temporary folder is
 * also the working folder, and process variables are set through scoped overrides. The last test
 * goes beyond the accessors and checks which plugins count as enabled, with and without stored
 * overrides.
 */
#include "config/accessors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/mcp/activation.h"
#include "config/tables.h"
#include "config/tomlfile.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Vars = std::map<std::string, std::string>;

// One text setting: where it is stored and how it is read.
struct TextAccessor {
  // Joins a case to its accessor, so it must match the text in the case tables exactly.
  std::string name;
  // Writes the raw text straight into the field, so the accessor sees it just as given, blanks and
  // capitals included.
  std::function<void(Config&, std::string)> set;
  // Takes a pointer, so the same entry also serves the check with a null configuration.
  std::function<std::string(const Config*)> get;
};

// Two tables are joined by accessor name: one says where a setting is stored and how it is read,
// the other lists texts with the expected answers. A new accessor needs one row in the first and
// any number in the second.
TEST(AccessorsTest, TextSettingsWithClosedAnswers) {
  struct Case {
    std::string accessor;
    std::string stored;
    std::string want;
  };
  // The two update channels are in the table even though their accessors ignore the configuration;
  // writing the field shows that the stored value has no effect.
  const std::vector<TextAccessor> accessors = {
      {"UITheme", [](Config& c, std::string v) { c.ui.theme = v; }, UITheme},
      {"UIThemeStyle", [](Config& c, std::string v) { c.ui.theme_style = v; }, UIThemeStyle},
      {"UIShortcutLayout", [](Config& c, std::string v) { c.ui.shortcut_layout = v; },
       UIShortcutLayout},
      {"UICursorShape", [](Config& c, std::string v) { c.ui.cursor_shape = v; }, UICursorShape},
      {"DesktopLanguage", [](Config& c, std::string v) { c.desktop.language = v; },
       DesktopLanguage},
      {"DesktopCurrency", [](Config& c, std::string v) { c.desktop.currency = v; },
       DesktopCurrency},
      {"DesktopTheme", [](Config& c, std::string v) { c.desktop.theme = v; }, DesktopTheme},
      {"DesktopThemeStyle", [](Config& c, std::string v) { c.desktop.theme_style = v; },
       DesktopThemeStyle},
      {"DesktopLayoutStyle", [](Config& c, std::string v) { c.desktop.layout_style = v; },
       DesktopLayoutStyle},
      {"DesktopDisplayMode", [](Config& c, std::string v) { c.desktop.display_mode = v; },
       DesktopDisplayMode},
      {"DesktopConversationWidth",
       [](Config& c, std::string v) { c.desktop.conversation_width = v; },
       DesktopConversationWidth},
      {"DesktopDefaultToolApprovalMode",
       [](Config& c, std::string v) { c.desktop.default_tool_approval_mode = v; },
       DesktopDefaultToolApprovalMode},
      {"DesktopStatusBarStyle", [](Config& c, std::string v) { c.desktop.status_bar_style = v; },
       DesktopStatusBarStyle},
      {"DesktopExternalOpener", [](Config& c, std::string v) { c.desktop.external_opener = v; },
       DesktopExternalOpener},
      {"CLITelemetryMode", [](Config& c, std::string v) { c.telemetry.cli_metrics = v; },
       CLITelemetryMode},
      {"ResponseLanguage", [](Config& c, std::string v) { c.language = v; }, ResponseLanguage},
      {"ReasoningLanguage", [](Config& c, std::string v) { c.agent.reasoning_language = v; },
       ReasoningLanguage},
      {"NetworkProxyMode", [](Config& c, std::string v) { c.network.proxy_mode = v; },
       NetworkProxyMode},
      {"CLIUpdateChannel", [](Config& c, std::string v) { c.cli.update_channel = v; },
       CLIUpdateChannel},
      {"DesktopUpdateChannel", [](Config& c, std::string v) { c.desktop.update_channel = v; },
       DesktopUpdateChannel},
  };
  // Rows mix accepted spellings with unknown ones, so both the match and the fallback are covered.
  // "Dual_Axis" is lower-cased to "dual_axis" and gives "desktop". "chinese" gives "" for
  // DesktopLanguage, which takes no aliases, but "Chinese" gives "zh" for ReasoningLanguage, which
  // does.
  const std::vector<Case> cases = {
      {"UITheme", "DARK ", "dark"},
      {"UITheme", "darker", "auto"},
      {"UITheme", "light", "light"},
      {"UITheme", "", "auto"},
      {"UIThemeStyle", " Graphite ", "graphite"},
      {"UIThemeStyle", "neon", ""},
      {"UIShortcutLayout", "Dual_Axis", "desktop"},
      {"UIShortcutLayout", "vim", "classic"},
      {"UICursorShape", "underline", "underline"},
      {"UICursorShape", "beam", "bar"},
      {"DesktopLanguage", " ZH", "zh"},
      {"DesktopLanguage", "chinese", ""},
      {"DesktopCurrency", "rmb", "CNY"},
      {"DesktopCurrency", " cnh ", "CNY"},
      {"DesktopCurrency", "usd", "USD"},
      {"DesktopCurrency", "EUR", ""},
      {"DesktopTheme", "Light", "light"},
      {"DesktopTheme", "system", "auto"},
      {"DesktopThemeStyle", "porcelain", "porcelain"},
      {"DesktopLayoutStyle", "Creation", "creation"},
      {"DesktopLayoutStyle", "", "workbench"},
      {"DesktopDisplayMode", "minimal", "compact"},
      {"DesktopDisplayMode", "dense", "standard"},
      {"DesktopConversationWidth", " FULL ", "full"},
      {"DesktopConversationWidth", "wide", "standard"},
      {"DesktopDefaultToolApprovalMode", "Full-Access", "yolo"},
      {"DesktopDefaultToolApprovalMode", "allow", "ask"},
      {"DesktopDefaultToolApprovalMode", "AUTO", "auto"},
      {"DesktopStatusBarStyle", "ICON", "icon"},
      {"DesktopStatusBarStyle", "icons", "text"},
      {"DesktopExternalOpener", " VSCode ", "vscode"},
      {"DesktopExternalOpener", "Not Valid!", "not valid!"},
      {"CLITelemetryMode", "OFF", "off"},
      {"CLITelemetryMode", "maybe", "auto"},
      {"ResponseLanguage", "English", "en"},
      {"ResponseLanguage", " 中文 ", "zh"},
      {"ResponseLanguage", "cn", "zh"},
      {"ResponseLanguage", "fr", "auto"},
      {"ReasoningLanguage", "Chinese", "zh"},
      {"NetworkProxyMode", " Custom ", "custom"},
      {"NetworkProxyMode", "system", "auto"},
      {"CLIUpdateChannel", "beta", "stable"},
      {"DesktopUpdateChannel", "nightly", "stable"},
  };
  for (const Case& c : cases) {
    auto it = std::find_if(accessors.begin(), accessors.end(),
                           [&](const TextAccessor& a) { return a.name == c.accessor; });
    // Stops the test on a name missing from the table, before the end iterator would be
    // dereferenced.
    ASSERT_NE(it, accessors.end()) << c.accessor;
    // A fresh configuration for each row keeps a value stored by one case from reaching the next.
    Config cfg;
    it->set(cfg, c.stored);
    EXPECT_EQ(it->get(&cfg), c.want) << c.accessor << "(" << c.stored << ")";
  }
  // An absent configuration answers as an empty setting.
  const std::vector<std::pair<std::string, std::string>> absent = {
      {"UITheme", "auto"},
      {"DesktopCurrency", ""},
      {"DesktopLayoutStyle", "workbench"},
      {"DesktopDefaultToolApprovalMode", "ask"},
      {"ResponseLanguage", "auto"},
      {"ReasoningLanguage", "auto"},
      {"CLITelemetryMode", "auto"},
      {"NetworkProxyMode", "auto"}};
  // The rows cover the different ways null is handled: through setting, through a normaliser given
  // "", and through a check of its own as in DesktopCurrency.
  for (const auto& [name, want] : absent) {
    auto it = std::find_if(accessors.begin(), accessors.end(),
                           [&](const TextAccessor& a) { return a.name == name; });
    EXPECT_EQ(it->get(nullptr), want) << name;
  }
}

// The steps build on one configuration, so their order matters: ui.close_behavior stays "Exit"
// from its assignment to the end.
TEST(AccessorsTest, CloseBehaviorPrefersDesktopSetting) {
  Config cfg;
  EXPECT_EQ(DesktopCloseBehavior(&cfg), "background");
  cfg.ui.close_behavior = "Exit";
  EXPECT_EQ(DesktopCloseBehavior(&cfg), "quit");
  EXPECT_EQ(UICloseBehavior(&cfg), "quit");
  // Unknown but not blank, so it still hides the "Exit" stored under ui and falls back to
  // "background".
  cfg.desktop.close_behavior = "minimise";
  EXPECT_EQ(DesktopCloseBehavior(&cfg), "background");
  // A blank desktop value counts as unset, which lets the "Exit" under ui answer again.
  cfg.desktop.close_behavior = "  ";
  EXPECT_EQ(DesktopCloseBehavior(&cfg), "quit");
}

TEST(AccessorsTest, TelemetryConfiguredAndSwitches) {
  Config cfg;
  EXPECT_FALSE(CLITelemetryConfigured(&cfg));
  EXPECT_FALSE(CLITelemetryConfigured(nullptr));
  // Blanks and capitals do not matter, and a written "auto" counts as configured.
  for (const char* v : {"on", " AUTO ", "Off"}) {
    cfg.telemetry.cli_metrics = v;
    EXPECT_TRUE(CLITelemetryConfigured(&cfg)) << v;
  }
  // An unknown word does not count as configured, although CLITelemetryMode would answer "auto"
  // for it.
  cfg.telemetry.cli_metrics = "yes";
  EXPECT_FALSE(CLITelemetryConfigured(&cfg));

  // The first function of a pair returns a reference to the optional, so the loop can assign
  // through it. The lambdas spell out the return type, because a deduced one would be a copy and
  // the assignment would be lost.
  const std::vector<
      std::pair<std::function<std::optional<bool>&(Config&)>, std::function<bool(const Config*)>>>
      switches = {
          {[](Config& c) -> std::optional<bool>& { return c.desktop.check_updates; },
           DesktopCheckUpdates},
          {[](Config& c) -> std::optional<bool>& { return c.desktop.telemetry; }, DesktopTelemetry},
          {[](Config& c) -> std::optional<bool>& { return c.desktop.metrics; }, DesktopMetrics},
          {[](Config& c) -> std::optional<bool>& { return c.agent.cold_resume_prune; },
           ColdResumePruneEnabled},
          {[](Config& c) -> std::optional<bool>& { return c.environment.enabled; },
           EnvironmentEnabled},
      };
  // Walks through the four states of a switch: no configuration, unset, false and true. The index
  // in a failure message is the position in the list above, counted from 0.
  for (size_t i = 0; i < switches.size(); ++i) {
    Config c;
    EXPECT_TRUE(switches[i].second(nullptr)) << i;
    EXPECT_TRUE(switches[i].second(&c)) << i;
    switches[i].first(c) = false;
    EXPECT_FALSE(switches[i].second(&c)) << i;
    switches[i].first(c) = true;
    EXPECT_TRUE(switches[i].second(&c)) << i;
  }
}

TEST(AccessorsTest, NumericLimits) {
  struct Case {
    // A function and not a value, because the fields lie in different tables of the configuration;
    // an empty body leaves the field unset.
    std::function<void(Config&)> set;
    std::function<int64_t(const Config*)> get;
    int64_t want;
  };
  // The rows sit around the limits. Zero is kept for the bash timeout but replaced by 30 for the
  // MCP startup timeout. A stalled warning of 100000 is cut to 86400, while -1 gives 900. For the
  // skill depth, 4 passes unchanged and 6 is the first value above the range, giving 5.
  const std::vector<Case> cases = {
      {[](Config&) {}, BashTimeoutSeconds, 120},
      {[](Config& c) { c.tools.bash_timeout_seconds = 0; }, BashTimeoutSeconds, 0},
      {[](Config& c) { c.tools.bash_timeout_seconds = -1; }, BashTimeoutSeconds, 120},
      {[](Config& c) { c.tools.bash_timeout_seconds = 45; }, BashTimeoutSeconds, 45},
      {[](Config&) {}, MCPStartupTimeoutSeconds, 30},
      {[](Config& c) { c.tools.mcp_startup_timeout_seconds = 0; }, MCPStartupTimeoutSeconds, 30},
      {[](Config& c) { c.tools.mcp_startup_timeout_seconds = 5; }, MCPStartupTimeoutSeconds, 5},
      {[](Config&) {}, MCPCallTimeoutSeconds, 300},
      {[](Config& c) { c.tools.mcp_call_timeout_seconds = -3; }, MCPCallTimeoutSeconds, 300},
      {[](Config& c) { c.tools.mcp_call_timeout_seconds = 9; }, MCPCallTimeoutSeconds, 9},
      {[](Config&) {}, BackgroundJobStalledWarningSeconds, 900},
      {[](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 100000; },
       BackgroundJobStalledWarningSeconds, 86400},
      {[](Config& c) { c.tools.background_jobs.stalled_warning_seconds = -1; },
       BackgroundJobStalledWarningSeconds, 900},
      {[](Config& c) { c.tools.background_jobs.stalled_warning_seconds = 0; },
       BackgroundJobStalledWarningSeconds, 0},
      {[](Config& c) { c.skills.max_depth = -2; }, SkillMaxDepth, 1},
      {[](Config& c) { c.skills.max_depth = 9; }, SkillMaxDepth, 5},
      {[](Config& c) { c.skills.max_depth = 6; }, SkillMaxDepth, 5},
      {[](Config& c) { c.skills.max_depth = 0; }, SkillMaxDepth, 3},
      {[](Config& c) { c.skills.max_depth = 4; }, SkillMaxDepth, 4},
  };
  // Rows carry no names, so a failure reports the row index, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i) {
    Config cfg;
    cases[i].set(cfg);
    EXPECT_EQ(cases[i].get(&cfg), cases[i].want) << i;
  }
  // A null configuration has to match the unset case: depth 3 and 120 seconds.
  EXPECT_EQ(SkillMaxDepth(nullptr), 3);
  EXPECT_EQ(BashTimeoutSeconds(nullptr), 120);
}

TEST(AccessorsTest, Normalisers) {
  // Mixed capitals check that the mode is folded before it is compared with the list of spellings.
  EXPECT_EQ(NormalizeToolApprovalMode("FuLL-AcCeSs"), "yolo");
  EXPECT_EQ(NormalizeToolApprovalMode("bypass"), "yolo");
  EXPECT_EQ(NormalizeToolApprovalMode("allow"), "ask");
  EXPECT_EQ(normalizeCloseBehavior(" QUIT "), "quit");
  EXPECT_EQ(normalizeDesktopLayoutStyle("Classic"), "classic");
  EXPECT_EQ(normalizeThemeStyle("Sandstone"), "sandstone");
  EXPECT_EQ(NormalizeLanguage("\xE4\xB8\xAD\xE6\x96\x87"), "zh");
  // Outer blanks go, capitals are folded, and the hyphen and the dot inside the name are accepted.
  EXPECT_EQ(SkillNameKey("  PDF-Tools.v2 "), "pdf-tools.v2");
  // A leading dot makes the name invalid, though a dot further in is allowed, so the key is empty.
  EXPECT_EQ(SkillNameKey(".hidden"), "");
  // A name of 65 characters is too long, even though each character is allowed.
  EXPECT_EQ(SkillNameKey(std::string(65, 'a')), "");
}

TEST(AccessorsTest, StatusBarItems) {
  // " model" is trimmed and kept, "bogus" is unknown, the second "model" is a repeat, and "Cost"
  // fails because items are matched with their case.
  EXPECT_THAT(normalizeDesktopStatusBarItems({" model", "bogus", "model", "cost", "Cost"}),
              ElementsAre("model", "cost"));
  // A list with nothing usable and an empty list lead to the same defaults.
  EXPECT_EQ(normalizeDesktopStatusBarItems({"bogus"}), DefaultStatusBarItems());
  EXPECT_EQ(normalizeDesktopStatusBarItems({}), DefaultStatusBarItems());
  Config cfg;
  cfg.desktop.status_bar_items = {"balance", "model"};
  // The user's order is kept and not rearranged into the default one.
  EXPECT_THAT(DesktopStatusBarItems(&cfg), ElementsAre("balance", "model"));
  EXPECT_EQ(DesktopStatusBarItems(nullptr).size(), 13u);
}

TEST(AccessorsTest, SkillLists) {
  // EMPTY is set but empty, while UNSET is not given a value here; the entries below rely on that
  // difference.
  base::env::ScopedOverride env(Vars{{"SKILLS", "/opt/skills"}, {"EMPTY", ""}});
  Config cfg;
  // PROJECT_SKILLS comes from the configuration's own variables and SKILLS from the process, so
  // one list exercises both sources.
  cfg.expansion_env = {{"PROJECT_SKILLS", "proj"}};
  // "${EMPTY}" and the blank entry are dropped after expansion. The entry with outer blanks keeps
  // them, and "${UNSET:-x}" takes its default, so three of the five entries remain.
  cfg.skills.paths = {"${SKILLS}/a", "${EMPTY}", "  ", " ${PROJECT_SKILLS}/b ", "${UNSET:-x}"};
  cfg.skills.excluded_paths = {"${UNSET}", "${SKILLS}"};
  EXPECT_THAT(SkillCustomPaths(&cfg), ElementsAre("/opt/skills/a", " proj/b ", "x"));
  EXPECT_THAT(SkillExcludedPaths(&cfg), ElementsAre("/opt/skills"));

  // "pdf" and "Docx" repeat earlier keys, and "bad name", "" and ".x" are not valid names. What
  // remains is the first spelling of two skills, "PDF" trimmed and "docx".
  cfg.skills.disabled_skills = {" PDF ", "pdf", "bad name", "", "docx", "Docx", ".x"};
  EXPECT_THAT(DisabledSkillNames(&cfg), ElementsAre("PDF", "docx"));
  EXPECT_TRUE(IsSkillDisabled(&cfg, "pdf"));
  EXPECT_TRUE(IsSkillDisabled(&cfg, " DOCX"));
  // The text stands in the list, but as an invalid name it has no key, so it cannot match.
  EXPECT_FALSE(IsSkillDisabled(&cfg, "bad name"));
  EXPECT_FALSE(IsSkillDisabled(&cfg, "xlsx"));
  EXPECT_FALSE(IsSkillDisabled(nullptr, "pdf"));
}

// Gives a test a temporary folder that is also the working folder, because the accessors resolve
// "" and "." against the working folder of the process. That folder is shared by the whole
// process, so tests using this fixture must not run at the same time in one process.
class AccessorsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change, as TearDown needs it to go back.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ is cleaned up.
  void TearDown() override { fs::current_path(old_cwd_); }
  // Creates the parent folders as needed and returns the full path of the file.
  std::string Write(const std::string& rel, std::string_view bytes) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps the bytes as given, which matters for the UTF-16 prompt file. The stream
    // is a temporary and closes at the end of the statement, so the file is complete when the
    // method returns.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Must stay declared before root_, which is initialised from it; members are initialised in the
  // order of declaration.
  testsupport::TempDir dir_{"kestovan-accessors-"};
  const std::string& root_ = dir_.path();
  fs::path old_cwd_;
};

TEST_F(AccessorsFileTest, CanonicalSkillPath) {
  base::env::ScopedOverride env(
      Vars{{"HOME", "/home/u"}, {"SKILLS", "/opt/Skills"}, {"EMPTY", ""}});
  // The expected results for relative paths are built from the folder the process reports, as that
  // is what they are made absolute against.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {" ~/Skills/A/ ", "/home/u/Skills/A"},  // letter case kept
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~\\x", "/home/u/x"},
      {"~x", cwd + "/~x"},  // another user's home is not looked up
      {"${SKILLS}/./a/../b", "/opt/Skills/b"},
      {"${EMPTY:-/d}//e", "/d/e"},  // an empty variable counts as unset
      {"${UNSET}/f", "/f"},
      {"rel/g", cwd + "/rel/g"},
  };
  // The failing input is printed, since several rows expect the same folder.
  for (const Case& c : cases) EXPECT_EQ(CanonicalSkillPath(c.path), c.want) << c.path;
  // Project values keep their own expansion; the rest of the key is the same.
  EXPECT_EQ(canonicalExpandedSkillPath("~/${SKILLS}"), "/home/u/${SKILLS}");
}

TEST_F(AccessorsFileTest, SandboxRoots) {
  base::env::ScopedOverride env(Vars{{"CACHE", "/var/cache/x"}});
  Config cfg;
  EXPECT_THAT(WriteRootsForRoot(&cfg, "/ws"), ElementsAre("/ws"));
  // Works because SetUp has made root_ the working folder, which "." stands for.
  EXPECT_THAT(WriteRoots(&cfg), ElementsAre(root_));
  EXPECT_THAT(WriteRootsForRoot(&cfg, ""), ElementsAre(root_));
  // A relative root other than "." is passed back as given and not joined to the working folder.
  EXPECT_THAT(WriteRootsForRoot(&cfg, "rel/ws"), ElementsAre("rel/ws"));

  cfg.sandbox.workspace_root = "${UNSET}";  // expands to nothing: the workspace root
  cfg.sandbox.allow_write = {"${CACHE}", "${UNSET}", "tmp/out"};
  // The empty workspace_root gives way to "/ws", the unset entry disappears, and "tmp/out" stays
  // relative.
  EXPECT_THAT(WriteRootsForRoot(&cfg, "/ws"), ElementsAre("/ws", "/var/cache/x", "tmp/out"));
  // Once workspace_root expands to something, it replaces the "/ws" passed in and does not add to
  // it.
  cfg.sandbox.workspace_root = "${CACHE}/root";
  EXPECT_THAT(WriteRootsForRoot(&cfg, "/ws"),
              ElementsAre("/var/cache/x/root", "/var/cache/x", "tmp/out"));
  EXPECT_THAT(AllowWriteRoots(&cfg), ElementsAre("/var/cache/x", "tmp/out"));

  cfg.sandbox.forbid_read = {"secrets/../keys", "${CACHE}", "${UNSET}", "~/.ssh"};
  // "secrets/../keys" is joined to the root and cleaned to "/ws/keys". "${CACHE}" is absolute
  // after expansion and stands alone, and "${UNSET}" leaves nothing.
  EXPECT_THAT(ForbidReadRootsForRoot(&cfg, "/ws"),
              ElementsAre("/ws/keys", "/var/cache/x", "/ws/~/.ssh"));
  EXPECT_THAT(ForbidReadRoots(&cfg),
              ElementsAre(root_ + "/keys", "/var/cache/x", root_ + "/~/.ssh"));
  // Without a configuration nothing is forbidden, while the list of write roots still holds the
  // workspace.
  EXPECT_TRUE(ForbidReadRootsForRoot(nullptr, "/ws").empty());
  EXPECT_THAT(WriteRootsForRoot(nullptr, "/ws"), ElementsAre("/ws"));
}

TEST(AccessorsTest, BashMode) {
  Config cfg;
  EXPECT_EQ(BashModeForGOOS(&cfg, "linux"), "enforce");
  // Blanks around the word are trimmed before the exact comparison.
  cfg.sandbox.bash = " off ";
  EXPECT_EQ(BashModeForGOOS(&cfg, "linux"), "off");
  // Holds whatever system the test runs on: the setting says "off", and Windows would answer "off"
  // without it.
  EXPECT_EQ(BashMode(&cfg), "off");
  cfg.sandbox.bash = "Off";  // exact comparison
  EXPECT_EQ(BashModeForGOOS(&cfg, "darwin"), "enforce");
  // Windows answers "off" whatever the setting says; the check with "enforce" below shows the
  // same.
  EXPECT_EQ(BashModeForGOOS(&cfg, "windows"), "off");
  cfg.sandbox.bash = "enforce";
  EXPECT_EQ(BashModeForGOOS(&cfg, "windows"), "off");
}

TEST(AccessorsTest, NetworkProxySpec) {
  // The host and the password come from the process variables, while the user name comes from the
  // configuration's own, so both sources are tested in one spec.
  base::env::ScopedOverride env(Vars{{"PROXY_PASS", "s3cret"}, {"PROXY_HOST", "10.0.0.1"}});
  Config cfg;
  cfg.expansion_env = {{"PROXY_USER", "alice"}};
  // Blanks and a capital show that the mode is copied as written and still recognised as not
  // "custom".
  cfg.network.proxy_mode = " Auto ";
  cfg.network.proxy_url = "socks5://${PROXY_HOST}:1080";
  cfg.network.no_proxy = "${NO_PROXY_LIST:-localhost}";
  cfg.network.proxy = {"SOCKS5", "${PROXY_HOST}", 1080, "${PROXY_USER}", "${PROXY_PASS}"};
  // Sets just the two fields the proxy code reads from a provider.
  auto provider = [](std::string base_url, bool no_proxy) {
    ProviderEntry e;
    e.base_url = std::move(base_url);
    e.no_proxy = no_proxy;
    return e;
  };
  // The first and third entries share a host once case, port and path are left out. The second is
  // not marked no_proxy, and the last three have no host to extract, so two hosts remain from
  // seven providers.
  cfg.providers = {provider(" https://LLM.internal:8443/v1 ", true),
                   provider("https://public.example/v1", false),
                   provider("http://llm.internal/other", true),
                   provider("http://[::1]:11434", true),
                   provider("://broken", true),
                   provider("", true),
                   provider("no-scheme-host", true)};

  netclient::ProxySpec spec = NetworkProxySpec(&cfg);
  EXPECT_EQ(spec.Mode, " Auto ");
  EXPECT_EQ(spec.URL, "socks5://10.0.0.1:1080");
  // NO_PROXY_LIST is not among the variables given, so the default after ":-" is used.
  EXPECT_EQ(spec.NoProxy, "localhost");
  EXPECT_EQ(spec.Type, "SOCKS5");
  EXPECT_EQ(spec.Server, "10.0.0.1");
  EXPECT_EQ(spec.Port, 1080);
  EXPECT_EQ(spec.Username, "alice");
  EXPECT_EQ(spec.Password, "s3cret");
  // The port is gone from both hosts, and the IPv6 address has lost its brackets.
  EXPECT_THAT(spec.DirectHosts, ElementsAre("llm.internal", "::1"));

  // Capitals show that the mode is normalised before the comparison; the same providers now add no
  // hosts.
  cfg.network.proxy_mode = "CUSTOM";
  EXPECT_TRUE(NetworkProxySpec(&cfg).DirectHosts.empty());
  EXPECT_EQ(NetworkProxySpec(nullptr).Mode, "");
}

// Goes up the order of precedence step by step on one configuration: built-in prompt, inline text,
// then file.
TEST_F(AccessorsFileTest, SystemPrompt) {
  Config cfg;
  EXPECT_EQ(ResolveSystemPrompt(&cfg).value(), BuiltinSystemPrompt);
  // Blank text counts as unset, so the built-in prompt remains.
  cfg.agent.system_prompt = "   ";
  EXPECT_EQ(ResolveSystemPrompt(&cfg).value(), BuiltinSystemPrompt);
  EXPECT_EQ(ResolveSystemPrompt(nullptr).value(), BuiltinSystemPrompt);
  cfg.agent.system_prompt = "  Be brief.\n";
  // Inline text is returned untouched, with its leading blanks and line end, while text from a
  // file is trimmed.
  EXPECT_EQ(ResolveSystemPrompt(&cfg).value(), "  Be brief.\n");

  // A file wins, read in any encoding and trimmed; relative names are taken from the root.
  Write("ws/prompts/p.md", fileutil::encoding::Encode("\n  Réponds en français.  \n",
                                                      fileutil::encoding::Kind::UTF16LEBOM));
  // system_prompt is still set from above, so getting the file's text proves that the file wins.
  cfg.agent.system_prompt_file = "prompts/p.md";
  EXPECT_EQ(ResolveSystemPromptForRoot(&cfg, root_ + "/ws").value(), "Réponds en français.");
  // Moves the working folder to the root of the prompt, so that "." and "" must both find the
  // relative name.
  fs::current_path(root_ + "/ws");
  EXPECT_EQ(ResolveSystemPrompt(&cfg).value(), "Réponds en français.");
  EXPECT_EQ(ResolveSystemPromptForRoot(&cfg, "").value(), "Réponds en français.");
  // An absolute name ignores the root, so the folder passed in need not exist.
  cfg.agent.system_prompt_file = root_ + "/ws/prompts/p.md";
  EXPECT_EQ(ResolveSystemPromptForRoot(&cfg, "/elsewhere").value(), "Réponds en français.");

  // An unreadable file is an error even though system_prompt is set.
  cfg.agent.system_prompt_file = "missing.md";
  auto err = ResolveSystemPromptForRoot(&cfg, root_);
  // Ends the test here if a value came back, as reading the error below needs a failed result.
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("system_prompt_file: ")) << err.error().Message();
  // The read error is kept as a cause of the new one, not just copied into its text.
  EXPECT_EQ(err.error().Causes().size(), 1u);
}

// Builds a declaration that differs only in name and auto_start; an empty optional means that the
// declaration does not say.
PluginEntry plugin(std::string name, std::optional<bool> auto_start) {
  PluginEntry p;
  p.name = std::move(name);
  p.command = "srv";
  p.auto_start = auto_start;
  p.source = std::string(MCPSourceUserConfig);
  return p;
}

TEST_F(AccessorsFileTest, EnabledPlugins) {
  // Points the program's home at the temporary folder, so the default store used at the end does
  // not touch the real one.
  base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/home"}});
  Config cfg;
  // One plugin for each state of auto_start: unset, off and on.
  cfg.plugins = {plugin("a", std::nullopt), plugin("b", false), plugin("c", true)};
  auto names = [](const std::vector<PluginEntry>& ps) {
    StringList out;
    for (const PluginEntry& p : ps) out.push_back(p.name);
    return out;
  };
  // With no store the declarations decide, and an unset auto_start counts as on.
  EXPECT_THAT(names(EnabledPlugins(&cfg, root_, nullptr)), ElementsAre("a", "c"));
  EXPECT_TRUE(EnabledPlugins(nullptr, root_, nullptr).empty());

  // A store's override decides.
  MCPActivationStore store(root_ + "/activation.json");
  // The call returns an error when it fails, so a false result means that the override was stored.
  ASSERT_FALSE(store.SetServerEnabled(base::Background(), root_, cfg.plugins[1], true));
  ASSERT_FALSE(store.SetServerEnabled(base::Background(), root_, cfg.plugins[2], false));
  // The overrides reverse "b" and "c", while "a" has none and keeps its own answer.
  EXPECT_THAT(names(EnabledPlugins(&cfg, root_, &store)), ElementsAre("a", "b"));

  // A store that cannot be read leaves each declaration's own answer.
  Write("broken.json", "{not json");
  MCPActivationStore broken(root_ + "/broken.json");
  EXPECT_THAT(names(EnabledPlugins(&cfg, root_, &broken)), ElementsAre("a", "c"));

  // The default store lives in the program's home folder.
  EXPECT_THAT(names(AutoStartPlugins(&cfg)), ElementsAre("a", "c"));
  ASSERT_FALSE(
      DefaultMCPActivationStore()->SetServerEnabled(base::Background(), "", cfg.plugins[0], false));
  // "a" is now off through the default store. "c" is still on, because its override was written to
  // a different file.
  EXPECT_THAT(names(AutoStartPlugins(&cfg)), ElementsAre("c"));
}

}  // namespace
}  // namespace kestovan::config
