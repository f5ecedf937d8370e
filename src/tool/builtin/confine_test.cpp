/*
 * Runs path confinement against real folders and links in a temporary directory, then checks the
 * verdicts and, where a tool shows them, the exact refusal texts. The path helpers come first,
 * then write and read confinement, the session data guard, the managed file list, and finally
 * confineWrite, which combines the last three with an approver. In these tests a true base::Error
 * means refused, so EXPECT_FALSE on a check means the path is allowed. Case folding,
 * sensitive-file protection, the environment and the OS folders are shared settings; the tests
 * change them through scoped objects that put the old value back when the test ends.
 */
#include "tool/builtin/confine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "config/credentials/dotenv.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "secrets/sensitive_files.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first because std::ofstream does not create them: without that step
// the open would fail silently and the later checks would run against a missing file.
void touchFile(const std::string& path, std::string_view text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Holds the case-folding switch at a value for one scope. The old value is read in the
// initializer, before the body changes it, and the destructor also runs when a failing ASSERT
// leaves the test early, so later tests see the switch as it was.
class ScopedCaseFolding {
 public:
  explicit ScopedCaseFolding(bool on) : saved_(CaseFolding()) { SetCaseFolding(on); }
  ~ScopedCaseFolding() { SetCaseFolding(saved_); }

 private:
  bool saved_;
};

// The same save and restore for sensitive-file protection. A test may flip the setting again
// inside the scope; the destructor still goes back to the value found at construction.
class ScopedProtect {
 public:
  explicit ScopedProtect(bool on) : saved_(secrets::ProtectSensitiveFiles()) {
    secrets::SetProtectSensitiveFiles(on);
  }
  ~ScopedProtect() { secrets::SetProtectSensitiveFiles(saved_); }

 private:
  bool saved_;
};

// Folder lookups that answer from the test's own strings. The lambdas capture copies, not
// references, because callers pass temporaries that are gone before the lookups run.
paths::OSFolders confineFolders(const std::string& home, const std::string& config) {
  paths::OSFolders f;
  f.user_home_dir = [home] { return home; };
  f.user_config_dir = [config] { return config; };
  f.user_cache_dir = [home] { return home + "/.cache"; };
  return f;
}

// Checks within as a pure text comparison: none of these paths needs to exist, and passing the
// platform explicitly lets the Windows rows run on any host.
TEST(ConfineTest, WithinTable) {
  struct Case {
    Platform rules;
    std::string_view root;
    std::string_view path;
    bool want;
  };
  // The rows mark the edges of "below". "/wx/f" shares the characters of "/w" but not a whole path
  // component; "/w/..x/f" has a component that merely starts with two dots; "/w/../f" cleans to
  // "/f". Under Windows rules letter case is ignored even without the folding switch, so
  // "c:\W\sub" is below "C:\w", while "/W" and "/w/a" differ under POSIX rules.
  for (const Case& c : std::vector<Case>{
           {Platform::kPosix, "/w", "/w", true},
           {Platform::kPosix, "/w", "/w/a/b", true},
           {Platform::kPosix, "/w", "/w/..x/f", true},
           {Platform::kPosix, "/w", "/w/../f", false},
           {Platform::kPosix, "/w", "/wx/f", false},
           {Platform::kPosix, "/w", "/", false},
           {Platform::kPosix, "/", "/any/thing", true},
           {Platform::kPosix, "/w", "rel", false},
           {Platform::kPosix, "/W", "/w/a", false},
           {Platform::kWindows, "C:\\w", "C:\\w\\new\\dir\\f.txt", true},
           {Platform::kWindows, "C:\\w", "C:\\w\\..x\\f", true},
           {Platform::kWindows, "C:\\w", "C:\\w\\..\\f", false},
           {Platform::kWindows, "C:\\w", "c:\\W\\sub", true},
           {Platform::kWindows, "C:\\w", "D:\\w\\sub", false},
           {Platform::kWindows, "C:\\w", "C:\\other\\f.txt", false},
           {Platform::kWindows, "\\\\srv\\share", "\\\\SRV\\share\\x", true},
       }) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.path));
    EXPECT_EQ(within(c.root, c.path, c.rules), c.want);
  }
  // The same pair is tried with the switch on and then off. Turning it off by hand does not
  // disturb the restore, since the scope object kept the earlier value.
  ScopedCaseFolding fold(true);
  EXPECT_TRUE(withinFold("/W", "/w/a"));
  SetCaseFolding(false);
  EXPECT_FALSE(withinFold("/W", "/w/a"));
}

