/*
 * Chooses the shell that runs commands and turns a command into that shell's argument vector.
 * ResolveShellWith drops a project path that lies in the workspace, tries the wanted shell and
 * falls back to AutoDetect, which ends in plain "bash" when nothing is found. The searches go
 * through the callbacks and candidate lists of ShellEnv, and the Windows path rules work on text
 * alone, so they need no Windows host; HostShellEnv supplies the real lookups. ShellArgs then
 * rewrites null-device redirections for the chosen shell. The approver for sandbox escapes travels
 * separately, inside the context.
 */
#include "sandbox/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "paths/paths.h"
#include "sandbox/probe.h"

namespace kestovan::sandbox {

std::string_view String(ShellKind kind) {
  return kind == ShellKind::kPowerShell ? "powershell" : "bash";
}

namespace {

// The file name of a path written with "/" or "\" separators.
std::string_view FileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Windows PowerShell (powershell.exe) does not parse && and ||, while pwsh does, so the file name
// decides. A PowerShell shell with an empty Path counts as the former, matching the name ShellArgs
// then starts.
bool Shell::SupportsChaining() const {
  if (Kind != ShellKind::kPowerShell) return true;
  std::string name = base::ToLowerASCII(FileName(Path));
  return name == "pwsh" || name == "pwsh.exe";
}

// ---- Windows path rules ----------------------------------------------------------------------

std::string CleanWindowsPath(std::string_view in) {
  std::string path(in);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // The volume: a drive letter, or the server and share of a UNC path.
  size_t vol_len = 0;
  // The volume is kept apart from the cleaning: C:/a/../b gives the volume C: and the rest
  // \a\..\b, which cleans to \b, so the result is C:\b.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    vol_len = 2;
  } else if (path.starts_with("\\\\")) {
    size_t server_end = path.find('\\', 2);
    // The server name must not be empty. In \\srv\share\x server_end is 5 and share_end 11, so the
    // volume is \\srv\share; with no separator after the share the whole path is the volume.
    if (server_end != std::string::npos && server_end > 2) {
      size_t share_end = path.find('\\', server_end + 1);
      vol_len = share_end == std::string::npos ? path.size() : share_end;
    }
  }
  // The rest follows the "/" rules once its separators are turned.
  std::string rest = path.substr(vol_len);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string out = path.substr(0, vol_len);
  for (char c : paths::CleanPath(rest)) out += c == '/' ? '\\' : c;
  return out;
}

namespace {

std::string WindowsJoin(std::string_view root, std::string_view rel) {
  return CleanWindowsPath(fmt::format("{}\\{}", root, rel));
}

// Variables without a value are left out, so no candidate starts at a bare separator. Two
// variables may name the same folder, which is then listed twice; the order here becomes the order
// of search.
std::vector<std::string> ProgramRoots(const EnvLookup& env_of) {
  std::vector<std::string> roots;
  for (std::string_view name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    std::string v = env_of(name);
    if (!v.empty()) roots.push_back(std::move(v));
  }
  return roots;
}

std::string WindowsFolder(const EnvLookup& env_of) {
  std::string root = env_of("SystemRoot");
  return root.empty() ? env_of("windir") : root;
}

}  // namespace

std::vector<std::string> WindowsBashCandidates(const EnvLookup& env_of) {
  std::vector<std::string> roots = ProgramRoots(env_of);
  // Programs installed for a single user lie here; they are tried after the machine-wide folders.
  if (std::string local = env_of("LOCALAPPDATA"); !local.empty()) {
    roots.push_back(WindowsJoin(local, "Programs"));
  }
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    out.push_back(WindowsJoin(root, "Git\\bin\\bash.exe"));
    out.push_back(WindowsJoin(root, "Git\\usr\\bin\\bash.exe"));
  }
  return out;
}

