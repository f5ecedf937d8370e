/*
 * Reads the server-sent event stream of a Messages reply and turns it into Chunks on a channel.
 * ReadStream sets up a stall watchdog and a Reader; the Reader takes the body line by line,
 * decodes each "data:" payload into a StreamEvent and acts on its type. Tool calls are collected
 * per block index until their block stops, and usage counts and the stop reason are kept until the
 * end. Finish then decides whether the stream ends in silence, with an error chunk, or with usage
 * and done chunks. ReadStream closes the channel and the body last, on each of these ways out.
 */
#include "provider/anthropic/stream.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "provider/client_support.h"
#include "provider/simdjson_kind.h"
#include "provider/watchdog.h"

namespace kestovan::provider::anthropic {

namespace {

using namespace std::chrono_literals;

// The limit handed to ReadLine for one line, 1 MiB.
constexpr size_t kMaxLine = 1 << 20;
// A growing tool call is reported about once per this many argument bytes, not for each small
// delta.
constexpr int64_t kProgressStep = 2048;
constexpr base::Duration kDefaultIdleLimit = 120s;

// ---- Stream events ----

struct WireUsage {
  // Finish adds input and the two cache counts to get the prompt size, so they are taken as
  // separate parts and not as one containing the others.
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
};

// One payload flattened into a single record. Members that an event does not carry keep their
// defaults, so a fresh one is needed for each payload; otherwise text from an earlier delta would
// be sent again.
struct StreamEvent {
  std::string type;
  int64_t index = 0;
  std::optional<WireUsage> message_usage;  // "message"."usage"
  std::string block_type, block_id, block_name;
  std::string delta_type, text, thinking, signature, partial_json, stop_reason;
  std::optional<WireUsage> usage;  // top-level "usage"
  bool has_error = false;
  std::string error_message;
};

namespace dom = simdjson::dom;

base::Error Mismatch(dom::element v, std::string_view field, std::string_view want) {
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into field {} of type {}",
                  base::JsonTypeName(JsonKindOf(v.type()), base::JsonTypeWords::Go), field, want));
}

// Readers for one member: null leaves the field as it is; a value of another type is an error.
base::Error ReadString(dom::element v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return Mismatch(v, field, "string");
  // Copies the text, because views into a simdjson document are good only until the parser's next
  // parse.
  out.assign(s);
  return {};
}

base::Error ReadInt(dom::element v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  // Strict on purpose: simdjson reports 1.0 as a double and an integer above the int64 range as
  // UINT64, and both are refused here.
  if (v.type() != dom::element_type::INT64) return Mismatch(v, field, "int");
  out = v.get_int64().value_unsafe();
  return {};
}

// Calls fn(key, value) for each member of an object; null is an empty object.
template <typename F>
base::Error ForMembers(dom::element v, std::string_view field, F fn) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return Mismatch(v, field, "object");
  // Members are visited in document order, so for a repeated key the later string or number
  // overwrites the earlier one.
  for (auto member : obj) {
    if (base::Error err = fn(member.key, member.value)) return err;
  }
  return {};
}

// Fills a local first and stores it only when every member was read, so an error leaves out
// untouched. Unlike the string and integer readers, null clears the value.
base::Error ReadUsage(dom::element v, std::string_view field, std::optional<WireUsage>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  WireUsage u;
  base::Error err = ForMembers(v, field, [&](std::string_view k, dom::element m) -> base::Error {
    if (k == "input_tokens") return ReadInt(m, "usage.input_tokens", u.input);
    if (k == "output_tokens") return ReadInt(m, "usage.output_tokens", u.output);
    if (k == "cache_creation_input_tokens") {
      return ReadInt(m, "usage.cache_creation_input_tokens", u.cache_creation);
    }
    if (k == "cache_read_input_tokens") {
      return ReadInt(m, "usage.cache_read_input_tokens", u.cache_read);
    }
    return {};
  });
  if (err) return err;
  out = u;
  return {};
}

