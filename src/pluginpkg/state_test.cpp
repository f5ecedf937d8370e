/*
 * Runs the state functions against real files in a temporary folder and checks both what they
 * return and the exact text left on disk. Most tests seed the file, either through Upsert or by
 * writing raw text, then edit it and load it again. The locking tests add threads, and child
 * processes that re-enter this program through the registered child function, to show that
 * overlapping edits wait for each other. The last tests follow recorded packages through
 * LoadInstalled and on into the configuration.
 */
#include "pluginpkg/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "config/mcp/plugins.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

namespace fs = std::filesystem;

// Edits a child process makes: 50 distinct packages named "<prefix>-<i>".
constexpr int kChildUpserts = 50;

// Body of the processes spawned by ConcurrentEditsKeepEveryPackage, which finds it by this name.
// args[0] is the state folder and args[1] the name prefix. Exit code 2 means wrong arguments, 1 a
// failed edit; the parent accepts only 0.
KESTOVAN_TEST_CHILD(pluginpkg_state_upserts) {
  if (args.size() != 2) return 2;
  for (int i = 0; i < kChildUpserts; ++i) {
    InstalledPlugin p;
    p.Name = args[1] + "-" + std::to_string(i);
    p.Root = "plugins/" + p.Name;
    p.Enabled = true;
    // Each call takes and gives back the lock by itself, so edits of two children can interleave
    // between any two packages.
    if (base::Error err = Upsert(base::Background(), args[0], p)) {
      fprintf(stderr, "upsert %s: %s\n", p.Name.c_str(), err.Message().c_str());
      return 1;
    }
  }
  return 0;
}

