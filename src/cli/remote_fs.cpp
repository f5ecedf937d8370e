// "remote fs ls|get|put": one short SFTP connection per command.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/random.h"
#include "base/wayout.h"
#include "cli/console.h"
#include "cli/remote_client.h"
#include "cli/remote_connect.h"
#include "cli/remote_hosts.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "remote/client.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFSUsage =
    "usage: kestovan remote fs ls <name>:<path> | get <name>:<remote> [local] | put <local> "
    "<name>:<remote>\n";
constexpr std::string_view kFSLsUsage = "usage: kestovan remote fs ls <name>:<path>\n";
constexpr std::string_view kFSGetUsage = "usage: kestovan remote fs get <name>:<remote> [local]\n";
constexpr std::string_view kFSPutUsage = "usage: kestovan remote fs put <local> <name>:<remote>\n";

int fsFail(std::FILE* err, const base::Error& e) {
  remoteErrorLine(err, e);
  return 1;
}

// The download's file: a fresh sibling of the file it replaces once complete, so a failed
// download leaves no partial file and keeps an existing one.
struct fsGetTemp {
  std::string path;
  // What the temporary file replaces: the local path, or for a link the file it leads to (the
  // link stays and is written through).
  std::string target;
  std::shared_ptr<fileutil::Fd> fd;
};

// The byte budget of a file name (NAME_MAX on the usual file systems).
constexpr size_t kFSNameMax = 255;
constexpr std::string_view kFSTempInfix = ".kestovan-tmp-";

// ".<name>.kestovan-tmp-<hex>", its name part shortened so that the whole stays a valid name.
std::string fsTempName(std::string_view name, std::string_view hex) {
  const size_t room = kFSNameMax - 1 - kFSTempInfix.size() - hex.size();
  return "." + std::string(name.substr(0, room)) + std::string(kFSTempInfix) + std::string(hex);
}

base::Result<fsGetTemp> fsCreateTemp(const std::string& local) {
  // What creating the target itself would refuse: a folder, or a name that ends in "/".
  if (local.empty()) return base::Fail(base::ErrnoError("create " + base::Quote(local), ENOENT));
  if (local.back() == '/') return base::Fail(base::ErrnoError("create " + local, EISDIR));
  fsGetTemp t;
  t.target = local;
  struct stat st {};
  bool exists = ::lstat(local.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::Fail(base::ErrnoError("stat " + local));
  if (exists && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(local.c_str(), nullptr);
    if (resolved == nullptr) return base::Fail(base::ErrnoError("resolve " + local));
    t.target = resolved;
    std::free(resolved);
    exists = ::stat(t.target.c_str(), &st) == 0;
    if (!exists) return base::Fail(base::ErrnoError("stat " + t.target));
  }
  if (exists && S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("create " + local, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    return base::Fail(base::NewError("create " + local + ": not a regular file"));
  }
  const size_t slash = t.target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : t.target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? t.target : t.target.substr(slash + 1);
  auto hex = base::RandomHex(8);
  if (!hex) return base::Fail(hex.error());
  t.path = dir + fsTempName(name, *hex);
  // A file that replaces another keeps its mode (and, where allowed, its owner); it is private
  // until then. A new one gets the usual 0666 less the umask.
  const int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        exists ? 0600 : 0666);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + local));
  t.fd = std::make_shared<fileutil::Fd>(fd);
  if (exists) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
      const base::Error e = base::ErrnoError("chmod " + t.path);
      ::unlink(t.path.c_str());
      return base::Fail(e);
    }
  }
  return t;
}

int remoteFSLs(const std::string& arg, std::FILE* out, std::FILE* err,
               std::chrono::milliseconds timeout) {
  auto hp = splitHostPath(arg);
  if (!hp) {
    writeAndFlush(err, kFSLsUsage);
    return 2;
  }
  return withRemoteFS(hp->host, err, timeout,
                      [&](const base::Context& ctx, remote::Client& client) {
                        auto fs = client.SFTP();
                        if (!fs) return fsFail(err, fs.error());
                        auto entries = (*fs)->List(ctx, hp->path);
                        if (!entries) return fsFail(err, entries.error());
                        std::string text;
                        for (const remote::sftpfs::Entry& e : *entries)
                          text += e.Name + (e.IsDir ? "/\n" : "\n");
                        writeAndFlush(out, text);
                        return 0;
                      });
}