// Ignores keys it does not know, at the top and in nested objects, but a known key with the wrong
// type fails the whole event.
base::Error DecodeEvent(dom::parser& parser, std::string_view data, StreamEvent& ev) {
  dom::element root;
  if (auto code = parser.parse(data.data(), data.size()).get(root); code != simdjson::SUCCESS) {
    return base::NewError(fmt::format("json: {}", simdjson::error_message(code)));
  }
  // Needed because ForMembers takes null as an empty object; a bare null as payload has to be an
  // error.
  if (!root.is_object()) return Mismatch(root, "event", "object");
  return ForMembers(root, "event", [&](std::string_view key, dom::element v) -> base::Error {
    if (key == "type") return ReadString(v, "type", ev.type);
    if (key == "index") return ReadInt(v, "index", ev.index);
    if (key == "message") {
      return ForMembers(v, "message", [&](std::string_view k, dom::element m) -> base::Error {
        if (k == "usage") return ReadUsage(m, "message.usage", ev.message_usage);
        return {};
      });
    }
    if (key == "content_block") {
      return ForMembers(v, "content_block", [&](std::string_view k, dom::element m) -> base::Error {
        if (k == "type") return ReadString(m, "content_block.type", ev.block_type);
        if (k == "id") return ReadString(m, "content_block.id", ev.block_id);
        if (k == "name") return ReadString(m, "content_block.name", ev.block_name);
        return {};
      });
    }
    if (key == "delta") {
      return ForMembers(v, "delta", [&](std::string_view k, dom::element m) -> base::Error {
        if (k == "type") return ReadString(m, "delta.type", ev.delta_type);
        if (k == "text") return ReadString(m, "delta.text", ev.text);
        if (k == "thinking") return ReadString(m, "delta.thinking", ev.thinking);
        if (k == "signature") return ReadString(m, "delta.signature", ev.signature);
        if (k == "partial_json") return ReadString(m, "delta.partial_json", ev.partial_json);
        if (k == "stop_reason") return ReadString(m, "delta.stop_reason", ev.stop_reason);
        return {};
      });
    }
    if (key == "usage") return ReadUsage(v, "usage", ev.usage);
    if (key == "error") {
      ev.has_error = !v.is_null();
      return ForMembers(v, "error", [&](std::string_view k, dom::element m) -> base::Error {
        if (k == "message") return ReadString(m, "error.message", ev.error_message);
        return {};
      });
    }
    return {};
  });
}

// ---- The reader ----

base::Duration IdleLimit(const StreamParams& p) {
  return p.idle_limit > base::Duration::zero() ? p.idle_limit : kDefaultIdleLimit;
}

// Lives for one stream. Each handler returns false when reading must end, either because an error
// chunk was sent or because the consumer could not be reached.
class Reader {
 public:
  Reader(const base::Context& ctx, const StreamParams& p, base::Chan<Chunk>& out)
      : ctx_(ctx), p_(p), out_(ctx, out) {}

  // Reads until the stream ends, the consumer is gone or an error chunk was sent.
  void Run(netclient::ResponseBody& body, provider::StallWatchdog& watchdog) {
    // Stays empty when the body simply ends, which lets Finish tell that from a failed read.
    base::Error read_err;
    for (;;) {
      // The chunks of the lines at hand go to the consumer before a read that may wait.
      if (!out_.FlushBeforeRead(body)) return;
      auto line = body.ReadLine(ctx_, kMaxLine);
      if (!line) {
        read_err = line.error();
        break;
      }
      if (!*line) break;  // end of input
      // Called for every line, before any filtering, so blank lines and pings also count as signs
      // of life.
      watchdog.Activity();
      std::string_view rest = base::TrimSpace(**line);
      // Other lines, such as "event:", are skipped, since the type is read from the JSON itself.
      if (!rest.starts_with("data:")) continue;
      rest = base::TrimSpace(rest.substr(5));
      if (rest.empty()) continue;
      // Finish is skipped here: a done chunk must not follow an error, and a consumer that is gone
      // needs nothing more.
      if (!HandleData(rest)) return;
    }
    Finish(watchdog, read_err);
  }

  // Adds one chunk to the batch; false once a hand-over failed (nothing more may be sent).
  bool Send(Chunk c) { return out_.Send(std::move(c)); }
  // Hands the chunks collected so far to the consumer (at the end of the stream).
  void Flush() { out_.Flush(); }

  void SendError(base::Error err) {
    Chunk c;
    c.Type = ChunkError;
    c.Err = std::move(err);
    Send(std::move(c));
  }

