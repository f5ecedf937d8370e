/*
 * Tests shell resolution, argument vectors, null-device rewriting and the context hook for sandbox
 * escapes. The resolution tests describe a machine as sets of paths in a FakeSystem, turn it into
 * a ShellEnv of callbacks and run ResolveShellWith on it, so Windows rules can be checked on a
 * Linux host without starting a process. Each such test compares the chosen shell, and most also
 * compare the warning text. The LookPath, HostShellEnv and project path tests use real temporary
 * folders instead, and the HostShellEnv test starts real child processes and needs a bash on the
 * PATH of the machine.
 */
#include "sandbox/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/env.h"
#include "testsupport/temp_dir.h"

namespace kestovan::sandbox {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
// before chmod. Linux refuses to execute a file that is still open for writing, which matters for
// the scripts that a real probe starts.
void WriteExecutable(const std::string& path, const std::string& body) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

// A system made of a few named files: which exist, which are on PATH, which pass the bash probe.
struct FakeSystem {
  std::string os = "windows";
  std::map<std::string, std::string> path_hits;  // name -> path
  // Answers exists() only. It is independent of path_hits and working_bash, so a test can describe
  // a file that exists but fails its probe, or a PATH hit that is not listed here.
  std::set<std::string> files;
  std::set<std::string> working_bash;
  std::vector<std::string> bash_candidates;
  std::vector<std::string> powershell_candidates;
  std::string windows_folder = "C:\\Windows";
  // Each path handed to the bash probe, in call order. It accumulates over the resolutions made
  // with the same object, so a check on it covers all the earlier calls of the test too.
  std::vector<std::string> probed;

