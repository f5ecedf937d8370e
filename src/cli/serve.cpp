#include "cli/serve.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/wayout.h"
#include "base/wipe.h"
#include "billing/balance.h"
#include "boot/build.h"
#include "cli/cli_build.h"
#include "cli/dispatch.h"
#include "cli/flagset.h"
#include "cli/run_flags.h"
#include "cli/run_signals.h"
#include "config/inspect.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "control/binding.h"
#include "control/controller.h"
#include "event/event.h"
#include "paths/locations.h"
#include "serve/auth.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "session/load.h"
#include "session/session.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kCloseOtherProcess =
    "; close the other Kestovan window or process first";

struct serveFlags {
  std::string* model;
  std::string* profile;
  int64_t* max_steps;
  std::string* addr;
  std::string* resume;
  std::string* auth;
  std::string* token;
  std::string* password;
  std::string* password_file;
  bool* hash_password;
  bool* behind_proxy;
  std::string* port_file;
  std::string* token_file;
  std::string* pid_file;
};

serveFlags defineServeFlags(flagSet& fs) {
  serveFlags f;
  f.model = fs.String("model", "", "provider name (default: config default_model)");
  f.profile = fs.String("profile", "balanced", "runtime profile: economy | balanced | delivery");
  f.max_steps = fs.Int("max-steps", 0, "one-off max tool-call rounds (0 = automatic)");
  f.addr = fs.String("addr", "127.0.0.1:8787", "listen address");
  f.resume = fs.String("resume", "", "resume a saved session file");
  f.auth = fs.String("auth", "", "auth mode: none, token, or password (default: none)");
  f.token = fs.String("token", "", "pre-shared token for auth=token (auto-generated if empty)");
  f.password = fs.String("password", "",
                         "password for auth=password (use --hash-password to store a hash "
                         "instead; \"-\" asks for it without echo)");
  f.password_file = fs.String("password-file", "",
                              "read the password from this file (overrides --password; keeps "
                              "the secret out of argv)");
  f.hash_password = fs.Bool("hash-password", false, "print a bcrypt hash of --password and exit");
  f.behind_proxy =
      fs.Bool("behind-proxy", false,
              "trust X-Forwarded-For / X-Forwarded-Proto headers from a reverse proxy");
  f.port_file =
      fs.String("port-file", "",
                "write the actual bound listen address (host:port) to this file after binding");
  f.token_file = fs.String("token-file", "",
                           "read the auth=token pre-shared token from this file (overrides "
                           "--token; keeps the secret out of argv)");
  f.pid_file = fs.String("pid-file", "", "write the server process id to this file");
  return f;
}

// The password the flags give: --password-file, else "--password -" asked for, else --password.
// Empty when none is given.
base::Result<std::string> servePassword(const base::Context& ctx, const serveFlags& f,
                                        const serveStreams& io) {
  if (!f.password_file->empty()) return readServeSecretFile(*f.password_file, "password");
  if (*f.password == "-") {
    auto typed = readServePassword(ctx, io.in_fd, io.err);
    if (!typed) return typed;
    if (typed->empty()) return base::Fail(base::NewError("--password -: no password was given"));
    return typed;
  }
  return *f.password;
}

// The serve table of the user configuration. A project file may not set it: a checked-out
// repository must not choose how the agent is offered to the network (its token or password
// hash, its auth mode, whether forwarding headers are trusted).
config::ServeConfig serveSettings(const config::Config* loaded, std::FILE* err) {
  if (!config::tomlFileDefinesKey("kestovan.toml", {"serve"})) {
    return loaded != nullptr ? loaded->serve : config::ServeConfig{};
  }
  std::fputs(
      "warning: the [serve] settings of kestovan.toml are ignored; serve reads them from the user "
      "configuration only\n",
      err);
  std::fflush(err);
  // Read with the loader's rule for the user file (a legacy location when the new one is absent).
  const config::Config user = config::LoadForEditWithoutCredentials(paths::userConfigLoadPath());
  if (user.edit_load_error) return config::ServeConfig{};
  return user.serve;
}

// One controller of the served session: the command's runtime assembly (its model, step limit,
// profile, session folder and the job teardown grace the environment asks for) over the
// Broadcaster.
base::Result<std::shared_ptr<control::Controller>> buildServeController(
    const base::Context& ctx, std::string_view model, int max_steps,
    std::shared_ptr<event::Sink> sink, std::string_view profile, base::Duration teardown_grace,
    const cliBuildOverrides& overrides) {
  boot::Options o =
      cliProfileBuildOptions(model, max_steps, true, std::move(sink), profile, overrides);
  o.JobTeardownGrace = teardown_grace;
  return controllerBuilder()(ctx, std::move(o));
}

}  // namespace

int runServe(const std::vector<std::string>& args) { return runServeWith(serveStreams{}, args); }

