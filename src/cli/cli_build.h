// The controller build of the command-line front ends and what they share around it: the
// per-front-end overrides, the options record for runtime assembly, the working folder and
// session folder, resumable sessions and their copies, the model of a resumed session and the
// desktop-notification wrapper around an event sink.
//
// The builder is a replaceable function value whose production value is boot::Build, so that a
// front end can be run over a controller a test assembles.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/build.h"
#include "boot/subagents.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/event.h"
#include "notify/notify.h"
#include "session/session.h"

namespace kestovan::cli {

// The first text that is not blank, trimmed; "" when all are (one helper for every command).
using boot::firstNonEmpty;

// The per-front-end part of a command-line controller build.
struct cliBuildOverrides {
  std::optional<std::string> Effort;
  std::vector<std::string> PermissionAllow;  // already split and de-duplicated
  std::vector<std::string> AdditionalDirs;
  std::string WorkspaceRoot;         // empty: derived by runtime assembly
  std::string HeadlessApprovalMode;  // empty for interactive front ends
  std::ostream* Stderr = nullptr;    // none: the runtime's default
  std::function<base::Error(const control::SessionRecoveryInfo&)> OnSessionRecovered;
};

using ControllerBuilder = std::function<base::Result<std::shared_ptr<control::Controller>>(
    const base::Context&, boot::Options)>;
// The builder every command-line front end goes through; boot::Build unless replaced.
ControllerBuilder& controllerBuilder();

// The options record of a build, fields as the command line fills them (the rest zero).
boot::Options cliProfileBuildOptions(std::string_view model, int max_steps, bool require_key,
                                     std::shared_ptr<event::Sink> sink, std::string_view profile,
                                     const cliBuildOverrides& overrides);

// The MCP declarations of older releases moved for the working folder, then the build. The
// builder's error is returned unchanged.
base::Result<std::shared_ptr<control::Controller>> setupProfileWithOverrides(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view profile, cliBuildOverrides overrides);
// The build without the MCP migration and, when the overrides carry no stream, with build
// warnings discarded (rebuilds inside a running chat).
base::Result<std::shared_ptr<control::Controller>> setupQuietProfile(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view profile, cliBuildOverrides overrides);

// One line on err: "error: <text>" (the catalogue's error prefix), or the text as it is.
void printErrorLine(std::FILE* err, std::string_view text);
void printErrorLine(std::ostream& err, std::string_view text);
void printPlainLine(std::FILE* err, std::string_view text);
// What a refused session lease says: for a lease another runtime holds, its in-use text followed by
// hint; otherwise the error's own text.
std::string leaseRefusalText(const base::Error& err, std::string_view hint);
// The start kind telemetry is told: "copy" with --copy, else "resume" with a (trimmed) resume
// value, else "continue" with --continue, else "fresh".
std::string frontEndStartKind(bool copy, std::string_view resume, bool continue_session);

// The project session folder of the working folder when it has one that differs from the global
// one; otherwise the global session folder.
std::string resolveCLISessionDir();
// Changes the working folder ("" does nothing: 0). A failure prints "error: <cause>" on err and
// gives 2.
int chdirTo(std::string_view dir, std::FILE* err);
// "" for an empty dir; otherwise the working folder (after chdirTo), or "resolve --dir workspace
// root: <cause>".
base::Result<std::string> workspaceRootForDir(std::string_view dir);

// The session a "--resume" query names: "" for an empty query or the picker sentinel; an
// existing file (not a folder) as its absolute path; otherwise the one session of dir whose id,
// file name or path equals the query, or else the one whose id, file name, titles or preview
// contain it (case-insensitive). Errors: "list sessions: <cause>", "session query \"q\" is
// ambiguous (N matches)", "no session matches \"q\"".
base::Result<std::string> resolveSessionQuery(std::string_view dir, std::string_view query);

// Duplicates a saved session into a new file of the same folder (named after its model), with a
// ".meta" record that names the source as parent; returns the copy's path.
base::Result<std::string> copySessionForWriting(std::string_view path);

// The model recorded with the session at path, when model is blank and the record names one that
// cfg (when given) resolves; otherwise model unchanged.
std::string modelForResumePath(std::string_view model, std::string_view path,
                               const config::Config* cfg);

// The model a command line asks for: a non-blank model resolved by the configuration as
// "<provider>/<model>" (failing with "provider \"m\" requires KEY" or "unknown model \"m\""); a
// blank one gives the configuration's choice for a new chat session, with fallback set when the
// configured default was unusable and another provider's model was chosen.
struct cliModelChoice {
  std::string ref;
  bool fallback = false;
};
base::Result<cliModelChoice> resolveModelForCLI(std::string_view model, const config::Config* cfg);

// The model serve starts with: a non-blank model as given; otherwise the new-session chat model
// of the user configuration file alone (loaded for editing), or model unchanged when it gives none.
std::string resolveServeModel(std::string_view model);

// The built-in defaults and the user configuration file alone (no project file, project ".env"
// or other layer of the working folder), for requests that a cloned repository must not steer,
// such as their proxy: the user's proxy password never goes to a server a project names. A file
// that does not load is the error.
base::Result<config::Config> loadUserConfigAlone();

// The teardown grace of background jobs the environment asks for: KESTOVAN_JOB_TEARDOWN_GRACE, a
// duration such as "500ms" or "2s". Zero (the job manager's default) when unset or blank; a value
// that does not read as a duration, or a negative one, is ignored with a logged warning.
base::Duration jobTeardownGraceFromEnv();

// The approval mode, then the plan switch, of a built controller (nothing without one). The extra
// allow rules of the mode belong in the build's PermissionAllow instead.
void applyPermissionMode(control::Controller* ctrl, std::string_view mode, bool plan);

// The notification sender factory (replaceable): the desktop's service by default.
std::function<std::shared_ptr<notify::Sender>()>& newNotificationSender();
notify::Settings notificationSettings(const config::Config& cfg);
// The sink itself when cfg is missing or notifications are off; otherwise a notification sink
// around it.
std::shared_ptr<event::Sink> withNotifications(const base::Context& ctx,
                                               std::shared_ptr<event::Sink> sink,
                                               const config::Config* cfg);

}  // namespace kestovan::cli