// Covers the three kinds of path realPath has to handle: links that exist, tails that do not exist
// yet, and links whose target is missing or circular.
TEST(ConfineTest, RealPathResolvesExistingPartAndKeepsTail) {
  testsupport::TempDir tmp;
  // The temporary folder may itself be reached through a link, so expected values are built from
  // its real path and not from the path it was given under.
  std::string real_tmp = *realPath(tmp.path());
  fs::create_directories(tmp / "ws");
  fs::create_directories(tmp / "out");
  fs::create_symlink(tmp / "out", tmp / "ws/link");
  // "ws/link" is the deepest part that exists and resolves to "out"; "new/dir/f.txt" is not on
  // disk and is joined back unchanged.
  EXPECT_EQ(*realPath(tmp / "ws/link/new/dir/f.txt"), real_tmp + "/out/new/dir/f.txt");
  // The folder "x" does not exist, yet the path resolves, because "x/.." is removed as text before
  // the disk is consulted.
  EXPECT_EQ(*realPath(tmp / "ws/./x/../link"), real_tmp + "/out");
  // Cleaned before resolving: "link/.." is lexical, not the link's parent.
  EXPECT_EQ(*realPath(tmp / "ws/link/../f"), real_tmp + "/ws/f");
  // A dangling link stands for its missing target, where a write through it would land.
  fs::create_symlink(tmp / "nowhere", tmp / "ws/dangling");
  // A missing target is handled in the middle of a path as well as at its end, as the next check
  // shows.
  EXPECT_EQ(*realPath(tmp / "ws/dangling/f"), real_tmp + "/nowhere/f");
  EXPECT_EQ(*realPath(tmp / "ws/dangling"), real_tmp + "/nowhere");
  // A relative target counts from the folder holding the link, not from the working directory:
  // "../out/later" seen from "ws" is "out/later".
  fs::create_symlink("../out/later", tmp / "ws/relative");
  EXPECT_EQ(*realPath(tmp / "ws/relative"), real_tmp + "/out/later");
  // A loop of links ends; the path then stays where the loop is.
  fs::create_symlink(tmp / "ws/loop2", tmp / "ws/loop1");
  fs::create_symlink(tmp / "ws/loop1", tmp / "ws/loop2");
  // Only success is checked here; the resulting text for a loop is deliberately left open by the
  // test.
  EXPECT_TRUE(realPath(tmp / "ws/loop1/x"));
  auto rel = realPath("relative/x");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->starts_with("/"));

  // "missing/deeper" does not exist but can still be made absolute, so it keeps its place and the
  // list stays at three entries in the given order.
  auto roots = realRoots({tmp / "ws/link", tmp / "missing/deeper", tmp / "ws"});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], real_tmp + "/out");
  EXPECT_EQ(roots[2], real_tmp + "/ws");
}

// Tests the plain write check, without managed files or the session data guard.
TEST(ConfineTest, ConfineWrites) {
  testsupport::TempDir tmp;
  std::string ws = *realPath(tmp / "ws");
  fs::create_directories(ws);
  fs::create_directories(tmp / "out");
  fs::create_symlink(tmp / "out", tmp / "ws/escape");
  std::vector<std::string> roots = {ws};

  EXPECT_FALSE(confine(roots, ws + "/new/dir/f.txt"));
  // An empty root list means no confinement, so a path outside the workspace passes.
  EXPECT_FALSE(confine({}, tmp / "out/f"));
  EXPECT_FALSE(confine(roots, ws + "/..x/f"));
  // As text this path lies inside the workspace; it is refused because "escape" is a link to
  // "out". The message quotes the path as the caller spelled it, not the resolved one, so the user
  // recognizes it.
  base::Error out = confine(roots, tmp / "ws/escape/f.txt");
  ASSERT_TRUE(out);
  EXPECT_EQ(out.Message(),
            "path \"" + (tmp / "ws/escape/f.txt") +
                "\" is outside the writable roots (writes are confined to " + ws +
                "); write inside the workspace or a configured allow_write root, or widen "
                "[sandbox] workspace_root / allow_write in kestovan.toml");
  // A root that is missing on disk stays in the list and is named in the refusal, joined with a
  // comma. The path itself cleans to a sibling of the workspace.
  base::Error two = confine({ws, "/nonexistent-root"}, ws + "/../f");
  ASSERT_TRUE(two);
  EXPECT_NE(two.Message().find("(writes are confined to " + ws + ", /nonexistent-root)"),
            std::string::npos);
}

