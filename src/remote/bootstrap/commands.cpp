// The shell commands run on the host. Every value in them is single-quoted; process ids and line
// counts are decimal. Each script runs in /bin/sh, whatever the account's login shell is.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"

namespace kestovan::remote::bootstrap {
namespace {

// Sets A to the command line of pid: from /proc where there is one (a zombie's is empty), else
// from ps (hosts without /proc).
std::string commandLineInto(const std::string& pid) {
  return "if [ -r /proc/" + pid + "/cmdline ]; then A=$(tr '\\000' ' ' </proc/" + pid +
         "/cmdline 2>/dev/null); else A=$(ps -p " + pid + " -o args= 2>/dev/null || ps -p " + pid +
         " -o command= 2>/dev/null); fi";
}

// The case pattern of this workspace's serve: inside it the quoted "$T" and "$P" match
// literally.
std::string servePattern() { return "*" + std::string(kProgramName) + "*serve*\"$T\"*\"$P\"*"; }

std::string tokenAndPortVars(const StatePaths& paths) {
  return "T=" + base::ShellQuote(paths.TokenFile) + "; P=" + base::ShellQuote(paths.PortFile) +
         "; ";
}

}  // namespace

std::string inPosixShell(std::string_view script) {
  return "exec /bin/sh -c " + base::ShellQuote(script);
}

std::string ServeAliveCommand(int64_t pid, const StatePaths& paths) {
  const std::string p = std::to_string(pid);
  return inPosixShell(tokenAndPortVars(paths) + "kill -0 " + p +
                      " 2>/dev/null || { echo 0; exit 0; }; " + commandLineInto(p) +
                      "; case \"$A\" in " + servePattern() + ") echo 1;; *) echo 0;; esac");
}

std::string StopCommand(int64_t pid, const StatePaths& paths) {
  const std::string p = std::to_string(pid);
  return inPosixShell(tokenAndPortVars(paths) + "ours() { " + commandLineInto(p) +
                      "; case \"$A\" in " + servePattern() +
                      ") return 0;; *) return 1;; esac; }; ours || exit 0; kill -TERM " + p +
                      " 2>/dev/null; for i in 1 2 3 4 5; do kill -0 " + p +
                      " 2>/dev/null || exit 0; ours || exit 0; sleep 1; done; ours && kill -KILL " +
                      p + " 2>/dev/null; exit 0");
}

// A preparation step that fails (a missing workspace above all) ends the script with exit 1:
// nothing is started, and never in the login folder.
std::string LaunchCommand(std::string_view program, std::string_view workspace,
                          const StatePaths& paths) {
  using base::ShellQuote;
  const std::string log = ShellQuote(paths.LogFile);
  return inPosixShell("mkdir -p " + ShellQuote(paths.Dir) + " && cd " + ShellQuote(workspace) +
                      " && rm -f " + ShellQuote(paths.PortFile) + " " + ShellQuote(paths.PidFile) +
                      " && umask 077 && : >>" + log + " && chmod 600 " + log +
                      " && SX= || exit 1; command -v setsid >/dev/null 2>&1 && SX=setsid; $SX "
                      "nohup " +
                      ShellQuote(program) + " serve --addr 127.0.0.1:0 --auth token --token-file " +
                      ShellQuote(paths.TokenFile) + " --port-file " + ShellQuote(paths.PortFile) +
                      " --pid-file " + ShellQuote(paths.PidFile) + " </dev/null >>" + log +
                      " 2>&1 & echo $!");
}

std::string LogsCommand(std::string_view log_file, int lines) {
  if (lines <= 0) lines = 200;
  return inPosixShell("tail -n " + std::to_string(lines) + " " + base::ShellQuote(log_file) +
                      " 2>/dev/null || true");
}

std::string LocateCommand(std::string_view explicit_path) {
  const std::string e = base::ShellQuote(explicit_path);
  const std::string name(kProgramName);
  // Only an absolute path counts: "command -v" prints a relative one for a relative entry of
  // PATH (and a bare name for a function or alias).
  const std::string only_absolute = "case \"$BIN\" in /*) ;; *) BIN=;; esac; ";
  return inPosixShell("BIN=\"$(command -v " + name + " 2>/dev/null)\"; " + only_absolute +
                      "if [ -z \"$BIN\" ] && [ -x " + e + " ]; then BIN=" + e +
                      "; fi; if [ -z \"$BIN\" ]; then P=\"$(npm prefix -g 2>/dev/null)\"; if [ -n "
                      "\"$P\" ] && [ -x \"$P/bin/" +
                      name + "\" ]; then BIN=\"$P/bin/" + name + "\"; fi; fi; " + only_absolute +
                      "echo \"$BIN\"; if [ -n \"$BIN\" ]; then \"$BIN\" --version "
                      "2>/dev/null; if \"$BIN\" serve --help 2>&1 | grep -q -- " +
                      base::ShellQuote("port-file") +
                      "; then echo portfile:yes; else echo portfile:no; fi; fi");
}

std::string NpmInstallCommand(std::string_view version) {
  return inPosixShell("npm i -g " +
                      base::ShellQuote(std::string(kProgramName) + "@" + std::string(version)) +
                      " 2>&1");
}

}  // namespace kestovan::remote::bootstrap