// The test framework builds a new fixture for each test, so every test starts with its own folder
// and no state file.
class PluginStateTest : public ::testing::Test {
 protected:
  // The name is spelled out, not taken from StateFileName, so changing that constant makes the
  // tests that use this path fail.
  std::string FilePath() const { return dir_ / "plugin-packages.json"; }
  std::string FileText() const {
    std::ifstream in(FilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Bypasses SaveState and the lock, which lets a test store unsorted or undecodable content. The
  // temporary stream closes at the end of the statement, so the text is on disk before the next
  // load.
  void WriteFile(const std::string& text) const {
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << text;
  }
  static InstalledPlugin Entry(std::string name, bool enabled = true) {
    InstalledPlugin p;
    // Root must be built before name is moved from on the next line.
    p.Root = "plugins/" + name;
    p.Name = std::move(name);
    p.Enabled = enabled;
    return p;
  }
  static std::vector<std::string> Names(const State& s) {
    std::vector<std::string> out;
    for (const InstalledPlugin& p : s.Plugins) out.push_back(p.Name);
    return out;
  }

  // Writes the files (path relative to folder, content), creating their folders.
  static void WriteFiles(const std::string& folder,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) {
      const fs::path path = fs::path(folder) / rel;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
  }

  base::Context ctx_ = base::Background();
  testsupport::TempDir dir_{"kestovan-pluginstate-"};
};

TEST_F(PluginStateTest, MissingFileIsEmptyAndFirstEditWritesIt) {
  const std::string home = dir_ / "nested/home";
  // Neither "nested" nor "home" exists yet: loading must succeed without the folder, and the first
  // Upsert below has to create both levels.
  auto empty = LoadState(home);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, (State{1, {}}));

  // Removing from nothing writes nothing.
  auto removed = Remove(ctx_, home, "anything");
  // The Result is true because the call succeeded; the optional inside it tells that no entry was
  // found.
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(removed->has_value());
  EXPECT_FALSE(fs::exists(home + "/plugin-packages.json"));

  // Every field is set, so every key has to appear in the file.
  InstalledPlugin full;
  full.Name = "tools";
  full.Source = "https://example.com/a?x=1&y=<2>";
  full.Root = "plugins/tools";
  full.Version = "1.2.0";
  full.Description = "Handy tools";
  full.ManifestKind = "claude";
  full.Enabled = true;
  full.Commit = "abc123";
  ASSERT_FALSE(Upsert(ctx_, home, full));
  // Added second but expected first in the file, because saving sorts by name. Only name, root and
  // enabled are written for it, as its other fields are empty.
  ASSERT_FALSE(Upsert(ctx_, home, Entry("bare", false)));
  // Read by hand, since FileText looks directly in dir_ and not in the nested folder.
  std::ifstream in(home + "/plugin-packages.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Keys in field order, empty optional keys left out, "<", ">" and "&" escaped.
  EXPECT_EQ(text.str(), R"({
  "version": 1,
  "plugins": [
    {
      "name": "bare",
      "root": "plugins/bare",
      "enabled": false
    },
    {
      "name": "tools",
      "source": "https://example.com/a?x=1\u0026y=\u003c2\u003e",
      "root": "plugins/tools",
      "version": "1.2.0",
      "description": "Handy tools",
      "manifestKind": "claude",
      "enabled": true,
      "commit": "abc123"
    }
  ]
}
)");
  // The mask keeps the nine read, write and execute bits, so special mode bits do not affect the
  // comparison.
  EXPECT_EQ(fs::status(home + "/plugin-packages.json").permissions() & fs::perms::all,
            fs::perms(0644));
  auto back = LoadState(home);
  ASSERT_TRUE(back);
  // Also shows that the escapes are undone: Source comes back with its plain "&", "<" and ">".
  EXPECT_EQ(back->Plugins, (std::vector<InstalledPlugin>{Entry("bare", false), full}));
}

TEST_F(PluginStateTest, VersionsAndOrderAsRead) {
  struct Case {
    std::string file;
    int64_t version;
  };
  // The version 7 case must stay last, because the file it leaves behind is the one edited after
  // the loop.
  for (const Case& c : std::vector<Case>{
           {R"({"plugins": []})", 1},
           {R"({"version": 0, "plugins": null})", 1},
           {"null", 1},
           {R"({"version": 7, "plugins": [{"name": "zeta", "root": "z"}]})", 7},
       }) {
    WriteFile(c.file);
    auto s = LoadState(dir_.path());
    ASSERT_TRUE(s) << c.file << ": " << s.error().Message();
    EXPECT_EQ(s->Version, c.version) << c.file;
  }
  // A version this program does not know (the last file) is written back as read.
  ASSERT_FALSE(Upsert(ctx_, dir_.path(), Entry("alpha")));
  EXPECT_TRUE(FileText().starts_with("{\n  \"version\": 7,\n")) << FileText();
  EXPECT_EQ(Names(*LoadState(dir_.path())), (std::vector<std::string>{"alpha", "zeta"}));

  // Entries stored out of order come back sorted (equal names keep their order) and are written
  // back sorted by the next edit.
  WriteFile(R"({"version": 1, "plugins": [
      {"name": "b", "root": "first"}, {"name": "a", "root": "x"}, {"name": "b", "root": "second"},
      {"name": "B", "root": "y"}]})");
  auto s = LoadState(dir_.path());
  ASSERT_TRUE(s);
  // Names compare by byte value, so "B" (0x42) comes before "a" (0x61). The two "b" entries land
  // at indexes 2 and 3 in their file order.
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"B", "a", "b", "b"}));
  EXPECT_EQ(s->Plugins[2].Root, "first");
  // The edit concerns "a" alone, yet the whole list is written anew and so ends up sorted on disk.
  ASSERT_FALSE(SetEnabled(ctx_, dir_.path(), "a", true));
  const std::string text = FileText();
  // Searching with the quotes keeps the letter a from matching inside a key such as "name".
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"first\""), text.find("\"second\""));
}

