/*
 * Exercises plugin sources, installs and removals end to end, with real git clones, real folders
 * and the state file in a test home. Install tests follow one path: write or commit a package,
 * plan it into an action, apply that action, then compare the "plugins" folder with the record in
 * the state. A source may change between planning and applying, so the order of those steps is
 * part of what is tested. Failure cases check the error kind and part of its message, and often
 * also that no clone, staging folder or backup stays behind. The helpers at the top write package
 * trees, plan local folders, look up records and tell whether a process has ended.
 */
#include "installsource/packages.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "installsource/errors.h"
#include "installsource/git.h"
#include "installsource/marketplace.h"
#include "installsource/pluginrepo_testing.h"
#include "paths/paths.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;
using pkgrepotest::NativePackage;
using pkgrepotest::PluginRepoFixture;
using pkgrepotest::ReadText;
using pkgrepotest::WriteText;

// Keys are paths relative to dir. Files already in dir that the map does not name stay there, so a
// test that changes a package's version removes the folder first.
void writePackageFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) WriteText(dir + "/" + rel, text);
}

// Plans a local folder as an install action. A planning error is reported with EXPECT because the
// ASSERT macros return without a value and cannot be used in a function that returns an action.
action localPackageAction(const installSourceTool& t, const std::string& folder,
                          const request& req = {}) {
  pluginActionPlan plan = localPluginPackageAction(t, folder, req);
  EXPECT_FALSE(plan.err) << plan.err.Message();
  return plan.act;
}

