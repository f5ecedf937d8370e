#include "remote/sftpfs/fs.h"

#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/format.h"
#include "base/random.h"
#include "remote/sftpfs/client.h"
#include "remote/sftpfs/path.h"

namespace kestovan::remote::sftpfs {

// The tasks of an FS's calls. A call abandoned by its caller runs on; the FS joins what is left
// when it goes (after closing the client, which ends every wait on the server).
class FS::Tasks {
 public:
  ~Tasks() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_.empty(); });
    std::vector<std::jthread> done = std::move(finished_);
    lock.unlock();
    done.clear();  // joins
  }

  void Start(std::function<void()> fn) {
    std::vector<std::jthread> done;
    std::lock_guard lock(mu_);
    done.swap(finished_);
    const uint64_t id = next_id_++;
    // The new thread's last step takes mu_, so it finds itself in running_.
    running_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard l(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.notify_all();
                     }));
    // `done` is joined on the way out, after mu_ is released (declared before the lock).
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::jthread> running_;
  std::vector<std::jthread> finished_;
  uint64_t next_id_ = 1;
};

namespace {

// The result of an operation that returns only an error, as a Result.
using Done = std::monostate;

base::Result<Done> AsResult(base::Error err) {
  if (err) return base::Fail(std::move(err));
  return Done{};
}

Entry EntryFrom(const Attrs& a, std::string name, std::string path) {
  Entry e;
  e.Name = std::move(name);
  e.Path = std::move(path);
  e.Size = static_cast<int64_t>(a.Size);
  e.Mode = a.Permissions;
  e.ModTime = a.MTime;
  e.IsDir = a.IsDir();
  return e;
}

// The temporary sibling of an atomic write of target.
base::Result<std::string> TempPath(const std::string& target) {
  auto hex = base::RandomHex(8);
  if (!hex) return base::Fail(hex.error());
  return PathJoin(PathDir(target), "." + PathBase(target) + ".kestovan-tmp-" + *hex);
}

// Moves from over to. The last step (remove the target, rename again) is not atomic; when that
// rename fails the target is already gone, which *target_removed reports. That step is taken only
// while the source is there: a rename of a missing source never touches the target.
base::Error RenameRule(const base::Context& ctx, Client& c, const std::string& from,
                       const std::string& to, bool* target_removed) {
  if (c.HasPosixRename() && !c.PosixRename(ctx, from, to)) return base::Error();
  base::Error err = c.Rename(ctx, from, to);
  if (!err) return base::Error();
  if (!c.Lstat(ctx, from)) return err;
  // Whether the target exists, and what to remove: the link itself for a symbolic link, never
  // what it points to.
  auto st = c.Lstat(ctx, to);
  if (!st) return err;
  base::Error removed = st->IsDir() ? c.Rmdir(ctx, to) : c.Remove(ctx, to);
  if (removed) return removed;
  if (target_removed) *target_removed = true;
  return c.Rename(ctx, from, to);
}

// How deep RemoveAll goes: far below what a real tree reaches (paths stop at 4096 bytes), and a
// bound on the recursion a server answering with endless directories could otherwise drive.
constexpr int kMaxRemoveDepth = 1024;

base::Error RemoveAll(const base::Context& ctx, Client& c, const std::string& dir, int depth = 0) {
  if (depth >= kMaxRemoveDepth) {
    return base::NewError(fmt::format(
        "sftp: remove {}: directories nested more than {} levels deep", dir, kMaxRemoveDepth));
  }
  auto entries = c.ReadDirAll(ctx, dir);
  if (!entries) return entries.error();
  for (const NameEntry& e : *entries) {
    const std::string child = PathJoin(dir, e.Name);
    // The listing's flags describe the entry itself: a link below is removed, never followed.
    base::Error err = e.Attrs.IsDir() ? RemoveAll(ctx, c, child, depth + 1) : c.Remove(ctx, child);
    if (err) return err;
  }
  return c.Rmdir(ctx, dir);
}

base::Error MkdirAllOn(const base::Context& ctx, Client& c, const std::string& path) {
  auto st = c.Stat(ctx, path);
  if (st) {
    if (st->IsDir()) return base::Error();
    return base::NewError(fmt::format("sftp: mkdir {}: not a directory", path));
  }
  const std::string clean = PathClean(path);
  const std::string parent = PathDir(clean);
  if (parent != clean && parent != "/" && parent != ".") {
    if (base::Error err = MkdirAllOn(ctx, c, parent)) return err;
  }
  base::Error err = c.Mkdir(ctx, path);
  if (!err) return base::Error();
  // Made meanwhile by someone else: as good.
  auto again = c.Stat(ctx, path);
  if (again && again->IsDir()) return base::Error();
  return err;
}

// Writes the content of in to path through a temporary sibling.
base::Result<int64_t> AtomicWrite(const base::Context& ctx, Client& c, const std::string& path,
                                  const Reader& in, uint32_t mode) {
  auto tmp = TempPath(path);
  if (!tmp) return base::Fail(tmp.error());
  // Exclusive: the fresh name is never an existing file or a link planted to redirect the write.
  // With a mode the file is made for its owner alone (the mode may be wider, 0755 for a program;
  // SetStat gives the exact bits once the content is in), so a secret is never readable by
  // others meanwhile.
  Attrs create;
  if (mode != 0) {
    create.Flags = Attrs::kPermissions;
    create.Permissions = (mode & 0700) | 0600;
  }
  auto handle =
      c.Open(ctx, *tmp, kOpenWrite | kOpenCreate | kOpenTruncate | kOpenExclusive, create);
  if (!handle) return base::Fail(handle.error());
  auto written = c.WriteAll(ctx, *handle, in);
  if (!written) {
    (void)c.CloseHandle(ctx, *handle);
    (void)c.Remove(ctx, *tmp);
    return base::Fail(written.error());
  }
  if (base::Error err = c.CloseHandle(ctx, *handle)) {
    (void)c.Remove(ctx, *tmp);
    return base::Fail(err);
  }
  if (mode != 0) {
    Attrs attrs;
    attrs.Flags = Attrs::kPermissions;
    attrs.Permissions = mode;
    if (base::Error err = c.SetStat(ctx, *tmp, attrs)) {
      (void)c.Remove(ctx, *tmp);
      return base::Fail(err);
    }
  }
  bool target_removed = false;
  if (base::Error err = RenameRule(ctx, c, *tmp, path, &target_removed)) {
    if (target_removed) {
      // The old content is gone; the new one is only in the temporary file, so it stays.
      return base::Fail(
          base::Errorf("sftp: replace {}: {}; the new content is kept in {}", path, err, *tmp));
    }
    (void)c.Remove(ctx, *tmp);
    return base::Fail(err);
  }
  return *written;
}

}  // namespace

