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

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::bootstrap {

// The bounds of the small remote reads.
inline constexpr int64_t kTokenReadLimit = 64 << 10;
inline constexpr int64_t kLockOwnerReadLimit = 512;
inline constexpr int64_t kPortReadLimit = 128;
inline constexpr int64_t kPidReadLimit = 64;

// A POSIX shell script run by /bin/sh whatever the account's login shell is.
std::string inPosixShell(std::string_view script);

// Starts the program's serve detached in the workspace and prints its process id.
std::string LaunchCommand(std::string_view program, std::string_view workspace,
                          const StatePaths& paths);
// Terminates (then kills) pid only while it is this workspace's serve; always exits 0.
std::string StopCommand(int64_t pid, const StatePaths& paths);
// The last lines (200 when lines <= 0) of the log; nothing for a missing log.
std::string LogsCommand(std::string_view log_file, int lines);
// Prints the program's path (search path, else explicit when executable, else the npm global
// prefix's bin/kestovan), its --version output and "portfile:yes" or "portfile:no".
std::string LocateCommand(std::string_view explicit_path);
// The npm installation of exactly this version (no leading "v").
std::string NpmInstallCommand(std::string_view version);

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

// The program the host offers (see LocateCommand), counted only when its serve help mentions
// the port file; nothing when the command cannot be run.
std::optional<Located> locate(const base::Context& ctx, Conn& conn, std::string_view explicit_path);

// What the installers need of the call.
struct InstallTarget {
  Conn& conn;
  sftpfs::FS& fs;
  const Options& options;
  std::string home;
  std::string os;
  std::string arch;
};

// The located or installed program (Options::Install decides how to install).
base::Result<Located> ensureBinary(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installViaNPM(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installViaUpload(const base::Context& ctx, const InstallTarget& target);
base::Result<Located> installBinaryBytes(const base::Context& ctx, const InstallTarget& target,
                                         const std::string& bytes, const std::string& dest);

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
// Waits (20 s at most by the clock) for a valid serve address in the port file.
base::Result<std::string> pollPortFile(const base::Context& ctx, sftpfs::FS& fs,
                                       const std::string& path, base::Clock& clock);
// A positive process id from the pid file.
base::Result<int64_t> readPIDFile(const base::Context& ctx, sftpfs::FS& fs,
                                  const std::string& path);
// Stops the launched process (pid, else the pid file's) and removes the state, token, port and
// pid files under a 7-second limit of its own; the log stays.
void cleanupFailedLaunch(Conn& conn, sftpfs::FS& fs, const StatePaths& paths, int64_t pid);
// 64 lower-case hex digits from 32 random bytes.
base::Result<std::string> generateToken();

}  // namespace kestovan::remote::bootstrap
