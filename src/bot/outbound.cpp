// Outbound delivery: every message the gateway itself sends (replies, notices, pushes of the
// control endpoint) goes through sendViaAdapter, which fills in the connection, counts the send in
// the adapter's health record and remembers the delivered IDs so that echoes are recognised. Also
// the grammar of plain-text answers to the model's questions.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {

// Takes the message by value because blank connection fields are filled in on this copy. The
// result comes back along with any error, so a caller can see what was delivered before a failure.
std::pair<SendResult, base::Error> BotGateway::sendViaAdapter(const base::Context& ctx,
                                                              const AdapterBinding& binding,
                                                              OutboundMessage msg) {
  // Returning before markAdapterSend keeps a send without an adapter out of the health counts.
  if (!binding.Adapter) return {SendResult{}, base::NewError("bot send: adapter is nil")};
  // Only blank fields are filled. A message that names its own connection or domain keeps it
  // unchanged, spaces included.
  if (base::TrimUnicodeSpace(msg.ConnectionID).empty()) msg.ConnectionID = binding.ID;
  if (base::TrimUnicodeSpace(msg.Domain).empty()) msg.Domain = binding.Domain;
  auto [result, err] = binding.Adapter->Send(ctx, msg);
  // Called for success and failure alike, with err telling them apart. The record belongs to the
  // binding: a message naming "other" but sent through "lark-1" is counted, and its IDs
  // remembered, under "lark-1".
  markAdapterSend(binding.ID, binding.Domain, binding.Platform, binding.Adapter.get(), err);
  // Chunks delivered before a failure are the bot's own messages too.
  for (const auto& id : result.DeliveredMessageIDs()) {
    rememberOutboundMessage(binding.Platform, binding.ID, binding.Domain, msg.ChatID, id);
  }
  // Names from a structured binding aren't moved implicitly, so without std::move both would be
  // copied.
  return {std::move(result), std::move(err)};
}

// Replies to msg through the given adapter without looking it up among the gateway's bindings; the
// binding is put together from the message, with gaps filled from the adapter. A null adapter is
// allowed: sendViaAdapter turns it into an error, which is logged and returned like other
// failures.
base::Error BotGateway::sendText(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                 std::string_view text, const InboundMessage& msg) {
  AdapterBinding binding;
  binding.ID = botTrimmed(msg.ConnectionID);
  if (binding.ID.empty() && adapter) binding.ID = adapter->Name();
  binding.Domain = botTrimmed(msg.Domain);
  binding.Platform = msg.Platform;
  if (binding.Platform.empty() && adapter) binding.Platform = adapter->Platform();
  binding.Adapter = adapter;

  OutboundMessage out;
  // Copied as received, possibly blank; sendViaAdapter then fills in the binding's values,
  // including an ID taken from the adapter's name.
  out.ConnectionID = msg.ConnectionID;
  out.Domain = msg.Domain;
  out.ChatID = msg.ChatID;
  out.ChatType = msg.ChatType;
  out.Text = std::string(text);
  out.ReplyToMsgID = msg.MessageID;

  auto [result, err] = sendViaAdapter(ctx, binding, std::move(out));
  // Chat and message IDs go into the log only as digests, and the text isn't logged at all. Both
  // records read from msg because out has been moved away.
  if (err) {
    logger.Warn("bot send failed", {{"platform", binding.Platform},
                                    {"chat_type", msg.ChatType},
                                    {"chat", hashID(msg.ChatID)},
                                    {"reply_to", hashID(msg.MessageID)},
                                    {"err", err}});
  } else {
    logger.Info("bot send completed", {{"platform", binding.Platform},
                                       {"chat_type", msg.ChatType},
                                       {"chat", hashID(msg.ChatID)},
                                       {"reply_to", hashID(msg.MessageID)},
                                       {"message", hashID(result.MessageID)}});
  }
  return err;
}

std::pair<SendResult, base::Error> BotGateway::SendToAdapter(const base::Context& ctx,
                                                             std::string_view connection_id,
                                                             std::string_view domain,
                                                             OutboundMessage msg) {
  const std::string id = botTrimmed(connection_id);
  const std::string want_domain = botTrimmed(domain);
  const std::string want_domain_folded = base::ToLowerUnicode(want_domain);
  // A copy, so that it stays valid after the lock is released; its shared pointer keeps the
  // adapter alive during the send. Sending happens outside the lock, so a slow platform doesn't
  // block other users of mu.
  std::optional<AdapterBinding> found;
  {
    std::lock_guard lock(mu);
    for (const auto& b : adapters) {
      // IDs are compared exactly after trimming, domains without regard to case. A blank domain
      // accepts any: with fs-1 bound to "feishu" and then to "lark", "" picks the first and "LARK"
      // the second.
      if (botTrimmed(b.ID) != id) continue;
      if (!want_domain.empty() &&
          botLowerWord(b.Domain) != want_domain_folded) {
        continue;
      }
      found = b;
      break;
    }
  }
  // The search stops at the first match, so a match without an adapter is reported as not found
  // too.
  if (!found || !found->Adapter) {
    return {SendResult{}, base::NewError(fmt::format(
                              "SendToAdapter: no adapter found for connection {} (domain {})",
                              base::Quote(id), base::Quote(want_domain)))};
  }
  return sendViaAdapter(ctx, *found, std::move(msg));
}