 private:
  // One "data:" payload. False when reading must end.
  bool HandleData(std::string_view data) {
    StreamEvent ev;
    if (base::Error err = DecodeEvent(parser_, data, ev)) {
      SendError(base::Errorf("{}: decode stream: {}", p_.name, err));
      return false;
    }
    // An error event ends the stream. The fixed text stands in when the event has no message of
    // its own.
    if (ev.type == "error") {
      std::string msg = ev.has_error && !ev.error_message.empty() ? ev.error_message
                                                                  : std::string("stream error");
      SendError(base::NewError(fmt::format("{}: {}", p_.name, msg)));
      return false;
    }
    if (ev.type == "message_start") {
      if (ev.message_usage) Fold(*ev.message_usage);
      return true;
    }
    if (ev.type == "message_delta") {
      // A later delta without a reason does not erase one that is already known.
      if (!ev.stop_reason.empty()) stop_reason_ = ev.stop_reason;
      if (ev.usage) Fold(*ev.usage);
      return true;
    }
    if (ev.type == "message_stop") {
      // Only noted here; the loop goes on to the end of the body, and Finish sends the closing
      // chunks.
      saw_message_stop_ = true;
      return true;
    }
    if (ev.type == "content_block_start") return BlockStart(ev);
    if (ev.type == "content_block_delta") return BlockDelta(ev);
    if (ev.type == "content_block_stop") return BlockStop(ev);
    return true;  // pings and events of later API versions
  }

  bool BlockStart(const StreamEvent& ev) {
    if (ev.block_type != "tool_use") return true;
    auto call = std::make_shared<ToolCall>();
    call->ID = ev.block_id;
    call->Name = ev.block_name;
    // A second start with the same index replaces the call that was open there.
    open_[ev.index] = OpenCall{call, 0};
    Chunk c;
    c.Type = ChunkToolCallStart;
    // Announces the call before its arguments arrive, with id and name only.
    c.ToolCall = Header(*call);
    return Send(std::move(c));
  }

  bool BlockDelta(const StreamEvent& ev) {
    Chunk c;
    if (ev.delta_type == "text_delta") {
      if (ev.text.empty()) return true;
      c.Type = ChunkText;
      c.Text = ev.text;
      return Send(std::move(c));
    }
    if (ev.delta_type == "thinking_delta") {
      if (ev.thinking.empty()) return true;
      c.Type = ChunkReasoning;
      c.Text = ev.thinking;
      return Send(std::move(c));
    }
    // A signature is sent as a reasoning chunk with no text, so consumers must look at both
    // fields.
    if (ev.delta_type == "signature_delta") {
      if (ev.signature.empty()) return true;
      c.Type = ChunkReasoning;
      c.Signature = ev.signature;
      return Send(std::move(c));
    }
    if (ev.delta_type == "input_json_delta") {
      auto it = open_.find(ev.index);
      // Input for an index without an open tool call is dropped; BlockStart opens entries for
      // "tool_use" blocks only.
      if (it == open_.end()) return true;
      OpenCall& open = it->second;
      open.call->Arguments += ev.partial_json;
      const auto len = static_cast<int64_t>(open.call->Arguments.size());
      // Reports only when the length passes a new multiple of 2048: 2047 bytes give step 0 and no
      // chunk, 2048 give step 1 and one chunk. A jump from 2000 to 7000 goes straight to step 3
      // with a single chunk.
      if (len / kProgressStep <= open.step) return true;
      open.step = len / kProgressStep;
      c.Type = ChunkToolCallDelta;
      c.ToolCall = Header(*open.call);
      c.ArgChars = len;
      return Send(std::move(c));
    }
    return true;
  }

  bool BlockStop(const StreamEvent& ev) {
    auto it = open_.find(ev.index);
    if (it == open_.end()) return true;
    Chunk c;
    c.Type = ChunkToolCall;
    // Hands over the collected call itself, not a copy, and erases the entry, so the reader cannot
    // append to it afterwards. Stops of text and thinking blocks find no entry and are ignored.
    c.ToolCall = std::move(it->second.call);
    open_.erase(it);
    return Send(std::move(c));
  }

  // A separate record of a call's id and name: the consumer may keep it while the reader goes on
  // appending to the open call.
  static std::shared_ptr<ToolCall> Header(const ToolCall& call) {
    auto h = std::make_shared<ToolCall>();
    h->ID = call.ID;
    h->Name = call.Name;
    return h;
  }

  // Vendors repeat cumulative counts across events: keep the largest, never add.
  void Fold(const WireUsage& u) {
    // With output counts of 1, 10 and 25 in successive events the result is 25, where a sum would
    // give 36.
    usage_.input = std::max(usage_.input, u.input);
    usage_.output = std::max(usage_.output, u.output);
    usage_.cache_creation = std::max(usage_.cache_creation, u.cache_creation);
    usage_.cache_read = std::max(usage_.cache_read, u.cache_read);
    saw_usage_ = true;
  }

