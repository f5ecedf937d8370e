// The system OpenSSH client as the workbench's byte stream: command line, environment, standard
// error budget, classification of its ends and the server key from its debug output.
#include "desktop/remote_ssh_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "childenv/childenv.h"
#include "desktop/remote_askpass.h"
#include "desktop/remote_hosts.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr int64_t kDefaultStderrLimit = 65536;
// How long the output streams may stay open after the client ended or was cancelled.
constexpr auto kRemoteSSHWaitDelay = std::chrono::seconds(2);

const base::Error ErrClosedPipe = base::NewError("io: read/write on closed pipe");

// The fixed part of every command line.
const std::vector<std::string>& fixedRemoteSSHArgs() {
  // Each "-o" and the value after it form a pair and must stay adjacent. ssh keeps the first value
  // it obtains for most options, so these win over the configuration files. LogLevel=DEBUG is what
  // makes the client print the "Server host key" line that parseRemoteSSHPeerIdentity looks for; a
  // quieter level would leave PeerIdentity with nothing to report.
  static const std::vector<std::string> args = {
      "-T",
      "-o",
      "RequestTTY=no",
      "-o",
      "StrictHostKeyChecking=ask",
      "-o",
      "ClearAllForwardings=yes",
      "-o",
      "SendEnv=-*",
      "-o",
      "LogLevel=DEBUG",
      "-o",
      "PermitLocalCommand=no",
      "-o",
      "RemoteCommand=none",
  };
  return args;
}

base::Error failure(const RemoteSSHFailureCode& code, const RemoteSSHFailureStage& stage,
                    bool retryable, std::string_view message, base::Error cause = {}) {
  return base::MakeError<RemoteSSHConnectionFailure>(code, stage, retryable, message,
                                                     std::move(cause));
}

bool hasControl(std::string_view s) {
  // The explicit length 3 matters: built from the literal alone, the view would end at the leading
  // NUL and match nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// An entry without "=" counts as a name in full, so a malformed addition still replaces entries of
// that name.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Zero is out of range here. configuredArgs treats 0 as "not given" and skips this check, whereas
// directArgs always calls it, so a direct destination needs a real port.
base::Error validatePort(int64_t port) {
  if (port < 1 || port > 65535)
    return base::NewError("remote SSH port must be between 1 and 65535");
  return {};
}

// Appends "-i" and "-J" when given, each passing the option rule.
base::Error appendIdentityAndJump(std::vector<std::string>& args, std::string_view identityFile,
                                  std::string_view proxyJump) {
  if (!identityFile.empty()) {
    if (auto err = validateRemoteSSHOptionValue("identity file", identityFile)) return err;
    args.push_back("-i");
    args.emplace_back(identityFile);
  }
  if (!proxyJump.empty()) {
    if (auto err = validateRemoteSSHOptionValue("ProxyJump", proxyJump)) return err;
    // A hop that starts with "-" is no host: ssh would read it as an option of the command it
    // runs for the jump.
    for (size_t at = 0; at != std::string_view::npos;) {
      // Walks the comma-separated hops. For "a,,b" the second hop is empty and the value is
      // refused. For "a," the comma is at 1, so the next round starts at 2, the end of the text,
      // and finds an empty hop there, which is refused as well.
      const size_t comma = proxyJump.find(',', at);
      std::string_view hop =
          proxyJump.substr(at, comma == std::string_view::npos ? comma : comma - at);
      if (hop.empty() || hop.starts_with('-'))
        return base::NewError("remote SSH ProxyJump is invalid");
      at = comma == std::string_view::npos ? comma : comma + 1;
    }
    args.push_back("-J");
    args.emplace_back(proxyJump);
  }
  return {};
}

// Reads and writes must return EAGAIN instead of blocking in the kernel, because only the poll
// that follows also watches the wake descriptor. The existing flags are read first so that they
// are kept.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::vector<base::Error> RemoteSSHConnectionFailure::Causes() const {
  if (cause_) return {cause_};
  return {};
}

// ---- the standard error budget ----

boundedRemoteSSHStderr::boundedRemoteSSHStderr(int64_t budget) {
  limit = static_cast<size_t>(budget > 0 ? budget : kDefaultStderrLimit);
  // The head gets the odd byte: a limit of 5 gives 3 bytes of head and 2 of tail, and a limit of 1
  // gives a head only. The default of 65536 splits into 32768 each.
  headLimit = (limit + 1) / 2;
}

