// Attachment files: names, the attachment folder, the save operations and their limits, pasted
// data URLs, the checked read back through a root with links refused at every level, and the
// clipboard programs (fake wl-paste and xclip on PATH, a stuck one killed at the time limit).

#include "control/attachments.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/env.h"
#include "control/images.h"
#include "control/images_testing.h"
#include "proc/test_helpers.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string instead of an exception. The comparisons
// below then fail with a readable difference, and the clipboard test can poll a file that does not
// exist yet.
std::string attRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent folders are created and an existing file is replaced. The stream is a temporary,
// so it is closed at the end of the statement and the data is in the file when the call returns.
void attWrite(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The files in root's attachment folder.
size_t attCount(const std::string& root) {
  const fs::path dir = fs::path(root) / ".kestovan/attachments";
  // A save that is refused early may never create the folder. That counts as no files, where a
  // directory iterator on a missing path would throw.
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AttachmentNamer, FormatAndSequence) {
  base::FakeClock clock;
  // 42 microseconds show up as ".000042" in both patterns below, which needs a fake clock that
  // starts on a whole second. Date and time stay open as digits because the stamp is in local time
  // and varies with the machine's time zone.
  clock.Advance(std::chrono::microseconds(42));
  AttachmentNamer namer(clock);
  const std::string a = namer.Next(".png");
  const std::string b = namer.Next(".bin");
  std::string stamp_a, stamp_b;
  ASSERT_TRUE(RE2::FullMatch(a, R"(clipboard-(\d{8}-\d{6}\.000042)-000001\.png)", &stamp_a)) << a;
  ASSERT_TRUE(RE2::FullMatch(b, R"(clipboard-(\d{8}-\d{6}\.000042)-000002\.bin)", &stamp_b)) << b;
  // The same microsecond: only the sequence tells them apart.
  EXPECT_EQ(stamp_a, stamp_b);
  // This goes through the process's shared namer, whose clock and sequence the test does not
  // control, so just the fixed prefix is compared.
  EXPECT_TRUE(attachmentPath(".gif").starts_with(".kestovan/attachments/clipboard-"));
}

TEST(AttachmentNamer, SequenceIsUniqueAcrossThreads) {
  // The clock is never advanced, so the time stamp gives the threads no help and uniqueness rests
  // on the sequence number alone.
  base::FakeClock clock;
  AttachmentNamer namer(clock);
  constexpr int kThreads = 8, kEach = 500;
  // The outer vector gets its full size up front and each thread appends to its own element, so
  // the lists need no lock.
  std::vector<std::vector<std::string>> names(kThreads);
  {
    // The inner scope ends the jthreads, which joins them. Reading the lists before that would
    // race with the writers.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) names[t].push_back(namer.Next(".png"));
      });
    }
  }
  std::set<int> seqs;
  for (const auto& list : names) {
    for (const auto& n : list) {
      int seq = 0;
      // The number is parsed as decimal in spite of its leading zeros: "000042" gives 42.
      ASSERT_TRUE(RE2::FullMatch(n, R"(clipboard-\d{8}-\d{6}\.\d{6}-(\d{6,})\.png)", &seq)) << n;
      seqs.insert(seq);
    }
  }
  // 8 threads with 500 names make 4000. A set of 4000 different numbers with smallest 1 and
  // largest 4000 has neither a repeat nor a gap.
  ASSERT_EQ(seqs.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kThreads * kEach);
}

