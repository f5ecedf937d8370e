#include "boot/tokenmode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/web_fetch.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;

TEST(TokenMode, NormalizeTokenModeTrimsAndIgnoresCase) {
  const std::pair<std::string, std::string> cases[] = {
      {" Performance \t", "delivery"},
      {"ECO", "economy"},
      {"lite", "economy"},
      {"Saving", "economy"},
      {"minimal", "economy"},
      {"economy", "economy"},
      {"deliver", "delivery"},
      {"QUALITY", "delivery"},
      {"delivery", "delivery"},
      {"balanced", "full"},
      {"full", "full"},
      {"", "full"},
      {"economical", "full"},
      {"e co", "full"},
      {"turbo", "full"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(NormalizeTokenMode(word), want) << word;
}

TEST(TokenMode, EconomyBuiltinsKeepListedEconomyNamesOnce) {
  const std::vector<std::string> all(kTokenEconomyBuiltinSet.begin(),
                                     kTokenEconomyBuiltinSet.end());
  ASSERT_EQ(all, (std::vector<std::string>{"bash", "bash_output", "edit_file", "kill_shell",
                                           "read_file", "wait", "write_file"}));
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, all},
      {{" bash ", "grep", "bash", "read_file"}, {"bash", "read_file"}},
      {{"grep", "glob"}, {}},
      {{"  ", "", "Bash", "wait"}, {"wait"}},                          // names are case-sensitive
      {{"write_file", "bash_output"}, {"write_file", "bash_output"}},  // the list's order
  };
  for (const auto& [enabled, want] : cases) {
    EXPECT_EQ(tokenEconomyBuiltins(enabled), want) << testing::PrintToString(enabled);
  }
}

TEST(TokenMode, BuiltinToolEnabledComparesTrimmedNamesExactly) {
  struct Case {
    std::vector<std::string> enabled;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {{}, "web_fetch", true},
      {{}, "anything", true},
      {{"Web_Fetch", "WEB_FETCH"}, "web_fetch", false},
      {{" web_fetch "}, "web_fetch", true},
      {{"grep"}, " grep ", true},
      {{"grep"}, "glob", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builtinToolEnabled(c.enabled, c.name), c.want)
        << testing::PrintToString(c.enabled) << " " << c.name;
  }
}

TEST(TokenMode, AutoShellPrefer) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},      {"  ", true},          {" AUTO ", true},     {"auto", true},
      {"bash", false}, {"powershell", false}, {"automatic", false},
  };
  for (const auto& [prefer, want] : cases) EXPECT_EQ(autoShellPrefer(prefer), want) << prefer;
}

// A tool that is nothing but its name.
class tokenModeNamedTool final : public tool::Tool {
 public:
  explicit tokenModeNamedTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  bool ReadOnly() const override { return true; }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return name_;
  }

 private:
  std::string name_;
};

TEST(TokenMode, AddToolsReturnsSortedNamesAndReplacesByName) {
  auto reg = tool::NewRegistry();
  EXPECT_TRUE(addTools(*reg, {}).empty());
  EXPECT_EQ(reg->Len(), 0u);

  auto first_b = std::make_shared<tokenModeNamedTool>("b");
  EXPECT_EQ(addTools(*reg, {std::make_shared<tokenModeNamedTool>("zeta"), first_b,
                            std::make_shared<tokenModeNamedTool>("a")}),
            (std::vector<std::string>{"a", "b", "zeta"}));
  auto second_b = std::make_shared<tokenModeNamedTool>("b");
  EXPECT_EQ(addTools(*reg, {second_b}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(reg->Len(), 3u);
  EXPECT_EQ(reg->Get("b"), second_b);
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"zeta", "b", "a"}));  // insertion order
}

class AddBuiltins : public ::testing::Test {
 protected:
  void SetUp() override {
    tool::builtin::RegisterBuiltins();
    fs::create_directories(dir / "secret");
    fs::create_directories(dir / "allowed");
    std::ofstream(dir / "secret/key.txt") << "top secret\n";
    std::ofstream(dir / "open.txt") << "plain text\n";
    settings.WriteRoots = {dir / "allowed"};
    settings.ForbidReadRoots = {dir / "secret"};
    settings.BashTimeout = std::chrono::seconds(42);
    settings.Sandbox.Mode = "off";
    settings.Proxy.Mode = "off";
  }

  static base::Result<std::string> run(const tool::ToolPtr& t, const std::string& args) {
    return t->Execute(base::Background(), args);
  }
  base::Result<std::string> readPath(const std::string& path) {
    return run(reg->Get("read_file"), R"({"path":")" + path + R"("})");
  }
  base::Result<std::string> writePath(const std::string& path) {
    return run(reg->Get("write_file"), R"({"path":")" + path + R"(","content":"new\n"})");
  }
  // Whether the registered tool of that name is the plain process-wide one.
  bool plain(std::string_view name) const {
    auto t = reg->Get(name);
    return t != nullptr && t == tool::LookupBuiltin(name);
  }

