#include "remote/auth.h"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/wipe.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "remote/agent.h"
#include "remote/keyfile.h"
#include "remote/sshsession.h"
#include "remote/target.h"

namespace kestovan::remote {

std::string_view SecretKindString(SecretKind kind) {
  return kind == SecretKind::kPassword ? "password" : "passphrase";
}

secretCache::~secretCache() {
  for (auto& [path, pass] : passphrases) base::WipeString(pass);
  base::WipeString(password);
}

namespace auth_internal {

// A handshake failure that counts as an authentication failure: the wrapped error's text, and
// a match for ErrAuthenticationFailed.
class AuthFailureError final : public base::ErrorObject {
 public:
  explicit AuthFailureError(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return wrapped_.Message(); }
  std::vector<base::Error> Causes() const override { return {wrapped_}; }
  bool Matches(const base::Error& target) const override {
    return target == ErrAuthenticationFailed;
  }

 private:
  base::Error wrapped_;
};

void dropPassphrase(secretCache& cache, const std::string& path) {
  auto it = cache.passphrases.find(path);
  if (it == cache.passphrases.end()) return;
  base::WipeString(it->second);
  cache.passphrases.erase(it);
}

void ensureCache(AuthOptions& options) {
  if (!options.cache) options.cache = std::make_shared<secretCache>();
}

// One key method: the agent's identities, or one identity file.
struct KeyMethod {
  enum class Kind { kAgent, kFile, kEncryptedFile };
  Kind kind = Kind::kFile;
  std::string path;  // home-expanded
  bool optional = false;
  PrivateKey key;    // kFile
  std::string text;  // kEncryptedFile: the file's text, parsed when the key is tried

  KeyMethod() = default;
  KeyMethod(KeyMethod&&) = default;
  KeyMethod& operator=(KeyMethod&&) = default;
  ~KeyMethod() { base::WipeString(text); }
};

}  // namespace auth_internal

struct AuthMethods::State {
  AuthOptions options;  // a copy sharing the caller's cache
  ResolvedHost host;
  std::string label;
  std::vector<std::string> files;
  std::string agent_sock;  // "" when the agent is not used
  std::vector<auth_internal::KeyMethod> keys;
  bool fixed = false;  // password and keyboard-interactive

  // Agent connections opened during the handshake, closed by the clean-up.
  std::mutex mu;
  std::vector<std::shared_ptr<AgentClient>> agents;

