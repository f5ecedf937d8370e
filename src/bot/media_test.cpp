/*
 * Exercises the saving of chat media from end to end: downloads, bytes an adapter carries, the
 * names files get and the text added to a turn. Most tests build a table of cases, run each
 * through one function and compare the error text or the extension of the stored file. The
 * download tests script replies on a test vendor first, then ask for its URLs; the saving tests
 * write into a temporary workspace root of their own. Gates hold a reply in mid-body, so
 * cancellation and early refusal can be observed without relying on timing.
 */
#include "bot/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bot/mimetypes.h"
#include "netclient/url.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"

namespace kestovan::bot {
namespace {

using namespace std::string_literals;
using testvendor::Reply;

// 1024 * 1024, so the 25 * kMiB limit used below is 26,214,400 bytes, although the error texts
// speak of "MB".
constexpr size_t kMiB = 1048576;

// A PNG signature and padding: all the image store looks at.
std::string pngBytes(size_t size) {
  // The eight signature bytes must survive the resize, so size has to be at least 8; the smallest
  // picture here, 16 bytes, is the signature and 8 bytes of padding.
  std::string out = "\x89PNG\r\n\x1a\n"s;
  out.resize(size, '\x01');
  return out;
}

std::string readFile(const std::string& path) {
  // Binary mode keeps line ends as they were stored. A file that cannot be opened reads as "",
  // which makes the comparison in the caller fail instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string extensionOf(const std::string& path) {
  // The result starts at the last dot and keeps its letter case, so an expected ".jpeg" for a name
  // ending in ".JPEG" also shows that the store lowers the extension.
  return std::filesystem::path(path).extension().string();
}

// The expected error, or else a file in the attachment folder with the expected extension.
void expectSaveOutcome(const base::Result<std::string>& saved, const std::string& error,
                       const std::string& ext) {
  if (!error.empty()) {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers must therefore
    // check the result again before they dereference it.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), error);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, so error() is not read from a
  // result that holds a path.
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->starts_with(".kestovan/attachments/")) << *saved;
  EXPECT_EQ(extensionOf(*saved), ext);
}

TEST(SaveOneInboundMedia, DownloadsWithinTheRules) {
  testsupport::TempDir root;
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // The largest body that is accepted. The next case appends a single byte to it, so the two
  // together pin the limit from both sides.
  const std::string full(25 * kMiB, 'a');

  // Cases may stop early: trailing members left out become empty strings, which here means no
  // expected error, no extension or no check of the body.
  struct Case {
    std::string name;
    std::string path;    // served at this path
    std::string target;  // appended to the vendor's URL
    Reply reply;
    std::string error;  // expected error; empty: saved
    std::string ext;    // extension of the saved file
    std::string body;   // bytes of the saved file; empty: not checked
  };
  std::vector<Case> cases = {
      {"exactly 25 MiB", "/full.log", "/full.log",
       Reply(200).Header("Content-Type", "text/plain").Raw(full), "", ".log", full},
      {"one byte more", "/over.log", "/over.log", Reply(200).Raw(full + "a"),
       "media must be between 1 byte and 25 MB"},
      {"empty body", "/empty.txt", "/empty.txt", Reply(200),
       "media must be between 1 byte and 25 MB"},
      {"PNG served as octet-stream", "/pic", "/pic",
       Reply(200).Header("Content-Type", "Application/Octet-Stream").Raw(pngBytes(64)), "", ".png"},
      {"a declared type is kept", "/notes.md", "/notes.md",
       Reply(200).Header("Content-Type", "text/markdown; charset=utf-8").Raw("# hi"), "", ".md",
       "# hi"},
      {"no path: named by the type", "/", "",
       Reply(200).Header("Content-Type", "application/pdf").Raw("%PDF-1.7"), "", ".pdf"},
      {"a trailing slash: the element before it", "/dir.d/", "/dir.d/",
       Reply(200).Raw("plain text"), "", ".d"},
      {"a picture over 10 MiB is not kept as a file", "/big.png", "/big.png",
       Reply(200).Header("Content-Type", "image/png").Raw(pngBytes(12 * kMiB)),
       "pasted image must be between 1 byte and 10 MB"},
      {"not found", "/missing", "/missing", Reply(404).Raw("nope"), "download media: HTTP 404"},
      // Followed; the name still comes from the URL asked for.
      {"redirect", "/moved.txt", "/moved.txt", Reply(302).Header("Location", "/final.csv"), "",
       ".txt", "a,b\n"},
  };
  // The redirect's target needs its own reply, queued before any request is made. It ends in .csv
  // while the case expects .txt, which shows that the first URL names the file.
  vendor.Enqueue("/final.csv", Reply(200).Header("Content-Type", "text/csv").Raw("a,b\n"));
  for (auto& c : cases) vendor.Enqueue(c.path, c.reply);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two blanks before the URL are deliberate: every case also shows that surrounding white
    // space is dropped before the URL is parsed.
    auto saved =
        saveOneInboundMedia(base::Background(), root.path(), "  " + vendor.URL() + c.target);
    expectSaveOutcome(saved, c.error, c.ext);
    // Checked again because the helper's assertions do not end this test; dereferencing a failed
    // result here would be an error of the test itself.
    if (saved && !c.body.empty()) {
      EXPECT_EQ(readFile(root / *saved), c.body);
    }
  }
  // Each request was a plain GET; the redirect was followed.
  for (const auto& r : vendor.Requests()) EXPECT_EQ(r.method, "GET");
  // One request for the target shows that the redirect was followed once and that its reply was
  // what got stored.
  EXPECT_EQ(vendor.Requests("/final.csv").size(), 1u);
}

TEST(SaveOneInboundMedia, RefusesWhatItCannotFetch) {
  testsupport::TempDir root;
  struct Case {
    std::string url;
    std::string error;
  };
  // The scheme is reported in lower case, so "FILE" comes back as "file", and a relative reference
  // counts as having an empty scheme. White space alone is treated like no URL at all.
  const Case cases[] = {
      {"", "empty media URL"},
      {" \t ", "empty media URL"},
      {"ftp://127.0.0.1/a.txt", "unsupported media URL scheme \"ftp\""},
      {"FILE:///etc/passwd", "unsupported media URL scheme \"file\""},
      {"/relative/a.png", "unsupported media URL scheme \"\""},
  };
  for (const auto& c : cases) {
    auto saved = saveOneInboundMedia(base::Background(), root.path(), c.url);
    ASSERT_FALSE(saved) << c.url;
    EXPECT_EQ(saved.error().Message(), c.error) << c.url;
  }
  // A host that refuses the connection gives the transport's error.
  testvendor::Vendor vendor;
  // The URL has to be taken while the vendor still runs; stopping it afterwards leaves an address
  // on which nothing listens. Only failure is checked, because the wording belongs to the
  // transport.
  const std::string url = vendor.URL() + "/x";
  vendor.Stop();
  EXPECT_FALSE(saveOneInboundMedia(base::Background(), root.path(), url));
}

TEST(SaveOneInboundMedia, StalledBodyEndsWithTheContext) {
  testsupport::TempDir root;
  testvendor::Vendor vendor;
  // Nothing in this test opens the gate, so the reply stays stuck after its first bytes and only
  // cancellation can end the download.
  testvendor::Gate never;
  vendor.Enqueue("/slow.bin", Reply(200).Raw("first bytes").Pause(never).Raw("rest"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the reply has reached the gate puts the cancellation in the middle of the
    // body, not before the request was sent.
    never.WaitReached();
    cancel();
  });
  auto saved = saveOneInboundMedia(ctx, root.path(), vendor.URL() + "/slow.bin");
  // The join must come before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(base::Is(saved.error(), base::Canceled)) << saved.error().Message();
  // The connection was given up, and nothing was stored.
  EXPECT_TRUE(never.WaitLeft());
  // Not even the folder may exist, so a download has to be complete before the store touches the
  // workspace.
  EXPECT_FALSE(std::filesystem::exists(root / ".kestovan"));
}

// A refused body is given up where the refusal is known: the bytes past the limit, or any body of
// a failed status, are never waited for, and the connection is dropped.
TEST(SaveOneInboundMedia, StopsReadingARefusedBody) {
  testsupport::TempDir root;
  testvendor::Vendor vendor;
  testvendor::Gate over_gate, status_gate;
  // One byte past the limit is sent before the gate, which is enough to know the refusal. A reader
  // that wanted the whole body would wait for "tail" and hang here.
  vendor.Enqueue("/over.bin",
                 Reply(200).Raw(std::string(25 * kMiB + 1, 'a')).Pause(over_gate).Raw("tail"));
  // The status alone decides this one, so "partial" is sent only to keep the reply open with a
  // body under way.
  vendor.Enqueue("/gone.txt", Reply(410).Raw("partial").Pause(status_gate).Raw("rest"));

  auto over = saveOneInboundMedia(base::Background(), root.path(), vendor.URL() + "/over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "media must be between 1 byte and 25 MB");
  auto gone = saveOneInboundMedia(base::Background(), root.path(), vendor.URL() + "/gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "download media: HTTP 410");

  for (const auto* gate : {&over_gate, &status_gate}) {
    // The client went away: the reply gave up at its gate, or, when the client was quicker, its
    // next write failed before it got there. Either way the gate never had to open.
    if (gate->Reached() > 0) {
      EXPECT_TRUE(gate->WaitLeft());
    }
    EXPECT_FALSE(gate->IsOpen());
  }
  EXPECT_FALSE(std::filesystem::exists(root / ".kestovan"));
}

TEST(SaveInboundMedia, KeepsGoingPastFailures) {
  testsupport::TempDir root;
  testvendor::Vendor vendor;
  vendor.Enqueue("/a.txt", Reply(200).Raw("a"));
  vendor.Enqueue("/b.txt", Reply(500));
  vendor.Enqueue("/c.pdf", Reply(200).Raw("%PDF-"));
  auto [paths, errors] = saveInboundMedia(
      base::Background(), root.path(),
      {vendor.URL() + "/a.txt", "", vendor.URL() + "/b.txt", vendor.URL() + "/c.pdf"});
  // The second and third URLs fail, so paths[1] belongs to the fourth URL: positions in either
  // list do not match positions in the input. The ASSERT on the size guards the indexing below.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(extensionOf(paths[0]), ".txt");
  EXPECT_EQ(extensionOf(paths[1]), ".pdf");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Message(), "empty media URL");
  EXPECT_EQ(errors[1].Message(), "download media: HTTP 500");
}

TEST(MediaFilename, LastPathElementOrTheTypesExtension) {
  struct Case {
    std::string url;
    std::string type;
    std::string name;
  };
  // Query and fragment do not count as part of the name, escapes are decoded, and a malformed one
  // such as "%zz" stays as written. "%20" decodes to a blank, which is no name, so the type
  // decides. Letter case is kept at this stage: ".JPG" stays ".JPG".
  const Case cases[] = {
      {"http://h/a/b.png?size=2#top", "image/png", "b.png"},
      {"http://h/a/dir/", "text/plain", "dir"},
      {"http://h/%E5%9B%BE.JPG", "", "\xe5\x9b\xbe.JPG"},
      {"http://h/a%2Fb.txt", "", "b.txt"},  // an escaped slash still separates
      {"http://h/bad%zz.txt", "", "bad%zz.txt"},
      {"http://h", "application/x-unknown", "media.bin"},
      {"http://h", "", "media.bin"},
      {"http://h/", "application/pdf", "media.pdf"},
      {"http://h///", "Text/HTML; charset=utf-8", "media.htm"},  // first in sorted order
      {"http://h/?q=1", "image/jpeg", "media.jpeg"},
      {"http://h/%20", "audio/ogg", "media.ogg"},
  };
  for (const auto& c : cases) {
    auto u = netclient::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(mediaFilename(*u, c.type), c.name) << c.url << " " << c.type;
  }
}

TEST(ExtensionsByType, SortedAndIndependentOfParameters) {
  EXPECT_EQ(extensionsByType("image/jpeg"), (std::vector<std::string>{".jpeg", ".jpg"}));
  // Blanks before the type and before the semicolon, capitals and a parameter are all present at
  // once; each has to be removed for the lookup to succeed.
  EXPECT_EQ(extensionsByType(" AUDIO/MPEG ; x=1"), (std::vector<std::string>{".mp3"}));
  EXPECT_TRUE(extensionsByType("application/octet-stream").empty());
  EXPECT_TRUE(extensionsByType("").empty());
}

TEST(SaveOneInboundMediaItem, BytesLoadersAndTheImageFallback) {
  testsupport::TempDir root;
  // The returned function captures data and name by copy, so it stays valid after this call has
  // returned and while it sits in the table of cases.
  auto loader = [](std::string data, std::string name) {
    return [data, name](const base::Context&) -> base::Result<InboundMedia::Loaded> {
      return InboundMedia::Loaded{data, name};
    };
  };
  struct Case {
    std::string name;
    InboundMedia item;
    std::string error;  // empty: saved
    std::string ext;
  };
  // Members not named in the designated initialisers stay empty, so each item sets just what its
  // case is about. A usable name decides the extension before the type does: " shot.JPEG " with
  // image/png is stored as .jpeg.
  std::vector<Case> cases;
  cases.push_back({"a picture goes to the image store",
                   {.MIME = "image/png", .Data = pngBytes(32)},
                   "",
                   ".png"});
  // 12 MiB is too much for the image store: kept as a plain file under its own name's extension.
  cases.push_back({"a large picture becomes a file",
                   {.Name = " shot.JPEG ", .MIME = "image/png", .Data = pngBytes(12 * kMiB)},
                   "",
                   ".jpeg"});
  cases.push_back({"a type the image store refuses becomes a file",
                   {.MIME = "image/svg+xml", .Data = "<svg/>"},
                   "",
                   ".svg"});
  cases.push_back({"sniffed when the type says nothing",
                   {.MIME = "application/octet-stream", .Data = "%PDF-1.4"},
                   "",
                   ".pdf"});
  // With neither name nor type, the signature in the bytes is all that can identify this as a
  // picture.
  cases.push_back({"a PNG without a type is a picture", {.Data = pngBytes(16)}, "", ".png"});
  // A name of blanks counts as none, which lets the loader's name through; its ".DOCX" is stored
  // in lower case.
  cases.push_back({"the loader's name when the item has none",
                   {.Name = "  ", .Load = loader("PK\x03\x04", "report.DOCX")},
                   "",
                   ".docx"});
  cases.push_back({"the item's name wins over the loader's",
                   {.Name = "a.txt", .Load = loader("text", "b.csv")},
                   "",
                   ".txt"});
  // "ignored" would pass the size check if Data were used. The error shows that a loader replaces
  // Data even when it delivers nothing.
  cases.push_back({"loaded bytes, not Data",
                   {.Data = "ignored", .Load = loader("", "x.txt")},
                   "media must be between 1 byte and 25 MB"});
  // Neither Data nor Load is set, so the item has zero bytes and falls below the lower limit of
  // one byte.
  cases.push_back({"empty data", {.Name = "x.txt"}, "media must be between 1 byte and 25 MB"});
  cases.push_back({"over 25 MiB",
                   {.Name = "x.bin", .Data = std::string(25 * kMiB + 1, 'x')},
                   "media must be between 1 byte and 25 MB"});
  cases.push_back({"a failing loader",
                   {.Name = "x.txt",
                    .Load = [](const base::Context&) -> base::Result<InboundMedia::Loaded> {
                      // The loader's error has to come back word for word, with no prefix added.
                      return base::Fail(base::NewError("download resource: 403"));
                    }},
                   "download resource: 403"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = saveOneInboundMediaItem(base::Background(), root.path(), c.item);
    expectSaveOutcome(saved, c.error, c.ext);
  }
}

TEST(SaveInboundMediaItems, FailureTextsOnlyForFailedItemsThatCarryOne) {
  testsupport::TempDir root;
  auto failing = [](const base::Context&) -> base::Result<InboundMedia::Loaded> {
    return base::Fail(base::NewError("expired"));
  };
  // The first and third items fail and the other two are stored. The last one carries a failure
  // text although it succeeds, to show that the text is then dropped.
  std::vector<InboundMedia> items = {
      {.Name = "voice.amr", .Load = failing, .FailureText = "  [语音消息，下载失败]  "},
      {.Name = "a.txt", .Data = "a"},
      {.Name = "b.txt", .FailureText = "   "},  // fails (empty) with a blank text
      {.Name = "c.txt", .Data = "c", .FailureText = "not used"},
  };
  auto out = saveInboundMediaItems(base::Background(), root.path(), items);
  ASSERT_EQ(out.paths.size(), 2u);
  EXPECT_EQ(readFile(root / out.paths[0]), "a");
  EXPECT_EQ(readFile(root / out.paths[1]), "c");
  ASSERT_EQ(out.errors.size(), 2u);
  EXPECT_EQ(out.errors[0].Message(), "expired");
  // Two errors but one text: the blank text of the third item is left out and the first is
  // trimmed. The two lists therefore cannot be paired by index.
  EXPECT_EQ(out.failureTexts, std::vector<std::string>{"[语音消息，下载失败]"});
}

TEST(MediaTexts, FallbacksThenAttachmentList) {
  struct Case {
    std::string text;
    std::vector<std::string> failures;
    std::vector<std::string> paths;
    std::string want;
  };
  // Failure texts are trimmed, blank ones skipped, and each takes a line of its own; the
  // attachment list is set off by an empty line. When the text before it is only white space, no
  // separator is written, so the result starts with "Attachments:".
  const Case cases[] = {
      {"look", {}, {}, "look"},
      {"look", {" [图片无法下载] ", "", "b"}, {}, "look\n[图片无法下载]\nb"},
      {"", {"a", "b"}, {}, "a\nb"},
      {"look",
       {},
       {".kestovan/attachments/p1.png", ".kestovan/attachments/p2.png"},
       "look\n\nAttachments:\n@.kestovan/attachments/p1.png\n@.kestovan/attachments/p2.png"},
      {" \n ", {}, {".kestovan/attachments/f.pdf"}, "Attachments:\n@.kestovan/attachments/f.pdf"},
      {"look", {"[文件过大]"}, {"p"}, "look\n[文件过大]\n\nAttachments:\n@p"},
  };
  for (const auto& c : cases) {
    // The nesting fixes the order: failure texts join the message first and the list comes last.
    // Swapped, the failure texts would follow the paths and read like part of the list.
    EXPECT_EQ(appendMediaRefs(appendMediaFallbacks(c.text, c.failures), c.paths), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestovan::bot
