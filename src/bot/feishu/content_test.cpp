// The Feishu/Lark adapter's inbound content: mentions and their placeholders, the content of each
// message type, posts, and the deferred loaders of media items (through a replaced download here;
// the platform's resource endpoint is exercised in adapter_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bot/feishu/adapter.h"
#include "bot/model.h"
#include "config/config.h"
#include "testsupport/log_file.h"
#include "testvendor/feishu.h"
#include "testvendor/feishu_https_testing.h"

namespace kestovan::bot::feishu {
namespace {

using ::testing::HasSubstr;

// Sets the bot's ID directly, so no lookup is needed; left empty, the bot counts as unresolved.
// The config has no secret, so these adapters are for cases that do not reach the platform.
std::shared_ptr<adapter> newAdapter(std::string bot_id = "") {
  config::FeishuBotConfig cfg;
  cfg.app_id = "cli_test";
  auto a = New(cfg, nullptr);
  a->botID = std::move(bot_id);
  return a;
}

// Runs the gate and the rendering on the same mentions, since both depend on the bot's ID but
// treat an unknown one differently: the gate lets any mention through, while the rendering keeps
// the bot's name in the text.
TEST(FeishuMentionsTest, GatingAndPlaceholdersFollowTheBotsIdentity) {
  const mentionRef bot{"@_user_1", "ou_bot", "Kesto"};
  const mentionRef li{"@_user_2", "ou_li", "Li"};
  struct Case {
    std::string name;
    std::string botID;  // empty: not resolved
    std::vector<mentionRef> mentions;
    std::string text;
    bool mentioned;
    std::string rendered;
  };
  // Two rows are easy to misread. Removing "@_user_3" leaves only spaces around "there", which
  // trimming clears. The mention with an empty key carries the bot's ID, so it counts as a mention
  // although there is nothing to replace.
  const Case cases[] = {
      {"bot known: its placeholder goes", "ou_bot", {bot}, "@_user_1 hi", true, "hi"},
      {"bot not resolved: its mention reads as anyone's", "", {bot}, "@_user_1 hi", true,
       "@Kesto hi"},
      {"bot placeholder, hello, a user's placeholder", "ou_bot", {bot, li},
       "@_user_1 hello @_user_2", true, "hello @Li"},
      {"bot known, only somebody else mentioned", "ou_bot", {li}, "@_user_2 look", false,
       "@Li look"},
      {"bot not resolved, nobody mentioned", "", {}, "plain", false, "plain"},
      {"an empty name removes the placeholder", "ou_bot", {{"@_user_3", "ou_x", ""}},
       " @_user_3  there ", false, "there"},
      {"every occurrence is replaced", "", {li}, "@_user_2 and @_user_2", true, "@Li and @Li"},
      {"an empty key replaces nothing", "ou_bot", {{"", "ou_bot", "Kesto"}}, "as is", true,
       "as is"},
      {"a mention without open ID is never the bot", "ou_bot", {{"@_user_4", "", "Anon"}},
       "@_user_4 yo", false, "@Anon yo"},
  };
  for (const Case& c : cases) {
    auto a = newAdapter(c.botID);
    EXPECT_EQ(a->mentionsBot(c.mentions), c.mentioned) << c.name;
    EXPECT_EQ(a->replaceMentionPlaceholders(c.text, c.mentions), c.rendered) << c.name;
  }
}

// What a loader was asked for.
struct fetchCall {
  // Owned copies, because the replaced download receives views that need not outlive the call.
  std::string message, key, type;
};

// An adapter whose downloads are replaced: they record what was asked and answer (data, name),
// or fail when failWith is set.
struct fetching {
  // The replacement captures this object's address, so the object has to stay in place for as long
  // as a loader may run. Its mutex makes it neither copyable nor movable, which holds that rule.
  fetching() {
    a = newAdapter();
    a->fetchResource = [this](const base::Context&, std::string_view message, std::string_view key,
                              std::string_view type)
        -> base::Result<std::pair<std::string, std::string>> {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so a download that is told to fail is counted as well.
      calls.push_back({std::string(message), std::string(key), std::string(type)});
      if (failWith) return base::Fail(base::NewError(*failWith));
      return std::pair<std::string, std::string>{"bytes", "from-platform.bin"};
    };
  }
  std::shared_ptr<adapter> a;
  std::mutex mu;
  std::vector<fetchCall> calls;
  // Read at each call, so a test may set it after the object is built but before the loader runs.
  std::optional<std::string> failWith;
};

// Follows each message type from its content through the parsed item to the loader's result, so a
// mistake in the key, the resource type or the name shows up in what the replaced download was
// asked for.
TEST(FeishuContentTest, EachMessageTypeGivesItsTextOrOneDeferredItem) {
  struct Case {
    std::string type, content;
    // For a refused row the flag is the only thing checked; the fields after it stay empty.
    bool supported;
    std::string text;
    // The one media item: its name, failure text, and what its loader fetches (empty type: none).
    std::string name, failure, key, resource, loadedName;
  };
  // Each type reads its own key field, so an image with file_key and a sticker with image_key are
  // refused. The file without a name shows the two fallbacks: an empty name in the failure text,
  // and the download's name once loaded.
  const Case cases[] = {
      {"text", R"({"text":" hi there "})", true, " hi there "},
      {"text", "null", true, ""},
      {"text", R"({"TEXT":"keys match without case"})", true, "keys match without case"},
      {"file", R"({"file_key":" fk1 ","file_name":"report.pdf"})", true, "", "report.pdf",
       "[文件下载失败: report.pdf]", " fk1 ", "file", "report.pdf"},
      {"file", R"({"file_key":"fk2"})", true, "", "", "[文件下载失败: ]", "fk2", "file",
       "from-platform.bin"},
      {"image", R"({"image_key":"img1"})", true, "", "", "[图片下载失败]", "img1", "image",
       "from-platform.bin"},
      {"sticker", R"({"file_key":"st1"})", true, "", "", "[sticker]", "st1", "image",
       "from-platform.bin"},
      {"file", R"({"file_key":"  ","file_name":"x"})", false},
      {"image", R"({"file_key":"img1"})", false},
      {"sticker", R"({"image_key":"st1"})", false},
      {"image", "[1]", false},
      {"file", R"({"file_key":7})", false},
      {"audio", R"({"file_key":"a1"})", false},
      {"Text", R"({"text":"hi"})", false},
      {"", R"({"text":"hi"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content);
    // Built anew for each row, so the list of calls starts empty and the counts below belong to
    // this row alone.
    fetching f;
    auto [text, media, supported] = f.a->parseInboundContent(c.type, c.content, "om_1");
    EXPECT_EQ(supported, c.supported);
    if (!c.supported) continue;
    EXPECT_EQ(text, c.text);
    // An empty resource marks a text row, which must produce no item.
    if (c.resource.empty()) {
      EXPECT_TRUE(media.empty());
      continue;
    }
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].Name, c.name);
    EXPECT_EQ(media[0].FailureText, c.failure);
    // The item carries only its name, failure text and loader at this point; the content arrives
    // in the loader's result.
    EXPECT_TRUE(media[0].Data.empty() && media[0].MIME.empty());
    // Nothing is fetched until the gateway calls the loader.
    EXPECT_TRUE(f.calls.empty());
    ASSERT_TRUE(media[0].Load);
    auto loaded = media[0].Load(base::Background());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->Data, "bytes");
    EXPECT_EQ(loaded->Name, c.loadedName);
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].message, "om_1");
    EXPECT_EQ(f.calls[0].key, c.key);  // tested for blankness, passed unchanged
    EXPECT_EQ(f.calls[0].type, c.resource);
  }
}

