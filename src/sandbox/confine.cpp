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
  for (const std::string& root : spec.WriteRoots) {
    std::string real = RealPath(root);
    if (!real.empty()) a.insert(a.end(), {"--bind", real, real});
  }
  // After the write roots, so that a forbidden root inside a write root stays hidden.
  for (const std::string& root : spec.ForbidReadRoots) {
    std::string real = RealPath(root);
    if (real.empty() || real == "/") continue;
    if (IsFolder(real)) {
      a.insert(a.end(), {"--tmpfs", real, "--remount-ro", real});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", real});
    }
  }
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