TEST(SaveAttachmentBytes, ExtensionFromTheName) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* ext;
  };
  // The text after the last dot decides. 11 letters are kept and 18 characters fall back to
  // ".bin", as do a hyphen, nothing after the dot, and a dot that belongs to a folder ("d/readme"
  // contains a slash). Upper case is lowered.
  const Case cases[] = {
      {"report.PDF", ".pdf"},
      {"notes", ".bin"},
      {"a.tar.verylongextension1", ".bin"},
      {"a.twelvechars", ".twelvechars"},
      {"folder.d/readme", ".bin"},
      {"C:\\Users\\me\\photo.JPG", ".jpg"},
      {"weird.t-z", ".bin"},
      {"trailing.", ".bin"},
  };
  for (const auto& c : cases) {
    auto path = SaveAttachmentBytesInRoot(dir.path(), c.name, "data");
    ASSERT_TRUE(path) << c.name << ": " << path.error().Message();
    // The character class covers the stamp and the sequence but no letters, so a leftover part of
    // the original name would break the match. QuoteMeta keeps the extension's dot literal.
    EXPECT_TRUE(RE2::FullMatch(
        *path, R"(\.kestovan/attachments/clipboard-[0-9.-]+)" + RE2::QuoteMeta(c.ext)))
        << c.name << " -> " << *path;
    EXPECT_EQ(attRead(dir / *path), "data");
  }
  EXPECT_TRUE(fs::is_directory(dir / ".kestovan/attachments"));
}

TEST(SaveAttachmentBytes, SizeLimits) {
  testsupport::TempDir dir;
  // The two sizes just outside the range: 0 and 26214401 bytes. The limit itself, 26214400, has to
  // succeed further down.
  for (size_t size : {size_t{0}, static_cast<size_t>(kMaxAttachmentBytes) + 1}) {
    auto got = SaveAttachmentBytesInRoot(dir.path(), "a.bin", std::string(size, 'x'));
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().Message(), "attachment must be between 1 byte and 25 MB");
  }
  EXPECT_EQ(attCount(dir.path()), 0u);
  auto max = SaveAttachmentBytesInRoot(dir.path(), "a.bin",
                                       std::string(static_cast<size_t>(kMaxAttachmentBytes), 'x'));
  ASSERT_TRUE(max) << max.error().Message();
  EXPECT_EQ(fs::file_size(dir / *max), static_cast<uintmax_t>(kMaxAttachmentBytes));
}

TEST(SaveAttachmentBytes, FailedWriteLeavesNoFile) {
  testsupport::TempDir dir;
  // The folder is made before the limit applies, so the final count of 0 speaks of an existing,
  // empty folder. A base::Error tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(ensureAttachmentRootIn(dir.path()));
  // Writes past 1 KiB fail with EFBIG (the signal the kernel also sends is ignored meanwhile).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process, which would take the whole test program down
  // instead of letting the write return an error.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes against a limit of 1024: the file is created and can take its first 1024 bytes
  // before a write fails, so there is a partial file to remove.
  auto got = SaveAttachmentBytesInRoot(dir.path(), "big.bin", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The checks wait until limit and handler are restored. Both are process-wide, and an ASSERT
  // that returned earlier would leave them in force for the tests that follow.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().ends_with(": file too large")) << got.error().Message();
  EXPECT_EQ(attCount(dir.path()), 0u);
}

TEST(SaveImageBytes, TypeFromTheBytes) {
  testsupport::TempDir dir;
  const std::string png = testing::PngBytes(4, 4);
  // The declared type merely has to be one of the accepted four. It may disagree with the bytes,
  // and the extension follows the bytes: declared JPEG, saved as ".png".
  auto got = SaveImageBytesInRoot(dir.path(), "image/jpeg", png);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with(".png"));
  EXPECT_EQ(attRead(dir / *got), png);
  // Letter case and surrounding spaces of the declared type do not matter.
  got = SaveImageBytesInRoot(dir.path(), " IMAGE/WEBP ", testing::JpegBytes(4, 4));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with(".jpg"));
  got = SaveImageBytesInRoot(dir.path(), "", testing::GifBytes(4, 4));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with(".gif"));

  struct Case {
    const char* mime;
    std::string data;
    const char* message;
  };
  // Each row fails for one reason. The SVG row carries valid PNG bytes, so its declared type is
  // what refuses it, and the last row is a real PNG padded with zeros to one byte over the limit,
  // so its type would pass.
  const Case cases[] = {
      {"image/svg+xml", png, "unsupported image type: image/svg+xml"},
      {"", "BM" + std::string(100, '\0'), "pasted data is not a supported image"},
      {"image/png", "", "pasted image must be between 1 byte and 10 MB"},
      {"image/png", png + std::string(kMaxImageBytes + 1 - png.size(), '\0'),
       "pasted image must be between 1 byte and 10 MB"},
  };
  // The three successful saves above left files in the same folder, so the count is compared with
  // this value and not with 0.
  const size_t before = attCount(dir.path());
  for (const auto& c : cases) {
    auto bad = SaveImageBytesInRoot(dir.path(), c.mime, c.data);
    ASSERT_FALSE(bad) << c.message;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
  EXPECT_EQ(attCount(dir.path()), before);
}

