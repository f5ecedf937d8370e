/*
 * Speaks the client side of SFTP version 3 over one stream, letting several requests be
 * outstanding at once. A call builds a body, send registers a reply channel under a fresh id and
 * writes the frame, and wait blocks on that channel while the reader thread matches incoming
 * packets to ids. The expect helpers then turn the reply into a value or an error. mu_ guards the
 * waiters and the first fatal error, and write_mu_ keeps frames whole on the stream. A malformed
 * reply or stream failure ends the whole connection, while an error status fails just its own
 * request. Start must finish the version exchange before other calls are made.
 */
#include "remote/sftpfs/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <utility>

#include "base/unicode.h"

namespace kestovan::remote::sftpfs {

// Shared value for an orderly end: the peer closing or resetting the stream, or a local Close.
// Waiters also get it when no other error was recorded.
const base::Error ErrConnectionClosed = base::NewError("sftp: connection closed");

namespace {

// Packet types.
constexpr uint8_t kFxpInit = 1;
constexpr uint8_t kFxpVersion = 2;
constexpr uint8_t kFxpOpen = 3;
constexpr uint8_t kFxpClose = 4;
constexpr uint8_t kFxpRead = 5;
constexpr uint8_t kFxpWrite = 6;
constexpr uint8_t kFxpLstat = 7;
constexpr uint8_t kFxpFstat = 8;
constexpr uint8_t kFxpSetstat = 9;
constexpr uint8_t kFxpFsetstat = 10;
constexpr uint8_t kFxpOpendir = 11;
constexpr uint8_t kFxpReaddir = 12;
constexpr uint8_t kFxpRemove = 13;
constexpr uint8_t kFxpMkdir = 14;
constexpr uint8_t kFxpRmdir = 15;
constexpr uint8_t kFxpRealpath = 16;
constexpr uint8_t kFxpStat = 17;
constexpr uint8_t kFxpRename = 18;
// Reply types. The reader thread delivers them unchecked; the expect helpers decide whether the
// type fits the request.
constexpr uint8_t kFxpStatus = 101;
constexpr uint8_t kFxpHandle = 102;
constexpr uint8_t kFxpData = 103;
constexpr uint8_t kFxpName = 104;
constexpr uint8_t kFxpAttrs = 105;
constexpr uint8_t kFxpExtended = 200;

// Sent in the opening packet and also the one version Start accepts in return.
constexpr uint32_t kProtocolVersion = 3;

// Appends v in big-endian order, whatever the host order: 258 becomes the bytes 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}
void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}
// Strings carry a 32-bit byte count and no terminator: "ab" takes six bytes, 00 00 00 02 and then
// the two letters.
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
// The flags word tells the peer which fields follow, so fields must be written in this fixed order
// and only when flagged.
void PutAttrs(std::string& out, const Attrs& a) {
  // Extended pairs are not kept by the parser, so the flag is cleared; otherwise attributes
  // received from a server and sent back would announce data that does not follow.
  const uint32_t flags = a.Flags & ~Attrs::kExtended;
  PutU32(out, flags);
  if (flags & Attrs::kSize) PutU64(out, a.Size);
  if (flags & Attrs::kUIDGID) {
    PutU32(out, a.UID);
    PutU32(out, a.GID);
  }
  if (flags & Attrs::kPermissions) PutU32(out, a.Permissions);
  if (flags & Attrs::kACModTime) {
    PutU32(out, a.ATime);
    PutU32(out, a.MTime);
  }
}

uint32_t GetU32At(const char* p) {
  // Plain char may be signed, and a byte of 0x80 or more would then spread its sign over the
  // higher bits. The caller must make sure that four bytes are there.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Reads the fields of a reply body; every read checks the bytes are there first.
class Parser {
 public:
  // Holds a view, not a copy: the reply body must outlive the parser and any string views taken
  // from it.
  explicit Parser(std::string_view data) : data_(data) {}
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = GetU32At(data_.data());
    data_.remove_prefix(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  // The count is checked against what is left before the view is cut. On failure the four count
  // bytes may already be consumed, so a caller should not go on parsing from there.
  bool String(std::string_view& s) {
    uint32_t n = 0;
    if (!U32(n) || data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // Reads only the fields that the flags announce, in the same order as PutAttrs writes them.
  // Fields without a flag keep the value they had, so Flags must be looked at before a field is
  // used.
  bool AttrsField(Attrs& a) {
    if (!U32(a.Flags)) return false;
    if ((a.Flags & Attrs::kSize) && !U64(a.Size)) return false;
    if ((a.Flags & Attrs::kUIDGID) && (!U32(a.UID) || !U32(a.GID))) return false;
    if ((a.Flags & Attrs::kPermissions) && !U32(a.Permissions)) return false;
    if ((a.Flags & Attrs::kACModTime) && (!U32(a.ATime) || !U32(a.MTime))) return false;
    // The pairs are dropped but must still be stepped over, since in a name list the next entry
    // starts right after them. A huge count cannot run on: each pair takes at least eight bytes,
    // and the loop fails once the body is used up.
    if (a.Flags & Attrs::kExtended) {
      uint32_t count = 0;
      if (!U32(count)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        std::string_view name, value;
        if (!String(name) || !String(value)) return false;
      }
    }
    return true;
  }
  bool Empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

std::string HandleBody(std::string_view handle) {
  std::string body;
  PutString(body, handle);
  return body;
}

std::string PathBody(std::string_view path) { return HandleBody(path); }

// Names reply types for error texts only; request types come out as "unknown".
const char* TypeName(uint8_t type) {
  switch (type) {
    case kFxpStatus:
      return "status";
    case kFxpHandle:
      return "handle";
    case kFxpData:
      return "data";
    case kFxpName:
      return "name";
    case kFxpAttrs:
      return "attrs";
    default:
      return "unknown";
  }
}

}  // namespace

// The texts must stay lower case, because StatusError::Message compares them with the lowered
// server message.
std::string StatusText(uint32_t code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::kOK:
      return "ok";
    case StatusCode::kEOF:
      return "end of file";
    case StatusCode::kNoSuchFile:
      return "no such file";
    case StatusCode::kPermissionDenied:
      return "permission denied";
    case StatusCode::kFailure:
      return "failure";
    case StatusCode::kBadMessage:
      return "bad message";
    case StatusCode::kNoConnection:
      return "no connection";
    case StatusCode::kConnectionLost:
      return "connection lost";
    case StatusCode::kOpUnsupported:
      return "operation unsupported";
  }
  // Reached for codes without a case above: 42 gives "status 42".
  return fmt::format("status {}", code);
}

// Builds for example "sftp: stat /x: no such file". Handle-based calls pass an empty path, which
// is then left out together with its space.
std::string StatusError::Message() const {
  std::string text = StatusText(Code);
  std::string out = Path.empty() ? fmt::format("sftp: {}: {}", Op, text)
                                 : fmt::format("sftp: {} {}: {}", Op, Path, text);
  // The server's text when it says more than the code (OpenSSH repeats it: "No such file").
  if (!ServerMessage.empty() && base::ToLowerUnicode(ServerMessage) != text) {
    out += fmt::format(" ({})", ServerMessage);
  }
  return out;
}

// Without the permissions flag the file type is unknown, so both tests answer false and not an
// error.
bool Attrs::IsDir() const { return (Flags & kPermissions) && S_ISDIR(Permissions); }
bool Attrs::IsSymlink() const { return (Flags & kPermissions) && S_ISLNK(Permissions); }

// Matches only a status sent by the server or made in its form; a lost connection is a different
// error type and gives false.
bool IsNotExist(const base::Error& err) {
  const auto* s = base::As<StatusError>(err);
  return s && s->Code == static_cast<uint32_t>(StatusCode::kNoSuchFile);
}

bool IsPermission(const base::Error& err) {
  const auto* s = base::As<StatusError>(err);
  return s && s->Code == static_cast<uint32_t>(StatusCode::kPermissionDenied);
}

// version_chan_ is made here, before the reader thread exists, since the version reply may arrive
// before Start begins to wait for it.
Client::Client(fileutil::Fd stream, fileutil::Fd wake_read, fileutil::Fd wake_write)
    : stream_(std::move(stream)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      version_chan_(std::make_shared<ReplyChan>(1)) {}

// Starts the reader, sends the opening packet and waits for the version reply. Each failure after
// the client is built goes through Close, so the thread is joined and the stream closed before the
// error is returned.
base::Result<std::shared_ptr<Client>> Client::Start(const base::Context& ctx, fileutil::Fd stream) {
  if (!stream) return base::Fail(base::NewError("sftp: no stream"));
  int p[2];
  // Non-blocking, so the write in Close cannot hang on this pipe; close-on-exec keeps both ends
  // out of child processes.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("sftp: pipe"));
  std::shared_ptr<Client> c(new Client(std::move(stream), fileutil::Fd(p[0]), fileutil::Fd(p[1])));
  // The thread gets a raw pointer because a shared_ptr would keep the client alive for as long as
  // the loop runs. Close joins the thread before the client goes away.
  c->reader_ = std::jthread([raw = c.get()](std::stop_token st) { raw->readLoop(st); });

  std::string init;
  // Length 5 is one type byte plus the four-byte version. This packet has no request id, so its
  // answer comes through version_chan_ and not the waiters map.
  PutU32(init, 5);
  init.push_back(static_cast<char>(kFxpInit));
  PutU32(init, kProtocolVersion);
  base::Error write_err;
  {
    std::lock_guard lock(c->write_mu_);
    write_err = c->writeAll(init);
  }
  // Close takes write_mu_ itself.
  if (write_err) {
    c->fail(write_err);
    c->Close();
    return base::Fail(write_err);
  }
  std::optional<base::Result<Reply>> got = c->version_chan_->Recv(ctx);
  if (!got) {
    // An empty result means that either the context ended or fail closed the channel; in the
    // second case the cause is in Err.
    base::Error err = ctx.Done() ? ctx.Err() : c->Err();
    c->Close();
    return base::Fail(err);
  }
  if (!*got) {
    c->Close();
    return base::Fail(got->error());
  }
  Parser parser((*got)->body);
  uint32_t version = 0;
  if (!parser.U32(version)) {
    base::Error err = c->protocolFault("version without a number");
    c->Close();
    return base::Fail(err);
  }
  // An older version is refused just like a newer one: the packet layouts here are those of
  // version 3.
  if (version != kProtocolVersion) {
    base::Error err = base::NewError(fmt::format(
        "sftp: the server speaks protocol version {}, not {}", version, kProtocolVersion));
    c->Close();
    return base::Fail(err);
  }
  // The rest of the body is name and data pairs up to its end, with no count in front. The map is
  // filled before the client is handed out.
  while (!parser.Empty()) {
    std::string_view name, data;
    if (!parser.String(name) || !parser.String(data)) {
      base::Error err = c->protocolFault("version with a broken extension list");
      c->Close();
      return base::Fail(err);
    }
    c->extensions_.emplace(std::string(name), std::string(data));
  }
  return c;
}

// The reader thread uses the members, so it has to be joined before they are destroyed. The result
// of Close is dropped.
Client::~Client() { Close(); }

// Ends the connection in a fixed order: record the error and release waiters, wake blocked
// threads, join the reader, then close the descriptor. The caller must hold neither mu_ nor
// write_mu_, since both are taken here. A second call returns at once with no error, even if the
// first is still under way.
base::Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
  }
  fail(ErrConnectionClosed);
  // Wakes a writer blocked on a full stream and the reader.
  ::shutdown(stream_.get(), SHUT_RDWR);
  // shutdown works on sockets only. On another kind of stream this byte is what gets the reader
  // out of poll.
  if (wake_write_) {
    const char one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &one, 1);
  }
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  // Waits for a write in progress, so the descriptor is not closed under it. The reader is already
  // joined and no longer reads from it.
  std::lock_guard lock(write_mu_);
  if (stream_.Close() != 0) return base::ErrnoError("sftp: close stream");
  return base::Error();
}

base::Error Client::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Marks the whole connection as broken. The first error wins, so a later "connection closed" does
// not hide the real cause. err_ is set before the channels close, so a woken waiter finds it in
// Err.
void Client::fail(base::Error err) {
  std::map<uint32_t, std::shared_ptr<ReplyChan>> waiters;
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    // Emptying the map under the same lock as setting err_ leaves no gap: a send either registered
    // before and is released here, or comes later and sees err_.
    waiters.swap(waiters_);
  }
  for (auto& [id, chan] : waiters) chan->Close();
  version_chan_->Close();
}

// Ends the connection, as the stream can no longer be trusted to be in step. Returns the recorded
// error, which is an earlier one if the connection had already failed.
base::Error Client::protocolFault(std::string what) {
  base::Error err = base::NewError("sftp: malformed reply: " + what);
  fail(err);
  return Err();
}

// Writes all of data or returns an error, after which part of it may have gone out. The caller
// holds write_mu_ through the whole call, or two frames could mix.
base::Error Client::writeAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a broken socket show up as EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(stream_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    // The stream need not be a socket; for a pipe, send fails with ENOTSOCK and plain write does
    // the job.
    if (n < 0 && errno == ENOTSOCK) n = ::write(stream_.get(), data.data(), data.size());
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd pfd{stream_.get(), POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      if (e == EPIPE || e == ECONNRESET) return ErrConnectionClosed;
      return base::ErrnoError("sftp: write", e);
    }
    // A short write is normal: 10 bytes sent of 15 leave the last 5 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Runs on the reader thread until stop or the first error. It cuts the byte stream into packets
// and passes each body to the channel of its id. Leaving on an error goes through fail, which
// releases the callers still waiting.
void Client::readLoop(std::stop_token stop) {
  // Bytes from lo to hi are read but not yet handled. The largest request to need is kMaxPacket +
  // 4, so it always fits once the remainder has been moved to the front.
  std::vector<char> buf(2 * kMaxPacket + 8);
  size_t lo = 0, hi = 0;
  // Makes at least n bytes available from lo; an error ends the loop.
  auto need = [&](size_t n) -> base::Error {
    while (hi - lo < n) {
      // Moving the remainder down frees the space behind it. That keeps the read below from being
      // given zero bytes of room, so a result of 0 there really means end of stream.
      if (lo > 0) {
        std::memmove(buf.data(), buf.data() + lo, hi - lo);
        hi -= lo;
        lo = 0;
      }
      pollfd pfds[2] = {{stream_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("sftp: poll");
      }
      // Checked before reading, so Close ends the loop even when the server keeps sending.
      if (stop.stop_requested() || (pfds[1].revents & POLLIN)) return ErrConnectionClosed;
      ssize_t r = ::read(stream_.get(), buf.data() + hi, buf.size() - hi);
      if (r == 0) return ErrConnectionClosed;
      if (r < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
        if (e == ECONNRESET) return ErrConnectionClosed;
        return base::ErrnoError("sftp: read", e);
      }
      hi += static_cast<size_t>(r);
    }
    return base::Error();
  };
  while (!stop.stop_requested()) {
    if (base::Error err = need(4)) {
      fail(err);
      return;
    }
    const uint32_t len = GetU32At(buf.data() + lo);
    // Checked before waiting for the body, as a length above the limit might never fit the buffer.
    if (len > kMaxPacket) {
      fail(base::NewError(
          fmt::format("sftp: reply of {} bytes exceeds the limit of {} bytes", len, kMaxPacket)));
      return;
    }
    if (len < 1) {
      protocolFault("empty packet");
      return;
    }
    if (base::Error err = need(4 + size_t{len})) {
      fail(err);
      return;
    }
    // Points into buf and is valid only until the next call of need, which may move the bytes; the
    // reply bodies are therefore copied.
    const char* p = buf.data() + lo + 4;
    const auto type = static_cast<uint8_t>(p[0]);
    if (type == kFxpVersion) {
      version_chan_->TrySend(Reply{type, std::string(p + 1, len - 1)});
    } else {
      // One type byte and four id bytes are the least that such a packet can hold.
      if (len < 5) {
        protocolFault(fmt::format("{} packet without a request id", TypeName(type)));
        return;
      }
      const uint32_t id = GetU32At(p + 1);
      std::shared_ptr<ReplyChan> chan;
      {
        std::lock_guard lock(mu_);
        auto it = waiters_.find(id);
        if (it != waiters_.end()) {
          // Taking the waiter out under the lock means that an id is answered at most once, and
          // the channel is then used without holding mu_.
          chan = std::move(it->second);
          waiters_.erase(it);
        }
      }
      // A reply nobody waits for any more (its waiter gave up) is dropped.
      if (chan) chan->TrySend(Reply{type, std::string(p + 5, len - 5)});
    }
    lo += 4 + size_t{len};
  }
}

// Registers the waiter before writing, because the reply can arrive before writeAll returns.
// Returns without waiting, which lets ReadAll and WriteAll keep many requests out at once.
base::Result<Client::Pending> Client::send(uint8_t type, std::string_view body) {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(err_);
    pending.id = next_id_++;
    // Shared by the map and the caller, so a reply arriving just as the caller gives up still has
    // a live channel to go to.
    pending.chan = std::make_shared<ReplyChan>(1);
    waiters_.emplace(pending.id, pending.chan);
  }
  std::string frame;
  frame.reserve(9 + body.size());
  // The length counts type, id and body but not itself. A body of 6 bytes gives length 11 and a
  // frame of 15, which is the 9 + 6 reserved above.
  PutU32(frame, static_cast<uint32_t>(5 + body.size()));
  frame.push_back(static_cast<char>(type));
  PutU32(frame, pending.id);
  frame.append(body);
  base::Error err;
  {
    std::lock_guard lock(write_mu_);
    err = writeAll(frame);
  }
  if (err) {
    // Part of the frame may be out, and the server would read the next frame as its remainder, so
    // the whole connection ends.
    fail(err);
    return base::Fail(Err());
  }
  return pending;
}

// Waits for the one reply to p. If the context ends first, the id is removed and a late reply gets
// dropped by the reader; the connection itself stays usable.
base::Result<Client::Reply> Client::wait(const base::Context& ctx, const Pending& p) {
  std::optional<base::Result<Reply>> got = p.chan->Recv(ctx);
  if (got) return std::move(*got);
  if (ctx.Done()) {
    std::lock_guard lock(mu_);
    waiters_.erase(p.id);
    return base::Fail(ctx.Err());
  }
  return base::Fail(Err() ? Err() : ErrConnectionClosed);
}

base::Result<Client::Reply> Client::call(const base::Context& ctx, uint8_t type,
                                         std::string_view body) {
  auto p = send(type, body);
  if (!p) return base::Fail(p.error());
  return wait(ctx, *p);
}

// Returns no error for an OK status and a StatusError for any other code, end of file included. A
// reply of another type is a protocol fault and ends the connection.
base::Error Client::expectStatus(const Reply& r, const char* op, const std::string& path) {
  if (r.type != kFxpStatus) {
    return protocolFault(fmt::format("{} reply to {}", TypeName(r.type), op));
  }
  Parser parser(r.body);
  uint32_t code = 0;
  if (!parser.U32(code)) return protocolFault("status without a code");
  std::string_view message;
  // Servers of version 3 may leave out the message and its language tag.
  if (!parser.String(message)) message = {};
  if (code == static_cast<uint32_t>(StatusCode::kOK)) return base::Error();
  return base::MakeError<StatusError>(code, std::string(message), op, path);
}

// The expected type yields the value; anything else goes to expectStatus. An OK status is then a
// fault too, since it leaves the caller without a handle. expectAttrs and expectName follow the
// same pattern.
base::Result<std::string> Client::expectHandle(const Reply& r, const char* op,
                                               const std::string& path) {
  if (r.type == kFxpHandle) {
    Parser parser(r.body);
    std::string_view handle;
    if (!parser.String(handle)) return base::Fail(protocolFault("handle reply without a handle"));
    return std::string(handle);
  }
  base::Error err = expectStatus(r, op, path);
  if (!err) err = protocolFault(fmt::format("status ok in place of a handle for {}", op));
  return base::Fail(err);
}

base::Result<Attrs> Client::expectAttrs(const Reply& r, const char* op, const std::string& path) {
  if (r.type == kFxpAttrs) {
    Parser parser(r.body);
    Attrs attrs;
    if (!parser.AttrsField(attrs)) return base::Fail(protocolFault("broken attributes"));
    return attrs;
  }
  base::Error err = expectStatus(r, op, path);
  if (!err) err = protocolFault(fmt::format("status ok in place of attributes for {}", op));
  return base::Fail(err);
}

// With eof given, an end-of-file status becomes an empty list and sets *eof. With a null eof it
// stays an error.
base::Result<std::vector<NameEntry>> Client::expectName(const Reply& r, const char* op,
                                                        const std::string& path, bool* eof) {
  if (r.type == kFxpName) {
    Parser parser(r.body);
    uint32_t count = 0;
    if (!parser.U32(count)) return base::Fail(protocolFault("name reply without a count"));
    std::vector<NameEntry> entries;
    // count is only the server's claim, so nothing is reserved from it. Each entry takes at least
    // 12 bytes, and a count too large for the body ends in a fault.
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view name, longname;
      NameEntry e;
      if (!parser.String(name) || !parser.String(longname) || !parser.AttrsField(e.Attrs)) {
        return base::Fail(protocolFault("broken name entry"));
      }
      e.Name = name;
      e.LongName = longname;
      entries.push_back(std::move(e));
    }
    return entries;
  }
  base::Error err = expectStatus(r, op, path);
  if (!err) err = protocolFault(fmt::format("status ok in place of names for {}", op));
  if (eof && base::As<StatusError>(err) &&
      base::As<StatusError>(err)->Code == static_cast<uint32_t>(StatusCode::kEOF)) {
    *eof = true;
    return std::vector<NameEntry>{};
  }
  return base::Fail(err);
}

// For requests whose only proper answer is a status.
base::Error Client::simple(const base::Context& ctx, uint8_t type, std::string_view body,
                           const char* op, const std::string& path) {
  auto r = call(ctx, type, body);
  if (!r) return r.error();
  return expectStatus(*r, op, path);
}

base::Result<std::string> Client::Open(const base::Context& ctx, const std::string& path,
                                       uint32_t pflags, const Attrs& attrs) {
  std::string body;
  PutString(body, path);
  PutU32(body, pflags);
  PutAttrs(body, attrs);
  auto r = call(ctx, kFxpOpen, body);
  if (!r) return base::Fail(r.error());
  return expectHandle(*r, "open", path);
}

base::Error Client::CloseHandle(const base::Context& ctx, const std::string& handle) {
  return simple(ctx, kFxpClose, HandleBody(handle), "close", "");
}

// Returns at most len bytes and possibly fewer, without asking again. An empty string stands for
// end of file.
base::Result<std::string> Client::Read(const base::Context& ctx, const std::string& handle,
                                       uint64_t offset, uint32_t len) {
  std::string body;
  PutString(body, handle);
  PutU64(body, offset);
  PutU32(body, len);
  auto r = call(ctx, kFxpRead, body);
  if (!r) return base::Fail(r.error());
  if (r->type == kFxpData) {
    Parser parser(r->body);
    std::string_view data;
    // More data than asked for would overrun what the caller planned for, so it counts as a fault.
    if (!parser.String(data) || data.size() > len) {
      return base::Fail(protocolFault("broken data reply"));
    }
    return std::string(data);
  }
  base::Error err = expectStatus(*r, "read", "");
  if (!err) return base::Fail(protocolFault("status ok in place of data"));
  const auto* s = base::As<StatusError>(err);
  if (s && s->Code == static_cast<uint32_t>(StatusCode::kEOF)) {
    return std::string();
  }
  return base::Fail(err);
}

base::Error Client::Write(const base::Context& ctx, const std::string& handle, uint64_t offset,
                          std::string_view data) {
  std::string body;
  // 16 is two four-byte string counts plus the eight-byte offset.
  body.reserve(16 + handle.size() + data.size());
  PutString(body, handle);
  PutU64(body, offset);
  PutString(body, data);
  return simple(ctx, kFxpWrite, body, "write", "");
}

base::Result<Attrs> Client::Stat(const base::Context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpStat, PathBody(path));
  if (!r) return base::Fail(r.error());
  return expectAttrs(*r, "stat", path);
}