TEST_F(PluginStateTest, DecodingRules) {
  // Keys without regard to letter case, unknown keys ignored, a UTF-16 file with its byte-order
  // mark read as text.
  WriteFile(R"({"VERSION": 1, "extra": {"x": [1]}, "Plugins": [
      {"NAME": "one", "Root": "r", "ENABLED": true, "manifestkind": "codex", "later": 5}]})");
  auto s = LoadState(dir_.path());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Plugins.size(), 1u);
  EXPECT_EQ(s->Plugins[0].Name, "one");
  EXPECT_EQ(s->Plugins[0].ManifestKind, "codex");
  EXPECT_TRUE(s->Plugins[0].Enabled);

  // 0xFF 0xFE is the little-endian mark. Each ASCII character then becomes its own byte followed
  // by a zero byte, so "{" is 0x7B 0x00.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"plugins":[{"name":"wide","root":"w"}]})")) {
    utf16 += c;
    utf16 += '\0';
  }
  WriteFile(utf16);
  s = LoadState(dir_.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Names(*s), std::vector<std::string>{"wide"});

  struct Case {
    std::string file;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"version": "1"})", "json: cannot unmarshal string into State.version of type int"},
           {R"({"plugins": {}})",
            "json: cannot unmarshal object into State.plugins of type []pluginpkg.InstalledPlugin"},
           {R"({"plugins": [{"name": "a", "enabled": "yes"}]})",
            "json: cannot unmarshal string into InstalledPlugin.enabled of type bool"},
           {R"({"plugins": [)", ""},
       }) {
    WriteFile(c.file);
    auto bad = LoadState(dir_.path());
    ASSERT_FALSE(bad) << c.file;
    // A case without an expected text checks only that loading fails, not how the error is worded.
    if (!c.error.empty()) {
      EXPECT_EQ(bad.error().Message(), c.error);
    }
    // Every edit fails with the same error and leaves the file as it was.
    EXPECT_EQ(Upsert(ctx_, dir_.path(), Entry("a")).Message(), bad.error().Message());
    EXPECT_EQ(SetEnabled(ctx_, dir_.path(), "a", false).Message(), bad.error().Message());
    auto removed = Remove(ctx_, dir_.path(), "a");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), bad.error().Message());
    EXPECT_EQ(FileText(), c.file);
  }
}