  // The order of the checks decides which ending is reported. An ended context comes first and is
  // silent, and only a stream that passes all the checks gets a done chunk.
  void Finish(const provider::StallWatchdog& watchdog, const base::Error& read_err) {
    // A read cut short by a context is the caller's context ending too: the transfer is bound to
    // the caller's context, whose end may reach the read before it reaches ctx_ (derived from it).
    if (ctx_.Done() || base::Is(read_err, base::Canceled) ||
        base::Is(read_err, base::DeadlineExceeded)) {
      return;
    }
    // Comes before read_err, so that a stall is reported as such even when the read failed as
    // well.
    if (watchdog.Stalled()) {
      SendError(base::NewError(
          fmt::format("{}: stream stalled \u2014 no data for {}, connection likely dropped",
                      p_.name, base::FormatDuration(IdleLimit(p_)))));
      return;
    }
    if (read_err) {
      SendError(base::Errorf("{}: read stream: {}", p_.name, read_err));
      return;
    }
    // A body that ends without the closing event and without a stop reason was cut off on the
    // way (a proxy or the vendor gave up): what came so far is not the whole reply, and tool
    // calls still open would be lost silently.
    if (!saw_message_stop_ && stop_reason_.empty()) {
      SendError(base::MakeError<StreamInterruptedError>(base::Errorf(
          "{}: stream ended before completion: {}", p_.name, netclient::ErrUnexpectedEOF)));
      return;
    }
    if (saw_usage_) {
      auto u = std::make_shared<Usage>();
      // With input 10, cache creation 5 and cache read 85, the prompt is 100 tokens, of which 85
      // are hits and 15 misses. An output of 20 makes the total 120.
      u->PromptTokens = usage_.input + usage_.cache_creation + usage_.cache_read;
      u->CompletionTokens = usage_.output;
      u->TotalTokens = u->PromptTokens + usage_.output;
      u->CacheHitTokens = usage_.cache_read;
      u->CacheMissTokens = usage_.input + usage_.cache_creation;
      u->FinishReason = MapStopReason(stop_reason_);
      Chunk c;
      c.Type = ChunkUsage;
      c.Usage = std::move(u);
      // Without a successful hand-over no done chunk may follow.
      if (!Send(std::move(c))) return;
    }
    Chunk done;
    done.Type = ChunkDone;
    Send(std::move(done));
  }

 private:
  // The reader's own, still growing record of a call; the chunks sent before its end carry copies
  // made by Header.
  struct OpenCall {
    std::shared_ptr<ToolCall> call;
    int64_t step = 0;  // last reported multiple of kProgressStep argument bytes
  };

  // Held by reference like p_, so the caller's objects must outlive the reader.
  const base::Context& ctx_;
  const StreamParams& p_;
  ChunkSender out_;
  // Kept across events so that its buffers are reused; each parse invalidates the document before
  // it.
  dom::parser parser_;
  // Keyed by block index, so the deltas of several open calls may arrive interleaved.
  std::map<int64_t, OpenCall> open_;
  WireUsage usage_;
  bool saw_usage_ = false;
  bool saw_message_stop_ = false;
  std::string stop_reason_;
};

}  // namespace

void ReadStream(const base::Context& ctx, const StreamParams& p, netclient::Response resp,
                base::Chan<Chunk>& out) {
  // Shared ownership, as the watchdog is given the body too.
  std::shared_ptr<netclient::ResponseBody> body = std::move(resp.body);
  {
    provider::StallWatchdog watchdog(*p.clock, IdleLimit(p), body);
    Reader reader(ctx, p, out);
    watchdog.Start(ctx);
    // The lambda itself returns no error, so a non-empty result comes from a failure inside Run
    // that CatchAll turned into an error.
    base::Error internal = base::CatchAll([&] {
      reader.Run(*body, watchdog);
      return base::Error();
    });
    // Stays silent when the context has ended, the same rule that Finish follows.
    if (internal && !ctx.Done()) reader.SendError(base::Errorf("{}: {}", p.name, internal));
    watchdog.Stop();
    // Has to come after the last possible SendError and before out.Close(), or chunks still in the
    // batch would not reach the consumer.
    reader.Flush();
  }
  out.Close();
  body->Close();
}

// Maps the vendor's reasons to the names used in Usage. An unknown reason passes through
// unchanged, and an empty one stays empty, as when only "message_stop" arrived.
std::string MapStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return std::string(reason);
}

}  // namespace kestovan::provider::anthropic
