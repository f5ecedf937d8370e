// SSH authentication of one hop: the methods assembled from a host's identity files, the SSH
// agent, a password and a keyboard-interactive question, secrets asked for only when a method
// needs them and cached for the life of a client, and the run of those methods on a session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/sshsession.h"
#include "remote/target.h"

namespace kestovan::remote {

inline const base::Error ErrAuthenticationFailed = base::NewError("remote: authentication failed");

enum class SecretKind : int { kPassphrase = 0, kPassword = 1 };
// "password" for kPassword, "passphrase" for every other value.
std::string_view SecretKindString(SecretKind kind);

// Asks the user for a secret: kind, the host's label, and the key file's path for a passphrase
// ("" for a password). Whatever it returns without error is cached and used.
using SecretPrompt = std::function<base::Result<std::string>(
    const base::Context& ctx, SecretKind kind, const std::string& host, const std::string& detail)>;

// Secrets of one AuthOptions, in memory only; wiped when dropped.
struct secretCache {
  std::map<std::string, std::string> passphrases;  // by home-expanded key path
  std::string password;
  bool havePw = false;

  ~secretCache();
};

struct AuthOptions {
  // Supplies the passphrase of an encrypted identity file; "" means none.
  std::function<base::Result<std::string>()> Passphrase;
  // Supplies the login password; "" means none.
  std::function<base::Result<std::string>()> Password;
  SecretPrompt Prompt;
  bool DisableAgent = false;
  // Made by the first buildAuthMethods with these options and shared by its copies from then on.
  std::shared_ptr<secretCache> cache;
};

// One jump host given by the caller, for one ProxyJump entry.
struct JumpHostOptions {
  ResolvedHost Host;
  AuthOptions Auth;
};

// The assembled methods of one handshake (built by buildAuthMethods, run by authenticate).
// Destroying it runs the clean-up: the agent connections opened during the handshake are closed.
class AuthMethods {
 public:
  struct State;
  explicit AuthMethods(std::unique_ptr<State> state);
  ~AuthMethods();
  AuthMethods(const AuthMethods&) = delete;
  AuthMethods& operator=(const AuthMethods&) = delete;

  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Assembles the methods for one hop. Fails before any dial when the host's only identity file
// cannot be read or is no key.
base::Result<std::unique_ptr<AuthMethods>> buildAuthMethods(const base::Context& ctx,
                                                            AuthOptions& options,
                                                            const ResolvedHost& host);

// Authenticates a session whose host key was accepted: "none", then the key methods one at a
// time while the server allows "publickey", then password (three tries) and keyboard-interactive
// when offered. When every method was refused the error says "unable to authenticate".
base::Error authenticate(const base::Context& ctx, SSHSession& session, AuthMethods& methods);

// The error a dial reports for a handshake error: authentication failures wrapped so that they
// match ErrAuthenticationFailed, everything else unchanged.
base::Error classifyDialError(base::Error err);

// The identity files of a host in the order they are tried: IdentityFiles, else IdentityFile,
// else (unless IdentityFileNone) id_ed25519, id_ecdsa and id_rsa in ~/.ssh.
std::vector<std::string> identityFiles(const ResolvedHost& host);

// The passphrase of one key (path home-expanded): the cache, else the Passphrase function (a
// non-empty answer), else the prompt; every answer used is cached.
base::Result<std::string> resolvePassphrase(const base::Context& ctx, AuthOptions& options,
                                            const std::string& label, const std::string& path);
// The login password: the cache, else the Password function (a non-empty answer), else the
// prompt; every answer used is cached, so the user is asked at most once per AuthOptions.
base::Result<std::string> resolvePassword(const base::Context& ctx, AuthOptions& options,
                                          const std::string& label);

}  // namespace kestovan::remote
