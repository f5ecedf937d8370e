#include "testsupport/sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "testsupport/child.h"

namespace kestovan::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Everything a child needs, built before fork: between fork and exec only async-signal-safe calls.
struct ExecPlan {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;

  ExecPlan(const std::vector<std::string>& args, const std::vector<std::string>& extra_env)
      : argv_s(args) {
    std::map<std::string, std::string> vars = base::env::Snapshot();
    for (const std::string& e : extra_env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) {
        vars.erase(e);
      } else {
        vars[e.substr(0, eq)] = e.substr(eq + 1);
      }
    }
    env_s = base::env::ToEnviron(vars);
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

void CloseFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
}

// Starts plan in the child with stdin /dev/null and stdout+stderr to out_fd; own process group
// when asked.
pid_t ForkExec(ExecPlan& plan, int out_fd, bool own_group) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies without its destructors (an abort, a kill, a benchmark's never-freed
    // fixture) takes its servers with it: an sshd left running as root with a key folder under
    // /tmp is not something to leave behind. The signal comes when the forking thread ends, so
    // servers are started from a thread that outlives their use (the test's own).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (own_group) ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
    if (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) ::_exit(127);
    CloseFrom3();
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:0: " + std::string(std::strerror(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool UnixSocketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts argv in its own process group with its output appended to log_path.
pid_t StartLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log_path) {
  ExecPlan plan(argv, env);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
  const pid_t pid = ForkExec(plan, log_fd, true);
  ::close(log_fd);
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  return pid;
}

// One process as /proc/<pid>/stat shows it; `start` (clock ticks since boot) tells a process
// from a later one given the same pid.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcInfo info;
  info.pid = pid;
  long ppid = 0;
  if (!(rest >> info.state >> ppid)) return std::nullopt;
  info.ppid = static_cast<pid_t>(ppid);
  // Fields 5 to 21, then the start time (field 22).
  std::string skip;
  for (int field = 5; field <= 21; ++field) {
    if (!(rest >> skip)) return std::nullopt;
  }
  if (!(rest >> info.start)) return std::nullopt;
  return info;
}

// Every process below root, from the ppid of /proc/<pid>/stat.
std::vector<ProcInfo> Descendants(pid_t root) {
  std::multimap<pid_t, ProcInfo> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto info = ReadProc(static_cast<pid_t>(pid))) children.emplace(info->ppid, *info);
    }
    ::closedir(d);
  }
  std::vector<ProcInfo> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

// The process is still the one recorded.
bool Same(const ProcInfo& recorded, const std::optional<ProcInfo>& now) {
  return now && now->start == recorded.start;
}

void SignalIfSame(const ProcInfo& p, int sig) {
  if (Same(p, ReadProc(p.pid))) ::kill(p.pid, sig);
}

