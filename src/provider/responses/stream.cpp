/*
 * Turns the server-sent events of one reply into chunks on a channel and keeps the conversation
 * state for a later continuation. ReadStream frames the run: it starts the stall watchdog, lets a
 * Reader loop over the lines of the body, then stops the watchdog, flushes the batch and closes
 * channel and body. Each data line becomes an Event, which Handle dispatches by its type. Text,
 * reasoning and tool calls are sent on and also accumulated, since the digest taken at the end
 * needs the whole reply. A terminal event or [DONE] ends the loop normally; an input that stops
 * earlier is reported as an interruption.
 */
#include "provider/responses/stream.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "provider/client_support.h"
#include "provider/errors.h"
#include "provider/responses/request.h"
#include "provider/watchdog.h"

namespace kestovan::provider::responses {

namespace {

using namespace std::chrono_literals;

// 4 << 20 is 4,194,304: the line limit passed to every ReadLine call.
constexpr size_t kMaxLine = 4 << 20;
// Used when StreamParams gives a limit of zero or less.
constexpr base::Duration kDefaultIdleLimit = 120s;

// ---- Events ----

struct WireUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Stays 0 when the server sends no total; usageFromResponse then adds input and output itself.
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;     // "input_tokens_details"
  int64_t reasoning_tokens = 0;  // "output_tokens_details"
};

struct WireError {
  std::string message;
  std::string code;
};

struct WireResponse {
  std::string id;
  std::optional<WireUsage> usage;
  std::optional<WireError> error;
  std::optional<std::string> incomplete_reason;  // present with "incomplete_details"
};

struct WireItem {
  std::string id, type, call_id, name, arguments;
};

// One record serves all event types, and members an event does not carry keep their defaults. Run
// makes a new one for each line, so nothing leaks from one event into the next.
struct Event {
  std::string type, delta, text, arguments, item_id;
  int64_t content_index = 0;
  std::optional<WireItem> item;
  std::optional<WireResponse> response;
};

namespace dom = simdjson::dom;

// The member readers follow the usual JSON decoding rules: unknown keys are ignored, null leaves a
// field as it is (an absent object stays absent), and a value of the wrong type fails the event.
bool readString(dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  // Copied because the view points into the parser's own memory, which the next parse reuses.
  out.assign(s);
  return true;
}

bool readInt(dom::element v, int64_t& out) {
  if (v.is_null()) return true;
  // Tests the parsed type exactly: 3.0 is a double and 9223372036854775808 an unsigned value to
  // simdjson, so both fail the event. The unchecked read below relies on this test.
  if (v.type() != dom::element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

// Calls fn(key, value) for each member of an object (a null is no object: fn is not called).
template <typename F>
bool forMembers(dom::element v, F fn) {
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto member : obj) {
    // The first refused member ends the walk. Members read before it stay in the record, but the
    // false result travels up to Run, which drops the whole event.
    if (!fn(member.key, member.value)) return false;
  }
  return true;
}

// Reads an object into an optional record; null leaves it absent.
template <typename T, typename F>
bool readObject(dom::element v, std::optional<T>& out, F fill) {
  if (v.is_null()) return true;
  // Checked before the emplace, so a value of the wrong type does not leave an empty record
  // behind.
  if (!v.is_object()) return false;
  // A key that occurs twice fills the same record again: the second object overwrites just the
  // members it names.
  if (!out) out.emplace();
  return forMembers(v, [&](std::string_view k, dom::element m) { return fill(*out, k, m); });
}

bool readUsage(dom::element v, std::optional<WireUsage>& out) {
  return readObject(v, out, [](WireUsage& u, std::string_view k, dom::element m) {
    if (k == "input_tokens") return readInt(m, u.input_tokens);
    if (k == "output_tokens") return readInt(m, u.output_tokens);
    if (k == "total_tokens") return readInt(m, u.total_tokens);
    if (k == "input_tokens_details") {
      return forMembers(m, [&](std::string_view dk, dom::element dv) {
        return dk == "cached_tokens" ? readInt(dv, u.cached_tokens) : true;
      });
    }
    if (k == "output_tokens_details") {
      return forMembers(m, [&](std::string_view dk, dom::element dv) {
        return dk == "reasoning_tokens" ? readInt(dv, u.reasoning_tokens) : true;
      });
    }
    return true;
  });
}

bool readResponse(dom::element v, std::optional<WireResponse>& out) {
  return readObject(v, out, [](WireResponse& r, std::string_view k, dom::element m) {
    if (k == "id") return readString(m, r.id);
    if (k == "usage") return readUsage(m, r.usage);
    if (k == "error") {
      return readObject(m, r.error, [](WireError& e, std::string_view ek, dom::element ev) {
        if (ek == "message") return readString(ev, e.message);
        if (ek == "code") return readString(ev, e.code);
        return true;
      });
    }
    if (k == "incomplete_details") {
      if (m.is_null()) return true;
      if (!m.is_object()) return false;
      // Made before the members are read, so {} gives a present but empty reason, which Terminal
      // reports as "incomplete".
      if (!r.incomplete_reason) r.incomplete_reason.emplace();
      return forMembers(m, [&](std::string_view ik, dom::element iv) {
        return ik == "reason" ? readString(iv, *r.incomplete_reason) : true;
      });
    }
    return true;
  });
}

// False means the data is not one valid JSON object with members of the expected types; ev may be
// partly filled then and must not be used.
bool decodeEvent(dom::parser& parser, std::string_view data, Event& ev) {
  dom::element root;
  if (parser.parse(data.data(), data.size()).get(root) != simdjson::SUCCESS) return false;
  if (!root.is_object()) return false;
  return forMembers(root, [&](std::string_view key, dom::element v) {
    if (key == "type") return readString(v, ev.type);
    if (key == "delta") return readString(v, ev.delta);
    if (key == "text") return readString(v, ev.text);
    if (key == "arguments") return readString(v, ev.arguments);
    if (key == "item_id") return readString(v, ev.item_id);
    if (key == "content_index") return readInt(v, ev.content_index);
    if (key == "item") {
      return readObject(v, ev.item, [](WireItem& it, std::string_view k, dom::element m) {
        if (k == "id") return readString(m, it.id);
        if (k == "type") return readString(m, it.type);
        if (k == "call_id") return readString(m, it.call_id);
        if (k == "name") return readString(m, it.name);
        if (k == "arguments") return readString(m, it.arguments);
        return true;
      });
    }
    if (key == "response") return readResponse(v, ev.response);
    return true;
  });
}

// A missing response or missing usage gives a Usage with its default values, to which Terminal may
// still add a finish reason.
Usage usageFromResponse(const WireResponse* r) {
  Usage u;
  if (!r || !r->usage) return u;
  const WireUsage& w = *r->usage;
  u.PromptTokens = w.input_tokens;
  u.CompletionTokens = w.output_tokens;
  // With input 100, output 20 and no total sent, the total becomes 120.
  u.TotalTokens = w.total_tokens != 0 ? w.total_tokens : w.input_tokens + w.output_tokens;
  u.CacheHitTokens = w.cached_tokens;
  // Input 100 with 30 cached gives 70 misses; a cached count above the input gives 0 instead of a
  // negative number.
  u.CacheMissTokens = std::max<int64_t>(0, w.input_tokens - w.cached_tokens);
  u.ReasoningTokens = w.reasoning_tokens;
  return u;
}

// An error object of a failed response that is about the key; no error otherwise.
base::Error authErrorFromResponse(const StreamParams& p, const WireError* e) {
  if (!e) return {};
  // Code and message are searched as one lower-case text; the space keeps a word from forming
  // across the seam.
  const std::string text = base::ToLowerASCII(e->code + " " + e->message);
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (!has("auth") && !has("api key") && !has("unauthorized") && !has("forbidden") &&
      !has("permission")) {
    return {};
  }
  // The error object carries no HTTP status, so one is derived from its words: "Invalid API key"
  // gives 401, "permission_denied" 403. A text with words of both kinds gives 403.
  const int status = has("forbidden") || has("permission") ? 403 : 401;
  return base::MakeError<AuthError>(p.name, p.key_env, p.key_source, status, p.has_key, e->message);
}

// ---- The reader ----

class Reader {
 public:
  Reader(const base::Context& ctx, const StreamParams& p, base::Chan<Chunk>& out)
      : ctx_(ctx), p_(p), out_(ctx, out) {}

  // Returns without a closing chunk when the consumer is gone or the context has ended; otherwise
  // the last chunk is ChunkDone or ChunkError. The caller must flush afterwards, since that chunk
  // may still sit in the batch.
  void Run(netclient::ResponseBody& body, provider::StallWatchdog& watchdog,
           const SharedMessages& messages) {
    base::Error read_err;
    bool eof = false;
    while (!terminal_) {
      // The chunks of the lines at hand go to the consumer before a read that may wait.
      if (!out_.FlushBeforeRead(body)) return;
      auto line = body.ReadLine(ctx_, kMaxLine);
      if (!line) {
        read_err = line.error();
        break;
      }
      // ReadLine has three outcomes: an error, an empty optional at the end of the body, or a
      // line.
      if (!*line) {
        eof = true;
        break;
      }
      // Any line counts as activity, even a blank one or one skipped below, so a server that sends
      // only keep-alive lines is not taken as stalled.
      watchdog.Activity();
      std::string_view rest = **line;
      // "event:" lines are skipped too, because the type is read from the JSON itself.
      if (!rest.starts_with("data:")) continue;
      rest = base::TrimSpace(rest.substr(5));
      // This marker is not JSON, so it must be caught before decoding. Arriving without a
      // completed response, it ends the stream normally but leaves no response id, and the
      // remembered state is cleared.
      if (rest == "[DONE]") {
        terminal_ = true;
        break;
      }
      Event ev;
      // An event that cannot be decoded is passed over and the stream goes on.
      if (!decodeEvent(parser_, rest, ev)) continue;
      if (!Handle(ev)) return;  // the consumer is gone
    }

    // A read cut short by a context is the caller's context ending: the transfer is bound to the
    // caller's context, whose end may abort the read before it reaches ctx_ (derived from it).
    // Nothing more is sent then, not even into room left in the channel.
    if (ctx_.Done() || base::Is(read_err, base::Canceled) ||
        base::Is(read_err, base::DeadlineExceeded)) {
      return;
    }
    // The interruption carries the cause itself: its message is the cause's own text.
    if (read_err) {
      // A stall reaches this point as a failed read, so the watchdog is asked first; otherwise the
      // consumer would get the text of the aborted read instead of the idle timeout.
      base::Error cause =
          watchdog.Stalled() ? base::NewError(fmt::format("responses: stream idle timeout after {}",
                                                          base::FormatDuration(IdleLimit(p_))))
                             : read_err;
      SendError(base::MakeError<StreamInterruptedError>(std::move(cause)));
      return;
    }
    if (terminal_) {
      // Recorded before ChunkDone is sent, so a consumer that starts its next request on ChunkDone
      // finds the new state. A failed response comes here too and clears the state, as it set no
      // completed id.
      RecordConversation(messages);
      if (!failed_) Send(Chunk{.Type = ChunkDone});
      return;
    }
    if (eof) {
      // The body ended without a terminal event, so the reply may be cut off and is not recorded.
      SendError(base::MakeError<StreamInterruptedError>(netclient::ErrUnexpectedEOF));
    }
  }

  // Adds one chunk to the batch; false once a hand-over failed (nothing more may be sent then).
  bool Send(Chunk c) { return out_.Send(std::move(c)); }
  // Hands the chunks collected so far to the consumer (at the end of the stream).
  void Flush() { out_.Flush(); }

  bool SendError(base::Error err) {
    Chunk c;
    c.Type = ChunkError;
    c.Err = std::move(err);
    return Send(std::move(c));
  }

  // Shared by ReadStream, which arms the watchdog with it, and Run, which names it in the timeout
  // message, so both use the same value.
  static base::Duration IdleLimit(const StreamParams& p) {
    return p.idle_limit > base::Duration::zero() ? p.idle_limit : kDefaultIdleLimit;
  }

 private:
  // A call under construction, found by the id of its output item. Its own id is the call_id, the
  // one a tool result must refer to.
  struct StreamedCall {
    std::string id;
    std::string name;
    std::string arguments;
    int64_t arg_chars = 0;  // bytes received in deltas
    // Set once by Complete; it blocks a second full chunk and decides whether the call enters the
    // recorded reply.
    bool completed = false;
  };

  // One event; false when the consumer is gone.
  bool Handle(const Event& ev) {
    // Types not named below are ignored and count as handled.
    const std::string& t = ev.type;
    if (t == "response.output_item.added") {
      if (!ev.item || ev.item->type != "function_call") return true;
      // Later argument events carry the item id, not the call id, so an item "fc_1" with call_id
      // "call_1" is stored under "fc_1" and sent as "call_1".
      StreamedCall& call = Call(ev.item->id);
      call.id = ev.item->call_id;
      call.name = ev.item->name;
      return SendCall(ChunkToolCallStart, call);
    }
    if (t == "response.function_call_arguments.delta") {
      StreamedCall& call = Call(ev.item_id);
      call.arguments += ev.delta;
      // A running total: deltas of 5 and 7 bytes report 5 and then 12.
      call.arg_chars += static_cast<int64_t>(ev.delta.size());
      return SendCall(ChunkToolCallDelta, call);
    }
    if (t == "response.function_call_arguments.done") {
      StreamedCall& call = Call(ev.item_id);
      // The final text replaces the collected deltas; when it is empty the deltas stand.
      if (!ev.arguments.empty()) call.arguments = ev.arguments;
      return Complete(call);
    }
    if (t == "response.output_item.done") {
      if (!ev.item || ev.item->type != "function_call") return true;
      // Call creates the entry if needed, so a call that arrives only as a finished item, without
      // start or deltas, is still sent in full.
      StreamedCall& call = Call(ev.item->id);
      if (!ev.item->call_id.empty()) call.id = ev.item->call_id;
      if (!ev.item->name.empty()) call.name = ev.item->name;
      if (!ev.item->arguments.empty()) call.arguments = ev.item->arguments;
      return Complete(call);
    }
    if (t == "response.output_text.delta") {
      // Marks this part as streamed, so that its "done" event, which repeats the whole text, is
      // not sent a second time.
      text_seen_.insert(PartKey(ev));
      return SendText(ChunkText, text_, ev.delta);
    }
    if (t == "response.output_text.done") {
      // After the deltas "Hel" and "lo", a done text "Hello" is skipped; without deltas it is the
      // only source of the text and is sent here.
      if (ev.text.empty() || text_seen_.contains(PartKey(ev))) return true;
      return SendText(ChunkText, text_, ev.text);
    }
    if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
      reasoning_seen_.insert(PartKey(ev));
      return SendText(ChunkReasoning, reasoning_, ev.delta);
    }
    if (t == "response.reasoning_text.done" || t == "response.reasoning_summary_text.done") {
      if (ev.text.empty() || reasoning_seen_.contains(PartKey(ev))) return true;
      return SendText(ChunkReasoning, reasoning_, ev.text);
    }
    if (t == "response.completed" || t == "response.incomplete" || t == "response.failed") {
      return Terminal(ev);
    }
    return true;
  }

  // Sends the usage chunk before any error, so the counts still reach the consumer when the
  // response failed. After a false return terminal_ stays unset, but Run leaves at once and
  // records nothing.
  bool Terminal(const Event& ev) {
    const WireResponse* r = ev.response ? &*ev.response : nullptr;
    if (r) {
      // Taken from completed responses alone: an incomplete or failed one leaves the id empty,
      // which makes RecordConversation forget the state.
      if (ev.type == "response.completed") completed_id_ = r->id;
      Usage u = usageFromResponse(r);
      if (ev.type == "response.incomplete") {
        const std::string reason = r->incomplete_reason.value_or("");
        u.FinishReason = reason == "max_output_tokens" ? "length"
                         : reason == "content_filter"  ? "content_filter"
                                                       : "incomplete";
      }
      // An incomplete response without usage still gets this chunk, since it carries the finish
      // reason; its counts keep their defaults.
      if (r->usage || !u.FinishReason.empty()) {
        Chunk c;
        c.Type = ChunkUsage;
        c.Usage = std::make_shared<Usage>(std::move(u));
        if (!Send(std::move(c))) return false;
      }
    }
    if (ev.type == "response.failed") {
      base::Error err;
      if (r && r->error) {
        err = authErrorFromResponse(p_, &*r->error);
        if (!err) err = base::NewError(fmt::format("responses: {}", r->error->message));
      } else {
        err = base::NewError("responses: response failed");
      }
      // Keeps Run from sending ChunkDone after the error.
      failed_ = true;
      if (!SendError(std::move(err))) return false;
    }
    terminal_ = true;
    return true;
  }

  // Remembers the conversation this response completed, or forgets the state when the response
  // named no id.
  void RecordConversation(const SharedMessages& messages) {
    if (!p_.conv) return;
    if (completed_id_.empty()) {
      p_.conv->Reset();
      return;
    }
    // Rebuilt to equal the assistant message the next request will contain. If the caller stores
    // it differently, for instance without the reasoning, the digests differ and that request is
    // sent in full.
    Message reply;
    reply.Role = std::string(RoleAssistant);
    reply.Content = text_;
    reply.ReasoningContent = reasoning_;
    // The digest depends on the order of the calls, which an unordered_map does not keep, so
    // order_ leads the walk.
    for (const std::string& key : order_) {
      const StreamedCall& c = calls_.at(key);
      // A call that never completed was not sent in full to the consumer, so it is left out here
      // too.
      if (!c.completed) continue;
      ToolCall call;
      call.ID = c.id;
      call.Name = c.name;
      call.Arguments = c.arguments;
      reply.ToolCalls.push_back(std::move(call));
    }
    // Set replaces id and digest under one lock, so a reader never sees a new id with an old
    // digest.
    p_.conv->Set({completed_id_, ConversationDigest(messages.get(), reply)});
  }

  // Finds or creates the call of an item. The reference stays valid when later calls are added,
  // because unordered_map does not move its elements on a rehash.
  StreamedCall& Call(const std::string& item_id) {
    auto [it, added] = calls_.try_emplace(item_id);
    if (added) {
      // Stands in until an event supplies the call_id, so that a delta arriving first already has
      // an id to report.
      it->second.id = item_id;
      order_.push_back(item_id);
    }
    return it->second;
  }

  // Both the end of the arguments and the end of the item lead here; whichever comes first sends
  // the full chunk, and the other is absorbed.
  bool Complete(StreamedCall& call) {
    if (call.completed) return true;
    call.completed = true;
    return SendCall(ChunkToolCall, call);
  }

  // Start and progress chunks carry the id and the name only; the complete chunk the arguments.
  bool SendCall(ChunkType type, const StreamedCall& call) {
    Chunk c;
    c.Type = type;
    c.ToolCall = std::make_shared<ToolCall>();
    c.ToolCall->ID = call.id;
    c.ToolCall->Name = call.name;
    if (type == ChunkToolCall) c.ToolCall->Arguments = call.arguments;
    if (type == ChunkToolCallDelta) c.ArgChars = call.arg_chars;
    return Send(std::move(c));
  }

  // Appends to the buffer as well as sending: the pieces sent on are gone from here, and
  // RecordConversation needs the joined text.
  bool SendText(ChunkType type, std::string& buffer, const std::string& text) {
    buffer += text;
    Chunk c;
    c.Type = type;
    c.Text = text;
    return Send(std::move(c));
  }

  // One item can hold several content parts, so the index belongs to the key: item "msg_1" with
  // index 2 gives "msg_1:2". An event without an index counts as part 0.
  static std::string PartKey(const Event& ev) {
    return fmt::format("{}:{}", ev.item_id, ev.content_index);
  }

  // Held by reference, as is p_, so both must outlive the Reader; in ReadStream they are its
  // caller's arguments.
  const base::Context& ctx_;
  const StreamParams& p_;
  ChunkSender out_;
  // Kept across events so that its buffers are reused.
  dom::parser parser_;
  std::unordered_map<std::string, StreamedCall> calls_;
  std::vector<std::string> order_;  // item ids in order of first appearance
  std::unordered_set<std::string> text_seen_;
  std::unordered_set<std::string> reasoning_seen_;
  std::string text_;
  std::string reasoning_;
  std::string completed_id_;
  bool terminal_ = false;
  bool failed_ = false;
};

}  // namespace

// Runs the whole stream on the calling thread and returns after the channel and the body are
// closed. p.clock must not be null.
void ReadStream(const base::Context& ctx, const StreamParams& p, netclient::Response resp,
                base::Chan<Chunk>& out, SharedMessages messages) {
  // Shared with the watchdog, which is handed the same body.
  std::shared_ptr<netclient::ResponseBody> body = std::move(resp.body);
  {
    provider::StallWatchdog watchdog(*p.clock, Reader::IdleLimit(p), body);
    Reader reader(ctx, p, out);
    watchdog.Start(ctx);
    // Run returns no value, so an error here comes from what CatchAll caught. Held as a value, it
    // lets the steps below still run, and a waiting consumer sees the channel close.
    base::Error internal = base::CatchAll([&] {
      reader.Run(*body, watchdog, messages);
      return base::Error();
    });
    if (internal && !ctx.Done()) reader.SendError(base::Errorf("responses: {}", internal));
    // Stopped before the flush, which may wait for room in the channel; that wait is the
    // consumer's and must not count as a stall of the server.
    watchdog.Stop();
    reader.Flush();
  }
  // Comes after the flush, so the last chunks are handed over before the channel ends.
  out.Close();
  body->Close();
}

}  // namespace kestovan::provider::responses
