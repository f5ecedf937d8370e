/*
 * Turns the lines of one streamed chat completion into Chunks. Line picks out the data lines and
 * hands their JSON to event, which reads and checks the whole payload before it emits any of it.
 * Tool-call fragments gather by index in tools_, and the finish reason is kept as well, because
 * both can span several events. Once the reply is complete, the stream reader calls Finish, which
 * releases what the splitter still holds, then the assembled tool calls, then ChunkDone. Chunks
 * pass through emit, whose delivered_ flag tells the reader whether a dropped connection may still
 * be answered by sending the request again.
 */
#include "provider/openai/stream_decoder.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "provider/simdjson_kind.h"

namespace kestovan::provider::openai {

namespace dom = simdjson::dom;

namespace {

// The "usage" object as the vendor sent it; absent counts as 0.
struct RawUsage {
  // A count of 0 may mean absent or really zero; normaliseUsage cannot tell them apart and treats
  // 0 as "look at the next source".
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t prompt_cache_hit_tokens = 0;
  int64_t prompt_cache_miss_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cached_tokens = 0;     // prompt_tokens_details.cached_tokens
  int64_t reasoning_tokens = 0;  // completion_tokens_details.reasoning_tokens
};

// The usage in the one accounting every consumer reads: prompt tokens include cached ones.
Usage normaliseUsage(const RawUsage& r) {
  Usage u;
  // Without prompt_tokens, the input counts are taken as separate parts and added up: input 100,
  // cache creation 20 and cache read 300 give 420 prompt tokens. When prompt_tokens is present it
  // already includes the cached ones, so adding the parts would count them twice.
  const bool separate_input =
      r.prompt_tokens == 0 &&
      (r.input_tokens != 0 || r.cache_creation_input_tokens != 0 || r.cache_read_input_tokens != 0);
  u.PromptTokens = separate_input
                       ? r.input_tokens + r.cache_creation_input_tokens + r.cache_read_input_tokens
                       : r.prompt_tokens;
  u.CompletionTokens = r.completion_tokens != 0 ? r.completion_tokens : r.output_tokens;
  // Computed from the normalised values above, so it also works when the vendor sent only input
  // and output counts.
  u.TotalTokens = r.total_tokens != 0 ? r.total_tokens : u.PromptTokens + u.CompletionTokens;
  // The first non-zero source wins; the sources are alternative reports of the same number and
  // must not be summed.
  if (r.prompt_cache_hit_tokens != 0) {
    u.CacheHitTokens = r.prompt_cache_hit_tokens;
  } else if (r.cached_tokens != 0) {
    u.CacheHitTokens = r.cached_tokens;
  } else {
    u.CacheHitTokens = r.cache_read_input_tokens;
  }
  u.CacheMissTokens = r.prompt_cache_miss_tokens;
  // An unreported miss count is derived. With separate parts, 100 input and 20 cache creation give
  // 120. Otherwise it is the rest of the prompt: 1000 with 800 hits gives 200. With no hits it
  // stays 0, and the upper bound keeps a hit count larger than the prompt from giving a negative
  // number.
  if (u.CacheMissTokens == 0) {
    if (separate_input) {
      u.CacheMissTokens = r.input_tokens + r.cache_creation_input_tokens;
    } else if (u.CacheHitTokens > 0 && u.CacheHitTokens < u.PromptTokens) {
      u.CacheMissTokens = u.PromptTokens - u.CacheHitTokens;
    }
  }
  u.ReasoningTokens = r.reasoning_tokens;
  return u;
}

// Typed reads of one event's members. Absent and null members leave the output untouched; a
// member of another type records a failure naming it.
class Reader {
 public:
  // The type test comes first because value_unsafe does no checking of its own. The path serves
  // only the error text.
  bool Object(dom::element e, std::string_view path, dom::object& out) {
    if (e.type() == dom::element_type::OBJECT) {
      out = e.get_object().value_unsafe();
      return true;
    }
    return mismatch(path, "object", e);
  }

