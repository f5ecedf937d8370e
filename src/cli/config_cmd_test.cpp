/*
 * Runs the config subcommand in process and checks its exit code, both output streams and the
 * files it leaves. The fixture gives each test its own home and working folder, and run() hands
 * the arguments to configCommandWith with string streams in place of the console. Commands within
 * one test share that home, so a later read sees what an earlier command saved and the order of
 * steps matters. The last test calls the parse and display helpers directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/config_values.h"
#include "cli/setup.h"
#include "i18n/i18n.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;

// The general usage text, expected for a missing or unknown subcommand. The auto-plan form is
// still answered but is not listed here.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  kestovan config reasoning-language [--local] [auto|zh|en]\n"
    "  kestovan config currency [auto|CNY|USD]\n"
    "  kestovan config telemetry [auto|on|off]\n";

struct cmdResult {
  int code = -1;
  std::string out, err;
};

// "config" over a private home (also $HOME, so the user file prints as "~/config.toml") with the
// working folder inside it.
class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home_.path()},
                                                    {"KESTOVAN_STATE_HOME", home_.path()},
                                                    {"HOME", home_.path()},
                                                    {"KESTOVAN_LANG", "en"}});
    // The interface language is process-wide and can decide what an automatic currency resolves
    // to, so each test starts from English, which gives USD.
    i18n::DetectLanguage("en");
    saved_cwd_ = fs::current_path();
    // "--local" writes the relative path "kestovan.toml", so the working folder decides where the
    // project file lands.
    fs::current_path(work());
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the process has left the temporary home
    // by then. Members go in reverse order, which ends the environment override before home_.
    fs::current_path(saved_cwd_);
    i18n::DetectLanguage("en");
  }

  std::string work() const { return home_ / "work"; }
  std::string userFile() const { return home_ / "config.toml"; }

  cmdResult run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    cmdResult r;
    r.code = configCommandWith(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  testsupport::TempDir home_;
  std::optional<base::env::ScopedOverride> env_;
  fs::path saved_cwd_;
};

// The steps run in order on one home: "currency" shows auto at first, and CNY only after the "cny"
// step has saved it. Values may differ in case, as "On" and " ZH " show, but subcommand words are
// compared exactly, so "Currency" gets the general usage.
TEST_F(ConfigCommandTest, ArgumentsGiveTheirOutputAndExitCode) {
  struct step {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact
    std::string err;  // exact
  };
  const std::string retired =
      "error: automatic plan mode has been retired; use Plan Mode explicitly\n";
  const std::vector<step> steps{
      {{}, 2, std::string(kUsage), ""},
      {{"Currency"}, 2, std::string(kUsage), ""},
      {{"currency"}, 0, "currency = \"auto\" (resolved: USD)\n", ""},
      {{"currency", "rmb"}, 2, "", "error: pricing currency \"rmb\": must be auto|CNY|USD\n"},
      {{"currency", "--local", "USD"},
       2,
       "",
       "error: currency is user-level only; --local is not supported\n"},
      {{"currency", "USD", "CNY"}, 2, "Usage:\n  kestovan config currency [auto|CNY|USD]\n", ""},
      {{"currency", "cny"}, 0, "currency = \"CNY\" (resolved: CNY, ~/config.toml)\n", ""},
      {{"currency"}, 0, "currency = \"CNY\" (resolved: CNY)\n", ""},
      {{"telemetry"}, 0, "cli_metrics = \"auto\"\n", ""},
      {{"telemetry", "maybe"}, 2, "", "error: cli_metrics \"maybe\": must be auto|on|off\n"},
      {{"telemetry", "on", "off"}, 2, "Usage:\n  kestovan config telemetry [auto|on|off]\n", ""},
      {{"telemetry", "On"}, 0, "cli_metrics = \"on\" (~/config.toml)\n", ""},
      {{"telemetry"}, 0, "cli_metrics = \"on\"\n", ""},
      {{"auto-plan"}, 0, "auto_plan = \"off\"\n", ""},
      {{"auto-plan", "OFF"}, 0, "auto_plan = \"off\"\n", ""},
      {{"auto-plan", "on"}, 2, "", retired},
      {{"auto-plan", "-local"},
       2,
       "",
       "error: auto-plan is user-level only; --local is not supported\n"},
      {{"reasoning-language"}, 0, "reasoning_language = \"auto\"\n", ""},
      {{"reasoning-language", "fr"},
       2,
       "",
       "error: reasoning_language \"fr\": must be auto|zh|en\n"},
      {{"reasoning-language", " ZH "}, 0, "reasoning_language = \"zh\" (~/config.toml)\n", ""},
      {{"reasoning-language", "--local"}, 0, "reasoning_language = \"zh\"\n", ""},
  };
  for (const step& s : steps) {
    std::string shown;
    for (const auto& a : s.args) shown += "[" + a + "]";
    cmdResult r = run(s.args);
    EXPECT_EQ(r.code, s.code) << shown;
    EXPECT_EQ(r.out, s.out) << shown;
    EXPECT_EQ(r.err, s.err) << shown;
  }
  // Separate commands wrote these three settings to one file, so each save must have kept what the
  // ones before it stored.
  const std::string saved = FileText(userFile());
  EXPECT_NE(saved.find("currency = \"CNY\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("cli_metrics = \"on\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("reasoning_language = \"zh\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("auto_plan"), std::string::npos) << "auto-plan never writes:\n" << saved;
  // "--local" without a value only shows the setting, so no project file appears.
  EXPECT_FALSE(fs::exists(fs::path(work()) / "kestovan.toml"));
}

// The rows stop the parser in different ways: a help request, a flag the telemetry command does
// not define, and a boolean flag given a value that is not one. The parser's usage goes to the
// error stream, unlike the command's own usage line.
TEST_F(ConfigCommandTest, FlagErrorsAndHelpPrintTheParserUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"currency", "-h"},
                                               {"telemetry", "--local"},
                                               {"reasoning-language", "--local=maybe", "zh"}}) {
    cmdResult r = run(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_NE(r.err.find("Usage of config " + args[0] + ":"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(userFile()));
}

TEST_F(ConfigCommandTest, AutoCurrencyResolvesByTheInterfaceLanguage) {
  i18n::DetectLanguage("zh");
  cmdResult zh = run({"currency", "auto"});
  EXPECT_EQ(zh.code, 0) << zh.err;
  EXPECT_EQ(zh.out, "currency = \"auto\" (resolved: CNY, ~/config.toml)\n");
  EXPECT_EQ(run({"currency"}).out, "currency = \"auto\" (resolved: CNY)\n");
  i18n::DetectLanguage("en");
  EXPECT_EQ(run({"currency", "AUTO"}).out, "currency = \"auto\" (resolved: USD, ~/config.toml)\n");
  EXPECT_EQ(run({"currency"}).out, "currency = \"auto\" (resolved: USD)\n");

  // A desktop language decides over the interface language.
  std::ofstream(userFile()) << "[desktop]\nlanguage = \"zh\"\n";
  // The interface language is English here, so USD would show if the desktop language were
  // ignored.
  EXPECT_EQ(run({"currency", "auto"}).out, "currency = \"auto\" (resolved: CNY, ~/config.toml)\n");
  // One the pricing does not know counts as none, as the chat's "/currency" counts it.
  i18n::DetectLanguage("zh");
  std::ofstream(userFile()) << "[desktop]\nlanguage = \"fr\"\n";
  EXPECT_EQ(run({"currency", "auto"}).out, "currency = \"auto\" (resolved: CNY, ~/config.toml)\n");
  EXPECT_EQ(run({"currency"}).out, "currency = \"auto\" (resolved: CNY)\n");
  i18n::DetectLanguage("en");
}

// The command compares the mode read back after the set, not the typed "OFF", with "off", and
// removes the pending files only once the save has succeeded.
TEST_F(ConfigCommandTest, TelemetryOffDeletesThePendingStatistics) {
  const fs::path pending = home_ / "cli-telemetry-pending";
  fs::create_directories(pending / "batch");
  // A file inside a nested folder, so removing an empty folder would not be enough.
  std::ofstream(pending / "batch" / "1.json") << "{}";
  cmdResult r = run({"telemetry", "OFF"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cli_metrics = \"off\" (~/config.toml)\n");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_NE(FileText(userFile()).find("cli_metrics = \"off\""), std::string::npos);
  EXPECT_EQ(run({"telemetry"}).out, "cli_metrics = \"off\"\n");
}

// The first command finds no project file and writes a minimal one; the second finds it and takes
// the load, set and save path instead.
TEST_F(ConfigCommandTest, LocalReasoningLanguageCreatesThenEditsTheProjectFile) {
  const fs::path project = fs::path(work()) / "kestovan.toml";
  cmdResult first = run({"reasoning-language", "--local", "zh"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "reasoning_language = \"zh\" (kestovan.toml)\n");
  const std::string created = FileText(project);
  EXPECT_NE(created.find("[agent]"), std::string::npos) << created;
  EXPECT_NE(created.find("reasoning_language = \"zh\""), std::string::npos) << created;
  EXPECT_FALSE(fs::exists(userFile()));

  // A line of the user's own survives the edit in place.
  std::ofstream(project, std::ios::trunc) << "# kept by the project\n" << created;
  cmdResult second = run({"reasoning-language", "-local", "EN"});
  EXPECT_EQ(second.code, 0) << second.err;
  const std::string edited = FileText(project);
  EXPECT_NE(edited.find("reasoning_language = \"en\""), std::string::npos) << edited;
  EXPECT_NE(edited.find("# kept by the project"), std::string::npos) << edited;
  // Without "--local" the value shown still comes from the project file, as the load takes in the
  // working folder.
  EXPECT_EQ(run({"reasoning-language"}).out, "reasoning_language = \"en\"\n");
  EXPECT_FALSE(fs::exists(userFile()));
}

// The currency and telemetry edits use LoadForEdit, which returns no error, so their failure comes
// from the save; the reasoning language already fails at its strict load. The code is 1 rather
// than 2 because no setter refused the value.
TEST_F(ConfigCommandTest, BrokenUserFileIsRefusedAndLeftAsItIs) {
  const std::string broken = "default_model = \"x\"\n[[[not toml\n";
  std::ofstream(userFile()) << broken;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"currency", "USD"},
                                               {"telemetry", "off"},
                                               {"reasoning-language", "zh"}}) {
    cmdResult r = run(args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // The first line feed must be the last character. An empty text would pass this line too,
    // since both sides would then equal npos, but the "error: " check above catches that.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(FileText(userFile()), broken) << args[0];
  }
}

TEST(ConfigValuesTest, ParseAndShow) {
  struct currencyCase {
    std::string in, want;
    bool ok;
  };
  for (const currencyCase& c : std::vector<currencyCase>{{" cny ", "CNY", true},
                                                         {"Usd", "USD", true},
                                                         {"", "", true},
                                                         {"Auto", "", true},
                                                         {"RMB", "", false},
                                                         {"CNH", "", false}}) {
    auto got = parseCLIPricingCurrency(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The message quotes the text as typed, with its leading space and lower case, not the folded
  // form.
  EXPECT_EQ(parseCLIPricingCurrency(" eur").error().Message(),
            "pricing currency \" eur\": must be auto|CNY|USD");
  EXPECT_EQ(pricingCurrencyDisplay(" cny "), "CNY");
  EXPECT_EQ(pricingCurrencyDisplay("  "), "auto");
  EXPECT_EQ(*parseCLIReasoningLanguage(" ZH"), "zh");
  EXPECT_EQ(*parseCLIReasoningLanguage("auto"), "auto");
  EXPECT_EQ(parseCLIReasoningLanguage("chinese").error().Message(),
            "reasoning_language \"chinese\": must be auto|zh|en");
  EXPECT_EQ(cliReasoningLanguageMode("en"), "en");
  EXPECT_EQ(cliReasoningLanguageMode("zh"), "zh");
  // This helper matches exactly, so a setting has to be normalised before it gets here; otherwise
  // "ZH" shows as auto.
  EXPECT_EQ(cliReasoningLanguageMode("ZH"), "auto");
  EXPECT_EQ(cliReasoningLanguageMode(""), "auto");
}

}  // namespace
}  // namespace kestovan::cli