  void cleanup() {
    std::vector<std::shared_ptr<AgentClient>> open;
    {
      std::lock_guard lock(mu);
      open.swap(agents);
    }
    for (auto& a : open) a->Shutdown();
  }
  ~State() { cleanup(); }
};

AuthMethods::AuthMethods(std::unique_ptr<State> state) : s_(std::move(state)) {}
AuthMethods::~AuthMethods() = default;

std::vector<std::string> identityFiles(const ResolvedHost& host) {
  if (!host.IdentityFiles.empty()) return host.IdentityFiles;
  if (!host.IdentityFile.empty()) return {host.IdentityFile};
  if (host.IdentityFileNone) return {};
  std::string home = paths::userHomeDir();
  if (home.empty()) return {};
  return {paths::Join({home, ".ssh", "id_ed25519"}), paths::Join({home, ".ssh", "id_ecdsa"}),
          paths::Join({home, ".ssh", "id_rsa"})};
}

base::Result<std::string> resolvePassphrase(const base::Context& ctx, AuthOptions& options,
                                            const std::string& label, const std::string& path) {
  auth_internal::ensureCache(options);
  secretCache& cache = *options.cache;
  if (auto it = cache.passphrases.find(path); it != cache.passphrases.end()) return it->second;
  if (options.Passphrase) {
    auto got = options.Passphrase();
    if (!got) return base::Fail(got.error());
    if (!got->empty()) {
      cache.passphrases[path] = *got;
      base::WipeString(*got);
      return cache.passphrases[path];
    }
  }
  if (options.Prompt) {
    auto got = options.Prompt(ctx, SecretKind::kPassphrase, label, path);
    if (!got) return base::Fail(got.error());
    cache.passphrases[path] = *got;
    base::WipeString(*got);
    return cache.passphrases[path];
  }
  return base::Fail(base::NewError("remote: key passphrase required but no prompt available"));
}

base::Result<std::string> resolvePassword(const base::Context& ctx, AuthOptions& options,
                                          const std::string& label) {
  auth_internal::ensureCache(options);
  secretCache& cache = *options.cache;
  if (cache.havePw) return cache.password;
  if (options.Password) {
    auto got = options.Password();
    if (!got) return base::Fail(got.error());
    if (!got->empty()) {
      cache.password = *got;
      cache.havePw = true;
      base::WipeString(*got);
      return cache.password;
    }
  }
  if (options.Prompt) {
    auto got = options.Prompt(ctx, SecretKind::kPassword, label, "");
    if (!got) return base::Fail(got.error());
    cache.password = *got;
    cache.havePw = true;
    base::WipeString(*got);
    return cache.password;
  }
  return base::Fail(base::NewError("remote: password required but no prompt available"));
}

namespace auth_internal {

// The key method of one identity file: none for a missing file or a public key file.
base::Result<std::optional<KeyMethod>> keyAuth(const std::string& file, bool optional) {
  std::string path = expandHome(file);
  auto text = fileutil::ReadRegularFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<KeyMethod>();
    return base::Fail(text.error());
  }
  base::WipeOnExit wipe(*text);
  KeyMethod method;
  method.path = path;
  method.optional = optional;
  auto key = parsePrivateKeyText(*text);
  if (key) {
    method.kind = KeyMethod::Kind::kFile;
    method.key = std::move(*key);
    return std::optional<KeyMethod>(std::move(method));
  }
  if (base::As<PassphraseMissingError>(key.error()) != nullptr) {
    method.kind = KeyMethod::Kind::kEncryptedFile;
    method.text = *text;
    return std::optional<KeyMethod>(std::move(method));
  }
  if (parseAuthorizedKey(*text)) return std::optional<KeyMethod>();
  return base::Fail(base::Errorf("parse key {}: {}", path, key.error()));
}

// The signer of an encrypted identity file, decrypted now that the key is tried: none when an
// optional file's passphrase stays wrong.
base::Result<std::optional<PrivateKey>> decryptKey(const base::Context& ctx, AuthMethods::State& s,
                                                   const KeyMethod& m) {
  auto pass = resolvePassphrase(ctx, s.options, s.label, m.path);
  if (!pass) return base::Fail(pass.error());
  base::WipeOnExit wipe_pass(*pass);
  auto key = parsePrivateKeyWithPassphrase(m.text, *pass);
  secretCache& cache = *s.options.cache;
  if (!key && s.options.Prompt) {
    dropPassphrase(cache, m.path);
    auto again = s.options.Prompt(ctx, SecretKind::kPassphrase, s.label, m.path);
    if (!again) return base::Fail(again.error());
    base::WipeOnExit wipe_again(*again);
    cache.passphrases[m.path] = *again;
    key = parsePrivateKeyWithPassphrase(m.text, *again);
  }
  if (key) return std::optional<PrivateKey>(std::move(*key));
  dropPassphrase(cache, m.path);
  if (m.optional) return std::optional<PrivateKey>();
  return base::Fail(base::Errorf("decrypt key {}: {}", m.path, key.error()));
}

bool allows(const std::vector<std::string>& allowed, std::string_view method) {
  for (const std::string& a : allowed) {
    if (a == method) return true;
  }
  return false;
}

// The state of one run of the methods on a session.
struct Run {
  const base::Context& ctx;
  SSHSession& session;
  AuthMethods::State& s;
  std::vector<std::string> tried;              // methods refused, each once, in order
  std::vector<std::string> allowed;            // what the server allowed in its last answer
  bool done = false;                           // authenticated
  AuthOutcome outcome = AuthOutcome::kDenied;  // of the last answer
  base::Error fatal;                           // the session or the context failed: stop at once