int runServeWith(const serveStreams& io, const std::vector<std::string>& args) {
  std::FILE* out = io.out != nullptr ? io.out : stdout;
  std::FILE* err = io.err != nullptr ? io.err : stderr;
  ignoreSigpipe();

  // 1. Flags; a help request exits 2 as a parse error does.
  flagSet fs("serve");
  fs.SetOutput(err);
  const serveFlags f = defineServeFlags(fs);
  if (fs.Parse(args)) return 2;

  // The round count as run takes it, refused out of the int range.
  int max_steps = 0;
  if (auto failure = parseMaxSteps(std::to_string(*f.max_steps), max_steps)) {
    printErrorLine(err, *failure);
    return 2;
  }

  // 2. Runtime profile.
  auto profile = parseRuntimeProfile(*f.profile);
  if (!profile) {
    printErrorLine(err, profile.error().Message());
    return 2;
  }

  // The console interrupt, termination and hang-up end this context from here on (the
  // dispatcher keeps them blocked for serve, so only this signal thread takes them): the password
  // prompt, the controller build and the balance query end with it, and the server then returns
  // at once. What the clean-ups touch is declared before them, so it outlives them.
  control::SessionLeaseKeeper lease;
  // The server outlives the clean-ups, one of which closes the controller it serves at the end.
  std::unique_ptr<serve::Server> server;
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printErrorLine(err, signals.error().Message());
    return 1;
  }
  const std::unique_ptr<signalContext> watch = std::move(*signals);
  base::WayOut cleanups;  // run in the reverse order of their arrangement
  cleanups.Add([&watch] { watch->Release(); });
  const base::Context& ctx = watch->ctx();

  // 3. A hash for the configuration, and nothing else.
  if (*f.hash_password) {
    auto password = servePassword(ctx, f, io);
    if (!password) {
      printErrorLine(err, password.error().Message());
      return 1;
    }
    const base::WipeOnExit wipe(*password);
    if (password->empty()) {
      printErrorLine(err, "--hash-password requires --password");
      return 1;
    }
    auto hash = serve::HashPassword(*password);
    if (!hash) {
      printErrorLine(err, hash.error().Message());
      return 1;
    }
    std::fprintf(out, "%s\n", hash->c_str());
    std::fflush(out);
    return 0;
  }

  // 4. The controller's event sink.
  auto broadcaster = std::make_shared<serve::Broadcaster>();

  // 5. Configuration and serve settings, the flags laid over them.
  std::optional<config::Config> cfg;
  if (auto loaded = config::Load()) cfg = std::move(*loaded);
  const config::Config* cfgp = cfg ? &*cfg : nullptr;
  config::ServeConfig settings = serveSettings(cfgp, err);
  if (!f.auth->empty()) settings.auth_mode = *f.auth;
  if (!f.token->empty()) settings.token = *f.token;
  if (!f.token_file->empty()) {
    auto token = readServeTokenFile(*f.token_file);
    if (!token) {
      printErrorLine(err, token.error().Message());
      return 1;
    }
    settings.token = *token;
  }
  if (*f.behind_proxy) settings.behind_proxy = true;

  // 6. Auth mode. Without a credential the agent is never offered beyond this machine.
  auto mode = serve::NormalizeAuthMode(settings.auth_mode);
  if (!mode) {
    printErrorLine(err, mode.error().Message());
    return 1;
  }
  settings.auth_mode = *mode;
  if (*mode == "none" && !serve::isLoopbackHost(*f.addr)) {
    printErrorLine(err,
                   "auth mode none serves only a loopback address (127.0.0.1, ::1 or "
                   "localhost), got " +
                       base::Quote(*f.addr) + "; use --auth token or --auth password");
    return 1;
  }

  // 7-8. Password mode: a password given now replaces the configured hash for this run.
  if (*mode == "password") {
    auto password = servePassword(ctx, f, io);
    if (!password) {
      printErrorLine(err, password.error().Message());
      return 1;
    }
    const base::WipeOnExit wipe(*password);
    if (!password->empty()) {
      auto hash = serve::HashPassword(*password);
      if (!hash) {
        printErrorLine(err, "failed to hash password: " + hash.error().Message());
        return 1;
      }
      settings.password_hash = *hash;
    }
    if (base::TrimSpace(settings.password_hash).empty()) {
      printErrorLine(err, "auth mode password requires --password or serve.password_hash");
      return 1;
    }
  }

  // 9. The session lease, released on every way out from here.
  cleanups.Add([&lease] { lease.Release(); });

  // 10. The session to resume.
  const std::string resume = base::Trimmed(*f.resume);
  std::shared_ptr<session::Session> loaded;
  if (!resume.empty()) {
    if (auto lerr = lease.Rebind(resume)) {
      printErrorLine(err, leaseRefusalText(lerr, kCloseOtherProcess));
      return 1;
    }
    auto s = session::LoadResumableSession(resume);
    if (!s) {
      printErrorLine(err, s.error().Message());
      return 1;
    }
    loaded = *s;
  }

  // 11. Model.
  std::string model = *f.model;
  if (!resume.empty()) model = modelForResumePath(model, resume, cfgp);
  model = resolveServeModel(model);

  // 12. Controller, closed on every way out from here.
  const base::Duration teardown_grace = jobTeardownGraceFromEnv();
  cliBuildOverrides overrides;
  overrides.OnSessionRecovered = [keeper = &lease](const control::SessionRecoveryInfo& info) {
    return keeper->HandleSessionRecovered(info);
  };
  migrateMCPConfigForCLIWorkspace();
  auto built =
      buildServeController(ctx, model, max_steps, broadcaster, *profile, teardown_grace, overrides);
  if (!built) {
    if (ctx.Err()) return 0;  // stopped by a signal: nothing failed
    printErrorLine(err, built.error().Message());
    return 1;
  }
  std::shared_ptr<control::Controller> ctl = *built;
  cleanups.Add([ctl] { ctl->Close(); });

  // 13. The session file and its lease.
  if (loaded) ctl->Resume(loaded, resume);
  ctl->EnsureSessionPath();
  if (auto lerr = lease.Rebind(ctl->SessionPath())) {
    printErrorLine(err, control::SessionInUseAdvice(lerr));
    return 1;
  }

  // 14. Server. A model or effort switch builds the replacement the same way for its model (the
  // command's context is the new runtime's lifetime: the request's ends with the request); the
  // controller serving at the end is closed before the lease goes.
  auto made = serve::Server::New(
      ctl, broadcaster,
      serve::Server::Options{
          .mode = settings.auth_mode,
          .token = settings.token,
          .passwordHash = settings.password_hash,
          .behindProxy = settings.behind_proxy,
          .stateDir = paths::MemoryUserDir(),
          .build =
              [&ctx, max_steps, broadcaster, profile = *profile, teardown_grace](
                  const base::Context&, std::string_view ref) {
                cliBuildOverrides replacement;
                replacement.Stderr = &std::cerr;
                return buildServeController(ctx, ref, max_steps, broadcaster, profile,
                                            teardown_grace, replacement);
              },
      });
  if (!made) {
    printErrorLine(err, made.error().Message());
    return 1;
  }
  server = std::move(*made);
  cleanups.Add([&server] {
    if (auto current = std::dynamic_pointer_cast<control::Controller>(server->ctl())) {
      current->Close();
    }
  });
  server->SetSessionLeases(&lease);

  // 15. Bound now when the port file must hold the real address.
  std::unique_ptr<serve::Listener> listener;
  std::string display_addr = *f.addr;
  if (!f.port_file->empty()) {
    auto ln = serve::Listener::Listen(*f.addr);
    if (!ln) {
      printErrorLine(err, ln.error().Message());
      return 1;
    }
    listener = std::move(*ln);
    if (auto werr = writeServePortFile(*f.port_file, listener->Addr())) {
      listener->Close();
      printErrorLine(err, werr.Message());
      return 1;
    }
    cleanups.Add([path = *f.port_file] { ::unlink(path.c_str()); });
    display_addr = listener->Addr();
  }

  // 16. Pid file.
  if (!f.pid_file->empty()) {
    if (auto werr = writeServePidFile(*f.pid_file)) {
      if (listener) listener->Close();
      printErrorLine(err, werr.Message());
      return 1;
    }
    cleanups.Add([path = *f.pid_file] { ::unlink(path.c_str()); });
  }

  // 17. Banner.
  std::fprintf(out, "kestovan serve \u2014 %s on http://%s\n", ctl->Label().c_str(),
               display_addr.c_str());
  const std::string& effective = server->AuthMode();
  if (effective == "token") {
    std::fputs("  auth: token\n", out);
    if (!f.port_file->empty() && !f.token_file->empty()) {
      std::fprintf(out, "  share: http://%s/ (token in %s)\n", display_addr.c_str(),
                   f.token_file->c_str());
    } else {
      std::fprintf(out, "  share: http://%s/?token=%s\n", display_addr.c_str(),
                   server->AuthToken().c_str());
    }
  } else if (effective == "password") {
    std::fprintf(out, "  auth: password (login at http://%s/login)\n", display_addr.c_str());
  }
  std::fflush(out);

  // 18. Plain-HTTP warning.
  const std::string warning = serve::PlainHTTPAuthWarning(
      effective, settings.token, settings.password_hash, settings.behind_proxy, display_addr);
  if (!warning.empty()) std::fprintf(err, "  %s\n", warning.c_str());

  // 19. Balance (not asked for once a signal stopped the start).
  auto balance = ctl->Balance(ctx);
  if (ctx.Err()) {
    // The server below returns at once.
  } else if (!balance) {
    std::fprintf(err, "  balance: error \u2014 %s\n", balance.error().Message().c_str());
  } else if (*balance) {
    std::fprintf(out, "  balance: %s\n", billing::Display(**balance).c_str());
  } else {
    std::fputs("  balance: not configured (no balance_url for this provider)\n", err);
  }
  std::fflush(out);
  std::fflush(err);

  // 20. Serve until the console interrupt, termination or a hang-up.
  base::Error run_err = listener ? server->RunGracefulListener(ctx, std::move(listener))
                                 : server->RunGraceful(ctx, *f.addr);
  if (run_err) {
    printErrorLine(err, run_err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