TEST(SaveImageDataURL, DecodesPastedImages) {
  testsupport::TempDir dir;
  const std::string png = testing::PngBytes(16, 16);
  std::string b64 = base::Base64Encode(png);
  // Pasted text wrapped at 20 columns with CRLF and LF line breaks.
  std::string wrapped;
  // Offsets 0, 40, 80 end in CRLF and 20, 60, 100 in LF. The last piece gets a break too, so a
  // break at the very end of the data is covered as well.
  for (size_t i = 0; i < b64.size(); i += 20) {
    wrapped += b64.substr(i, 20) + (i % 40 == 0 ? "\r\n" : "\n");
  }
  // The media type is matched without regard to case, while the "data:" prefix is not: "DATA:" is
  // among the refusals below.
  auto got = SaveImageDataURLInRoot(dir.path(), "data:IMAGE/PNG;base64," + wrapped);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(attRead(dir / *got), png);

  struct Case {
    std::string text, message;
  };
  // The reported offset counts from 0 at the first character after the comma, so the "*" in
  // "iVBO*w0K" is byte 4. An empty payload is valid Base64 for no bytes and therefore gets as far
  // as the size check.
  const Case cases[] = {
      {"data:;base64,AAAA", "unsupported pasted image"},
      {"image/png;base64," + b64, "unsupported pasted image"},
      {"DATA:image/png;base64," + b64, "unsupported pasted image"},
      {"data:image/png," + b64, "unsupported pasted image"},
      {"data:image/png;base64,iVBO*w0K",
       "decode pasted image: illegal base64 data at input byte 4"},
      {"data:image/svg+xml;base64," + b64, "unsupported image type: image/svg+xml"},
      {"data:image/png;base64,", "pasted image must be between 1 byte and 10 MB"},
  };
  for (const auto& c : cases) {
    auto bad = SaveImageDataURLInRoot(dir.path(), c.text);
    ASSERT_FALSE(bad) << c.text.substr(0, 40);
    EXPECT_EQ(bad.error().Message(), c.message);
  }
  EXPECT_EQ(attCount(dir.path()), 1u);
}

TEST(AttachmentFolder, RefusesLinksAndNonFolders) {
  testsupport::TempDir dir;
  const std::string png = testing::PngBytes(4, 4);
  // The link targets are real folders that a save could write into, so the refusals come from the
  // links themselves and not from dangling targets.
  fs::create_directories(dir / "elsewhere/attachments");
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"linked attachments",
       [&](const std::string& root) {
         fs::create_directories(root + "/.kestovan");
         fs::create_directory_symlink(dir / "elsewhere/attachments",
                                      root + "/.kestovan/attachments");
       },
       "attachment directory must not be a symlink"},
      {"linked .kestovan",
       [&](const std::string& root) {
         fs::create_directories(root);
         fs::create_directory_symlink(dir / "elsewhere", root + "/.kestovan");
       },
       "attachment directory must not be a symlink"},
      {"attachments is a file",
       [&](const std::string& root) { attWrite(root + "/.kestovan/attachments", "x"); },
       "attachment path exists but is not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh root per case keeps one setup's links out of the next.
    const std::string root = dir / ("root" + std::to_string(n++));
    c.setup(root);
    auto got = SaveImageBytesInRoot(root, "", png);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // Nothing may have been written through a link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere/attachments"));
}

