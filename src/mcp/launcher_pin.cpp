/*
 * Finds the package argument in an npx, bunx or uvx command line, resolves it to one exact version
 * and rewrites the arguments to name that version. launcherLocatorForSpec does the finding,
 * resolveLauncherLocator sends the locator to npm, PyPI or git, and applyLauncherResolution writes
 * the result back. preparePersistentLauncher runs all three steps to make a new lock, while
 * applyStoredLauncherLock skips the resolving and takes the lock from the launch manager. A mark
 * file named after the lock's fingerprint links one start to the next: recordLauncherHandshake
 * writes it, and its presence turns on the offline flag. The PyPI base address is process-wide
 * state behind a mutex.
 */
#include "mcp/launcher_pin.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "childenv/childenv.h"
#include "fileutil/atomic.h"
#include "mcp/lookup.h"
#include "mcp/shell_path.h"
#include "netclient/netclient.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "proc/run.h"
#include "secrets/redact.h"

namespace kestovan::mcp {

namespace launcher_pin_detail {

// The launchers' flags without a value that may stand before the package argument.
constexpr std::string_view kNPXFlags[] = {"-y",       "--yes",     "--quiet",
                                          "--silent", "--offline", "--prefer-offline"};
constexpr std::string_view kUVXFlags[] = {"--offline", "--refresh", "--no-cache"};
constexpr std::string_view kBunxFlags[] = {"--bun", "--no-install", "--silent"};

// Output limits of npm and git, and of the PyPI document.
constexpr size_t kCommandOutputLimit = 4 << 20;
// Standard error is kept for the log line of a failed run only, so its limit is smaller and
// running over it is not an error.
constexpr size_t kCommandStderrLimit = 16 << 10;
constexpr size_t kPyPIBodyLimit = 4 << 20;
// How long a resolver's output may stay open after it ended.
constexpr base::Duration kCommandOutputGrace = std::chrono::seconds(2);

// The folder (under the server's state folder) of the handshake marks, one file per lock.
constexpr std::string_view kReadyFolder = "launcher-ready";

// Matches whole arguments against the launcher's own list. A flag that is not listed may take a
// value, and skipping it alone would make launcherLocatorForSpec read that value as the package,
// so only flags known to stand alone belong in the lists.
bool safeLauncherFlag(std::string_view launcher, std::string_view arg) {
  auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), arg) != std::end(list);
  };
  if (launcher == "npx") return in(kNPXFlags);
  if (launcher == "uvx") return in(kUVXFlags);
  if (launcher == "bunx") return in(kBunxFlags);
  return false;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// ^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$
bool isCommitID(std::string_view s) { return (s.size() == 40 || s.size() == 64) && isHex(s); }

// The position of the "@" that ends the repository address of a git locator: the last "@", when
// it stands at position 12 or later and is not the last character. Both the resolution and the
// rewriting of the argument use it, so a locator that resolves is always rewritten with its
// address kept.
std::optional<size_t> gitRefSeparator(std::string_view locator) {
  const size_t at = locator.rfind('@');
  if (at == std::string_view::npos || at < 12 || at + 1 == locator.size()) return std::nullopt;
  return at;
}

// Trims first, so " -x" counts as beginning with a dash too.
bool beginsWithDash(std::string_view s) { return base::TrimSpace(s).starts_with('-'); }

base::Error refuseOptionLike(std::string_view what, std::string_view value) {
  return base::Errorf("{} {} must not begin with \"-\"", what, base::Quote(value));
}

// The PyPI locator: ^([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^]]+\])?(?:==([^\s]+))?$
struct pypiLocator {
  std::string name;
  std::string extras;  // with the brackets, as written; "" when none
  // Without a value the locator had no "==", and resolvePyPIPackage takes the version PyPI
  // reports. It is not empty when set, because "name==" is refused by the parser.
  std::optional<std::string> version;
};

