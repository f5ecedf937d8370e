#include "sandbox/confine.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "sandbox/probe.h"

namespace kestovan::sandbox {

namespace {

// The real path of an existing file or folder; "" when it does not exist.
std::string RealPath(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? std::string() : real.string();
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The write roots bound writable, then the forbidden roots hidden: an empty read-only tmpfs over
// a folder, the null device over a file. After the write roots, so that a forbidden root inside a
// write root stays hidden.
void AppendBwrapRoots(std::vector<std::string>& a, const Spec& spec) {
  for (const std::string& root : spec.WriteRoots) {
    std::string real = RealPath(root);
    if (!real.empty()) a.insert(a.end(), {"--bind", real, real});
  }
  for (const std::string& root : spec.ForbidReadRoots) {
    std::string real = RealPath(root);
    if (real.empty() || real == "/") continue;
    if (IsFolder(real)) {
      a.insert(a.end(), {"--tmpfs", real, "--remount-ro", real});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", real});
    }
  }
}

// Where a confined server finds its programs, libraries and system settings. Links (/bin ->
// usr/bin) are followed by bubblewrap.
constexpr std::string_view kServerSystemFolders[] = {"/usr",   "/bin",   "/sbin", "/lib",
                                                     "/lib32", "/lib64", "/etc",  "/opt"};

}  // namespace

std::vector<std::string> BwrapArgs(const BwrapProfile& profile, const Spec& spec,
                                   const std::vector<std::string>& argv) {
  // A new session: a command that kept our controlling terminal could push input into it
  // (TIOCSTI) and have it run outside the sandbox.
  std::vector<std::string> a = {profile.path, "--die-with-parent", "--new-session"};
  if (!spec.Network) a.push_back("--unshare-net");
  // Always a process-id namespace of its own: processes outside can be neither signalled nor
  // traced from inside.
  a.push_back("--unshare-pid");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev"});
  if (profile.own_proc) {
    a.insert(a.end(), {"--proc", "/proc"});
  } else {
    // The host's /proc, bound with the root, would hand out every outside process's root and
    // working folder (/proc/<pid>/root), writable and with the forbidden roots visible.
    a.insert(a.end(), {"--tmpfs", "/proc", "--remount-ro", "/proc"});
  }
  AppendBwrapRoots(a, spec);
  a.push_back("--");
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

std::vector<std::string> ServerBwrapArgs(const BwrapProfile& profile, const Spec& spec,
                                         const std::vector<std::string>& argv,
                                         std::string_view dir) {
  std::vector<std::string> a = {profile.path, "--die-with-parent", "--new-session"};
  if (!spec.Network) a.push_back("--unshare-net");
  a.push_back("--unshare-pid");
  for (std::string_view folder : kServerSystemFolders) {
    std::string real = RealPath(std::string(folder));
    if (!real.empty()) a.insert(a.end(), {"--ro-bind", real, std::string(folder)});
  }
  a.insert(a.end(), {"--dev", "/dev"});
  if (profile.own_proc) {
    a.insert(a.end(), {"--proc", "/proc"});
  } else {
    a.insert(a.end(), {"--tmpfs", "/proc", "--remount-ro", "/proc"});
  }
  a.insert(a.end(), {"--tmpfs", "/tmp"});
  std::vector<std::string> read = spec.ReadRoots;
  // The program itself, wherever it lies.
  if (!argv.empty()) read.push_back(argv.front());
  for (const std::string& root : read) {
    std::string real = RealPath(root);
    if (!real.empty() && real != "/") a.insert(a.end(), {"--ro-bind", real, real});
  }
  AppendBwrapRoots(a, spec);
  if (!dir.empty()) a.insert(a.end(), {"--chdir", std::string(dir)});
  a.push_back("--");
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

std::optional<BwrapProfile> ProbeBwrap(const base::Context& ctx, std::string_view bwrap_path) {
  if (bwrap_path.empty()) return std::nullopt;
  // The strictest form Command uses: no network, no roots.
  for (bool own_proc : {true, false}) {
    BwrapProfile profile{std::string(bwrap_path), own_proc};
    if (ProbeExitsZero(ctx, BwrapArgs(profile, Spec{}, {"true"}), std::chrono::seconds(10))) {
      return profile;
    }
  }
  return std::nullopt;
}

const std::optional<BwrapProfile>& HostBwrap() {
  static const std::optional<BwrapProfile> profile = [] {
    std::string path = LookPath("bwrap");
    if (path.empty()) path = LookPath("/usr/bin/bwrap");
    // Probed once for the whole process and kept: no caller's context may cut it short and
    // leave "unavailable" behind for everyone.
    return ProbeBwrap(base::Background(), path);
  }();
  return profile;
}

CommandLine CommandWith(const Shell& shell, std::string_view command, const Spec& spec,
                        const std::optional<BwrapProfile>& bwrap) {
  std::vector<std::string> argv = ShellArgs(shell, command);
  if (!spec.Enforce() || !bwrap) return {std::move(argv), false};
  return {BwrapArgs(*bwrap, spec, argv), true};
}

CommandLine Command(const Shell& shell, std::string_view command, const Spec& spec) {
  if (!spec.Enforce()) return CommandWith(shell, command, spec, std::nullopt);
  return CommandWith(shell, command, spec, HostBwrap());
}

}  // namespace kestovan::sandbox