TEST(CleanAttachmentPath, OnlyStrictlyInsideTheAttachmentFolder) {
  struct Case {
    const char* path;
    const char* want;  // cleaned path, or the error message
  };
  // Paths are cleaned as text before the check: "sub/.." cancels out, while
  // "a/../../.kestovan/..." keeps one ".." and so leaves the root. "attachmentsx" shows that the
  // folder name has to match as a whole element, and the folder itself is not inside itself.
  const Case cases[] = {
      {".kestovan/attachments/a.png", ".kestovan/attachments/a.png"},
      {"./.kestovan//attachments/sub/../a.png", ".kestovan/attachments/a.png"},
      {"/tmp/.kestovan/attachments/a.png", "attachment path must be relative"},
      {"../x.png", "attachment path is outside .kestovan/attachments"},
      {".", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments/", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments/../x.png", "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachmentsx/a.png", "attachment path is outside .kestovan/attachments"},
      {"a/../../.kestovan/attachments/a.png", "attachment path is outside .kestovan/attachments"},
  };
  for (const auto& c : cases) {
    auto got = cleanAttachmentPath(c.path);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.path;
  }
}

TEST(ReadAttachmentImage, RoundTripThroughTheRoot) {
  testsupport::TempDir dir;
  // "ws" does not exist yet; the save creates it together with the attachment folder.
  const std::string root = dir / "ws";
  const std::string png = testing::PngBytes(32, 32);
  auto saved = SaveImageBytesInRoot(root, "image/png", png);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto img = readAttachmentImage(root, *saved);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Data, png);
  EXPECT_EQ(img->MimeType, "image/png");
  // 32x32 is small enough to be passed on unchanged, so the URL holds exactly the saved bytes.
  auto url = visionImageDataURL(root, *saved);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "data:image/png;base64," + base::Base64Encode(png));

  // A large attachment is shrunk on its way to the model.
  auto large = SaveImageBytesInRoot(root, "", testing::JpegBytes(3136, 100));
  ASSERT_TRUE(large) << large.error().Message();
  url = visionImageDataURL(root, *large);
  ASSERT_TRUE(url && url->starts_with("data:image/jpeg;base64,"));
  auto bytes = base::Base64Decode(url->substr(std::string("data:image/jpeg;base64,").size()));
  ASSERT_TRUE(bytes);
  // Both sides are halved, 3136x100 to 1568x50, so the longer side shrinks and the proportions
  // stay.
  EXPECT_EQ(testing::Decode(*bytes).w, 1568);
  EXPECT_EQ(testing::Decode(*bytes).h, 50);

  // Reading never creates the attachment folder.
  const std::string fresh = dir / "fresh";
  fs::create_directories(fresh);
  auto missing = readAttachmentImage(fresh, ".kestovan/attachments/a.png");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(fresh + "/.kestovan"));
}