  // Member key of obj as an object; `found` false when absent or null.
  bool Object(dom::object obj, std::string_view key, std::string_view path, dom::object& out,
              bool& found) {
    // Reset first because callers reuse one flag for several members. It is set before the type
    // check, so it means something only when the call returns true.
    found = false;
    dom::element e;
    if (!member(obj, key, e)) return true;
    found = true;
    return Object(e, path, out);
  }

  bool Array(dom::object obj, std::string_view key, std::string_view path, dom::array& out,
             bool& found) {
    found = false;
    dom::element e;
    if (!member(obj, key, e)) return true;
    if (e.type() != dom::element_type::ARRAY) return mismatch(path, "array", e);
    out = e.get_array().value_unsafe();
    found = true;
    return true;
  }

  // The view points into the parser's document and is valid until the next parse, so text that
  // must outlive the event has to be copied.
  bool String(dom::object obj, std::string_view key, std::string_view path, std::string_view& out) {
    dom::element e;
    if (!member(obj, key, e)) return true;
    if (e.type() != dom::element_type::STRING) return mismatch(path, "string", e);
    out = e.get_string().value_unsafe();
    return true;
  }

  // simdjson reports an integer as UINT64 only when it does not fit a signed 64-bit value, so
  // 9223372036854775808 gets the range error. A number written as 5.0 is a double and fails as a
  // mismatch.
  bool Int(dom::object obj, std::string_view key, std::string_view path, int64_t& out) {
    dom::element e;
    if (!member(obj, key, e)) return true;
    if (e.type() == dom::element_type::INT64) {
      out = e.get_int64().value_unsafe();
      return true;
    }
    if (e.type() == dom::element_type::UINT64) {
      error_ = fmt::format("{}: integer out of range", path);
      return false;
    }
    return mismatch(path, "integer", e);
  }

  // Meaningful only after a read has returned false.
  const std::string& Error() const { return error_; }

 private:
  // Treats a null member like a missing one, which is how optional fields sent as null are skipped
  // without an error.
  static bool member(dom::object obj, std::string_view key, dom::element& out) {
    if (obj.at_key(key).get(out) != simdjson::SUCCESS) return false;
    return out.type() != dom::element_type::NULL_VALUE;
  }

  // Returns false so that a caller can record the error and fail in one statement.
  bool mismatch(std::string_view path, std::string_view want, dom::element got) {
    error_ = fmt::format("{}: expected {}, got {}", path, want,
                         base::JsonTypeName(JsonKindOf(got.type())));
    return false;
  }

