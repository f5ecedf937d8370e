/*
 * Checks the editing of MCP server declarations on two levels: on a Config held in memory, and on
 * the configuration files of a test workspace. A file-level test seeds files, runs an operation on
 * the workspace root, and compares the returned path and error with what is then on disk. The disk
 * is judged by a fresh load of the effective configuration, by the raw text of a file, or by a
 * snapshot taken before the call. Failures are provoked with real obstacles: a folder in place of
 * the activation file, a lock held elsewhere, a limit on file size. After those, the snapshot must
 * be unchanged, which is how rollback and refusal are proved.
 */
#include "config/mcpedit/edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "config/flock_holder_testing.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcpedit/mcpedit_testenv.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Type and source keep their defaults, and validation treats such an entry as a stdio server. The
// command may be a whole command line, since an upsert splits it.
PluginEntry StdioServer(std::string name, std::string command) {
  PluginEntry p;
  p.name = std::move(name);
  p.command = std::move(command);
  return p;
}

// The names keep the order of declaration, so comparing the list checks position as well as
// presence.
std::vector<std::string> NamesOf(const Config& cfg) {
  std::vector<std::string> out;
  for (const PluginEntry& p : cfg.plugins) out.push_back(p.name);
  return out;
}

// The upsert of "a" must stay at index 0 with "npx -y pkg" split into "npx" and two arguments,
// while the unknown "c" goes to the end.
TEST(MCPEditMemoryTest, UpsertReplacesInPlaceAppendsAndRefusesInvalid) {
  Config cfg = Default();
  cfg.plugins = {StdioServer("a", "x"), StdioServer("b", "y")};
  ASSERT_FALSE(UpsertPlugin(cfg, StdioServer("a", "npx -y pkg")));
  EXPECT_EQ(NamesOf(cfg), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.plugins[0].command, "npx");  // the command line was split
  EXPECT_EQ(cfg.plugins[0].args, (StringList{"-y", "pkg"}));
  ASSERT_FALSE(UpsertPlugin(cfg, StdioServer("c", "z")));
  EXPECT_EQ(NamesOf(cfg), (std::vector<std::string>{"a", "b", "c"}));

  // A full copy is kept because comparing names alone would miss a half-applied change to "b";
  // validation has to fail before the list is touched.
  const Config before = cfg;
  base::Error err = UpsertPlugin(cfg, StdioServer("b", ""));
  EXPECT_EQ(err.Message(), "plugin \"b\": command is required for a stdio server");
  EXPECT_EQ(cfg.plugins, before.plugins);

  EXPECT_TRUE(RemovePlugin(cfg, "b"));
  EXPECT_FALSE(RemovePlugin(cfg, "B"));
  EXPECT_EQ(NamesOf(cfg), (std::vector<std::string>{"a", "c"}));
}

// The Authorization header counts as a credential and goes, while LOG_LEVEL in the environment is
// an ordinary setting and has to survive.
TEST(MCPEditMemoryTest, ClearAuthenticationRemovesCredentialsOnly) {
  Config cfg = Default();
  PluginEntry remote;
  remote.name = "r";
  remote.type = "http";
  remote.url = "https://h.example/mcp";
  remote.headers = {{"Authorization", "Bearer abc"}};
  remote.env = {{"LOG_LEVEL", "debug"}};
  cfg.plugins = {remote};
  auto cleared = ClearPluginAuthentication(cfg, "r");
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_TRUE(cleared->changed);
  EXPECT_TRUE(cleared->plugin.headers.empty());
  EXPECT_EQ(cleared->plugin.env, (StringMap{{"LOG_LEVEL", "debug"}}));
  // The caller saves cfg, so the returned declaration must equal the one now stored there.
  EXPECT_EQ(cfg.plugins[0], cleared->plugin);
  // A second pass finds the server but no credential: that is a success with changed false, unlike
  // the error for an unknown name below.
  auto again = ClearPluginAuthentication(cfg, "r");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(ClearPluginAuthentication(cfg, "x").error().Message(),
            "clear plugin authentication: no plugin \"x\"");
}