// Waits (at most limit_ms) until every recorded process is gone. One whose parent ended first is
// handed to the nearest subreaper, which is this test process once it has run a command through
// the process layer: those are reaped here (no other child of this process is touched).
void AwaitGone(const std::vector<ProcInfo>& procs, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  std::vector<ProcInfo> left = procs;
  const pid_t self = ::getpid();
  for (;;) {
    std::erase_if(left, [self](const ProcInfo& p) {
      const std::optional<ProcInfo> now = ReadProc(p.pid);
      if (!Same(p, now)) return true;
      if (now->ppid != self) return false;
      int status = 0;
      return ::waitpid(p.pid, &status, WNOHANG) == p.pid;
    });
    if (left.empty() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM, SIGKILL after 3 s, then reap. With whole_group also every other process of its group
// and every process below it (and those in `below`), killed and waited for wherever they were
// handed when their parent ended.
void StopChild(pid_t pid, bool whole_group, std::vector<ProcInfo> below = {}) {
  if (pid <= 0) return;
  if (whole_group) {
    const std::vector<ProcInfo> now = Descendants(pid);
    below.insert(below.end(), now.begin(), now.end());
  }
  const pid_t target = whole_group ? -pid : pid;
  ::kill(target, SIGTERM);
  ::kill(target, SIGCONT);
  if (!WaitForExit(pid, 3000)) ::kill(target, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!whole_group) return;
  ::kill(-pid, SIGKILL);  // anything of the group left behind
  for (const ProcInfo& p : below) SignalIfSame(p, SIGKILL);
  AwaitGone(below, 10000);
  // Members of the group handed to this process that started after the scan.
  while (::waitpid(-pid, &status, WNOHANG) > 0) {
  }
}

// Sends sig to every process below root until each is in the wanted state (done(state)), for at
// most limit_ms: a process acts on a signal only once it is scheduled, and one may fork meanwhile.
template <typename Done>
void SignalSubtreeUntil(pid_t root, int sig, Done done, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    bool all = true;
    for (const ProcInfo& p : Descendants(root)) {
      if (p.state == 'Z' || p.state == 'X' || done(p.state)) continue;
      all = false;
      ::kill(p.pid, sig);
    }
    if (all || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Processes that outlived their connection (a command left running in the background is
// handed elsewhere when its connection process ends) still carry the environment this sshd gave
// its sessions: SSH_CONNECTION "<client> <client port> 127.0.0.1 <port>" and the marker naming
// this server's folder (so that sessions of another server once on the same port are left be).
// Kills them and returns what it killed.
std::vector<ProcInfo> KillSessionsOf(int port, const std::string& marker) {
  const std::string tail = " 127.0.0.1 " + std::to_string(port);
  std::vector<ProcInfo> killed;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return killed;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::optional<ProcInfo> info = ReadProc(static_cast<pid_t>(pid));
    if (!info) continue;
    const std::string env = ReadFile("/proc/" + std::string(e->d_name) + "/environ");
    bool connection = false, ours = false;
    for (size_t at = 0; at < env.size();) {
      size_t next = env.find('\0', at);
      if (next == std::string::npos) next = env.size();
      const std::string_view var(env.data() + at, next - at);
      if (var.starts_with("SSH_CONNECTION=") && var.ends_with(tail)) connection = true;
      if (var == marker) ours = true;
      at = next + 1;
    }
    if (connection && ours) {
      SignalIfSame(*info, SIGKILL);
      killed.push_back(*info);
    }
  }
  ::closedir(d);
  return killed;
}

std::string Field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string f;
  for (int i = 0; i <= index; ++i) {
    if (!(in >> f)) return "";
  }
  return f;
}

std::string PublicLine(const std::string& key_path) {
  const std::string pub = ReadFile(key_path + ".pub");
  return Field(pub, 0) + " " + Field(pub, 1);
}

std::string CurrentUser() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return base::env::Get("USER");
}

template <typename Ready>
bool WaitUntil(Ready ready, pid_t pid, int limit_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (pid > 0 && WaitForExit(pid, 0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  CommandResult result;
  if (argv.empty()) return result;
  ExecPlan plan(argv, env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ForkExec(plan, fds[1], false);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.Output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  result.Status = WaitChild(pid);
  return result;
}

void MakeKey(const std::string& path, const std::string& type, const std::string& passphrase) {
  const CommandResult r = RunCommand(
      {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", path, "-C", "test"});
  if (r.Status != 0) {
    throw std::runtime_error("ssh-keygen -t " + type + " -f " + path + " failed: " + r.Output);
  }
}

// ---------------------------------------------------------------------------------------------
// Sshd

struct Sshd::State {
  SshdOptions options;
  TempDir dir{"kestovan-sshd-"};
  int port = 0;
  pid_t pid = -1;
  std::string user;

  std::string Path(std::string_view rel) const { return dir / rel; }

  void WriteConfig() {
    std::string sftp = "internal-sftp";
    if (options.DenyPosixRename || !options.ForceHome.empty()) {
      sftp = "/usr/lib/openssh/sftp-server";
    }
    if (options.DenyPosixRename) sftp += " -P posix-rename";  // sftp-server -Q requests names it so
    std::string conf;
    const auto line = [&conf](const std::string& l) { conf += l + "\n"; };
    line("ListenAddress 127.0.0.1");
    line("Port " + std::to_string(port));
    line("HostKey " + Path("host_ed25519"));
    line("PidFile " + Path("sshd.pid"));
    line("AuthorizedKeysFile " + Path("authorized_keys"));
    line("UsePAM no");
    line("StrictModes no");
    line("PasswordAuthentication no");
    line("KbdInteractiveAuthentication no");
    line("PubkeyAuthentication yes");
    line("PermitRootLogin prohibit-password");
    line("AllowTcpForwarding yes");
    line("AllowStreamLocalForwarding yes");
    line("GatewayPorts no");
    line("Subsystem sftp " + sftp);
    line("LogLevel VERBOSE");
    line("ClientAliveInterval 0");
    line("MaxStartups 100");
    line("MaxSessions 100");
    line("PrintMotd no");
    line("PrintLastLog no");
    // One SetEnv line (sshd keeps only the first). SHLVL=1: bash started by sshd reads the
    // account's ~/.bashrc only as a top-level shell, and the machine's rc files (version managers
    // rehashing under a lock, banners on stderr) must not reach the tests' commands or output.
    line("SetEnv \"" + Marker() + "\" SHLVL=1");
    if (!options.ForceHome.empty()) {
      const std::string wrapper = Path("force_home.sh");
      WriteFile(wrapper,
                "#!/bin/sh\n"
                "HOME=" +
                    base::ShellQuote(options.ForceHome) +
                    "\n"
                    "export HOME\n" +
                    forceEnvLines() +
                    "cd \"$HOME\" || exit 1\n"
                    "exec /bin/sh -c \"${SSH_ORIGINAL_COMMAND:-exec ${SHELL:-/bin/sh}}\"\n",
                0755);
      line("ForceCommand " + wrapper);
    }
    for (const std::string& extra : options.ExtraConfig) line(extra);
    WriteFile(Path("sshd_config"), conf, 0600);
  }

  // The wrapper's exports of ForceEnv, one line each, every value single-quoted.
  std::string forceEnvLines() const {
    std::string out;
    for (const std::string& entry : options.ForceEnv) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw std::runtime_error("ForceEnv entry is not NAME=value: " + entry);
      }
      out += entry.substr(0, eq) + "=" + base::ShellQuote(entry.substr(eq + 1)) + "\nexport " +
             entry.substr(0, eq) + "\n";
    }
    return out;
  }

  // The variable every session of this server carries (see KillSessionsOf).
  std::string Marker() const { return "KESTOVAN_TEST_SSHD=" + dir.path(); }

  // Starts sshd and waits until it says it listens on the port and the port accepts. False when
  // sshd ended because the port was taken meanwhile (the free port is only free when chosen).
  bool Start() {
    if (::geteuid() == 0) {
      struct stat st {};
      if (::stat("/run/sshd", &st) != 0) {
        ::mkdir("/run/sshd", 0755);
        ::chmod("/run/sshd", 0755);
      }
    }
    const std::string log = Path("sshd.log");
    const size_t from = ReadFile(log).size();
    pid = StartLogged({"/usr/sbin/sshd", "-D", "-e", "-f", Path("sshd_config")}, {}, log);
    const std::string listening =
        "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
    const int p = port;
    const auto ready = [&] {
      return ReadFile(log).find(listening, from) != std::string::npos && PortAccepts(p);
    };
    if (WaitUntil(ready, pid, 10000)) return true;
    StopChild(pid, true);
    pid = -1;
    const std::string out = ReadFile(log).substr(from);
    if (out.find("Address already in use") != std::string::npos) return false;
    throw std::runtime_error("sshd did not start on 127.0.0.1:" + std::to_string(port) + ": " +
                             out);
  }

  void StopAll() {
    if (pid <= 0) return;
    // Freeze the listener so it forks no more, end every connection, then sshd itself, then
    // whatever its sessions left running.
    ::kill(pid, SIGSTOP);
    std::vector<ProcInfo> below = Descendants(pid);
    for (const ProcInfo& p : below) SignalIfSame(p, SIGKILL);
    StopChild(pid, true, std::move(below));
    pid = -1;
    AwaitGone(KillSessionsOf(port, Marker()), 10000);
  }
};

Sshd::Sshd(SshdOptions options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
  s_->user = CurrentUser();
  MakeKey(s_->Path("host_ed25519"));
  MakeKey(s_->Path("client_ed25519"));
  WriteFile(s_->Path("authorized_keys"), ReadFile(s_->Path("client_ed25519.pub")), 0600);
  // Another process may take the free port before sshd binds it: then a new one.
  for (int attempt = 0;; ++attempt) {
    s_->port = FreePort();
    s_->WriteConfig();
    if (s_->Start()) return;
    if (attempt == 4) throw std::runtime_error("sshd found no free port: " + Output());
  }
}

Sshd::~Sshd() { s_->StopAll(); }

int Sshd::Port() const { return s_->port; }
std::string Sshd::Addr() const { return "127.0.0.1:" + std::to_string(s_->port); }
std::string Sshd::KnownHostsName() const { return "[127.0.0.1]:" + std::to_string(s_->port); }
std::string Sshd::User() const { return s_->user; }
std::string Sshd::HostKeyLine() const { return PublicLine(s_->Path("host_ed25519")); }
std::string Sshd::HostKeyType() const { return Field(HostKeyLine(), 0); }
std::string Sshd::HostKeyBase64() const { return Field(HostKeyLine(), 1); }
std::string Sshd::ClientKeyPath() const { return s_->Path("client_ed25519"); }
const TempDir& Sshd::Dir() const { return s_->dir; }

void Sshd::Restart() {
  s_->StopAll();
  if (!s_->Start()) {
    throw std::runtime_error("sshd cannot listen on 127.0.0.1:" + std::to_string(s_->port) +
                             " again: " + Output());
  }
}

void Sshd::Stop() { s_->StopAll(); }

void Sshd::PauseConnections() {
  if (s_->pid <= 0) return;
  SignalSubtreeUntil(
      s_->pid, SIGSTOP, [](char state) { return state == 'T' || state == 't'; }, 10000);
}

void Sshd::ResumeConnections() {
  if (s_->pid <= 0) return;
  SignalSubtreeUntil(
      s_->pid, SIGCONT, [](char state) { return state != 'T'; }, 10000);
}

std::string Sshd::Output() const { return ReadFile(s_->Path("sshd.log")); }

// ---------------------------------------------------------------------------------------------
// SshTestServer

struct SshTestServer::State {
  TestServerOptions options;
  TempDir dir{"kestovan-sshts-"};
  int port = 0;
  pid_t pid = -1;
};

SshTestServer::SshTestServer(TestServerOptions options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
  const TempDir& dir = s_->dir;
  MakeKey(dir / "host_ed25519");
  std::vector<std::string> argv = {
      KESTOVAN_SSH_TEST_SERVER, "--port-file", dir / "port",     "--host-key",
      dir / "host_ed25519",     "--user",      s_->options.User, "--password",
      s_->options.Password,     "--log",       dir / "received"};
  if (!s_->options.OfferPassword) argv.push_back("--no-password");
  for (const auto& [text, echo] : s_->options.Questions) {
    argv.insert(argv.end(), {"--question", text, "--echo", echo ? "yes" : "no"});
  }
  for (const std::string& answer : s_->options.Answers) {
    argv.insert(argv.end(), {"--answer", answer});
  }
  s_->pid = StartLogged(argv, {}, dir / "server.log");
  const std::string port_file = dir / "port";
  if (!WaitUntil([&] { return ReadFile(port_file).ends_with('\n'); }, s_->pid, 10000)) {
    StopChild(s_->pid, true);
    s_->pid = -1;
    throw std::runtime_error("the SSH test server did not start: " + ReadFile(dir / "server.log"));
  }
  s_->port = std::stoi(ReadFile(port_file));
}

SshTestServer::~SshTestServer() { StopChild(s_->pid, true); }

int SshTestServer::Port() const { return s_->port; }
std::string SshTestServer::Addr() const { return "127.0.0.1:" + std::to_string(s_->port); }
std::string SshTestServer::HostKeyLine() const { return PublicLine(s_->dir / "host_ed25519"); }

std::vector<std::string> SshTestServer::Received() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(s_->dir / "received"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string SshTestServer::Output() const { return ReadFile(s_->dir / "server.log"); }

// ---------------------------------------------------------------------------------------------
// SshAgent

struct SshAgent::State {
  TempDir dir{"kestovan-agent-"};
  std::string socket;
  pid_t pid = -1;
};

SshAgent::SshAgent() : s_(std::make_unique<State>()) {
  s_->socket = s_->dir / "agent.sock";
  s_->pid = StartLogged({"/usr/bin/ssh-agent", "-D", "-a", s_->socket}, {}, s_->dir / "agent.log");
  const std::string sock = s_->socket;
  if (!WaitUntil([&sock] { return UnixSocketAccepts(sock); }, s_->pid, 10000)) {
    StopChild(s_->pid, true);
    s_->pid = -1;
    throw std::runtime_error("ssh-agent did not start: " + ReadFile(s_->dir / "agent.log"));
  }
}

SshAgent::~SshAgent() { StopChild(s_->pid, true); }

const std::string& SshAgent::SocketPath() const { return s_->socket; }

std::string SshAgent::EnvEntry() const { return "SSH_AUTH_SOCK=" + s_->socket; }

void SshAgent::Add(const std::string& key_path) {
  const CommandResult r =
      RunCommand({"/usr/bin/ssh-add", key_path}, {EnvEntry(), "SSH_ASKPASS", "DISPLAY"});
  if (r.Status != 0) throw std::runtime_error("ssh-add " + key_path + " failed: " + r.Output);
}

}  // namespace kestovan::testsupport