// The home folder is redirected, so the ".ssh" checks do not depend on the account that runs the
// tests.
TEST(ConfineTest, SensitiveNamesAndHomeSsh) {
  testsupport::TempDir tmp;
  paths::ScopedOSFolders folders(confineFolders(tmp / "home", tmp / "home/.config"));
  // The files need not exist: the verdict comes from the name alone, and ".ENV" or "id_rsa.PEM"
  // show that letter case does not matter.
  for (std::string_view p : {"/w/.ENV", "/w/id_rsa.PEM", "/w/x.key", "/w/c.p12", "/w/c.PFX",
                             "/w/.netrc", "/w/.git-credentials"}) {
    EXPECT_TRUE(sensitiveReadPath(p)) << p;
  }
  EXPECT_TRUE(sensitiveReadPath(tmp / "home/.ssh/config"));
  EXPECT_TRUE(sensitiveReadPath(tmp / "home/.ssh"));
  // Near misses that must stay readable. "pem" has no dot and so is no extension, and ".env.local"
  // and ".envrc" are not the exact name ".env".
  for (std::string_view p : {"/w/.env.local", "/w/key.txt", "/w/pem", "/w/.envrc"}) {
    EXPECT_FALSE(sensitiveReadPath(p)) << p;
  }
  // ".sshx" shares only leading characters with ".ssh", which is not enough to be below it.
  EXPECT_FALSE(sensitiveReadPath(tmp / "home/.sshx/f"));
}