TEST_F(PluginStateTest, EditsMatchNamesExactly) {
  const std::string home = dir_.path();
  ASSERT_FALSE(Upsert(ctx_, home, Entry("Alpha")));
  ASSERT_FALSE(Upsert(ctx_, home, Entry("alpha")));
  ASSERT_FALSE(Upsert(ctx_, home, Entry("beta")));
  // Names that differ only in letter case are separate entries, and the capital sorts first. The
  // indexes used below rely on this order: 0 is "Alpha", 1 is "alpha".
  EXPECT_EQ(Names(*LoadState(home)), (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  // A reinstall replaces the whole entry, its flag included.
  InstalledPlugin again = Entry("alpha", false);
  // The stored entry is enabled and has no version, while this one is disabled with a version, so
  // a merge of the two would not equal it.
  again.Version = "2.0.0";
  ASSERT_FALSE(Upsert(ctx_, home, again));
  auto s = LoadState(home);
  EXPECT_EQ(s->Plugins[1], again);
  EXPECT_TRUE(s->Plugins[0].Enabled);

  ASSERT_FALSE(SetEnabled(ctx_, home, "alpha", true));
  EXPECT_TRUE(LoadState(home)->Plugins[1].Enabled);
  // Taken before two edits that find nothing, so one comparison afterwards shows that neither
  // changed the file.
  const std::string before = FileText();
  EXPECT_EQ(SetEnabled(ctx_, home, "ALPHA", false).Message(), "plugin \"ALPHA\" is not installed");
  auto none = Remove(ctx_, home, "BETA");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(FileText(), before);

  auto removed = Remove(ctx_, home, "Alpha");
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->has_value());
  // The first star opens the Result, the second the optional. The entry is still the one first
  // stored, untouched by the edits to "alpha".
  EXPECT_EQ(**removed, Entry("Alpha"));
  EXPECT_EQ(Names(*LoadState(home)), (std::vector<std::string>{"alpha", "beta"}));

  // Removing the last package leaves an empty list in the file.
  ASSERT_TRUE(Remove(ctx_, home, "alpha"));
  ASSERT_TRUE(Remove(ctx_, home, "beta"));
  EXPECT_EQ(FileText(), "{\n  \"version\": 1,\n  \"plugins\": []\n}\n");
}

TEST_F(PluginStateTest, InvalidNamesFailBeforeReading) {
  WriteFile("not json");  // reading it would fail differently
  // Each name breaks the rule in its own way: empty, 65 characters where 64 is the longest, a
  // leading dot, a space inside, a leading hyphen.
  for (const std::string& name : {std::string(), std::string(65, 'a'), std::string(".hidden"),
                                  std::string("two words"), std::string("-x")}) {
    EXPECT_EQ(Upsert(ctx_, dir_.path(), Entry(name)).Message(),
              "invalid plugin name " + base::Quote(name));
  }
  // The longest valid name gets as far as reading the file.
  EXPECT_TRUE(
      Upsert(ctx_, dir_.path(), Entry(std::string(64, 'a'))).Message().starts_with("json: "));
}

TEST_F(PluginStateTest, RootsRelativeToTheStateFolder) {
  const std::string home = "/home/u/.kestovan";
  struct RelCase {
    std::string folder, want;
  };
  // The folder is cleaned before it is compared, so "plugins/x/../y/" gives "plugins/y". The
  // ".kestovan-other" case shares the leading text of the home path but is a sibling, so a bare
  // prefix test would get it wrong.
  for (const RelCase& c : std::vector<RelCase>{
           {InstallRoot(home, "tools"), "plugins/tools"},
           {"/home/u/.kestovan/plugins/x/../y/", "plugins/y"},
           {"/home/u/.kestovan/", "/home/u/.kestovan"},  // the state folder itself
           {"/home/u/.kestovan/..", "/home/u"},
           {"/home/u/.kestovan-other/p", "/home/u/.kestovan-other/p"},
           {"/srv//pkgs/p/", "/srv/pkgs/p"},
           {"relative/p", "relative/p"},  // cannot be related to an absolute folder
       }) {
    EXPECT_EQ(RelativeRoot(home, c.folder), c.want) << c.folder;
  }
  EXPECT_EQ(InstallRoot(home, "tools"), "/home/u/.kestovan/plugins/tools");
  EXPECT_EQ(ResolveRoot(home, "plugins/tools"), InstallRoot(home, "tools"));
  EXPECT_EQ(ResolveRoot(home, "./plugins//tools/"), "/home/u/.kestovan/plugins/tools");
  EXPECT_EQ(ResolveRoot(home, "/srv/pkgs/../p/"), "/srv/p");
  // An outside folder survives the round trip because its absolute path is stored and taken as it
  // is.
  EXPECT_EQ(ResolveRoot(home, RelativeRoot(home, "/srv/p")), "/srv/p");
}

// Edits from tasks of one process and from two processes at once: none is lost.
TEST_F(PluginStateTest, ConcurrentEditsKeepEveryPackage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // The 4 threads write 10 distinct names each. An edit that loaded before another's save
        // and saved after it would drop a package and leave fewer than 40.
        EXPECT_FALSE(Upsert(ctx_, dir_.path(), Entry(fmt::format("t{}-{}", t, i))));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LoadState(dir_.path())->Plugins.size(), 40u);

  std::vector<pid_t> children;
  // Both children are started before either is waited for, so their edits overlap.
  for (const char* prefix : {"first", "second"}) {
    children.push_back(testsupport::SpawnChild("pluginpkg_state_upserts", {dir_.path(), prefix}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  auto s = LoadState(dir_.path());
  ASSERT_TRUE(s);
  const std::vector<std::string> listed = Names(*s);
  // A set counts distinct names, so a duplicate entry cannot hide a lost one: 40 from the threads
  // and 2 times 50 from the children make 140.
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names.size(), 40u + 2 * kChildUpserts);
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < kChildUpserts; ++i) {
      EXPECT_TRUE(names.contains(fmt::format("{}-{}", prefix, i))) << prefix << i;
    }
  }
}