// A state that cannot be loaded and a name without a record both give nullopt. Callers that
// dereference the result directly depend on an earlier install having succeeded.
std::optional<pluginpkg::InstalledPlugin> recordOf(const std::string& home, std::string_view name) {
  auto state = pluginpkg::LoadState(home);
  if (!state) return std::nullopt;
  for (const auto& p : state->Plugins) {
    if (p.Name == name) return p;
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and just asks whether the pid can be signalled. A killed process keeps
// its pid until it is reaped, so the state letter in /proc has to be read as well.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for its reaper has ended too.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the end. In "4711 (sleep) Z 1" the last ")" is at index 11 and the state
  // letter at 13, which is close + 2.
  const size_t close = stat.rfind(')');
  // Text that is empty or cut short gives false, and the polling caller simply asks again.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Sends a clone through a helper that hangs, cancels it once the helper is running, and then
// checks three things: the call returns early, the helper process is gone, and git ran without
// prompts or a usable stdin.
TEST(PluginGit, RunsWithoutPromptsAndCancellationEndsItsTransportHelper) {
  PluginRepoFixture fx;
  // A transport helper "slow" that records what git gave it and then hangs.
  const std::string bin = fx.path("bin");
  // Git handles an address of the form "slow::..." by running a program called git-remote-slow
  // from PATH, so the file name must match the transport name.
  const std::string helper = bin + "/git-remote-slow";
  // Field 4 of a stat file is the parent pid, so reading it from the script's own parent gives the
  // clone process, whose stdin is then recorded. The pid is written under a temporary name and
  // renamed, so a visible "pid" file is complete. The final exec keeps the shell's pid, which
  // makes the recorded pid that of the sleeping process.
  WriteText(helper,
            "#!/bin/sh\n"
            "echo \"$GIT_TERMINAL_PROMPT\" > \"$(dirname \"$0\")/prompt\"\n"
            // Started by "git remote-slow", which the clone started.
            "clone=$(awk '{print $4}' /proc/$PPID/stat)\n"
            "readlink /proc/$clone/fd/0 > \"$(dirname \"$0\")/stdin\"\n"
            "echo $$ > \"$(dirname \"$0\")/pid.tmp\" && mv \"$(dirname \"$0\")/pid.tmp\" "
            "\"$(dirname \"$0\")/pid\"\n"
            "exec sleep 60\n");
  fs::permissions(helper, fs::perms::owner_all);
  // The helper's folder goes in front and the old PATH stays, because git, awk and sleep still
  // have to be found.
  base::env::Set("PATH", bin + ":" + base::env::Get("PATH"));
  base::env::Set("GIT_CONFIG_VALUE_0", "https://github.com/slow/");
  base::env::Set("GIT_CONFIG_KEY_0", "url.slow::x/.insteadOf");
  // Set to 1 on purpose: the "0" the helper records below can then come only from the clone's own
  // environment, not from an inherited value.
  base::env::Set("GIT_TERMINAL_PROMPT", "1");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits up to 1000 times 10 ms, about 10 seconds, for the helper's pid file and then cancels
  // either way, so a helper that did not start cannot block the test for good.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !fs::exists(bin + "/pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto prepared = preparePluginSource(fx.tool(), ctx, "https://github.com/slow/r", "copy");
  // Joined before the first ASSERT, since a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(base::Is(prepared.error(), errSourceUnreadable)) << prepared.error().Message();
  // The limit lies between the canceller's longest wait of about 10 seconds and the helper's 60
  // second sleep, so a clone that sat out the sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Shows that the helper really ran and was not just skipped by the fallback cancel; the pid
  // parsed next depends on this file.
  ASSERT_TRUE(fs::exists(bin + "/pid"));
  const pid_t pid = std::stoi(ReadText(bin + "/pid"));
  bool gone = false;
  // The helper's end may become visible a little after the call returns, so it gets up to 500
  // times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !(gone = processGone(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "transport helper " << pid << " outlived the cancelled clone";
  EXPECT_EQ(ReadText(bin + "/prompt"), "0\n");
  EXPECT_EQ(ReadText(bin + "/stdin"), "/dev/null\n");
  EXPECT_EQ(fx.ClonesLeft(), 0);
}

// Covers both spellings of a repository address, a local folder, and the refusals. The counted
// clones show who has to remove the temporary folder in each outcome.
TEST(PluginSource, ClonesNarrowsAndCleansUp) {
  PluginRepoFixture fx;
  const std::string head =
      fx.Commit("o", "r", pkgrepotest::UnderFolder("pkgs/one", NativePackage("one", "1", {"a"})));
  const base::Context ctx = base::Background();

  for (const std::string source :
       {"https://github.com/o/r/tree/main/pkgs/one", "git:github.com/o/r/tree/main/pkgs/one"}) {
    auto prepared = pluginSource(fx.tool(), ctx, source, "copy");
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_TRUE(prepared->root.ends_with("/pkgs/one")) << prepared->root;
    EXPECT_TRUE(fs::exists(prepared->root + "/kestovan-plugin.json"));
    EXPECT_EQ(prepared->commit, head);
    // On success the clone belongs to the caller and stays until cleanup is called.
    EXPECT_EQ(fx.ClonesLeft(), 1);
    prepared->cleanup();
    EXPECT_EQ(fx.ClonesLeft(), 0);
  }

  // A local folder is resolved against the workspace; nothing to clean up, no check it exists.
  auto local = pluginSource(fx.tool(), ctx, " pkg ", "link");
  ASSERT_TRUE(local);
  // The blanks around " pkg " are dropped before the path is joined to the tool's root. Link mode
  // is accepted here because the source is a local folder.
  EXPECT_EQ(local->root, fx.tool().root + "/pkg");
  EXPECT_EQ(local->commit, "");

  // The kind points at one of the shared error values and is matched with base::Is; the text needs
  // to be just a part of the message.
  struct Failure {
    std::string source, mode;
    const base::Error* kind;
    std::string text;
  };
  const Failure failures[] = {
      {"https://example.test/o/r", "copy", &errKindMismatch,
       "plugin URL \"https://example.test/o/r\" is not a GitHub repository"},
      {"https://github.com/o/missing", "copy", &errSourceUnreadable,
       "git clone failed: exit status"},
      {"https://github.com/o/r/tree/main/pkgs/none", "copy", &errSourceUnreadable,
       "plugin repository path \"pkgs/none\" is not readable"},
      // A link into a temporary clone would dangle once the clone goes.
      {"https://github.com/o/r", "link", &errKindMismatch, "link mode needs a local plugin folder"},
      {"git:github.com/o/r", "link", &errKindMismatch, "link mode needs a local plugin folder"},
  };
  for (const Failure& f : failures) {
    auto got = pluginSource(fx.tool(), ctx, f.source, f.mode);
    ASSERT_FALSE(got) << f.source;
    EXPECT_TRUE(base::Is(got.error(), *f.kind)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(f.text), std::string::npos) << got.error().Message();
    // A failed call hands back no cleanup, so it must remove its clone itself. The "pkgs/none"
    // case matters most: that repository can be cloned, and the failure comes afterwards, while
    // narrowing.
    EXPECT_EQ(fx.ClonesLeft(), 0) << f.source;
  }
}

// Checks that containment is decided on the resolved folder, not on how the sub-path is spelled.
// One link leads out of the clone and another stays within it.
TEST(PluginSource, SubPathMustStayInsideTheClone) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  fs::create_directories(dir / "in/deeper");
  fs::create_symlink(outside.path(), dir / "out");
  fs::create_symlink(dir / "in", dir / "alias");
  // A null kind marks a case that must succeed, and want is then the exact folder; otherwise want
  // is a part of the error text.
  struct Case {
    std::string sub;
    std::string want;  // the folder, or a part of the error
    const base::Error* kind;
  };
  // "alias" yields the folder "in" it points to, while "out" looks harmless but resolves into the
  // other temporary folder and is refused. The message quotes the sub-path with escapes, so the
  // single backslash in the input appears doubled in the expected text.
  const Case cases[] = {
      {"", dir.path(), nullptr},
      {"in/deeper", dir / "in/deeper", nullptr},
      {"alias", dir / "in", nullptr},
      {"in\\deeper", "plugin repository path \"in\\\\deeper\" is not a safe relative path",
       &errKindMismatch},
      {"../x", "plugin repository path \"../x\" escapes the cloned repository", &errKindMismatch},
      {"/etc", "plugin repository path \"/etc\" escapes the cloned repository", &errKindMismatch},
      {"out", "plugin repository path \"out\" escapes the cloned repository", &errKindMismatch},
      {"missing", "plugin repository path \"missing\" is not readable: ", &errSourceUnreadable},
  };
  for (const Case& c : cases) {
    auto got = pluginRootFromClone(dir.path(), c.sub);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << c.sub << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.sub;
    EXPECT_TRUE(base::Is(got.error(), *c.kind)) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

// Follows one repository package through plan, pinned install, refused commit, replacement and
// removal. Each stage starts from what the previous one left in the home folder, so their order
// matters.
TEST(PluginInstall, RepositoryInstallIsPinnedReplacedAndRemoved) {
  PluginRepoFixture fx;
  const std::string approved = fx.Commit("o", "r", NativePackage("demo", "1.0", {"a"}));
  const base::Context ctx = base::Background();
  request req;
  req.Source = "https://github.com/o/r";
  pluginActionsPlan plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(fx.ClonesLeft(), 0);
  // Kept as a separate copy because applying fills in fields of the action it is given, and the
  // refused-commit case below starts again from the planned values.
  action planned = plan.actions[0];
  EXPECT_EQ(planned.Commit, approved);
  EXPECT_EQ(planned.Source, "https://github.com/o/r");

  // The repository moves on between planning and applying.
  fx.Commit("o", "r", NativePackage("demo", "2.0", {"a", "b"}));
  action a = planned;
  req.Apply = true;
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, a, req));
  EXPECT_EQ(fx.ClonesLeft(), 0);
  EXPECT_EQ(a.Target, fx.home() + "/plugins/demo");
  // The branch head now holds 2.0 with skills a and b. Getting 1.0 with one skill shows that the
  // approved commit was installed, not the head that a fresh clone starts on.
  EXPECT_EQ(a.Version, "1.0");
  EXPECT_EQ(a.SkillCount, 1);
  EXPECT_FALSE(fs::exists(a.Target + "/skills/b"));
  EXPECT_FALSE(fs::exists(a.Target + "/.git"));
  auto record = recordOf(fx.home(), "demo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Commit, approved);
  // A copied package is recorded relative to the home folder, whereas a linked one is recorded
  // with its source folder.
  EXPECT_EQ(record->Root, "plugins/demo");
  EXPECT_EQ(record->Source, "https://github.com/o/r");
  EXPECT_EQ(record->Version, "1.0");
  EXPECT_EQ(record->ManifestKind, "kestovan");
  EXPECT_TRUE(record->Enabled);

  // A commit the repository cannot give back fails as a changed source.
  action unknown = planned;
  // Has the length and digits of a commit id but names nothing in this repository.
  unknown.Commit = std::string(40, 'a');
  // Replace is set so that the install already at the target cannot be the reason for the refusal.
  req.Replace = true;
  base::Error err = applyInstallPluginPackage(fx.tool(), ctx, unknown, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errHostDenied)) << err.Message();
  EXPECT_NE(err.Message().find("plugin source changed since the approved plan (approved commit " +
                               std::string(40, 'a') + ", found "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(fx.ClonesLeft(), 0);
  // The refusal leaves the earlier record as it was.
  EXPECT_EQ(recordOf(fx.home(), "demo")->Commit, approved);

  // A new plan takes the new head; reinstalling with replace swaps it in.
  req.Apply = false;
  plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_NE(plan.actions[0].Commit, approved);
  req.Apply = true;
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, plan.actions[0], req));
  EXPECT_TRUE(fs::exists(fx.home() + "/plugins/demo/skills/b/SKILL.md"));
  EXPECT_EQ(recordOf(fx.home(), "demo")->Commit, plan.actions[0].Commit);
  // A single entry means that neither the staging folder nor the backup of 1.0 remains.
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"demo"});

  // Removal takes the record and the copy.
  action remove;
  remove.Name = "demo";
  ASSERT_FALSE(applyRemovePluginPackage(fx.tool(), remove, req));
  EXPECT_FALSE(recordOf(fx.home(), "demo"));
  EXPECT_TRUE(fx.PluginsFolder().empty());
  EXPECT_EQ(fx.ClonesLeft(), 0);
}