// Separates the three grounds for refusing a read: a forbidden root, the program's own credentials
// files, and sensitive names, of which only the last depends on the protection setting.
TEST(ConfineTest, ConfineRead) {
  testsupport::TempDir tmp;
  std::string root = *realPath(tmp.path());
  // The environment override points the program's own folders into the temporary directory, so the
  // credentials files it considers its own are the ones created below.
  base::env::ScopedOverride env({{"HOME", root + "/home"},
                                 {"KESTOVAN_HOME", root + "/kh"},
                                 {"KESTOVAN_STATE_HOME", root + "/state"}});
  paths::ScopedOSFolders folders(confineFolders(root + "/home", root + "/home/.config"));
  touchFile(root + "/ws/a.txt");
  touchFile(root + "/ws/.env");
  touchFile(root + "/home/.ssh/id_rsa");
  touchFile(root + "/secret/s.txt");
  touchFile(root + "/kh/.env");
  touchFile(root + "/state/credentials");
  fs::create_symlink(root + "/secret", root + "/ws/to-secret");
  fs::create_symlink(root + "/kh/.env", root + "/ws/creds-link");
  std::vector<std::string> forbid = {root + "/secret"};

  // Protection starts off so that a refusal in the first group can come only from a forbidden root
  // or an own credentials file, not from a sensitive name.
  ScopedProtect protect(false);
  EXPECT_FALSE(confineRead(forbid, root + "/ws/a.txt"));
  EXPECT_TRUE(confineRead(forbid, root + "/secret/s.txt"));
  EXPECT_TRUE(confineRead(forbid, root + "/ws/to-secret/s.txt"));
  // The forbidden root itself is refused too, not just what lies below it.
  EXPECT_TRUE(confineRead(forbid, root + "/secret"));
  EXPECT_FALSE(confineRead({}, root + "/secret/s.txt"));
  // Protection off: credentials by name and ~/.ssh stay readable...
  EXPECT_FALSE(confineRead({}, root + "/ws/.env"));
  EXPECT_FALSE(confineRead({}, root + "/home/.ssh/id_rsa"));
  // ...but never the program's own credentials files, by any spelling.
  EXPECT_TRUE(confineRead({}, root + "/kh/.env"));
  // The name "creds-link" gives nothing away; the refusal comes from resolving the link to the
  // program's ".env".
  EXPECT_TRUE(confineRead({}, root + "/ws/creds-link"));
  EXPECT_TRUE(confineRead({}, root + "/state/credentials"));
  // The name "credentials" alone is no reason to refuse: this file lies in the workspace, not in
  // the program's state folder.
  EXPECT_FALSE(confineRead({}, root + "/ws/credentials"));
  // confineRead looks only at files of these two names.
  for (const std::string& f : config::userCredentialFiles()) {
    std::string name = paths::Base(f);
    EXPECT_TRUE(name == ".env" || name == "credentials") << f;
  }

  // From here on the two sensitive files that were readable above must be refused, while the
  // ordinary text file stays readable.
  secrets::SetProtectSensitiveFiles(true);
  EXPECT_TRUE(confineRead({}, root + "/ws/.env"));
  EXPECT_TRUE(confineRead({}, root + "/home/.ssh/id_rsa"));
  EXPECT_FALSE(confineRead({}, root + "/ws/a.txt"));

  EXPECT_TRUE(skipForbidDir(forbid, root + "/ws/to-secret", true));
  // The path is below a forbidden root, but with is_dir false the answer is still false, since a
  // walk leaves the decision about files to the tool.
  EXPECT_FALSE(skipForbidDir(forbid, root + "/secret/s.txt", false));
  EXPECT_FALSE(skipForbidDir(forbid, root + "/ws", true));

  ScopedCaseFolding fold(true);
  // With folding on, the root spelled "SECRET" covers "secret", although the disk may treat them
  // as two folders.
  EXPECT_TRUE(confineRead({root + "/SECRET"}, root + "/secret/s.txt"));
}

// Gives each test its own state folder. The root is stored in its real form because the tests
// compare messages that contain the state folder's path.
class SessionDataDuvedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *realPath(tmp_.path());
    state_ = root_ + "/s";
    fs::create_directories(state_);
  }
  testsupport::TempDir tmp_;
  std::string root_;
  std::string state_;
};

// Fixes which parts of the state folder are protected and which of the two refusal texts applies.
TEST_F(SessionDataDuvedTest, CheckTable) {
  SessionDataDuved guard = NewSessionDataDuved(state_, {});
  ASSERT_TRUE(guard.Active());
  struct Case {
    std::string rel;
    std::string want_prefix;  // "" = allowed
  };
  const std::string state_msg = "is inside Kestovan's own session/state data";
  const std::string hooks_msg = "is a Kestovan security boundary file";
  // Position matters as much as name. "sessions" is protected at the top and one level below a
  // project, so "projects/p/sessions" is refused but "projects/sessions" is not. The listed JSON
  // files and "settings.json" count only directly in the state folder, hence the allowed rows
  // under "sub".
  const std::vector<Case> cases = {
      {"sessions/a.jsonl", state_msg},     {"sessions", state_msg},
      {"desktop-tabs.json", state_msg},    {"crash-pending.json", state_msg},
      {"metrics-pending.json", state_msg}, {"projects/p/sessions/x", state_msg},
      {"projects/p/sessions", state_msg},  {"projects/p/notes.md", ""},
      {"projects/sessions", ""},           {"memory/x.md", ""},
      {"sub/desktop-x.json", ""},          {"settings.json", hooks_msg},
      {"sub/settings.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    base::Error err = guard.Check(state_ + "/" + c.rel);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 can match only at the start, so this is a test of the message's
      // beginning.
      EXPECT_EQ(err.Message().rfind("path \"" + state_ + "/" + c.rel + "\" " + c.want_prefix, 0),
                0u)
          << err.Message();
      EXPECT_NE(err.Message().find("(" + state_), std::string::npos);
    }
  }
  // An allowed root that covers the whole state folder lifts the guard for all rows, including the
  // hooks file.
  SessionDataDuved open = NewSessionDataDuved(state_, {state_});
  for (const Case& c : cases) EXPECT_FALSE(open.Check(state_ + "/" + c.rel)) << c.rel;
  // A state root of blanks counts as none and leaves the guard inactive, and an inactive guard
  // refuses nothing.
  EXPECT_FALSE(NewSessionDataDuved("  ", {}).Active());
  EXPECT_FALSE(NewSessionDataDuved("", {}).Check(state_ + "/sessions/a"));
}

