// An OpenSSH server for tests, started by the test itself on 127.0.0.1 on a free port with a
// configuration, host key and authorised key of its own (the machine's SSH service is never
// used), and the small libssh server for logins sshd would check against the machine's real
// accounts (password, keyboard-interactive). Also an ssh-agent of the test's own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {

struct SshdOptions {
  // sftp-server runs with "-P posix-rename@openssh.com": the rename extension is denied.
  bool DenyPosixRename = false;
  // When not empty, a ForceCommand wrapper sets HOME to this folder before running the client's
  // command (or its shell / subsystem).
  std::string ForceHome;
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
  // Stops the listener and every connection process; Start again with Restart.
  void Stop();
  // SIGSTOP / SIGCONT to sshd's per-connection processes (the peer falls silent / comes back).
  void PauseConnections();
  void ResumeConnections();
  // Everything sshd wrote to its standard error so far.
  std::string Output() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The libssh-based test server: accepts "none" only when asked, a password, and
// keyboard-interactive with the given questions; serves "exec" by echoing the command line.
struct TestServerOptions {
  std::string User = "tester";
  std::string Password = "secret";
  // Keyboard-interactive questions asked in one round; each with its echo flag. Empty: the
  // method is not offered.
  std::vector<std::pair<std::string, bool>> Questions;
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
  // ssh-add of a private key file; throws on failure.
  void Add(const std::string& key_path);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ssh-keygen -t <type> -N <passphrase> -f <path> -C test; throws on failure.
void MakeKey(const std::string& path, const std::string& type = "ed25519",
             const std::string& passphrase = "");

}  // namespace kestovan::testsupport