TEST(ReadAttachmentImage, RefusesLinksAtEveryLevelAndNonImages) {
  testsupport::TempDir dir;
  const std::string png = testing::PngBytes(4, 4);
  // A real image sits at the place where each link leads. Following a link would make the read
  // succeed, so an error can only mean that the link was noticed.
  attWrite(dir / "outside/.kestovan/attachments/sub/a.png", png);
  attWrite(dir / "outside/a.png", png);
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    const char* path;
    const char* message;
  };
  // A link at one of the two fixed folders and a link further down have different messages. A
  // folder in place of the file gets the size message. The oversized file starts with a valid PNG,
  // so its length refuses it and not its type.
  const Case cases[] = {
      {"linked .kestovan",
       [&](const std::string& r) {
         fs::create_directory_symlink(dir / "outside/.kestovan", r + "/.kestovan");
       },
       ".kestovan/attachments/sub/a.png", "attachment directory must not be a symlink"},
      {"linked attachments",
       [&](const std::string& r) {
         fs::create_directories(r + "/.kestovan");
         fs::create_directory_symlink(dir / "outside/.kestovan/attachments",
                                      r + "/.kestovan/attachments");
       },
       ".kestovan/attachments/sub/a.png", "attachment directory must not be a symlink"},
      {"linked folder below",
       [&](const std::string& r) {
         fs::create_directories(r + "/.kestovan/attachments");
         fs::create_directory_symlink(dir / "outside/.kestovan/attachments/sub",
                                      r + "/.kestovan/attachments/sub");
       },
       ".kestovan/attachments/sub/a.png", "attachment path must not contain symlinks"},
      {"linked file",
       [&](const std::string& r) {
         fs::create_directories(r + "/.kestovan/attachments");
         fs::create_symlink(dir / "outside/a.png", r + "/.kestovan/attachments/a.png");
       },
       ".kestovan/attachments/a.png", "attachment path must not contain symlinks"},
      {"folder",
       [&](const std::string& r) { fs::create_directories(r + "/.kestovan/attachments/d"); },
       ".kestovan/attachments/d", "attachment image must be between 1 byte and 10 MB"},
      {"empty file",
       [&](const std::string& r) { attWrite(r + "/.kestovan/attachments/e.png", ""); },
       ".kestovan/attachments/e.png", "attachment image must be between 1 byte and 10 MB"},
      {"too large",
       [&](const std::string& r) {
         attWrite(r + "/.kestovan/attachments/l.png", png + std::string(kMaxImageBytes, '\0'));
       },
       ".kestovan/attachments/l.png", "attachment image must be between 1 byte and 10 MB"},
      {"text",
       [&](const std::string& r) { attWrite(r + "/.kestovan/attachments/t.png", "not an image"); },
       ".kestovan/attachments/t.png", "attachment is not an image"},
      {"outside", [](const std::string&) {}, "../outside/a.png",
       "attachment path is outside .kestovan/attachments"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string root = dir / ("root" + std::to_string(n++));
    fs::create_directories(root);
    c.setup(root);
    auto got = readAttachmentImage(root, c.path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    // The route to the model has to refuse the same paths; its message is not compared here.
    EXPECT_FALSE(visionImageDataURL(root, c.path)) << c.name;
  }
}

TEST(SaveImageFile, CopiesARegularImageFile) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  const std::string png = testing::PngBytes(8, 8);
  attWrite(dir / "drop/pic.png", png);
  // The link points to the very picture that is accepted below, so being a link is its one flaw.
  fs::create_symlink(dir / "drop/pic.png", dir / "drop/link.png");
  attWrite(dir / "drop/empty.png", "");
  attWrite(dir / "drop/text.png", "text");

  auto got = SaveImageFileInRoot(root, dir / "drop/pic.png");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(attRead(root + "/" + *got), png);

  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {dir / "drop/link.png", "pasted image path must not be a symlink"},
      {dir / "drop", "pasted image must be between 1 byte and 10 MB"},
      {dir / "drop/empty.png", "pasted image must be between 1 byte and 10 MB"},
      {dir / "drop/text.png", "pasted data is not a supported image"},
      {dir / "drop/none.png", "lstat " + (dir / "drop/none.png") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto bad = SaveImageFileInRoot(root, c.path);
    ASSERT_FALSE(bad) << c.path;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
  // The one file is the successful copy; the refusals added none.
  EXPECT_EQ(attCount(root), 1u);
}

TEST(SaveAttachmentDataURL, PastedFilesOfAnyType) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  struct Case {
    const char* name;
    std::string url;
    const char* ext;      // saved with this extension when set
    std::string message;  // else refused with this
  };
  // The explicit length is needed because the text contains a zero byte, at which a plain C string
  // would end: 5 + 1 + 5 = 11. The hex escape stops before "w" because that is no hex digit; a
  // following letter from a to f would be swallowed.
  const std::string content("hello\x00world", 11);
  const std::string b64 = base::Base64Encode(content);
  // The media type has no say in the extension, which comes from the name's last dot:
  // "archive.tar.gz" gives ".gz", and 13 letters are one too many. The README row also breaks the
  // Base64 text after 4 characters.
  const Case cases[] = {
      {"Report.PDF", "data:application/pdf;base64," + b64, ".pdf", ""},
      {"archive.tar.gz", "data:;base64," + b64, ".gz", ""},
      {"README", "data:text/plain;base64," + b64.substr(0, 4) + "\r\n" + b64.substr(4), ".bin", ""},
      {"a.thirteenchars", "data:x/y;base64," + b64, ".bin", ""},
      {"dir.v2/notes", "data:x/y;base64," + b64, ".bin", ""},
      {"a.png", "data:image/png;base64,", nullptr, "attachment must be between 1 byte and 25 MB"},
      {"a.txt", "data:text/plain,hello%20world", nullptr, "unsupported pasted file"},
      {"a.txt", "text/plain;base64," + b64, nullptr, "unsupported pasted file"},
      {"a.txt", "data:text/plain;base64,@@@@", nullptr,
       "decode pasted file: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = SaveAttachmentDataURLInRoot(root, c.name, c.url);
    // A null extension marks a row that has to be refused.
    if (c.ext == nullptr) {
      ASSERT_FALSE(got) << c.name << " " << c.url;
      EXPECT_EQ(got.error().Message(), c.message) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(got->ends_with(c.ext)) << c.name << " -> " << *got;
    EXPECT_EQ(attRead(root + "/" + *got), content) << c.name;
  }
  EXPECT_EQ(attCount(root), 5u);  // refusals leave nothing
}

TEST(SaveAttachmentFile, CopiesRegularFilesWithinTheLimit) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  const std::string max(static_cast<size_t>(kMaxAttachmentBytes), 'x');
  attWrite(dir / "drop/max.LOG", max);
  // One byte over the limit, next to a file of exactly the limit that has to be copied.
  attWrite(dir / "drop/over.log", max + "x");
  attWrite(dir / "drop/empty.txt", "");
  attWrite(dir / "drop.d/plain", "plain");
  fs::create_symlink(dir / "drop.d/plain", dir / "drop/link.txt");
  // A blocking open of a fifo without a writer would hang. The test therefore also shows that the
  // copy turns such a path away without waiting for one.
  ASSERT_EQ(::mkfifo((dir / "drop/fifo").c_str(), 0600), 0);

  auto got = SaveAttachmentFileInRoot(root, dir / "drop/max.LOG");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with(".log")) << *got;
  EXPECT_EQ(fs::file_size(root + "/" + *got), max.size());
  got = SaveAttachmentFileInRoot(root, dir / "drop.d/plain");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with(".bin")) << *got;  // the dot is in the folder's name only
  EXPECT_EQ(attRead(root + "/" + *got), "plain");

  const std::string size_msg = "attachment must be between 1 byte and 25 MB";
  struct Case {
    std::string path, message;
  };
  // Folder and fifo share the size message with empty and oversized files. The link has its own
  // message, although its target is a file that was just copied successfully.
  const Case cases[] = {
      {dir / "drop/over.log", size_msg},
      {dir / "drop/empty.txt", size_msg},
      {dir / "drop", size_msg},
      {dir / "drop/fifo", size_msg},
      {dir / "drop/link.txt", "attachment path must not be a symlink"},
      {dir / "drop/none", "lstat " + (dir / "drop/none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto bad = SaveAttachmentFileInRoot(root, c.path);
    ASSERT_FALSE(bad) << c.path;
    EXPECT_EQ(bad.error().Message(), c.message) << c.path;
  }
  EXPECT_EQ(attCount(root), 2u);
}

TEST(SaveAttachmentFile, AFileChangedWhileReadIsRefused) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  const std::string src = dir / "drop/grows.txt";
  attWrite(src, "first part");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The source starts with 10 bytes. One case appends 9 behind the reader's back, the other cuts
  // the file to 3, so the size check is tried in both directions.
  const Case cases[] = {
      {"grows", [&] { std::ofstream(src, std::ios::binary | std::ios::app) << " and more"; }},
      {"shrinks", [&] { fs::resize_file(src, 3); }},
  };
  for (const auto& c : cases) {
    // The previous case altered the file, so each one starts again from the same content.
    attWrite(src, "first part");
    bool changed = false;
    auto got = saveAttachmentFileInRoot(root, src, [&] {
      // The hook runs after every read of the source, but the change is made after the first one
      // only, so the file is altered once per case.
      if (!changed) c.change();
      changed = true;
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "attachment changed while reading") << c.name;
  }
  EXPECT_EQ(attCount(root), 0u);
}

TEST(ImageDataURL, TheStoredImageUnchanged) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  // Wider than the vision limit: the data URL still carries the bytes as saved.
  const std::string png = testing::PngBytes(2000, 10);
  // The general save is used on purpose: it stores the decoded bytes without looking for an image,
  // so the check on reading back has to do that work.
  auto saved = SaveAttachmentDataURLInRoot(root, "shot.png", imageDataURL("image/png", png));
  ASSERT_TRUE(saved) << saved.error().Message();
  auto url = ImageDataURLInRoot(root, *saved);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "data:image/png;base64," + base::Base64Encode(png));

  // Plain text under a ".png" name is stored without complaint. The read below refuses it by its
  // content, whatever the extension says.
  auto text = SaveAttachmentDataURLInRoot(root, "a.png", imageDataURL("text/plain", "plain"));
  ASSERT_TRUE(text) << text.error().Message();
  struct Case {
    std::string path, message;
  };
  // The last row names the saved image itself, but by its absolute path, which is refused even
  // though the file exists.
  const Case cases[] = {
      {*text, "attachment is not an image"},
      {".kestovan/attachments/../../secret.png",
       "attachment path is outside .kestovan/attachments"},
      {".kestovan/attachments", "attachment path is outside .kestovan/attachments"},
      {root + "/" + *saved, "attachment path must be relative"},
  };
  for (const auto& c : cases) {
    auto bad = ImageDataURLInRoot(root, c.path);
    ASSERT_FALSE(bad) << c.path;
    EXPECT_EQ(bad.error().Message(), c.message) << c.path;
  }
}