base::Result<Attrs> Client::Lstat(const base::Context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpLstat, PathBody(path));
  if (!r) return base::Fail(r.error());
  return expectAttrs(*r, "lstat", path);
}

base::Result<Attrs> Client::Fstat(const base::Context& ctx, const std::string& handle) {
  auto r = call(ctx, kFxpFstat, HandleBody(handle));
  if (!r) return base::Fail(r.error());
  return expectAttrs(*r, "fstat", "");
}

base::Error Client::SetStat(const base::Context& ctx, const std::string& path, const Attrs& attrs) {
  std::string body;
  PutString(body, path);
  PutAttrs(body, attrs);
  return simple(ctx, kFxpSetstat, body, "setstat", path);
}

base::Error Client::FSetStat(const base::Context& ctx, const std::string& handle,
                             const Attrs& attrs) {
  std::string body;
  PutString(body, handle);
  PutAttrs(body, attrs);
  return simple(ctx, kFxpFsetstat, body, "fsetstat", "");
}

base::Result<std::string> Client::OpenDir(const base::Context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpOpendir, PathBody(path));
  if (!r) return base::Fail(r.error());
  return expectHandle(*r, "opendir", path);
}

base::Result<std::vector<NameEntry>> Client::ReadDir(const base::Context& ctx,
                                                     const std::string& handle) {
  auto r = call(ctx, kFxpReaddir, HandleBody(handle));
  if (!r) return base::Fail(r.error());
  // Dropped on return, so the caller sees the end of the directory as an empty list. ReadDirAll
  // calls expectName itself because it must tell that end from an empty name reply.
  bool eof = false;
  return expectName(*r, "readdir", "", &eof);
}

