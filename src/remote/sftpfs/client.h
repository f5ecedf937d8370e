// Our SFTP version 3 client on one stream (the "sftp" subsystem channel of an SSH session).
//
// One reader thread reads every reply and hands it to the request waiting for its id; requests
// are written whole under one lock, so any number of tasks may issue them at once and a caller
// may keep many in flight (the pipelined reads and writes below). A waiter whose context ends
// gives up at once; its request is not cancelled and its late reply is dropped.
//
// Against a hostile server: a reply longer than kMaxPacket or one that does not parse closes the
// client with an error naming the fault, and nothing is allocated from a count or a length the
// server sent before the bytes are there. Once the stream ends or fails, every waiter and every
// later call fails with ErrConnectionClosed (or the error that ended it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::sftpfs {

// The longest reply accepted: 256 KiB of payload and room for its header.
inline constexpr size_t kMaxPacket = 256 * 1024 + 1024;
// The size of one READ or WRITE of the pipelined transfers, and how many are kept in flight.
inline constexpr uint32_t kChunkSize = 32 * 1024;
inline constexpr size_t kMaxInFlight = 64;
// The most entries ReadDirAll collects from one directory: a server that never ends a listing
// cannot make us hold an endless list.
inline constexpr size_t kMaxDirEntries = 1 << 20;

// Status codes of the protocol.
enum class StatusCode : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// A status the server answered a request with. Message: "sftp: <op> <path>: <what>" and the
// server's own text in parentheses when it says more ("sftp: open /a: no such file").
class StatusError final : public base::ErrorObject {
 public:
  StatusError(uint32_t code, std::string server_message, std::string op, std::string path)
      : Code(code),
        ServerMessage(std::move(server_message)),
        Op(std::move(op)),
        Path(std::move(path)) {}
  std::string Message() const override;

  uint32_t Code;
  std::string ServerMessage;
  std::string Op;
  std::string Path;
};

// The text of a status code: "no such file", "permission denied", "failure", ...
std::string StatusText(uint32_t code);

// File attributes as the protocol carries them; Flags says which fields are present.
struct Attrs {
  static constexpr uint32_t kSize = 0x1;
  static constexpr uint32_t kUIDGID = 0x2;
  static constexpr uint32_t kPermissions = 0x4;
  static constexpr uint32_t kACModTime = 0x8;
  static constexpr uint32_t kExtended = 0x80000000;

  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Permissions = 0;
  uint32_t ATime = 0;
  uint32_t MTime = 0;

  bool IsDir() const;
  bool IsSymlink() const;
};

// One entry of a NAME reply.
struct NameEntry {
  std::string Name;
  std::string LongName;
  sftpfs::Attrs Attrs;
};

// Flags of OPEN.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenAppend = 0x4;
inline constexpr uint32_t kOpenCreate = 0x8;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// The extension of atomic renames that replace an existing target.
inline constexpr const char* kPosixRename = "posix-rename@openssh.com";

class Client {
 public:
  // Takes the stream, sends INIT and waits under ctx for the server's VERSION (3).
  static base::Result<std::shared_ptr<Client>> Start(const base::Context& ctx, fileutil::Fd stream);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails every waiter and later call, stops the reader and closes the stream; the error of
  // closing it. Idempotent (later calls return nothing).
  base::Error Close();
  // The error that ended the client, or none while it runs.
  base::Error Err() const;

  // The extensions the server's VERSION listed (name, data).
  const std::map<std::string, std::string>& Extensions() const { return extensions_; }
  bool HasPosixRename() const { return extensions_.contains(kPosixRename); }

