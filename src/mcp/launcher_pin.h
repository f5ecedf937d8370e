// Pinning of package-runner launchers ("npx", "bunx", "uvx") to exact versions.
//
// A server declared with such a launcher names a package that need not be one exact version (an
// npm range or tag, a PyPI name without version, a git branch). When the user authorises the
// server with pinning, preparePersistentLauncher resolves that package argument once (npm view,
// the PyPI JSON API, git ls-remote) and gives a launcher lock: the digest of the locator text,
// the exact version and a content digest. The caller stores it in the workspace's launch
// security state. Every later start applies the stored lock (applyStoredLauncherLock), so the
// same version runs until the user authorises again.
//
// Once a start with a lock has completed its handshake (recordLauncherHandshake, kept per lock in
// the server's private state folder), later starts also get the launcher's offline flag; before
// that the server's private package cache may not hold the package yet, so the first start with
// a lock runs the exact version without it.
//
// Locators come from project declarations: npm and git receive them as positional arguments, so
// a locator, git address or ref beginning with "-" is refused (it would be read as an option).
// npm and git run with the child environment plus the declaration's npm registry settings
// (npm_config_*), never the declaration's whole environment, with standard input from the null
// device, GIT_TERMINAL_PROMPT=0 and no controlling terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/launchenv.h"
#include "mcp/server_spec.h"
#include "mcplaunch/mcplaunch.h"

namespace kestovan::mcp {

// A recognised launcher command and the argument that names its package.
struct launcherLocator {
  std::string launcher;  // "npx", "bunx" or "uvx"
  std::string locator;   // the package argument as written (after prefix); "" when not found
  size_t argIndex = 0;   // index in Args of the argument that holds it
  std::string prefix;    // "--from=" for uvx's "--from=<locator>" form, else ""

  bool operator==(const launcherLocator&) const = default;
};

// The launcher of spec.Command (base name, lower-cased, without ".exe") and its package argument;
// nullopt when the command is not "npx", "bunx" or "uvx".
std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec);

// What resolving a locator gives: the lock's ResolvedVersion and ContentSHA256.
struct launcherResolution {
  std::string resolvedVersion;
  std::string contentSHA256;
};

struct persistentLauncher {
  Spec spec;                                    // rewritten to run the exact version
  std::optional<mcplaunch::LauncherLock> lock;  // none when the command is no launcher
};

// Resolves the launcher's package to an exact version and returns the settings rewritten without
// the offline flag, with the new lock (not stored: the caller stores it once the launch identity of
// the rewritten Spec is known). A command that is no launcher comes back unchanged without lock.
base::Result<persistentLauncher> preparePersistentLauncher(const base::Context& ctx,
                                                           const Spec& spec);

// Applies the stored lock of the server's launcher, when the settings have a launch manager, no
// lock applied yet (LauncherDigest empty) and a lock is stored for its server and locator;
// otherwise the settings come back unchanged. The offline flag is added once a start with this lock
// completed its handshake. A store read error is returned.
base::Result<Spec> applyStoredLauncherLock(const Spec& spec);

// The settings with the lock's version at the locator's argument (LauncherIdentityArgs), then with
// the offline flag when asked for (LaunchArgs), and the lock's locator, version and fingerprint.
Spec applyLauncherResolution(const Spec& spec, bool offline, const launcherLocator& loc,
                             const mcplaunch::LauncherLock& lock);

// Dispatches a locator: "git+..." to git whatever the launcher, else npm (npx, bunx) or PyPI
// (uvx).
base::Result<launcherResolution> resolveLauncherLocator(const base::Context& ctx, const Spec& spec,
                                                        const launcherLocator& loc);

// npm view <locator> version dist.integrity --json: name@version and the integrity's digest. A
// range matching several versions yields a list: the highest version is taken.
base::Result<launcherResolution> resolveNPMPackage(const base::Context& ctx,
                                                   std::string_view locator, const Spec& spec);
// The registry package name of an npm locator, or "" for forms that are not registry packages
// (protocols, repository shorthands, paths).
std::string npmPackageName(std::string_view locator);
// Reads npm view's JSON output for name: one object, or a list of them (the highest version).
base::Result<launcherResolution> parseNPMView(std::string_view output, std::string_view name,
                                              std::string_view locator);
// Orders two version texts by semantic-version precedence (numeric parts compared as numbers, a
// pre-release below its release); texts that are no version sort below every version and among
// themselves bytewise. Negative, zero or positive.
int compareNPMVersions(std::string_view a, std::string_view b);

// The PyPI JSON API document of a name (or of name and exact version): name[extras]==version and
// the digest of the files' sorted SHA-256 digests.
base::Result<launcherResolution> resolvePyPIPackage(const base::Context& ctx,
                                                    std::string_view locator);
// A version given after "==" names one exact version: not blank and without "*".
bool exactPEP440Version(std::string_view version);

// A git locator "git+<address>@<ref>": the commit id of ref (taken as it is when ref already is
// one, else from git ls-remote) and its digest.
base::Result<launcherResolution> resolveGitLocator(const base::Context& ctx,
                                                   std::string_view locator, const Spec& spec);

// Lower-case hex SHA-256 of text.
std::string digestText(std::string_view text);

// The environment npm and git run in: the child environment, the declaration's npm_config_*
// entries and GIT_TERMINAL_PROMPT=0, PATH enriched like a stdio launch.
EnvList launcherResolutionEnv(const base::Context& ctx, const Spec& spec);

// The root of the PyPI JSON API ("https://pypi.org/pypi" unless set); set "" to restore it.
std::string pypiJSONBaseURL();
void setPyPIJSONBaseURL(std::string url);
inline constexpr std::string_view kDefaultPyPIJSONBaseURL = "https://pypi.org/pypi";

// Remembers, in the server's private state folder, that a start with the lock in force
// (LauncherDigest) completed its handshake; nothing without a lock or a state folder. A failed
// write is logged: the next start then runs without the offline flag again.
void recordLauncherHandshake(const Spec& spec);
// Whether recordLauncherHandshake was done for the lock fingerprint in the server's state folder.
bool launcherHandshakeRecorded(const Spec& spec, std::string_view lock_fingerprint);

}  // namespace kestovan::mcp