TEST(FeishuContentTest, UndecodableTextIsLoggedAsBadContent) {
  testsupport::LogFile log;
  auto a = newAdapter();
  // The two contents fail at different steps: the first is not JSON at all, the second is a valid
  // record whose text is a number.
  for (std::string_view content : {"not json", R"({"text":5})"}) {
    auto [text, media, supported] = a->parseInboundContent("text", content, "om_bad");
    EXPECT_FALSE(supported) << content;
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("\"reason\":\"bad_content\""));
  EXPECT_THAT(text, HasSubstr("\"message\":\"" + logHash("om_bad") + "\""));
  // The message ID itself must not appear in the log; its hash, checked above, is enough to match
  // lines that belong together.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("om_bad")));
}

// Checks the text and the images of a post together, since a paragraph with an image adds a line
// to the first and an item to the second.
TEST(FeishuContentTest, PostsBecomeLinesWithTheirImagesAsItems) {
  struct Case {
    std::string name, content, text;
    std::vector<std::string> imageKeys;
  };
  // In the first row the title gives "T" and a line break, the first paragraph "a" directly
  // followed by "docs (u)", and the second "@Li", whose image only adds an item. In the row with
  // blank keys, three paragraphs without text give three line breaks before "end", and the break
  // of the empty paragraph after it is trimmed.
  const Case cases[] = {
      {"title, text and link, mention and image",
       R"({"title":" T ","content":[
            [{"tag":"text","text":"a"},{"tag":"a","text":"docs","href":"u"}],
            [{"tag":"at","user_name":"Li"},{"tag":"img","image_key":"img_1"}]]})",
       "T\nadocs (u)\n@Li", {"img_1"}},
      {"link whose text is its href", R"({"content":[[{"tag":"a","text":"u","href":"u"}]]})",
       "u"},
      {"link without text", R"({"content":[[{"tag":"a","href":"u"}]]})", "u"},
      {"link without href", R"({"content":[[{"tag":"a","text":"docs"}]]})", "docs"},
      {"only an image", R"({"content":[[{"tag":"img","image_key":"img_2"}]]})", "", {"img_2"}},
      {"md, code, video, an anonymous at and unknown tags",
       R"({"title":"  ","content":[[{"tag":"md","text":"**b**"},{"tag":"code_block","text":"x=1"},
            {"tag":"media","file_key":"v"},{"tag":"at"},{"tag":"emotion","text":"no"}]]})",
       "**b**x=1[视频]"},
      {"blank image keys and empty paragraphs",
       R"({"content":[[{"tag":"img","image_key":" "}],[],null,[{"tag":"text","text":"end"}],[]]})",
       "\n\n\nend"},
      {"no content at all", "{}", ""},
  };
  for (const Case& c : cases) {
    fetching f;
    auto [text, media, supported] = f.a->parseInboundContent("post", c.content, "om_p");
    EXPECT_TRUE(supported) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    // Fatal on a mismatch, because the loop below indexes the expected keys by the position of the
    // item.
    ASSERT_EQ(media.size(), c.imageKeys.size()) << c.name;
    for (size_t i = 0; i < media.size(); ++i) {
      EXPECT_EQ(media[i].FailureText, "[图片下载失败]");
      // Each loader is run right before its checks, so the last recorded call is the one made for
      // this item.
      ASSERT_TRUE(media[i].Load(base::Background()));
      EXPECT_EQ(f.calls.back().key, c.imageKeys[i]) << c.name;
      EXPECT_EQ(f.calls.back().type, "image") << c.name;
    }
  }
}

