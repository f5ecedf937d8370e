// The "remote" subcommands that work with a host's persistent serve and its files: connect/open
// (forwards, the serve bootstrap, a loopback tunnel and the browser URL, kept until interrupted),
// serve start|stop|status|logs, status, and fs ls|get|put over SFTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "remote/client.h"
#include "remote/forward/forward.h"

namespace kestovan::cli {

// args includes the subcommand word ("connect" or "open").
int remoteConnectCLI(const ArgList& args, std::string_view version, std::FILE* out, std::FILE* err);
int remoteServeCLI(const ArgList& args, std::string_view version, std::FILE* out, std::FILE* err);
int remoteStatusCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int remoteFSCLI(const ArgList& args, std::FILE* out, std::FILE* err);
// remoteFSCLI with its deadline (connecting, every prompt and the transfer) as a parameter;
// remoteFSCLI passes 60 seconds.
int remoteFSCLIWith(const ArgList& args, std::FILE* out, std::FILE* err,
                    std::chrono::milliseconds timeout);

// Adds every configured forward of the host to the started client's forward set; the first
// error, after trying them all.
base::Error applyConfiguredForwards(remote::Client& client, const config::RemoteHostEntry& host);
// The local forward "serve" to the serve's address on the host; the browser URL.
base::Result<std::string> forwardServe(remote::Client& client, const std::string& remote_addr,
                                       int local_port, const std::string& token);
// The released command-line program for a platform, checked before it is returned.
base::Result<std::string> fetchRemoteCLIBinary(const base::Context& ctx, std::string_view version,
                                               std::string_view os, std::string_view arch);
// Starts the system's handler for the URL; the start's error.
base::Error openInBrowser(const std::string& url);

// ---- Pieces of the commands above, for their tests ----

// What "remote connect"/"open" was asked for.
struct remoteConnectArgs {
  std::string name;
  std::string workspace;
  int64_t local_port = 0;
  bool open = false;
  // "no-serve" or "forward-only": the configured forwards only.
  bool no_serve = false;
};
// Parses the options around the one host name (before it, after it, or both); none after the
// parser's message or the usage line went to err (exit 2).
std::optional<remoteConnectArgs> parseRemoteConnectArgs(const ArgList& args, std::FILE* err);

// The line (with its line break) the status printer writes for one status event of the host as
// the user named it; "" for none (a stop is an error line or nothing: remotePrintStatus).
std::string remoteStatusLine(std::string_view name, const remote::StatusEvent& event);
// The status printer: the event's line, or for a stop with an error, the error line. Each line
// is written whole and flushed, so lines written from several tasks (the client's status events,
// the bootstrap's steps) interleave only line by line.
void remotePrintStatus(std::FILE* err, std::string_view name, const remote::StatusEvent& event);
// The line of one bootstrap step.
std::string remoteStepLine(std::string_view step, std::string_view detail);
// The forward a configured forward of a host becomes (unnamed: the set names it).
remote::forward::Spec configuredForwardSpec(const config::RemoteForwardEntry& entry);

// "name:path" split at its first colon, which may be neither the first nor the last character.
struct remoteHostPath {
  std::string host;
  std::string path;
};
std::optional<remoteHostPath> splitHostPath(std::string_view arg);
// The local name "fs get" writes without one: the remote path's last element, trailing "/"
// dropped ("/" for a path of slashes only).
std::string fsGetLocalPath(std::string_view remote_path);

// Builds the host's client, starts it under a 60-second deadline (prompts included), runs op
// under that deadline and closes the client; a failure to build or start is the error line and
// exit 1.
int withRemoteFS(const std::string& host, std::FILE* err,
                 const std::function<int(const base::Context&, remote::Client&)>& op);
// withRemoteFS under a deadline of the given length.
int withRemoteFS(const std::string& host, std::FILE* err, std::chrono::milliseconds timeout,
                 const std::function<int(const base::Context&, remote::Client&)>& op);

// The page the browser is handed instead of the URL: it forwards to url at once (meta refresh,
// and a link), url HTML-escaped.
std::string browserRedirectPage(std::string_view url);

}  // namespace kestovan::cli