  testsupport::TempDir dir{"kestovan-boot-builtins-"};
  std::shared_ptr<tool::Registry> reg = tool::NewRegistry();
  tool::builtin::Workspace settings;
  std::ostringstream warnings;
};

TEST_F(AddBuiltins, WithoutRootUnknownNameWarnsAndReadFileIsConfined) {
  addBuiltins(*reg, {"read_file", "no_such_tool"}, settings, &warnings);

  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"read_file"}));
  EXPECT_EQ(warnings.str(), "warning: unknown built-in tool \"no_such_tool\"\n");
  EXPECT_FALSE(plain("read_file"));
  auto open = readPath(dir / "open.txt");
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_NE(open->find("plain text"), std::string::npos) << *open;
  auto secret = readPath(dir / "secret/key.txt");
  EXPECT_FALSE(secret.has_value() && secret->find("top secret") != std::string::npos);

  // No warning stream: the unknown name is still skipped.
  auto quiet = tool::NewRegistry();
  addBuiltins(*quiet, {"no_such_tool", "wait"}, settings, nullptr);
  EXPECT_EQ(quiet->Names(), (std::vector<std::string>{"wait"}));
}

TEST_F(AddBuiltins, WithoutRootAndNamesEveryBuiltinIsRegisteredAndTheRiskyOnesHardened) {
  addBuiltins(*reg, {}, settings, &warnings);

  EXPECT_EQ(warnings.str(), "");
  auto names = reg->Names();
  EXPECT_EQ(names.size(), tool::Builtins().size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string_view name :
       {"bash_output", "kill_shell", "wait", "todo_write", "complete_step"}) {
    EXPECT_TRUE(plain(name)) << name;
  }
  for (std::string_view name :
       {"write_file", "edit_file", "multi_edit", "move_file", "notebook_edit", "delete_range",
        "delete_symbol", "bash", "grep", "web_fetch", "read_file", "ls", "glob", "code_index"}) {
    EXPECT_FALSE(plain(name)) << name;
  }

  // The writers keep to the writable roots.
  auto outside = writePath(dir / "outside.txt");
  EXPECT_FALSE(outside.has_value());
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
  auto inside = writePath(dir / "allowed/inside.txt");
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_TRUE(fs::exists(dir / "allowed/inside.txt"));

  auto* sh = dynamic_cast<tool::builtin::bash*>(reg->Get("bash").get());
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->timeout, std::chrono::seconds(42));
  EXPECT_EQ(sh->sb.Mode, "off");
  EXPECT_EQ(sh->workDir, "");
  auto* wf = dynamic_cast<tool::builtin::webFetch*>(reg->Get("web_fetch").get());
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->proxy().Mode, "off");
}

TEST_F(AddBuiltins, ConfinedVariantsReplaceOnlyRegisteredNames) {
  const auto economy = tokenEconomyBuiltins({});
  addBuiltins(*reg, economy, settings, &warnings);

  EXPECT_EQ(reg->Names(), economy);
  for (std::string_view name : {"grep", "web_fetch", "ls", "glob", "code_index", "multi_edit"}) {
    EXPECT_EQ(reg->Get(name), nullptr) << name;
  }
  for (std::string_view name : {"bash", "edit_file", "read_file", "write_file"}) {
    EXPECT_FALSE(plain(name)) << name;
  }
  for (std::string_view name : {"bash_output", "kill_shell", "wait"}) EXPECT_TRUE(plain(name));
  EXPECT_FALSE(writePath(dir / "outside.txt").has_value());
}

TEST_F(AddBuiltins, WithRootTheWorkspaceInstancesGoInAndUnknownNamesAreDroppedQuietly) {
  settings.WorkDir = dir.path();
  addBuiltins(*reg, {"read_file", "write_file", "no_such_tool"}, settings, &warnings);

  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"read_file", "write_file"}));
  // Relative paths resolve against the work folder.
  auto open = readPath("open.txt");
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_NE(open->find("plain text"), std::string::npos) << *open;
  auto secret = readPath("secret/key.txt");
  EXPECT_FALSE(secret.has_value() && secret->find("top secret") != std::string::npos);
  EXPECT_FALSE(writePath("outside.txt").has_value());
  ASSERT_TRUE(writePath("allowed/inside.txt").has_value());

  auto all = tool::NewRegistry();
  addBuiltins(*all, {}, settings, &warnings);
  EXPECT_EQ(all->Len(), tool::Builtins().size());
  auto* sh = dynamic_cast<tool::builtin::bash*>(all->Get("bash").get());
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->workDir, dir.path());
}

}  // namespace
}  // namespace kestovan::boot