// Walks one target through a first install, a refused reinstall, a replacement whose record fails,
// and one that succeeds. The source folder holds version 2 from the second step on.
TEST(PluginInstall, ReplaceSwapsTheCopyAndAFailedRecordPutsThePreviousOneBack) {
  PluginRepoFixture fx;
  const std::string src = fx.path("ws/demo");
  writePackageFiles(src, NativePackage("demo", "1.0", {"a"}));
  const base::Context ctx = base::Background();
  request req;
  action first = localPackageAction(fx.tool(), src);
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, first, req));
  const std::string target = fx.home() + "/plugins/demo";
  EXPECT_EQ(ReadText(target + "/kestovan-plugin.json"), ReadText(src + "/kestovan-plugin.json"));
  // A local folder has no clone to take a commit from, so the record's commit stays empty.
  EXPECT_TRUE(recordOf(fx.home(), "demo")->Commit.empty());

  // Version 2 of the source.
  fs::remove_all(src);
  writePackageFiles(src, NativePackage("demo", "2.0", {"a", "b"}));

  // Without replace the install is refused and left alone.
  action again = localPackageAction(fx.tool(), src);
  base::Error err = applyInstallPluginPackage(fx.tool(), ctx, again, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errTargetExists));
  EXPECT_EQ(err.Message(),
            "install_source: target already exists: plugin package already exists "
            "at " +
                target + "; retry with replace=true to update it");
  EXPECT_FALSE(fs::exists(target + "/skills/b"));

  // The record cannot be written: the new files go and the previous install comes back.
  const std::string state = fx.home() + "/plugin-packages.json";
  const std::string good_state = ReadText(state);
  WriteText(state, "{not json");
  req.Replace = true;
  // Planning still succeeds with the unreadable state file, so the failure checked next comes from
  // applying.
  action broken = localPackageAction(fx.tool(), src);
  err = applyInstallPluginPackage(fx.tool(), ctx, broken, req);
  ASSERT_TRUE(err);
  // Both versions contain skill a; the absence of skill b is what tells the restored version 1
  // from version 2.
  EXPECT_TRUE(fs::exists(target + "/skills/a/SKILL.md"));
  EXPECT_FALSE(fs::exists(target + "/skills/b"));
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"demo"});
  // The failed attempt must not overwrite a state file it could not read.
  EXPECT_EQ(ReadText(state), "{not json");

  // Same for a first install: nothing stays behind without a record.
  writePackageFiles(fx.path("ws/other"), NativePackage("other", "1", {"x"}));
  action other = localPackageAction(fx.tool(), fx.path("ws/other"));
  // Replace is still set, but no previous install exists here, so undoing the swap has nothing to
  // put back and just removes the new files.
  ASSERT_TRUE(applyInstallPluginPackage(fx.tool(), ctx, other, req));
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"demo"});

  // With the state readable again, replace swaps version 2 in and drops the backup.
  WriteText(state, good_state);
  action replace = localPackageAction(fx.tool(), src);
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, replace, req));
  EXPECT_TRUE(fs::exists(target + "/skills/b/SKILL.md"));
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"demo"});
  EXPECT_EQ(recordOf(fx.home(), "demo")->Version, "2.0");
  EXPECT_EQ(replace.SkillCount, 2);
}