bool pypiNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
// The characters that "\s" matches in Go's regular expressions, which leaves out the vertical tab.
// resolveGitLocator also uses it to cut the first field from git's output.
bool goSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Walks the text once, with i at the first character not yet consumed. For "black[d]==24.1.0" the
// name ends at 5, the extras "[d]" at 8, and the version starts at 10. Whatever does not fit the
// pattern to its end gives nullopt.
std::optional<pypiLocator> parsePyPILocator(std::string_view s) {
  pypiLocator out;
  size_t i = 0;
  // The first character must be a letter or digit; this also refuses a locator that begins with
  // "-".
  if (s.empty() || !pypiNameChar(s[0]) || s[0] == '.' || s[0] == '_' || s[0] == '-') {
    return std::nullopt;
  }
  while (i < s.size() && pypiNameChar(s[i])) ++i;
  out.name = std::string(s.substr(0, i));
  if (i < s.size() && s[i] == '[') {
    const size_t close = s.find(']', i + 1);
    // Brackets must be closed and must hold something, so "black[" and "black[]" are both refused.
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    out.extras = std::string(s.substr(i, close + 1 - i));
    i = close + 1;
  }
  if (i == s.size()) return out;
  // Only "==" may follow the name and extras, so a range such as "black>=24" is refused here. i is
  // below s.size() at this point, and a single leftover character simply fails the comparison.
  if (s.substr(i, 2) != "==" || i + 2 == s.size()) return std::nullopt;
  std::string_view version = s.substr(i + 2);
  if (std::any_of(version.begin(), version.end(), goSpace)) return std::nullopt;
  out.version = std::string(version);
  return out;
}

// Go's url.PathEscape: everything but letters, digits, "-", "_", ".", "~" and "$&+:=@" escaped.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: with a negative char, c >> 4 would be a negative index into kHex.
  for (unsigned char c : s) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A semantic version: three numbers, pre-release identifiers, build ignored.
struct semver {
  uint64_t part[3] = {0, 0, 0};
  // Views into the text given to parseSemver, which must outlive this value. Empty means a
  // release.
  std::vector<std::string_view> pre;
};

// Accepts digits only, so signs and blanks are refused. A number too large for 64 bits also gives
// false instead of wrapping around.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty pieces: "a." gives "a" and "", and an empty text gives one empty piece. parseSemver
// relies on this to notice missing numbers and identifiers.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<semver> parseSemver(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  // The build part goes first because it may itself contain "-": in "1.2.3+a-b" the dash must not
  // start a pre-release.
  v = v.substr(0, v.find('+'));
  semver out;
  // Only the first dash separates, so "1.2.3-rc-1" has the single identifier "rc-1". "1.2.3-"
  // yields one empty identifier and is no version.
  const size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.pre = splitOn(v.substr(dash + 1), '.');
    if (std::any_of(out.pre.begin(), out.pre.end(), [](std::string_view p) { return p.empty(); })) {
      return std::nullopt;
    }
    v = v.substr(0, dash);
  }
  const auto parts = splitOn(v, '.');
  if (parts.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (!parseNumber(parts[i], out.part[i])) return std::nullopt;
  }
  return out;
}

