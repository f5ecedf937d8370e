/*
 * Checks the activation store against real files in a temporary root, comparing both the answers
 * it gives and the exact text it leaves on disk. The cases go from the identity of a declaration,
 * through decisions per scope, empty and hand-edited files, to contention for the update lock.
 * That last part is tested twice: with a fake clock and a lock held by the test itself, and with
 * two child processes that edit one file at the same time.
 */
#include "config/mcp/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/mcp/temproot_testenv.h"
#include "filelock/filelock.h"
#include "mcplaunch/mcplaunch.h"
#include "testsupport/child.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gives each test two workspaces and a home path under the temporary root. SetUp here does not
// create the home folder itself.
class MCPActivationTest : public testenv::TempRootTest {
 protected:
  MCPActivationTest() : TempRootTest("kestovan-activation-") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would build paths on a root that was not prepared.
    if (HasFatalFailure()) return;
    home_ = root_ + "/home";
    ws1_ = root_ + "/ws1";
    ws2_ = root_ + "/ws2";
    fs::create_directories(ws1_);
    fs::create_directories(ws2_);
    path_ = MCPActivationPath(home_);
    // Points the home variables into the temporary root, so that DefaultMCPActivationStore
    // resolves there and not to the real home of whoever runs the tests.
    env_.emplace(std::map<std::string, std::string>{{"HOME", root_}, {"KESTOVAN_HOME", home_}});
  }

  // Leaving auto_start out models a declaration that does not set it, which counts as on.
  static PluginEntry Decl(std::string name, std::string_view source,
                          std::optional<bool> auto_start = std::nullopt) {
    PluginEntry p;
    p.name = std::move(name);
    p.source = std::string(source);
    p.auto_start = auto_start;
    return p;
  }

  std::string home_, ws1_, ws2_, path_;
};

// Runs each source spelling through ActivationIdentity. The spaced " plugin_package" ends with a
// trimmed source but no owner, since the package test looks at the raw text, while " .mcp.json "
// still counts as a workspace source because that test uses the trimmed one.
TEST_F(MCPActivationTest, Identity) {
  const std::string w = mcplaunch::WorkspaceFingerprint(ws1_);
  // Checked first because the workspace cases compare with w; with a blank fingerprint they could
  // not tell a filled workspace part from a missing one.
  ASSERT_EQ(w.size(), 64u);
  struct Case {
    std::string source;
    MCPActivationIdentity want;
  };
  for (const Case& c :
       std::vector<Case>{{"plugin_package", {"global", "", "plugin_package", "plugin_package"}},
                         {" plugin_package", {"global", "", "plugin_package", ""}},
                         {"project_config", {"workspace", w, "project_config", ""}},
                         {"project_mcp_json", {"workspace", w, "project_mcp_json", ""}},
                         {" .mcp.json ", {"workspace", w, ".mcp.json", ""}},
                         {"workspace_config", {"workspace", w, "workspace_config", ""}},
                         {"user_config", {"global", "", "user_config", ""}},
                         {"", {"global", "", "", ""}}}) {
    EXPECT_EQ(ActivationIdentity(ws1_, Decl("s", c.source)), c.want) << c.source;
  }
  EXPECT_EQ(ActivationIdentity("", Decl("s", "project_config")).workspace, "");
  EXPECT_EQ(MCPActivationPath(" "), "mcp-activation.json");
  EXPECT_EQ(DefaultMCPActivationStore()->Path(), home_ + "/mcp-activation.json");
}