base::Error Client::Remove(const base::Context& ctx, const std::string& path) {
  return simple(ctx, kFxpRemove, PathBody(path), "remove", path);
}

base::Error Client::Mkdir(const base::Context& ctx, const std::string& path, const Attrs& attrs) {
  std::string body;
  PutString(body, path);
  PutAttrs(body, attrs);
  return simple(ctx, kFxpMkdir, body, "mkdir", path);
}

base::Error Client::Rmdir(const base::Context& ctx, const std::string& path) {
  return simple(ctx, kFxpRmdir, PathBody(path), "rmdir", path);
}

base::Result<std::string> Client::RealPath(const base::Context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpRealpath, PathBody(path));
  if (!r) return base::Fail(r.error());
  auto names = expectName(*r, "realpath", path, nullptr);
  if (!names) return base::Fail(names.error());
  // Exactly one name is valid here; zero or several end the connection.
  if (names->size() != 1) {
    return base::Fail(protocolFault(fmt::format("realpath answered with {} names", names->size())));
  }
  return std::move(names->front().Name);
}

base::Error Client::Rename(const base::Context& ctx, const std::string& from,
                           const std::string& to) {
  std::string body;
  PutString(body, from);
  PutString(body, to);
  // Both paths go into the error text, separated by a space.
  return simple(ctx, kFxpRename, body, "rename", from + " " + to);
}