// Two numeric identifiers compare as numbers, so "rc.2" sorts before "rc.10" once the equal "rc"
// parts are passed; by bytes the order would be reversed. Two textual ones compare bytewise.
int comparePreIdentifier(std::string_view a, std::string_view b) {
  uint64_t na = 0, nb = 0;
  const bool a_num = parseNumber(a, na), b_num = parseNumber(b, nb);
  if (a_num && b_num) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareSemver(const semver& a, const semver& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.part[i] != b.part[i]) return a.part[i] < b.part[i] ? -1 : 1;
  }
  // With equal numbers, the side without a pre-release is the higher one: "1.0.0" is above
  // "1.0.0-rc.1".
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (int c = comparePreIdentifier(a.pre[i], b.pre[i])) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// The string member name of obj; "" when missing or of another type.
std::string stringMember(const base::Json& obj, std::string_view name) {
  const base::Json* v = base::jsondecode::Field(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Runs a resolver program to its end with no terminal and no input; its standard output.
base::Result<std::string> runResolver(const base::Context& ctx, const std::string& program,
                                      std::vector<std::string> args, EnvList env) {
  auto cmd = std::make_shared<proc::Command>(ctx, program, std::move(args));
  cmd->Env = std::move(env);
  // A session of its own leaves the child without a controlling terminal, so npm or git cannot
  // stop to ask the user for something there.
  cmd->NewSession = true;
  cmd->Stdin = proc::Stdio::Null();
  auto out = proc::Capture::New(kCommandOutputLimit);
  auto err_out = proc::Capture::New(kCommandStderrLimit);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = err_out->AsStdio();
  cmd->WaitDelay = kCommandOutputGrace;
  proc::SetCancelKillsTree(cmd.get());
  proc::RunResult run = proc::RunCommand(ctx, cmd, proc::RunOptions{});
  // A run cut short by the context reports the context's error, so callers recognise it.
  if (base::Error ended = ctx.Err(); run.err && ended) return base::Fail(ended);
  if (run.err) {
    // Standard error goes to the log and not into the returned error, and it passes through the
    // redaction first because npm and git may print addresses that contain credentials.
    base::log::Warn("mcp: launcher version resolution failed",
                    {{"program", paths::Base(program)},
                     {"err", run.err},
                     {"stderr", secrets::RedactCredentials(base::TrimSpace(err_out->String()))}});
    return base::Fail(run.err);
  }
  // Cut output is refused as a whole, since a shortened version list could lead to a wrong choice
  // or fail later as a confusing parse error.
  if (out->Truncated()) {
    return base::Fail(
        base::Errorf("{}: output larger than {} bytes", paths::Base(program), kCommandOutputLimit));
  }
  return out->String();
}

// Guards pypi_base. pypiJSONBaseURL and setPyPIJSONBaseURL hold it for the time of one copy or one
// assignment.
std::mutex pypi_mu;
std::string pypi_base;  // "" = the default

}  // namespace launcher_pin_detail

using namespace launcher_pin_detail;

// Hashes the bytes as given, without trimming. A stored lock is looked up by this digest of the
// locator, so changing one character of the package argument means that the lock no longer
// matches.
std::string digestText(std::string_view text) { return base::Sha256Hex(text); }

// ---- Recognising a launcher -----------------------------------------------------------------

std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec) {
  // Reduces the command to its base name with either kind of slash, whatever the platform:
  // "C:\Tools\NPX.EXE" becomes "npx".
  std::string_view command = base::TrimSpace(spec.Command);
  const size_t slash = command.find_last_of("/\\");
  if (slash != std::string_view::npos) command.remove_prefix(slash + 1);
  std::string launcher = base::ToLowerASCII(command);
  if (launcher.ends_with(".exe")) launcher.resize(launcher.size() - 4);
  if (launcher != "npx" && launcher != "uvx" && launcher != "bunx") return std::nullopt;

  launcherLocator loc;
  loc.launcher = launcher;
  const std::vector<std::string>& args = spec.Args;
  // With uvx, "--from" names the package and the positional argument is then the program to run,
  // so this option is searched before the positional scan. In {"--from", "black[d]", "blackd"} the
  // locator is "black[d]" at index 1. A "--from" at the very end has no value and is passed over.
  if (launcher == "uvx") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--from" && i + 1 < args.size()) {
        loc.locator = args[i + 1];
        loc.argIndex = i + 1;
        return loc;
      }
      if (args[i].starts_with("--from=")) {
        loc.locator = args[i].substr(7);
        loc.argIndex = i;
        loc.prefix = "--from=";
        return loc;
      }
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" && i + 1 < args.size()) {
      loc.locator = args[i + 1];
      loc.argIndex = i + 1;
      return loc;
    }
    // The first argument that is no option is the package. An empty argument ends the scan as well
    // and leaves the locator empty, which callers treat as not found.
    if (arg.empty() || arg[0] != '-') {
      loc.locator = arg;
      loc.argIndex = i;
      return loc;
    }
    // An option written with "=" brings its own value, as in "--loglevel=error", so the argument
    // after it cannot belong to it. With any other unlisted option that is unknown, and the scan
    // stops instead of guessing.
    if (arg.find('=') != std::string::npos || safeLauncherFlag(launcher, arg)) continue;
    break;
  }
  // The launcher is known but its package is not. preparePersistentLauncher turns the empty
  // locator into an error, while applyStoredLauncherLock returns the settings unchanged.
  return loc;
}

