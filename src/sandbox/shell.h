// Which shell runs the shell commands of a session, the argument vector that starts it for one
// command, the session's sandbox settings (Spec) and the hook through which the user may let a
// command run outside the sandbox.
//
// On Linux a command of a session whose Spec says "enforce" runs inside bubblewrap (see
// sandbox/confine.h); when bubblewrap is missing or cannot start, Command says so and callers ask
// for a sandbox escape. The Windows rules of shell resolution (PowerShell and Git Bash locations,
// the WSL launcher) are pure logic over an injectable ShellEnv.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::sandbox {

enum class ShellKind : int { kBash = 0, kPowerShell = 1 };

// "powershell" for kPowerShell, "bash" for every other value.
std::string_view String(ShellKind kind);

struct Shell {
  ShellKind Kind = ShellKind::kBash;
  std::string Path;  // the executable; empty starts the bare name "bash" or "powershell"

  // Whether the shell understands "&&" and "||": bash always, PowerShell only as "pwsh".
  bool SupportsChaining() const;

  bool operator==(const Shell&) const = default;
};

// The sandbox settings of one session.
struct Spec {
  std::string Mode;  // "enforce" confines shell commands; anything else runs them unconfined
  std::vector<std::string> WriteRoots;
  std::vector<std::string> ReadRoots;
  std::vector<std::string> AppContainerWriteRoots;
  bool DirectWrites = false;
  std::vector<std::string> ForbidReadRoots;
  bool Network = false;
  bool MinimalWrites = false;
  sandbox::Shell Shell;  // the session's resolved shell

  // True exactly when Mode is "enforce" (case-sensitive, not trimmed).
  bool Enforce() const { return Mode == "enforce"; }
};

// ---- Shell resolution ------------------------------------------------------------------------

// The system as shell resolution sees it. ResolveShell uses the host's (HostShellEnv); tests
// pass their own.
struct ShellEnv {
  std::string os;  // "windows", "linux", ...
  // The executable found for a name on PATH, or "" when there is none.
  std::function<std::string(std::string_view name)> look_path;
  // Whether the path exists and is not a folder.
  std::function<bool(std::string_view path)> exists;
  std::vector<std::string> bash_candidates;
  std::vector<std::string> powershell_candidates;
  // Whether "path -c true" exits 0 within its deadline.
  std::function<bool(std::string_view path)> probe_bash;
  // Whether the path is the WSL launcher of the Windows folder.
  std::function<bool(std::string_view path)> is_wsl_launcher;
};

// An environment variable lookup ("" when unset).
using EnvLookup = std::function<std::string(std::string_view name)>;

// Git Bash locations under the program folders and the per-user programs folder, in order:
// for each of ProgramFiles, ProgramW6432, ProgramFiles(x86) (when set, duplicates kept) and
// LOCALAPPDATA\Programs, root\Git\bin\bash.exe then root\Git\usr\bin\bash.exe.
std::vector<std::string> WindowsBashCandidates(const EnvLookup& env_of);
// root\PowerShell\7\pwsh.exe for each program folder, then the Windows PowerShell of SystemRoot
// (or windir).
std::vector<std::string> WindowsPowerShellCandidates(const EnvLookup& env_of);
// Whether path lies inside the Windows folder (SystemRoot, else windir), compared cleaned and
// ignoring case; the bash.exe there is the WSL launcher.
bool IsWindowsWSLLauncher(std::string_view path, const EnvLookup& env_of);
// Lexical clean of a Windows path: "/" becomes "\", repeated separators, "." and resolvable ".."
// elements go; the drive letter or UNC prefix is kept.
std::string CleanWindowsPath(std::string_view path);

// base::env::LookPath, with "" when none is found (the host's shell lookup).
std::string LookPath(std::string_view name);

// The host's environment: on Linux a PATH lookup, no Windows candidates, the bash probe (a child
// process with the filtered child environment, ended by ctx or after 3 s) and no WSL launcher.
ShellEnv HostShellEnv(const base::Context& ctx);

// Where the configured shell path came from.
enum class SettingOrigin { kUser, kProject };

