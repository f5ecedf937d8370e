// For tests and benchmarks: the system's OpenSSH SFTP server run as a child on one end of a
// socket pair, with an FS on the other end. Header only; link kestovan_proc.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "proc/command.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::sftpfs::testing {

inline constexpr const char* kSftpServerPath = "/usr/lib/openssh/sftp-server";

struct SftpServerOptions {
  // The server's session directory (relative paths and "." start here); empty: its HOME.
  std::string StartDir;
  // HOME of the server process (required: never the real one).
  std::string Home;
  // Starts the server with "-P posix-rename": the server still lists the extension but refuses
  // it, so every rename takes the plain way.
  bool DenyPosixRename = false;
  // Starts the server with "-R": it reads and lists, and refuses every change.
  bool ReadOnly = false;
};

class SftpServer {
 public:
  // Starts the server and an SFTP session on it. Without an FS (want_fs false) the caller takes
  // the stream with TakeStream and speaks to the server itself.
  static base::Result<std::unique_ptr<SftpServer>> Start(const SftpServerOptions& opts,
                                                         bool want_fs = true) {
    std::unique_ptr<SftpServer> s(new SftpServer());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Fail(base::ErrnoError("socketpair"));
    }
    fileutil::Fd ours(sv[0]);
    fileutil::Fd theirs(sv[1]);
    std::vector<std::string> args = {kSftpServerPath, "-e", "-l", "QUIET"};
    if (!opts.StartDir.empty()) {
      args.push_back("-d");
      args.push_back(opts.StartDir);
    }
    if (opts.DenyPosixRename) {
      args.push_back("-P");
      args.push_back("posix-rename");
    }
    if (opts.ReadOnly) args.push_back("-R");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    s->cancel_ = cancel;
    s->cmd_ = std::make_unique<proc::Command>(ctx, kSftpServerPath);
    s->cmd_->Args = args;
    s->cmd_->Env =
        std::vector<std::string>{"HOME=" + opts.Home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    s->cmd_->Stdin = proc::Stdio::FromFd(theirs.get());
    s->cmd_->Stdout = proc::Stdio::FromFd(theirs.get());
    if (base::Error err = s->cmd_->Start()) return base::Fail(err);
    theirs.Reset();
    if (!want_fs) {
      s->stream_ = std::move(ours);
      return s;
    }
    auto fs = FS::New(ctx, std::move(ours));
    if (!fs) return base::Fail(fs.error());
    s->fs_ = std::move(*fs);
    return s;
  }

  ~SftpServer() {
    if (fs_) fs_->Close();
    stream_.Reset();
    if (cmd_ && cmd_->Started()) {
      // The server ends at the end of its input; a killed or stuck one is killed now.
      if (killed_) cancel_();
      (void)cmd_->Wait();
    }
    cancel_();
  }

  const std::shared_ptr<FS>& fs() const { return fs_; }
  fileutil::Fd TakeStream() { return std::move(stream_); }

  // Kills the server at once (a server that dies mid-call).
  void Kill() {
    killed_ = true;
    if (cmd_ && cmd_->Proc()) cmd_->Proc()->SignalGroup(SIGKILL);
  }
  // Stops the server (requests get no answer) and lets it go on again.
  void Pause() {
    if (cmd_ && cmd_->Proc()) cmd_->Proc()->SignalGroup(SIGSTOP);
  }
  void Resume() {
    if (cmd_ && cmd_->Proc()) cmd_->Proc()->SignalGroup(SIGCONT);
  }

 private:
  SftpServer() = default;

  base::CancelFunc cancel_;
  std::unique_ptr<proc::Command> cmd_;
  std::shared_ptr<FS> fs_;
  fileutil::Fd stream_;
  bool killed_ = false;
};

}  // namespace kestovan::remote::sftpfs::testing