// A folder of fake clipboard programs put first on PATH.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin()); }

  std::string bin() const { return dir_ / "bin"; }
  std::string root() const { return dir_ / "ws"; }
  std::string file(const char* name) const { return dir_ / name; }

  void script(const char* name, const std::string& body) {
    const std::string path = bin() + "/" + name;
    // The "#!/bin/sh" line and the execute permission set below let the fake be found on PATH and
    // run like the real program. A second call with the same name replaces the script.
    attWrite(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  // The facade holds only what the test gives (plus PATH).
  base::env::ScopedOverride env(std::map<std::string, std::string> vars) {
    // The fakes come first and so win over installed programs, while the system folders still
    // supply "cat" and "sleep" to the scripts. The caller has to keep the returned object in a
    // variable, since the override lasts as long as it does.
    vars["PATH"] = bin() + ":/usr/bin:/bin";
    return base::env::ScopedOverride(std::move(vars));
  }

  testsupport::TempDir dir_;
};

TEST_F(ClipboardTest, WaylandAndX11Programs) {
  const std::string png = testing::PngBytes(8, 8);
  attWrite(file("clip.png"), png);
  // Each fake records its arguments in a file of its own and then prints the picture, so the test
  // can tell which program ran and with what command line.
  script("wl-paste", "echo \"$@\" > '" + file("wl-args") + "'\ncat '" + file("clip.png") + "'\n");
  script("xclip", "echo \"$@\" > '" + file("x-args") + "'\ncat '" + file("clip.png") + "'\n");
  {
    // Both fakes are installed, so WAYLAND_DISPLAY alone makes the choice. The block ends this
    // override before the next one begins.
    auto e = env({{"WAYLAND_DISPLAY", "wayland-0"}});
    auto got = SaveClipboardImageInRoot(base::Background(), root());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->ends_with(".png"));
    EXPECT_EQ(attRead(root() + "/" + *got), png);
    EXPECT_EQ(attRead(file("wl-args")), "--type image/png\n");
  }
  {
    auto e = env({{"DISPLAY", ":0"}});
    auto got = SaveClipboardImageInRoot(base::Background(), root());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(attRead(file("x-args")), "-selection clipboard -t image/png -o\n");
  }
}

