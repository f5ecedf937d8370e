// The steps of EnsureServe, Stop and Logs: the remote command texts, the parsers, the program's
// location and installation, the serve lock and the launch bookkeeping. For the package's own
// files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/workbench.h"
#include "remote/protocol/buildid.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::bootstrap {

// The bounds of the small remote reads.
inline constexpr int64_t kTokenReadLimit = 64 << 10;
inline constexpr int64_t kLockOwnerReadLimit = 512;
inline constexpr int64_t kPortReadLimit = 128;
inline constexpr int64_t kPidReadLimit = 64;

// The clock's time in whole seconds since the Unix epoch.
int64_t unixSeconds(base::Clock& clock);

// The connection's file layer, the remote home, the resolved workspace and its paths.
struct OpenedWorkspace {
  std::shared_ptr<sftpfs::FS> fs;
  std::string home;
  std::string workspace;
  StatePaths paths;
};

// Opens the file layer and resolves the home and workspace (a home that cannot be resolved is
// "bootstrap: resolve remote home: ..." when wrap_home_error, else its own error).
base::Result<OpenedWorkspace> openWorkspace(const base::Context& ctx, Conn& conn,
                                            std::string_view workspace, bool wrap_home_error);

// The product version as a release tag: trimmed, with a "v" put before a leading digit
// ("1.2.3" is "v1.2.3"); anything else as it is.
std::string releaseTagOf(std::string_view version);

// A POSIX shell script run by /bin/sh whatever the account's login shell is.
std::string inPosixShell(std::string_view script);

// Starts the program's serve detached in the workspace and prints its process id; exits 1,
// starting nothing, when a preparation step fails (the workspace missing, above all).
std::string LaunchCommand(std::string_view program, std::string_view workspace,
                          const StatePaths& paths);
// Terminates (then kills) pid only while it is this workspace's serve; always exits 0.
std::string StopCommand(int64_t pid, const StatePaths& paths);
// The last lines (200 when lines <= 0) of the log; nothing for a missing log.
std::string LogsCommand(std::string_view log_file, int lines);
// Prints the program's absolute path (search path, else explicit when executable, else the npm
// global prefix's bin/kestovan; a relative one counts as none), then, for a path, its --version
// output and "portfile:yes" or "portfile:no". An empty first line when none is found.
std::string LocateCommand(std::string_view explicit_path);
// The npm installation of exactly this version (no leading "v").
std::string NpmInstallCommand(std::string_view version);

// How much of npm's output a failure quotes.
inline constexpr size_t kNpmOutputTail = 400;
// The lines of text, split at line feeds (a last line without one included; "" gives one empty
// line).
std::vector<std::string_view> splitOutputLines(std::string_view text);

// At least two dot-separated parts of digits before the first "-".
bool looksLikeSemver(std::string_view text);
// output trimmed; longer than n bytes: "..." and its last n bytes.
std::string tail(std::string_view output, size_t n);
// <home>/.kestovan/remote/bin/kestovan.
std::string uploadedBinPath(std::string_view home);

// Reports a progress stage when the options carry an observer.
void report(const Options& options, std::string_view stage, std::string_view detail = {});

// A usable program on the host.
struct Located {
  std::string Path;
  std::string Version;
};

// The program the host offers (see LocateCommand), counted only at an absolute path and when its
// serve help mentions the port file; nothing when the command cannot be run.
std::optional<Located> locate(const base::Context& ctx, Conn& conn, std::string_view explicit_path);

// What the installers need of the call.
struct InstallTarget {
  Conn& conn;
  sftpfs::FS& fs;
  const Options& options;
  std::string home;
  std::string os;
  std::string arch;
  // The product version as a release tag (releaseTagOf): FetchBinary gets it, npm pins it
  // without its "v".
  std::string tag;
};