// ---- Pinning and applying locks -------------------------------------------------------------

Spec applyLauncherResolution(const Spec& spec, bool offline, const launcherLocator& loc,
                             const mcplaunch::LauncherLock& lock) {
  // Args stays as declared in the copy; the rewritten lists go to LauncherIdentityArgs and
  // LaunchArgs. loc.argIndex refers to Args, so loc must come from this same spec.
  Spec out = spec;
  std::vector<std::string> args = spec.Args;
  std::string replacement = lock.ResolvedVersion;
  if (loc.locator.starts_with("git+") && isCommitID(lock.ResolvedVersion)) {
    if (auto at = gitRefSeparator(loc.locator)) {
      replacement = loc.locator.substr(0, *at) + "@" + lock.ResolvedVersion;
    }
  }
  // The prefix is restored here, so an argument "--from=black" becomes "--from=black==24.1.0" and
  // not a bare package.
  if (loc.argIndex < args.size()) args[loc.argIndex] = loc.prefix + replacement;
  // Copied before the offline flag is inserted, so the identity arguments are the same for the
  // first start with a lock and for later offline ones.
  out.LauncherIdentityArgs = args;

  if (offline) {
    const bool bunx = loc.launcher == "bunx";
    // A declaration that already has the flag does not get it twice. For bunx either spelling
    // counts.
    const bool present = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      return a == "--offline" || (bunx && a == "--no-install");
    });
    if (!present) {
      size_t at = std::min(loc.argIndex, args.size());
      // The flag belongs to the launcher: in front of the option that carries the package
      // ("--from") or of the end of the launcher's options ("--"), where it would be read as the
      // package.
      if (at > 0 && (args[at - 1] == "--" || (loc.launcher == "uvx" && args[at - 1] == "--from"))) {
        --at;
      }
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(at),
                  bunx ? "--no-install" : "--offline");
    }
  }
  out.LaunchArgs = std::move(args);
  out.LauncherLocator = lock.Locator;
  out.LauncherResolvedVersion = lock.ResolvedVersion;
  out.LauncherDigest = mcplaunch::LauncherLockFingerprint(lock);
  return out;
}

// A launcher whose package cannot be found or resolved is an error here, not a start without a
// pin. Resolution may run npm or git or ask PyPI, so the call can take a while and ends early with
// ctx.
base::Result<persistentLauncher> preparePersistentLauncher(const base::Context& ctx,
                                                           const Spec& spec) {
  auto loc = launcherLocatorForSpec(spec);
  if (!loc) return persistentLauncher{spec, std::nullopt};
  if (loc->locator.empty()) {
    return base::Fail(base::Errorf("{} package locator was not found", loc->launcher));
  }
  auto resolved = resolveLauncherLocator(ctx, spec, *loc);
  if (!resolved) return base::Fail(resolved.error());
  // The fields as the store keeps them (trimmed), so that the fingerprint of this lock is the one
  // of the stored lock that later starts apply.
  mcplaunch::LauncherLock lock;
  lock.Server = base::Trimmed(spec.Name);
  lock.Workspace = spec.LaunchManager ? spec.LaunchManager->WorkspaceFingerprint() : "";
  lock.Locator = digestText(loc->locator);
  lock.ResolvedVersion = base::Trimmed(resolved->resolvedVersion);
  lock.ContentSHA256 = base::Trimmed(resolved->contentSHA256);
  // Has to be built before the lock is moved into the result below, since it reads the lock's
  // fields and computes the fingerprint from them.
  Spec pinned = applyLauncherResolution(spec, false, *loc, lock);
  return persistentLauncher{std::move(pinned), std::move(lock)};
}