base::Error Client::PosixRename(const base::Context& ctx, const std::string& from,
                                const std::string& to) {
  // Answered locally with the same error kind a server would send, so callers can handle both
  // cases alike and no request goes out.
  if (!HasPosixRename()) {
    return base::MakeError<StatusError>(static_cast<uint32_t>(StatusCode::kOpUnsupported), "",
                                        kPosixRename, from + " " + to);
  }
  std::string body;
  // The body of an extended request starts with the name of the extension, followed by its own
  // fields.
  PutString(body, kPosixRename);
  PutString(body, from);
  PutString(body, to);
  return simple(ctx, kFxpExtended, body, "rename", from + " " + to);
}

// Reads the directory batch by batch until end of file, leaving out "." and "..". Once the handle
// is open, errors leave the loop by break and not by return, so the handle is closed on those
// paths too.
base::Result<std::vector<NameEntry>> Client::ReadDirAll(const base::Context& ctx,
                                                        const std::string& path) {
  auto handle = OpenDir(ctx, path);
  if (!handle) return base::Fail(handle.error());
  std::vector<NameEntry> all;
  size_t received = 0;
  base::Error err;
  for (;;) {
    auto r = call(ctx, kFxpReaddir, HandleBody(*handle));
    if (!r) {
      err = r.error();
      break;
    }
    bool eof = false;
    auto batch = expectName(*r, "readdir", path, &eof);
    if (!batch) {
      err = batch.error();
      break;
    }
    if (eof) break;
    // A name list holds one name or more: an empty one would have us ask again for ever.
    if (batch->empty()) {
      err = protocolFault("empty name list");
      break;
    }
    // Bounded by what the server sent, not only by what is kept.
    received += batch->size();
    for (NameEntry& e : *batch) {
      if (e.Name == "." || e.Name == "..") continue;
      all.push_back(std::move(e));
    }
    // A directory holds one "." and one "..": a server listing them again is going round.
    if (received - all.size() > 2) {
      err = base::NewError(fmt::format("sftp: readdir {}: \".\" or \"..\" listed again", path));
      break;
    }
    // The extra 2 leaves room for "." and "..", so exactly kMaxDirEntries real entries still pass.
    if (received > kMaxDirEntries + 2) {
      err = base::NewError(
          fmt::format("sftp: readdir {}: more than {} entries", path, kMaxDirEntries));
      break;
    }
  }
  base::Error close_err = CloseHandle(ctx, *handle);
  // An error from reading comes before one from closing, which may merely follow from it.
  if (err) return base::Fail(err);
  if (close_err) return base::Fail(close_err);
  return all;
}