TEST_F(ClipboardTest, FailuresName) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Success without output means an empty clipboard. On failure the trimmed error output is the
  // message, or the exit status when there is none. "hello" passes the clipboard step and is
  // refused by the image save, hence no "read clipboard image" prefix.
  const Case cases[] = {
      {"empty", "exit 0\n", "read clipboard image: clipboard has no image"},
      {"no image", "echo '  Error: target image/png not available  ' >&2\nexit 1\n",
       "read clipboard image: Error: target image/png not available"},
      {"silent failure", "exit 3\n", "read clipboard image: exit status 3"},
      {"not an image", "echo hello\n", "pasted data is not a supported image"},
  };
  for (const auto& c : cases) {
    script("xclip", c.body);
    // Without WAYLAND_DISPLAY the read goes to xclip, the script just written.
    auto e = env({});
    auto got = SaveClipboardImageInRoot(base::Background(), root());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  fs::remove(bin() + "/xclip");
  // Only the test's folder on PATH: the machine may have a real xclip.
  base::env::ScopedOverride e({{"PATH", bin()}});
  auto got = SaveClipboardImageInRoot(base::Background(), root());
  ASSERT_FALSE(got);
  // Just the start is compared, because the rest of the message is the system's reason for not
  // finding the program.
  EXPECT_TRUE(got.error().Message().starts_with("read clipboard image: exec: \"xclip\""))
      << got.error().Message();
  EXPECT_EQ(attCount(root()), 0u);
}