// Adds to the shared environment a way to tag an entry with a source and a way to see what a load
// of the workspace yields.
class MCPEditRootTest : public testenv::MCPEditEnvTest {
 protected:
  // Takes the entry by value, so the source is set on a copy. This lets a test name any source
  // without first loading a file of that kind.
  static PluginEntry WithSource(PluginEntry p, std::string_view source) {
    p.source = std::string(source);
    return p;
  }
  // The effective declaration of name, if any.
  std::optional<PluginEntry> Effective(std::string_view name) const {
    // Every call loads again from disk, so the answer reflects the files as they are now and not
    // what an operation returned.
    auto cfg = LoadForRootReadOnly(work_);
    // A failed load is recorded as a test failure before nullopt is returned; otherwise a check
    // that a server is gone could pass on an unreadable configuration.
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return std::nullopt;
    for (const PluginEntry& p : cfg->plugins) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }
};

TEST_F(MCPEditRootTest, ConfigPathPerSource) {
  Write(LegacyUserFile(), "[[plugins]]\nname = \"old\"\ncommand = \"x\"\n");
  Write(ProjectFile(), "[[plugins]]\nname = \"both\"\ncommand = \"x\"\n");
  WriteUserConfig("[[plugins]]\nname = \"both\"\ncommand = \"x\"\n");
  Write(MCPJSONFile(), R"({"mcpServers": {"j": {"command": "x"}}})");
  // A project or legacy JSON source fixes the file without a search, hence "any", which no file
  // declares. For user_config the candidates are searched by name, and an empty source searches
  // the project files too. When nothing matches, the user file is the answer, as for "memory-only"
  // and "none".
  struct Case {
    std::string name;
    std::string source;
    std::string want;
  } cases[] = {
      {"old", "user_config", LegacyUserFile()},    // the first candidate that declares it
      {"memory-only", "user_config", UserFile()},  // declared nowhere
      {"any", "project_config", ProjectFile()},
      {"any", "project_mcp_json", MCPJSONFile()},
      {"any", "legacy_user_config", LegacyJSONFile()},
      {"any", "plugin_package", ""},
      {"both", "", ProjectFile()},  // no source: the project file before the user files
      {"old", "", LegacyUserFile()},
      {"j", "", MCPJSONFile()},
      {"none", "bogus", UserFile()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MCPConfigPathForEntry(work_, WithSource(StdioServer(c.name, "x"), c.source)), c.want)
        << c.name << " " << c.source;
  }
  // An empty root and "." both give bare relative names. Any other root is cleaned first: in
  // "/a/b/../c/" the ".." cancels "b" and the trailing slash goes, which leaves "/a/c".
  EXPECT_EQ(pluginTOMLSourcePathForRoot(""), "kestovan.toml");
  EXPECT_EQ(pluginMCPJSONSourcePathForRoot("."), ".mcp.json");
  EXPECT_EQ(pluginMCPJSONSourcePathForRoot("/a/b/../c/"), "/a/c/.mcp.json");
}