std::pair<SendResult, base::Error> BotGateway::SendTextToAdapter(
    const base::Context& ctx, std::string_view connection_id, std::string_view domain,
    std::string_view chat_id, const ChatType& chat_type, std::string_view text) {
  // Connection and domain stay blank here and are filled from the binding that SendToAdapter
  // finds.
  OutboundMessage msg;
  msg.ChatID = std::string(chat_id);
  msg.ChatType = chat_type;
  msg.Text = std::string(text);
  return SendToAdapter(ctx, connection_id, domain, std::move(msg));
}

// Turns option numbers into labels and keeps other text as typed. Order and repeats are preserved,
// so "1,1" gives the same label twice.
std::vector<std::string> normalizeAskSelection(std::string_view answer,
                                               const event::AskQuestion& question) {
  std::vector<std::string_view> items;
  // Only a multiple-choice question is split at commas. For a single choice "1,2" stays one item
  // and, not being a number, is kept as text.
  if (question.Multi && answer.find(',') != std::string_view::npos) {
    size_t start = 0;
    while (true) {
      size_t comma = answer.find(',', start);
      // For the last piece comma is npos, and substr cuts the oversized length at the end of the
      // text: "1,3" gives "1", then "3".
      items.push_back(answer.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else {
    items.push_back(answer);
  }
  std::vector<std::string> out;
  for (std::string_view raw : items) {
    std::string_view item = base::TrimUnicodeSpace(raw);
    if (item.empty()) continue;
    auto n = base::Atoi(item);
    // Numbers count from 1. With two options, "2" gives the second label, while "0" and "3" remain
    // text. The range is checked on the signed value, before the cast could turn a negative number
    // into a huge index.
    if (n && *n >= 1 && *n <= static_cast<int64_t>(question.Options.size())) {
      out.push_back(question.Options[static_cast<size_t>(*n - 1)].Label);
    } else {
      out.emplace_back(item);
    }
  }
  return out;
}

// Gives one answer per question, in question order, with an empty selection where the reply has
// none.
std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view raw_reply) {
  const std::string_view reply = base::TrimUnicodeSpace(raw_reply);
  if (questions.empty()) return {event::AskAnswer{"", {std::string(reply)}}};

  // Keys: each question's ID, then its position; a position wins over an earlier ID equal to it.
  std::map<std::string, size_t, std::less<>> keys;
  for (size_t i = 0; i < questions.size(); ++i) {
    // The last write wins, so the order matters. With IDs "2" and "x", key "2" first means
    // question 0, then question 1. A later ID likewise replaces an equal earlier position: with
    // IDs "a" and "1", key "1" ends up at question 1.
    keys[questions[i].ID] = i;
    keys[std::to_string(i + 1)] = i;
  }
  std::map<size_t, std::vector<std::string>> selected;
  // One "=" anywhere selects the keyed form, even for a single question: "x=1" with no key x
  // selects nothing.
  if (reply.find('=') != std::string_view::npos) {
    size_t start = 0;
    while (true) {
      size_t semi = reply.find(';', start);
      std::string_view part = reply.substr(start, semi - start);
      // The first "=" separates key from value, so "q1=a=b" gives the value "a=b". Parts without
      // "=" or with an unknown key are skipped.
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        auto key = keys.find(base::TrimUnicodeSpace(part.substr(0, eq)));
        if (key != keys.end()) {
          // Assignment replaces an earlier part for the same question: after "q1=1;q1=2" only
          // option 2 is selected.
          selected[key->second] = normalizeAskSelection(base::TrimUnicodeSpace(part.substr(eq + 1)),
                                                        questions[key->second]);
        }
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  } else if (questions.size() == 1) {
    selected[0] = normalizeAskSelection(reply, questions[0]);
  }

  std::vector<event::AskAnswer> out;
  out.reserve(questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    auto it = selected.find(i);
    out.push_back(
        {questions[i].ID, it != selected.end() ? it->second : std::vector<std::string>{}});
  }
  return out;
}

}  // namespace kestovan::bot