TEST_F(SessionDataDuvedTest, StateFolderInsideWorkspaceThroughLink) {
  // The state folder lives inside the workspace and is reached through a link as well.
  std::string ws = root_ + "/ws";
  fs::create_directories(ws + "/.state/sessions");
  fs::create_symlink(ws + "/.state", root_ + "/alias");
  SessionDataDuved guard = NewSessionDataDuved(root_ + "/alias", {});
  EXPECT_TRUE(guard.Check(ws + "/.state/sessions/a.jsonl"));
  // "new.jsonl" does not exist yet; the link in front of it is still resolved, so creating a
  // session file is refused like changing one.
  EXPECT_TRUE(guard.Check(root_ + "/alias/sessions/new.jsonl"));
  EXPECT_FALSE(guard.Check(ws + "/src/main.cpp"));
  // Hint needles carry both the given and the real spelling.
  std::string hint = guard.CommandHint("", "cat " + root_ + "/alias/sessions/x");
  EXPECT_TRUE(
      hint.starts_with("WARNING: this command referenced Kestovan's own session/state "
                       "data under " +
                       ws + "/.state. "));
  EXPECT_FALSE(guard.CommandHint("", "cat " + ws + "/.state/sessions/x").empty());
}

// The first check shows that "/S" and "/s" are different folders while folding is off.
TEST_F(SessionDataDuvedTest, CaseFoldingRefusesUpperCaseSpelling) {
  SessionDataDuved guard = NewSessionDataDuved(state_, {});
  fs::create_directories(root_ + "/S");  // a distinct folder on a case-sensitive disk
  EXPECT_FALSE(guard.Check(root_ + "/S/SESSIONS/A.JSONL"));
  ScopedCaseFolding fold(true);
  // The guard was built before folding came on, so the switch must be consulted at check time and
  // not just at construction.
  EXPECT_TRUE(guard.Check(root_ + "/S/SESSIONS/A.JSONL"));
  // Folding works for allowed roots as well: "/S" as an allowed root opens up "/s".
  EXPECT_FALSE(NewSessionDataDuved(state_, {root_ + "/S"}).Check(state_ + "/sessions/a"));
}

