// Hook command forms for Windows, and the decoding of a hook's output bytes.
//
// The spawner chooses between these forms on Windows: `cmd.exe` command lines for batch files and
// for plain command lines, `sh`/`bash` command-string invocations rerouted to Git Bash, and the
// default hook shell. They are pure functions over command texts and an injectable view of the
// system (sandbox::ShellEnv), so they are built and tested everywhere; on other platforms none of
// them applies. decodeHookOutput and truncatedUTF8Prefix serve every platform.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/shell.h"

namespace kestovan::hook {

// A process for "cmd.exe" started with a raw command line: no argument list, the line handed to
// process creation unchanged (no quoting added).
struct RawLineProcess {
  std::string Program = "cmd.exe";
  std::string CommandLine;

  bool operator==(const RawLineProcess&) const = default;
};

inline constexpr std::string_view kNoGitBashMessage =
    "hook requires a POSIX shell on Windows, but no usable Git Bash was found; install Git for "
    "Windows or replace the POSIX shell hook with a native portable command";
inline constexpr std::string_view kNoHookShellMessage =
    "hook requires a shell on Windows, but neither Git Bash nor PowerShell is usable";

// ---- cmd.exe forms ------------------------------------------------------------------------------

// Trimmed, every "/" turned into "\".
std::string normalizeWindowsBatchExecutable(std::string_view name);
// The lower-cased name ends in ".cmd" or ".bat".
bool isWindowsBatchExecutable(std::string_view name);
// No line break; none of & ( ) ; < > | outside double quotes; the double quotes pair up.
bool isSimpleWindowsBatchTail(std::string_view tail);
// A quoted batch file followed by simple arguments, as
// cmd.exe /d /s /c ""C:\path\run.cmd" args"; none when the line is not such a call.
std::optional<std::string> windowsBatchCommandLine(std::string_view line);
// A batch file with an argument vector as one cmd.exe line; none when the program is not a batch
// file or a text holds one of " % ! CR LF.
std::optional<std::string> windowsBatchArgvCommandLine(std::string_view program,
                                                       const std::vector<std::string>& args);
// One argument of a batch call: quoted when empty or holding a blank or a cmd.exe special
// character; none when it holds one of " % ! CR LF.
std::optional<std::string> renderWindowsBatchArg(std::string_view arg);
// "cmd.exe /d /s /c \"" + command + "\"".
std::string windowsCmdCommandLine(std::string_view command);

std::optional<RawLineProcess> windowsBatchCommand(std::string_view line);
std::optional<RawLineProcess> windowsBatchArgvCommand(std::string_view program,
                                                      const std::vector<std::string>& args);
std::optional<RawLineProcess> newWindowsBatchCommand(std::string_view line, bool applies);
RawLineProcess windowsCmdShellCommand(std::string_view command);

// ---- POSIX shell command strings ----------------------------------------------------------------

// "sh", "sh.exe", "bash" or "bash.exe" in any case, without any folder, "\" or ":".
bool isBarePOSIXShellWord(std::string_view word);
// Whether the leading options of a bash argument list carry a command string ("-c" with
// something after it).
bool hasCommandStringFlag(const std::vector<std::string>& args);
// "--init-file" and "--rcfile" without "=" take the next argument.
bool bashLongOptionNeedsOperand(std::string_view option);

// Finds the Git Bash executable, or fails.
using BashResolver = std::function<base::Result<std::string>()>;

struct POSIXShellInvocation {
  std::string bash;               // the resolved bash
  std::vector<std::string> args;  // the arguments after the program word
  bool applies = false;
  base::Error err;  // the resolver's failure (applies is then true)
};
POSIXShellInvocation windowsPOSIXShellArgvInvocationWith(std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         const BashResolver& resolve);
POSIXShellInvocation windowsPOSIXShellInvocationWith(std::string_view line,
                                                     const BashResolver& resolve);

// ---- Git Bash and the default hook shell --------------------------------------------------------

// The executable to run for a shell kind and path: the path (trimmed; empty means "bash" or
// "powershell") found like a program name, else an absolute path of an existing file as it is,
// else "hook shell %q is not executable".
base::Result<std::string> resolvedHookShellPath(sandbox::ShellKind kind, std::string_view path,
                                                const sandbox::ShellEnv& env);
// ResolveShell with the preference "bash" and the configured path, uncached; a bash it accepts,
// else kNoGitBashMessage.
base::Result<std::string> discoverWindowsHookBash(std::string_view configured,
                                                  const sandbox::ShellEnv& env);

// The process-wide discoveries: each is made once (concurrent callers wait for it) and kept,
// failures included.
class WindowsHookShells {
 public:
  // `env` gives the system view at the first discovery.
  explicit WindowsHookShells(std::function<sandbox::ShellEnv()> env);

  // A non-blank configured path is discovered on every call; a blank one uses the cache.
  base::Result<std::string> resolveWindowsHookBash(std::string_view configured);
  base::Result<std::string> cachedWindowsHookBash();
  // Kind and path of the default shell (no preference, no path), or kNoHookShellMessage.
  base::Result<sandbox::Shell> cachedWindowsDefaultHookShell();

 private:
  std::function<sandbox::ShellEnv()> env_;
  std::once_flag bash_once_;
  base::Result<std::string> bash_;
  std::once_flag default_once_;
  base::Result<sandbox::Shell> default_;
};

// The instance over the host's system view.
WindowsHookShells& HostWindowsHookShells();

// ---- Output -------------------------------------------------------------------------------------

// The text of one output stream (`cut`: it was cut at the cap): valid UTF-8 as it is; else a
// prefix without a character cut at the end; else the shared decoder's reading (byte-order
// marks, UTF-16, GB18030). Invalid runs become one U+FFFD each; white space is trimmed at both
// ends.
std::string decodeHookOutput(std::string_view bytes, bool cut);
// For a cut stream whose last 1, 2 or 3 bytes begin a UTF-8 sequence that needs more bytes and
// whose rest is valid UTF-8: that rest. None otherwise.
std::optional<std::string_view> truncatedUTF8Prefix(std::string_view bytes, bool cut);

}  // namespace kestovan::hook
