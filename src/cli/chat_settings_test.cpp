/*
 * Drives the chat's settings commands as typed lines and checks the notices, the config files and
 * the controller rebuild that follow. A test writes a user file and sometimes a project file,
 * builds a chat, and sends a line through run, which returns what the transcript gained. Commands
 * that need a new controller hand back a pending build; applySwitch runs it and feeds its message
 * to the chat, and builds_ then holds the spec used. File checks re-read from disk, so they see
 * what was written, not what the chat remembers. Environment, working folder and interface
 * language are process-wide, so the fixture sets them first and the tests cannot share a process
 * in parallel.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::runFuncs;
using testing::sizedChat;
using testsupport::FileText;

// Three entries for three effort cases: "a" takes levels through its reasoning protocol, "claude"
// is the anthropic kind with no thinking value, and "plain" turns reasoning off with "none".
// Several tests compare the user file with this text byte for byte to show that a refused command
// wrote nothing.
constexpr std::string_view kUserProviders = R"(
[[providers]]
name = "a"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["m1"]
reasoning_protocol = "openai"

[[providers]]
name = "claude"
kind = "anthropic"
base_url = "http://127.0.0.1:9"
models = ["c1"]

[[providers]]
name = "plain"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["p1"]
reasoning_protocol = "none"
)";

// The settings commands over a private home and workspace (the working folder), a real
// controller, and a controller builder that records each build.
class ChatSettingsTest : public ::testing::Test {
 protected:
  // The folders must exist before the working folder can move into ws. The environment is
  // overridden before language detection, and the old working folder is saved before it changes.
  void SetUp() override {
    fs::create_directories(ws());
    fs::create_directories(home());
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home()}, {"HOME", dir_ / "user"}, {"KESTOVAN_LANG", "en"}});
    i18n::DetectLanguage("en");
    saved_cwd_ = fs::current_path();
    fs::current_path(ws());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes away. The language is reset because several tests switch the catalogue to
  // Chinese and it outlives the fixture.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    i18n::DetectLanguage("en");
  }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }
  std::string userFile() const { return dir_ / "home/config.toml"; }
  std::string projectFile() const { return dir_ / "ws/kestovan.toml"; }
  // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
  // the statement and the next read sees the text.
  static void write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

  // A chat on model ref that can rebuild its controller.
  std::unique_ptr<chatTUI> chat(std::string ref = "a/m1") {
    auto m = sizedChat(d_.Build(), 100, 30);
    m->modelRef = std::move(ref);
    // The builder captures the fixture, so a chat must not outlive its test. It keeps the spec,
    // ignores the messages, the string and the old controller, and always succeeds. A test that
    // needs a chat without a builder sets the member to null.
    m->buildController = [this](const controllerBuildSpec& spec, std::vector<provider::Message>,
                                std::string, std::shared_ptr<control::SessionAPI>)
        -> base::Result<std::shared_ptr<control::SessionAPI>> {
      builds_.push_back(spec);
      control::Parts p = next_.Base();
      // This label is what the switch notice prints, as in "switched to next".
      p.Label = "next";
      return std::shared_ptr<control::SessionAPI>(next_.Build(std::move(p)));
    };
    return m;
  }
  // The notices and blocks a command added, without styling.
  static std::vector<std::string> since(const chatTUI& m, size_t from) {
    // Copies blocks from index from to the end, so a command that only changes an earlier block
    // shows up here as nothing.
    std::vector<std::string> out;
    for (size_t i = from; i < m.transcript.size(); ++i) {
      out.push_back(tui::StripAnsi(m.transcript[i]));
    }
    return out;
  }
  // Runs line through the chat's slash dispatcher with the real handlers; the lines it added
  // after the dispatcher's echo of the line (the commands that have one).
  static std::vector<std::string> run(chatTUI& m, std::string_view line, tui::Cmd* cmd = nullptr) {
    // The size is taken before dispatch so only this line's output counts. At most one leading
    // block is dropped, and only if it equals the echo exactly: "/effort" is echoed as "  ›
    // /effort". Without cmd the returned build is thrown away: the file is written, but no rebuild
    // happens and modelSwitchPending can stay set.
    const size_t from = m.transcript.size();
    tui::Cmd c = m.runSlashCommand(line);
    if (cmd) *cmd = c;
    std::vector<std::string> out = since(m, from);
    if (!out.empty() && out.front() == "  › " + std::string(line)) out.erase(out.begin());
    return out;
  }
  // Runs the pending build and applies its message; the notices this added.
  static std::vector<std::string> applySwitch(chatTUI& m, const tui::Cmd& build) {
    // Runs the build here and now, which is when builds_ grows. The transcript is measured after
    // that, so only notices from Update are returned. The count is an EXPECT because ASSERT needs
    // a function returning void.
    std::vector<tui::Msg> msgs = runFuncs(build);
    EXPECT_EQ(msgs.size(), 1u);
    const size_t from = m.transcript.size();
    for (const auto& msg : msgs) m.Update(msg);
    return since(m, from);
  }
  config::Config userConfig() const { return config::LoadForEdit(userFile()); }
  // Returns a copy because the pointer aims into the local cfg. An unknown name gives a default
  // entry instead of null.
  config::ProviderEntry userProvider(std::string_view name) const {
    config::Config cfg = userConfig();
    const config::ProviderEntry* p = config::Provider(&cfg, name);
    return p ? *p : config::ProviderEntry{};
  }

  testsupport::TempDir dir_;
  // The driver behind the chat's first controller; next_ makes the ones that replace it. Keeping
  // them apart lets a test check through d_ what the running controller was told before any
  // rebuild.
  control::ControllerDriver d_;
  control::ControllerDriver next_;
  // One entry for each build that ran, not for each one scheduled: it stays empty until
  // applySwitch runs the pending command.
  std::vector<controllerBuildSpec> builds_;

 private:
  // Optional because the override starts in SetUp, not at construction. Declared after dir_, it is
  // undone before the folder its paths point to is removed.
  std::optional<base::env::ScopedOverride> env_;
  fs::path saved_cwd_;
};

using Lines = std::vector<std::string>;

// Case and surrounding spaces are ignored and several words map to one code. The words for
// automatic give an empty string, which is a valid result and differs from a refusal. Matching is
// on whole words, so "zh-TW" is refused, not shortened to "zh".
TEST(ChatSettingsValuesTest, LanguageArgumentsNormalise) {
  struct tc {
    std::string arg;
    std::optional<std::string> want;  // none: refused
  };
  for (const tc& c : std::vector<tc>{{"en", "en"},
                                     {" English ", "en"},
                                     {"ZH", "zh"},
                                     {"cn", "zh"},
                                     {"Chinese", "zh"},
                                     {"中文", "zh"},
                                     {"auto", ""},
                                     {"Detect", ""},
                                     {"default", ""},
                                     {"zh-TW", std::nullopt},
                                     {"fr", std::nullopt}}) {
    auto got = normalizeLanguageArg(c.arg);
    if (c.want) {
      ASSERT_TRUE(got) << c.arg;
      EXPECT_EQ(*got, *c.want) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().Message(), "usage: /language auto|en|zh");
    }
  }
}

// The first argument is the setting, the second what it resolves to. The bullet follows the
// setting: "auto" with "zh" marks the auto row and adds the resolved code there, while "zh" with
// "zh" marks the zh row. The currency list shows the resolved value on its auto row in either
// case.
TEST(ChatSettingsValuesTest, ChoiceListsMarkTheCurrentRow) {
  EXPECT_EQ(describeLanguages("auto", "zh"),
            "• auto   auto-detect from KESTOVAN_LANG / locale · current · zh\n"
            "  en     English\n"
            "  zh     中文");
  EXPECT_EQ(describeLanguages("zh", "zh"),
            "  auto   auto-detect from KESTOVAN_LANG / locale\n"
            "  en     English\n"
            "• zh     中文 · current");
  EXPECT_EQ(describePricingCurrencies("USD", "USD"), "  auto (USD)\n  CNY\n• USD");
  EXPECT_EQ(describePricingCurrencies("auto", "CNY"), "• auto (CNY)\n  CNY\n  USD");
}

// A relative path is taken from the working folder, and "x/.." cancels out although the test
// creates no folder x. Doubled slashes and "." parts do not count as differences.
TEST(ChatSettingsValuesTest, SameConfigPathComparesCleanAbsolutePaths) {
  const std::string cwd = fs::current_path().string();
  EXPECT_TRUE(sameConfigPath("x/../config.toml", cwd + "/./config.toml"));
  EXPECT_TRUE(sameConfigPath("/a//b/c.toml", "/a/b/c.toml"));
  EXPECT_FALSE(sameConfigPath("/a/b/c.toml", "/a/b/d.toml"));
}

// An extra argument gives a usage line even when the first word is valid, as in "/effort low
// high". The language and currency commands answer with the last line of their lists instead of a
// "usage:" line.
TEST_F(ChatSettingsTest, TwoArgumentsGiveTheUsageAndWriteNothing) {
  write(userFile(), kUserProviders);
  auto m = chat();
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"/effort low high", "usage: /effort auto|low|medium|high"},
           {"/language en zh", "switch with /language <auto|en|zh>"},
           {"/reasoning-language zh en", "usage: /reasoning-language auto|zh|en"},
           {"/currency CNY USD", "switch with /currency <auto|CNY|USD>"},
           {"/work-mode economy delivery", "usage: /work-mode economy|balanced|delivery"}}) {
    EXPECT_EQ(run(*m, line), Lines{"  · " + want}) << line;
  }
  EXPECT_EQ(FileText(userFile()), kUserProviders);
  EXPECT_FALSE(fs::exists(projectFile()));
  EXPECT_TRUE(builds_.empty());
  EXPECT_FALSE(m->modelSwitchPending);
}

// The chat is idle and has a builder, so the argument itself is the only cause of each refusal.
// The messages that quote the argument keep the typed spelling.
TEST_F(ChatSettingsTest, RefusedArgumentsAreShownAsTheyAreAndWriteNothing) {
  write(userFile(), kUserProviders);
  auto m = chat();
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"/effort extreme", "usage: /effort auto|low|medium|high"},
           {"/language zh-TW", "usage: /language auto|en|zh"},
           // The configuration accepts these words when edited by hand, the commands do not.
           {"/reasoning-language chinese",
            "reasoning-language: reasoning_language \"chinese\": must be auto|zh|en"},
           {"/currency RMB", "pricing currency \"RMB\": must be auto|CNY|USD"},
           {"/work-mode eco", "usage: /work-mode economy|balanced|delivery"}}) {
    EXPECT_EQ(run(*m, line), Lines{"  · " + want}) << line;
  }
  EXPECT_EQ(FileText(userFile()), kUserProviders);
  EXPECT_TRUE(builds_.empty());
}

// Each command's refusals in its own order: "/effort" and the readiness test check busy before
// pending, the work mode pending before busy; nothing is written.
TEST_F(ChatSettingsTest, RefusalsComeInEachCommandsOrder) {
  write(userFile(), kUserProviders);
  const std::string unavailableEffort = "model switching is unavailable in this session";
  const std::string busyEffort =
      "finish or cancel active work and stop background jobs before changing effort";
  const std::string pending = "wait for the current runtime switch to finish";
  const std::string unavailable = "runtime refresh is unavailable in this session";
  const std::string busy =
      "finish or cancel active work and stop background jobs before changing this setting";
  const std::string workBusy = "finish or cancel active work before switching work modes";
  struct tc {
    std::string line;
    // The expected notice for three states: no builder while also busy and pending, then busy and
    // pending with a builder, then pending alone.
    std::string noBuilder, busyAndPending, pendingOnly;
  };
  for (const tc& c : std::vector<tc>{
           {"/effort high", unavailableEffort, busyEffort, pending},
           {"/language zh", unavailable, busy, pending},
           {"/currency USD", unavailable, busy, pending},
           {"/work-mode delivery", "work-mode switching is unavailable in this session", pending,
            pending},
           {"/profile economy", "work-mode switching is unavailable in this session", pending,
            pending},
       }) {
    // All three obstacles are set at once, so the notice shown tells which check comes first: the
    // missing builder wins for each command.
    auto m = chat();
    m->buildController = nullptr;
    m->chooser = std::make_shared<cli::chooser>();  // busy
    m->modelSwitchPending = true;
    EXPECT_EQ(run(*m, c.line), Lines{"  · " + c.noBuilder}) << c.line;
    // A fresh chat, because the previous one lost its builder.
    m = chat();
    m->chooser = std::make_shared<cli::chooser>();
    m->modelSwitchPending = true;
    EXPECT_EQ(run(*m, c.line), Lines{"  · " + c.busyAndPending}) << c.line;
    m->chooser.reset();
    EXPECT_EQ(run(*m, c.line), Lines{"  · " + c.pendingOnly}) << c.line;
    m->modelSwitchPending = false;
    m->chooser = std::make_shared<cli::chooser>();
    // For these two commands the pending notice hides the busy one in the table, so busy is tried
    // alone here. The others already showed their busy text in the second column.
    if (c.line.starts_with("/work-mode") || c.line.starts_with("/profile")) {
      EXPECT_EQ(run(*m, c.line), Lines{"  · " + workBusy}) << c.line;
    }
  }
  EXPECT_EQ(FileText(userFile()), kUserProviders);
  EXPECT_TRUE(builds_.empty());
}

// Follows one change from start to end: the level is lower-cased and saved and both notices appear
// while the build is still pending. The build then gets the same model and runtime profile plus
// the new level.
TEST_F(ChatSettingsTest, EffortShowsWritesAndRebuildsWithTheOverride) {
  write(userFile(), kUserProviders);
  auto m = chat();
  m->runtimeProfile = "delivery";
  EXPECT_EQ(run(*m, "/effort"),
            Lines{"  · effort for a: auto (default: auto; options: auto|low|medium|high)"});

  tui::Cmd build;
  EXPECT_EQ(run(*m, "/effort HIGH", &build),
            (Lines{"  · setting effort for a to high…", "  · effort for a set to high"}));
  // Checked before applySwitch, so the file is written by the command itself and does not wait for
  // the rebuild.
  EXPECT_EQ(userProvider("a").effort, "high");
  ASSERT_TRUE(m->modelSwitchPending);
  EXPECT_EQ(applySwitch(*m, build),
            Lines{"  · switched to next (conversation carried over; prompt cache resets)"});
  ASSERT_EQ(builds_.size(), 1u);
  EXPECT_EQ(builds_[0].ModelRef, "a/m1");
  EXPECT_EQ(builds_[0].RuntimeProfile, "delivery");
  EXPECT_EQ(builds_[0].EffortOverride, std::optional<std::string>("high"));
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_EQ(m->effortLevel, "high");  // the footer follows the file

  // auto clears the key and reads "auto" in both notices.
  EXPECT_EQ(run(*m, "/effort auto", &build),
            (Lines{"  · setting effort for a to auto…", "  · effort for a set to auto"}));
  EXPECT_EQ(userProvider("a").effort, "");
  applySwitch(*m, build);
  // An override holding an empty string is not the same as no override: it tells the builder to
  // clear the level, while an unset one leaves the running level alone.
  EXPECT_EQ(builds_.back().EffortOverride, std::optional<std::string>(""));
  EXPECT_EQ(m->effortLevel, "auto");
}

// A level the session runs at over the configured one (the start-up's --effort) holds across
// rebuilds, and the footer shows it, until "/effort" replaces it.
TEST_F(ChatSettingsTest, TheRunningEffortOverrideShowsUntilEffortReplacesIt) {
  write(userFile(), kUserProviders);
  auto m = chat();
  m->effortOverride = "HIGH";  // as given on the command line
  m->refreshEffortStatus();
  EXPECT_EQ(m->effortLevel, "high");

  tui::Cmd build;
  // Any setting that rebuilds would do here; language is used because it carries no effort of its
  // own.
  run(*m, "/language en", &build);
  applySwitch(*m, build);
  ASSERT_EQ(builds_.size(), 1u);
  EXPECT_FALSE(builds_[0].EffortOverride);  // the running one is the builder's to keep
  EXPECT_EQ(m->effortLevel, "high");

  // The new level replaces the running override as well as the file's value, so the footer moves
  // from "high" to "low".
  run(*m, "/effort low", &build);
  applySwitch(*m, build);
  EXPECT_EQ(m->effortOverride, std::optional<std::string>("low"));
  EXPECT_EQ(m->effortLevel, "low");

  // A provider without configurable effort shows none, whatever runs.
  m->modelRef = "plain/p1";
  m->refreshEffortStatus();
  EXPECT_EQ(m->effortLevel, "");
}

TEST_F(ChatSettingsTest, EffortPerProviderKind) {
  write(userFile(), kUserProviders);
  {
    // Not configurable, whatever the argument.
    auto m = chat("plain/p1");
    // "/effort a b" gets the same answer as the others, so the provider is checked before the
    // arguments are counted.
    for (std::string line : {"/effort", "/effort high", "/effort a b"}) {
      EXPECT_EQ(run(*m, line), Lines{"  · effort is not configurable for plain"}) << line;
    }
    m->refreshEffortStatus();
    EXPECT_EQ(m->effortLevel, "");
  }
  // An anthropic provider without a thinking value gets "adaptive" with a level, not with auto.
  auto m = chat("claude/c1");
  run(*m, "/effort auto");
  EXPECT_EQ(userProvider("claude").thinking, "");
  // run was given no cmd, so the first build never ran and the switch still counts as pending.
  // Without this reset the next line would be refused with the wait notice.
  m->modelSwitchPending = false;
  // "max" is accepted here although provider "a" lists only auto, low, medium and high: the
  // allowed levels depend on the provider.
  run(*m, "/effort max");
  EXPECT_EQ(userProvider("claude").thinking, "adaptive");
  EXPECT_EQ(userProvider("claude").effort, "max");
}

// Setting an effort for a provider the user file lacks copies its entry there, first from the
// project file, then from the built-in list. What the user file already held must survive.
TEST_F(ChatSettingsTest, EffortAddsABuiltInProviderMissingFromTheUserFile) {
  // The project lists the provider; the user file does not.
  write(userFile(), kUserProviders);
  write(projectFile(), R"([[providers]]
name = "proj"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["q1"]
reasoning_protocol = "openai"
)");
  auto m = chat("proj/q1");
  tui::Cmd build;
  EXPECT_EQ(run(*m, "/effort low", &build),
            (Lines{"  · setting effort for proj to low…", "  · effort for proj set to low"}));
  // cfg has to stay alive while added is used, since the pointer aims into it.
  config::Config cfg = userConfig();
  const config::ProviderEntry* added = config::Provider(&cfg, "proj");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(added->kind, "openai");
  EXPECT_EQ(added->effort, "low");
  EXPECT_NE(config::Provider(&cfg, "a"), nullptr);

  // A user file without providers gets the built-in provider's whole table.
  write(userFile(), "language = \"en\"\n");
  // With the project file gone, the next provider can only come from the built-in ones.
  fs::remove(projectFile());
  m = chat("orcalume-flash/orcalume-v4-flash");
  EXPECT_EQ(run(*m, "/effort max"), (Lines{"  · setting effort for orcalume-flash to max…",
                                           "  · effort for orcalume-flash set to max"}));
  const std::string text = FileText(userFile());
  EXPECT_NE(text.find("= \"orcalume-flash\""), std::string::npos) << text;
  EXPECT_NE(text.find("https://api.orcalume.com"), std::string::npos) << text;
  EXPECT_EQ(userProvider("orcalume-flash").effort, "max");
  EXPECT_EQ(userConfig().language, "en");
}

// Neither file declares "nobody", so the command stops at the lookup, before the level is
// considered, and the footer shows no effort.
TEST_F(ChatSettingsTest, EffortWithoutAModelThatResolves) {
  write(userFile(), kUserProviders);
  auto m = chat("nobody/x");
  EXPECT_EQ(run(*m, "/effort high"), Lines{"  · effort: unknown model \"nobody/x\""});
  m->refreshEffortStatus();
  EXPECT_EQ(m->effortLevel, "");
}

TEST_F(ChatSettingsTest, CurrencyListFollowsTheInterfaceLanguage) {
  // No currency, no desktop language, automatic language: a Chinese interface prices in CNY.
  i18n::DetectLanguage("zh");
  auto m = chat();
  auto lines = run(*m, "/currency");
  ASSERT_EQ(lines.size(), 1u);
  // With nothing configured the bullet sits on the resolved currency, not on the auto row.
  EXPECT_NE(lines[0].find("  auto (CNY)\n• CNY\n  USD\n"), std::string::npos) << lines[0];
  // Nothing is written between the two listings; the interface language alone moves the result
  // from CNY to USD.
  i18n::DetectLanguage("en");
  lines = run(*m, "/currency");
  EXPECT_EQ(lines, Lines{"  · pricing currency:\n  auto (USD)\n  CNY\n• USD\n"
                         "switch with /currency <auto|CNY|USD>"});
}

TEST_F(ChatSettingsTest, CurrencyWritesTheDesktopKeyAndSchedulesARebuild) {
  write(userFile(), kUserProviders);
  auto m = chat();
  tui::Cmd build;
  // No notice yet: the confirmation comes with the rebuild's message, so a user does not read it
  // before the new controller is in place.
  EXPECT_TRUE(run(*m, "/currency usd", &build).empty());
  EXPECT_EQ(userConfig().desktop.currency, "USD");
  ASSERT_TRUE(m->modelSwitchPending);
  EXPECT_EQ(applySwitch(*m, build), Lines{"  · pricing currency set to USD (resolved: USD)"});
  ASSERT_EQ(builds_.size(), 1u);
  EXPECT_EQ(builds_[0].ModelRef, "a/m1");
  EXPECT_FALSE(builds_[0].EffortOverride);

  // auto on a Chinese interface resolves to CNY; without a controller the notice comes at once.
  i18n::DetectLanguage("zh");
  // Without a controller there is nothing to rebuild, so the command returned is empty. The
  // setting is still saved, with auto stored as an empty string.
  m->ctrl = nullptr;
  auto lines = run(*m, "/currency auto", &build);
  EXPECT_EQ(lines, Lines{"  · 计价货币已设置为 auto（实际：CNY）"});
  EXPECT_FALSE(build);
  EXPECT_EQ(userConfig().desktop.currency, "");

  // A desktop language the pricing does not know counts as none.
  write(userFile(), "[desktop]\nlanguage = \"fr\"\n");
  // "fr" is skipped and the Chinese interface decides, giving CNY.
  EXPECT_EQ(run(*m, "/currency auto"), Lines{"  · 计价货币已设置为 auto（实际：CNY）"});
}

// The command switches the catalogue and writes the file straight away; only the controller build
// waits. That is why the confirmation is in English though the chat started in Chinese.
TEST_F(ChatSettingsTest, LanguageSwitchesTheCatalogueBeforeTheRebuild) {
  write(userFile(), kUserProviders);
  i18n::DetectLanguage("zh");
  auto m = chat();
  tui::Cmd build;
  EXPECT_TRUE(run(*m, "/language en", &build).empty());
  EXPECT_EQ(i18n::CurrentLanguage(), "en");
  EXPECT_EQ(d_.agent->ResponseLanguage(), "en");  // the running controller answers in it at once
  EXPECT_EQ(userConfig().language, "en");
  EXPECT_FALSE(fs::exists(projectFile()));
  EXPECT_TRUE(builds_.empty());
  EXPECT_EQ(applySwitch(*m, build), Lines{"  · language set to en (resolved: en)"});
  EXPECT_EQ(builds_.size(), 1u);

  EXPECT_EQ(run(*m, "/language"),
            Lines{"  · languages:\n  auto   auto-detect from KESTOVAN_LANG / locale\n"
                  "• en     English · current\n  zh     中文\n"
                  "switch with /language <auto|en|zh>"});
}

// The project file is written only when it already sets the language; auto clears it wherever
// it is set.
TEST_F(ChatSettingsTest, LanguageWritesTheProjectFileOnlyWhenItSetsTheLanguage) {
  const std::string project = "# team settings\n[agent]\nmax_steps = 40\n";
  write(userFile(), "language = \"zh\"\n");
  write(projectFile(), project);
  auto m = chat();
  // With no controller the notices come at once, so the test can look at the files without running
  // builds.
  m->ctrl = nullptr;
  EXPECT_EQ(run(*m, "/language en"), Lines{"  · language set to en (resolved: en)"});
  // Compared as text: a project file with other settings but no language must not change by a
  // single byte.
  EXPECT_EQ(FileText(projectFile()), project);
  EXPECT_EQ(userConfig().language, "en");

  write(projectFile(), "# team settings\nlanguage = \"en\"\n");
  // The project file sets a language now, so it takes the write and the user file keeps "en". The
  // notice is already in Chinese because the catalogue switches first.
  EXPECT_EQ(run(*m, "/language 中文"), Lines{"  · 语言已设置为 zh（实际：zh）"});
  EXPECT_EQ(config::LoadForEdit(projectFile()).language, "zh");
  EXPECT_EQ(userConfig().language, "en");

  auto lines = run(*m, "/language auto");
  ASSERT_EQ(lines.size(), 1u);
  // The interface was Chinese a step earlier; "en" is detected again from the KESTOVAN_LANG value
  // set in SetUp.
  EXPECT_TRUE(lines[0].starts_with("  · language set to auto (resolved: en)")) << lines[0];
  EXPECT_EQ(config::LoadForEdit(projectFile()).language, "");
  // The edit removes the key but keeps the comment above it.
  EXPECT_NE(FileText(projectFile()).find("# team settings"), std::string::npos);
  EXPECT_EQ(userConfig().language, "");
}

// This setting goes straight to the running agent, with no rebuild. The file stores auto as an
// empty string, while the agent reports it as "auto".
TEST_F(ChatSettingsTest, ReasoningLanguageAppliesInPlace) {
  auto m = chat();
  // Busy (a chooser on screen) is no refusal here: only a running turn is.
  m->chooser = std::make_shared<cli::chooser>();
  EXPECT_EQ(run(*m, "/reasoning-language ZH"), Lines{"  · reasoning-language set to zh"});
  EXPECT_EQ(userConfig().agent.reasoning_language, "zh");
  EXPECT_EQ(d_.agent->ReasoningLanguage(), "zh");
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_EQ(run(*m, "/reasoning-language"),
            Lines{"  · reasoning-language: zh (usage: /reasoning-language auto|zh|en)"});
  EXPECT_EQ(run(*m, "/reasoning-language auto"), Lines{"  · reasoning-language set to auto"});
  EXPECT_EQ(userConfig().agent.reasoning_language, "");
  EXPECT_EQ(d_.agent->ReasoningLanguage(), "auto");
  EXPECT_TRUE(builds_.empty());

  // A running turn refuses: the file and the controller stay as they are.
  m->chooser.reset();
  // The gate holds the reply so the turn is surely still running when the command arrives. Waiting
  // for it to be reached removes the race between starting the turn and checking it.
  testvendor::Gate gate;
  d_.Enqueue(testvendor::ChatText("late").Stall(gate));
  runFuncs(m->startTurn("hi", "hi", "hi"));
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(d_.ctl->Running());
  const std::string before = FileText(userFile());
  EXPECT_EQ(run(*m, "/reasoning-language en"),
            Lines{"  · finish or cancel the current turn before changing reasoning-language"});
  EXPECT_EQ(FileText(userFile()), before);
  EXPECT_EQ(d_.agent->ReasoningLanguage(), "auto");
  // Counted before the gate opens, so the wait below is for this turn's end. The turn has to
  // finish before gate goes out of scope.
  const size_t done = d_.sink->Of(event::Kind::TurnDone).size();
  gate.Open();
  ASSERT_TRUE(d_.WaitTurnDone(done + 1));
}

}  // namespace
}  // namespace kestovan::cli
