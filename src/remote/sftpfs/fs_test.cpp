/*
 * Exercises the SFTP file operations end to end against a test server that serves a real local
 * directory, so files are prepared and checked through the local file system while the calls under
 * test go through the protocol. The fixture starts a fresh server and home directory for each test
 * and runs each fixture test twice, with the atomic rename extension granted and refused, because
 * writes and renames take different routes in the two cases. Plain tests at the end cover closing
 * a session, the text-or-binary verdict and the path helpers. In the checks a base::Error is true
 * on failure, while a base::Result is true on success.
 */
#include "remote/sftpfs/fs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "remote/sftpfs/client.h"
#include "remote/sftpfs/path.h"
#include "remote/sftpfs/sftp_server_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::sftpfs {
namespace {

namespace fsys = std::filesystem;

// Replaces an existing file's content. The stream is flushed and closed on return, so a server
// call made next sees all the data.
void WriteLocal(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic letters that expose lost or misplaced pieces. Stepping by 7 alone would repeat
// every 26 bytes; the i / 251 term shifts the sequence by one letter per 251 bytes, which
// stretches the period to 26 * 251 = 6526. A 32768-byte piece put one place off therefore shows,
// since 32768 % 6526 is 138, not 0.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Names in dir that look like temporary files of an atomic write.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The marker sits in the middle of a temporary name, between the target's name and the random
    // digits, so a substring search finds it for any target. Only direct children of dir are
    // looked at.
    if (name.find(".kestovan-tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The parameter is true when the server refuses the atomic rename extension, which forces the
// fallback to plain renames.
class FSTest : public ::testing::TestWithParam<bool> {
 protected:
  // The home directory must exist before the server starts in it. A failed ASSERT here makes
  // googletest skip the test body, so fs() isn't reached with a null server_.
  void SetUp() override {
    fsys::create_directory(home_);
    testing::SftpServerOptions opts;
    opts.Home = home_;
    // Relative paths in the tests resolve against this directory, as "eleven" and "rel.txt" do.
    opts.StartDir = home_;
    opts.DenyPosixRename = GetParam();
    auto server = testing::SftpServer::Start(opts);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  FS& fs() { return *server_->fs(); }

  // Declaration order matters: home_ is built from tmp_, and members are destroyed in reverse, so
  // the server goes before the directory it serves.
  testsupport::TempDir tmp_{"sftpfs-"};
  std::string home_ = tmp_ / "home";
  std::unique_ptr<testing::SftpServer> server_;
  base::Context ctx_;
};

INSTANTIATE_TEST_SUITE_P(Rename, FSTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Posix"; });

TEST_P(FSTest, TheDeniedRenameExtensionIsRefused) {
  // The server still lists the extension it refuses, so the rename rule meets a refusal.
  WriteLocal(home_ + "/a", "a");
  base::Error err = fs().client()->PosixRename(ctx_, home_ + "/a", home_ + "/b");
  EXPECT_EQ(static_cast<bool>(err), GetParam()) << err.Message();
}

TEST_P(FSTest, ReadFileLimits) {
  WriteLocal(home_ + "/ten", "0123456789");
  WriteLocal(home_ + "/eleven", "0123456789X");
  // The file is exactly as long as the limit, the boundary where Truncated must stay false; one
  // byte more, as in "eleven", turns it true.
  auto ten = fs().ReadFile(ctx_, home_ + "/ten", 10);
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->Data, "0123456789");
  EXPECT_FALSE(ten->Truncated);
  EXPECT_EQ(ten->Kind, Kind::KindText);
  auto eleven = fs().ReadFile(ctx_, "eleven", 10);  // relative to the session directory
  ASSERT_TRUE(eleven) << eleven.error().Message();
  EXPECT_EQ(eleven->Data, "0123456789");
  EXPECT_TRUE(eleven->Truncated);

  // Limit 0: the default of 4 MiB, read through many pipelined requests.
  const std::string big = Pattern(kDefaultReadLimit + 5);
  WriteLocal(home_ + "/big", big);
  auto def = fs().ReadFile(ctx_, home_ + "/big", 0);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->Data.size(), static_cast<size_t>(kDefaultReadLimit));
  EXPECT_TRUE(def->Truncated);
  // Compared as a bool, so a mismatch doesn't print two strings of 4 MiB.
  EXPECT_TRUE(def->Data == big.substr(0, kDefaultReadLimit));

  // The explicit length keeps the bytes after the zero; built from the bare literal, the string
  // would end at "ab" and count as text.
  WriteLocal(home_ + "/bin", std::string("ab\0cd", 5));
  auto bin = fs().ReadFile(ctx_, home_ + "/bin", 0);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->Kind, Kind::KindBinary);

  auto missing = fs().ReadFile(ctx_, home_ + "/missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  // Pins the message's shape: operation, path as passed, then the status text.
  EXPECT_EQ(missing.error().Message(), "sftp: open " + home_ + "/missing: no such file");
}

TEST_P(FSTest, DownloadStreamsTheWholeFile) {
  // The extra 17 bytes leave a short last piece for any power-of-two request size above 1, so the
  // end of the file is tested too.
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  WriteLocal(home_ + "/f", data);
  // The writer holds its own share of the string, since a download task may outlive a call that
  // was abandoned.
  auto got = std::make_shared<std::string>();
  auto n = fs().Download(ctx_, home_ + "/f", [got](std::string_view d) {
    got->append(d);
    return base::Error();
  });
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(*got == data);

  // The writer's error ends the download.
  auto failed = fs().Download(ctx_, home_ + "/f",
                              [](std::string_view) { return base::NewError("disk full"); });
  ASSERT_FALSE(failed);
  // The writer's error comes back as it was given, without an added prefix.
  EXPECT_EQ(failed.error().Message(), "disk full");
}

TEST_P(FSTest, AtomicWritesLeaveNoTemporaryFiles) {
  const std::string dir = home_ + "/a";
  fsys::create_directory(dir);
  ASSERT_FALSE(fs().WriteFileAtomic(ctx_, dir + "/b.txt", "first", 0));
  EXPECT_EQ(ReadLocal(dir + "/b.txt"), "first");
  // Over an existing file: without the extension the plain rename fails, the target is
  // removed and the rename done again.
  ASSERT_FALSE(fs().WriteFileAtomic(ctx_, dir + "/b.txt", "second", 0600));
  EXPECT_EQ(ReadLocal(dir + "/b.txt"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A relative target lands in the session directory.
  ASSERT_FALSE(fs().WriteFileAtomic(ctx_, "rel.txt", "r", 0));
  EXPECT_EQ(ReadLocal(home_ + "/rel.txt"), "r");

  const std::string data = Pattern(2 * 1024 * 1024 + 3);
  // The reader below works on locals by reference. That holds because nothing here ends ctx_, so
  // the call waits for its task before returning.
  size_t pos = 0;
  auto n = fs().UploadAtomic(
      ctx_, dir + "/up.bin",
      [&](char* buf, size_t len) -> base::Result<size_t> {
        // Short pieces, as a pipe gives them.
        const size_t k = std::min({len, data.size() - pos, size_t{10000}});
        std::copy_n(data.data() + pos, k, buf);
        pos += k;
        return k;
      },
      0);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(ReadLocal(dir + "/up.bin") == data);

  // A failing input: the target keeps its content, the temporary file is gone.
  size_t calls = 0;
  auto bad = fs().UploadAtomic(
      ctx_, dir + "/b.txt",
      [&](char* buf, size_t len) -> base::Result<size_t> {
        // Three full buffers succeed and the fourth call fails, so the error arrives after content
        // has already been handed over, not at the start.
        if (++calls > 3) return base::Fail(base::NewError("input broke"));
        std::fill_n(buf, len, 'x');
        return len;
      },
      0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "input broke");
  EXPECT_EQ(ReadLocal(dir + "/b.txt"), "second");

  // A missing directory fails at the open.
  base::Error missing = fs().WriteFileAtomic(ctx_, home_ + "/nope/x", "x", 0);
  EXPECT_TRUE(IsNotExist(missing)) << missing.Message();

  // Both directories are checked because a temporary file is a sibling of its target: those of
  // b.txt and up.bin would be in dir, that of rel.txt in home_.
  EXPECT_TRUE(TempLeftovers(dir).empty());
  EXPECT_TRUE(TempLeftovers(home_).empty());
}

TEST_P(FSTest, RenameReplacesFilesButNotNonEmptyDirectories) {
  WriteLocal(home_ + "/from", "new");
  WriteLocal(home_ + "/to", "old");
  ASSERT_FALSE(fs().Rename(ctx_, home_ + "/from", home_ + "/to"));
  EXPECT_EQ(ReadLocal(home_ + "/to"), "new");
  EXPECT_FALSE(fsys::exists(home_ + "/from"));

  WriteLocal(home_ + "/file", "f");
  fsys::create_directory(home_ + "/full");
  WriteLocal(home_ + "/full/keep", "k");
  // A file can't replace a directory, so both variants end up trying to remove the target. That
  // fails because the directory isn't empty, and the error reported is the one from this rmdir.
  base::Error err = fs().Rename(ctx_, home_ + "/file", home_ + "/full");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("sftp: rmdir " + home_ + "/full"), std::string::npos)
      << err.Message();
  // The failed rename must cost neither side its content.
  EXPECT_EQ(ReadLocal(home_ + "/full/keep"), "k");
  EXPECT_EQ(ReadLocal(home_ + "/file"), "f");
}

TEST_P(FSTest, RenameOfAMissingSourceKeepsTheTarget) {
  WriteLocal(home_ + "/precious", "keep me");
  // The fallback removes an existing target before renaming again. With no source there is nothing
  // to put in its place, so the target must not be removed on this path.
  base::Error err = fs().Rename(ctx_, home_ + "/missing", home_ + "/precious");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_EQ(ReadLocal(home_ + "/precious"), "keep me");
}

TEST_P(FSTest, AtomicWriteWithAModeNeverExposesTheTemporaryFile) {
  const std::string dir = home_ + "/m";
  fsys::create_directory(dir);
  // Seen from inside the upload, while the content is being written.
  std::vector<mode_t> seen;
  bool sent = false;
  auto n = fs().UploadAtomic(
      ctx_, dir + "/tool",
      [&](char* buf, size_t len) -> base::Result<size_t> {
        // The second call reports the end of input, so the directory is inspected once, on the
        // first call, when the temporary file already exists.
        if (sent) return size_t{0};
        for (const std::string& name : TempLeftovers(dir)) {
          struct stat st {};
          if (::stat((dir + "/" + name).c_str(), &st) == 0) seen.push_back(st.st_mode & 0777);
        }
        sent = true;
        const std::string body = "#!/bin/sh\n";
        const size_t k = std::min(len, body.size());
        std::copy_n(body.data(), k, buf);
        return k;
      },
      0755);
  ASSERT_TRUE(n) << n.error().Message();
  // Exactly one sighting is required: with none, the permission check below would have nothing to
  // look at.
  ASSERT_EQ(seen.size(), 1u);
  // No group or other bits may be set while the content is written, even though the final mode
  // 0755 grants them.
  EXPECT_EQ(seen[0] & 077, 0u) << std::oct << seen[0];
  // The exact mode asked for, wider than the temporary file's, is the target's.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

TEST_P(FSTest, ListFollowsLinksForTheirTargets) {
  fsys::create_directory(home_ + "/d");
  fsys::create_directory(home_ + "/d/sub");
  WriteLocal(home_ + "/d/file", "12345");
  WriteLocal(home_ + "/target", std::string(1000, 'x'));
  fsys::create_directory_symlink(home_ + "/d/sub", home_ + "/d/linkdir");
  fsys::create_symlink(home_ + "/target", home_ + "/d/linkfile");
  fsys::create_symlink(home_ + "/d/nowhere", home_ + "/d/dangling");

  // The trailing slash must not show up as a double slash in the entries' paths.
  auto entries = fs().List(ctx_, home_ + "/d/");
  ASSERT_TRUE(entries) << entries.error().Message();
  // The server's order isn't fixed, so entries are looked up by name.
  std::map<std::string, Entry> by_name;
  for (const Entry& e : *entries) by_name[e.Name] = e;
  // Three links, one file and one directory; "." and ".." would make it seven.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["file"].Path, home_ + "/d/file");
  EXPECT_EQ(by_name["file"].Size, 5);
  EXPECT_FALSE(by_name["file"].IsDir);
  EXPECT_FALSE(by_name["file"].Symlink);
  EXPECT_GT(by_name["file"].ModTime, 1600000000);
  EXPECT_TRUE(S_ISREG(by_name["file"].Mode));
  EXPECT_TRUE(by_name["sub"].IsDir);

  const Entry& linkdir = by_name["linkdir"];
  EXPECT_TRUE(linkdir.Symlink);
  EXPECT_TRUE(linkdir.IsDir);
  struct stat sub {};
  ASSERT_EQ(::stat((home_ + "/d/sub").c_str(), &sub), 0);
  // The size is that of the directory behind the link; the link's own size would be the length of
  // its target text.
  EXPECT_EQ(linkdir.Size, static_cast<int64_t>(sub.st_size));
  // Mode stays the link's own although IsDir and Size come from the target, so code that needs the
  // target's type must use IsDir.
  EXPECT_TRUE(S_ISLNK(linkdir.Mode));
  EXPECT_EQ(by_name["linkfile"].Size, 1000);
  EXPECT_FALSE(by_name["linkfile"].IsDir);

  const Entry& dangling = by_name["dangling"];
  EXPECT_TRUE(dangling.Symlink);
  EXPECT_FALSE(dangling.IsDir);
  // With no target to stat, the entry keeps the link's own size, which is the length of the path
  // stored in it.
  EXPECT_EQ(dangling.Size, static_cast<int64_t>((home_ + "/d/nowhere").size()));

  auto missing = fs().List(ctx_, home_ + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_P(FSTest, StatNames) {
  fsys::create_directories(home_ + "/a/b");
  struct Case {
    std::string path;
    std::string name;
  };
  // Name drops a trailing slash but Path keeps the argument unchanged: "a/b/" gives Name "b" and
  // Path "a/b/".
  for (const Case& c :
       std::vector<Case>{{"/", "/"}, {"a/b/", "b"}, {"a/b", "b"}, {home_ + "/a", "a"}}) {
    auto e = fs().Stat(ctx_, c.path);
    ASSERT_TRUE(e) << c.path << ": " << e.error().Message();
    EXPECT_EQ(e->Name, c.name) << c.path;
    EXPECT_EQ(e->Path, c.path);
    EXPECT_TRUE(e->IsDir) << c.path;
    EXPECT_FALSE(e->Symlink);
  }
  fsys::create_directory_symlink(home_ + "/a/b", home_ + "/l");
  auto link = fs().Stat(ctx_, "l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsDir);
  // Stat follows the link, so the result describes the directory and can't tell that a link was
  // involved.
  EXPECT_FALSE(link->Symlink);
}

TEST_P(FSTest, RealPathExpandsHome) {
  fsys::create_directory(home_ + "/y");
  auto home = fs().RealPath(ctx_, "~");
  ASSERT_TRUE(home) << home.error().Message();
  // The expected side is made canonical as well, because the temporary directory's own path may
  // contain symbolic links.
  EXPECT_EQ(*home, fsys::canonical(home_).string());
  // "x" doesn't exist, so "x/.." has to be folded as text; resolving it element by element on disk
  // would fail.
  auto y = fs().RealPath(ctx_, "~/x/../y");
  ASSERT_TRUE(y) << y.error().Message();
  EXPECT_EQ(*y, fsys::canonical(home_ + "/y").string());
  auto abs = fs().RealPath(ctx_, home_ + "/y/../y/.");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, fsys::canonical(home_ + "/y").string());
}

TEST_P(FSTest, MkdirExclusiveAndAll) {
  ASSERT_FALSE(fs().MkdirExclusive(ctx_, home_ + "/lock"));
  EXPECT_TRUE(fsys::is_directory(home_ + "/lock"));
  // The second attempt must fail: this is what lets the directory serve as a lock.
  EXPECT_TRUE(fs().MkdirExclusive(ctx_, home_ + "/lock"));
  EXPECT_TRUE(IsNotExist(fs().MkdirExclusive(ctx_, home_ + "/no/parent")));

  EXPECT_FALSE(fs().MkdirAll(ctx_, home_ + "/lock"));
  ASSERT_FALSE(fs().MkdirAll(ctx_, home_ + "/p/q/r/"));
  EXPECT_TRUE(fsys::is_directory(home_ + "/p/q/r"));
  ASSERT_FALSE(fs().MkdirAll(ctx_, "rel/one"));
  EXPECT_TRUE(fsys::is_directory(home_ + "/rel/one"));
  WriteLocal(home_ + "/file", "f");
  // A regular file in the middle of the path can't become a parent, so this fails.
  base::Error err = fs().MkdirAll(ctx_, home_ + "/file/sub");
  ASSERT_TRUE(err);
  // An existing path counts as success only when it is a directory.
  err = fs().MkdirAll(ctx_, home_ + "/file");
  EXPECT_EQ(err.Message(), "sftp: mkdir " + home_ + "/file: not a directory");
}

TEST_P(FSTest, Remove) {
  WriteLocal(home_ + "/f", "x");
  ASSERT_FALSE(fs().Remove(ctx_, home_ + "/f", false));
  EXPECT_FALSE(fsys::exists(home_ + "/f"));
  EXPECT_TRUE(IsNotExist(fs().Remove(ctx_, home_ + "/f", false)));

  fsys::create_directories(home_ + "/t/a/b");
  WriteLocal(home_ + "/t/a/b/deep", "d");
  WriteLocal(home_ + "/t/top", "t");
  // Without the recursive flag a non-empty directory is refused and its content stays.
  EXPECT_TRUE(fs().Remove(ctx_, home_ + "/t", false));
  EXPECT_TRUE(fsys::exists(home_ + "/t/top"));

  // A link inside the tree is removed, never followed.
  fsys::create_directories(home_ + "/outside");
  WriteLocal(home_ + "/outside/precious", "p");
  fsys::create_directory_symlink(home_ + "/outside", home_ + "/t/a/link");
  ASSERT_FALSE(fs().Remove(ctx_, home_ + "/t", true));
  EXPECT_FALSE(fsys::exists(home_ + "/t"));
  EXPECT_EQ(ReadLocal(home_ + "/outside/precious"), "p");

  // A link to a directory given itself: the link goes.
  fsys::create_directory_symlink(home_ + "/outside", home_ + "/l");
  // Remove stats through the link and so sees a directory, yet even a recursive call must delete
  // just the link and leave what is behind it.
  ASSERT_FALSE(fs().Remove(ctx_, home_ + "/l", true));
  EXPECT_FALSE(fsys::is_symlink(home_ + "/l"));
  EXPECT_EQ(ReadLocal(home_ + "/outside/precious"), "p");

  fsys::create_directory(home_ + "/empty");
  ASSERT_FALSE(fs().Remove(ctx_, home_ + "/empty", false));
  EXPECT_FALSE(fsys::exists(home_ + "/empty"));
}

TEST_P(FSTest, ParallelCallsShareTheSession) {
  // The files share their leading bytes and differ in length, 100000 to 100007, so a reply
  // delivered to the wrong caller shows up as a wrong size.
  for (int i = 0; i < 8; ++i) WriteLocal(home_ + "/f" + std::to_string(i), Pattern(100000 + i));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // Threads at the same step read different files, and each thread moves on to the next one:
        // t = 3, k = 7 gives 10 % 8 = 2, so f2 with 100002 bytes.
        const std::string p = home_ + "/f" + std::to_string((t + k) % 8);
        auto r = fs().ReadFile(ctx_, p, 0);
        auto s = fs().Stat(ctx_, p);
        // The failure checks come first, so r and s are dereferenced only when both hold a value.
        // Threads just count mismatches; the verdict is given after the join.
        if (!r || !s || r->Data != Pattern(100000 + (t + k) % 8) ||
            s->Size != static_cast<int64_t>(r->Data.size())) {
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_P(FSTest, ServerDyingMidCallFailsEveryCall) {
  WriteLocal(home_ + "/big", Pattern(8 * 1024 * 1024));
  // The server is killed from inside the writer, when part of the file has arrived. The writer
  // itself reports success, so the failure has to come from the lost connection.
  auto n = fs().Download(ctx_, home_ + "/big", [&](std::string_view) {
    server_->Kill();
    return base::Error();
  });
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrConnectionClosed)) << n.error().Message();
  // A call started after the loss must fail with the same error rather than wait for a reply.
  auto later = fs().Stat(ctx_, home_);
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrConnectionClosed)) << later.error().Message();
}

TEST(FSClosed, EveryCallFailsAfterClose) {
  testsupport::TempDir tmp{"sftpfs-"};
  testing::SftpServerOptions opts;
  opts.Home = tmp.path();
  auto server = testing::SftpServer::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  FS& fs = *(*server)->fs();
  EXPECT_FALSE(fs.Close());
  // Closing again is no error.
  EXPECT_FALSE(fs.Close());
  auto st = fs.Stat(base::Context(), tmp.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sftp: connection closed");
  // An FS without a client has no session to end, so Close has nothing to report.
  FS absent(nullptr);
  EXPECT_FALSE(absent.Close());
}

TEST(DetectKind, Table) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string data;
    Kind want;
  };
  std::string zero_last(8192, 'a');
  // Index 8191 is the last byte inside the 8192-byte window; index 8192, set below, is the first
  // one outside it.
  zero_last[8191] = '\0';
  std::string zero_after(8193, 'a');
  zero_after[8192] = '\0';
  std::string cut_one = std::string(8190, 'a') + euro;  // window ends after 2 bytes of it
  std::string cut_two = std::string(8191, 'a') + euro;  // window ends after 1 byte of it
  // What counts is the distance from the first invalid byte to the end: here "\xff" and "abc" make
  // 4 bytes, one more than tolerated, although the last three are valid. Joining the two literals
  // into one would make "abc" part of the hex escape.
  std::string bad_then_three = std::string(100, 'a') + "\xff" + "abc";
  const std::vector<Case> cases = {
      {"empty", "", Kind::KindText},
      {"ascii", "hello\n", Kind::KindText},
      {"utf8", "gr" + euro + "n", Kind::KindText},
      {"zero at 8191", zero_last, Kind::KindBinary},
      {"zero at 8192 unseen", zero_after, Kind::KindText},
      {"cut after two bytes", cut_one, Kind::KindText},
      {"cut after one byte", cut_two, Kind::KindText},
      {"single ff", "\xff", Kind::KindText},
      {"three invalid at end", "abc\xff\xff\xff", Kind::KindText},
      {"invalid then three bytes", bad_then_three, Kind::KindBinary},
      {"four invalid at end", "abc\xff\xff\xff\xff", Kind::KindBinary},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectKind(c.data), c.want) << c.name;
}

TEST(Path, Helpers) {
  struct Case {
    // dir is the text before cleaning; the loop cleans it before comparing.
    std::string in, clean, base, dir;
  };
  for (const Case& c : std::vector<Case>{
           {"", ".", ".", "."},
           {"/", "/", "/", "/"},
           {"a/b/", "a/b", "b", "a/b"},
           {"/srv/app/config.json", "/srv/app/config.json", "config.json", "/srv/app"},
           {"b.txt", "b.txt", "b.txt", "."},
           {"/a/../../b", "/b", "b", "/a/../.."},
           {"x/../../y", "../y", "y", "x/../.."},
           {"//a//b", "/a/b", "b", "//a/"},
       }) {
    EXPECT_EQ(PathClean(c.in), c.clean) << c.in;
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    // The directory is whatever precedes the last slash, so "a/b/" gives "a/b" while its base is
    // "b". For "x/../../y" the remaining "x/../.." cleans to "..".
    EXPECT_EQ(PathDir(c.in), PathClean(c.dir)) << c.in;
  }
  EXPECT_EQ(PathJoin("/home/u", "x/../y"), "/home/u/y");
  // An empty part is skipped, so no leading slash appears and a relative path stays relative.
  EXPECT_EQ(PathJoin("", "a"), "a");
  EXPECT_EQ(PathJoin("d/", ""), "d");
}

}  // namespace
}  // namespace kestovan::remote::sftpfs
