// The "serve" subcommand: one session controller for the working folder behind the browser
// front end, with its authentication modes, port, token and pid files.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

// The arguments after "serve" → exit code (0 stopped cleanly or printed a hash, 1 a failure,
// 2 a flag or profile error).
int runServe(const std::vector<std::string>& args);

// The standard streams of a serve run (a test runs the command over its own).
struct serveStreams {
  int in_fd = 0;  // "--password -" reads the password here
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
int runServeWith(const serveStreams& io, const std::vector<std::string>& args);

// The pre-shared token of a token file: one line, surrounding white space ignored, at most
// 65,536 bytes. Opened without blocking (a pipe never hangs the start). Errors, in this order:
// the open or fstat error; "token file <path> must be a regular file"; the read error; "token
// file <path> is too large"; "token file <path> is empty"; "token file <path> must hold a single
// line".
base::Result<std::string> readServeTokenFile(std::string_view path);
// The same rules for another secret; `kind` names it in the errors ("password file ...").
base::Result<std::string> readServeSecretFile(std::string_view path, std::string_view kind);
// The process id and a line feed, written atomically with permission 0600.
base::Error writeServePidFile(std::string_view path);
// The bound address ("host:port") and a line feed, written atomically with permission 0600.
base::Error writeServePortFile(std::string_view path, std::string_view addr);
// One line from in_fd: on a terminal asked for as "Password: " on err with echo off (the line
// feed printed afterwards; ctrl+c or ctrl+d on an empty line cancel), otherwise read as it comes.
// The line feed and a carriage return before it are not part of the password.
base::Result<std::string> readServePassword(int in_fd, std::FILE* err);

}  // namespace kestovan::cli
