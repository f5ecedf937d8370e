/*
 * Runs Client, and FS on top of it, over a real socket pair against a peer whose answers each test
 * scripts as raw SFTP bytes. The byte helpers build packets, and FakeServer reads one request at a
 * time on its own thread, records its type, asks the handler and writes the answer back. Handlers
 * therefore run on the server thread, so state they share with the test body needs a lock or must
 * stay on that thread. The server is declared before the client in each test that uses it, so the
 * client goes first and the server thread is joined last.
 */
#include "remote/sftpfs/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fileutil/fd.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::remote::sftpfs {
namespace {

// Big-endian, as the protocol wants it: each cast keeps only the low byte of the shifted value, so
// U32(258) gives the bytes 0, 0, 1, 2.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A protocol string: four bytes of length, then the bytes themselves, with no terminator. Str("h")
// takes 5 bytes, which the fixed offsets in the handlers below count on.
std::string Str(std::string_view s) {
  return U32(static_cast<uint32_t>(s.size())) + std::string(s);
}
// A whole packet: length, type, then the rest (id and body).
std::string Packet(uint8_t type, const std::string& rest) {
  // The length counts the type byte but not its own four bytes: a type with a bare 4-byte id gives
  // length 5 and 9 bytes on the wire.
  return U32(static_cast<uint32_t>(1 + rest.size())) + std::string(1, static_cast<char>(type)) +
         rest;
}
// The text is "msg" for every code, including OK, and the language tag is empty. Tests that
// compare a whole error message must expect "(msg)" after the status text.
std::string Status(uint32_t id, uint32_t code) {
  return Packet(101, U32(id) + U32(code) + Str("msg") + Str(""));
}
// VERSION carries no request id: the version number comes straight after the type, followed by
// extension name and data pairs up to the end of the packet.
std::string Version(uint32_t version, bool posix_rename) {
  std::string rest = U32(version);
  if (posix_rename) rest += Str("posix-rename@openssh.com") + Str("1");
  return Packet(2, rest);
}
// Flag 0x4 announces permissions alone, so one more word completes the attributes. The octal
// 040000 part marks a directory; 0755 are its access bits.
std::string DirAttrs() { return U32(0x4) + U32(040755); }

// Reads through unsigned char so that bytes from 0x80 up are not sign-extended into the higher
// ones. There is no bounds check: the caller must have at + 4 bytes in s.
uint32_t GetU32(std::string_view s, size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// A scripted server on one end of a socket pair: each request goes to the handler, whose
// answer (raw bytes, any number of packets) is written back.
class FakeServer {
 public:
  using Handler = std::function<std::string(uint8_t type, uint32_t id, const std::string& body)>;

  // The thread starts last, once both ends are in place, since loop() reads server_end_ at once.
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_end_.Reset(sv[0]);
    server_end_.Reset(sv[1]);
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown comes before the join: it makes a blocked read return 0, which ends loop().
  // Without it the join would wait for as long as the client kept its end open.
  ~FakeServer() {
    ::shutdown(server_end_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Hands over ownership, so it can be called once per server; the client then closes this end.
  fileutil::Fd TakeClientEnd() { return std::move(client_end_); }
  std::vector<uint8_t> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  // A stream socket may deliver a packet in pieces, so this loops until n bytes are in. End of
  // stream and a read error both give false, and loop() takes either as the end of the session.
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(server_end_.get(), p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void loop() {
    for (;;) {
      char len_bytes[4];
      if (!readFull(len_bytes, 4)) return;
      const uint32_t len = GetU32(std::string_view(len_bytes, 4), 0);
      std::string pkt(len, '\0');
      if (!readFull(pkt.data(), len)) return;
      const auto type = static_cast<uint8_t>(pkt[0]);
      // INIT has no id; its version number stands in these four bytes, so handlers must not use id
      // when type is 1.
      const uint32_t id = GetU32(pkt, 1);
      {
        // The type is recorded before the answer is sent, so a caller that has its reply finds the
        // request in Types(). The lock is dropped before the handler runs.
        std::lock_guard lock(mu_);
        types_.push_back(type);
      }
      // The body starts after the type byte and the id, so offset 0 in a handler is the request's
      // first field. An empty answer sends nothing and leaves the request pending.
      const std::string out = handler_(type, id, pkt.substr(5));
      std::string_view rest = out;
      while (!rest.empty()) {
        // The client may have gone: no SIGPIPE.
        const ssize_t n = ::send(server_end_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

  Handler handler_;
  fileutil::Fd client_end_;
  fileutil::Fd server_end_;
  std::mutex mu_;
  // Guarded by mu_, in order of arrival; the INIT of the handshake is entry 0.
  std::vector<uint8_t> types_;
  std::thread thread_;
};

TEST(Client, RefusesOtherVersions) {
  FakeServer server([](uint8_t type, uint32_t, const std::string&) {
    return type == 1 ? Version(2, false) : std::string();
  });
  auto c = Client::Start(base::Context(), server.TakeClientEnd());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "sftp: the server speaks protocol version 2, not 3");
}

TEST(Client, HostileRepliesCloseTheClient) {
  struct Case {
    std::string name;
    std::function<std::string(uint32_t id)> reply;
    std::string want;
  };
  // Each reply answers a STAT. The oversized one announces 2147483647 bytes but brings 16, so the
  // client has to refuse on the length alone; the limit is 256 * 1024 + 1024 = 263168. In "attrs
  // cut short" the size flag promises 8 bytes and 4 follow.
  const std::vector<Case> cases = {
      {"oversized", [](uint32_t) { return U32(0x7fffffff) + std::string(16, 'x'); },
       "sftp: reply of 2147483647 bytes exceeds the limit of 263168 bytes"},
      {"attrs cut short", [](uint32_t id) { return Packet(105, U32(id) + U32(0x1) + U32(0)); },
       "sftp: malformed reply: broken attributes"},
      {"status without code", [](uint32_t id) { return Packet(101, U32(id)); },
       "sftp: malformed reply: status without a code"},
      {"no request id", [](uint32_t) { return Packet(105, "ab"); },
       "sftp: malformed reply: attrs packet without a request id"},
      {"data to a stat", [](uint32_t id) { return Packet(103, U32(id) + Str("x")); },
       "sftp: malformed reply: data reply to stat"},
  };
  for (const Case& c : cases) {
    FakeServer server([&](uint8_t type, uint32_t id, const std::string&) {
      if (type == 1) return Version(3, false);
      return c.reply(id);
    });
    auto client = Client::Start(base::Context(), server.TakeClientEnd());
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    auto st = (*client)->Stat(base::Context(), "/x");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // Every later call fails with the same error.
    auto again = (*client)->Stat(base::Context(), "/y");
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().Message(), c.want) << c.name;
  }
}

TEST(Client, AReadAnsweredWithAnotherTypeFailsCleanly) {
  FakeServer server([](uint8_t type, uint32_t id, const std::string&) {
    if (type == 1) return Version(3, false);
    // A well-formed HANDLE packet with the right id: it parses, and only its type is wrong for a
    // READ.
    return Packet(102, U32(id) + Str("h"));
  });
  auto client = Client::Start(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(client);
  auto r = (*client)->Read(base::Context(), "h", 0, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sftp: malformed reply: handle reply to read");
}

TEST(Client, StartOnAStreamWhosePeerIsGoneFails) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  // Run aside: a client that hangs here must fail the test, not the whole run.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = done->get_future();
  // The thread is detached, so it may outlive a failed test; it holds its own share of the promise
  // and owns the descriptor, and touches nothing on the test's stack.
  std::thread([done, fd = sv[0]] {
    auto c = Client::Start(base::Context(), fileutil::Fd(fd));
    done->set_value(c ? "started" : c.error().Message());
  }).detach();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Start hung on a closed stream";
  EXPECT_EQ(got.get(), "sftp: connection closed");
}

TEST(Client, NameCountsAreNotTrusted) {
  FakeServer server([](uint8_t type, uint32_t id, const std::string&) {
    if (type == 1) return Version(3, false);
    // The count claims 4294967295 entries, but the packet holds one, with empty attributes.
    // Parsing must stop at the second entry rather than reserve room for the count.
    return Packet(104, U32(id) + U32(0xffffffff) + Str("one") + Str("") + U32(0));
  });
  auto client = Client::Start(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(client);
  auto r = (*client)->RealPath(base::Context(), ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sftp: malformed reply: broken name entry");
}

TEST(Client, ShortReadsAreFilledInOrder) {
  std::string content;
  // The letters repeat every 23 bytes and 777 is not a multiple of 23, so a piece put one reply
  // too early or too late changes the content.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 23);
  FakeServer server([&](uint8_t type, uint32_t id, const std::string& body) {
    switch (type) {
      case 1:
        return Version(3, false);
      case 3:  // open
        return Packet(102, U32(id) + Str("h"));
      case 5: {  // read: at most 777 bytes a reply
        // The handle "h" takes bytes 0 to 4 of the body, so the 64-bit offset is at 5 to 12 and
        // the length at 13.
        const uint64_t off = (uint64_t{GetU32(body, 5)} << 32) | GetU32(body, 9);
        const uint32_t len = GetU32(body, 13);
        if (off >= content.size()) return Status(id, 1);
        // One client chunk of 32 KiB could cover the whole file, yet it takes 26 replies: 25 of
        // 777 bytes and a last one of 575.
        const size_t n = std::min<size_t>({len, 777, content.size() - off});
        return Packet(103, U32(id) + Str(content.substr(off, n)));
      }
      default:
        return Status(id, 0);
    }
  });
  auto fs = FS::New(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(fs) << fs.error().Message();
  auto r = (*fs)->ReadFile(base::Context(), "/f", 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Truncated);
  EXPECT_TRUE(r->Data == content);
  // ReadFile asks for 5001 bytes; the one beyond the limit proves there is more and is then cut
  // off.
  auto cut = (*fs)->ReadFile(base::Context(), "/f", 5000);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_TRUE(cut->Data == content.substr(0, 5000));
}

TEST(Client, RenameExtensionOnlyWhenOffered) {
  for (bool offered : {false, true}) {
    FakeServer server([&](uint8_t type, uint32_t id, const std::string&) {
      return type == 1 ? Version(3, offered) : Status(id, 0);
    });
    auto fs = FS::New(base::Context(), server.TakeClientEnd());
    ASSERT_TRUE(fs);
    // An Error tests true when it holds a fault, so ASSERT_FALSE here means the rename succeeded.
    ASSERT_FALSE((*fs)->Rename(base::Context(), "/a", "/b"));
    ASSERT_FALSE((*fs)->Close());
    const std::vector<uint8_t> types = server.Types();
    // Exactly INIT and one rename: the first success ends the rename rule, so neither a fallback
    // nor an lstat follows.
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[1], offered ? 200 : 18) << offered;
  }
}

TEST(Client, ContextEndingDuringListReturnsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Written and read on the server thread alone, so it needs no lock.
  uint32_t opendir_id = 0;
  FakeServer server([&](uint8_t type, uint32_t id, const std::string&) -> std::string {
    switch (type) {
      case 1:
        return Version(3, false);
      case 11:  // opendir: no answer yet; the caller gives up
        opendir_id = id;
        // Cancelling from inside the handler makes sure the opendir is already in flight. List
        // returns, but its task runs on under an uncancelled context and still waits for this
        // handle.
        cancel();
        return "";
      case 17:  // stat: first the late answer of the abandoned opendir
        return Packet(102, U32(opendir_id) + Str("d")) + Packet(105, U32(id) + DirAttrs());
      case 12:  // readdir of the abandoned listing
        return Status(id, 1);
      default:
        return Status(id, 0);
    }
  });
  auto fs = FS::New(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(fs);
  auto entries = (*fs)->List(ctx, "/d");
  ASSERT_FALSE(entries);
  EXPECT_TRUE(base::Is(entries.error(), base::Canceled)) << entries.error().Message();
  // The session goes on; the late reply went to the abandoned task, not to this call.
  auto st = (*fs)->Stat(base::Context(), "/d");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->IsDir);
  // A context that ended before the call: nothing is sent.
  auto none = (*fs)->Stat(ctx, "/d");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::Canceled));
}

TEST(Client, AFailedLastRenameKeepsTheNewContent) {
  std::mutex mu;
  std::string temp;
  int removes = 0;
  // No extension is offered, so the plain rename is tried first. It fails, the lstat of the source
  // and of the target both succeed, the target is removed, and the second rename fails too.
  FakeServer server([&](uint8_t type, uint32_t id, const std::string& body) -> std::string {
    std::lock_guard lock(mu);
    switch (type) {
      case 1:
        return Version(3, false);
      case 3:  // open of the temporary file
        // The path is the first field of OPEN: its length at 0, its bytes from 4.
        temp = body.substr(4, GetU32(body, 0));
        return Packet(102, U32(id) + Str("h"));
      case 7:  // lstat of the target: a regular file
        return Packet(105, U32(id) + U32(0x4) + U32(0100644));
      case 13:
        ++removes;
        return Status(id, 0);
      case 18:  // every plain rename fails
        return Status(id, 4);
      default:
        return Status(id, 0);
    }
  });
  auto fs = FS::New(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(fs);
  base::Error err = (*fs)->WriteFileAtomic(base::Context(), "/srv/app/config.json", "new", 0);
  ASSERT_TRUE(err);
  std::lock_guard lock(mu);
  // The suffix is 8 random bytes in hex, hence 16 digits.
  ASSERT_EQ(temp.size(), std::string("/srv/app/.config.json.kestovan-tmp-").size() + 16) << temp;
  EXPECT_TRUE(temp.starts_with("/srv/app/.config.json.kestovan-tmp-")) << temp;
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", temp.size() - 16), std::string::npos);
  EXPECT_EQ(err.Message(), "sftp: replace /srv/app/config.json: sftp: rename " + temp +
                               " /srv/app/config.json: failure (msg); the new content is kept in " +
                               temp);
  // The target was removed, the temporary file was not.
  EXPECT_EQ(removes, 1);
}

TEST(Client, RecursiveRemoveStopsOnEndlessNesting) {
  // Every directory holds one more directory, for ever.
  std::mutex mu;
  // Handles that have had their one entry. Handles are built from the request id, so each opendir
  // gets a new one; the second readdir on it answers end of directory.
  std::set<std::string> listed;
  FakeServer server([&](uint8_t type, uint32_t id, const std::string& body) -> std::string {
    std::lock_guard lock(mu);
    switch (type) {
      case 1:
        return Version(3, false);
      case 7:
      case 17:
        return Packet(105, U32(id) + DirAttrs());
      case 11:
        return Packet(102, U32(id) + Str("h" + std::to_string(id)));
      case 12: {
        const std::string handle = body.substr(4, GetU32(body, 0));
        if (!listed.insert(handle).second) return Status(id, 1);
        return Packet(104, U32(id) + U32(1) + Str("d") + Str("") + DirAttrs());
      }
      default:
        return Status(id, 0);
    }
  });
  auto fs = FS::New(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(fs);
  base::Error err = (*fs)->Remove(base::Context(), "/x", true);
  ASSERT_TRUE(err);
  // Only the ending is compared, because the message carries the path reached: "/x" and 1024 times
  // "/d", 2050 characters.
  EXPECT_TRUE(err.Message().ends_with(": directories nested more than 1024 levels deep"))
      << err.Message().substr(0, 80);
}

TEST(Client, AListingThatNeverEndsIsCut) {
  // 512 batches of 2048 make exactly 1048576 names, the cap. An entry is 13 bytes, so a batch is
  // about 26 KiB and stays well under the packet limit.
  std::string batch = U32(2048);
  for (int i = 0; i < 2048; ++i) batch += Str("f") + Str("") + U32(0);
  FakeServer server([&](uint8_t type, uint32_t id, const std::string&) -> std::string {
    if (type == 1) return Version(3, false);
    if (type == 11) return Packet(102, U32(id) + Str("h"));
    if (type == 12) return Packet(104, U32(id) + batch);
    return Status(id, 0);
  });
  auto client = Client::Start(base::Context(), server.TakeClientEnd());
  ASSERT_TRUE(client);
  auto all = (*client)->ReadDirAll(base::Context(), "/big");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "sftp: readdir /big: more than 1048576 entries");
}

TEST(Client, ListingsThatBringNothingEnd) {
  struct Case {
    std::string name;
    std::string batch;  // the body of every NAME reply after its id
    std::string want;
  };
  // Both replies would let a plain loop run for ever: they are not an end of directory, yet add no
  // entry to the result.
  const std::vector<Case> cases = {
      {"empty", U32(0), "sftp: malformed reply: empty name list"},
      {"dots only", U32(2) + Str(".") + Str("") + DirAttrs() + Str("..") + Str("") + DirAttrs(),
       "sftp: readdir /d: \".\" or \"..\" listed again"},
  };
  for (const Case& c : cases) {
    FakeServer server([&](uint8_t type, uint32_t id, const std::string&) -> std::string {
      if (type == 1) return Version(3, false);
      if (type == 11) return Packet(102, U32(id) + Str("h"));
      if (type == 12) return Packet(104, U32(id) + c.batch);
      return Status(id, 0);
    });
    auto client = Client::Start(base::Context(), server.TakeClientEnd());
    ASSERT_TRUE(client) << c.name;
    // Run aside: a listing that spins must fail the test, not hang the run.
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = done->get_future();
    // Holds its own share of the client, so the listing can use it whatever the test body does.
    std::thread aside([done, cl = *client] {
      auto all = cl->ReadDirAll(base::Context(), "/d");
      done->set_value(all ? "listed" : all.error().Message());
    });
    const bool ready = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ready) (*client)->Close();  // ends the spinning listing
    // Joined before the assertion: leaving the scope with a joinable thread would terminate the
    // whole run. Close() above makes the pending call fail, so the join returns.
    aside.join();
    ASSERT_TRUE(ready) << c.name << ": the listing did not end";
    EXPECT_EQ(got.get(), c.want) << c.name;
  }
}

TEST(Client, StatusTexts) {
  // The server's text is left out when it differs from the status text only in case, and added in
  // parentheses when it says more. An empty path leaves no gap before the colon, and an unknown
  // code is shown by its number.
  EXPECT_EQ(StatusError(2, "No such file", "open", "/a").Message(), "sftp: open /a: no such file");
  EXPECT_EQ(StatusError(4, "Directory not empty", "rmdir", "/d").Message(),
            "sftp: rmdir /d: failure (Directory not empty)");
  EXPECT_EQ(StatusError(3, "", "close", "").Message(), "sftp: close: permission denied");
  EXPECT_EQ(StatusError(99, "", "x", "").Message(), "sftp: x: status 99");
  EXPECT_TRUE(IsPermission(base::MakeError<StatusError>(3u, "", "o", "p")));
  // The same words in a plain error do not count: the check goes by the status error, not by its
  // text.
  EXPECT_FALSE(IsNotExist(base::NewError("sftp: no such file")));
}

}  // namespace
}  // namespace kestovan::remote::sftpfs