  std::string error_;
};

// The chain stops at the first failing read, so the reader's error names that field. `found` and
// `details` are shared by both detail objects, which is why each is read right after its own
// lookup.
bool readUsage(Reader& r, dom::object u, RawUsage& out) {
  bool found = false;
  dom::object details;
  return r.Int(u, "prompt_tokens", "usage.prompt_tokens", out.prompt_tokens) &&
         r.Int(u, "completion_tokens", "usage.completion_tokens", out.completion_tokens) &&
         r.Int(u, "total_tokens", "usage.total_tokens", out.total_tokens) &&
         r.Int(u, "input_tokens", "usage.input_tokens", out.input_tokens) &&
         r.Int(u, "output_tokens", "usage.output_tokens", out.output_tokens) &&
         r.Int(u, "prompt_cache_hit_tokens", "usage.prompt_cache_hit_tokens",
               out.prompt_cache_hit_tokens) &&
         r.Int(u, "prompt_cache_miss_tokens", "usage.prompt_cache_miss_tokens",
               out.prompt_cache_miss_tokens) &&
         r.Int(u, "cache_creation_input_tokens", "usage.cache_creation_input_tokens",
               out.cache_creation_input_tokens) &&
         r.Int(u, "cache_read_input_tokens", "usage.cache_read_input_tokens",
               out.cache_read_input_tokens) &&
         r.Object(u, "prompt_tokens_details", "usage.prompt_tokens_details", details, found) &&
         (!found || r.Int(details, "cached_tokens", "usage.prompt_tokens_details.cached_tokens",
                          out.cached_tokens)) &&
         r.Object(u, "completion_tokens_details", "usage.completion_tokens_details", details,
                  found) &&
         (!found ||
          r.Int(details, "reasoning_tokens", "usage.completion_tokens_details.reasoning_tokens",
                out.reasoning_tokens));
}

// One tool-call delta as sent.
struct ToolDelta {
  // A delta without an index reads as 0 and so joins the call at index 0.
  int64_t index = 0;
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
  std::string_view signature;  // extra_content.google, else function
};

// Leaves the missing parts of `out` empty, which is normal: later fragments of a call often carry
// arguments alone.
bool readToolDelta(Reader& r, dom::element e, ToolDelta& out) {
  dom::object call;
  if (!r.Object(e, "choices[0].delta.tool_calls[]", call)) return false;
  if (!r.Int(call, "index", "tool_calls[].index", out.index) ||
      !r.String(call, "id", "tool_calls[].id", out.id)) {
    return false;
  }
  // Read just to reject a type that is not a string; the value itself is not used.
  std::string_view type;
  if (!r.String(call, "type", "tool_calls[].type", type)) return false;
  bool found = false;
  dom::object extra;
  if (!r.Object(call, "extra_content", "tool_calls[].extra_content", extra, found)) return false;
  if (found) {
    dom::object google;
    if (!r.Object(extra, "google", "tool_calls[].extra_content.google", google, found)) {
      return false;
    }
    // `found` now speaks of the google object, so an extra_content without it is skipped.
    if (found && !r.String(google, "thought_signature",
                           "tool_calls[].extra_content.google.thought_signature", out.signature)) {
      return false;
    }
  }
  dom::object fn;
  if (!r.Object(call, "function", "tool_calls[].function", fn, found)) return false;
  if (found) {
    std::string_view fn_signature;
    if (!r.String(fn, "name", "tool_calls[].function.name", out.name) ||
        !r.String(fn, "arguments", "tool_calls[].function.arguments", out.arguments) ||
        !r.String(fn, "thought_signature", "tool_calls[].function.thought_signature",
                  fn_signature)) {
      return false;
    }
    // The signature under extra_content takes precedence; the function's own is a fallback.
    if (out.signature.empty()) out.signature = fn_signature;
  }
  return true;
}

}  // namespace

// One JSON parser and its padded input buffer, reused from line to line.
struct StreamDecoder::Parser {
  // Owns the document that the elements and string views of an event refer to. The next parse
  // overwrites it, so anything kept between events is copied into a std::string.
  dom::parser parser;
  std::string buffer;
  std::vector<ToolDelta> deltas;  // of the event being decoded; views into the parser's document
};

StreamDecoder::StreamDecoder(std::string provider_name)
    : name_(std::move(provider_name)), parser_(std::make_unique<Parser>()) {}

// Defined here because unique_ptr needs the complete Parser type to destroy it, and Parser is
// defined in this file.
StreamDecoder::~StreamDecoder() = default;

// The flag is set only after the consumer has taken the chunk. Usage chunks count as well, so a
// connection reset after one is reported as an interruption and not answered with a re-send.
bool StreamDecoder::emit(const ChunkEmitter& emit, Chunk&& c) {
  if (!emit(std::move(c))) return false;
  delivered_ = true;
  return true;
}

// Lines without the data prefix, such as blank separators and comments of the event stream, are
// passed over.
StreamDecoder::Step StreamDecoder::Line(std::string_view line, const ChunkEmitter& emit) {
  std::string_view l = base::TrimSpace(line);
  if (!l.starts_with("data:")) return Step::kContinue;
  std::string_view payload = base::TrimSpace(l.substr(5));
  // The end marker is not JSON, so it has to be caught before the payload reaches the parser.
  if (payload == "[DONE]") {
    done_ = true;
    return Step::kDone;
  }
  return event(payload, emit);
}

// Runs in two halves: first the reads, which can fail, then the emits, which can only be stopped.
// A malformed event therefore fails without delivering part of its content.
StreamDecoder::Step StreamDecoder::event(std::string_view payload, const ChunkEmitter& emit) {
  auto decodeFailure = [&](std::string cause) {
    err_ = base::Errorf("{}: decode stream: {}", name_, base::NewError(std::move(cause)));
    return Step::kFailed;
  };

  Parser& p = *parser_;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, and the `false`
  // below tells it not to make a padded copy. The reserve provides that room; assign then stays
  // within the capacity.
  p.buffer.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
  p.buffer.assign(payload);
  dom::element root;
  if (auto code = p.parser.parse(p.buffer.data(), payload.size(), false).get(root)) {
    return decodeFailure(simdjson::error_message(code));
  }
  Reader r;
  dom::object event;
  if (!r.Object(root, "event", event)) return decodeFailure(r.Error());

  bool found = false;
  dom::object error;
  if (!r.Object(event, "error", "error", error, found)) return decodeFailure(r.Error());
  // An error object ends the stream even if the event carries choices too. A null "error" does not
  // count as found.
  if (found) {
    std::string_view message;
    if (!r.String(error, "message", "error.message", message)) return decodeFailure(r.Error());
    err_ = base::NewError(fmt::format("{}: {}", name_, message));
    return Step::kFailed;
  }

  // The first choice, when there is one.
  dom::object choice;
  bool have_choice = false;
  {
    dom::array choices;
    if (!r.Array(event, "choices", "choices", choices, found)) return decodeFailure(r.Error());
    // An empty array is accepted, as in an event that carries usage alone. The size check is also
    // what makes at(0) valid.
    if (found && choices.size() > 0) {
      if (!r.Object(choices.at(0).value_unsafe(), "choices[0]", choice)) {
        return decodeFailure(r.Error());
      }
      have_choice = true;
    }
  }
  std::string_view finish_reason;
  dom::object delta;
  bool have_delta = false;
  if (have_choice) {
    if (!r.String(choice, "finish_reason", "choices[0].finish_reason", finish_reason) ||
        !r.Object(choice, "delta", "choices[0].delta", delta, have_delta)) {
      return decodeFailure(r.Error());
    }
  }
  // Kept across events because usage may arrive after the choice that finished. An event without a
  // reason leaves the earlier one in place.
  if (!finish_reason.empty()) finish_reason_ = std::string(finish_reason);

  dom::object usage;
  bool have_usage = false;
  RawUsage raw_usage;
  if (!r.Object(event, "usage", "usage", usage, have_usage) ||
      (have_usage && !readUsage(r, usage, raw_usage))) {
    return decodeFailure(r.Error());
  }

  std::string_view reasoning_content, reasoning, content;
  // The old entries hold views into the previous document and must not survive the new parse;
  // clearing keeps the vector's memory for reuse.
  p.deltas.clear();
  if (have_delta) {
    dom::array tool_calls;
    bool have_tools = false;
    if (!r.String(delta, "reasoning_content", "choices[0].delta.reasoning_content",
                  reasoning_content) ||
        !r.String(delta, "reasoning", "choices[0].delta.reasoning", reasoning) ||
        !r.String(delta, "content", "choices[0].delta.content", content) ||
        !r.Array(delta, "tool_calls", "choices[0].delta.tool_calls", tool_calls, have_tools)) {
      return decodeFailure(r.Error());
    }
    if (have_tools) {
      for (dom::element e : tool_calls) {
        if (!readToolDelta(r, e, p.deltas.emplace_back())) return decodeFailure(r.Error());
      }
    }
  }

  // The whole event decoded: deliver what it carries.
  if (have_usage) {
    auto u = std::make_shared<Usage>(normaliseUsage(raw_usage));
    // The prefix continuation reads the reason from the usage chunk: "length" there is what lets
    // it ask for the rest of a reply.
    u->FinishReason = finish_reason_;
    Chunk c;
    c.Type = ChunkUsage;
    c.Usage = std::move(u);
    if (!this->emit(emit, std::move(c))) return Step::kStopped;
  }

  // Vendors name this field in two ways. Only one is taken, so an event that fills both does not
  // show the same thought twice.
  std::string_view thought = !reasoning_content.empty() ? reasoning_content : reasoning;
  if (!thought.empty()) {
    Chunk c;
    c.Type = ChunkReasoning;
    c.Text = std::string(thought);
    if (!this->emit(emit, std::move(c))) return Step::kStopped;
  }
  if (!content.empty()) {
    // Content can have reasoning mixed into it, and the splitter separates the two. Either part
    // may be empty; what it holds back comes out in Finish.
    SplitParts parts = splitter_.push(content);
    if (!parts.reasoning.empty()) {
      Chunk c;
      c.Type = ChunkReasoning;
      c.Text = std::move(parts.reasoning);
      if (!this->emit(emit, std::move(c))) return Step::kStopped;
    }
    if (!parts.text.empty()) {
      Chunk c;
      c.Type = ChunkText;
      c.Text = std::move(parts.text);
      if (!this->emit(emit, std::move(c))) return Step::kStopped;
    }
  }
  for (const ToolDelta& d : p.deltas) {
    ToolState& t = tools_[d.index];
    ToolCall& call = *t.call;
    // The id, name and signature replace earlier values when present, but arguments are appended:
    // `{"a"` followed by `:1}` becomes `{"a":1}`.
    if (!d.id.empty()) call.ID = std::string(d.id);
    if (!d.name.empty()) call.Name = std::string(d.name);
    call.Arguments.append(d.arguments);
    if (!d.signature.empty()) call.ThoughtSignature = std::string(d.signature);
    // Announced once, as soon as the name is known. The id may still be empty at that point.
    if (!t.started && !call.Name.empty()) {
      t.started = true;
      Chunk c;
      c.Type = ChunkToolCallStart;
      c.ToolCall = std::make_shared<ToolCall>(ToolCall{.ID = call.ID, .Name = call.Name});
      if (!this->emit(emit, std::move(c))) return Step::kStopped;
    }
    if (t.started) {
      const auto size = static_cast<int64_t>(call.Arguments.size());
      // Progress is reported by whole steps, not by fragment. If the step size were 100, growth
      // from 80 to 350 bytes would move the step from 0 to 3 and send one chunk with ArgChars 350.
      const int64_t step = size / kToolProgressStep;
      if (step > t.step) {
        t.step = step;
        Chunk c;
        c.Type = ChunkToolCallDelta;
        c.ToolCall = std::make_shared<ToolCall>(ToolCall{.ID = call.ID, .Name = call.Name});
        c.ArgChars = size;
        if (!this->emit(emit, std::move(c))) return Step::kStopped;
      }
    }
  }
  return Step::kContinue;
}

// The held-back text goes out before the tool calls, and ChunkDone comes last. A false return
// means the consumer stopped, and the rest is not sent.
bool StreamDecoder::Finish(const ChunkEmitter& emit) {
  SplitParts rest = splitter_.flush();
  if (!rest.reasoning.empty()) {
    Chunk c;
    c.Type = ChunkReasoning;
    c.Text = std::move(rest.reasoning);
    if (!this->emit(emit, std::move(c))) return false;
  }
  if (!rest.text.empty()) {
    Chunk c;
    c.Type = ChunkText;
    c.Text = std::move(rest.text);
    if (!this->emit(emit, std::move(c))) return false;
  }
  for (auto& [index, t] : tools_) {
    // A tool result refers to its call by id, so a call that came without one gets a name from its
    // index: index 2 becomes "call_2".
    if (t.call->ID.empty()) t.call->ID = fmt::format("call_{}", index);
    Chunk c;
    c.Type = ChunkToolCall;
    c.ToolCall = std::move(t.call);
    if (!this->emit(emit, std::move(c))) return false;
  }
  // The calls were moved out above, so the entries are empty shells and are dropped.
  tools_.clear();
  Chunk done;
  done.Type = ChunkDone;
  return this->emit(emit, std::move(done));
}

}  // namespace kestovan::provider::openai
