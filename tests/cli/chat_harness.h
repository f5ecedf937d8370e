// The full-screen chat as a user meets it: kestovan-cli on a pseudo-terminal of a given size
// (its controlling terminal, in a session of its own), its output fed into an in-process terminal
// screen, keys sent as bytes and waits on what the screen shows; and under tmux, as a person
// types, with a private server socket.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli_harness.h"
#include "testsupport/spawn.h"
#include "tui/vterm_testing.h"

namespace kestovan::clitest {

using tui::termtest::PtyScreen;
using tui::termtest::TermScreen;

// Whether any row of the screen holds text.
inline bool ScreenHas(const TermScreen& s, std::string_view text) {
  for (const auto& row : s.Screen()) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

inline std::string ScreenText(const TermScreen& s) {
  std::string out;
  for (const auto& row : s.Screen()) out += row + "\n";
  return out;
}

// One chat on a pty. Hang-up closes the terminal's side as a closed window would: the program
// gets SIGHUP and its terminal writes fail from then on.
class ChatOnPty {
 public:
  ChatOnPty(std::unique_ptr<PtyScreen> term, CliProcess proc)
      : term_(std::move(term)), proc_(proc) {}

  PtyScreen& term() { return *term_; }
  const CliProcess& proc() const { return proc_; }

  bool WaitFor(const std::function<bool(const TermScreen&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return term_ && term_->WaitFor(pred, limit);
  }
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitFor([&](const TermScreen& s) { return ScreenHas(s, text); }, limit);
  }
  // Until no turn runs (the working line's "Esc cancels" is gone): an answer can show before
  // its turn has ended, and a line typed then is queued as feedback instead of taken.
  bool WaitForIdle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitFor([](const TermScreen& s) { return !ScreenHas(s, "Esc cancels"); }, limit);
  }
  std::string Screen() {
    return term_ ? term_->With([](const TermScreen& s) { return ScreenText(s); }) : "";
  }
  void Type(std::string_view bytes) {
    if (term_) term_->Type(bytes);
  }
  // The window changes size; the kernel tells the program (SIGWINCH).
  void Resize(int rows, int cols) {
    if (term_) term_->Resize(rows, cols);
  }
  void HangUp() { term_.reset(); }

 private:
  std::unique_ptr<PtyScreen> term_;
  CliProcess proc_;
};

class ChatTest : public VendorTest {
 protected:
  // The shell command that runs the chat in a tmux pane as a user would: the test's private
  // environment with TERM=tmux-256color (and extra), standard error into "tmux-err".
  // The shell command line of a tmux pane that runs kestovan-cli with args in the test's private
  // environment (extra added), standard error into "tmux-err". The shell around it writes the
  // exit code into "tmux-status": tmux was seen to leave a pane's command unreaped (a zombie), so
  // its own pane status can stay empty; the shell's wait is not.
  std::string TmuxCommand(const std::vector<std::string>& args,
                          std::map<std::string, std::string> extra = {}) const {
    extra.emplace("TERM", "tmux-256color");
    extra.emplace("KESTOVAN_TELEMETRY", "off");
    std::string command = "env -i";
    for (const auto& line : EnvLines(extra)) command += " '" + line + "'";
    command += " '" + std::string(KESTOVAN_CLI_PATH) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    const std::string status = std::string(dir_ / "tmux-status");
    return command + " 2>'" + std::string(dir_ / "tmux-err") + "'; echo $? >'" + status +
           ".tmp' && mv '" + status + ".tmp' '" + status + "'";
  }
  std::string TmuxChatCommand(std::map<std::string, std::string> extra = {}) const {
    return TmuxCommand({}, std::move(extra));
  }
  // The exit code the pane's command of TmuxCommand ended with (polled 10 ms apart, at most
  // limit_ms); -1 when it is still running then. Each call takes the code away, so a second
  // pane's command can be waited for.
  int TmuxExitCode(int limit_ms = 30000) const {
    const std::filesystem::path status = dir_ / "tmux-status";
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (std::filesystem::exists(status)) {
        const int code = std::atoi(FileText(status).c_str());
        std::filesystem::remove(status);
        return code;
      }
      poll(nullptr, 0, 10);
    }
    return -1;
  }