base::Result<Spec> applyStoredLauncherLock(const Spec& spec) {
  // A digest that is already set means that a lock was applied, so a second call changes nothing
  // and does not read the store again.
  if (!spec.LauncherDigest.empty() || !spec.LaunchManager) return spec;
  auto loc = launcherLocatorForSpec(spec);
  if (!loc || loc->locator.empty()) return spec;
  // Two levels of result: the outer one is a failed read and is returned, the inner one is empty
  // when no lock is stored. A failed read must not pass for "no lock", or the server would start
  // unpinned.
  auto lock = spec.LaunchManager->GetLauncherLock(spec.Name, digestText(loc->locator));
  if (!lock) return base::Fail(lock.error());
  if (!*lock) return spec;
  // The mark belongs to this fingerprint. After a new authorisation with a different lock there is
  // no mark yet, and the first start runs without the offline flag again.
  const bool offline = launcherHandshakeRecorded(spec, mcplaunch::LauncherLockFingerprint(**lock));
  return applyLauncherResolution(spec, offline, *loc, **lock);
}

// ---- The handshake mark ---------------------------------------------------------------------

namespace launcher_pin_detail {
std::string readyMarkPath(const Spec& spec, std::string_view fingerprint) {
  const std::string root = base::Trimmed(spec.StateDir);
  // The fingerprint becomes a file name, so only 64 hex digits are accepted; this keeps separators
  // and ".." out of the path. Both callers read "" as "no mark possible".
  if (root.empty() || fingerprint.size() != 64 || !isHex(fingerprint)) return "";
  return paths::Join({root, kReadyFolder, fingerprint});
}
}  // namespace launcher_pin_detail