  void record(std::string_view method) {
    if (!allows(tried, method)) tried.emplace_back(method);
  }

  // Takes one answer of the server. A failed call is fatal when the session is gone or the
  // context ended; otherwise it is the method's error (methodErr).
  base::Error take(base::Result<AuthReply> reply, std::string_view method) {
    if (!reply) {
      if (ctx.Done()) {
        fatal = ctx.Err();
      } else if (session.Lost().Done()) {
        fatal = reply.error();
      }
      return reply.error();
    }
    if (!reply->Allowed.empty()) allowed = reply->Allowed;
    outcome = reply->Outcome;
    switch (reply->Outcome) {
      case AuthOutcome::kSuccess:
        done = true;
        break;
      case AuthOutcome::kPartial:
        break;
      case AuthOutcome::kDenied:
        record(method);
        break;
    }
    return base::Error();
  }

  bool stop() const { return done || fatal; }

  base::Error agentMethod() {
    auto stream = dialAgent(s.agent_sock);
    if (!stream) return stream.error();
    auto client = std::make_shared<AgentClient>(std::move(*stream));
    {
      std::lock_guard lock(s.mu);
      s.agents.push_back(client);
    }
    auto listed = client->List(ctx);
    if (!listed) return listed.error();
    std::vector<AgentIdentity> ids = std::move(*listed);
    if (s.host.IdentitiesOnly) ids = filterAgentSigners(ids, s.files);
    if (ids.empty()) {
      record("publickey");
      return base::Error();
    }
    // One request offers them all, in this order: libssh loses the identity list it read each
    // time agent authentication restarts on a session, so the keys are not offered one call
    // each.
    fileutil::Fd session_end;
    auto agent = FilteringAgent::Start(client, std::move(ids), session_end);
    if (!agent) return agent.error();
    auto reply = session.AuthAgent(ctx, std::move(session_end));
    (*agent)->Stop();
    return take(std::move(reply), "publickey");
  }

  base::Error keyMethod(const KeyMethod& m) {
    if (m.kind == KeyMethod::Kind::kAgent) return agentMethod();
    if (m.kind == KeyMethod::Kind::kFile)
      return take(session.AuthPublicKey(ctx, m.key), "publickey");
    auto key = decryptKey(ctx, s, m);
    if (!key) return key.error();
    if (!*key) {
      record("publickey");
      return base::Error();
    }
    return take(session.AuthPublicKey(ctx, **key), "publickey");
  }

  base::Error passwordMethod() {
    auto pw = resolvePassword(ctx, s.options, s.label);
    if (!pw) return pw.error();
    base::WipeOnExit wipe(*pw);
    for (int i = 0; i < 3; ++i) {
      if (base::Error err = take(session.AuthPassword(ctx, *pw), "password")) return err;
      // Success or partial success (another method is wanted) ends the tries.
      if (stop() || outcome != AuthOutcome::kDenied) break;
    }
    return base::Error();
  }

  base::Error keyboardMethod() {
    base::Error answer_err;
    bool answered = false;
    KeyboardAnswerer answer =
        [&](const KeyboardChallenge& c) -> base::Result<std::vector<std::string>> {
      // Servers often close a login with a round that asks nothing (after the password was
      // answered): it gets no answers. A first round without a question is refused below.
      if (answered && c.Questions.empty()) return std::vector<std::string>{};
      if (c.Questions.size() != 1 || c.Questions[0].Echo) {
        answer_err = base::NewError(
            fmt::format("remote: unsupported keyboard-interactive challenge from {}", s.label));
        return base::Fail(answer_err);
      }
      auto pw = resolvePassword(ctx, s.options, s.label);
      if (!pw) {
        answer_err = pw.error();
        return base::Fail(answer_err);
      }
      // Copied into the one answer and wiped here: a braced list would leave an unwiped copy
      // of the password behind in its temporary.
      base::WipeOnExit wipe(*pw);
      std::vector<std::string> answers(1);
      answers[0].assign(*pw);
      answered = true;
      return base::Result<std::vector<std::string>>(std::move(answers));
    };
    base::Error err = take(session.AuthKeyboardInteractive(ctx, answer), "keyboard-interactive");
    if (answer_err && !stop()) return answer_err;
    return err;
  }
};

}  // namespace auth_internal