TEST_F(MCPActivationTest, DecisionsPerScope) {
  MCPActivationStore store(path_);
  // No file: auto_start decides, on when unset.
  EXPECT_TRUE(store.IsEnabled(ws1_, Decl("a", "user_config")).value());
  EXPECT_FALSE(store.IsEnabled(ws1_, Decl("a", "user_config", false)).value());
  EXPECT_FALSE(MCPServerEnabled(nullptr, ws1_, Decl("a", "user_config", false)).value());
  EXPECT_FALSE(fs::exists(path_));

  // A workspace declaration switched on in ws1 only.
  const PluginEntry proj = Decl("p", "project_mcp_json", false);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on an update means that it
  // succeeded.
  ASSERT_FALSE(store.SetServerEnabled(base::Background(), ws1_, proj, true));
  EXPECT_TRUE(store.IsEnabled(ws1_, proj).value());
  // The second workspace has another fingerprint and so another key; nothing is found and the
  // declaration's auto_start of false decides.
  EXPECT_FALSE(store.IsEnabled(ws2_, proj).value());

  // A user declaration switched off everywhere; a plugin package's server off globally.
  ASSERT_FALSE(store.SetServerEnabled(base::Background(), ws1_, Decl("u", "user_config"), false));
  // Stored through ws1 but read through ws2: the identity of a user_config declaration has no
  // workspace part, so both roots give the same key.
  EXPECT_FALSE(store.IsEnabled(ws2_, Decl("u", "user_config")).value());
  ASSERT_FALSE(
      store.SetServerEnabled(base::Background(), ws2_, Decl("pkg", "plugin_package"), false));
  // Names are trimmed.
  ASSERT_FALSE(
      store.SetEnabled(base::Background(), "global", "", "legacy_user_config", "", " fs ", false));
  EXPECT_FALSE(store.IsEnabled(ws2_, Decl("fs", "legacy_user_config")).value());
  // A blank server changes nothing.
  ASSERT_FALSE(store.SetEnabled(base::Background(), "global", "", "user_config", "", "  ", true));

  const std::string w1 = mcplaunch::WorkspaceFingerprint(ws1_);
  // The full text fixes the key order, the indentation, the final newline and the omission of
  // blank fields. The entries stand in the order of the updates, and there are four of them, so
  // the call with the blank server left no trace.
  EXPECT_EQ(Read(path_),
            "{\n"
            "  \"version\": 1,\n"
            "  \"overrides\": [\n"
            "    {\n"
            "      \"scope\": \"workspace\",\n"
            "      \"workspace\": \"" +
                w1 +
                "\",\n"
                "      \"source\": \"project_mcp_json\",\n"
                "      \"server\": \"p\",\n"
                "      \"enabled\": true\n"
                "    },\n"
                "    {\n"
                "      \"scope\": \"global\",\n"
                "      \"source\": \"user_config\",\n"
                "      \"server\": \"u\",\n"
                "      \"enabled\": false\n"
                "    },\n"
                "    {\n"
                "      \"scope\": \"global\",\n"
                "      \"source\": \"plugin_package\",\n"
                "      \"owner\": \"plugin_package\",\n"
                "      \"server\": \"pkg\",\n"
                "      \"enabled\": false\n"
                "    },\n"
                "    {\n"
                "      \"scope\": \"global\",\n"
                "      \"source\": \"legacy_user_config\",\n"
                "      \"server\": \"fs\",\n"
                "      \"enabled\": false\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // Masks out the other mode bits and expects owner read and write only, the 0600 passed by
  // saveLocked.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The lock file stays behind after the update has let go of it, so its presence does not mean
  // that it is held.
  EXPECT_TRUE(fs::exists(home_ + "/.mcp-activation.lock"));

  // Replacing keeps the position; clearing removes the key only.
  ASSERT_FALSE(store.SetServerEnabled(base::Background(), ws1_, Decl("u", "user_config"), true));
  ASSERT_FALSE(store.ClearServer(base::Background(), ws1_, proj));
  auto file = store.Load().value();
  // Four entries less the cleared "p" leave three. "u" was second and is now first, with its flag
  // changed in place rather than appended at the end.
  ASSERT_EQ(file.Overrides.size(), 3u);
  EXPECT_EQ(file.Overrides[0].Server, "u");
  EXPECT_TRUE(file.Overrides[0].Enabled);
  EXPECT_EQ(store.Lookup("global", "", "user_config", "", "u").value(), std::optional<bool>(true));
  // The same server name under another source is another key, so the lookup finds nothing.
  EXPECT_EQ(store.Lookup("global", "", "project_config", "", "u").value(), std::nullopt);

  // Removing the last override writes an empty list.
  for (const char* s : {"u", "pkg"}) {
    ASSERT_FALSE(
        store.ClearServer(base::Background(), ws1_,
                          Decl(s, s == std::string("u") ? "user_config" : "plugin_package")));
  }
  // The list held one entry before this call, so the result is an empty array. The next test shows
  // that clearing an already empty list gives null.
  ASSERT_FALSE(store.Clear(base::Background(), "global", "", "legacy_user_config", "", "fs"));
  EXPECT_EQ(Read(path_), "{\n  \"version\": 1,\n  \"overrides\": []\n}\n");
}

TEST_F(MCPActivationTest, ClearWithNothingStoredWritesNull) {
  MCPActivationStore store(path_);
  ASSERT_FALSE(store.Clear(base::Background(), "global", "", "user_config", "", "x"));
  EXPECT_EQ(Read(path_), "{\n  \"version\": 1,\n  \"overrides\": null\n}\n");
  // A stored empty array loads as an empty list, just as a missing file does, so the second Clear
  // turns [] into null.
  Write(path_, R"({"version": 1, "overrides": []})");
  ASSERT_FALSE(store.Clear(base::Background(), "global", "", "user_config", "", "x"));
  EXPECT_EQ(Read(path_), "{\n  \"version\": 1,\n  \"overrides\": null\n}\n");
}

// Follows odd but valid input through decoding and compaction. The scope "Workspace" is not an
// exact match, so b becomes global and loses its workspace; the blank and null entries vanish; " a
// " has the same key as the first entry and replaces it, which leaves a (on) and then b (on).
TEST_F(MCPActivationTest, HandEditedFile) {
  Write(path_, R"({"VERSION": 7, "extra": true, "overrides": [
    {"scope": "global", "server": "a", "enabled": false, "note": 1},
    {"scope": "Workspace", "workspace": "w", "server": "b", "enabled": true},
    {"scope": "global", "server": "  ", "enabled": true},
    null,
    {"scope": "global", "server": " a ", "enabled": true}]})");
  MCPActivationStore store(path_);
  auto file = store.Load().value();
  // The key is spelled "VERSION" in the file, so this also shows that the field is found
  // regardless of letter case.
  EXPECT_EQ(file.Version, 7);
  ASSERT_EQ(file.Overrides.size(), 2u);
  EXPECT_EQ(file.Overrides[0], (MCPActivationOverride{"global", "", "", "", "a", true}));
  EXPECT_EQ(file.Overrides[1], (MCPActivationOverride{"global", "", "", "", "b", true}));

  ASSERT_FALSE(store.SetEnabled(base::Background(), "global", "", "", "", "c", false));
  // An update rewrites everything from the decoded structs: the version goes from 7 to 1, and the
  // unknown "extra" and "note" fields are gone.
  EXPECT_EQ(Read(path_),
            "{\n  \"version\": 1,\n  \"overrides\": [\n"
            "    {\n      \"scope\": \"global\",\n      \"server\": \"a\",\n      \"enabled\": "
            "true\n    },\n"
            "    {\n      \"scope\": \"global\",\n      \"server\": \"b\",\n      \"enabled\": "
            "true\n    },\n"
            "    {\n      \"scope\": \"global\",\n      \"server\": \"c\",\n      \"enabled\": "
            "false\n    }\n"
            "  ]\n}\n");

  // A corrupt file fails every read and update and is left as it is; callers fall back.
  const std::string corrupt = R"({"overrides": [{"server": 5}]})";
  Write(path_, corrupt);
  // The number 5 stands where a server name is expected. One bad field fails the whole file, so
  // even the lookup of an unrelated server returns the error.
  EXPECT_THAT(store.IsEnabled(ws1_, Decl("a", "user_config")).error().Message(),
              HasSubstr("cannot unmarshal number"));
  EXPECT_FALSE(store.Load().has_value());
  EXPECT_TRUE(
      static_cast<bool>(store.SetEnabled(base::Background(), "global", "", "", "", "a", true)));
  // The update failed while loading, before anything was written, so the user's text is still
  // there to be repaired.
  EXPECT_EQ(Read(path_), corrupt);
}

