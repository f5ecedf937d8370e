// An OpenSSH server for tests, started by the test itself on 127.0.0.1 on a free port with a
// configuration, host key and authorised key of its own (the machine's SSH service is never
// used), and the small libssh server for logins sshd would check against the machine's real
// accounts (password, keyboard-interactive). Also an ssh-agent of the test's own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {

struct SshdOptions {
  // sftp-server runs with "-P posix-rename": "posix-rename@openssh.com" is neither offered in
  // its version reply nor served, so renames are plain SFTP v3 ones (which fail on an existing
  // target).
  bool DenyPosixRename = false;
  // When not empty, a ForceCommand wrapper sets HOME to this folder and changes to it before
  // running the client's command through sh -c (or the login shell). The sftp subsystem then runs
  // the external sftp-server through the same wrapper, so relative sftp paths start there too.
  std::string ForceHome;
  // With ForceHome: "NAME=value" entries the wrapper exports too (PATH, npm settings, ...).
  std::vector<std::string> ForceEnv;
  // Further sshd_config lines, appended as given.
  std::vector<std::string> ExtraConfig;
};

// One sshd -D -e on 127.0.0.1. The constructor starts it and waits until its port accepts;
// it throws std::runtime_error (with sshd's output) when it cannot. The destructor stops it by
// pid. The login user is the account running the test.
class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int Port() const;
  // "127.0.0.1:<port>" and "[127.0.0.1]:<port>" (the known_hosts form).
  std::string Addr() const;
  std::string KnownHostsName() const;
  // The login user (the account running the test).
  std::string User() const;
  // The host key's public line ("ssh-ed25519 AAAA...") and its type and base64 blob.
  std::string HostKeyLine() const;
  std::string HostKeyType() const;
  std::string HostKeyBase64() const;
  // An unencrypted ed25519 private key file whose public key is authorised, and its ".pub".
  std::string ClientKeyPath() const;
  // A folder of the test's own for further files (keys, homes, known_hosts).
  const TempDir& Dir() const;

  // Stops sshd (its connections end) and starts it again on the same port with the same keys.
  void Restart();
  // Stops the listener, every connection process and every process still carrying the
  // environment of one of its sessions (commands left running), and returns once they are gone
  // (reaped when they were handed to this process); Start again with Restart.
  void Stop();
  // SIGSTOP / SIGCONT to sshd's per-connection processes and everything below them (the peer
  // falls silent / comes back); each returns once none of them is running / stopped (10 s at
  // most).
  void PauseConnections();
  void ResumeConnections();
  // Everything sshd wrote to its standard error so far.
  std::string Output() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The libssh-based test server (a program of its own, forking per connection): accepts a
// password, and keyboard-interactive with the given questions, only for User; serves "exec" by
// writing the command line and a newline to the channel's standard output, then exit status 0.
// "pty-req" and "env" are accepted and ignored; every other request is refused.
struct TestServerOptions {
  std::string User = "tester";
  std::string Password = "secret";
  // Keyboard-interactive questions asked in one round; each with its echo flag. Empty: the
  // method is not offered.
  std::vector<std::pair<std::string, bool>> Questions;
  // The expected answer to each question, in order; empty: every answer must be Password.
  std::vector<std::string> Answers;
  bool OfferPassword = true;
};

class SshTestServer {
 public:
  explicit SshTestServer(TestServerOptions options = {});
  ~SshTestServer();
  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  int Port() const;
  std::string Addr() const;
  std::string HostKeyLine() const;
  // Passwords and answers the server received, in order ("password:<x>", "answer:<x>").
  std::vector<std::string> Received() const;
  std::string Output() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// An ssh-agent of the test's own (its socket in a private folder); stopped by the destructor.
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  const std::string& SocketPath() const;
  // "SSH_AUTH_SOCK=<socket>", for RunCommand.
  std::string EnvEntry() const;
  // ssh-add of a private key file; throws on failure.
  void Add(const std::string& key_path);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What RunCommand saw: the exit status (128 + signal when killed, -1 when it could not run)
// and standard output and error together.
struct CommandResult {
  int Status = -1;
  std::string Output;
};

// Runs argv[0] (an absolute path) with argv, standard input from /dev/null, the environment of
// the environment facade plus `env` ("NAME=value", overriding), no other descriptor inherited.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// ssh-keygen -t <type> -N <passphrase> -f <path> -C test; throws on failure.
void MakeKey(const std::string& path, const std::string& type = "ed25519",
             const std::string& passphrase = "");

}  // namespace kestovan::testsupport