// The installer holds the lock across its own cycle; an edit meanwhile waits for it.
TEST_F(PluginStateTest, LockStateHoldsOffEdits) {
  auto held = LockState(ctx_, dir_ / "home");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(fs::exists(dir_ / "home/plugin-packages.json.lock"));
  // 100 milliseconds is far below LockState's own 10-second limit, so it is the context's deadline
  // that ends the wait.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(100));
  // Called on the thread that already holds the lock: the lock is not re-entrant, so this waits
  // and fails like an edit from elsewhere.
  base::Error err = Upsert(short_ctx, dir_ / "home", Entry("late"));
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("lock plugin state: ")) << err.Message();

  std::thread edit([this] { EXPECT_FALSE(Upsert(ctx_, dir_ / "home", Entry("waited"))); });
  // Built from nothing instead of loaded, so saving it would wipe out "waited" if that edit had
  // got in early. Finding both names at the end shows that the edit read the file only after the
  // release.
  State s;
  s.Plugins.push_back(Entry("mine"));
  ASSERT_FALSE(SaveState(ctx_, dir_ / "home", s));
  // Must come before the join; otherwise the edit would wait out its 10 seconds and fail.
  held->Release();
  edit.join();
  EXPECT_EQ(Names(*LoadState(dir_ / "home")), (std::vector<std::string>{"mine", "waited"}));
}

TEST_F(PluginStateTest, LoadInstalledSkipsBrokenAndDisabledPackages) {
  const std::string home = dir_ / "home";
  // "broken" is recorded but its folder holds no manifest; "off" is fine but disabled.
  WriteFiles(InstallRoot(home, "off"), {{"kestovan-plugin.json", R"({"name": "off"})"}});
  // The folder itself exists, so the warning below is about the missing manifest and not a missing
  // folder.
  fs::create_directories(InstallRoot(home, "broken"));
  ASSERT_FALSE(Upsert(ctx_, home, Entry("off", false)));
  ASSERT_FALSE(Upsert(ctx_, home, Entry("broken")));
  LoadInstalledResult got = LoadInstalled(home);
  // "off" gives neither a package nor a warning, which leaves "broken" as the source of the single
  // warning.
  EXPECT_TRUE(got.packages.empty());
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0],
            "broken: no kestovan-plugin.json, .codex-plugin/plugin.json, or "
            ".claude-plugin/plugin.json found");

  // Enabled packages come in name order with their own warnings; an outside folder is found by
  // its absolute root.
  const std::string outside = dir_ / "elsewhere/zed";
  WriteFiles(outside, {{".claude-plugin/plugin.json", R"({"name": "zed"})"},
                       {".mcp.json", R"({"mcpServers": {"x": {"type": "stdio"}}})"}});
  InstalledPlugin zed = Entry("zed");
  // The folder lies beside home, not inside it, so the stored root is the absolute path.
  zed.Root = RelativeRoot(home, outside);
  ASSERT_FALSE(Upsert(ctx_, home, zed));
  ASSERT_FALSE(SetEnabled(ctx_, home, "off", true));
  got = LoadInstalled(home);
  // "broken" is still recorded and enabled but left out, so the two are "off" and "zed".
  ASSERT_EQ(got.packages.size(), 2u);
  EXPECT_EQ(got.packages[0].Installed, Entry("off"));
  EXPECT_EQ(got.packages[0].Package.Root, InstallRoot(home, "off"));
  EXPECT_EQ(got.packages[1].Installed.Root, outside);
  // The kind comes from where the manifest was found; the recorded entry names none.
  EXPECT_EQ(got.packages[1].Package.ManifestKind, "claude");
  EXPECT_EQ(got.packages[1].Warnings,
            std::vector<std::string>{".mcp.json: MCP server \"x\" has no command"});
  // Still only the one for "broken": the MCP server warning stays with its package and is not
  // repeated here.
  EXPECT_EQ(got.warnings.size(), 1u);

  // An unreadable state file: no packages, its error as the one warning.
  WriteFiles(home, {{"plugin-packages.json", R"({"plugins": 1})"}});
  got = LoadInstalled(home);
  EXPECT_TRUE(got.packages.empty());
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"json: cannot unmarshal number into State.plugins of type "
                                     "[]pluginpkg.InstalledPlugin"});
}

