#include "cli/remote_attach_workspace.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/run_signals.h"
#include "paths/paths.h"
#include "remote/workbench/attach/bridge.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/workbench.h"

namespace kestovan::cli {

namespace {

// Scans args for the two-part options in names ("--name value" or "--name=value"; "=" only
// when attached is set for it) and the flags; calls on_value for each value, on_flag for each
// flag found. A two-part option as the last argument has no value and is ignored.
struct optionSpec {
  std::string_view name;
  bool attached;  // "--name=value" accepted too
  std::string* value;
};

void scanOptions(const ArgList& args, std::initializer_list<optionSpec> options,
                 std::string_view flag = {}, bool* flag_seen = nullptr) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!flag.empty() && a == flag) {
      *flag_seen = true;
      continue;
    }
    for (const optionSpec& o : options) {
      if (a == o.name) {
        if (i + 1 < args.size()) *o.value = args[++i];
        break;
      }
      if (o.attached && a.size() > o.name.size() && a.starts_with(o.name) &&
          a[o.name.size()] == '=') {
        *o.value = a.substr(o.name.size() + 1);
        break;
      }
    }
  }
}

void printLine(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace

base::Result<std::string> programPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Fail(base::ErrnoError("readlink /proc/self/exe"));
  // A result that fills the buffer may have been cut short.
  if (static_cast<size_t>(n) >= sizeof buf) {
    return base::Fail(base::ErrnoError("readlink /proc/self/exe", ENAMETOOLONG));
  }
  return std::string(buf, static_cast<size_t>(n));
}

attachWorkspaceArgs scanAttachWorkspaceArgs(const ArgList& args) {
  attachWorkspaceArgs out;
  scanOptions(args, {{"--workspace", true, &out.workspace}}, "--stdio", &out.stdio);
  return out;
}

std::string attachTarget(const attachWorkspaceArgs& a) {
  if (!a.workspace.empty()) return a.workspace;
  return std::string(base::TrimUnicodeSpace(base::env::Get("KESTOVAN_ATTACH_WORKSPACE")));
}

runtimeWorkbenchArgs scanRuntimeWorkbenchArgs(const ArgList& args, std::string_view version) {
  runtimeWorkbenchArgs out;
  out.version = std::string(version);
  scanOptions(args, {{"--workspace", true, &out.workspace},
                     {"--socket", true, &out.socket},
                     {"--version", false, &out.version}});
  return out;
}

int remoteAttachWorkspaceCLI(const ArgList& args, std::string_view version) {
  const attachWorkspaceArgs scanned = scanAttachWorkspaceArgs(args);
  if (!scanned.stdio) {
    std::fputs("usage: kestovan remote attach-workspace --stdio [--workspace <path>]\n", stderr);
    return 2;
  }
  remote::workbench::attach::Options opts;
  opts.Workspace = attachTarget(scanned);
  opts.Version = std::string(version);
  ignoreSigpipe();
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printLine("attach-workspace:", signals.error().Message());
    return 1;
  }
  const std::unique_ptr<signalContext> watch = std::move(*signals);
  auto program = programPath();
  if (!program) {
    printLine("attach-workspace: resolve runtime binary:", program.error().Message());
    return 1;
  }
  opts.RuntimeProgram = std::move(*program);
  base::Error err = remote::workbench::attach::Run(watch->ctx(), STDIN_FILENO, STDOUT_FILENO, opts);
  watch->Release();
  if (err) {
    printLine("attach-workspace:", err.Message());
    return 1;
  }
  return 0;
}

int remoteRuntimeWorkbenchCLI(const ArgList& args, std::string_view version) {
  const runtimeWorkbenchArgs scanned = scanRuntimeWorkbenchArgs(args, version);
  if (scanned.workspace.empty() || scanned.socket.empty()) {
    std::fputs("usage: kestovan remote runtime-workbench --workspace <path> --socket <path>\n",
               stderr);
    return 2;
  }
  std::string workspace = scanned.workspace;
  if (auto abs = paths::Abs(workspace)) workspace = std::move(*abs);
  ignoreSigpipe();
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printLine("runtime-workbench:", signals.error().Message());
    return 1;
  }
  const std::unique_ptr<signalContext> watch = std::move(*signals);

  namespace runtime = remote::workbench::runtime;
  runtime::Options opts;
  opts.Workspace = workspace;
  opts.Version = scanned.version;
  const std::shared_ptr<runtime::Server> server = runtime::Server::New(opts);
  server->operations = runtime::WorkbenchOperations();
  base::Error err = server->ListenAndServe(watch->ctx(), scanned.socket);
  const bool signalled = watch->ctx().Done();
  server->Close();
  watch->Release();
  if (err && !signalled) {
    printLine("runtime-workbench:", err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