// Uses a package whose skills folder is a link to a folder outside it. Copy mode must refuse it
// because the copy offers less than was planned; link mode works because the package stays where
// it is.
TEST(PluginInstall, CopyVerificationRefusesWhatLinksHideAndLinkModeInstallsIt) {
  PluginRepoFixture fx;
  const std::string src = fx.path("ws/linked");
  WriteText(src + "/kestovan-plugin.json", "{\"name\": \"linked\", \"skills\": [\"skills\"]}\n");
  WriteText(fx.path("ws/real-skills/a/SKILL.md"), pkgrepotest::SkillFile("a"));
  fs::create_symlink(fx.path("ws/real-skills"), src + "/skills");
  const base::Context ctx = base::Background();
  request req;

  action copy = localPackageAction(fx.tool(), src);
  // Planning follows the link and counts one skill. The copy resolves to none, so 1/0/0/0/0
  // against 0/0/0/0/0 is the difference that verification reports.
  ASSERT_EQ(copy.SkillCount, 1);
  base::Error err = applyInstallPluginPackage(fx.tool(), ctx, copy, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errManifestInvalid)) << err.Message();
  EXPECT_NE(err.Message().find("installed copy resolves to 0 skills / 0 agents / 0 commands / 0 "
                               "hooks / 0 MCP servers but the approved plan counted 1/0/0/0/0"),
            std::string::npos)
      << err.Message();
  // Verification comes before the copy takes its place at the target, so a refusal leaves neither
  // a folder nor a record.
  EXPECT_TRUE(fx.PluginsFolder().empty());
  EXPECT_FALSE(recordOf(fx.home(), "linked"));

  req.Mode = "link";
  action link = localPackageAction(fx.tool(), src, req);
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, link, req));
  const std::string target = fx.home() + "/plugins/linked";
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(fs::read_symlink(target).string(), src);
  // The recorded root is the source folder, which lies outside "plugins". That is why the removal
  // below leaves both the link and the folder alone.
  EXPECT_EQ(recordOf(fx.home(), "linked")->Root, src);

  // Removing a linked package drops its record and leaves the link and the folder.
  action remove;
  remove.Name = "linked";
  ASSERT_FALSE(applyRemovePluginPackage(fx.tool(), remove, req));
  EXPECT_FALSE(recordOf(fx.home(), "linked"));
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(fs::exists(src + "/kestovan-plugin.json"));

  // A folder outside the workspace and the home folder is not linked.
  testsupport::TempDir elsewhere;
  writePackageFiles(elsewhere.path(), NativePackage("far", "1", {"a"}));
  // Planning accepts the folder; the check against the workspace and home folders happens when the
  // action is applied.
  action far = localPackageAction(fx.tool(), elsewhere.path(), req);
  err = applyInstallPluginPackage(fx.tool(), ctx, far, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errLinkEscapesRoots));
  EXPECT_EQ(err.Message(), "install_source: link target escapes skill roots: plugin source " +
                               elsewhere.path() + " is outside " + fx.tool().root + " and " +
                               fx.tool().home);
}

