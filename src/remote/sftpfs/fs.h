// The file operations the program uses on a remote host, over one SFTP session on one SSH
// connection: list, stat, bounded reads with a text-or-binary verdict, downloads, atomic writes
// and uploads through a temporary sibling and a rename, directories, rename, remove and
// canonical paths.
//
// Every operation taking a context runs on a task of its own and the caller waits for its result
// or for the context's end, whichever comes first. On the context's end the call returns the
// context's error at once; the SFTP requests are not cancelled, so the operation may still finish
// on the server (a cancelled atomic write can still replace its target). An abandoned task keeps
// its arguments (the caller's reader or writer included) alive until it ends.
//
// An FS takes no locks of its own: calls from several tasks run side by side on the one session,
// whose client multiplexes the requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::remote::sftpfs {

class Client;

// One remote file or directory.
struct Entry {
  // The last path element.
  std::string Name;
  // For List the directory and the name joined with "/"; for Stat the path as passed.
  std::string Path;
  // Size in bytes (of the link target for a listed symbolic link).
  int64_t Size = 0;
  // Permission bits and type flags (S_IFDIR, S_IFLNK, ...) as the server reports them.
  uint32_t Mode = 0;
  // Modification time in whole seconds since 1970-01-01 UTC.
  int64_t ModTime = 0;
  // A directory (of the link target for a listed symbolic link).
  bool IsDir = false;
  // The listed entry itself is a symbolic link; always false from Stat.
  bool Symlink = false;
};

// What read data looks like.
enum class Kind : int {
  KindText = 0,
  KindBinary = 1,
};

// The result of ReadFile.
struct ReadResult {
  std::string Data;
  // More than the limit was there; Data holds the first `limit` bytes.
  bool Truncated = false;
  sftpfs::Kind Kind = sftpfs::Kind::KindText;
};

// The default limit of ReadFile (a limit of 0 or less).
inline constexpr int64_t kDefaultReadLimit = 4194304;

// The source of an upload: fills up to n bytes of buf and returns how many (0 at the end), or an
// error. Called only from the upload's own task, never concurrently.
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// The sink of a download: takes the next piece of the file, or fails the download. Called only
// from the download's own task, in order.
using Writer = std::function<base::Error(std::string_view data)>;

// A reader and a writer on a descriptor that the function shares, so an abandoned call keeps the
// descriptor open until it ends.
Reader FdReader(std::shared_ptr<fileutil::Fd> fd);
Writer FdWriter(std::shared_ptr<fileutil::Fd> fd);

// True when err (anywhere in its chain) is the server's "no such file" status.
bool IsNotExist(const base::Error& err);
// True when err is the server's "permission denied" status.
bool IsPermission(const base::Error& err);

// Every call on a client whose stream ended fails with this (or with the stream's read error).
extern const base::Error ErrConnectionClosed;

// Looks at the first 8192 bytes at most: a zero byte there is binary; valid UTF-8 is text, also
// when up to three bytes at the window's end are cut or invalid; anything else is binary. Empty
// data is text.
Kind DetectKind(std::string_view data);

class FS {
 public:
  // Starts an SFTP version 3 session on `stream` (a connected socket speaking SFTP, normally the
  // "sftp" subsystem channel of an SSH session; the FS owns it from here) and waits for the
  // server's version under ctx. Fails when the server does not answer as an SFTP server.
  static base::Result<std::shared_ptr<FS>> New(const base::Context& ctx, fileutil::Fd stream);
  // Over a client already started (tests, and callers that keep the client).
  explicit FS(std::shared_ptr<Client> client);
  ~FS();
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Ends the session: every pending and later call fails. The error of closing the stream, or
  // none; nothing for an FS without a session. Idempotent.
  base::Error Close();

  // The directory's entries in the server's order, without "." and "..". A symbolic link is
  // stat'ed through: when that succeeds IsDir and Size are the target's.
  base::Result<std::vector<Entry>> List(const base::Context& ctx, const std::string& dir);
  // Stats path, following symbolic links. Name is the last element ("/" for the root, "." for
  // an empty path; a trailing "/" is ignored).
  base::Result<Entry> Stat(const base::Context& ctx, const std::string& path);
  // Reads at most limit bytes (limit <= 0: kDefaultReadLimit), noting whether there was more.
  base::Result<ReadResult> ReadFile(const base::Context& ctx, const std::string& path,
                                    int64_t limit);
  // Copies the whole file into out; the number of bytes copied.
  base::Result<int64_t> Download(const base::Context& ctx, const std::string& path, Writer out);
  // Writes data to a temporary sibling ("." + name + ".kestovan-tmp-" + 16 hex digits) and moves
  // it over path. mode 0 leaves the server's default permissions.
  base::Error WriteFileAtomic(const base::Context& ctx, const std::string& path, std::string data,
                              uint32_t mode);
  // The same with the content read from in; the number of bytes written.
  base::Result<int64_t> UploadAtomic(const base::Context& ctx, const std::string& path, Reader in,
                                     uint32_t mode);
  // Creates the directory and any missing parents; an existing directory is success.
  base::Error MkdirAll(const base::Context& ctx, const std::string& path);
  // Creates exactly this directory; fails when it exists or its parent is missing (a lock).
  base::Error MkdirExclusive(const base::Context& ctx, const std::string& path);
  // Moves from over to: the atomic rename extension when the server offers it, else a plain
  // rename, else (the target existing) removes the target and renames once more.
  base::Error Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  // Removes a file, or a directory (with everything below it when recursive, else only when
  // empty). Stats path first, following symbolic links.
  base::Error Remove(const base::Context& ctx, const std::string& path, bool recursive);
  // The canonical absolute path; "~" and "~/..." are taken from the session's home.
  base::Result<std::string> RealPath(const base::Context& ctx, const std::string& path);

  // The protocol client (for tests and benchmarks).
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  class Tasks;
  // Runs fn(ctx without its cancellation, client) on a task of its own and waits for its result
  // or ctx's end.
  template <typename T, typename F>
  base::Result<T> run(const base::Context& ctx, F fn);

  std::shared_ptr<Client> client_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace kestovan::remote::sftpfs
