/*
 * Implements the behaviour behind the shared chat model: records turned into JSON, send results
 * combined, fixed log fields, and the loop that keeps a connection up. The loop takes its pauses
 * from RetryConfig, runs each attempt through callCatching, waits in SleepCtx and lengthens the
 * pause with nextDelay. The remaining functions are small text helpers for identifiers and command
 * words. Apart from Merge, which changes its own object, the methods leave their object as it was
 * and return new values.
 */
#include "bot/model.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_put.h"
#include "base/log.h"
#include "base/unicode.h"

namespace kestovan::bot {

// ---- records ----

SessionSource InboundMessage::Session() const {
  // Filled by position, so the order must follow the declaration of SessionSource. Nearly all
  // members are strings, and two swapped ones would still compile. OperatorID is not consulted
  // here.
  return SessionSource{Platform, ConnectionID, Domain, ChatType, ChatID, UserID, ThreadID};
}

// Collects the trimmed, non-empty ids without repeats, in order of first appearance. MessageIDs {"
// a ", "b", "a"} with MessageID "c" gives a, b, c.
std::vector<std::string> SendResult::DeliveredMessageIDs() const {
  std::vector<std::string> out;
  // std::less<> allows lookup by string_view without building a string for each test.
  std::set<std::string, std::less<>> seen;
  auto take = [&](std::string_view raw) {
    std::string_view id = base::TrimUnicodeSpace(raw);
    if (id.empty() || seen.count(id) > 0) return;
    seen.emplace(id);
    out.emplace_back(id);
  };
  for (const auto& id : MessageIDs) take(id);
  // Taken last, so an id that MessageIDs already holds keeps its earlier place.
  take(MessageID);
  return out;
}

void SendResult::Merge(const SendResult& other) {
  // The loop runs over a fresh list, not over other's members, so its ids can be moved from and
  // other stays untouched. An other without ids changes nothing.
  for (auto& id : other.DeliveredMessageIDs()) {
    bool listed = false;
    for (const auto& have : MessageIDs) {
      if (have == id) {
        listed = true;
        break;
      }
    }
    // The copy into the list has to come before the move in the next statement, which empties id.
    // MessageID ends as the last id of other, even when that one was listed already.
    if (!listed) MessageIDs.push_back(id);
    MessageID = std::move(id);
  }
}

// ---- serialised forms ----

namespace {

base::Json buttonJson(const InlineKeyboardButton& b) {
  base::Json j = base::Json::object();
  j["id"] = b.ID;
  j["label"] = b.Label;
  // Zero is the plain style, so a missing key stands for it.
  if (b.Style != 0) j["style"] = b.Style;
  base::PutText(j, "callback_id", b.CallbackID);
  return j;
}

base::Json elementJson(const InteractiveCardElement& e) {
  base::Json j = base::Json::object();
  j["tag"] = e.Tag;
  base::PutText(j, "content", e.Content);
  // Null, {} and [] leave the key out. A number or a boolean would be written, even 0 or false,
  // because empty() is true only for null and empty containers.
  if (!e.Extra.is_null() && !e.Extra.empty()) j["extra"] = e.Extra;
  return j;
}

}  // namespace

base::Json ToJson(const InboundMessage& m) {
  base::Json j = base::Json::object();
  j["platform"] = m.Platform;
  base::PutText(j, "connection_id", m.ConnectionID);
  base::PutText(j, "domain", m.Domain);
  j["chat_type"] = m.ChatType;
  j["chat_id"] = m.ChatID;
  j["user_id"] = m.UserID;
  j["user_name"] = m.UserName;
  base::PutText(j, "operator_id", m.OperatorID);
  j["text"] = m.Text;
  j["message_id"] = m.MessageID;
  base::PutText(j, "thread_id", m.ThreadID);
  base::PutTexts(j, "media_urls", m.MediaURLs);
  return j;
}

// Only the description is written. The bytes, the loader and the failure text stay out, so an item
// cannot be rebuilt from this form.
base::Json ToJson(const InboundMedia& m) {
  base::Json j = base::Json::object();
  base::PutText(j, "name", m.Name);
  base::PutText(j, "mime", m.MIME);
  return j;
}

base::Json ToJson(const SessionSource& s) {
  base::Json j = base::Json::object();
  j["platform"] = s.Platform;
  base::PutText(j, "connection_id", s.ConnectionID);
  base::PutText(j, "domain", s.Domain);
  j["chat_type"] = s.ChatType;
  j["chat_id"] = s.ChatID;
  j["user_id"] = s.UserID;
  base::PutText(j, "thread_id", s.ThreadID);
  return j;
}

base::Json ToJson(const InlineKeyboard& k) {
  // Starting from an array, not from a null value, makes a keyboard without rows come out as
  // "rows": [].
  base::Json rows = base::Json::array();
  for (const auto& row : k.Rows) {
    base::Json buttons = base::Json::array();
    for (const auto& b : row.Buttons) buttons.push_back(buttonJson(b));
    base::Json r = base::Json::object();
    r["buttons"] = std::move(buttons);
    rows.push_back(std::move(r));
  }
  base::Json j = base::Json::object();
  j["rows"] = std::move(rows);
  return j;
}

base::Json ToJson(const InteractiveCard& c) {
  base::Json elements = base::Json::array();
  for (const auto& e : c.Elements) elements.push_back(elementJson(e));
  base::Json j = base::Json::object();
  j["header"] = c.Header;
  j["elements"] = std::move(elements);
  return j;
}

base::Json ToJson(const OutboundMessage& m) {
  base::Json j = base::Json::object();
  base::PutText(j, "connection_id", m.ConnectionID);
  base::PutText(j, "domain", m.Domain);
  j["chat_id"] = m.ChatID;
  base::PutText(j, "chat_type", m.ChatType);
  base::PutText(j, "text", m.Text);
  base::PutTexts(j, "media_urls", m.MediaURLs);
  base::PutText(j, "reply_to_msg_id", m.ReplyToMsgID);
  if (m.Keyboard) j["keyboard"] = ToJson(*m.Keyboard);
  if (m.Card) j["card"] = ToJson(*m.Card);
  return j;
}

base::Json ToJson(const SendResult& r) {
  base::Json j = base::Json::object();
  base::PutText(j, "message_id", r.MessageID);
  base::PutTexts(j, "message_ids", r.MessageIDs);
  // An error has no fields of its own worth writing; its text is what a reader can use.
  if (r.Err) j["err"] = r.Err.Message();
  return j;
}

// ---- logger ----

Logger Logger::With(std::string_view key, std::string_view value) const {
  // The new logger gets its own copy of the fields, so the one it was derived from and its other
  // copies are unaffected. A key given twice is kept twice, in the order of the calls.
  auto fields = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  if (fixed_) *fields = *fixed_;
  fields->emplace_back(std::string(key), std::string(value));
  Logger out;
  out.fixed_ = std::move(fields);
  return out;
}

void Logger::write(base::log::Level level, std::string_view msg, base::log::Fields fields) const {
  // Without fixed fields the record's own list is passed on as it is, which spares building a
  // combined one.
  if (!fixed_ || fixed_->empty()) {
    base::log::WriteFields(level, msg,
                           std::span<const base::log::Field>(fields.begin(), fields.size()));
    return;
  }
  std::vector<base::log::Field> all;
  all.reserve(fixed_->size() + fields.size());
  for (const auto& [k, v] : *fixed_) all.emplace_back(k, base::log::Value(v));
  for (const auto& f : fields) all.push_back(f);
  base::log::WriteFields(level, msg, all);
}

// ---- reconnect loop ----

namespace {

constexpr base::Duration kRetryInitial = std::chrono::seconds(1);
constexpr base::Duration kRetryMax = std::chrono::seconds(30);
constexpr base::Duration kRetryResetAfter = std::chrono::seconds(60);

}  // namespace

RetryConfig RetryConfig::withDefaults() const {
  RetryConfig c = *this;
  if (c.Initial <= base::Duration::zero()) c.Initial = kRetryInitial;
  if (c.Max <= base::Duration::zero()) c.Max = kRetryMax;
  // Must follow both defaults. With Initial at 45 s and Max unset, Max first becomes 30 s and is
  // then raised to 45 s, so the first pause is never above the limit.
  if (c.Max < c.Initial) c.Max = c.Initial;
  if (c.ResetAfter <= base::Duration::zero()) c.ResetAfter = kRetryResetAfter;
  return c;
}

base::Duration nextDelay(base::Duration current, base::Duration max) {
  // Doubling a value above half the range would overflow, so it is caught before the
  // multiplication.
  if (current > base::Duration::max() / 2) return max;
  base::Duration next = current * 2;
  // With a limit of 30 s the pauses run 1, 2, 4, 8, 16, 30, 30: 16 doubles to 32 and is cut. A
  // current of zero or less gives max, which keeps the loop from retrying without a pause.
  if (next <= base::Duration::zero() || next > max) return max;
  return next;
}

bool SleepCtx(const base::Context& ctx, base::Duration d, base::Clock* clock) {
  // Comes before the check of d, so that a pause of zero still reports an ended context.
  if (ctx.Done()) return false;
  if (d <= base::Duration::zero()) return true;
  base::Clock& c = clock ? *clock : base::RealClock();
  return !c.Sleep(ctx, d);
}

void RunWithRetry(const base::Context& ctx, const Logger* logger, std::string_view name,
                  RetryConfig cfg, const std::function<base::Error(const base::Context&)>& connect,
                  base::Clock* clock) {
  // The reference below may bind to this object, so it has to live as long as the whole loop.
  const Logger fallback;
  const Logger& log = logger ? *logger : fallback;
  base::Clock& c = clock ? *clock : base::RealClock();
  cfg = cfg.withDefaults();
  base::Duration delay = cfg.Initial;
  while (!ctx.Done()) {
    // A monotonic reading, so setting the system time does not distort how long the connection
    // lasted.
    const base::Duration began = c.Monotonic();
    // What connect throws is the attempt's error: the loop, and the adapter task it runs on,
    // live on.
    base::Error err = connect ? callCatching([&] { return connect(ctx); })
                              : base::NewError("no connect function");
    // An attempt that ends because ctx did is a shutdown, so it is neither logged as a failure nor
    // retried.
    if (ctx.Done()) return;
    if (err) {
      log.Error(std::string(name) + " connection failed", {{"err", err}});
    } else {
      log.Warn(std::string(name) + " connection closed");
    }
    // Judged before the pause, so a long-lived connection is retried quickly. With the defaults,
    // one that lasted 60 s is followed by a pause of 1 s, while one of 59 s keeps the pause
    // reached so far.
    if (c.Monotonic() - began >= cfg.ResetAfter) delay = cfg.Initial;
    if (!SleepCtx(ctx, delay, &c)) return;
    // Grown only after sleeping, so the first pause is Initial itself.
    delay = nextDelay(delay, cfg.Max);
  }
}

// An empty fn is covered too: calling it throws std::bad_function_call, which is a std::exception
// and so becomes an error.
base::Error callCatching(const std::function<base::Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  } catch (...) {
    return base::NewError("unknown exception");
  }
}

// ---- log digests ----

std::string hashID(std::string_view id) {
  // An absent identifier stays visibly absent in the logs instead of showing up as the digest of
  // an empty text.
  if (id.empty()) return "";
  return base::log::HashID(id);
}

std::string botTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool botBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

std::string botLowerWord(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

// Shorter keys come back whole, since substr limits the count to what is there.
std::string sessionLogKey(std::string_view key) { return std::string(key.substr(0, 8)); }

std::string botJoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    // The blank is added only once out has text, so leading empty words leave none: {"", "a", "b"}
    // gives "a b". An empty last word does leave one, which the trim at the end removes.
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return botTrimmed(out);
}

// The comparison respects letter case, so a word typed by a user matches a lower-case list only
// after botLowerWord.
bool botWordIn(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace kestovan::bot