std::vector<std::string> WindowsPowerShellCandidates(const EnvLookup& env_of) {
  std::vector<std::string> out;
  for (const std::string& root : ProgramRoots(env_of)) {
    out.push_back(WindowsJoin(root, "PowerShell\\7\\pwsh.exe"));
  }
  if (std::string windows = WindowsFolder(env_of); !windows.empty()) {
    out.push_back(WindowsJoin(windows, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  }
  return out;
}

// Any path below the Windows folder counts, such as C:\Windows\System32\bash.exe, which starts WSL
// and not a Windows bash. Both sides are cleaned and lower-cased because Windows ignores case in
// paths, and the added separator keeps C:\Windows2\bash.exe from matching. An empty path or an
// unknown Windows folder gives false.
bool IsWindowsWSLLauncher(std::string_view path, const EnvLookup& env_of) {
  if (path.empty()) return false;
  std::string windows = WindowsFolder(env_of);
  if (windows.empty()) return false;
  std::string cleaned = base::ToLowerASCII(CleanWindowsPath(path));
  return cleaned.starts_with(base::ToLowerASCII(CleanWindowsPath(windows)) + "\\");
}

// ---- Host lookups ----------------------------------------------------------------------------

namespace {

// stat follows links, so a dangling link counts as missing. The execute permission is not looked
// at; for bash the probe finds that out.
bool ExistsNotFolder(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string LookPath(std::string_view name) { return base::env::LookPath(name).value_or(""); }

// ctx is copied into probe_bash, so ending it also ends a probe started later through the returned
// environment. The value "linux" makes AutoDetect leave out its PowerShell search.
ShellEnv HostShellEnv(const base::Context& ctx) {
  ShellEnv env;
  env.os = "linux";
  env.look_path = [](std::string_view name) { return LookPath(name); };
  env.exists = ExistsNotFolder;
  env.probe_bash = [ctx](std::string_view path) {
    // A file that exists may still be unable to run; this shows that it starts and accepts -c, and
    // the time limit covers one that hangs.
    return ProbeExitsZero(ctx, {std::string(path), "-c", "true"}, std::chrono::seconds(3));
  };
  env.is_wsl_launcher = [](std::string_view) { return false; };
  return env;
}

// ---- Resolution ------------------------------------------------------------------------------

namespace {

bool Within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  // The separator after root is required: /work holds /work/a but not /workshop. For "/" this test
  // would look at path[1], hence the case above.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string Resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and keeps the rest, so a
  // path that is not there yet still resolves. A failure gives "".
  auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Whether the candidate's file name is name, ignoring case and a ".exe" extension.
bool CandidateNamed(std::string_view candidate, std::string_view name) {
  std::string file = base::ToLowerASCII(FileName(candidate));
  std::string want = base::ToLowerASCII(name);
  if (file == want) return true;
  return file.size() >= 4 && file.ends_with(".exe") && file.substr(0, file.size() - 4) == want;
}

// A bash on PATH that is the WSL launcher or fails its probe does not end the search: the
// candidates follow in order. Without probe_bash nothing is accepted, so a path returned here has
// passed a probe.
std::string SearchBash(const ShellEnv& env) {
  if (env.look_path) {
    std::string hit = env.look_path("bash");
    if (!hit.empty() && !(env.is_wsl_launcher && env.is_wsl_launcher(hit)) && env.probe_bash &&
        env.probe_bash(hit)) {
      return hit;
    }
  }
  for (const std::string& c : env.bash_candidates) {
    if (env.exists && env.exists(c) && env.probe_bash && env.probe_bash(c)) return c;
  }
  return "";
}

// The names form the outer loop, so their order outweighs the place: a pwsh on PATH wins over a
// powershell.exe among the candidates. Unlike bash, a hit is not probed.
std::string SearchPowerShell(const ShellEnv& env, std::array<std::string_view, 2> names) {
  for (std::string_view name : names) {
    for (const std::string& c : env.powershell_candidates) {
      if (CandidateNamed(c, name) && env.exists && env.exists(c)) return c;
    }
    if (env.look_path) {
      if (std::string hit = env.look_path(name); !hit.empty()) return hit;
    }
  }
  return "";
}

// The final "bash" has not been checked. It gives the caller a shell in every case, and a missing
// one shows only when a command is started.
Shell AutoDetect(const ShellEnv& env) {
  if (std::string hit = SearchBash(env); !hit.empty()) return {ShellKind::kBash, hit};
  if (env.os == "windows") {
    if (std::string hit = SearchPowerShell(env, {"pwsh", "powershell"}); !hit.empty()) {
      return {ShellKind::kPowerShell, hit};
    }
  }
  return {ShellKind::kBash, "bash"};
}

void Warn(std::ostream* out, const std::string& text) {
  if (out != nullptr) *out << text;
}

}  // namespace

base::Error CheckProjectShellPath(std::string_view path, std::string_view workspace_root) {
  return CheckProjectProgramPath("shell path", path, workspace_root);
}

base::Error CheckProjectProgramPath(std::string_view what, std::string_view path,
                                    std::string_view workspace_root) {
  if (!paths::IsAbs(path)) {
    return base::NewError(fmt::format("{} {} is not absolute", what, base::Quote(path)));
  }
  // Without a root there is nothing to compare the path with, so it is refused.
  if (base::TrimSpace(workspace_root).empty()) {
    return base::NewError("the workspace root is unknown");
  }
  auto root = paths::Abs(workspace_root);
  if (!root)
    return base::Errorf("resolve workspace root {}: {}", base::Quote(workspace_root), root.error());
  std::string cleaned = paths::CleanPath(path);
  std::string real_path = Resolved(cleaned);
  std::string real_root = Resolved(*root);
  bool inside = false;
  // The written and the link-resolved forms are both compared. A link in the workspace to
  // /usr/bin/bash is caught by its written path, and a link elsewhere that leads into the
  // workspace by its resolved one. A form that could not be resolved is empty and is skipped.
  for (const std::string& p : {cleaned, real_path}) {
    for (const std::string& r : {*root, real_root}) {
      if (!p.empty() && !r.empty() && Within(p, r)) inside = true;
    }
  }
  if (inside) {
    return base::NewError(fmt::format("{} {} lies inside the workspace {}", what, base::Quote(path),
                                      base::Quote(*root)));
  }
  return base::Error();
}

Shell ResolveShellWith(const ShellSetting& setting, std::ostream* warnings, const ShellEnv& env) {
  std::string path = setting.path;
  if (setting.path_origin == SettingOrigin::kProject && !path.empty()) {
    if (base::Error err = CheckProjectShellPath(path, setting.workspace_root)) {
      Warn(warnings, fmt::format("warning: [tools.shell] path={} in the project configuration is "
                                 "ignored: {}\n",
                                 base::Quote(setting.path), err.Message()));
      // From here on the setting counts as having no path, and the search goes on without it.
      path.clear();
    }
  }
  const bool configured = !path.empty() && env.exists && env.exists(path);
  std::string prefer = base::ToLowerASCII(base::TrimSpace(setting.prefer));
  const std::string not_found = fmt::format(
      "warning: [tools.shell] prefer={} but that shell was not found; using auto-detection\n",
      base::Quote(setting.prefer));

  // In auto mode a configured path is not used, even when it exists.
  if (prefer.empty() || prefer == "auto") return AutoDetect(env);
  if (prefer == "bash") {
    // A configured bash has to pass the probe, and one that fails gives way to the search without
    // a warning of its own. For PowerShell below, existence is enough.
    if (configured && env.probe_bash && env.probe_bash(path)) return {ShellKind::kBash, path};
    if (std::string hit = SearchBash(env); !hit.empty()) return {ShellKind::kBash, hit};
    Warn(warnings, not_found);
    return AutoDetect(env);
  }
  if (prefer == "pwsh" || prefer == "powershell") {
    if (configured) return {ShellKind::kPowerShell, path};
    std::array<std::string_view, 2> order = {"pwsh", "powershell"};
    // Both names are searched either way; the setting only decides which comes first.
    if (prefer == "powershell") order = {"powershell", "pwsh"};
    if (std::string hit = SearchPowerShell(env, order); !hit.empty()) {
      return {ShellKind::kPowerShell, hit};
    }
    Warn(warnings, not_found);
    return AutoDetect(env);
  }
  Warn(warnings,
       fmt::format("warning: [tools.shell] prefer={} is not recognised (use auto/bash/powershell); "
                   "using auto-detection\n",
                   base::Quote(setting.prefer)));
  return AutoDetect(env);
}

Shell ResolveShell(const base::Context& ctx, const ShellSetting& setting, std::ostream* warnings) {
  return ResolveShellWith(setting, warnings, HostShellEnv(ctx));
}

Shell ResolveShell(const base::Context& ctx, std::string_view prefer, std::string_view path,
                   std::ostream* warnings) {
  return ResolveShell(ctx, ShellSetting{.prefer = std::string(prefer), .path = std::string(path)},
                      warnings);
}

// ---- Command lines ---------------------------------------------------------------------------

std::string PowerShellUTF8Script(std::string_view script) {
  // Output sent to a pipe could otherwise arrive in the console's code page. The prefix ends in
  // ";" and adds no newline, so line numbers in the script's error messages stay right.
  return fmt::format("$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;{}",
                     script);
}

namespace {

// Keeps longer names that merely begin like a sink from matching: in ">nul" the word ends, in
// ">nullable.txt" it does not.
bool EndsSinkWord(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  char c = s[at];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         std::string_view(";&|<>)]").find(c) != std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a redirection to a null device at position i: "&>" or digits and ">", an optional second
// ">", blanks, then the sink word. On success returns the operator text and sets `next` after the
// sink word.
std::optional<std::string_view> NullRedirectAt(std::string_view s, size_t i, size_t& next) {
  size_t j = i;
  if (s.substr(j).starts_with("&>")) {
    j += 2;
  } else {
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j >= s.size() || s[j] != '>') return std::nullopt;
    ++j;
  }
  if (j < s.size() && s[j] == '>') ++j;
  std::string_view op = s.substr(i, j - i);
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  std::string_view rest = s.substr(j);
  size_t len = 0;
  if (rest.starts_with("/dev/null")) {
    len = 9;
  } else if (base::ToLowerASCII(rest.substr(0, 5)) == "$null") {
    len = 5;
  } else if (base::ToLowerASCII(rest.substr(0, 3)) == "nul") {
    len = 3;
  } else {
    // Other targets leave the text alone: for 2>&1 the operator is read, but "&1" is no sink.
    return std::nullopt;
  }
  if (!EndsSinkWord(s, j + len)) return std::nullopt;
  next = j + len;
  return op;
}

}  // namespace

// Walks the command once and copies quoted and escaped text as it stands, so only redirections in
// open text change. With the sink /dev/null, ls 2> NUL becomes ls 2>/dev/null, the blank being
// dropped, while echo "2>NUL" stays as it is.
std::string NormalizeNullSinks(std::string_view s, std::string_view sink) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (quote != 0) {
      out += c;
      // The character after an escape is copied along with it, so that an escaped quote does not
      // close the text.
      if (((c == '\\' && quote == '"') || c == '`') && i + 1 < s.size()) {
        out += s[i + 1];
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      out += c;
      quote = c;
      ++i;
      continue;
    }
    if (c == '\\' || c == '`') {
      out += c;
      if (i + 1 < s.size()) out += s[i + 1];
      // When the escape is the last character this steps one past the end, and the loop condition
      // stops there.
      i += 2;
      continue;
    }
    size_t next = 0;
    if (auto op = NullRedirectAt(s, i, next)) {
      out += *op;
      out += sink;
      i = next;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::vector<std::string> ShellArgs(const Shell& shell, std::string_view command) {
  if (shell.Kind == ShellKind::kPowerShell) {
    // The whole command stays one argument, so no further quoting is needed. PowerShell gets $null
    // as its sink because /dev/null is not a device on Windows.
    return {shell.Path.empty() ? "powershell" : shell.Path, "-NoProfile", "-NonInteractive",
            "-Command", PowerShellUTF8Script(NormalizeNullSinks(command, "$null"))};
  }
  return {shell.Path.empty() ? "bash" : shell.Path, "-c", NormalizeNullSinks(command, "/dev/null")};
}

std::string_view UnavailableMessage(std::string_view os) {
  if (os == "windows") {
    return "Windows does not currently provide a Kestovan OS-level Bash sandbox; the effective "
           "setting is fixed to \"off\" and shell commands run unconfined.";
  }
  return "The Kestovan OS-level Bash sandbox needs bubblewrap (bwrap), which is missing or cannot "
         "create a sandbox on this system; shell commands run unconfined.";
}

std::string_view UnavailableMessage() { return UnavailableMessage("linux"); }

// ---- Sandbox escapes -------------------------------------------------------------------------

namespace {
const base::ContextKey kEscapeApproverKey{"sandbox.escape-approver"};
}  // namespace

// Without an approver ctx comes back unchanged, so one set further out stays in effect.
base::Context WithEscapeApprover(const base::Context& ctx,
                                 std::shared_ptr<EscapeApprover> approver) {
  if (!approver) return ctx;
  // The context holds a pointer to the shared_ptr, so that the approver's own type is kept.
  return base::WithValue(
      ctx, kEscapeApproverKey,
      std::make_shared<const std::shared_ptr<EscapeApprover>>(std::move(approver)));
}

// Copies the shared_ptr out, so the caller's approver may outlive the context; nullptr when none
// was set.
std::shared_ptr<EscapeApprover> EscapeApproverFrom(const base::Context& ctx) {
  auto held = base::ContextValueAs<std::shared_ptr<EscapeApprover>>(ctx, kEscapeApproverKey);
  return held ? *held : nullptr;
}

}  // namespace kestovan::sandbox