// Changes one input at a time in an otherwise valid install and expects an error with "plugins"
// still empty at the end.
TEST(PluginInstall, RefusalsBeforeAnythingIsWritten) {
  PluginRepoFixture fx;
  const std::string src = fx.path("ws/demo");
  writePackageFiles(src, NativePackage("demo", "1", {"a"}));
  const base::Context ctx = base::Background();
  const action planned = localPackageAction(fx.tool(), src);

  // The change function edits fresh copies of the tool, action and request, so one case cannot
  // affect the next.
  struct Case {
    std::string label;
    std::function<void(installSourceTool&, action&, request&)> change;
    const base::Error* kind;
    std::string text;
  };
  // In the "renamed" case the request carries no name, so the action's name must equal the one in
  // the manifest. In "prepared link" a prepared root is enough for link mode to be refused, even
  // though the action was planned from a local folder.
  const Case cases[] = {
      {"no home", [](installSourceTool& t, action&, request&) { t.kestovanHome.clear(); },
       &errSourceUnreadable, "plugin install requires a Kestovan home directory"},
      {"bad name", [](installSourceTool&, action& a, request&) { a.Name = "../x"; },
       &errManifestInvalid, "invalid plugin name \"../x\""},
      {"renamed", [](installSourceTool&, action& a, request&) { a.Name = "renamed"; },
       &errManifestInvalid, "planned plugin name \"renamed\" but source now reports \"demo\""},
      {"prepared link",
       [](installSourceTool&, action& a, request&) {
         a.Mode = "link";
         a.preparedRoot = "/tmp/somewhere";
       },
       &errKindMismatch, "link mode needs a local plugin folder"},
  };
  for (const Case& c : cases) {
    installSourceTool t = fx.tool();
    action a = planned;
    request req;
    c.change(t, a, req);
    base::Error err = applyInstallPluginPackage(t, ctx, a, req);
    ASSERT_TRUE(err) << c.label;
    EXPECT_TRUE(base::Is(err, *c.kind)) << c.label << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(fx.PluginsFolder().empty());

  // An explicit name in the request installs the package under another name.
  action renamed = planned;
  renamed.Name = "renamed";
  request named;
  // The same mismatch that failed above is accepted now because the request itself asks for this
  // name.
  named.Name = "renamed";
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, renamed, named));
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"renamed"});
}