// The existence of a regular file is the whole mark; its content is not read. Any stat failure
// counts as not recorded, which costs only a start without the offline flag.
bool launcherHandshakeRecorded(const Spec& spec, std::string_view lock_fingerprint) {
  const std::string path = readyMarkPath(spec, lock_fingerprint);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void recordLauncherHandshake(const Spec& spec) {
  const std::string path = readyMarkPath(spec, spec.LauncherDigest);
  // Later starts with the same lock return here, so the mark is not written again each time.
  if (path.empty() || launcherHandshakeRecorded(spec, spec.LauncherDigest)) return;
  // The background context keeps the write independent of the start that led to it, which may be
  // cancelled meanwhile.
  if (base::Error err = fileutil::AtomicWriteFile(base::Background(), path, "", 0600)) {
    base::log::Warn("mcp: record pinned launcher start", {{"server", spec.Name}, {"err", err}});
  }
}

// ---- Resolution -----------------------------------------------------------------------------

base::Result<launcherResolution> resolveLauncherLocator(const base::Context& ctx, const Spec& spec,
                                                        const launcherLocator& loc) {
  // Tested before the launcher because npx and bunx accept git locators too, and npmPackageName
  // would refuse them for their ":".
  if (loc.locator.starts_with("git+")) return resolveGitLocator(ctx, loc.locator, spec);
  if (loc.launcher == "npx" || loc.launcher == "bunx")
    return resolveNPMPackage(ctx, loc.locator, spec);
  if (loc.launcher == "uvx") return resolvePyPIPackage(ctx, loc.locator);
  return base::Fail(base::Errorf("unsupported mutable launcher {}", base::Quote(loc.launcher)));
}

EnvList launcherResolutionEnv(const base::Context& ctx, const Spec& spec) {
  EnvList env = childenv::ProcessEnv();
  for (const auto& [name, value] : spec.Env) {
    // The prefix is compared in lower case, so NPM_CONFIG_REGISTRY is taken as well, and the entry
    // keeps its name as written.
    if (base::ToLowerASCII(name).starts_with("npm_config_")) env = setEnvValue(env, name, value);
  }
  env = setEnvValue(env, "GIT_TERMINAL_PROMPT", "0");
  // PATH is enriched last, and callers search for npm or git in this same list, so the program is
  // found with the PATH it will run with.
  return enrichStdioShellPATH(ctx, std::move(env));
}

std::string npmPackageName(std::string_view locator) {
  locator = base::TrimSpace(locator);
  // A ":" marks a protocol or address form such as "file:" or "git+ssh:", which names no registry
  // package.
  if (locator.empty() || locator.find(':') != std::string_view::npos) return "";
  const size_t at = locator.rfind('@');
  if (!locator.starts_with('@')) {
    // Without a leading "@" a slash means a repository shorthand or a path, as in "user/repo".
    if (locator.find('/') != std::string_view::npos) return "";
    return std::string(at != std::string_view::npos && at > 0 ? locator.substr(0, at) : locator);
  }
  const size_t slash = locator.find('/');
  if (slash == std::string_view::npos || slash < 2) return "";
  // The "@" that opens the scope is at position 0, before the slash, and so does not count as the
  // start of a version: "@scope/pkg" stays whole.
  return std::string(at != std::string_view::npos && at > slash ? locator.substr(0, at) : locator);
}

// Numbers decide, not bytes: "1.10.0" is above "1.9.0".
int compareNPMVersions(std::string_view a, std::string_view b) {
  const auto va = parseSemver(a), vb = parseSemver(b);
  if (va && vb) return compareSemver(*va, *vb);
  if (va || vb) return va ? 1 : -1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

base::Result<launcherResolution> parseNPMView(std::string_view output, std::string_view name,
                                              std::string_view locator) {
  auto parse_error = [&](const base::Error& err) {
    return base::Fail(base::Errorf("parse npm resolution for {}: {}", base::Quote(locator), err));
  };
  auto doc = base::ParseJson(output);
  if (!doc) return parse_error(doc.error());
  // A range that matches several versions gives one object per version.
  const base::Json* chosen = nullptr;
  std::string version;
  if (doc->is_array()) {
    for (const base::Json& entry : *doc) {
      if (!entry.is_object()) {
        return parse_error(base::jsondecode::TypeError(entry, "npm view entry", "object"));
      }
      std::string v = stringMember(entry, "version");
      if (v.empty()) continue;
      // Only a strictly higher version replaces the choice, so the first of two equal entries
      // stays. chosen points into doc, which must live until the integrity has been read.
      if (chosen == nullptr || compareNPMVersions(v, version) > 0) {
        chosen = &entry;
        version = std::move(v);
      }
    }
  } else if (doc->is_object()) {
    chosen = &*doc;
    version = stringMember(*doc, "version");
  } else {
    return parse_error(base::jsondecode::TypeError(*doc, "npm view output", "object"));
  }
  std::string integrity;
  if (chosen != nullptr) {
    // The integrity is looked for under the dotted name that was asked for, then as "integrity"
    // inside a "dist" object.
    integrity = stringMember(*chosen, "dist.integrity");
    const base::Json* dist = base::jsondecode::Field(*chosen, "dist");
    if (integrity.empty() && dist != nullptr && dist->is_object()) {
      integrity = stringMember(*dist, "integrity");
    }
  }
  // An empty list ends here too. Without an integrity there would be nothing to derive the content
  // digest from, so a version alone is not enough.
  if (version.empty() || integrity.empty()) {
    return base::Fail(base::Errorf("npm did not return an exact version and integrity for {}",
                                   base::Quote(locator)));
  }
  return launcherResolution{std::string(name) + "@" + version, digestText(integrity)};
}

base::Result<launcherResolution> resolveNPMPackage(const base::Context& ctx,
                                                   std::string_view locator, const Spec& spec) {
  if (beginsWithDash(locator)) return base::Fail(refuseOptionLike("npm package locator", locator));
  const std::string name = npmPackageName(locator);
  if (name.empty()) {
    return base::Fail(base::Errorf("unsupported npm package locator {}", base::Quote(locator)));
  }
  EnvList env = launcherResolutionEnv(ctx, spec);
  auto npm = lookPathInEnv("npm", env);
  if (!npm) return base::Fail(base::Errorf("npm is required to lock {}", base::Quote(locator)));
  // npm gets the whole locator, including its range or tag, and picks the matching versions
  // itself. The bare name only serves to build the "name@version" result.
  auto out =
      runResolver(ctx, *npm, {"view", std::string(locator), "version", "dist.integrity", "--json"},
                  std::move(env));
  if (!out) {
    return base::Fail(
        base::Errorf("resolve npm package {}: {}", base::Quote(locator), out.error()));
  }
  return parseNPMView(*out, name, locator);
}

bool exactPEP440Version(std::string_view version) {
  version = base::TrimSpace(version);
  return !version.empty() && version.find('*') == std::string_view::npos;
}

std::string pypiJSONBaseURL() {
  std::lock_guard lock(pypi_mu);
  // Returns a copy made under the lock, so a later setPyPIJSONBaseURL cannot change the text while
  // a request is being built.
  return pypi_base.empty() ? std::string(kDefaultPyPIJSONBaseURL) : pypi_base;
}

void setPyPIJSONBaseURL(std::string url) {
  std::lock_guard lock(pypi_mu);
  pypi_base = std::move(url);
}

namespace launcher_pin_detail {

// The members of a PyPI JSON API document that pinning reads.
struct pypiDocument {
  std::string version;
  std::vector<std::string> digests;
};

// Missing or null members leave the result empty, and resolvePyPIPackage then reports that no
// exact version or digests came back. Members of a wrong type are errors that name the member.
base::Result<pypiDocument> decodePyPIDocument(std::string_view body) {
  namespace jd = base::jsondecode;
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(jd::TypeError(*doc, "Go value", "pypi document"));
  pypiDocument out;
  if (const base::Json* info = jd::Field(*doc, "info"); info != nullptr && !info->is_null()) {
    if (!info->is_object()) return base::Fail(jd::TypeError(*info, "info", "object"));
    if (base::Error err =
            jd::DecodeString(jd::Field(*info, "version"), out.version, "info.version")) {
      return base::Fail(err);
    }
  }
  const base::Json* urls = jd::Field(*doc, "urls");
  if (urls == nullptr || urls->is_null()) return out;
  if (!urls->is_array()) return base::Fail(jd::TypeError(*urls, "urls", "array"));
  for (const base::Json& file : *urls) {
    if (file.is_null()) continue;
    if (!file.is_object()) return base::Fail(jd::TypeError(file, "urls", "object"));
    const base::Json* digests = jd::Field(file, "digests");
    if (digests == nullptr || digests->is_null()) continue;
    if (!digests->is_object()) return base::Fail(jd::TypeError(*digests, "urls.digests", "object"));
    std::string sha;
    if (base::Error err =
            jd::DecodeString(jd::Field(*digests, "sha256"), sha, "urls.digests.sha256")) {
      return base::Fail(err);
    }
    std::string trimmed = base::Trimmed(sha);
    // A blank digest is dropped, so a file without a usable hash does not count towards the "has
    // digests" check.
    if (!trimmed.empty()) out.digests.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace launcher_pin_detail

base::Result<launcherResolution> resolvePyPIPackage(const base::Context& ctx,
                                                    std::string_view locator) {
  auto parsed = parsePyPILocator(base::TrimSpace(locator));
  if (!parsed) {
    return base::Fail(base::Errorf("unsupported uvx package locator {}", base::Quote(locator)));
  }
  if (parsed->version && !exactPEP440Version(*parsed->version)) {
    return base::Fail(base::Errorf("uvx locator {} uses a wildcard version; pin one exact version",
                                   base::Quote(locator)));
  }
  // Trailing slashes are removed so that the joined path has a single one. A locator
  // "black==24.1.0" asks for "/black/24.1.0/json" below the base, and plain "black" for
  // "/black/json".
  std::string base_url = pypiJSONBaseURL();
  while (base_url.ends_with('/')) base_url.pop_back();
  netclient::Request req;
  req.method = "GET";
  req.url = base_url + "/" + pathEscape(parsed->name);
  if (parsed->version) req.url += "/" + pathEscape(*parsed->version);
  req.url += "/json";

  auto fail_request = [&](const auto& cause) {
    return base::Fail(base::Errorf("resolve PyPI package {}: {}", base::Quote(locator), cause));
  };
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
  if (!client) return fail_request(client.error());
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return fail_request(resp.error());
  // Closes the response body on every return below. It is declared after resp and therefore
  // destroyed before it, while the reference is still valid.
  struct closeBody {
    netclient::Response& r;
    ~closeBody() {
      if (r.body) r.body->Close();
    }
  } close_body{*resp};
  if (resp->status != 200) return fail_request(resp->status_text);
  auto body = resp->body->ReadAtMost(ctx, kPyPIBodyLimit);
  if (!body) return base::Fail(body.error());
  auto doc = decodePyPIDocument(*body);
  if (!doc) {
    return base::Fail(
        base::Errorf("parse PyPI resolution for {}: {}", base::Quote(locator), doc.error()));
  }
  const std::string version = base::Trimmed(doc->version);
  // The texts are compared as they stand, so asking for "1.0" and getting "1.0.0" is refused.
  // Without a requested version, whatever PyPI reports becomes the pin.
  if (parsed->version && version != *parsed->version) {
    return base::Fail(base::Errorf("PyPI resolved {} to unexpected version {}",
                                   base::Quote(locator), base::Quote(version)));
  }
  // Sorting comes before joining, so the order in which PyPI lists the files does not affect the
  // content digest; adding or replacing a file does.
  std::sort(doc->digests.begin(), doc->digests.end());
  if (version.empty() || doc->digests.empty()) {
    return base::Fail(base::Errorf("PyPI did not return an exact version and file digests for {}",
                                   base::Quote(locator)));
  }
  std::string joined;
  for (const std::string& d : doc->digests) {
    if (!joined.empty()) joined += '\n';
    joined += d;
  }
  return launcherResolution{parsed->name + parsed->extras + "==" + version, digestText(joined)};
}

base::Result<launcherResolution> resolveGitLocator(const base::Context& ctx,
                                                   std::string_view locator, const Spec& spec) {
  auto at = gitRefSeparator(locator);
  if (!at) {
    return base::Fail(
        base::Errorf("git launcher locator {} requires an explicit ref", base::Quote(locator)));
  }
  const std::string ref(locator.substr(*at + 1));
  std::string_view address = locator.substr(0, *at);
  // "git+" is the launcher's notation; git itself needs the plain address. It has to go before the
  // dash check, which would otherwise miss "git+-x...".
  if (address.starts_with("git+")) address.remove_prefix(4);
  if (beginsWithDash(address))
    return base::Fail(refuseOptionLike("git repository address", address));
  if (beginsWithDash(ref)) return base::Fail(refuseOptionLike("git ref", ref));

  std::string commit;
  // A full commit id already is the answer, so neither git nor the network is needed and the
  // repository is not asked whether it exists. A shortened id does not qualify and goes to git as
  // a ref.
  if (isCommitID(ref)) {
    commit = base::ToLowerASCII(ref);
  } else {
    EnvList env = launcherResolutionEnv(ctx, spec);
    auto git = lookPathInEnv("git", env);
    if (!git)
      return base::Fail(base::Errorf("git is required to resolve {}", base::Quote(locator)));
    auto out = runResolver(ctx, *git, {"ls-remote", std::string(address), ref}, std::move(env));
    if (!out) {
      return base::Fail(base::Errorf("resolve git ref {}: {}", base::Quote(locator), out.error()));
    }
    std::string_view text = base::TrimSpace(*out);
    // git ls-remote prints the id, a tab and the ref name, so the text up to the first blank is
    // the id. With no matching ref the output is empty, and the check below fails.
    const size_t end = std::find_if(text.begin(), text.end(), goSpace) - text.begin();
    const std::string_view first = text.substr(0, end);
    if (!isCommitID(first)) {
      return base::Fail(
          base::Errorf("git ref {} did not resolve to one exact commit", base::Quote(locator)));
    }
    commit = base::ToLowerASCII(first);
  }
  // Both ways above give the id in lower case, so the same commit written in upper case leads to
  // the same version and digest.
  return launcherResolution{commit, digestText(commit)};
}

}  // namespace kestovan::mcp