base::Result<std::unique_ptr<AuthMethods>> buildAuthMethods(const base::Context& ctx,
                                                            AuthOptions& options,
                                                            const ResolvedHost& host) {
  (void)ctx;  // nothing here blocks: secrets are asked for only when a method is tried
  using auth_internal::KeyMethod;
  auth_internal::ensureCache(options);
  auto s = std::make_unique<AuthMethods::State>();
  s->options = options;
  s->host = host;
  s->label = host.Label();
  s->files = identityFiles(host);
  if (!options.DisableAgent) {
    std::string sock = base::env::Get("SSH_AUTH_SOCK");
    if (!sock.empty()) {
      s->agent_sock = sock;
      KeyMethod agent;
      agent.kind = KeyMethod::Kind::kAgent;
      s->keys.push_back(std::move(agent));
    }
  }
  bool optional = s->files.size() > 1;
  for (const std::string& file : s->files) {
    auto method = auth_internal::keyAuth(file, optional);
    if (!method) {
      if (!optional) return base::Fail(method.error());
      continue;
    }
    if (*method) s->keys.push_back(std::move(**method));
  }
  s->fixed = static_cast<bool>(options.Password) || static_cast<bool>(options.Prompt);
  return std::make_unique<AuthMethods>(std::move(s));
}

base::Error authenticate(const base::Context& ctx, SSHSession& session, AuthMethods& methods) {
  AuthMethods::State& s = methods.state();
  auth_internal::Run run{ctx, session, s};
  base::Error last = run.take(session.AuthNone(ctx), "none");
  if (run.fatal) return classifyDialError(run.fatal);
  if (run.done) return base::Error();
  if (last) run.record("none");

  size_t next_key = 0;
  bool password_tried = false;
  bool keyboard_tried = false;
  for (;;) {
    base::Error err;
    std::string_view method;
    if (next_key < s.keys.size() && auth_internal::allows(run.allowed, "publickey")) {
      method = "publickey";
      err = run.keyMethod(s.keys[next_key++]);
    } else if (s.fixed && !password_tried && auth_internal::allows(run.allowed, "password")) {
      password_tried = true;
      method = "password";
      err = run.passwordMethod();
    } else if (s.fixed && !keyboard_tried &&
               auth_internal::allows(run.allowed, "keyboard-interactive")) {
      keyboard_tried = true;
      method = "keyboard-interactive";
      err = run.keyboardMethod();
    } else {
      break;
    }
    if (run.fatal) return classifyDialError(run.fatal);
    if (run.done) return base::Error();
    // A method that ended with an error counts as tried.
    if (err) run.record(method);
    last = err;
  }
  if (last) return classifyDialError(last);
  return classifyDialError(base::NewError(
      fmt::format("ssh: unable to authenticate, attempted methods {}, no supported methods remain",
                  base::FormatList(run.tried))));
}

base::Error classifyDialError(base::Error err) {
  if (!err) return err;
  if (base::Is(err, ErrAuthenticationFailed)) return err;
  std::string text = base::ToLowerASCII(err.Message());
  static constexpr std::string_view kAuthTexts[] = {
      "unable to authenticate",
      "no supported methods remain",
      "permission denied",
      "password required but no prompt available",
      "key passphrase required but no prompt available",
  };
  for (std::string_view t : kAuthTexts) {
    if (text.find(t) != std::string::npos) {
      return base::MakeError<auth_internal::AuthFailureError>(std::move(err));
    }
  }
  return err;
}

}  // namespace kestovan::remote
