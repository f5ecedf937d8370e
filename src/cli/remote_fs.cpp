// "remote fs ls|get|put": one short SFTP connection per command.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "cli/remote_client.h"
#include "cli/remote_connect.h"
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
  remoteConnectWrite(err, remoteConnectErrorLine(e));
  return 1;
}

// The download's file: a fresh sibling of the target that replaces it only once complete, so a
// failed download leaves no partial file and keeps an existing one.
struct fsGetTemp {
  std::string path;
  std::shared_ptr<fileutil::Fd> fd;
};

base::Result<fsGetTemp> fsCreateTemp(const std::string& local) {
  // What creating the target itself would refuse: a folder, or a name that ends in "/".
  struct stat st {};
  if (local.empty()) return base::Fail(base::ErrnoError("create " + base::Quote(local), ENOENT));
  if (local.back() == '/' || (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return base::Fail(base::ErrnoError("create " + local, EISDIR));
  }
  const size_t slash = local.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : local.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
  auto suffix = base::RandomHex(8);
  if (!suffix) return base::Fail(suffix.error());
  fsGetTemp t;
  t.path = dir + "." + name + ".kestovan-tmp-" + *suffix;
  const int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + local));
  t.fd = std::make_shared<fileutil::Fd>(fd);
  return t;
}

int remoteFSLs(const std::string& arg, std::FILE* out, std::FILE* err) {
  auto hp = splitHostPath(arg);
  if (!hp) {
    remoteConnectWrite(err, kFSLsUsage);
    return 2;
  }
  return withRemoteFS(hp->host, err, [&](const base::Context& ctx, remote::Client& client) {
    auto fs = client.SFTP();
    if (!fs) return fsFail(err, fs.error());
    auto entries = (*fs)->List(ctx, hp->path);
    if (!entries) return fsFail(err, entries.error());
    std::string text;
    for (const remote::sftpfs::Entry& e : *entries) text += e.Name + (e.IsDir ? "/\n" : "\n");
    remoteConnectWrite(out, text);
    return 0;
  });
}

int remoteFSGet(const ArgList& args, std::FILE* out, std::FILE* err) {
  std::optional<remoteHostPath> hp;
  if (args.size() == 1 || args.size() == 2) hp = splitHostPath(args[0]);
  if (!hp) {
    remoteConnectWrite(err, kFSGetUsage);
    return 2;
  }
  const std::string local = args.size() == 2 ? args[1] : fsGetLocalPath(hp->path);
  return withRemoteFS(hp->host, err, [&](const base::Context& ctx, remote::Client& client) {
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
    if (temp->fd->Close() != 0) return fsFail(err, base::ErrnoError("close " + local));
    if (::rename(temp->path.c_str(), local.c_str()) != 0) {
      return fsFail(err, base::ErrnoError("rename " + temp->path + " " + local));
    }
    keep = true;
    remoteConnectWrite(out, fmt::format("wrote {} ({} bytes)\n", local, *copied));
    return 0;
  });
}

int remoteFSPut(const ArgList& args, std::FILE* out, std::FILE* err) {
  std::optional<remoteHostPath> hp;
  if (args.size() == 2) hp = splitHostPath(args[1]);
  if (!hp) {
    remoteConnectWrite(err, kFSPutUsage);
    return 2;
  }
  const std::string& local = args[0];
  // Opened before connecting: a missing file costs no connection.
  const int raw = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fsFail(err, base::ErrnoError("open " + local));
  auto fd = std::make_shared<fileutil::Fd>(raw);
  return withRemoteFS(hp->host, err, [&](const base::Context& ctx, remote::Client& client) {
    auto fs = client.SFTP();
    if (!fs) return fsFail(err, fs.error());
    auto written = (*fs)->UploadAtomic(ctx, hp->path, remote::sftpfs::FdReader(fd), 0644);
    if (!written) return fsFail(err, written.error());
    remoteConnectWrite(out,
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
  auto built = buildRemoteClient(host);
  if (!built) return fsFail(err, built.error());
  base::WayOut way_out;
  if (built->cleanup) way_out.Add(built->cleanup);
  // Connecting (prompts included) and the operation share one deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  way_out.Add([cancel = cancel] { cancel(); });
  std::shared_ptr<remote::Client> client = built->client;
  way_out.Add([client] { client->Close(); });
  if (base::Error e = client->Start(ctx)) return fsFail(err, e);
  return op(ctx, *client);
}

int remoteFSCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) {
    remoteConnectWrite(err, kFSUsage);
    return 2;
  }
  const std::string& action = args[0];
  const ArgList rest(args.begin() + 1, args.end());
  if (action == "ls") return remoteFSLs(args[1], out, err);
  if (action == "get") return remoteFSGet(rest, out, err);
  if (action == "put") return remoteFSPut(rest, out, err);
  remoteConnectWrite(err, fmt::format("unknown fs action {}\n", base::Quote(action)));
  return 2;
}

}  // namespace kestovan::cli