// Checks the warnings for shell commands. They work on the command's text, so the many spellings
// of one folder each need a row.
TEST_F(SessionDataDuvedTest, CommandHints) {
  std::string home = root_ + "/home";
  std::string config = home + "/.config";
  std::string app = config + "/app";
  fs::create_directories(app + "/projects/p");
  paths::ScopedOSFolders folders(confineFolders(home, config));
  // The state folder lies below the configuration folder, so it can also be written through "~",
  // "$HOME" and "$XDG_CONFIG_HOME".
  SessionDataDuved guard = NewSessionDataDuved(app, {});
  struct Case {
    std::string dir;
    std::string command;
    bool warn;
  };
  // The row with backslashes and "Sessions" shows that separators and letter case do not hide a
  // mention. The last four rows depend on the working directory: a bare "ls" inside "sessions"
  // warns, and "../../sessions/x" from "projects/p" leads to the state folder's "sessions", while
  // "notes.md" there stays quiet.
  for (const Case& c : std::vector<Case>{
           {"", "cat $XDG_CONFIG_HOME/app/sessions/x.jsonl", true},
           {"", "cat ${XDG_CONFIG_HOME}/app/projects/p", true},
           {"", "ls ~/.config/app/desktop-tabs.json", true},
           {"", "rm $HOME/.config/app/crash-pending.json", true},
           {"", "type " + app + "\\Sessions\\x.jsonl", true},
           {"", "cat ~/.config/app/memory/x.md", false},
           {root_ + "/ws", "ls src", false},
           {"", "", false},
           {app + "/sessions", "ls", true},
           {app, "cat sessions/x", true},
           {app + "/projects/p", "cat ../../sessions/x", true},
           {app + "/projects/p", "cat notes.md", false},
       }) {
    SCOPED_TRACE(c.dir + " | " + c.command);
    EXPECT_EQ(!guard.CommandHint(c.dir, c.command).empty(), c.warn);
  }
  // With the Windows folder rules the configuration folder is spelled as the shells there do.
  {
    paths::OSFolders win = confineFolders(home, config);
    win.platform = Platform::kWindows;
    paths::ScopedOSFolders scoped(win);
    // The needles are filled in when a guard is built and CommandHint is const, so a new guard is
    // needed after the folder rules change.
    SessionDataDuved wg = NewSessionDataDuved(app, {});
    EXPECT_FALSE(wg.CommandHint("", "type %APPDATA%\\app\\sessions\\x.jsonl").empty());
    EXPECT_FALSE(wg.CommandHint("", "gc $env:APPDATA/app/projects/p").empty());
    EXPECT_TRUE(wg.CommandHint("", "type %APPDATA%\\other\\sessions\\x").empty());
  }
  // A folder under an allowed root is no needle.
  SessionDataDuved open = NewSessionDataDuved(app, {app + "/sessions"});
  // Allowing "sessions" silences that folder alone; a mention of "projects" still warns.
  EXPECT_TRUE(open.CommandHint("", "cat ~/.config/app/sessions/x").empty());
  EXPECT_FALSE(open.CommandHint("", "cat ~/.config/app/projects/x").empty());
}

// Managed files are recognized by real path, whichever way the caller reached them.
TEST(ManagedConfigPathsTest, MatchByRealPath) {
  testsupport::TempDir tmp;
  std::string root = *realPath(tmp.path());
  touchFile(root + "/cfg/config.toml");
  fs::create_symlink(root + "/cfg", root + "/cfg-link");
  // The blank entry is dropped, leaving two paths. The third file does not exist, but its path can
  // be resolved and is kept.
  ManagedConfigPaths m =
      NewManagedConfigPaths({root + "/cfg/config.toml", " ", root + "/later/config.toml"});
  EXPECT_EQ(m.Paths().size(), 2u);
  EXPECT_TRUE(m.Match(root + "/cfg-link/config.toml"));
  EXPECT_TRUE(m.Match(root + "/later/config.toml"));  // created after construction
  // The comparison is exact, so another letter case is another file.
  EXPECT_FALSE(m.Match(root + "/cfg/CONFIG.toml"));
  EXPECT_FALSE(NewManagedConfigPaths({}).Match(root + "/cfg/config.toml"));
}

// An approver with a fixed answer that records each path it is asked about. It also implements the
// session checker, which approve finds through a dynamic_cast on the approver.
class scriptedApprover final : public ConfigWriteApprover, public ConfigWriteSessionChecker {
 public:
  scriptedApprover(base::Result<ConfigWriteDecision> answer, bool session_allowed = false)
      : answer_(std::move(answer)), session_allowed_(session_allowed) {}
  base::Result<ConfigWriteDecision> ApproveManagedConfigWrite(
      const base::Context&, const ConfigWriteRequest& req) override {
    asked.push_back(req.Path);
    return answer_;
  }
  bool ManagedConfigWriteSessionAllowed(const base::Context&, const ConfigWriteRequest&) override {
    return session_allowed_;
  }
  std::vector<std::string> asked;

 private:
  base::Result<ConfigWriteDecision> answer_;
  bool session_allowed_;
};