  // One request each.
  base::Result<std::string> Open(const base::Context& ctx, const std::string& path, uint32_t pflags,
                                 const Attrs& attrs = {});
  base::Error CloseHandle(const base::Context& ctx, const std::string& handle);
  // Up to len bytes at offset; an empty result at the end of the file.
  base::Result<std::string> Read(const base::Context& ctx, const std::string& handle,
                                 uint64_t offset, uint32_t len);
  base::Error Write(const base::Context& ctx, const std::string& handle, uint64_t offset,
                    std::string_view data);
  base::Result<Attrs> Stat(const base::Context& ctx, const std::string& path);
  base::Result<Attrs> Lstat(const base::Context& ctx, const std::string& path);
  base::Result<Attrs> Fstat(const base::Context& ctx, const std::string& handle);
  base::Error SetStat(const base::Context& ctx, const std::string& path, const Attrs& attrs);
  base::Error FSetStat(const base::Context& ctx, const std::string& handle, const Attrs& attrs);
  base::Result<std::string> OpenDir(const base::Context& ctx, const std::string& path);
  // The next batch of entries; empty at the end of the directory.
  base::Result<std::vector<NameEntry>> ReadDir(const base::Context& ctx, const std::string& handle);
  base::Error Remove(const base::Context& ctx, const std::string& path);
  base::Error Mkdir(const base::Context& ctx, const std::string& path, const Attrs& attrs = {});
  base::Error Rmdir(const base::Context& ctx, const std::string& path);
  base::Result<std::string> RealPath(const base::Context& ctx, const std::string& path);
  base::Error Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  // "posix-rename@openssh.com"; fails with kOpUnsupported without asking when the server did
  // not offer it.
  base::Error PosixRename(const base::Context& ctx, const std::string& from, const std::string& to);

  // Every entry of a directory except "." and "..", in the server's order; an error past
  // kMaxDirEntries names received (each list brings one at least: an empty one is a protocol
  // fault, "." and ".." listed again an error).
  base::Result<std::vector<NameEntry>> ReadDirAll(const base::Context& ctx,
                                                  const std::string& path);
  // Reads the open file from offset 0 into out, at most max bytes (max < 0: all), keeping up to
  // kMaxInFlight reads in flight and handing the data on in order; the number of bytes read.
  base::Result<int64_t> ReadAll(const base::Context& ctx, const std::string& handle, int64_t max,
                                const Writer& out);
  // Writes everything in reads to the open file from offset 0, with up to kMaxInFlight writes in
  // flight; the number of bytes the server acknowledged.
  base::Result<int64_t> WriteAll(const base::Context& ctx, const std::string& handle,
                                 const Reader& in);

 private:
  struct Reply {
    uint8_t type = 0;
    std::string body;  // after the id
  };
  using ReplyChan = base::Chan<base::Result<Reply>>;
  struct Pending {
    uint32_t id = 0;
    std::shared_ptr<ReplyChan> chan;
  };

  Client(fileutil::Fd stream, fileutil::Fd wake_read, fileutil::Fd wake_write);

  // Sends one request (type, a fresh id, then body) and registers its waiter.
  base::Result<Pending> send(uint8_t type, std::string_view body);
  // Waits for the reply of p under ctx; on ctx's end forgets p (its reply is then dropped).
  base::Result<Reply> wait(const base::Context& ctx, const Pending& p);
  base::Result<Reply> call(const base::Context& ctx, uint8_t type, std::string_view body);
  // The common reply forms: a STATUS (OK is no error), a HANDLE, ATTRS or NAME.
  base::Error expectStatus(const Reply& r, const char* op, const std::string& path);
  base::Result<std::string> expectHandle(const Reply& r, const char* op, const std::string& path);
  base::Result<Attrs> expectAttrs(const Reply& r, const char* op, const std::string& path);
  base::Result<std::vector<NameEntry>> expectName(const Reply& r, const char* op,
                                                  const std::string& path, bool* eof);
  base::Error simple(const base::Context& ctx, uint8_t type, std::string_view body, const char* op,
                     const std::string& path);
  // A reply of a type the request cannot have, or one that does not parse: ends the client.
  base::Error protocolFault(std::string what);

  void readLoop(std::stop_token stop);
  // Ends the client with err (first cause wins) and fails every waiter.
  void fail(base::Error err);
  base::Error writeAll(std::string_view data);

  fileutil::Fd stream_;
  fileutil::Fd wake_read_;
  fileutil::Fd wake_write_;
  std::map<std::string, std::string> extensions_;

  std::mutex write_mu_;  // one request's bytes at a time

  mutable std::mutex mu_;  // the fields below
  std::map<uint32_t, std::shared_ptr<ReplyChan>> waiters_;
  uint32_t next_id_ = 1;
  base::Error err_;
  bool closed_ = false;
  // VERSION, which has no id, goes here.
  std::shared_ptr<ReplyChan> version_chan_;

  std::jthread reader_;
};

}  // namespace kestovan::remote::sftpfs