void boundedRemoteSSHStderr::Write(std::string_view data) {
  std::lock_guard lock(mu);
  // Counted before anything is dropped, so that snapshot can tell from the total whether bytes
  // were lost.
  total += data.size();
  if (head.size() < headLimit) {
    // Fills the head first. A chunk that crosses the boundary is split, and its remainder goes on
    // to the tail.
    const size_t n = std::min(headLimit - head.size(), data.size());
    head.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  const size_t tailLimit = limit - headLimit;
  if (data.empty() || tailLimit == 0) return;
  // A chunk at least as long as the tail replaces all of it. The bytes are then in order again, so
  // the ring restarts at 0. Past this point the chunk is shorter than the tail's limit.
  if (data.size() >= tailLimit) {
    tail.assign(data.substr(data.size() - tailLimit));
    tailStart = 0;
    return;
  }
  // A ring once full: the oldest bytes are overwritten in place, so a long debug log costs no
  // copying of the whole tail per line.
  while (!data.empty() && tail.size() < tailLimit) {
    const size_t n = std::min(tailLimit - tail.size(), data.size());
    tail.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  while (!data.empty()) {
    // With a limit of 4, tail "abcd" and new data "ef", the first two bytes are overwritten to
    // give "efcd" and tailStart becomes 2. The snapshot then reads "cd" followed by "ef". A write
    // that reaches the end of the ring wraps round to 0 in a second pass.
    const size_t n = std::min(tailLimit - tailStart, data.size());
    tail.replace(tailStart, n, data.substr(0, n));
    data.remove_prefix(n);
    tailStart = (tailStart + n) % tailLimit;
  }
}

boundedRemoteSSHStderr::Snapshot boundedRemoteSSHStderr::snapshot() const {
  std::lock_guard lock(mu);
  Snapshot s;
  s.Bytes.reserve(head.size() + tail.size());
  s.Bytes = head;
  // Unrolls the ring, oldest bytes first. Until the tail is full tailStart is 0, so this append
  // takes everything and the next one adds nothing.
  s.Bytes.append(tail, tailStart, std::string::npos);
  s.Bytes.append(tail, 0, tailStart);
  s.Total = total;
  s.Truncated = s.Bytes.size() < total;
  return s;
}

// ---- checks and the command line ----

base::Result<std::string> validateRemoteWorkbenchBinary(std::string_view binary) {
  std::string_view trimmed = base::TrimSpace(binary);
  // An empty setting and the bare name both leave the program to the remote shell's own command
  // search. Any other value has to be a path.
  if (trimmed.empty() || trimmed == "kestovan") return std::string("kestovan");
  if (hasControl(trimmed)) {
    return base::Fail(base::NewError("remote Workbench binary path contains control characters"));
  }
  // The path must already be in the form CleanPath yields. It is refused and not rewritten, so the
  // program that runs is the one that was written in the settings.
  if (!trimmed.starts_with('/') || paths::CleanPath(trimmed) != trimmed) {
    return base::Fail(base::NewError("remote Workbench binary must be an absolute POSIX path"));
  }
  return std::string(trimmed);
}

// ssh joins the command words with blanks and the remote shell parses the line again, so a path
// has to be quoted here. Inside single quotes only the quote itself is special: /opt/it's/kestovan
// becomes '/opt/it'\''s/kestovan'. The remaining words are fixed and need no quoting.
base::Result<std::vector<std::string>> workbenchCommand(std::string_view binary) {
  auto program = validateRemoteWorkbenchBinary(binary);
  if (!program) return base::Fail(program.error());
  std::string word;
  if (*program == "kestovan") {
    word = *program;
  } else {
    word = "'";
    for (char c : *program) {
      if (c == '\'') {
        word += "'\\''";
      } else {
        word += c;
      }
    }
    word += "'";
  }
  return std::vector<std::string>{std::move(word), "remote", "attach-workspace", "--stdio"};
}

base::Error validateRemoteSSHOptionValue(std::string_view name, std::string_view value) {
  // An empty value passes, so callers that treat empty as "not given" test for that themselves.
  // The value is refused, not trimmed, so what reaches the command line is exactly what was given.
  if (base::TrimSpace(value) != value || hasControl(value)) {
    return base::Errorf("remote SSH {} is invalid", name);
  }
  return {};
}

base::Result<std::vector<std::string>> RemoteSSHTransportFactory::configuredArgs(
    std::string_view alias, std::string_view user, int64_t port, std::string_view identityFile,
    std::string_view proxyJump) const {
  // Every part is checked before it is appended, and the first failure ends the build, so no
  // partial command line is returned. Options that were not given are left out, which leaves them
  // to the OpenSSH configuration of the alias.
  if (auto err = ValidateRemoteHostAlias(alias)) return base::Fail(err);
  std::vector<std::string> args;
  if (!ConfigPath.empty()) {
    if (auto err = validateRemoteSSHConfigPath(ConfigPath)) return base::Fail(err);
    args.push_back("-F");
    args.push_back(ConfigPath);
  }
  const auto& fixed = fixedRemoteSSHArgs();
  args.insert(args.end(), fixed.begin(), fixed.end());
  if (!user.empty()) {
    if (auto err = validateRemoteSSHUser(user)) return base::Fail(err);
    args.push_back("-l");
    args.emplace_back(user);
  }
  // Port 0 adds no "-p", so the port comes from the alias's configuration or from ssh's default.
  if (port != 0) {
    if (auto err = validatePort(port)) return base::Fail(err);
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  if (auto err = appendIdentityAndJump(args, identityFile, proxyJump)) return base::Fail(err);
  auto command = workbenchCommand(WorkbenchBinary);
  if (!command) return base::Fail(command.error());
  // "--" ends the options, so all options have to be in the list by now. ssh takes the next word
  // as the host and the rest as the remote command.
  args.push_back("--");
  args.emplace_back(alias);
  args.insert(args.end(), command->begin(), command->end());
  return args;
}

base::Result<std::vector<std::string>> RemoteSSHTransportFactory::directArgs(
    std::string_view destination, int64_t port, std::string_view identityFile,
    std::string_view proxyJump) const {
  // Unlike configuredArgs, this form always passes "-l" and "-p", and it does not use ConfigPath.
  auto target = ParseRemoteSSHDirectDestination(destination);
  if (!target) return base::Fail(target.error());
  if (auto err = validateRemoteSSHUser(target->User)) return base::Fail(err);
  if (auto err = validatePort(port)) return base::Fail(err);
  // The records code refuses zoned IPv6 hosts; the host goes after "--", so it is never an
  // option, but a zone would name an interface of this machine.
  if (target->Host.find('%') != std::string::npos) {
    return base::Fail(base::NewError("remote SSH host must not carry an IPv6 zone"));
  }
  // A copy, since the fixed list is a static shared by all command lines.
  std::vector<std::string> args = fixedRemoteSSHArgs();
  args.push_back("-l");
  args.push_back(target->User);
  args.push_back("-p");
  args.push_back(std::to_string(port));
  if (auto err = appendIdentityAndJump(args, identityFile, proxyJump)) return base::Fail(err);
  auto command = workbenchCommand(WorkbenchBinary);
  if (!command) return base::Fail(command.error());
  args.push_back("--");
  args.push_back(target->Host);
  args.insert(args.end(), command->begin(), command->end());
  return args;
}

// ---- the environment ----

std::vector<std::string> sanitizeRemoteSSHEnvironment(const std::vector<std::string>& env) {
  static constexpr std::string_view kAllowed[] = {
      "PATH",          "HOME",       "TMPDIR",       "TMP",         "TEMP",    "LANG",
      "SSH_AUTH_SOCK", "SYSTEMROOT", "WINDIR",       "COMSPEC",     "PATHEXT", "SYSTEMDRIVE",
      "USERPROFILE",   "APPDATA",    "LOCALAPPDATA", "PROGRAMDATA",
  };
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    // Entries without "=" are dropped. Names are compared in upper case, so "Path" and
    // "SystemRoot" match the list, but the entry keeps its own spelling. A variable that is not
    // listed, such as SSH_ASKPASS, does not pass and can reach the client only through the
    // additions merged later.
    if (eq == std::string::npos) continue;
    const std::string name = base::ToUpperASCII(std::string_view(entry).substr(0, eq));
    // The locale variables are an open family, hence a prefix and not single names.
    bool keep = name.starts_with("LC_");
    for (std::string_view allowed : kAllowed) keep = keep || name == allowed;
    if (keep) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> mergeRemoteSSHEnvironment(std::vector<std::string> env,
                                                   const std::vector<std::string>& additions) {
  for (const std::string& add : additions) {
    const std::string name = base::ToUpperASCII(envName(add));
    // Removes every entry of that name, whatever its case, before appending: {"Path=a", "PATH=b"}
    // with the addition "PATH=c" leaves only "PATH=c". A later addition likewise replaces an
    // earlier one of the same name.
    std::erase_if(
        env, [&](const std::string& entry) { return base::ToUpperASCII(envName(entry)) == name; });
    env.push_back(add);
  }
  return env;
}

base::Result<std::vector<std::string>> RemoteSSHTransportFactory::environment() const {
  std::vector<std::string> env = sanitizeRemoteSSHEnvironment(childenv::ProcessEnv());
  // Without a broker the client gets no ask-pass variables and no DISPLAY.
  if (!AskPass) return env;
  auto broker = AskPass->SSHEnvironment(AskPassHelperPath);
  if (!broker) return base::Fail(broker.error());
  std::vector<std::string> additions = std::move(*broker);
  // OpenSSH traditionally turns to an ask-pass program only when DISPLAY is set. Being last among
  // the additions, this value also replaces a DISPLAY that came with the broker's variables.
  additions.push_back("DISPLAY=kestovan-askpass");
  return mergeRemoteSSHEnvironment(std::move(env), additions);
}

// ---- classification ----

bool containsAnyRemoteSSHDiagnostic(std::string_view lowered,
                                    std::initializer_list<std::string_view> phrases) {
  // Only the text has been lowercased, so phrases must be written in lower case; one with a
  // capital letter would never match.
  for (std::string_view phrase : phrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

base::Error classifyRemoteSSHStartFailure(const base::Error& err) {
  // Tested first because this error also wraps the tracking error behind it. No start failure is
  // retryable, and each keeps its cause for callers that look beyond the message. The two cases
  // below share a code and differ in their message.
  if (base::Is(err, ErrRemoteSSHIsolationUnavailable)) {
    return failure(kRemoteSSHTransportLost, "ssh_start", false, kRemoteSSHIsolationMessage, err);
  }
  if (base::Is(err, proc::ErrNotFound) || base::ErrnoOf(err) == ENOENT) {
    return failure(kRemoteSSHCLINotFound, "ssh_start", false, kRemoteSSHClientNotFoundMessage, err);
  }
  return failure(kRemoteSSHCLINotFound, "ssh_start", false, kRemoteSSHClientStartMessage, err);
}

// The order of the tests decides when several phrases occur: text with both "Host key verification
// failed" and "Permission denied" is reported as a host key failure. Each path returns a failure,
// even for empty text, so the caller must first know that the client failed or must read the
// result as a reading of the text only.
base::Error classifyRemoteSSHExit(std::string_view stderrBytes, bool bootstrapStarted,
                                  const base::Error& ctxErr) {
  const std::string lowered = base::ToLowerASCII(stderrBytes);
  if (containsAnyRemoteSSHDiagnostic(
          lowered, {"remote host identification has changed", "possible dns spoofing detected",
                    "host key verification failed", "offending ed25519 key", "offending ecdsa key",
                    "offending rsa key"})) {
    return failure(kRemoteSSHHostKeyChanged, "host_key", false, kRemoteSSHHostKeyChangedMessage);
  }
  // Considered only while the remote program has not shown signs of running. Afterwards the same
  // words on standard error no longer mean that the program is missing.
  if (!bootstrapStarted &&
      containsAnyRemoteSSHDiagnostic(
          lowered, {"kestovan: command not found", "kestovan: not found", "/kestovan: not found",
                    "'kestovan' is not recognized", "exec: kestovan: not found",
                    "unknown remote subcommand \"attach-workspace\""})) {
    return failure(kRemoteSSHCLINotFound, "bootstrap", false, kRemoteSSHCLIMissingMessage);
  }
  if (containsAnyRemoteSSHDiagnostic(
          lowered,
          {"permission denied", "authentication failed", "too many authentication failures",
           "no supported authentication methods", "no more authentication methods to try"})) {
    return failure(kRemoteSSHAuthFailed, "authentication", true, kRemoteSSHAuthFailedMessage);
  }
  // The context is consulted after the text, so a cancelled connection whose authentication was
  // already refused still reports the refusal.
  if (ctxErr) {
    return failure(kRemoteSSHTransportLost, "transport", true, kRemoteSSHCancelledMessage);
  }
  return failure(kRemoteSSHTransportLost, "transport", true, kRemoteSSHClosedMessage);
}

std::optional<std::pair<std::string, std::string>> parseRemoteSSHPeerIdentity(
    std::string_view bytes) {
  static constexpr std::string_view kMarker = "debug1: Server host key: ";
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    // Without a newline nl is npos and the line is all that remains, so an unfinished last line is
    // examined too.
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The client's own line begins with the marker; a server's pre-version banner line is logged
    // with a prefix of the client's, so a server cannot name its own key by printing the marker.
    if (!line.starts_with(kMarker)) continue;
    // Only the first such line counts, whatever it holds.
    std::string_view rest = base::TrimSpace(line.substr(kMarker.size()));
    // Splits the rest at blanks: "ssh-ed25519 SHA256:abc" gives the algorithm and the fingerprint.
    // Further fields are ignored.
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
      size_t end = rest.find_first_of(" \t\v\f\r");
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = base::TrimSpace(rest.substr(end));
    }
    // A line with one field, or with a fingerprint in another form such as "MD5:...", yields
    // nothing, and the search does not go on to later lines.
    if (fields.size() < 2 || !fields[1].starts_with("SHA256:") || hasControl(fields[0]) ||
        hasControl(fields[1])) {
      return std::nullopt;
    }
    return std::make_pair(std::string(fields[0]), std::string(fields[1]));
  }
  return std::nullopt;
}

// ---- the transport ----

RemoteSSHTransport::~RemoteSSHTransport() {
  // Close has to come first: it kills a client that is still running, and without that the join
  // below would last as long as the client does.
  Close();
  // The waiter reaps the client (killed by Close unless it had ended) and joins the copy.
  if (waiter.joinable()) waiter.join();
  // The waiter joins this thread itself, so the waiter is joined first; otherwise two threads
  // could join the same jthread. The command is released only after both, because both use it.
  if (stderrCopy.joinable()) stderrCopy.join();
  cmd.reset();
}

int RemoteSSHTransport::Pid() const { return cmd ? cmd->Pid() : 0; }

void RemoteSSHTransport::startTasks() {
  // The command's own wait drains standard error into the capture (bounded by its WaitDelay
  // once the client ended or was cancelled) and reports the exit; the waiter meanwhile watches
  // the process itself, so that whatever the client left behind is finished before the streams
  // are waited for.
  auto copyResult = std::make_shared<std::optional<base::Error>>();
  // The result is written by this thread and read by the waiter only after joining it, so it needs
  // no lock. The shared pointer keeps it alive for both threads after startTasks returns.
  stderrCopy = std::jthread([this, copyResult] { *copyResult = cmd->Wait(); });
  waiter = std::jthread([this, copyResult] {
    base::Error result = process.waitWithReaper(cmd.get(), [&] {
      if (stderrCopy.joinable()) stderrCopy.join();
      return copyResult->value_or(base::Error());
    });
    // The flag is set before the signal, so a reader or writer that wakes up finds the reason. The
    // result is published after both, and a task that calls Wait in between blocks on resultCv
    // until it is there.
    processExited.store(true);
    // Readers and writers see the end of the client (the output drains first).
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    {
      std::lock_guard lock(resultMu);
      processWait = result;
    }
    resultCv.notify_all();
  });
}

base::Result<size_t> RemoteSSHTransport::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  {
    // The inner block releases readMu before Wait is called below. Wait can block until the
    // client's result is in, and Close needs readMu to close the descriptor.
    std::unique_lock lock(readMu);
    if (!stdoutPipe || closed.load()) return base::Fail(ErrClosedPipe);
    for (;;) {
      ssize_t n = ::read(stdoutPipe.get(), buf.data(), buf.size());
      if (n > 0) {
        // The first byte received shows that the remote side has answered. It rules out the "CLI
        // not found" classification and lets PeerIdentity report a key.
        bootstrapStarted.store(true);
        return static_cast<size_t>(n);
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(base::ErrnoError("read OpenSSH output"));
      }
      if (closed.load()) return base::Fail(ErrClosedPipe);
      // The client ended and its tree is gone: what was written has been read.
      if (processExited.load()) break;
      // The wake descriptor is never read, so one signal wakes the reader and the writer alike and
      // stays visible to a task that polls later. The poll has no timeout and depends on that
      // signal to end when the pipe stays quiet.
      struct pollfd fds[2] = {{stdoutPipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(base::ErrnoError("poll OpenSSH output"));
      }
    }
  }
  // The end of the output: the client's failure, when it failed, instead of a plain end.
  if (base::Error err = Wait()) return base::Fail(err);
  return size_t{0};
}

// A write that found the client gone: the classified end of the client (what the user is told,
// as a read at the end of the output would say), else the closed-pipe error. Not after Close,
// whose kill is no failure of the connection.
base::Error RemoteSSHTransport::exitedWriteError() {
  if (closed.load()) return ErrClosedPipe;
  // Wait gives the classified failure, or no error when the client exited cleanly; the write still
  // failed then, hence the closed-pipe error.
  if (base::Error failure = Wait()) return failure;
  return ErrClosedPipe;
}

base::Error RemoteSSHTransport::Write(std::string_view data) {
  bool gone = false;  // the client went away: told once writeMu is released (Close takes it)
  if (base::Error err = writeLocked(data, gone)) return err;
  return gone ? exitedWriteError() : base::Error();
}

// Has three outcomes: an error, success with all data written, or an empty error with gone set. In
// the last case the caller asks for the client's end after writeMu is released. Part of the data
// may already have been sent when it stops early.
base::Error RemoteSSHTransport::writeLocked(std::string_view data, bool& gone) {
  std::lock_guard lock(writeMu);
  if (!stdinPipe || closed.load()) return ErrClosedPipe;
  while (!data.empty()) {
    // A pipe may accept only part of the data, so the view is advanced and the loop goes on until
    // it is empty.
    ssize_t n = ::write(stdinPipe.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      if (e == EPIPE) return gone = true, base::Error();
      return base::ErrnoError("write OpenSSH input", e);
    }
    if (closed.load()) return ErrClosedPipe;
    // The pipe is full and the client that would drain it has ended, so polling for room would be
    // pointless.
    if (processExited.load()) return gone = true, base::Error();
    struct pollfd fds[2] = {{stdinPipe.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return base::ErrnoError("poll OpenSSH input");
    }
  }
  return {};
}

base::Error RemoteSSHTransport::Close() {
  std::call_once(closeOnce, [this] {
    // The order matters. The flag is set and the wake descriptor signalled before either mutex is
    // taken, because a writer or reader may hold its mutex while it sits in an endless poll.
    // Woken, it sees the flag and lets go of the mutex. Only then is the descriptor closed, so
    // none is closed while in use.
    closed.store(true);
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
    {
      std::lock_guard lock(writeMu);
      stdinPipe.Reset();
    }
    // After a failed start running is false and there is no tree to kill. If the client ends just
    // after this test, process.kill itself refuses once the tree has been finished.
    if (running && !processExited.load()) process.kill(cmd.get());
    {
      std::lock_guard lock(readMu);
      stdoutPipe.Reset();
    }
  });
  return {};
}

base::Error RemoteSSHTransport::Wait() {
  if (!cmd) return base::NewError("nil OpenSSH transport");
  // Held for the whole wait, so concurrent callers queue here and then take the stored outcome.
  std::lock_guard lock(waitMu);
  if (waitDone) return waitErr;
  base::Error result;
  {
    std::unique_lock lk(resultMu);
    // The predicate covers a result that was published before this call, when the notification has
    // already passed.
    resultCv.wait(lk, [&] { return processWait.has_value(); });
    result = *processWait;
  }
  waitDone = true;
  if (result) {
    // The result is published only after the copy of standard error was joined, so the snapshot is
    // final. The classification is stored because the context may end later and would then change
    // the answer.
    waitErr =
        classifyRemoteSSHExit(stderrCapture->snapshot().Bytes, bootstrapStarted.load(), ctx.Err());
  }
  return waitErr;
}

RemoteSSHDiagnostic RemoteSSHTransport::Diagnostic() const {
  if (!stderrCapture) return {};
  auto snap = stderrCapture->snapshot();
  if (snap.Total == 0) return {};
  RemoteSSHDiagnostic d;
  // No context error is passed, so the category rests on the text alone. Text without a known
  // phrase gives TRANSPORT_LOST, even while the client is still running, since debug output is
  // written on good connections too. The category is therefore no proof of a failure.
  auto err = classifyRemoteSSHExit(snap.Bytes, bootstrapStarted.load(), {});
  if (auto* f = base::As<RemoteSSHConnectionFailure>(err)) d.Category = f->Code;
  d.CapturedBytes = snap.Bytes.size();
  d.TotalBytes = snap.Total;
  d.Truncated = snap.Truncated;
  return d;
}

RemoteSSHTransport::PeerIdentityResult RemoteSSHTransport::PeerIdentity() const {
  if (!bootstrapStarted.load() || !stderrCapture) return {};
  // The client prints its key line early in the connection, so it normally falls into the head of
  // the capture, which does not change once filled. Later debug output then cannot push it out.
  auto found = parseRemoteSSHPeerIdentity(stderrCapture->snapshot().Bytes);
  if (!found) return {};
  return {found->first, found->second, true};
}

// ---- starting ----

base::Result<std::unique_ptr<RemoteSSHTransport>> RemoteSSHTransportFactory::StartConfigured(
    const base::Context& ctx, std::string_view alias, std::string_view user, int64_t port,
    std::string_view identityFile, std::string_view proxyJump) const {
  // The whole command line is checked before any process, pipe or descriptor is created.
  auto args = configuredArgs(alias, user, port, identityFile, proxyJump);
  if (!args) return base::Fail(args.error());
  return start(ctx, std::move(*args));
}

base::Result<std::unique_ptr<RemoteSSHTransport>> RemoteSSHTransportFactory::StartDirectConfigured(
    const base::Context& ctx, std::string_view destination, int64_t port,
    std::string_view identityFile, std::string_view proxyJump) const {
  auto args = directArgs(destination, port, identityFile, proxyJump);
  if (!args) return base::Fail(args.error());
  return start(ctx, std::move(*args));
}

base::Result<std::unique_ptr<RemoteSSHTransport>> RemoteSSHTransportFactory::start(
    const base::Context& ctx, std::vector<std::string> args) const {
  auto exe = resolveRemoteSSHExecutable(SSHExecutable);
  if (!exe) return base::Fail(exe.error());
  auto env = environment();
  if (!env) return base::Fail(env.error());

  // The constructor is private and open to this factory as a friend, which std::make_unique is
  // not.
  std::unique_ptr<RemoteSSHTransport> t(new RemoteSSHTransport());
  // Kept so that Wait can tell a cancelled connection from one that closed by itself.
  t->ctx = ctx;
  t->stderrCapture = std::make_shared<boundedRemoteSSHStderr>(StderrLimit);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return base::Fail(base::Errorf("open OpenSSH stdin: {}", base::ErrnoError("eventfd")));
  t->wake.Reset(wake);

  t->cmd = std::make_unique<proc::Command>(ctx, std::move(*exe), std::move(args));
  proc::Command* cmd = t->cmd.get();
  cmd->Env = std::move(*env);
  // No controlling terminal: every question goes to the ask-pass program.
  cmd->NewSession = true;
  proc::HideWindow(cmd);
  cmd->Stdin = proc::Stdio::Pipe();
  cmd->Stdout = proc::Stdio::Pipe();
  // The weak pointer keeps the command from extending the capture's life; a write that arrives
  // after the capture is gone is dropped.
  std::weak_ptr<boundedRemoteSSHStderr> capture = t->stderrCapture;
  cmd->Stderr = proc::Stdio::Writer([capture](std::string_view data) {
    if (auto c = capture.lock()) c->Write(data);
  });
  cmd->WaitDelay = kRemoteSSHWaitDelay;
  // Raw pointers are enough here: the transport lives on the heap and is not moved, so both
  // addresses stay valid when the unique_ptr is handed to the caller. ErrProcessDone tells the
  // command that the tree was already killed or finished.
  remoteSSHProcess* tree = &t->process;
  cmd->Cancel = [tree, cmd] { return tree->kill(cmd) ? base::Error() : proc::ErrProcessDone; };

  if (base::Error err = t->process.start(cmd)) {
    // Nothing was handed out; the pipes go with the command.
    return base::Fail(classifyRemoteSSHStartFailure(err));
  }
  // The pipe ends move from the command to the transport, where writeMu and readMu guard them.
  // They are made non-blocking before the caller can read or write.
  t->stdinPipe = cmd->TakeStdinPipe();
  t->stdoutPipe = cmd->TakeStdoutPipe();
  setNonBlocking(t->stdinPipe.get());
  setNonBlocking(t->stdoutPipe.get());
  // Set before the tasks start and only after a successful start, so that Close knows there is a
  // tree to kill. startTasks comes last because its threads use the command, the process and the
  // wake descriptor set up above.
  t->running = true;
  t->startTasks();
  return t;
}

}  // namespace kestovan::desktop