  // The callbacks capture this, so the FakeSystem must outlive the ShellEnv, and later edits to
  // path_hits, files or working_bash show through. The os and the two candidate lists are copied
  // instead, so a change to them needs a new Env() call.
  ShellEnv Env() {
    ShellEnv env;
    env.os = os;
    env.look_path = [this](std::string_view name) {
      auto it = path_hits.find(std::string(name));
      return it == path_hits.end() ? std::string() : it->second;
    };
    env.exists = [this](std::string_view p) { return files.contains(std::string(p)); };
    env.bash_candidates = bash_candidates;
    env.powershell_candidates = powershell_candidates;
    env.probe_bash = [this](std::string_view p) {
      probed.emplace_back(p);
      return working_bash.contains(std::string(p));
    };
    env.is_wsl_launcher = [this](std::string_view p) {
      // Runs the real launcher rule with windows_folder as the SystemRoot value. Other variables
      // read as unset, so the windir fallback is not exercised here but in the Candidates test.
      return IsWindowsWSLLauncher(p, [this](std::string_view name) {
        return name == "SystemRoot" ? windows_folder : std::string();
      });
    };
    return env;
  }
};

// Builds a fresh Env() per call, so changes made to sys between two calls take effect. The text in
// *warnings is replaced, not appended, which lets a test reuse one string. The path origin stays
// at its default kUser, so the project path rule does not apply.
Shell Resolve(FakeSystem& sys, std::string prefer, std::string path, std::string* warnings) {
  std::ostringstream out;
  Shell s = ResolveShellWith(ShellSetting{.prefer = std::move(prefer), .path = std::move(path)},
                             &out, sys.Env());
  *warnings = out.str();
  return s;
}

TEST(ResolveShell, AutoPreferencesDetectWithoutWarning) {
  FakeSystem sys;
  sys.path_hits["bash"] = "C:\\tools\\bash.exe";
  sys.working_bash.insert("C:\\tools\\bash.exe");
  // The last two spellings check that the preference is matched without regard to case or
  // surrounding blanks. The bash is not in sys.files, so a PATH hit has to be accepted on its
  // probe alone.
  for (std::string prefer : {"", "auto", "AUTO", " auto "}) {
    std::string warnings;
    EXPECT_EQ(Resolve(sys, prefer, "", &warnings), (Shell{ShellKind::kBash, "C:\\tools\\bash.exe"}))
        << prefer;
    EXPECT_EQ(warnings, "") << prefer;
  }
}

TEST(ResolveShell, UnknownPreferenceWarnsAndDetects) {
  FakeSystem sys;
  sys.path_hits["bash"] = "/usr/bin/bash";
  sys.working_bash.insert("/usr/bin/bash");
  std::string warnings;
  EXPECT_EQ(Resolve(sys, "zsh", "", &warnings), (Shell{ShellKind::kBash, "/usr/bin/bash"}));
  EXPECT_EQ(warnings,
            "warning: [tools.shell] prefer=\"zsh\" is not recognised (use auto/bash/powershell); "
            "using auto-detection\n");
  // No writer: no crash, same result.
  EXPECT_EQ(ResolveShellWith(ShellSetting{.prefer = "zsh"}, nullptr, sys.Env()).Path,
            "/usr/bin/bash");
}

TEST(ResolveShell, BashPreferenceWithFailingConfiguredPath) {
  FakeSystem sys;
  // The broken bash is listed as existing but not in working_bash, so it passes the existence
  // check and fails the probe. That separates a path that does not work from one that is missing.
  sys.files = {"D:\\broken\\bash.exe",
               "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};
  sys.powershell_candidates = {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};

  // The configured bash fails its probe and the search finds a working bash: no warning.
  sys.path_hits["bash"] = "C:\\Git\\bin\\bash.exe";
  sys.working_bash.insert("C:\\Git\\bin\\bash.exe");
  std::string warnings;
  EXPECT_EQ(Resolve(sys, "bash", "D:\\broken\\bash.exe", &warnings),
            (Shell{ShellKind::kBash, "C:\\Git\\bin\\bash.exe"}));
  EXPECT_EQ(warnings, "");
  // The configured path must be tried before the search result, so it is the first entry recorded
  // although a different bash was chosen.
  EXPECT_EQ(sys.probed.front(), "D:\\broken\\bash.exe");

  // Nothing found: the "not found" warning, then PowerShell from auto-detection.
  sys.path_hits.clear();
  EXPECT_EQ(Resolve(sys, "Bash", "D:\\broken\\bash.exe", &warnings),
            (Shell{ShellKind::kPowerShell,
                   "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}));
  // The message quotes the preference as it was written, "Bash", although matching ignores case.
  EXPECT_EQ(warnings,
            "warning: [tools.shell] prefer=\"Bash\" but that shell was not found; using "
            "auto-detection\n");
}

TEST(ResolveShell, WSLLauncherOnPathIsSkipped) {
  FakeSystem sys;
  sys.path_hits["bash"] = "C:\\WINDOWS\\system32\\bash.exe";
  // The launcher is listed as a working bash on purpose: only the launcher rule can then reject
  // it, not a failed probe. Its path also spells the folder as WINDOWS while the fake system has
  // Windows, so the comparison must ignore case.
  sys.working_bash = {"C:\\WINDOWS\\system32\\bash.exe", "C:\\Program Files\\Git\\bin\\bash.exe"};
  sys.files = {"C:\\Program Files\\Git\\bin\\bash.exe"};
  sys.bash_candidates = {"C:\\Program Files\\Git\\bin\\bash.exe"};
  std::string warnings;
  EXPECT_EQ(Resolve(sys, "", "", &warnings),
            (Shell{ShellKind::kBash, "C:\\Program Files\\Git\\bin\\bash.exe"}));
}

TEST(ResolveShell, PowerShellPreferences) {
  FakeSystem sys;
  const std::string winps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  sys.powershell_candidates = {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", winps};
  sys.files = {winps, "E:\\shells\\bash.exe"};
  std::string warnings;
  // Only Windows PowerShell installed: "pwsh" still resolves to it, without a warning.
  EXPECT_EQ(Resolve(sys, "pwsh", "", &warnings), (Shell{ShellKind::kPowerShell, winps}));
  EXPECT_EQ(warnings, "");
  // A configured path that exists is taken as it is, even when it is a bash.
  EXPECT_EQ(Resolve(sys, "powershell", "E:\\shells\\bash.exe", &warnings),
            (Shell{ShellKind::kPowerShell, "E:\\shells\\bash.exe"}));
  // Neither resolution so far ran the bash probe. A path configured for PowerShell is judged by
  // existence alone, which is why the bash.exe above could be accepted with the kind kPowerShell.
  EXPECT_TRUE(sys.probed.empty());

  // "powershell" looks for powershell before pwsh; "pwsh" the other way round.
  sys.files.insert("C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  // Both executables exist from here on, so the result depends on the search order and no longer
  // on which one is installed.
  EXPECT_EQ(Resolve(sys, "PowerShell", "", &warnings).Path, winps);
  EXPECT_EQ(Resolve(sys, "pwsh", "", &warnings).Path, "C:\\Program Files\\PowerShell\\7\\pwsh.exe");

  // Linux: "pwsh" on PATH where installed; otherwise the warning and bash.
  FakeSystem linux;
  linux.os = "linux";
  linux.path_hits = {{"pwsh", "/usr/bin/pwsh"}};
  EXPECT_EQ(Resolve(linux, "pwsh", "", &warnings),
            (Shell{ShellKind::kPowerShell, "/usr/bin/pwsh"}));
  linux.path_hits = {{"bash", "/bin/bash"}};
  linux.working_bash = {"/bin/bash"};
  EXPECT_EQ(Resolve(linux, "pwsh", "", &warnings), (Shell{ShellKind::kBash, "/bin/bash"}));
  EXPECT_NE(warnings.find("prefer=\"pwsh\" but that shell was not found"), std::string::npos);
}

TEST(ResolveShell, NothingFoundGivesBareBash) {
  FakeSystem sys;
  sys.os = "linux";
  std::string warnings;
  // Neither a PATH hit nor a candidate exists, so the bare name is returned and finding it is left
  // to the moment the shell is started. The Windows run below must end the same way, not in a bare
  // PowerShell.
  EXPECT_EQ(Resolve(sys, "", "", &warnings), (Shell{ShellKind::kBash, "bash"}));
  sys.os = "windows";
  EXPECT_EQ(Resolve(sys, "", "", &warnings), (Shell{ShellKind::kBash, "bash"}));
}

TEST(ResolveShell, ProjectShellPathMustBeAbsoluteAndOutsideTheWorkspace) {
  TempDir outside;
  TempDir workspace;
  const std::string inside_shell = workspace.path() + "/tools/bash";
  const std::string outside_shell = outside.path() + "/bash";
  fs::create_directories(workspace.path() + "/tools");
  WriteExecutable(inside_shell, "#!/bin/sh\nexit 0\n");
  WriteExecutable(outside_shell, "#!/bin/sh\nexit 0\n");
  // A link outside the workspace that leads into it counts as inside.
  const std::string link = outside.path() + "/link";
  fs::create_symlink(workspace.path() + "/tools", link);

  struct Case {
    std::string path;
    bool accepted;
  };
  // The row with ".." climbs out of the outside folder and back into the workspace by name, which
  // relies on both temporary folders sharing a parent. As written its prefix looks like an outside
  // path, so a plain prefix comparison would accept it.
  const Case cases[] = {
      {outside_shell, true},
      {inside_shell, false},
      {workspace.path(), false},
      {outside.path() + "/../" + fs::path(workspace.path()).filename().string() + "/tools/bash",
       false},
      {link + "/bash", false},
      {"tools/bash", false},
      {"bash", false},
  };
  for (const auto& c : cases) {
    // An Error converts to true when it holds a failure, so the negation means that the path was
    // accepted.
    EXPECT_EQ(!CheckProjectShellPath(c.path, workspace.path()), c.accepted) << c.path;
  }
  // With an empty workspace root even an absolute path is refused, since nothing shows that it
  // lies outside.
  EXPECT_TRUE(CheckProjectShellPath(outside_shell, ""));

  FakeSystem sys;
  sys.os = "linux";
  sys.files = {inside_shell, outside_shell};
  // The inside shell exists and passes the probe, so falling back to /bin/bash below can only come
  // from the project path rule.
  sys.working_bash = {inside_shell, outside_shell, "/bin/bash"};
  sys.path_hits = {{"bash", "/bin/bash"}};
  auto resolve = [&](std::string path, SettingOrigin origin, std::string* warnings) {
    std::ostringstream out;
    Shell s = ResolveShellWith(ShellSetting{.prefer = "bash",
                                            .path = std::move(path),
                                            .path_origin = origin,
                                            .workspace_root = workspace.path()},
                               &out, sys.Env());
    *warnings = out.str();
    return s;
  };
  std::string warnings;
  // The project may not point into the workspace; the user's own configuration may.
  EXPECT_EQ(resolve(inside_shell, SettingOrigin::kProject, &warnings).Path, "/bin/bash");
  EXPECT_NE(warnings.find("warning: [tools.shell] path=\"" + inside_shell +
                          "\" in the project configuration is ignored: shell path"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(resolve(inside_shell, SettingOrigin::kUser, &warnings).Path, inside_shell);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(resolve(outside_shell, SettingOrigin::kProject, &warnings).Path, outside_shell);
  EXPECT_EQ(warnings, "");
}

TEST(WindowsRules, Candidates) {
  // ProgramFiles and ProgramW6432 name the same folder to show that its candidates appear twice.
  // LOCALAPPDATA ends in a backslash, which must not become a doubled separator in the result.
  // SystemRoot is left out so that windir supplies the Windows folder.
  std::map<std::string, std::string> vars = {
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramW6432", "C:\\Program Files"},
      {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\"},
      {"windir", "C:\\WINDOWS"},
  };
  EnvLookup env_of = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  EXPECT_EQ(WindowsBashCandidates(env_of),
            (std::vector<std::string>{
                "C:\\Program Files\\Git\\bin\\bash.exe",
                "C:\\Program Files\\Git\\usr\\bin\\bash.exe",
                "C:\\Program Files\\Git\\bin\\bash.exe",
                "C:\\Program Files\\Git\\usr\\bin\\bash.exe",
                "C:\\Users\\u\\AppData\\Local\\Programs\\Git\\bin\\bash.exe",
                "C:\\Users\\u\\AppData\\Local\\Programs\\Git\\usr\\bin\\bash.exe",
            }));
  EXPECT_EQ(WindowsPowerShellCandidates(env_of),
            (std::vector<std::string>{
                "C:\\Program Files\\PowerShell\\7\\pwsh.exe",
                "C:\\Program Files\\PowerShell\\7\\pwsh.exe",
                "C:\\WINDOWS\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
            }));
  EXPECT_TRUE(IsWindowsWSLLauncher("c:/windows/System32/bash.exe", env_of));
  EXPECT_TRUE(IsWindowsWSLLauncher("C:\\Tools\\..\\Windows\\bash.exe", env_of));
  // The folder must match as a whole path element: "C:\WindowsApps" begins with the same
  // characters as "C:\WINDOWS" but is a different folder.
  EXPECT_FALSE(IsWindowsWSLLauncher("C:\\WindowsApps\\bash.exe", env_of));
  EXPECT_FALSE(IsWindowsWSLLauncher("", env_of));
  // The lookup captured vars by reference, so it now reports each variable as unset. With no
  // Windows folder known, even C:\Windows\bash.exe is not taken for the launcher.
  vars.clear();
  EXPECT_TRUE(WindowsBashCandidates(env_of).empty());
  EXPECT_TRUE(WindowsPowerShellCandidates(env_of).empty());
  EXPECT_FALSE(IsWindowsWSLLauncher("C:\\Windows\\bash.exe", env_of));
}

TEST(WindowsRules, CleanWindowsPath) {
  // In "a\..\..\b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays and gives "..\b". After a root, as in "C:\..\x", such an element is dropped instead.
  // "C:" without a separator means the current folder of that drive, hence "C:." and not "C:\".
  const std::pair<std::string, std::string> cases[] = {
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"C:\\..\\x", "C:\\x"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"C:", "C:."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanWindowsPath(in), want) << in;
}

TEST(LookPath, SearchesAbsolutePathEntriesOnly) {
  TempDir dir;
  fs::create_directories(dir.path() + "/bin");
  fs::create_directories(dir.path() + "/work");
  WriteExecutable(dir.path() + "/bin/tool", "#!/bin/sh\n");
  WriteExecutable(dir.path() + "/work/tool2", "#!/bin/sh\n");
  std::ofstream(dir.path() + "/bin/plain") << "x";  // not executable
  fs::create_directories(dir.path() + "/bin/folder");

  // A relative entry that names the folder of tool2 from the working folder is not searched.
  std::string rel = fs::relative(dir.path() + "/work", fs::current_path()).string();
  // The doubled colon puts an empty entry between the two folders, which shells traditionally read
  // as the working folder. The search has to pass over both it and the relative entry and still
  // reach bin.
  base::env::ScopedOverride env({{"PATH", rel + "::" + dir.path() + "/bin"}});
  EXPECT_EQ(LookPath("tool"), dir.path() + "/bin/tool");
  EXPECT_EQ(LookPath("tool2"), "");
  EXPECT_EQ(LookPath("plain"), "");
  EXPECT_EQ(LookPath("folder"), "");
  // A name that already contains a slash is returned as given instead of being searched for on
  // PATH.
  EXPECT_EQ(LookPath(dir.path() + "/bin/tool"), dir.path() + "/bin/tool");
  EXPECT_EQ(LookPath(""), "");
}

TEST(HostShellEnv, ProbesBashForReal) {
  TempDir dir;
  WriteExecutable(dir.path() + "/bad-shell", "#!/bin/sh\nexit 3\n");
  ShellEnv env = HostShellEnv(base::Background());
  EXPECT_EQ(env.os, "linux");
  std::string bash = env.look_path("bash");
  // The checks below run this bash, so the test stops here when the machine has none.
  ASSERT_FALSE(bash.empty());
  EXPECT_TRUE(env.probe_bash(bash));
  EXPECT_FALSE(env.probe_bash(dir.path() + "/bad-shell"));
  // A program that cannot be started counts as a failed probe, just like one that exits with 3.
  EXPECT_FALSE(env.probe_bash(dir.path() + "/missing"));
  EXPECT_TRUE(env.exists(bash));
  EXPECT_FALSE(env.exists(dir.path()));
  EXPECT_EQ(ResolveShell(base::Background(), "", "", nullptr), (Shell{ShellKind::kBash, bash}));

  // The caller's context ends a probe: an ended one finds no working bash.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // The same bash passed its probe above, so the failure here comes from the cancelled context and
  // not from the shell.
  EXPECT_FALSE(HostShellEnv(ended).probe_bash(bash));
}

TEST(NormalizeNullSinks, Table) {
  struct Case {
    std::string in;
    std::string sink;
    std::string want;
  };
  // Blanks between the operator and the target are dropped, while a leading "2" or "&" and a
  // doubled ">" are kept: "cmd &>> NUL" gives "cmd &>>$null". The target must be a whole word,
  // ended by the end of the text or a character such as ";", "|" or ")", so "nul.txt" is left
  // alone. "/dev/null" is matched case-sensitively, unlike "nul" and "$null". A backslash protects
  // the next character, so an escaped quote does not close a string and an escaped ">" is no
  // redirection; a backslash at the very end must not read past the text.
  const Case cases[] = {
      {"dir > nul", "$null", "dir >$null"},
      {"ls 2>/dev/null", "$null", "ls 2>$null"},
      {"cmd &>> NUL", "$null", "cmd &>>$null"},
      {"cmd >NUL", "/dev/null", "cmd >/dev/null"},
      {"a > $Null; b 2>>nul|c", "/dev/null", "a >/dev/null; b 2>>/dev/null|c"},
      {"echo '> nul'", "/dev/null", "echo '> nul'"},
      {"echo \"\\\" > nul\"", "/dev/null", "echo \"\\\" > nul\""},
      {"echo \\> nul", "/dev/null", "echo \\> nul"},
      {"x>nul.txt", "/dev/null", "x>nul.txt"},
      {"cmd 2>&1", "/dev/null", "cmd 2>&1"},
      {"cmd > /DEV/NULL", "/dev/null", "cmd > /DEV/NULL"},
      {"cmd > /DEV/NULL", "$null", "cmd > /DEV/NULL"},
      {"(cmd >nul)", "/dev/null", "(cmd >/dev/null)"},
      {"trailing \\", "/dev/null", "trailing \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeNullSinks(c.in, c.sink), c.want) << c.in;
}

TEST(ShellArgs, Vectors) {
  // A default Shell has an empty path, so the bare name is used. The command passes through the
  // null-device rewriting with the sink of the shell at hand: "/dev/null" for bash and "$null" for
  // PowerShell below.
  EXPECT_EQ(ShellArgs(Shell{}, "ls >NUL"),
            (std::vector<std::string>{"bash", "-c", "ls >/dev/null"}));
  EXPECT_EQ(ShellArgs(Shell{ShellKind::kBash, "/bin/bash"}, "x"),
            (std::vector<std::string>{"/bin/bash", "-c", "x"}));
  auto ps = ShellArgs(Shell{ShellKind::kPowerShell, ""}, "dir > nul");
  EXPECT_EQ(ps, (std::vector<std::string>{
                    "powershell", "-NoProfile", "-NonInteractive", "-Command",
                    "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;dir "
                    ">$null"}));
  EXPECT_EQ(PowerShellUTF8Script("a;b"),
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;a;b");
  // Without enforcement Command gives the shell's own vector, unconfined.
  CommandLine line = Command(Shell{}, "ls", Spec{.Mode = "off"});
  EXPECT_EQ(line.argv, (std::vector<std::string>{"bash", "-c", "ls"}));
  EXPECT_FALSE(line.confined);
}

TEST(Shell, SupportsChainingAndKindNames) {
  EXPECT_TRUE(Shell{}.SupportsChaining());
  EXPECT_TRUE((Shell{ShellKind::kPowerShell, "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}
                   .SupportsChaining()));
  EXPECT_TRUE((Shell{ShellKind::kPowerShell, "/usr/bin/pwsh"}.SupportsChaining()));
  EXPECT_FALSE((Shell{ShellKind::kPowerShell,
                      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}
                    .SupportsChaining()));
  // An empty path starts "powershell" and not "pwsh", so chaining is not available.
  EXPECT_FALSE((Shell{ShellKind::kPowerShell, ""}.SupportsChaining()));
  EXPECT_EQ(String(ShellKind::kBash), "bash");
  EXPECT_EQ(String(ShellKind::kPowerShell), "powershell");
  // The enum has a fixed underlying type, so casting 7 to it is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");
}

TEST(Spec, EnforceIsExact) {
  EXPECT_TRUE(Spec{.Mode = "enforce"}.Enforce());
  EXPECT_FALSE(Spec{.Mode = "Enforce"}.Enforce());
  EXPECT_FALSE(Spec{.Mode = " enforce"}.Enforce());
  EXPECT_FALSE(Spec{}.Enforce());
}

TEST(UnavailableMessage, Texts) {
  // Pins the exact length, so a change to the Windows wording has to update this number as well.
  EXPECT_EQ(UnavailableMessage("windows").size(), 143u);
  EXPECT_EQ(UnavailableMessage(), UnavailableMessage("linux"));
  EXPECT_NE(UnavailableMessage().find("bubblewrap"), std::string_view::npos);
}

// Implements both interfaces, which are unrelated to each other, so that a caller holding an
// EscapeApprover can find the session checker by a cast across the two bases.
class RecordingApprover : public EscapeApprover, public EscapeSessionChecker {
 public:
  EscapeDecision ApproveSandboxEscape(const base::Context&, const EscapeRequest& req) override {
    // Approves the command text "ok" alone, with an empty refusal; another text gets approved as
    // false together with "refused".
    return {req.Command == "ok", req.Command == "ok" ? "" : "refused", {}};
  }
  bool SandboxEscapeSessionAllowed(const base::Context&, const EscapeRequest&) override {
    return true;
  }
};

TEST(EscapeApprover, TravelsInTheContext) {
  base::Context plain = base::Background();
  EXPECT_EQ(EscapeApproverFrom(plain), nullptr);
  auto approver = std::make_shared<RecordingApprover>();
  base::Context ctx = WithEscapeApprover(plain, approver);
  auto got = EscapeApproverFrom(ctx);
  ASSERT_EQ(got, approver);
  // Attaching the approver made a new context and left the original one without it.
  EXPECT_EQ(EscapeApproverFrom(plain), nullptr);
  EXPECT_TRUE(got->ApproveSandboxEscape(ctx, {.Command = "ok"}).approved);
  EXPECT_EQ(got->ApproveSandboxEscape(ctx, {.Command = "rm"}).refusal, "refused");
  // The cast depends on the dynamic type of the object; it would yield null for an approver that
  // does not implement the checker, so callers must test the result.
  auto* checker = dynamic_cast<EscapeSessionChecker*>(got.get());
  ASSERT_NE(checker, nullptr);
  EXPECT_TRUE(checker->SandboxEscapeSessionAllowed(ctx, {}));
  // A null approver leaves the context as it was.
  EXPECT_EQ(WithEscapeApprover(plain, nullptr).state(), plain.state());
  // The carrying context ends with its parent.
  auto [parent, cancel] = base::WithCancel(plain);
  base::Context child = WithEscapeApprover(parent, approver);
  cancel();
  EXPECT_TRUE(child.Done());
  // Cancellation does not strip the approver: an ended context still hands it out.
  EXPECT_EQ(EscapeApproverFrom(child), approver);
  // Contexts derived from the carrying one carry it too.
  auto [derived, derived_cancel] = base::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(EscapeApproverFrom(derived), approver);
  derived_cancel();
}

}  // namespace
}  // namespace kestovan::sandbox