// Passes the file from offset 0 to out, in order, and returns the byte count. A negative max means
// no limit, and 0 sends no request. Up to kMaxInFlight reads are out at once, so throughput does
// not depend on one round trip per chunk.
base::Result<int64_t> Client::ReadAll(const base::Context& ctx, const std::string& handle,
                                      int64_t max, const Writer& out) {
  // Keeps the range asked for, which is needed to work out what a short reply left over.
  struct Req {
    uint64_t off;
    uint32_t len;
    Pending p;
  };
  std::deque<Req> inflight;
  // Must run on each early exit: ids left in waiters_ would keep their channels in the map until a
  // reply came. Takes mu_, so it must not be called with the lock held.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    for (const Req& q : inflight) waiters_.erase(q.p.id);
  };
  auto issue = [&](uint64_t off, uint32_t len, bool front) -> base::Error {
    std::string body;
    PutString(body, handle);
    PutU64(body, off);
    PutU32(body, len);
    auto p = send(kFxpRead, body);
    if (!p) return p.error();
    if (front) {
      inflight.push_front(Req{off, len, std::move(*p)});
    } else {
      inflight.push_back(Req{off, len, std::move(*p)});
    }
    return base::Error();
  };
  const uint64_t limit = max < 0 ? UINT64_MAX : static_cast<uint64_t>(max);
  uint64_t next = 0;
  int64_t total = 0;
  bool eof = false;
  for (;;) {
    while (!eof && inflight.size() < kMaxInFlight && next < limit) {
      // The last request is cut to the limit: for a limit of one and a half chunks, the second
      // read asks for half a chunk.
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, limit - next));
      if (base::Error err = issue(next, len, false)) {
        forget();
        return base::Fail(err);
      }
      next += len;
    }
    if (inflight.empty()) break;
    // Replies may arrive in any order, each in its own channel. Waiting for the oldest request
    // first is what hands the data to out in file order.
    Req req = std::move(inflight.front());
    inflight.pop_front();
    auto r = wait(ctx, req.p);
    if (!r) {
      forget();
      return base::Fail(r.error());
    }
    if (r->type == kFxpData) {
      Parser parser(r->body);
      std::string_view data;
      if (!parser.String(data) || data.size() > req.len) {
        forget();
        return base::Fail(protocolFault("broken data reply"));
      }
      // An empty data reply counts as the end. Treated as a short read, it would have the same
      // range asked for again without progress.
      if (data.empty()) {
        eof = true;
      } else {
        // Runs on the caller's thread. data points into this reply and is gone after the round, so
        // out must copy what it wants to keep.
        if (base::Error err = out(data)) {
          forget();
          return base::Fail(err);
        }
        total += static_cast<int64_t>(data.size());
        if (data.size() < req.len && !eof) {
          // A short read: the rest of this range comes next, before the reads after it.
          const uint64_t off = req.off + data.size();
          const auto len = static_cast<uint32_t>(req.len - data.size());
          // For 150 bytes of a read of 400 at offset 1000, this asks for 250 at 1150. It takes the
          // slot just freed, so the window does not grow.
          if (base::Error err = issue(off, len, true)) {
            forget();
            return base::Fail(err);
          }
        }
      }
    } else {
      base::Error err = expectStatus(*r, "read", "");
      if (!err) err = protocolFault("status ok in place of data");
      const auto* s = base::As<StatusError>(err);
      if (!s || s->Code != static_cast<uint32_t>(StatusCode::kEOF)) {
        forget();
        return base::Fail(err);
      }
      eof = true;
    }
    if (eof) {
      // Everything after the end: the replies of the reads still out are dropped.
      forget();
      inflight.clear();
      break;
    }
  }
  return total;
}