Reader FdReader(std::shared_ptr<fileutil::Fd> fd) {
  return [fd = std::move(fd)](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      const ssize_t r = ::read(fd->get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read"));
    }
  };
}

Writer FdWriter(std::shared_ptr<fileutil::Fd> fd) {
  return [fd = std::move(fd)](std::string_view data) -> base::Error {
    if (int e = fileutil::WriteAll(fd->get(), data); e != 0) return base::ErrnoError("write", e);
    return base::Error();
  };
}

Kind DetectKind(std::string_view data) {
  const std::string_view window = data.substr(0, 8192);
  if (window.find('\0') != std::string_view::npos) return Kind::KindBinary;
  if (base::ValidUTF8(window)) return Kind::KindText;
  // A character cut at the window's end.
  for (size_t cut = 1; cut <= 3; ++cut) {
    const size_t n = window.size() > cut ? window.size() - cut : 0;
    if (base::ValidUTF8(window.substr(0, n))) return Kind::KindText;
    if (n == 0) break;
  }
  return Kind::KindBinary;
}

FS::FS(std::shared_ptr<Client> client)
    : client_(std::move(client)), tasks_(std::make_unique<Tasks>()) {}

FS::~FS() {
  if (client_) client_->Close();
  tasks_.reset();
}

base::Result<std::shared_ptr<FS>> FS::New(const base::Context& ctx, fileutil::Fd stream) {
  auto client = Client::Start(ctx, std::move(stream));
  if (!client) return base::Fail(client.error());
  return std::make_shared<FS>(std::move(*client));
}

base::Error FS::Close() {
  if (!client_) return base::Error();
  return client_->Close();
}

template <typename T, typename F>
base::Result<T> FS::run(const base::Context& ctx, F fn) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!client_) return base::Fail(ErrConnectionClosed);
  auto slot = std::make_shared<base::Chan<base::Result<T>>>(1);
  // The operation runs to its end whatever the caller does; only the wait below is bounded.
  tasks_->Start([slot, bg = base::WithoutCancel(ctx), client = client_,
                 fn = std::move(fn)]() mutable { slot->TrySend(fn(bg, *client)); });
  std::optional<base::Result<T>> got = slot->Recv(ctx);
  if (!got) return base::Fail(ctx.Err());
  return std::move(*got);
}

base::Result<std::vector<Entry>> FS::List(const base::Context& ctx, const std::string& dir) {
  return run<std::vector<Entry>>(
      ctx, [dir](const base::Context& bg, Client& c) -> base::Result<std::vector<Entry>> {
        auto names = c.ReadDirAll(bg, dir);
        if (!names) return base::Fail(names.error());
        std::vector<Entry> out;
        out.reserve(names->size());
        for (NameEntry& n : *names) {
          std::string path = PathJoin(dir, n.Name);
          Entry e = EntryFrom(n.Attrs, std::move(n.Name), std::move(path));
          e.Symlink = n.Attrs.IsSymlink();
          if (e.Symlink) {
            if (auto target = c.Stat(bg, e.Path)) {
              e.IsDir = target->IsDir();
              e.Size = static_cast<int64_t>(target->Size);
            }
          }
          out.push_back(std::move(e));
        }
        return out;
      });
}