// The located or installed program (Options::Install decides how to install; "auto" tries the
// local binary of the host's platform, then the downloaded release, then npm).
base::Result<Located> ensureBinary(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installViaNPM(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installViaUpload(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installBinaryBytes(const base::Context& ctx, const InstallTarget& target,
                                         std::string bytes, const std::string& dest);

// A held serve lock; release gives it back only while its owner stamp is still this one's.
class serveLock {
 public:
  serveLock(std::shared_ptr<sftpfs::FS> fs, StatePaths paths, std::string owner)
      : fs_(std::move(fs)), paths_(std::move(paths)), owner_(std::move(owner)) {}
  const std::string& owner() const { return owner_; }
  // With its own 2-second limit; errors are ignored. Later calls do nothing.
  void release();

 private:
  std::shared_ptr<sftpfs::FS> fs_;
  StatePaths paths_;
  std::string owner_;
  bool released_ = false;
};

// The stamp of the lock folder dir when the lock is stale at now: its owner stamp more than 60 s
// old and the same on a second read, or "" when the owner cannot be read (twice) and the folder
// changed more than 60 s ago. Nothing when the lock is live (or not there).
std::optional<std::string> staleLockStamp(const base::Context& ctx, sftpfs::FS& fs,
                                          const std::string& dir, int64_t now);
// Takes a lock found stale with stamp out of the way: renames its folder to aside (a name no one
// else uses), checks that what was moved is still stale with that stamp (otherwise a holder took
// the lock meanwhile and its folder is moved back), then removes it. True when it was removed.
bool takeOverStaleLock(const base::Context& ctx, sftpfs::FS& fs, const StatePaths& paths,
                       const std::string& aside, const std::string& stamp, int64_t now);

// Takes the workspace's lock folder, taking over one whose stamp is more than 60 s old.
base::Result<std::unique_ptr<serveLock>> acquireServeLock(const base::Context& ctx,
                                                          std::shared_ptr<sftpfs::FS> fs,
                                                          const StatePaths& paths,
                                                          base::Clock& clock);

// The recorded serve of the workspace when it can be adopted; the reason otherwise.
base::Result<Result> tryReuse(const base::Context& ctx, Conn& conn, sftpfs::FS& fs,
                              const StatePaths& paths, std::string_view workspace);
// The trimmed token (at most 64 KiB read); empty is "bootstrap: empty token file".
base::Result<std::string> readToken(const base::Context& ctx, sftpfs::FS& fs,
                                    const std::string& path);
// Asked about once a second (by the clock) while the port file is awaited, under the wait's
// deadline; an error ends the wait with it.
using portFileCheck = std::function<base::Error(const base::Context& ctx)>;
// Waits for a valid serve address in the port file: 20 s at most by the clock for every read,
// check and pause together; an unreadable file is waited for like a missing one. The caller's
// context ending is its own error.
base::Result<std::string> pollPortFile(const base::Context& ctx, sftpfs::FS& fs,
                                       const std::string& path, base::Clock& clock,
                                       const portFileCheck& check = {});
// "bootstrap: serve exited before reporting its port" followed by the last lines of the serve's
// log when the launched process pid is no longer this workspace's serve; none while it is, when
// pid <= 0, or when the check cannot be run.
base::Error launchedServeGone(const base::Context& ctx, Conn& conn, int64_t pid,
                              const StatePaths& paths);
// A positive process id from the pid file.
base::Result<int64_t> readPIDFile(const base::Context& ctx, sftpfs::FS& fs,
                                  const std::string& path);
// Stops the launched process (pid, else the pid file's) and removes the state, token, port and
// pid files under a 7-second limit of its own; the log stays.
void cleanupFailedLaunch(Conn& conn, sftpfs::FS& fs, const StatePaths& paths, int64_t pid);
// 64 lower-case hex digits from 32 random bytes.
base::Result<std::string> generateToken();

// ---- workbench program provisioning ----

// The compatible program's path by WorkbenchProbeCommand(explicit_path) (the search path's when
// empty): "compatible kestovan command was not found", "remote kestovan does not expose a
// Workbench build ID", "remote kestovan is incompatible: ..." or "remote kestovan resolved to
// non-absolute path ..." otherwise; a command that cannot be run is its own error.
base::Result<std::string> probeWorkbenchCLI(const base::Context& ctx, Conn& conn,
                                            std::string_view explicit_path,
                                            const protocol::BuildID& expected);
// The build identity of a JSON object line (keys matched as the file readers do, unknown ones
// ignored); a line that is no object or has a member of another type fails.
base::Result<protocol::BuildID> decodeWorkbenchBuildID(std::string_view line);
// <home>/.kestovan/remote/workbench/<16 hex digits of the build's digest>/kestovan.
std::string workbenchBinPath(std::string_view home, const protocol::BuildID& build);
// Creates the folder of path and writes bytes there atomically with mode 0755.
base::Error installWorkbenchBinary(const base::Context& ctx, sftpfs::FS& fs,
                                   const std::string& path, std::string bytes);
// Installs exactly the build's product version globally through npm and probes the search path.
base::Result<std::string> installWorkbenchViaNPM(const base::Context& ctx, Conn& conn,
                                                 const protocol::BuildID& build);
// A semantic version with its leading "v" ("v1", "v1.2" and "v1.2.3-rc.1+b" count).
bool isVPrefixedSemver(std::string_view text);

}  // namespace kestovan::remote::bootstrap