// Tries the same install twice, first while the lock is held elsewhere and then after its release,
// so the lock is the one thing that differs.
TEST(PluginInstall, PluginsFolderChangesOnlyUnderTheStateLock) {
  PluginRepoFixture fx;
  const std::string src = fx.path("ws/demo");
  writePackageFiles(src, NativePackage("demo", "1", {"a"}));
  action a = localPackageAction(fx.tool(), src);
  {
    // Another editor (here: this test) holds the lock; the install waits and gives up with its
    // context, leaving "plugins" untouched.
    auto held = pluginpkg::LockState(base::Background(), fx.home());
    ASSERT_TRUE(held) << held.error().Message();
    // This thread holds the lock and also runs the install, so without a deadline the install
    // would wait for a release that cannot come.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    base::Error err = applyInstallPluginPackage(fx.tool(), ctx, a, {});
    cancel();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("lock plugin state"), std::string::npos) << err.Message();
    EXPECT_TRUE(fx.PluginsFolder().empty());
  }
  // The lock ended with the block above. The action from the failed attempt can be applied again
  // unchanged.
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), base::Background(), a, {}));
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"demo"});
}

// Removes a copied package that runs MCP servers, repeats the removal without a record, and then
// removes a record that points outside "plugins".
TEST(PluginRemove, DropsTheRecordDisconnectsServersAndDeletesOnlyInsidePlugins) {
  PluginRepoFixture fx;
  const std::string src = fx.path("ws/demo");
  auto files = NativePackage("demo", "1", {"a"});
  // The servers are listed as zeta, then alpha, so the alpha, zeta order expected at disconnect
  // cannot simply be the manifest's order.
  files["kestovan-plugin.json"] =
      "{\"name\": \"demo\", \"skills\": [\"skills\"], \"mcpServers\": {\"zeta\": {\"command\": "
      "\"z\"}, \"alpha\": {\"command\": \"a\"}}}\n";
  writePackageFiles(src, files);
  const base::Context ctx = base::Background();
  action a = localPackageAction(fx.tool(), src);
  EXPECT_EQ(a.RiskLevel, "high");
  ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, a, {}));
  // The tool count holds the number of MCP servers, two here.
  EXPECT_EQ(a.ToolCount, 2);

  std::vector<std::string> disconnected;
  installSourceTool t = fx.tool();
  // Returns false, and the removal must still succeed. The names are copied into strings because a
  // string_view does not own its text.
  t.onDisconnect = [&](std::string_view name) {
    disconnected.emplace_back(name);
    return false;
  };
  action remove;
  remove.Name = "demo";
  // Removal does not depend on the call's context.
  ASSERT_FALSE(applyRemovePluginPackage(t, remove, {}));
  EXPECT_EQ(disconnected, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_FALSE(recordOf(fx.home(), "demo"));
  EXPECT_TRUE(fx.PluginsFolder().empty());
  // Removal deletes the installed copy, not the folder it was copied from.
  EXPECT_TRUE(fs::exists(src));

  // No record: nothing happens.
  ASSERT_FALSE(applyRemovePluginPackage(t, remove, {}));

  // A record whose root lies outside "plugins" deletes nothing on disk.
  ASSERT_FALSE(pluginpkg::Upsert(ctx, fx.home(), {.Name = "demo", .Root = src, .Enabled = true}));
  // The record was written directly, without an install, so its root is the source folder. The
  // record must go while the files it points to stay.
  ASSERT_FALSE(applyRemovePluginPackage(t, remove, {}));
  EXPECT_FALSE(recordOf(fx.home(), "demo"));
  EXPECT_TRUE(fs::exists(src + "/kestovan-plugin.json"));
}

}  // namespace
}  // namespace kestovan::installsource
