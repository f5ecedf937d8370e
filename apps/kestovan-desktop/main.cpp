// kestovan-desktop: the desktop program. Everything happens in the desktop entry; this file only
// chooses the GTK window shell and the built front end. When the system ssh client runs this
// program as its ask-pass helper, that mode answers first, before anything else starts (no crash
// capture, display or D-Bus needed).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "desktop/entry.h"
#include "desktop/frontend/bundle.h"
#include "desktop/gtkshell/gtk_shell.h"
#include "desktop/remote_askpass.h"
#include "desktop/workbench_ssh.h"

namespace {

kestovan::base::Error writeStdout(std::string_view data) {
  // A closed reader must fail the write, not end the process with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kestovan::base::ErrnoError("write standard output");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto askpass = kestovan::desktop::RunRemoteAskPassHelper(
      kestovan::base::Background(), args,
      [](const std::string& name) { return kestovan::base::env::Lookup(name); }, writeStdout);
  if (askpass.Applied) return askpass.ExitCode;
  kestovan::desktop::resolveAskPassHelperPath();
  return kestovan::desktop::RunDesktop(args, kestovan::desktop::RunGtkShell,
                                       kestovan::desktop::BundleAssetHandler());
}