// Writes the input from offset 0 with up to kMaxInFlight writes out at once. Returns the bytes
// confirmed by the server, or just the error if anything fails; writes already sent may still take
// effect then.
base::Result<int64_t> Client::WriteAll(const base::Context& ctx, const std::string& handle,
                                       const Reader& in) {
  struct Req {
    uint32_t len;
    Pending p;
  };
  std::deque<Req> inflight;
  auto forget = [&] {
    std::lock_guard lock(mu_);
    for (const Req& q : inflight) waiters_.erase(q.p.id);
  };
  std::string chunk;
  uint64_t off = 0;
  int64_t acked = 0;
  bool done = false;
  for (;;) {
    while (!done && inflight.size() < kMaxInFlight) {
      chunk.resize(kChunkSize);
      size_t filled = 0;
      // The source may hand out small pieces; they are gathered into a full chunk so that only the
      // last write is short.
      while (filled < chunk.size()) {
        auto n = in(chunk.data() + filled, chunk.size() - filled);
        if (!n) {
          forget();
          return base::Fail(n.error());
        }
        if (*n == 0) {
          done = true;
          break;
        }
        // The min keeps filled within the chunk even if the source reports more than it was given
        // room for.
        filled += std::min(*n, chunk.size() - filled);
      }
      // The input ended exactly at a chunk border or was empty, so there is nothing to send. A
      // partly filled last chunk goes on and is sent.
      if (filled == 0) break;
      std::string body;
      body.reserve(16 + handle.size() + filled);
      PutString(body, handle);
      PutU64(body, off);
      PutString(body, std::string_view(chunk.data(), filled));
      auto p = send(kFxpWrite, body);
      if (!p) {
        forget();
        return base::Fail(p.error());
      }
      inflight.push_back(Req{static_cast<uint32_t>(filled), std::move(*p)});
      // The next offset moves on sending and not on confirmation, which is what allows several
      // writes to be out.
      off += filled;
    }
    if (inflight.empty()) break;
    Req req = std::move(inflight.front());
    inflight.pop_front();
    auto r = wait(ctx, req.p);
    base::Error err = r ? expectStatus(*r, "write", "") : r.error();
    if (err) {
      forget();
      return base::Fail(err);
    }
    // Counted only after an OK status. On success the sum equals off, since the loop ends with no
    // write left unanswered.
    acked += req.len;
  }
  return acked;
}

}  // namespace kestovan::remote::sftpfs