TEST_F(MCPEditRootTest, UpsertWritesTheFileOfTheSource) {
  // The leading comment is there to show that the edit changes the declaration within the text and
  // does not write the file anew from parsed values.
  const std::string project_text = "# my project\n[[plugins]]\nname = \"p\"\ncommand = \"old\"\n";
  Write(ProjectFile(), project_text);
  Write(LegacyJSONFile(), R"({"mcp": ["leg=https://l.example/sse"]})");
  // Read before the first upsert, so the comparison at the end covers all three of them.
  const std::string legacy_bytes = Read(LegacyJSONFile());

  auto written = UpsertPluginInSourceForRoot(
      base::Background(), work_, WithSource(StdioServer("p", "new"), MCPSourceProjectConfig));
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(written.path, ProjectFile());
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("# my project"));
  EXPECT_EQ(Effective("p")->command, "new");

  // The test has written no .mcp.json before this call, so the upsert has to work without an
  // earlier declaration to replace.
  written = UpsertPluginInSourceForRoot(
      base::Background(), work_, WithSource(StdioServer("j", "uvx tool"), MCPSourceProjectMCPJSON));
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(written.path, MCPJSONFile());
  EXPECT_EQ(Effective("j")->source, MCPSourceProjectMCPJSON);

  // A legacy server's start mode is saved as a user declaration; the legacy file stays.
  PluginEntry leg = *Effective("leg");
  // The entry must really come from the legacy file here; otherwise the later check that it was
  // written to the user file would prove nothing.
  ASSERT_EQ(leg.source, MCPSourceLegacyUserConfig);
  leg.auto_start = false;
  written = UpsertPluginInSourceForRoot(base::Background(), work_, leg);
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(written.path, UserFile());
  EXPECT_EQ(Read(LegacyJSONFile()), legacy_bytes);
  // Both files now declare "leg", and the load has to prefer the user declaration, or the saved
  // start mode would have no effect.
  const auto effective = Effective("leg");
  EXPECT_EQ(effective->source, MCPSourceUserConfig);
  EXPECT_EQ(effective->auto_start, std::optional<bool>(false));
}

