// The host registry subcommands of "remote" (add, list/ls, remove/rm, import), the connection
// check (test), the forward edits (forward ls|add|rm), the workspace runtime restart (restart) and
// the plain user-configuration edit they share. Each takes the arguments after its word and
// returns the exit code: 0 success, 1 failure, 2 usage error.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"

namespace kestovan::cli {

int remoteAddCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int remoteListCLI(std::FILE* out, std::FILE* err);
int remoteRemoveCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int remoteImportCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int remoteTestCLI(const ArgList& args, std::FILE* out, std::FILE* err);
// remoteTestCLI with its deadline (dialling, every prompt and the command) as a parameter;
// remoteTestCLI passes 30 seconds.
int remoteTestCLIWith(const ArgList& args, std::FILE* out, std::FILE* err,
                      std::chrono::milliseconds timeout);
int remoteForwardCLI(const ArgList& args, std::FILE* out, std::FILE* err);
// In remote_restart.cpp: ends this host's workspace runtime so that the next attach starts anew.
int remoteRestartCLI(const ArgList& args, std::FILE* out, std::FILE* err);

// The error line of the remote subcommands: the catalogue's error prefix, a blank, the error.
void remoteErrorLine(std::FILE* err, const base::Error& error);
// "no remote host named <quoted name>", the error of every command given an unregistered host.
base::Error remoteNoHostNamed(const std::string& name);

// One edit of the user configuration file under its edit lock: loaded for editing, edited, saved.
// edit's error is returned as it is and nothing is saved; a file that cannot be loaded is never
// overwritten (its save is refused).
base::Error editUserConfig(const std::function<base::Error(config::Config&)>& edit);

}  // namespace kestovan::cli
