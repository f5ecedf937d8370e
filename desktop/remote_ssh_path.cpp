// Finding the system OpenSSH client. The search is pure (the environment, the file probe and the
// search-path lookup are passed in), so the Windows rules are tested on any system.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "desktop/remote_ssh_transport.h"
#include "sandbox/shell.h"

namespace kestovan::desktop {

namespace {

// A drive path needs its separator: "C:\Windows" and "c:/Windows" pass, while "C:tools", which
// depends on the drive's current directory, does not. A single leading slash without a second one
// is refused too.
bool windowsAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return true;
  }
  // A UNC path (\\server\share\...).
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

}  // namespace

base::Result<std::string> resolveRemoteSSHExecutableForOS(std::string_view os,
                                                          std::string_view configured,
                                                          const RemoteSSHExecutableProbe& probe) {
  // A configured value wins on every system and is returned trimmed, with no check that it is
  // absolute or exists. A NUL is the one thing refused, because it would cut the path short once
  // it is passed on as a C string.
  std::string_view exe = base::TrimSpace(configured);
  if (exe.find('\0') != std::string_view::npos) {
    return base::Fail(base::NewError("invalid OpenSSH executable path"));
  }
  if (!exe.empty()) return std::string(exe);
  if (os != "windows") return std::string("ssh");

  // Lowercased roots that were already probed. SystemRoot "C:\Windows" and WINDIR "c:\windows"
  // give the same key, so the second is skipped.
  std::vector<std::string> seen;
  for (std::string_view name : {"SystemRoot", "WINDIR"}) {
    std::optional<std::string> value = probe.lookupEnv ? probe.lookupEnv(name) : std::nullopt;
    if (!value) continue;
    std::string_view root = base::TrimSpace(*value);
    // An unusable variable only moves the search on to the next one. A relative root would make
    // the result depend on the current directory.
    if (root.empty() || root.find('\0') != std::string_view::npos || !windowsAbsolute(root)) {
      continue;
    }
    std::string cleaned = sandbox::CleanWindowsPath(root);
    const std::string key = base::ToLowerASCII(cleaned);
    bool repeated = false;
    for (const std::string& earlier : seen) repeated = repeated || earlier == key;
    if (repeated) continue;
    seen.push_back(key);
    std::string candidate = sandbox::CleanWindowsPath(cleaned + "\\System32\\OpenSSH\\ssh.exe");
    if (probe.isRegularFile && probe.isRegularFile(candidate)) return candidate;
  }
  if (probe.lookPath) {
    if (std::optional<std::string> found = probe.lookPath("ssh.exe")) {
      // The search path's answer must meet the same absolute rule. Any other hit is ignored and
      // the bare name is returned below.
      if (!found->empty() && found->find('\0') == std::string::npos && windowsAbsolute(*found)) {
        return sandbox::CleanWindowsPath(*found);
      }
    }
  }
  return std::string("ssh.exe");
}

base::Result<std::string> resolveRemoteSSHExecutable(std::string_view configured) {
  RemoteSSHExecutableProbe probe{
      .lookupEnv = [](std::string_view name) { return base::env::Lookup(name); },
      .isRegularFile =
          [](const std::string& path) {
            // stat follows symbolic links, so a link to a regular file counts as one.
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
          },
      .lookPath = [](std::string_view name) { return base::env::LookPath(name); },
  };
  // A bare "ssh" is looked up in the facade's PATH when the client starts.
  return resolveRemoteSSHExecutableForOS("linux", configured, probe);
}

}  // namespace kestovan::desktop