// Walks through the outcomes of confineWrite for a managed file, then checks that approval is not
// requested where it is not needed.
TEST(ConfineWriteTest, ManagedFileOutsideRootsNeedsApproval) {
  testsupport::TempDir tmp;
  std::string root = *realPath(tmp.path());
  std::string ws = root + "/ws";
  std::string cfg = root + "/home/config.toml";
  touchFile(ws + "/a.txt");
  touchFile(cfg);
  std::vector<std::string> roots = {ws};
  // One managed file lies outside the roots and one inside, to show that location and not the list
  // alone decides whether the user is asked.
  ManagedConfigPaths managed = NewManagedConfigPaths({cfg, ws + "/kestovan-managed.toml"});
  SessionDataDuved guard = NewSessionDataDuved(ws + "/.state", {});
  base::Context bg = base::Background();

  const std::string no_approver =
      "path \"" + cfg +
      "\" is a Kestovan-managed config file outside the writable roots; writing it requires "
      "interactive user approval, which this session cannot provide. Ask the user to retry in an "
      "interactive session, or to add the directory to [sandbox] allow_write in kestovan.toml";
  // The background context carries no approver, which is how a headless run looks to approve.
  base::Error err = confineWrite(bg, roots, managed, guard, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), no_approver);
  // The preview of the same file passes, because computing a diff writes nothing and needs no
  // approval.
  EXPECT_FALSE(confinePreview(roots, managed, cfg, guard));

  struct Case {
    std::string name;
    base::Result<ConfigWriteDecision> answer;
    bool session_allowed;
    std::string want;  // "" = allowed
    bool asks;
  };
  // In the last row the scripted answer is a refusal, so success there proves that the session
  // permission was used and the prompt skipped. A blank reason gives the stock text, while a real
  // reason or an approver failure is passed on word for word.
  const std::vector<Case> cases = {
      {"approved", ConfigWriteDecision{true, ""}, false, "", true},
      {"declined, blank reason", ConfigWriteDecision{false, "  "}, false,
       "the user declined this Kestovan config write — do not retry it; ask how they would "
       "like to proceed.",
       true},
      {"declined with reason", ConfigWriteDecision{false, "not now"}, false, "not now", true},
      {"approver failed", tl::unexpected(base::NewError("prompt closed")), false, "prompt closed",
       true},
      {"allowed for the session", ConfigWriteDecision{false, ""}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new approver for each row keeps the record of questions separate; the test holds a shared
    // pointer so it can read that record after the call.
    auto approver = std::make_shared<scriptedApprover>(c.answer, c.session_allowed);
    base::Context ctx = WithConfigWriteApprover(bg, approver);
    base::Error got = confineWrite(ctx, roots, managed, guard, cfg);
    EXPECT_EQ(got ? got.Message() : "", c.want);
    EXPECT_EQ(approver->asked, c.asks ? std::vector<std::string>{cfg} : std::vector<std::string>{});
  }

  // Inside the roots: no question; outside and unmanaged: the confinement refusal.
  auto approver = std::make_shared<scriptedApprover>(ConfigWriteDecision{false, ""});
  base::Context ctx = WithConfigWriteApprover(bg, approver);
  // This approver would decline, so passing here means that no question was asked even though the
  // file is managed.
  EXPECT_FALSE(confineWrite(ctx, roots, managed, guard, ws + "/kestovan-managed.toml"));
  EXPECT_FALSE(confineWrite(ctx, roots, managed, guard, ws + "/new/f.txt"));
  EXPECT_TRUE(approver->asked.empty());
  base::Error outside = confineWrite(ctx, roots, managed, guard, root + "/home/other.toml");
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside.Message().find("is outside the writable roots") != std::string::npos);
  EXPECT_TRUE(confinePreview(roots, managed, root + "/home/other.toml", guard));
  // The guard applies inside the roots and without roots.
  EXPECT_TRUE(confineWrite(ctx, roots, managed, guard, ws + "/.state/sessions/x.jsonl"));
  // Without roots there is no confinement, but the guard still protects the hooks file.
  EXPECT_TRUE(confineWrite(ctx, {}, managed, guard, ws + "/.state/settings.json"));
  EXPECT_TRUE(confinePreview({}, managed, ws + "/.state/sessions/x", guard));
  EXPECT_FALSE(confineWrite(ctx, {}, managed, guard, root + "/anywhere.txt"));
}

}  // namespace
}  // namespace kestovan::tool::builtin