TEST_F(MCPEditRootTest, PluginPackageServersAreRefusedWithoutLocking) {
  // A lock held by another process on every file: a refusal that tried to lock would wait.
  testing::FlockHolder holder(LockFileOf(UserFile()));
  // Without this wait the upsert could run before the other side has the lock, and the test would
  // pass without testing anything.
  ASSERT_TRUE(holder.WaitHeld());
  const PluginEntry pkg = WithSource(StdioServer("pk", "x"), MCPSourcePluginPackage);
  // If the refusal did try to lock, the deadline would end the wait after 2 seconds, so the test
  // fails on the 1 second bound below and does not hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  const auto start = std::chrono::steady_clock::now();
  auto written = UpsertPluginInSourceForRoot(ctx, work_, pkg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(written.error.Message(), "MCP server \"pk\" is managed by an installed plugin package");
  EXPECT_EQ(written.path, "");
  // No locks are held and the path is empty: the source alone is enough to refuse, before either
  // would matter.
  auto removed = removePluginFromSourceForRootLocked(ctx, "", pkg);
  EXPECT_FALSE(removed.removed);
  EXPECT_EQ(removed.error.Message(), written.error.Message());
  cancel();
}

TEST_F(MCPEditRootTest, InstallRefusesNamesOfProjectSources) {
  Write(MCPJSONFile(), R"({"mcpServers": {"dup": {"command": "x"}}})");
  Write(ProjectFile(), "[[plugins]]\nname = \"proj\"\ncommand = \"x\"\n");
  // One snapshot serves both cases, since neither refusal may write a declaration or an activation
  // entry.
  const auto before = Snapshot();
  for (const auto& [name, source] :
       {std::pair{"dup", "project_mcp_json"}, std::pair{"proj", "project_config"}}) {
    auto written =
        InstallUserPluginForRoot(base::Background(), work_, true, StdioServer(name, "y"));
    EXPECT_EQ(written.error.Message(),
              fmt::format("MCP server \"{}\" is already configured by {}; edit or remove that "
                          "declaration before installing a global server with the same name",
                          name, source));
    // A refusal names no file, whereas an install that fails at the activation step still reports
    // the user file it had edited.
    EXPECT_EQ(written.path, "");
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(MCPEditRootTest, InstallReplacesInPlaceAndSwitchesOn) {
  WriteUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n[[plugins]]\nname = \"b\"\ncommand = \"y\"\n");
  Write(LegacyJSONFile(), R"({"mcpServers": {"leg": {"command": "l"}}})");
  // "a" stands before "b", so a replacement done by removing and appending would show up as a
  // changed order.
  auto written = InstallUserPluginForRoot(base::Background(), work_, true, StdioServer("a", "z"));
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(written.path, UserFile());
  // Loads the user file by itself, because the effective configuration would also contain the
  // legacy server.
  Config cfg = LoadForEditWithoutCredentials(UserFile());
  EXPECT_EQ(NamesOf(cfg), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.plugins[0].command, "z");
  // A second store object on the same file shows what the install saved. The lookup has two
  // layers: the outer one tells whether the store could be read, the inner optional is empty when
  // the server has no override.
  MCPActivationStore store(ActivationFile());
  auto on = store.Lookup("global", "", "user_config", "", "a");
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, std::optional<bool>(true));

  // A legacy name may be installed; switching off clears the override instead.
  written = InstallUserPluginForRoot(base::Background(), work_, false, StdioServer("leg", "m"));
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(Effective("leg")->source, MCPSourceUserConfig);
  // Sets an override on purpose, so that the next install has one to clear; without it the final
  // lookup would be empty in any case.
  ASSERT_FALSE(store.SetEnabled(base::Background(), "global", "", "user_config", "", "leg", true));
  written = InstallUserPluginForRoot(base::Background(), work_, false, StdioServer("leg", "m"));
  ASSERT_FALSE(written.error) << written.error.Message();
  EXPECT_EQ(*store.Lookup("global", "", "user_config", "", "leg"), std::nullopt);
}

TEST_F(MCPEditRootTest, FailedActivationRestoresTheUserFile) {
  WriteUserConfig(
      "[[plugins]]\nname = \"a\"\ncommand = \"x\"\nargs = [\"--v\"]\n"
      "[[plugins]]\nname = \"b\"\ncommand = \"y\"\n");
  // The activation store cannot be written: its file is a folder.
  std::filesystem::create_directories(ActivationFile());
  // Taken after the folder is created, so the folder belongs to the expected state.
  const auto before = Snapshot();
  // The two names take different ways back: "a" must return with its "--v" argument and its place
  // before "b", while "new" must disappear.
  for (const char* name : {"a", "new"}) {  // a replaced declaration, and a new one
    auto written =
        InstallUserPluginForRoot(base::Background(), work_, true, StdioServer(name, "z"));
    EXPECT_TRUE(written.error) << name;
    EXPECT_THAT(written.error.Message(), HasSubstr("mcp-activation.json"));
    // The restore text appears only when the rollback fails too, so its absence shows that the
    // undo itself succeeded.
    EXPECT_THAT(written.error.Message(), ::testing::Not(HasSubstr("restore MCP server config")));
    EXPECT_EQ(written.path, UserFile());
    EXPECT_EQ(Snapshot(), before) << name;
  }
}

TEST_F(MCPEditRootTest, FailedRestoreIsReportedOnItsOwnLine) {
  // The earlier declaration cannot be stored again (it has no command), so the rollback fails.
  Write(UserFile(), "[[plugins]]\nname = \"a\"\n");
  std::filesystem::create_directories(ActivationFile());
  auto written = InstallUserPluginForRoot(base::Background(), work_, true, StdioServer("a", "z"));
  const std::string msg = written.error.Message();
  // The message holds two errors parted by a line feed: first the activation failure that started
  // the rollback, then the failure of the rollback. The order matters, as the first line is the
  // cause.
  const size_t line = msg.find('\n');
  ASSERT_NE(line, std::string::npos) << msg;
  EXPECT_THAT(msg.substr(0, line), HasSubstr("mcp-activation.json"));
  EXPECT_EQ(msg.substr(line + 1),
            "restore MCP server config: plugin \"a\": command is required for a stdio server");
  EXPECT_EQ(written.path, UserFile());
}

// Each install loads, decides and writes under the same locks. If the load came before the locks,
// two threads could start from the same list and the later write would drop the other's server.
TEST_F(MCPEditRootTest, ConcurrentInstallsLoseNoDeclaration) {
  WriteUserConfig("");
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a mutex; the results are read after the joins.
  std::vector<base::Error> errors(6);
  for (size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      errors[i] = InstallUserPluginForRoot(base::Background(), work_, true,
                                           StdioServer(fmt::format("s{}", i), "x"))
                      .error;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Error& err : errors) EXPECT_FALSE(err) << err.Message();
  std::vector<std::string> names = NamesOf(LoadForEditWithoutCredentials(UserFile()));
  // The threads may get the locks in any order, so only the set of names can be compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
}

TEST_F(MCPEditRootTest, RemoveFromEachSource) {
  WriteUserConfig(
      "[[plugins]]\nname = \"u1\"\ncommand = \"x\"\n"
      "[[plugins]]\nname = \"u2\"\ncommand = \"x\"\n");
  Write(ProjectFile(), "# keep me\n[[plugins]]\nname = \"p\"\ncommand = \"x\"\n");
  // The value 1.50 would come out as 1.5 if unrelated numbers were parsed and printed again, so it
  // reveals whether the rest of the file keeps its text.
  Write(MCPJSONFile(),
        R"({"other": 1.50, "mcpServers": {"j": {"command": "x"}, "k": {"command": "y"}}})");
  Write(LegacyJSONFile(), R"({"mcpServers": {"ls": {"command": "x"}}, "mcp": ["named=uvx a"]})");
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {{"  u1 ", UserFile()},
               {"p", ProjectFile()},
               {"j", MCPJSONFile()},
               {"ls", LegacyJSONFile()},
               {"named", LegacyJSONFile()}};
  // The cases share their files: "named" is removed from the legacy file that the removal of "ls"
  // has already rewritten.
  for (const Case& c : cases) {
    const std::string name(base::TrimSpace(c.name));
    auto removed = RemovePluginFromEffectiveSourceForRoot(base::Background(), work_, c.name);
    ASSERT_FALSE(removed.error) << removed.error.Message();
    EXPECT_TRUE(removed.removed) << name;
    EXPECT_EQ(removed.path, c.path);
    EXPECT_EQ(removed.plugin.name, name);
    EXPECT_EQ(Effective(name), std::nullopt) << name;
  }
  // Neighbours in the same files must outlive the removals, "u2" beside "u1" and "k" beside "j".
  EXPECT_TRUE(Effective("u2") && Effective("k"));
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("# keep me"));
  EXPECT_THAT(Read(MCPJSONFile()), HasSubstr("1.50"));
  // Both legacy servers keep their declarations and are hidden by name through mcpDisabled. The
  // whole text is compared, so sorted keys, two-space indentation and the final line feed are
  // fixed as well.
  EXPECT_EQ(Read(LegacyJSONFile()),
            "{\n  \"mcp\": [\n    \"named=uvx a\"\n  ],\n  \"mcpDisabled\": [\n    \"ls\",\n"
            "    \"named\"\n  ],\n  \"mcpServers\": {\n    \"ls\": {\n      \"command\": \"x\"\n"
            "    }\n  }\n}\n");

  // Nobody declares it (any more): not removed, no path, no error, nothing written.
  const auto before = Snapshot();
  // "ls" is still written in the legacy file but disabled, so it must count as undeclared, just
  // like a name that was never there.
  for (const char* name : {"ls", "nowhere"}) {
    auto removed = RemovePluginFromEffectiveSourceForRoot(base::Background(), work_, name);
    EXPECT_FALSE(removed.removed);
    EXPECT_EQ(removed.path, "");
    EXPECT_FALSE(removed.error);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(MCPEditRootTest, ClearCredentialsPerSource) {
  const std::string project_text =
      "# hand-written\n[[plugins]]\nname = \"plain\"\ncommand = \"x\"\n"
      "[[plugins]]\nname = \"keyed\"\ncommand = \"x\"\nenv = { API_KEY = \"sk-1\", MODE = \"a\" "
      "}\n";
  Write(ProjectFile(), project_text);
  Write(MCPJSONFile(),
        R"({"mcpServers": {"j": {"type": "http", "url": "https://j.example/mcp",
            "headers": {"Authorization": "Bearer t", "X-Trace": "1"}}}})");
  // The first string has no name and is known by its position as "mcp-1". The second is called
  // "cmd", which is also the key that ties it to its values in mcpEnv.
  Write(LegacyJSONFile(),
        R"({"mcp": ["https://u.example/sse?api_key=s3cret&mode=x", "cmd=uvx tool"],
            "mcpEnv": {"cmd": {"GITHUB_TOKEN": "ghp_x", "DEBUG": "1"}},
            "mcpServers": {"ls": {"type": "http", "url": "https://l.example/mcp",
                                  "headers": {"Authorization": "Bearer q"}}}})");

  // Nothing to clear: the file is not written.
  auto cleared = ClearPluginAuthenticationInSourceForRoot(base::Background(), work_, "plain");
  ASSERT_FALSE(cleared.error) << cleared.error.Message();
  EXPECT_FALSE(cleared.changed);
  EXPECT_EQ(cleared.path, ProjectFile());
  // Compared byte for byte, since even a rewrite with equal meaning could disturb a file written
  // by hand.
  EXPECT_EQ(Read(ProjectFile()), project_text);

  struct Case {
    std::string name;
    std::string path;
  } cases[] = {{"keyed", ProjectFile()},
               {"j", MCPJSONFile()},
               {"ls", LegacyJSONFile()},
               {"mcp-1", LegacyJSONFile()},
               {"cmd", LegacyJSONFile()}};
  for (const Case& c : cases) {
    // The added space checks that the name is trimmed before the lookup.
    cleared = ClearPluginAuthenticationInSourceForRoot(base::Background(), work_, " " + c.name);
    ASSERT_FALSE(cleared.error) << c.name << ": " << cleared.error.Message();
    EXPECT_TRUE(cleared.changed) << c.name;
    EXPECT_EQ(cleared.path, c.path);
    // The result must describe what a new load sees, so headers, environment and URL are each
    // compared with the disk.
    const auto effective = Effective(c.name);
    ASSERT_TRUE(effective) << c.name;
    EXPECT_EQ(effective->headers, cleared.plugin.headers) << c.name;
    EXPECT_EQ(effective->env, cleared.plugin.env) << c.name;
    EXPECT_EQ(effective->url, cleared.plugin.url) << c.name;
    EXPECT_FALSE(effective->headers.contains("Authorization")) << c.name;
  }
  EXPECT_EQ(Effective("keyed")->env, (StringMap{{"MODE", "a"}}));
  EXPECT_EQ(Effective("j")->headers, (StringMap{{"X-Trace", "1"}}));
  // Only the api_key parameter leaves the query; the address and mode=x remain, so the server
  // still gets its other settings.
  EXPECT_EQ(Effective("mcp-1")->url, "https://u.example/sse?mode=x");
  EXPECT_EQ(Effective("cmd")->env, (StringMap{{"DEBUG", "1"}}));
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("# hand-written"));

  // The message quotes the name as the caller gave it, with its space, although the lookup uses
  // the trimmed form.
  cleared = ClearPluginAuthenticationInSourceForRoot(base::Background(), work_, " nope");
  EXPECT_EQ(cleared.error.Message(), "clear plugin authentication: no plugin \" nope\"");
}