base::Result<Entry> FS::Stat(const base::Context& ctx, const std::string& path) {
  return run<Entry>(ctx, [path](const base::Context& bg, Client& c) -> base::Result<Entry> {
    auto st = c.Stat(bg, path);
    if (!st) return base::Fail(st.error());
    return EntryFrom(*st, PathBase(path), path);
  });
}

base::Result<ReadResult> FS::ReadFile(const base::Context& ctx, const std::string& path,
                                      int64_t limit) {
  if (limit <= 0) limit = kDefaultReadLimit;
  if (limit == INT64_MAX) --limit;  // room for the byte that tells truncation
  return run<ReadResult>(
      ctx, [path, limit](const base::Context& bg, Client& c) -> base::Result<ReadResult> {
        auto handle = c.Open(bg, path, kOpenRead);
        if (!handle) return base::Fail(handle.error());
        ReadResult out;
        auto n = c.ReadAll(bg, *handle, limit + 1, [&](std::string_view data) {
          out.Data.append(data);
          return base::Error();
        });
        base::Error close_err = c.CloseHandle(bg, *handle);
        if (!n) return base::Fail(n.error());
        if (close_err) return base::Fail(close_err);
        if (static_cast<int64_t>(out.Data.size()) > limit) {
          out.Data.resize(static_cast<size_t>(limit));
          out.Truncated = true;
        }
        out.Kind = DetectKind(out.Data);
        return out;
      });
}

base::Result<int64_t> FS::Download(const base::Context& ctx, const std::string& path, Writer out) {
  return run<int64_t>(
      ctx,
      [path, out = std::move(out)](const base::Context& bg, Client& c) -> base::Result<int64_t> {
        auto handle = c.Open(bg, path, kOpenRead);
        if (!handle) return base::Fail(handle.error());
        auto n = c.ReadAll(bg, *handle, -1, out);
        base::Error close_err = c.CloseHandle(bg, *handle);
        if (!n) return base::Fail(n.error());
        if (close_err) return base::Fail(close_err);
        return *n;
      });
}

base::Error FS::WriteFileAtomic(const base::Context& ctx, const std::string& path, std::string data,
                                uint32_t mode) {
  auto r = run<Done>(ctx,
                     [path, data = std::move(data), mode](const base::Context& bg,
                                                          Client& c) -> base::Result<Done> {
                       size_t pos = 0;
                       Reader in = [&](char* buf, size_t n) -> base::Result<size_t> {
                         const size_t k = std::min(n, data.size() - pos);
                         std::copy_n(data.data() + pos, k, buf);
                         pos += k;
                         return k;
                       };
                       auto written = AtomicWrite(bg, c, path, in, mode);
                       if (!written) return base::Fail(written.error());
                       return Done{};
                     });
  return r ? base::Error() : r.error();
}

base::Result<int64_t> FS::UploadAtomic(const base::Context& ctx, const std::string& path, Reader in,
                                       uint32_t mode) {
  return run<int64_t>(ctx, [path, in = std::move(in), mode](const base::Context& bg, Client& c) {
    return AtomicWrite(bg, c, path, in, mode);
  });
}

base::Error FS::MkdirAll(const base::Context& ctx, const std::string& path) {
  auto r = run<Done>(ctx, [path](const base::Context& bg, Client& c) {
    return AsResult(MkdirAllOn(bg, c, path));
  });
  return r ? base::Error() : r.error();
}

base::Error FS::MkdirExclusive(const base::Context& ctx, const std::string& path) {
  auto r = run<Done>(
      ctx, [path](const base::Context& bg, Client& c) { return AsResult(c.Mkdir(bg, path)); });
  return r ? base::Error() : r.error();
}

base::Error FS::Rename(const base::Context& ctx, const std::string& from, const std::string& to) {
  auto r = run<Done>(ctx, [from, to](const base::Context& bg, Client& c) {
    return AsResult(RenameRule(bg, c, from, to, nullptr));
  });
  return r ? base::Error() : r.error();
}

base::Error FS::Remove(const base::Context& ctx, const std::string& path, bool recursive) {
  auto r = run<Done>(ctx, [path, recursive](const base::Context& bg, Client& c) {
    auto st = c.Stat(bg, path);
    if (!st) return AsResult(st.error());
    if (!st->IsDir()) return AsResult(c.Remove(bg, path));
    // A link to a directory: the link goes, never what it points to.
    auto self = c.Lstat(bg, path);
    if (!self) return AsResult(self.error());
    if (self->IsSymlink()) return AsResult(c.Remove(bg, path));
    return AsResult(recursive ? RemoveAll(bg, c, path) : c.Rmdir(bg, path));
  });
  return r ? base::Error() : r.error();
}

base::Result<std::string> FS::RealPath(const base::Context& ctx, const std::string& path) {
  return run<std::string>(ctx,
                          [path](const base::Context& bg, Client& c) -> base::Result<std::string> {
                            std::string p = path;
                            if (p == "~" || p.starts_with("~/")) {
                              if (auto home = c.RealPath(bg, ".")) {
                                p = p == "~" ? *home : PathJoin(*home, p.substr(2));
                              }
                            }
                            return c.RealPath(bg, p);
                          });
}

}  // namespace kestovan::remote::sftpfs