TEST_F(ClipboardTest, StuckProgramIsKilledAtTheLimit) {
  // The program and a child it started hang; both must be gone once the read has failed.
  script("xclip", "sleep 1000 &\necho \"child $!\" >> '" + file("pids") +
                      "'\necho \"shell $$\" >> '" + file("pids") + "'\nwait\n");
  auto e = env({});
  // Clock and result are declared before the thread that refers to them. A jthread joins when it
  // is destroyed, so both outlive it on every way out of the test.
  base::FakeClock clock;
  base::Result<std::string> got;
  std::jthread reader([&] {
    got = SaveClipboardImageInRoot(base::Background(), root(), {std::chrono::seconds(10), &clock});
  });
  std::map<std::string, int> pids;
  // The script writes its two lines one after the other, so the file may be missing or half
  // complete at first. Polling goes on until both process numbers are there.
  ASSERT_TRUE(proc::testing::WaitUntil([&] {
    pids = proc::testing::TaggedPids(attRead(file("pids")));
    return pids.size() == 2;
  }));
  proc::testing::Reaper reaper;
  // Both processes are registered before the clock moves, while they are still hanging, so that
  // their end can be observed afterwards.
  ASSERT_TRUE(reaper.Add(pids["shell"]));
  ASSERT_TRUE(reaper.Add(pids["child"]));
  // The reader has to be waiting on the fake clock before it is advanced. Otherwise its 10 seconds
  // would start after the jump and, as nothing moves the clock again, never run out.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  // The thread writes the result, so it may be read only after the join.
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read clipboard image: xclip did not answer within 10s");
  // Killed processes need a moment to disappear, so this polls instead of checking once. The child
  // counts too: ending the shell alone would leave "sleep 1000" behind.
  EXPECT_TRUE(proc::testing::WaitUntil([&] { return reaper.AllGone(); }));
}

}  // namespace
}  // namespace kestovan::control