// The [tools.shell] settings of a session.
struct ShellSetting {
  std::string prefer;
  std::string path;
  SettingOrigin path_origin = SettingOrigin::kUser;
  // The workspace root; a path from the project configuration must lie outside it.
  std::string workspace_root;
};

// Why a shell path named by a project configuration may not be used: it must be absolute and lie
// outside the workspace root, both as written and with symbolic links resolved. Only the user's
// own configuration may name any shell. No error when the path is acceptable.
base::Error CheckProjectShellPath(std::string_view path, std::string_view workspace_root);
// The same rule for any program a project configuration names; what names it in the messages
// ("shell path", "rg_path").
base::Error CheckProjectProgramPath(std::string_view what, std::string_view path,
                                    std::string_view workspace_root);

// Chooses the session's shell from the preference ("", "auto", "bash", "pwsh", "powershell")
// and the configured path. Never fails: when nothing usable is found the result is bash with the
// path "bash". Warnings go to `warnings` when it is not null. A project path that
// CheckProjectShellPath refuses is ignored with a warning.
// Probing a candidate bash ends with ctx.
Shell ResolveShell(const base::Context& ctx, const ShellSetting& setting, std::ostream* warnings);
// The same with a path from the user's configuration.
Shell ResolveShell(const base::Context& ctx, std::string_view prefer, std::string_view path,
                   std::ostream* warnings);
Shell ResolveShellWith(const ShellSetting& setting, std::ostream* warnings, const ShellEnv& env);

// ---- Command lines ---------------------------------------------------------------------------

// "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" followed by script.
std::string PowerShellUTF8Script(std::string_view script);

// Rewrites output redirections to a null device ("/dev/null", "$null" or "nul", the last two in
// any case) outside quotes into redirections to sink, so that a command written for the other
// shell does not create a file named "nul".
std::string NormalizeNullSinks(std::string_view command, std::string_view sink);

// The shell's own argument vector for a command, never confined:
//   PowerShell: path, "-NoProfile", "-NonInteractive", "-Command", preamble + command
//   bash:       path, "-c", command
std::vector<std::string> ShellArgs(const Shell& shell, std::string_view command);

struct CommandLine {
  std::vector<std::string> argv;  // the executable first
  bool confined = false;          // the command runs inside the OS sandbox
};

// The argument vector that runs command in shell for a session with spec. With spec.Enforce()
// and a working bubblewrap the vector starts bubblewrap and `confined` is true; otherwise it is
// ShellArgs and `confined` is false, and a caller that sees Enforce() set must obtain an escape
// approval before running it. Never fails.
CommandLine Command(const Shell& shell, std::string_view command, const Spec& spec);

// The text that says why shell commands are not confined here, for the host ("linux" wording)
// or for the named operating system.
std::string_view UnavailableMessage();
std::string_view UnavailableMessage(std::string_view os);

// ---- Sandbox escapes -------------------------------------------------------------------------

struct EscapeRequest {
  std::string Command;  // the command text
  std::string Args;     // the tool call's arguments as raw JSON
  std::string Reason;   // the explanation shown
};

struct EscapeDecision {
  bool approved = false;
  std::string refusal;  // when not empty, reported instead of running
  base::Error err;
};

class EscapeApprover {
 public:
  virtual ~EscapeApprover() = default;
  virtual EscapeDecision ApproveSandboxEscape(const base::Context& ctx,
                                              const EscapeRequest& req) = 0;
};

// Implemented by approvers that remember session-wide permissions; callers test for it on the
// stored approver (dynamic_cast).
class EscapeSessionChecker {
 public:
  virtual ~EscapeSessionChecker() = default;
  virtual bool SandboxEscapeSessionAllowed(const base::Context& ctx, const EscapeRequest& req) = 0;
};

// A context derived from ctx that carries approver (so do contexts derived from it); a null
// approver leaves ctx unchanged.
base::Context WithEscapeApprover(const base::Context& ctx,
                                 std::shared_ptr<EscapeApprover> approver);
// The approver ctx carries, or null.
std::shared_ptr<EscapeApprover> EscapeApproverFrom(const base::Context& ctx);

}  // namespace kestovan::sandbox