// One content for each way to fail: no JSON, paragraphs that are not an array, an element field of
// the wrong type, and a title of the wrong type.
TEST(FeishuContentTest, AnUndecodablePostIsUnsupportedAndLogged) {
  testsupport::LogFile log;
  auto a = newAdapter();
  for (std::string_view content :
       {"<html>", R"({"content":"flat"})", R"({"content":[[{"tag":1}]]})", R"({"title":[]})"}) {
    auto [text, media, supported] = a->parsePostContent(content, "om_bp");
    EXPECT_FALSE(supported) << content;
  }
  EXPECT_THAT(log.Text(), HasSubstr("\"reason\":\"bad_post_content\""));
}

// Parsing succeeds although the download will fail: the message stays supported, and the failure
// appears only when the loader runs.
TEST(FeishuContentTest, AFailedDownloadIsLoggedAndReturnsItsError) {
  testsupport::LogFile log;
  fetching f;
  // Made to look like a platform refusal; the loader has to log it and return it with its wording
  // unchanged.
  f.failWith = "feishu resource error: gone (code 234)";
  auto [text, media, supported] =
      f.a->parseInboundContent("file", R"({"file_key":"fk","file_name":"a.txt"})", "om_f");
  ASSERT_TRUE(supported);
  ASSERT_EQ(media.size(), 1u);
  // What the gateway shows in its place.
  EXPECT_EQ(media[0].FailureText, "[文件下载失败: a.txt]");
  auto loaded = media[0].Load(base::Background());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "feishu resource error: gone (code 234)");
  const std::string text_log = log.Text();
  EXPECT_THAT(text_log, HasSubstr("feishu media download failed"));
  EXPECT_THAT(text_log, HasSubstr("\"type\":\"file\""));
  EXPECT_THAT(text_log, HasSubstr("\"message\":\"" + logHash("om_f") + "\""));
}

