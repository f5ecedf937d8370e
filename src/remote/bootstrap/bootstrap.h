// The program's own server ("serve") on a remote host for one workspace: the bookkeeping the
// bootstrap keeps under the remote user's home (state, token, log, port and pid files and a lock
// folder per workspace), and the status query that reads it over an existing SSH connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/client.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::bootstrap {

// The name the serve process's command line must contain (the program as installed on hosts).
inline constexpr std::string_view kProgramName = "kestovan";

// The largest state file readState reads.
inline constexpr int64_t kStateReadLimit = 1 << 20;

// What a remote command left (the supervised client's own result).
using ExecResult = remote::ExecResult;

// The connection the bootstrap works on (the supervised SSH client adapts to it).
class Conn {
 public:
  virtual ~Conn() = default;
  // The connection's file layer, or an error when not connected.
  virtual base::Result<std::shared_ptr<sftpfs::FS>> SFTP() = 0;
  // Runs a shell command; an error only when it cannot be run (a non-zero exit is a result).
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& cmd) = 0;
};

// The supervised SSH client as the bootstrap's connection.
class ClientConn final : public Conn {
 public:
  explicit ClientConn(std::shared_ptr<remote::Client> client) : client_(std::move(client)) {}
  base::Result<std::shared_ptr<sftpfs::FS>> SFTP() override { return client_->SFTP(); }
  base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& cmd) override {
    return client_->Exec(ctx, cmd);
  }

 private:
  std::shared_ptr<remote::Client> client_;
};

// The record of one started serve process: the workspace's state file.
struct ServeState {
  int64_t PID = 0;
  std::string Addr;
  std::string Workspace;
  std::string Version;
  std::string TokenFile;
  std::string LogFile;
  int64_t StartedAt = 0;

  bool operator==(const ServeState&) const = default;
};

// Keys "pid", "addr", "workspace", "version" (left out when empty), "token_file", "log_file"
// (left out when empty), "started_at" (left out when 0), in this order.
base::Json ToJson(const ServeState& s);
// Decodes JSON text; unknown keys are ignored, a value of the wrong type fails.
base::Result<ServeState> UnmarshalState(std::string_view text);

// The remote bookkeeping paths of one workspace.
struct StatePaths {
  std::string Dir;  // <home>/.kestovan/remote
  std::string StateJSON;
  std::string TokenFile;
  std::string LogFile;
  std::string PortFile;
  std::string PidFile;
  std::string LockDir;
  std::string LockOwner;  // LockDir + "/owner"

  bool operator==(const StatePaths&) const = default;
};

// The workspace text against the remote home: trimmed; "" and "~" give the home, "~/x" and a
// relative "x" give <home>/x (the home's trailing "/" dropped), an absolute path is kept. Never
// fails; ctx and fs are unused (kept so that every caller passes the connection's layer).
std::string resolveWorkspace(const base::Context& ctx, sftpfs::FS* fs, std::string_view workspace,
                             std::string_view home);

// The paths of a resolved workspace: "serve-" + the workspace's slug + an extension in
// <home>/.kestovan/remote.
StatePaths pathsFor(std::string_view home, std::string_view workspace);

// Reads at most 1 MiB of the state file and decodes it (a longer file is cut and so fails).
base::Result<ServeState> readState(const base::Context& ctx, sftpfs::FS& fs,
                                   const std::string& path);

// True only for "127.0.0.1:<port>" (spaces trimmed; "[127.0.0.1]:<port>" too) with a decimal
// port from 1 to 65535.
bool validServeAddr(std::string_view addr);

// The POSIX shell check of pidIsServe: prints "1" when the process is alive and its command
// line contains the program's name, "serve", the token file and the port file in that order,
// else "0". Every path is single-quoted.
std::string ServeAliveCommand(int64_t pid, const StatePaths& paths);

// Whether pid is a live serve process of these paths (false for pid <= 0 and when the check
// cannot be run).
bool pidIsServe(const base::Context& ctx, Conn& conn, int64_t pid, const StatePaths& paths);

// What Status found: the record as read (empty when there is none) and whether it is running.
struct StatusResult {
  bool Running = false;
  ServeState State;
};

// Whether a serve process is recorded for the workspace on the connection's host and still
// alive. Only reads. Errors only when the file layer cannot be had or the home cannot be
// resolved; a missing or broken state file is an empty record, not running.
base::Result<StatusResult> Status(const base::Context& ctx, Conn& conn, std::string_view workspace);

// How EnsureServe finds or installs the program and reports its progress.
struct Options {
  // As the user gave it: "" or "~" the remote home, "~/x" and "x" under it, "/x" as is.
  std::string Workspace;
  // "npm", "upload", "never"; anything else (also "") is "auto".
  std::string Install;
  // The local program that may be uploaded ("" when none), and its platform ("linux", "amd64").
  std::string LocalBinary;
  std::string LocalGOOS;
  std::string LocalGOARCH;
  // The calling product's version ("v1.19.3" or "1.19.3"): FetchBinary gets it as a tag (with
  // its "v"), the npm install pins it without and takes only a program of that version.
  std::string ProductVersion;
  // The official program for a platform (version, os, arch), checked before it is returned; may
  // be absent.
  std::function<base::Result<std::string>(const base::Context&, std::string_view version,
                                          std::string_view os, std::string_view arch)>
      FetchBinary;
  // The requirement label of the serve program ("flag:port-file"); not interpreted.
  std::string MinVersion;
  // Progress stages: "reuse", "detect", "install", "waiting_lock", "launch", "health_check",
  // "ready", each with its detail; may be absent.
  std::function<void(std::string_view stage, std::string_view detail)> Progress;
  // Absent: the real clock. Must outlive the call.
  base::Clock* Clock = nullptr;
};

// What EnsureServe made or found.
struct Result {
  ServeState State;
  // The serve's access token (64 lower-case hex digits).
  std::string Token;
  // An already running serve was adopted.
  bool Reused = false;
};

// Makes one serve run for the workspace on the connection's host: reuses a live recorded one, or
// finds (installing when needed) the program, launches it detached under the workspace's remote
// lock and records it.
base::Result<Result> EnsureServe(const base::Context& ctx, Conn& conn, const Options& options);
// Stops the workspace's recorded serve (only a process that is this workspace's serve) and
// removes its state, token, port and pid files; nothing recorded is success.
base::Error Stop(const base::Context& ctx, Conn& conn, std::string_view workspace);
// Writes the last `lines` lines of the workspace's serve log (200 when lines <= 0) to out.
base::Error Logs(const base::Context& ctx, Conn& conn, std::string_view workspace, int lines,
                 const std::function<base::Error(std::string_view)>& out);

// The platform of "uname -sm" output: ("linux"|"darwin", "amd64"|"arm64"|"arm").
base::Result<std::pair<std::string, std::string>> ParseUname(std::string_view output);
// The first field of text that is a version ("v" dropped), e.g. "1.19.3".
base::Result<std::string> ParseVersion(std::string_view text);

}  // namespace kestovan::remote::bootstrap
