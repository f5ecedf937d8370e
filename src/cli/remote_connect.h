// The "remote" subcommands that work with a host's persistent serve and its files: connect/open
// (forwards, the serve bootstrap, a loopback tunnel and the browser URL, kept until interrupted),
// serve start|stop|status|logs, status, and fs ls|get|put over SFTP.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "remote/client.h"

namespace kestovan::cli {

// args includes the subcommand word ("connect" or "open").
int remoteConnectCLI(const ArgList& args, std::string_view version, std::FILE* out, std::FILE* err);
int remoteServeCLI(const ArgList& args, std::string_view version, std::FILE* out, std::FILE* err);
int remoteStatusCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int remoteFSCLI(const ArgList& args, std::FILE* out, std::FILE* err);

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

}  // namespace kestovan::cli