// Once registered, the configuration sees the installed packages of the program's home folder:
// skill folders, MCP servers and command folders.
TEST_F(PluginStateTest, RegisteredLoaderFeedsTheConfiguration) {
  const std::string home = dir_ / "home";
  const std::string root = InstallRoot(home, "tools");
  WriteFiles(root, {{"kestovan-plugin.json", R"({
                      "name": "tools", "version": "1.0.0",
                      "skills": "skills", "commands": ["commands"],
                      "mcpServers": {"search": {"command": "bin/search", "args": ["--fast"]}}})"},
                    {"skills/lint/SKILL.md", "---\nname: lint\n---\nLint things.\n"},
                    {"commands/review.md", "Review $ARGUMENTS\n"}});
  InstalledPlugin entry = Entry("tools");
  entry.Version = "1.0.0";
  ASSERT_FALSE(Upsert(ctx_, home, entry));
  // Recorded without any folder on disk, to show that a loader warning reaches the caller of the
  // merge.
  ASSERT_FALSE(Upsert(ctx_, home, Entry("broken")));

  // Has to be in place before the merge, which finds the state folder through this variable.
  base::env::ScopedOverride env({{"KESTOVAN_HOME", home}});
  // The loader is shared by the whole process, so the current one is kept to be put back.
  auto previous = config::SetInstalledPluginPackageLoader(nullptr);
  RegisterInstalledPackageLoader();
  config::Config cfg;
  const config::StringList warnings = config::mergeInstalledPluginPackages(cfg, "/ws");
  const std::vector<config::PluginCommandRoot> command_roots = config::pluginPackageCommandRoots();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // skip it.
  config::SetInstalledPluginPackageLoader(previous);

  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("broken: no kestovan-plugin.json")) << warnings[0];
  // Relative paths in the manifest are joined to the package folder, here "skills" and further
  // down "bin/search".
  EXPECT_NE(std::find(cfg.skills.paths.begin(), cfg.skills.paths.end(), root + "/skills"),
            cfg.skills.paths.end());
  ASSERT_EQ(cfg.plugins.size(), 1u);
  // The configured plugin is named after the MCP server, not the package; PluginPackageOwner leads
  // from "search" back to "tools".
  EXPECT_EQ(cfg.plugins[0].name, "search");
  EXPECT_EQ(cfg.plugins[0].command, root + "/bin/search");
  EXPECT_EQ(cfg.plugins[0].args, config::StringList{"--fast"});
  EXPECT_EQ(cfg.plugins[0].env.at("KESTOVAN_PLUGIN_VERSION"), "1.0.0");
  EXPECT_EQ(config::PluginPackageOwner(cfg, "search"), "tools");
  EXPECT_EQ(command_roots, (std::vector<config::PluginCommandRoot>{{root + "/commands", "tools"}}));
}

}  // namespace
}  // namespace kestovan::pluginpkg
