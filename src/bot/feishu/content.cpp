// The Feishu/Lark adapter's inbound content: message texts, posts, files, images and stickers
// turned into a text and media items (downloaded later, when the gateway stores them), and the
// mentions: whether the bot is mentioned, and how mention placeholders read.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "bot/feishu/adapter.h"

namespace kestovan::bot::feishu {
namespace {

namespace jd = base::jsondecode;

// Covers a whole download with its retries, since sdkFetchResource sets it around the retry loop
// and not around each attempt.
constexpr base::Duration kResourceTimeout = std::chrono::seconds(30);
constexpr std::string_view kImageFailure = "[图片下载失败]";

// The content text decoded as a record (keys matched without letter case, null an empty record).
base::Result<base::Json> decodeContent(std::string_view content) {
  auto doc = base::ParseJsonKeepNumbers(content);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return base::Json::object();
  // Valid JSON of another kind, such as [1], is refused here, so callers can look up fields
  // without checking the type again.
  if (!doc->is_object()) return base::Fail(jd::TypeError(*doc, "content", "object"));
  return std::move(*doc);
}

// Returns an empty error on success. A missing key is no error and leaves the string empty, so
// callers that need a value must test for it themselves. Errors name the field by its path, such
// as "content.text".
base::Error readString(const base::Json& obj, std::string_view key, std::string& out) {
  return jd::DecodeString(jd::Field(obj, key), out, fmt::format("content.{}", key));
}

// The fields of all element kinds side by side; which of them count depends on the tag. A null
// element keeps them all empty, matches no tag and adds nothing to the text.
struct postElement {
  std::string tag, text, href, userName, imageKey;
};

struct postContent {
  std::string title;
  std::vector<std::vector<postElement>> paragraphs;
};

// One wrongly typed field fails the whole post, even a field that the element's tag does not use,
// because the same five keys are read from each element.
base::Result<postContent> decodePost(std::string_view content) {
  auto doc = decodeContent(content);
  if (!doc) return base::Fail(doc.error());
  postContent post;
  if (auto err = readString(*doc, "title", post.title)) return base::Fail(err);
  const base::Json* paras = jd::Field(*doc, "content");
  if (paras == nullptr || paras->is_null()) return post;
  if (!paras->is_array()) return base::Fail(jd::TypeError(*paras, "content.content", "array"));
  for (const base::Json& para : *paras) {
    // Added before the null check, so a null paragraph still counts as an empty one and keeps its
    // line in the text.
    auto& out = post.paragraphs.emplace_back();
    if (para.is_null()) continue;
    if (!para.is_array()) return base::Fail(jd::TypeError(para, "content.content", "array"));
    for (const base::Json& el : para) {
      auto& e = out.emplace_back();
      if (el.is_null()) continue;
      if (!el.is_object()) return base::Fail(jd::TypeError(el, "content.content", "object"));
      for (auto [key, field] : {std::pair{"tag", &e.tag},
                                {"text", &e.text},
                                {"href", &e.href},
                                {"user_name", &e.userName},
                                {"image_key", &e.imageKey}}) {
        if (auto err = readString(el, key, *field)) return base::Fail(err);
      }
    }
  }
  return post;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at each position without end, hence the
// early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// Goes by open ID, not by name. With no mentions the answer is false whether or not the bot's ID
// is known.
bool adapter::mentionsBot(const std::vector<mentionRef>& mentions) {
  const std::string bot = botOpenID();
  // Not resolved: any mention admits the message.
  if (bot.empty()) return !mentions.empty();
  for (const auto& m : mentions) {
    if (!m.OpenID.empty() && m.OpenID == bot) return true;
  }
  return false;
}

std::string adapter::replaceMentionPlaceholders(std::string_view text,
                                                const std::vector<mentionRef>& mentions) {
  const std::string bot = botOpenID();
  std::string out(text);
  for (const auto& m : mentions) {
    if (m.Key.empty()) continue;
    std::string replacement;
    // The bot's own placeholder and those without a name are removed; the others become "@" and
    // the name. While the bot's ID is unknown its mention cannot be told apart and reads like
    // anyone's.
    if (!(!bot.empty() && m.OpenID == bot) && !m.Name.empty()) replacement = "@" + m.Name;
    replaceAll(out, m.Key, replacement);
  }
  // Trimming comes last because a removed placeholder leaves its space behind: "@_user_1 hi"
  // becomes " hi" and then "hi".
  return botTrimmed(out);
}

// Gives the text, the media items and whether the message is supported; when the last is false the
// other two are empty. Types are matched exactly, so "Text" is not "text".
std::tuple<std::string, std::vector<InboundMedia>, bool> adapter::parseInboundContent(
    std::string_view msg_type, std::string_view content, std::string_view message_id) {
  const std::tuple<std::string, std::vector<InboundMedia>, bool> unsupported{{}, {}, false};
  if (msg_type == "post") return parsePostContent(content, message_id);
  // Checked before decoding, so a type that is not handled is turned away without a parse or a log
  // line.
  if (msg_type != "text" && msg_type != "file" && msg_type != "image" && msg_type != "sticker") {
    return unsupported;
  }
  auto doc = decodeContent(content);
  if (!doc) {
    // Only a text message is logged when its content cannot be read; files, images and stickers
    // are just reported as unsupported. The log gets a hash of the message ID, not the ID.
    if (msg_type == "text") {
      logger.Warn("feishu message ignored", {{"reason", "bad_content"},
                                             {"message", logHash(message_id)},
                                             {"err", doc.error()}});
    }
    return unsupported;
  }
  if (msg_type == "text") {
    std::string text;
    if (auto err = readString(*doc, "text", text)) {
      logger.Warn("feishu message ignored",
                  {{"reason", "bad_content"}, {"message", logHash(message_id)}, {"err", err}});
      return unsupported;
    }
    return {std::move(text), {}, true};
  }
  std::vector<InboundMedia> media;
  InboundMedia item;
  if (msg_type == "image") {
    std::string key;
    // A blank key is refused now, since it could only fail later at download. The key itself is
    // passed on untrimmed.
    if (readString(*doc, "image_key", key) || botBlank(key)) return unsupported;
    item.FailureText = std::string(kImageFailure);
    item.Load = deferredMedia(std::string(message_id), key, "image", "");
  } else {
    std::string key, name;
    // A missing file name is accepted and leaves the name empty, while a name of the wrong type
    // refuses the item.
    if (readString(*doc, "file_key", key) || readString(*doc, "file_name", name) ||
        botBlank(key)) {
      return unsupported;
    }
    if (msg_type == "file") {
      item.Name = name;
      item.FailureText = fmt::format("[文件下载失败: {}]", name);
      item.Load = deferredMedia(std::string(message_id), key, "file", name);
    } else {  // a sticker: an image resource
      // The key comes from file_key, yet the resource is asked for as an image. Any file name in
      // the content is dropped, so the download's own name is used.
      item.FailureText = "[sticker]";
      item.Load = deferredMedia(std::string(message_id), key, "image", "");
    }
  }
  media.push_back(std::move(item));
  return {std::string(), std::move(media), true};
}

// Each paragraph becomes a line, its elements joined without separators. Images go to the items in
// their order of appearance and leave no mark in the text.
std::tuple<std::string, std::vector<InboundMedia>, bool> adapter::parsePostContent(
    std::string_view content, std::string_view message_id) {
  auto post = decodePost(content);
  if (!post) {
    logger.Warn("feishu message ignored", {{"reason", "bad_post_content"},
                                           {"message", logHash(message_id)},
                                           {"err", post.error()}});
    return {std::string(), {}, false};
  }
  std::string text;
  std::vector<InboundMedia> media;
  // A blank title adds no line, so the text then starts with the first paragraph.
  if (std::string title = botTrimmed(post->title); !title.empty()) text += title + "\n";
  for (const auto& para : post->paragraphs) {
    for (const auto& e : para) {
      if (e.tag == "text" || e.tag == "md" || e.tag == "code_block") {
        text += e.text;
      } else if (e.tag == "a") {
        // Text "docs" with href "u" reads "docs (u)". If the two are equal or one is missing,
        // whichever there is appears once.
        if (!e.text.empty() && !e.href.empty() && e.text != e.href) {
          text += fmt::format("{} ({})", e.text, e.href);
        } else {
          text += e.href.empty() ? e.text : e.href;
        }
      } else if (e.tag == "at") {
        if (!e.userName.empty()) text += "@" + e.userName;
      } else if (e.tag == "img") {
        if (!botBlank(e.imageKey)) {
          InboundMedia item;
          item.FailureText = std::string(kImageFailure);
          item.Load = deferredMedia(std::string(message_id), e.imageKey, "image", "");
          media.push_back(std::move(item));
        }
      } else if (e.tag == "media") {
        text += "[视频]";
      }
    }
    // Added even for an empty paragraph or one holding only an image. The line breaks at the end
    // are removed afterwards, so blank lines survive only before or between text.
    text += "\n";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A post that yields neither text nor items still counts as supported.
  return {std::move(text), std::move(media), true};
}

// Fetches nothing itself; the returned loader does, when called. It owns copies of the strings,
// because the views the message was parsed from may be gone by then.
std::function<base::Result<InboundMedia::Loaded>(const base::Context&)> adapter::deferredMedia(
    std::string message_id, std::string key, std::string resource_type,
    std::string preferred_name) {
  // The gateway keeps the adapter for as long as it handles the adapter's messages.
  return [this, message_id = std::move(message_id), key = std::move(key),
          type = std::move(resource_type), preferred = std::move(preferred_name)](
             const base::Context& ctx) -> base::Result<InboundMedia::Loaded> {
    // A set fetchResource takes the place of the platform download; the tests use it to record
    // calls and to fail on demand.
    auto got = fetchResource ? fetchResource(ctx, message_id, key, type)
                             : sdkFetchResource(ctx, message_id, key, type);
    if (!got) {
      logger.Warn("feishu media download failed",
                  {{"message", logHash(message_id)}, {"type", type}, {"err", got.error()}});
      return base::Fail(got.error());
    }
    InboundMedia::Loaded out;
    out.Data = std::move(got->first);
    // The preferred name is copied, not moved, so the loader can be called again with the same
    // result. A blank one gives way to the name that came with the download.
    out.Name = botBlank(preferred) ? std::move(got->second) : preferred;
    return out;
  };
}

// Returns the bytes and the file name the platform gave. Each failed attempt goes back to
// withTransientRetry as an error, and what that finally returns is the caller's error.
base::Result<std::pair<std::string, std::string>> adapter::sdkFetchResource(
    const base::Context& ctx, std::string_view message_id, std::string_view key,
    std::string_view type) {
  auto c = sdkClient();
  if (!c) return base::Fail(c.error());
  // Derived from the caller's context, so cancelling that ends the download too.
  auto [op_ctx, cancel_op] = base::WithTimeout(ctx, kResourceTimeout, *clock);
  Request req;
  req.method = "GET";
  req.path = "/open-apis/im/v1/messages/:message_id/resources/:file_key";
  req.pathParams = {{"message_id", std::string(message_id)}, {"file_key", std::string(key)}};
  req.query = {{"type", std::string(type)}};
  std::pair<std::string, std::string> out;
  base::Error err = withTransientRetry(
      op_ctx, &logger, clock, "get message resource", [&](const base::Context& attempt_ctx) {
        auto dl = (*c)->Fetch(attempt_ctx, req, kMaxResourceBytes);
        if (!dl) return dl.error();
        if (dl->code != 0) {
          return base::NewError(
              fmt::format("feishu resource error: {}", feishuCodeError(dl->code, dl->msg)));
        }
        // Fetch reads at most one byte past the limit, so a file that is too large arrives cut
        // off. It is refused here rather than handed on incomplete, and so is an empty one.
        if (dl->truncated || dl->bytes.empty() || dl->bytes.size() > kMaxResourceBytes) {
          return base::NewError("feishu resource must be between 1 byte and 25 MB");
        }
        // Written only by an attempt that passed all checks, so a failed one leaves no partial
        // result behind.
        out = {std::move(dl->bytes), std::move(dl->fileName)};
        return base::Error();
      });
  cancel_op();
  if (err) return base::Fail(err);
  return out;
}

}  // namespace kestovan::bot::feishu
