// The pieces of a stdio server's launch environment: environment lists, PATH lists, the search of
// PATH for a bare command, the fallback folders where launchers such as npx, uvx or bunx are
// commonly installed, and the server's private cache and state folders. launchenv.h composes them.
//
// Variable names compare by the platform's rules (exactly here, ignoring letter case on Windows);
// the Windows rules stay available for the pure functions and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "childenv/childenv.h"
#include "mcp/launchenv.h"
#include "mcp/server_spec.h"

namespace kestovan::mcp {

// Whether two variable names are equal under rules.
bool envKeyEqual(std::string_view a, std::string_view b,
                 childenv::EnvNameRules rules = childenv::kHostEnvNameRules);

// The value of the last entry with "=" whose name matches key (a later duplicate wins); none when
// no entry matches.
std::optional<std::string> envValue(const EnvList& env, std::string_view key,
                                    childenv::EnvNameRules rules = childenv::kHostEnvNameRules);

// env with key set to value: the first matching entry is replaced in place by key=value (spelled
// as key is), later matching ones are dropped, all others (those without "=" too) kept in order;
// key=value is appended when nothing matched.
EnvList setEnvValue(EnvList env, std::string_view key, std::string_view value,
                    childenv::EnvNameRules rules = childenv::kHostEnvNameRules);

// The separator of PATH-like lists.
inline constexpr char kPathListSeparator = ':';

// The entries of a PATH-like list, empty ones included.
std::vector<std::string> splitPathList(std::string_view list);

// The entries of first, then those of second, in order, without empty entries and exact repeats,
// joined by the separator.
std::string mergePathLists(std::string_view first, std::string_view second);

// env with the login shell's PATH (cachedShellPATH, trimmed) merged in front of its own "PATH"
// (mergePathLists); unchanged when the shell gave nothing or the merge changes nothing.
EnvList enrichStdioShellPATH(const base::Context& ctx, EnvList env);

// The file names a bare command may have under Windows rules: the name alone when it has an
// extension (a "." after its last "/" or "\"); otherwise the name, then the name with each
// ";"-separated extension of pathext (".COM;.EXE;.BAT;.CMD" when blank; each trimmed, empty ones
// skipped, a missing "." added), skipping names equal to an earlier one ignoring letter case.
// Lookups here use the bare name only: file names are exact and carry no implied extension.
std::vector<std::string> executableNames(std::string_view name, std::string_view pathext);

// Whether path is a regular file (following links) that this process may execute.
bool isExecutableFile(const std::string& path);
// Whether path is non-empty, absolute and an existing folder (following links).
bool isDir(const std::string& path);

// The first executable file called name in the absolute entries of env's "PATH", in order.
// Empty and relative entries ("." too) are never searched.
std::optional<std::string> lookPathInEnv(std::string_view name, const EnvList& env);

// The folders searched when a bare command is not on PATH, those that exist (isDir), joined by
// the separator: under the home folder (env's "HOME") ".local/bin", ".npm-global/bin",
// ".volta/bin", ".bun/bin" and ".cargo/bin", then "/usr/local/bin" and "/snap/bin". A missing
// or relative home drops the home's folders.
std::string stdioFallbackPATH(const EnvList& env);

// Whether command contains "/" or "\" (a path rather than a bare name).
bool hasPathSeparator(std::string_view command);

// prepareMCPPrivateState for the named operating system ("windows" makes no "tmp" folder and sets
// no temporary-folder variables): with a blank StateDir env comes back unchanged; otherwise the
// folders StateDir, "cache", "state" (and "tmp") are made owner-only (0700) when missing, stopping
// at the first error (returned unchanged, nothing set), and XDG_CACHE_HOME, XDG_STATE_HOME,
// npm_config_cache, UV_CACHE_DIR, BUN_INSTALL_CACHE_DIR (and TMP, TEMP, TMPDIR) point into them,
// replacing what env or the server's Env had.
base::Result<EnvList> prepareMCPPrivateStateForOS(EnvList env, std::string_view os,
                                                  const Spec& spec);

}  // namespace kestovan::mcp