// Calls deferredMedia directly, because the name rule is its own: a name of two spaces counts as
// none, but a name that is kept keeps its leading space.
TEST(FeishuContentTest, ABlankPreferredNameLeavesThePlatformsName) {
  fetching f;
  auto load = f.a->deferredMedia("om_n", "k", "file", "  ");
  auto got = load(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "from-platform.bin");
  // A preferred name is returned as given, untrimmed.
  got = f.a->deferredMedia("om_n", "k", "file", " mine.txt")(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, " mine.txt");
}

// ---- downloads from the platform (the fake, over HTTPS under the platform's test names) ----

TEST(FeishuResourceTest, DownloadsAreBetweenOneByteAnd25MiB) {
  // The config below holds the name of the variable, not the secret, so the value has to be in the
  // environment for the client to get a token.
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"FEISHU_RES_SECRET", "secret-test"}});
  testvendor::FeishuHTTPSFake tls;
  ASSERT_TRUE(tls.ready());
  base::FakeClock clock;
  config::FeishuBotConfig cfg;
  cfg.app_id = "cli_test";
  cfg.app_secret_env = "FEISHU_RES_SECRET";
  // The transport options lead the platform's host names to the fake, so the adapter runs its real
  // client, with token fetch and TLS, and not the replaced download used above.
  auto a = New(cfg, nullptr, AdapterOptions{.clock = &clock, .transport = tls.Options()});

  const std::string range_err = "feishu resource must be between 1 byte and 25 MB";
  struct Case {
    std::string key;
    size_t size;
    std::string err;  // empty: the download succeeds
  };
  // Sizes on both sides of each bound: 0 is refused and 1 accepted, the limit itself is accepted
  // and one byte more refused. The last arrives truncated and must give the same error as an empty
  // file.
  const Case cases[] = {
      {"one", 1, ""},
      {"empty", 0, range_err},
      {"limit", kMaxResourceBytes, ""},
      {"over", kMaxResourceBytes + 1, range_err},
  };
  for (const Case& c : cases) {
    tls.fake().SetResource("om_r", c.key, std::string(c.size, 'x'), "名单.bin");
    auto got = a->sdkFetchResource(base::Background(), "om_r", c.key, "file");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.key << ": " << got.error().Message();
      EXPECT_EQ(got->first.size(), c.size) << c.key;
      EXPECT_EQ(got->second, "名单.bin") << c.key;
    } else {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().Message(), c.err) << c.key;
    }
  }
  auto reqs = tls.fake().Requests(testvendor::kFeishuResource);
  // The number of requests is not fixed here, since the adapter may retry. The first record
  // belongs to the first row, whose key is "one".
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].params.at("message_id"), "om_r");
  EXPECT_EQ(reqs[0].params.at("file_key"), "one");
  EXPECT_EQ(reqs[0].query.at("type"), "file");

  // The platform refusing: its code and message; the loader logs and returns that error.
  auto missing = a->sdkFetchResource(base::Background(), "om_r", "nope", "image");
  // No resource was stored under this key, so the platform answers with its own code, which has to
  // survive into the error text.
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("feishu resource error: "));
  EXPECT_THAT(missing.error().Message(), HasSubstr("(code 234003)"));

  // Through a message's loader: the file name of the message wins over the download's.
  tls.fake().SetResource("om_f", "fk", "data", "platform.txt");
  auto [text, media, supported] =
      a->parseInboundContent("file", R"({"file_key":"fk","file_name":"mine.txt"})", "om_f");
  // Fatal on failure, because the next line takes the first item without looking.
  ASSERT_TRUE(supported && media.size() == 1);
  auto loaded = media[0].Load(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Data, "data");
  EXPECT_EQ(loaded->Name, "mine.txt");
  auto [itext, imedia, isupported] =
      a->parseInboundContent("image", R"({"image_key":"fk"})", "om_f");
  ASSERT_TRUE(isupported && imedia.size() == 1);
  loaded = imedia[0].Load(base::Background());
  ASSERT_TRUE(loaded);
  // An image message carries no file name, so for the same stored resource the platform's name
  // comes through this time.
  EXPECT_EQ(loaded->Name, "platform.txt");
  // The last request is the image's; the file download just before it used the other type.
  EXPECT_EQ(tls.fake().Requests(testvendor::kFeishuResource).back().query.at("type"), "image");
}

}  // namespace
}  // namespace kestovan::bot::feishu