  // Starts kestovan-cli with args on a rows x cols pty: standard input and output on the pty
  // (the program's controlling terminal), standard error into the process's error file.
  ChatOnPty StartChat(const std::vector<std::string>& args, int rows = 30, int cols = 100,
                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv_text{KESTOVAN_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return StartChatProgram(std::move(argv_text), rows, cols, std::move(env), false);
  }

  // The chat's exit code and standard error.
  CliResult WaitChat(ChatOnPty& chat, int limit_ms = 60000) { return Wait(chat.proc(), limit_ms); }

  // An interactive shell with job control on a rows x cols pty (its controlling terminal; prompt
  // "$ "), for what needs a shell around the chat: a stop, "fg". The chat is typed in as
  // ChatCommand gives it; the process is the shell's.
  ChatOnPty StartShell(int rows = 30, int cols = 100) {
    return StartChatProgram({"/bin/bash", "--norc", "--noprofile", "-i"}, rows, cols,
                            {{"PS1", "$ "}, {"HISTFILE", "/dev/null"}}, true);
  }
  // The shell line (a command of its own, so that a stop leaves it stopped) that runs the chat
  // with args, its standard error into the file err.
  std::string ChatCommand(const std::vector<std::string>& args, const std::string& err) {
    std::string line = "'" + std::string(KESTOVAN_CLI_PATH) + "'";
    for (const auto& a : args) line += " '" + a + "'";
    return line + " 2>'" + err + "'\r";
  }

 private:
  // Standard error on the pty too (a shell's prompt goes there), or into the process's file.
  ChatOnPty StartChatProgram(std::vector<std::string> argv_text, int rows, int cols,
                             std::map<std::string, std::string> env, bool err_on_pty) {
    auto term = std::make_unique<PtyScreen>(rows, cols);
    EXPECT_FALSE(term->Err()) << term->Err().Message();
    env.emplace("TERM", "xterm-256color");
    env.emplace("KESTOVAN_TELEMETRY", "off");
    char slave[128] = {0};
    EXPECT_EQ(ptsname_r(term->MasterFd(), slave, sizeof slave), 0);
    CliProcess proc = NextProcess();
    const std::string err_path = ErrPath(proc);
    const std::string program = argv_text.empty() ? "" : argv_text[0];
    // A session of its own: opening the slave then makes it the controlling terminal.
    proc.pid = testsupport::SpawnProgram(
        std::move(argv_text), EnvLines(env), work(),
        [&](posix_spawn_file_actions_t* actions) {
          posix_spawn_file_actions_addopen(actions, 0, slave, O_RDWR, 0);
          posix_spawn_file_actions_adddup2(actions, 0, 1);
          if (err_on_pty) {
            posix_spawn_file_actions_adddup2(actions, 0, 2);
          } else {
            posix_spawn_file_actions_addopen(actions, 2, err_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
          }
        },
        true);
    if (proc.pid < 0) ADD_FAILURE() << "cannot start " << program;
    return ChatOnPty(std::move(term), proc);
  }
};

// The scheduler state of a process ('R', 'S', 'T' stopped, ...) from /proc; 0 when it is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The first child process of parent (from /proc); -1 when it has none.
inline pid_t ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// Runs the program argv_text[0] (a path) with envp and waits for it; its standard output (its
// errors are dropped).
inline std::string ProgramOutput(std::vector<std::string> argv_text, char* const* envp) {
  std::vector<char*> argv = ArgvOf(argv_text);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return out;
}

// Whether a captured pane holds text.
inline bool PaneHas(const std::string& pane, std::string_view text) {
  return pane.find(text) != std::string::npos;
}
// Whether a captured pane holds every one of the texts.
inline bool PaneHasAll(const std::string& pane, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (!PaneHas(pane, t)) return false;
  }
  return true;
}
// The composer's prompt is on screen.
inline bool PaneHasPrompt(const std::string& pane) { return PaneHas(pane, "❯"); }
// The chat waits for input: the composer is shown and no turn is working.
inline bool PaneIdle(const std::string& pane) {
  return PaneHas(pane, "❯") && !PaneHas(pane, "Esc cancels");
}

// A tmux server on a private socket, stopped with kill-server when it goes.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs tmux with the socket and args; its standard output.
  std::string Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{"/usr/bin/tmux", "-L", socket_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return ProgramOutput(argv_text, environ);
  }

  // A detached 120 x 40 session running the shell command line. Its pane stays when the command
  // ends, so that ExitStatus can read how it ended.
  void NewSession(const std::string& dir, const std::string& command) {
    Run({"new-session", "-d", "-x", "120", "-y", "40", "-c", dir, command});
    Run({"set-option", "-g", "remain-on-exit", "on"});
  }
  std::string Capture() { return Run({"capture-pane", "-p"}); }
  // Types line as it is, then Enter.
  void TypeLine(const std::string& line) {
    Keys({"-l", line});
    Keys({"Enter"});
  }
  // "<alternate screen> <mouse button tracking>", each 0 or 1.
  std::string Modes() {
    std::string out = Run({"display", "-p", "#{alternate_on} #{mouse_button_flag}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Polls the pane (10 ms apart, at most limit_ms) until pred holds for its text.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, int limit_ms = 30000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (pred(Capture())) return true;
      poll(nullptr, 0, 10);
    }
    return false;
  }

 private:
  std::string socket_;
};

}  // namespace kestovan::clitest