// While another holder keeps the lock file for more than 5 seconds an update fails with the
// lock's time-out; reads go on from the file.
TEST_F(MCPActivationTest, UpdateLockTimesOut) {
  // The lock's 5 seconds are counted on this clock, so the test controls when they run out and
  // need not wait for them in real time.
  base::FakeClock clock;
  MCPActivationStore store(path_, clock);
  // Succeeds without the clock being advanced because the lock is free. It also creates the home
  // folder in which the lock file is taken next, and stores the "off" that later reads expect.
  ASSERT_FALSE(store.SetEnabled(base::Background(), "global", "", "user_config", "", "a", false));
  const std::string before = Read(path_);
  auto held = filelock::tryLockFile(home_ + "/.mcp-activation.lock");
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  // The update blocks until the fake clock moves, so it runs on another thread while this one
  // drives the clock.
  auto fut = std::async(std::launch::async, [&] {
    return store.SetEnabled(base::Background(), "global", "", "user_config", "", "a", true);
  });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (fut.wait_for(5ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    // Time moves only while something is waiting on the clock, one second per step, so about five
    // steps reach the deadline. The 30 seconds of real time end the loop if the update never
    // returns.
    if (clock.Waiters() > 0) clock.Advance(1s);
  }
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  base::Error err = fut.get();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("acquire file lock"));
  EXPECT_EQ(Read(path_), before);
  // The read succeeds while the lock file is still held, and it returns the old value because the
  // failed update saved nothing.
  EXPECT_FALSE(store.IsEnabled(ws1_, Decl("a", "user_config")).value());
  // The caller's context bounds the wait too.
  auto [ended, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the error is Canceled and not the time-out; nothing advances the
  // clock in this part.
  cancel();
  EXPECT_TRUE(base::Is(store.SetEnabled(ended, "global", "", "user_config", "", "a", true),
                       base::Canceled));
  held->Release();
  // Works as soon as the lock is released, so the two failed updates left neither the mutex nor
  // the lock file held.
  ASSERT_FALSE(store.SetEnabled(base::Background(), "global", "", "user_config", "", "a", true));
  EXPECT_TRUE(store.IsEnabled(ws1_, Decl("a", "user_config")).value());
}

// A second process of ConcurrentProcessesKeepEveryChange: stores overrides p<n>-<i> in the
// activation file given.
constexpr int kConcurrentEdits = 12;
// Exits with 2 for a wrong argument count, 1 if an edit failed and 0 otherwise, which lets the
// parent judge the run by the exit code alone.
KESTOVAN_TEST_CHILD(store_activation) {
  if (args.size() != 2) return 2;
  MCPActivationStore store(args[0]);
  int failures = 0;
  for (int i = 0; i < kConcurrentEdits; ++i) {
    // The process number and the index make each name unique: process 1 at index 3 stores "p1-3".
    // No edit replaces another, so the final count shows whether one was lost.
    const std::string server = "p" + args[1] + "-" + std::to_string(i);
    failures += static_cast<bool>(
        store.SetEnabled(base::Background(), "global", "", "user_config", "", server, i % 2 == 0));
  }
  return failures == 0 ? 0 : 1;
}

// Two processes each store several overrides under the lock file; none is lost.
TEST_F(MCPActivationTest, ConcurrentProcessesKeepEveryChange) {
  constexpr int kEdits = kConcurrentEdits;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Both children are started before either is waited for, so that their edits can overlap.
    children.push_back(testsupport::SpawnChild("store_activation", {path_, std::to_string(p)}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  auto file = MCPActivationStore(path_).Load().value();
  // Two processes with 12 edits each must leave 24 entries. If one process saved a list it had
  // read before the other's save, the count would be lower.
  EXPECT_EQ(file.Overrides.size(), 2u * kEdits);
}

}  // namespace
}  // namespace kestovan::config