// Files of this process may not grow beyond `bytes` while it lives: writes of more fail with
// EFBIG (the account's privileges do not lift this limit, unlike permission bits).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process when a write passes the limit. Ignoring it turns the
    // event into a failed write, which the code under test can handle.
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starts from the saved values so that only the soft limit changes. Lowering the hard limit as
    // well would keep an unprivileged process from raising it again in the destructor.
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }
  // A copy would put the old limit back at the end of its own life, while the original is still
  // meant to hold it down.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  sighandler_t saved_signal_ = SIG_DFL;
};

TEST_F(MCPEditRootTest, FailedWritesLeaveEveryFileAsItWas) {
  Write(ProjectFile(), "[[plugins]]\nname=\"p\"\ncommand=\"x\"\n");
  Write(MCPJSONFile(), R"({"mcpServers":{"j":{"command":"x"},"k":{"command":"y"}}})");
  // This text is 51 bytes long. Clearing the token shortens the URL, but the indented rewrite
  // comes to about 60 bytes, so it passes a limit of 51 while the original still fits.
  const std::string legacy = R"({"mcp":["n=uvx n","https://u.example/s?token=abc"]})";
  Write(LegacyJSONFile(), legacy);
  const auto before = Snapshot();
  // A limit of 0 stops any write of content for "p" and "j". The legacy cases allow the old size,
  // so the edit fails partway and the restore can succeed. "mcp-2" is the second string: the named
  // first one counts towards the position.
  struct Case {
    std::string name;
    bool clear;
    rlim_t limit;  // the legacy edits grow the file: the restore of its bytes still fits
  } cases[] = {{"p", false, 0},
               {"j", false, 0},
               {"n", false, legacy.size()},
               {"mcp-2", true, legacy.size()}};
  for (const Case& c : cases) {
    base::Error err;
    {
      // The limit holds for the whole process, so the inner block ends it before the next case
      // runs.
      ScopedFileSizeLimit limit(c.limit);
      if (c.clear) {
        auto r = ClearPluginAuthenticationInSourceForRoot(base::Background(), work_, c.name);
        EXPECT_FALSE(r.changed) << c.name;
        err = r.error;
      } else {
        auto r = RemovePluginFromEffectiveSourceForRoot(base::Background(), work_, c.name);
        EXPECT_FALSE(r.removed) << c.name;
        err = r.error;
      }
    }
    EXPECT_TRUE(err) << c.name;
    // The error may speak only of the failed write; "roll back" would mean that the original bytes
    // could not be restored.
    EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("roll back"))) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name << ": " << err.Message();
  }
  // An install whose save fails switches nothing on.
  ScopedFileSizeLimit limit(0);
  auto written = InstallUserPluginForRoot(base::Background(), work_, true, StdioServer("i", "x"));
  EXPECT_THAT(written.error.Message(), HasSubstr("file too large"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(MCPEditRootTest, LockHeldElsewhereFailsWithTheOperationsWording) {
  WriteUserConfig("[[plugins]]\nname = \"u\"\ncommand = \"x\"\n");
  Write(LegacyJSONFile(), R"({"mcp": ["uvx a"]})");
  // Only the lock of the legacy file is held, and none of the three operations below would edit
  // that file. They must fail all the same, because each takes the locks of all configuration
  // files before it loads.
  testing::FlockHolder holder(LockFileOf(LegacyJSONFile()));
  ASSERT_TRUE(holder.WaitHeld());
  const auto before = Snapshot();
  // Makes a new deadline for each operation; a shared one would already have expired after the
  // first.
  auto short_ctx = [] { return base::WithTimeout(base::Background(), 150ms); };
  {
    auto [ctx, cancel] = short_ctx();
    auto r = InstallUserPluginForRoot(ctx, work_, true, StdioServer("n", "x"));
    EXPECT_THAT(r.error.Message(), ::testing::StartsWith("install MCP server: "));
    cancel();
  }
  {
    auto [ctx, cancel] = short_ctx();
    auto r = RemovePluginFromEffectiveSourceForRoot(ctx, work_, "u");
    EXPECT_THAT(r.error.Message(), ::testing::StartsWith("remove effective MCP server: "));
    EXPECT_FALSE(r.removed);
    cancel();
  }
  {
    auto [ctx, cancel] = short_ctx();
    auto r = ClearPluginAuthenticationInSourceForRoot(ctx, work_, "u");
    EXPECT_THAT(r.error.Message(), ::testing::StartsWith("clear plugin authentication: "));
    cancel();
  }
  EXPECT_EQ(Snapshot(), before);
  holder.Release();
  // Every lock was given back: the next operation goes through.
  auto removed = RemovePluginFromEffectiveSourceForRoot(base::Background(), work_, "mcp-1");
  // "mcp-1" is the unnamed string "uvx a", so this removal writes the very file whose lock was
  // held before.
  EXPECT_TRUE(removed.removed) << removed.error.Message();
}

}  // namespace
}  // namespace kestovan::config
