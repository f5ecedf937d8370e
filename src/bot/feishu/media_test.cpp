// Outbound files of the Feishu/Lark adapter: the lookup in the configured folders with its checks
// and limits on real files, the file types, and the uploads against a fake open platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/send_testing.h"
#include "bot/model.h"
#include "config/config.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"
#include "testvendor/feishu.h"

namespace kestovan::bot::feishu {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Tests the media path on two levels. The lookup tests lay out real files, folders and symbolic
// links in a temporary directory and call readOutboundFile and loadOutboundMedia directly. The
// sending tests go through Send on a rig whose fake platform records the requests, then compare
// the order of calls, the form parts, the posted messages and the log. Failures are set on the
// fake before the Send they are meant to hit. Many errors are compared as whole strings, so a
// reworded message in the adapter needs the same change here.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so whoever opens the file next
  // sees all the bytes.
  std::ofstream(p, std::ios::binary) << data;
}

// A file of size bytes without writing them (a sparse file reads as zeros).
void sizedFile(const fs::path& p, uintmax_t size) {
  // resize_file fails on a missing file, so an empty one has to exist first.
  writeFile(p, "");
  fs::resize_file(p, size);
}

TEST(FeishuFileTypeTest, ByLowerCaseExtension) {
  // Beyond the plain extensions, the pairs pin three rules: case is ignored, just the last
  // extension counts ("archive.tar.gz" is looked up as ".gz"), and a dot in a folder name is no
  // extension ("dir.v2/notes" gives "stream").
  const std::pair<std::string, std::string> cases[] = {
      {"report.PDF", "pdf"},  {"slides.pptx", "ppt"},
      {"voice.opus", "opus"}, {"archive.tar.gz", "stream"},
      {"clip.mp4", "mp4"},    {"memo.doc", "doc"},
      {"memo.DOCX", "doc"},   {"sheet.xls", "xls"},
      {"sheet.xlsx", "xls"},  {"deck.ppt", "ppt"},
      {"README", "stream"},   {"dir.v2/notes", "stream"},
      {"", "stream"},         {"shot.png", "stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(feishuFileType(name), want) << name;
}

// Builds adapters that differ only in their configured folders. root() joins a name to the
// temporary directory and creates nothing, so a test can also configure a folder that does not
// exist.
class FeishuMediaLookupTest : public ::testing::Test {
 protected:
  std::shared_ptr<adapter> withRoots(std::vector<std::string> roots) {
    config::FeishuBotConfig cfg;
    cfg.app_id = "cli_a";
    cfg.outbound_media_roots = std::move(roots);
    return New(cfg, &logger_);
  }
  std::string root(std::string_view name) const { return dir_ / name; }

  testsupport::TempDir dir_{"feishu-media-"};
  Logger logger_;
};

TEST_F(FeishuMediaLookupTest, ErrorsOfTheLookup) {
  writeFile(root("a") + "/dup.txt", "one");
  writeFile(root("b") + "/dup.txt", "two");
  writeFile(root("a") + "/only.txt", "x");
  writeFile(root("outside") + "/secret.txt", "s");
  ASSERT_EQ(::symlink((root("outside") + "/secret.txt").c_str(), (root("a") + "/link.txt").c_str()),
            0);
  // A relative link is resolved from the folder that holds it, so this one leads to the existing
  // secret.txt. The refusal expected below therefore comes from leaving the root and not from a
  // dangling link.
  ASSERT_EQ(::symlink("../outside/secret.txt", (root("a") + "/rel.txt").c_str()), 0);
  // A lookup of "sub" opens this folder and then skips it as no regular file, hence "not found"
  // and not "cannot open". "sub/x.txt" needs no file: the "/" refuses it before any folder is
  // opened.
  fs::create_directories(root("a") + "/sub");
  // Opening a regular file as a root fails with something other than ENOENT, so it is reported,
  // while a missing root is passed over.
  writeFile(root("plain-file"), "not a folder");

  struct Case {
    std::vector<std::string> roots;
    std::string ref;
    std::string err;  // the whole error, or its start when it ends in ": "
  };
  const std::string a = root("a"), b = root("b");
  // In the case with three roots the blank first one is skipped but still counted, so the message
  // names root 2. The lookup ends there and does not reach the third root, which does hold
  // only.txt.
  const Case cases[] = {
      {{},
       "only.txt",
       "feishu outbound media: local file sending is disabled (set outbound_media_roots)"},
      {{a}, "  ", "feishu outbound media: empty ref"},
      {{a}, "sub/x.txt", "feishu outbound media: ref must be a bare file name"},
      {{a}, "../outside/secret.txt", "feishu outbound media: ref must be a bare file name"},
      {{a}, a + "/only.txt", "feishu outbound media: ref must be a bare file name"},
      {{a}, ".", "feishu outbound media: ref must be a bare file name"},
      {{a}, "..", "feishu outbound media: ref must be a bare file name"},
      {{a}, "/", "feishu outbound media: ref must be a bare file name"},
      {{a}, "C:only.txt", "feishu outbound media: ref must be a bare file name"},
      {{a}, "only.txt:stream", "feishu outbound media: ref must be a bare file name"},
      {{"  ", "rel/dir", a},
       "only.txt",
       "feishu outbound media: configured root 2 must be absolute"},
      {{a, b},
       "dup.txt",
       "feishu outbound media: \"dup.txt\" exists in more than one configured root"},
      {{a}, "link.txt", "feishu outbound media: cannot open \"link.txt\" in configured root 1: "},
      {{a}, "rel.txt", "feishu outbound media: cannot open \"rel.txt\" in configured root 1: "},
      {{a}, "sub", "feishu outbound media: \"sub\" not found in any configured root"},
      {{a}, "none.txt", "feishu outbound media: \"none.txt\" not found in any configured root"},
      {{root("plain-file")},
       "only.txt",
       "feishu outbound media: configured root 1 is unavailable: "},
  };
  for (const Case& c : cases) {
    auto got = withRoots(c.roots)->readOutboundFile(c.ref);
    ASSERT_FALSE(got) << c.ref;
    // After such a prefix comes the system's own error text, so only the start is compared.
    if (c.err.ends_with(": ")) {
      EXPECT_THAT(got.error().Message(), StartsWith(c.err)) << c.ref;
    } else {
      EXPECT_EQ(got.error().Message(), c.err) << c.ref;
    }
  }
}

// Each of the first three roots is passed over for a different reason: blank, missing, and holding
// a folder of that name. The fourth is found only if the spaces around its path are trimmed.
TEST_F(FeishuMediaLookupTest, TrimmedNameFoundPastMissingAndBlankRoots) {
  writeFile(root("b") + "/note.txt", "hello");
  fs::create_directories(root("a") + "/note.txt");  // a folder of that name is skipped
  auto got = withRoots({"", root("missing"), root("a"), " " + root("b") + " "})
                 ->readOutboundFile("  note.txt ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "hello");
  // The name handed back is the trimmed one, and the upload uses it as the file name.
  EXPECT_EQ(got->second, "note.txt");
}

TEST_F(FeishuMediaLookupTest, SizeLimitsOfOneFileAndOfTheMessage) {
  sizedFile(root("a") + "/empty.bin", 0);
  sizedFile(root("a") + "/over.bin", kMaxResourceBytes + 1);
  sizedFile(root("a") + "/max.bin", kMaxResourceBytes);
  // Each half is allowed alone, but 13 + 13 = 26 MiB is over the limit for one message.
  sizedFile(root("a") + "/half1.bin", 13 * 1024 * 1024);
  sizedFile(root("a") + "/half2.bin", 13 * 1024 * 1024);
  auto a = withRoots({root("a")});
  for (const std::string name : {"empty.bin", "over.bin"}) {
    auto got = a->readOutboundFile(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(),
              "feishu outbound media: \"" + name + "\" must be between 1 byte and 25 MB");
  }
  // A file of exactly the limit passes both checks: the read asks for one byte more and does not
  // get it, and the total check refuses only what exceeds the room left.
  auto max = a->loadOutboundMedia({"max.bin"});
  ASSERT_TRUE(max) << max.error().Message();
  ASSERT_EQ(max->size(), 1u);
  EXPECT_EQ((*max)[0].data.size(), kMaxResourceBytes);

  auto both = a->loadOutboundMedia({"half1.bin", "half2.bin"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "feishu outbound media: total payload must not exceed 25 MB");
  // The first bad reference ends the loading.
  auto first_bad = a->loadOutboundMedia({"none.bin", "empty.bin"});
  ASSERT_FALSE(first_bad);
  // "empty.bin" would fail too, but with the size error, so this text shows that the references
  // are read in order.
  EXPECT_THAT(first_bad.error().Message(), HasSubstr("\"none.bin\" not found"));
}

TEST_F(FeishuMediaLookupTest, RefusedOpenKeepsItsSystemCause) {
  writeFile(root("outside") + "/s.txt", "s");
  fs::create_directories(root("a"));
  ASSERT_EQ(::symlink((root("outside") + "/s.txt").c_str(), (root("a") + "/l.txt").c_str()), 0);
  auto got = withRoots({root("a")})->readOutboundFile("l.txt");
  ASSERT_FALSE(got);
  // The errno is wrapped in a message with the file name and root number and must still be found
  // there. Its exact value is left open.
  EXPECT_NE(base::ErrnoOf(got.error()), 0);
}

// ---- sending files ----

namespace tv = testvendor;

// Enough of a PNG to be recognised by content. It holds NUL bytes, so a string built from the
// pointer alone would end after the first 8 bytes; the users pass sizeof kPNG - 1, which also
// leaves out the literal's own terminator.
constexpr char kPNG[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

class FeishuMediaSendTest : public ::testing::Test {
 protected:
  FeishuMediaSendTest() {
    writeFile(dir_ / "shot.png", std::string(kPNG, sizeof kPNG - 1));
    writeFile(dir_ / "a.txt", "first");
    writeFile(dir_ / "b.txt", "second");
    writeFile(dir_ / "c.txt", "third");
  }
  // Without a text, Send goes straight to the files. ReplyToMsgID stays empty, so messages are
  // created unless a test sets it.
  static OutboundMessage files(std::vector<std::string> refs, std::string text = "") {
    OutboundMessage m;
    m.ChatID = "oc_1";
    m.Text = std::move(text);
    m.MediaURLs = std::move(refs);
    return m;
  }
  using Names = std::vector<std::string>;

  testsupport::LogFile log_;
  testsupport::TempDir dir_{"feishu-media-send-"};
  // Members are initialised in the order they are declared, so dir_ has to stay above rig_, which
  // takes its path.
  testing::SendRig rig_{{.roots = {dir_.path()}}};
};

TEST_F(FeishuMediaSendTest, LookupFailuresSendNothingNotEvenTheText) {
  // The good file comes first on purpose: all references are loaded before the text or any upload
  // goes out.
  auto [res, err] = rig_.a->Send(base::Background(), files({"a.txt", "missing.txt"}, "see files"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "feishu outbound media: \"missing.txt\" not found in any configured root");
  EXPECT_TRUE(rig_.fake.Requests().empty());

  testing::SendRig disabled;
  auto [res2, err2] = disabled.a->Send(base::Background(), files({"a.txt"}, "see files"));
  ASSERT_TRUE(err2);
  EXPECT_THAT(err2.Message(), HasSubstr("local file sending is disabled"));
  EXPECT_TRUE(disabled.fake.Requests().empty());
}

TEST_F(FeishuMediaSendTest, TextThenFilesAndAFailedTextStopsTheFiles) {
  auto [res, err] = rig_.a->Send(base::Background(), files({"shot.png", " a.txt "}, "here"));
  ASSERT_FALSE(err) << err.Message();
  // The first "create" is the text card; after it each file takes an upload and a message of its
  // own. The indexes into calls below follow this order, so calls[1] is the image upload and
  // calls[3] the file upload.
  EXPECT_EQ(rig_.Endpoints(), (Names{"create", "image_upload", "create", "file_upload", "create"}));
  const auto msgs = rig_.fake.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(res.DeliveredMessageIDs(),
            (Names{msgs[0].message_id, msgs[1].message_id, msgs[2].message_id}));
  // After merging, MessageID is that of the last message, while DeliveredMessageIDs keeps all
  // three in order.
  EXPECT_EQ(res.MessageID, msgs[2].message_id);
  const auto calls = rig_.Calls();
  ASSERT_NE(calls[1].Part("image_type"), nullptr);
  EXPECT_EQ(calls[1].Part("image_type")->value, "message");
  ASSERT_NE(calls[1].Part("image"), nullptr);
  EXPECT_EQ(calls[1].Part("image")->value, std::string(kPNG, sizeof kPNG - 1));
  EXPECT_EQ(msgs[1].msg_type, "image");
  EXPECT_THAT(msgs[1].content, MatchesRegex(R"(\{"image_key":"img_v2_[0-9]+"\})"));
  EXPECT_EQ(msgs[2].msg_type, "file");
  EXPECT_THAT(msgs[2].content, MatchesRegex(R"(\{"file_key":"file_v2_[0-9]+"\})"));
  ASSERT_NE(calls[3].Part("file_name"), nullptr);
  EXPECT_EQ(calls[3].Part("file_name")->value, "a.txt");
  // Every message has a key of its own.
  EXPECT_NE(msgs[1].uuid, msgs[2].uuid);

  rig_.fake.FailCode(tv::kFeishuCreate, 230002, "bot not in chat");
  const size_t before = rig_.Calls().size();
  auto [res2, err2] = rig_.a->Send(base::Background(), files({"a.txt"}, "here"));
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "feishu send error: bot not in chat (code 230002)");
  // One call more and no other: this code is neither transient nor a card limit, so there is no
  // second attempt, no plain text version and no upload.
  EXPECT_EQ(rig_.Calls().size(), before + 1);
}

TEST_F(FeishuMediaSendTest, ImageRefusedAsImageGoesAsAStreamFileReplyingToo) {
  rig_.fake.FailCode(tv::kFeishuImageUpload, 234011, "bad image");
  OutboundMessage m = files({"shot.png"});
  m.ReplyToMsgID = "om_in";
  auto [res, err] = rig_.a->Send(base::Background(), m);
  ASSERT_FALSE(err) << err.Message();
  // The refused image upload is tried once, since its error is not transient. The same bytes then
  // go up as a file, and the message is posted as a reply because ReplyToMsgID is set.
  EXPECT_EQ(rig_.Endpoints(), (Names{"image_upload", "file_upload", "reply"}));
  const auto up = rig_.Calls()[1];
  ASSERT_TRUE(up.Part("file_type") && up.Part("file_name") && up.Part("file"));
  EXPECT_EQ(up.Part("file_type")->value, "stream");
  EXPECT_EQ(up.Part("file_name")->value, "shot.png");
  EXPECT_EQ(up.Part("file")->file_name, "shot.png");
  EXPECT_EQ(up.Part("duration"), nullptr);
  const auto msgs = rig_.fake.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].reply_to, "om_in");
  EXPECT_THAT(msgs[0].content, MatchesRegex(R"(\{"file_key":"file_v2_[0-9]+"\})"));
  EXPECT_EQ(res.MessageID, msgs[0].message_id);
  // The second literal needs the delimiter j: its text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_THAT(
      log_.Text(),
      HasSubstr(
          R"("msg":"feishu image upload failed; falling back to file",)"
          R"j("platform":"feishu","err":"feishu image upload error: bad image (code 234011)")j"));
}

TEST_F(FeishuMediaSendTest, SecondOfThreeFailingKeepsTheFirstAndSkipsTheThird) {
  // With status 200 these are ordinary answers given in turn: a.txt gets a key, and b.txt gets a
  // success without one, which uploadAnswer turns into an error.
  rig_.fake.FailHTTP(tv::kFeishuFileUpload, 200, R"({"code":0,"data":{"file_key":"file_a"}})");
  rig_.fake.FailHTTP(tv::kFeishuFileUpload, 200, R"({"code":0,"data":{}})");
  auto [res, err] = rig_.a->Send(base::Background(), files({"a.txt", "b.txt", "c.txt"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "feishu file upload error: missing file key");
  const auto msgs = rig_.fake.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, R"({"file_key":"file_a"})");
  EXPECT_EQ(res.DeliveredMessageIDs(), Names{msgs[0].message_id});
  // The missing key is not retried, and there is no upload for c.txt.
  EXPECT_EQ(rig_.Endpoints(), (Names{"file_upload", "create", "file_upload"}));
  EXPECT_THAT(log_.Text(), HasSubstr(R"("msg":"feishu media send failed","platform":"feishu",)"
                                     R"("err":"feishu file upload error: missing file key")"));
}

}  // namespace
}  // namespace kestovan::bot::feishu