int remoteFSGet(const ArgList& args, std::FILE* out, std::FILE* err,
                std::chrono::milliseconds timeout) {
  std::optional<remoteHostPath> hp;
  if (args.size() == 1 || args.size() == 2) hp = splitHostPath(args[0]);
  if (!hp) {
    writeAndFlush(err, kFSGetUsage);
    return 2;
  }
  const std::string local = args.size() == 2 ? args[1] : fsGetLocalPath(hp->path);
  return withRemoteFS(
      hp->host, err, timeout, [&](const base::Context& ctx, remote::Client& client) {
        auto fs = client.SFTP();
        if (!fs) return fsFail(err, fs.error());
        auto temp = fsCreateTemp(local);
        if (!temp) return fsFail(err, temp.error());
        base::WayOut way_out;
        bool keep = false;
        way_out.Add([&] {
          if (!keep) ::unlink(temp->path.c_str());
        });
        auto copied = (*fs)->Download(ctx, hp->path, remote::sftpfs::FdWriter(temp->fd));
        if (!copied) return fsFail(err, copied.error());
        // The download's task has ended: this is the last holder of the descriptor.
        if (::fsync(temp->fd->get()) != 0) return fsFail(err, base::ErrnoError("sync " + local));
        if (temp->fd->Close() != 0) return fsFail(err, base::ErrnoError("close " + local));
        if (base::Error e = fileutil::ReplaceFile(ctx, temp->path, temp->target)) {
          return fsFail(err, e);
        }
        keep = true;
        writeAndFlush(out, fmt::format("wrote {} ({} bytes)\n", local, *copied));
        return 0;
      });
}

int remoteFSPut(const ArgList& args, std::FILE* out, std::FILE* err,
                std::chrono::milliseconds timeout) {
  std::optional<remoteHostPath> hp;
  if (args.size() == 2) hp = splitHostPath(args[1]);
  if (!hp) {
    writeAndFlush(err, kFSPutUsage);
    return 2;
  }
  const std::string& local = args[0];
  // Opened before connecting: a missing file costs no connection.
  const int raw = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fsFail(err, base::ErrnoError("open " + local));
  auto fd = std::make_shared<fileutil::Fd>(raw);
  return withRemoteFS(
      hp->host, err, timeout, [&](const base::Context& ctx, remote::Client& client) {
        auto fs = client.SFTP();
        if (!fs) return fsFail(err, fs.error());
        auto written = (*fs)->UploadAtomic(ctx, hp->path, remote::sftpfs::FdReader(fd), 0644);
        if (!written) return fsFail(err, written.error());
        writeAndFlush(out,
                      fmt::format("uploaded {} -> {} ({} bytes)\n", local, hp->path, *written));
        return 0;
      });
}

}  // namespace

std::optional<remoteHostPath> splitHostPath(std::string_view arg) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == arg.size()) return std::nullopt;
  return remoteHostPath{std::string(arg.substr(0, colon)), std::string(arg.substr(colon + 1))};
}

std::string fsGetLocalPath(std::string_view remote_path) {
  std::string_view p = remote_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return remote_path.empty() ? std::string() : "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int withRemoteFS(const std::string& host, std::FILE* err,
                 const std::function<int(const base::Context&, remote::Client&)>& op) {
  return withRemoteFS(host, err, 60s, op);
}

int withRemoteFS(const std::string& host, std::FILE* err, std::chrono::milliseconds timeout,
                 const std::function<int(const base::Context&, remote::Client&)>& op) {
  auto built = buildRemoteClient(host);
  if (!built) return fsFail(err, built.error());
  base::WayOut way_out;
  if (built->cleanup) way_out.Add(built->cleanup);
  // Connecting (prompts included) and the operation share one deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  way_out.Add([cancel = cancel] { cancel(); });
  std::shared_ptr<remote::Client> client = built->client;
  way_out.Add([client] { client->Close(); });
  if (base::Error e = built->start(ctx)) {
    return fsFail(err, e);
  }
  return op(ctx, *client);
}

int remoteFSCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  return remoteFSCLIWith(args, out, err, 60s);
}

int remoteFSCLIWith(const ArgList& args, std::FILE* out, std::FILE* err,
                    std::chrono::milliseconds timeout) {
  if (args.size() < 2) {
    writeAndFlush(err, kFSUsage);
    return 2;
  }
  const std::string& action = args[0];
  const ArgList rest(args.begin() + 1, args.end());
  if (action == "ls") return remoteFSLs(args[1], out, err, timeout);
  if (action == "get") return remoteFSGet(rest, out, err, timeout);
  if (action == "put") return remoteFSPut(rest, out, err, timeout);
  writeAndFlush(err, fmt::format("unknown fs action {}\n", base::Quote(action)));
  return 2;
}

}  // namespace kestovan::cli
