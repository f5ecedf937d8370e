// One model step: the request built from the session, the streamed chunks turned into events and
// a reply, and the request-prefix fingerprint that explains prompt-cache hits and misses.
#include "agent/step.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "agent/agent.h"
#include "base/digest.h"
#include "base/json.h"
#include "provider/errors.h"
#include "provider/normalize.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::agent {

// ---- Prefix shape -------------------------------------------------------------------------------

namespace {
// Hashes the start of a request, builds the request from a session snapshot and reads the streamed
// reply into events and a stepResult. Schema order counts in the hashes, so the member functions
// expect a list already put through normalizeToolSchemas. buildRequest keeps the clock-free
// message list in request_cache_, so that a step which only adds messages extends it; stream then
// reads chunks until the channel closes, the context is cancelled or an error chunk comes. Text
// and calls received up to that point stay in the result, so the caller has to look at err.
bool schemaLess(const provider::ToolSchema& a, const provider::ToolSchema& b) {
  return std::tie(a.Name, a.Description, a.Parameters) <
         std::tie(b.Name, b.Description, b.Parameters);
}
}  // namespace

std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas) {
  // The registry hands them out sorted by name already; sorting is then one pass.
  if (!std::is_sorted(schemas.begin(), schemas.end(), schemaLess)) {
    // Entries that compare equal agree in all three fields the tools text uses, so an unstable
    // sort cannot change a hash.
    std::sort(schemas.begin(), schemas.end(), schemaLess);
  }
  return schemas;
}

std::string toolSchemasText(const std::vector<provider::ToolSchema>& sorted) {
  size_t room = 2;
  for (const auto& s : sorted) {
    // An estimate to avoid regrowth, not a limit: keys, quotes and punctuation of one entry take
    // 45 bytes, and a parameter text of 400 bytes gets 500 to leave room for escapes.
    room += s.Name.size() + s.Description.size() + s.Parameters.size() * 5 / 4 + 48;
  }
  std::string out;
  out.reserve(room);
  out.push_back('[');
  for (size_t i = 0; i < sorted.size(); i++) {
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    base::AppendJsonString(out, sorted[i].Name);
    out.append(",\"description\":");
    base::AppendJsonString(out, sorted[i].Description);
    out.append(",\"parameters\":");
    // Written as a string, not as nested JSON, so a change of spacing or key order in the
    // parameter text changes the hash.
    base::AppendJsonString(out, sorted[i].Parameters);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string shortHash(std::string_view json_encoding) { return base::Sha256Hex(json_encoding, 8); }

std::string shortHashText(std::string_view text) {
  std::string enc;
  enc.reserve(text.size() + text.size() / 8 + 2);
  base::AppendJsonString(enc, text);
  return shortHash(enc);
}

// Does not sort: the same tools in another order give other hashes. The two encoded strings are
// each used twice, for their own hash and inside the combined one.
PrefixShape CaptureSortedShape(std::string_view system,
                               const std::vector<provider::ToolSchema>& sorted,
                               int64_t rewrite_version) {
  std::string tools = toolSchemasText(sorted);
  std::string system_enc;
  base::AppendJsonString(system_enc, system);
  std::string tools_enc;
  tools_enc.reserve(tools.size() + tools.size() / 4 + 2);
  base::AppendJsonString(tools_enc, tools);

  PrefixShape shape;
  shape.SystemHash = shortHash(system_enc);
  shape.ToolsHash = shortHash(tools_enc);
  // {"system":...,"tools":...}: the keys in sorted order, hashed without building the whole text.
  base::Sha256Hasher h;
  h.Write("{\"system\":");
  h.Write(system_enc);
  h.Write(",\"tools\":");
  h.Write(tools_enc);
  h.Write('}');
  auto sum = h.Sum();
  shape.PrefixHash =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
  shape.LogRewriteVersion = rewrite_version;
  // A rough count at four bytes a token, taken before the second encoding; an empty list gives 2 /
  // 4 = 0.
  shape.ToolSchemaTokens = static_cast<int64_t>(tools.size() / 4);
  return shape;
}

PrefixShape CaptureShape(std::string_view system, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version) {
  return CaptureSortedShape(system, normalizeToolSchemas(schemas), rewrite_version);
}

event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current) {
  event::CacheDiagnostics d;
  // An empty hash means there is no earlier shape, so a first step reports no system or tools
  // change. The rewrite version has no such mark and is compared as it is.
  if (!previous.SystemHash.empty() && previous.SystemHash != current.SystemHash) {
    d.PrefixChangeReasons.push_back("system");
  }
  if (!previous.ToolsHash.empty() && previous.ToolsHash != current.ToolsHash) {
    d.PrefixChangeReasons.push_back("tools");
  }
  if (previous.LogRewriteVersion != current.LogRewriteVersion) {
    d.PrefixChangeReasons.push_back("log_rewrite");
  }
  d.PrefixChanged = !d.PrefixChangeReasons.empty();
  d.PrefixHash = current.PrefixHash;
  d.SystemHash = current.SystemHash;
  d.ToolsHash = current.ToolsHash;
  d.LogRewriteVersion = current.LogRewriteVersion;
  d.ToolSchemaTokens = current.ToolSchemaTokens;
  if (usage) {
    d.CacheMissTokens = usage->CacheMissTokens;
    d.CacheHitTokens = usage->CacheHitTokens;
  }
  return d;
}

// ---- Request
// ----------------------------------------------------------------------------------------

std::string SystemPrompt(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const provider::Message& m : messages) {
    if (m.Role != provider::RoleSystem) continue;
    // Depends on the output, not the index: an empty first message adds no line feed, while an
    // empty one between a and b leaves two.
    if (!out.empty()) out.push_back('\n');
    out.append(m.Content);
  }
  return out;
}

namespace {

provider::Message withoutClock(const provider::Message& m) {
  provider::Message out = m;
  out.CreatedAt = 0;
  return out;
}

// Whether snapshot begins with the messages of source.
bool extendsList(const provider::SharedMessages& source, const provider::SharedMessages& snapshot) {
  // A null source, as in a cleared cache, matches nothing. The size test also keeps std::equal
  // from reading past the end of snapshot.
  if (!source.shared() || source.size() > snapshot.size()) return false;
  if (source.shared() == snapshot.shared()) return true;
  return std::equal(source.begin(), source.end(), snapshot.begin());
}

}  // namespace

provider::Request BuildStepRequest(const provider::SharedMessages& snapshot,
                                   std::vector<provider::ToolSchema> sorted_schemas,
                                   double temperature, stepRequestCache* cache) {
  provider::Request req;
  req.Tools = std::move(sorted_schemas);
  req.Temperature = provider::OptionalTemperature(temperature);

  provider::MessageList model = provider::ModelMessages(snapshot.get());
  if (!model.Borrowed()) {
    // Local-only or older-format messages: the model form is a list of its own.
    std::vector<provider::Message> out;
    out.reserve(model.size());
    for (const provider::Message& m : model) out.push_back(withoutClock(m));
    req.Messages = provider::SharedMessages(std::move(out));
    // This list need not line up with snapshot index by index, so keeping it would let a later
    // step append from the wrong place.
    if (cache) *cache = {};
    return req;
  }
  if (std::all_of(snapshot.begin(), snapshot.end(),
                  [](const provider::Message& m) { return m.CreatedAt == 0; })) {
    req.Messages = snapshot;  // nothing to change: share the session's list
    if (cache) *cache = {};
    return req;
  }
  if (cache && extendsList(cache->source, snapshot)) {
    // Moved out so the cache's own reference does not count as a second holder, which would make
    // mut copy the list.
    provider::SharedMessages zeroed = std::move(cache->zeroed);
    std::vector<provider::Message>& list = zeroed.mut();  // copies only while a request holds it
    list.reserve(snapshot.size());
    // The zeroed list has one entry per source message: with 5 held and 8 in snapshot, only
    // entries 5 to 7 are copied.
    for (size_t i = list.size(); i < snapshot.size(); i++)
      list.push_back(withoutClock(snapshot[i]));
    req.Messages = zeroed;
    *cache = {snapshot, std::move(zeroed)};
    return req;
  }
  std::vector<provider::Message> out;
  out.reserve(snapshot.size());
  for (const provider::Message& m : snapshot) out.push_back(withoutClock(m));
  req.Messages = provider::SharedMessages(std::move(out));
  if (cache) *cache = {snapshot, req.Messages};
  return req;
}

std::string Agent::systemPrompt() const {
  return session_ ? SystemPrompt(session_->Snapshot().get()) : std::string();
}

PrefixShape Agent::capturePrefixShape(
    const std::vector<provider::ToolSchema>& sorted_schemas) const {
  int64_t rewrite = session_ ? session_->RewriteVersion() : 0;
  return CaptureSortedShape(systemPrompt(), sorted_schemas, rewrite);
}

provider::Request Agent::buildRequest(std::vector<provider::ToolSchema> sorted_schemas) {
  return BuildStepRequest(session_ ? session_->Snapshot() : provider::SharedMessages(),
                          std::move(sorted_schemas), temperature_, &request_cache_);
}

// ---- Streaming
// ------------------------------------------------------------------------------------

namespace {

constexpr auto kProgressThrottle = std::chrono::milliseconds(250);

// A known id is replaced in place, so calls keep the order of first sight; a call without an id
// cannot be matched and is appended each time it is seen.
void upsertPartial(std::vector<provider::ToolCall>& partial, const provider::ToolCall& call) {
  if (!call.ID.empty()) {
    for (auto& p : partial) {
      if (p.ID == call.ID) {
        p = call;
        return;
      }
    }
  }
  partial.push_back(call);
}

}  // namespace

stepResult Agent::stream(const base::Context& ctx, int64_t step,
                         std::vector<provider::ToolSchema> sorted_schemas) {
  stepResult r;
  // The callback holds its own reference to the sink instead of this, so it stays valid however
  // long the context lives.
  std::shared_ptr<event::Sink> sink = sink_;
  base::Context sctx = provider::WithRetryNotify(ctx, [sink](const provider::RetryInfo& info) {
    event::Event e;
    e.Kind = event::Kind::Retrying;
    e.RetryAttempt = info.Attempt;
    e.RetryMax = info.Max;
    sink->Emit(std::move(e));
  });

  provider::Request req = buildRequest(std::move(sorted_schemas));
  auto started = prov_->Stream(sctx, req);
  if (!started) {
    r.err = started.error();
    return r;
  }
  std::shared_ptr<base::Chan<provider::Chunk>> chunks = *started;

  // With a hook, reasoning deltas are not shown as they arrive; the hook gets the whole text at
  // the end and its version is emitted once.
  const bool post_hook = hooks_ && hooks_->HasPostLLMCall();
  std::string reasoning;
  std::string display;
  bool progress_seen = false;
  base::Duration last_progress{};

  // Must run once on each way out after the stream has opened, and after the last chunk, since it
  // reads r.signature and r.calls.
  auto finishReasoning = [&] {
    display = reasoning;
    if (post_hook && !reasoning.empty()) {
      display = hooks_->PostLLMCall(ctx, reasoning, step);
      if (!display.empty()) {
        event::Event e;
        e.Kind = event::Kind::Reasoning;
        e.Text = display;
        sink_->Emit(std::move(e));
      }
    }
    // When the provider needs its reasoning back, the hook's rewrite must not replace it: the raw
    // text is kept in the result while display still goes to the sink.
    bool keep_streamed = !r.signature.empty() || provider::RequiresReasoningRoundTrip(prov_) ||
                         (!r.calls.empty() && provider::RequiresToolCallReasoning(prov_));
    r.reasoning = keep_streamed ? reasoning : display;
  };
  auto dispatch = [&](const provider::ToolCall& call, int64_t arg_chars) {
    event::Event e;
    e.Kind = event::Kind::ToolDispatch;
    e.Tool.ID = call.ID;
    e.Tool.Name = call.Name;
    e.Tool.ReadOnly = toolReadOnly(call.Name);
    e.Tool.Partial = true;
    e.Tool.ArgChars = arg_chars;
    sink_->Emit(std::move(e));
  };

  for (;;) {
    std::optional<provider::Chunk> next = chunks->Recv(ctx);
    // Cancellation wins over a chunk just received: that chunk is dropped, and the context tells
    // this end from a normal close.
    if (!next || ctx.Done()) {
      if (ctx.Done()) {
        finishReasoning();
        r.err = ctx.Err();
        return r;
      }
      break;  // closed normally
    }
    provider::Chunk& c = *next;
    switch (c.Type) {
      case provider::ChunkText: {
        r.text.append(c.Text);
        event::Event e;
        e.Kind = event::Kind::Text;
        e.Text = std::move(c.Text);
        sink_->Emit(std::move(e));
        break;
      }
      case provider::ChunkReasoning:
        reasoning.append(c.Text);
        if (!c.Signature.empty()) r.signature = c.Signature;
        if (!c.Text.empty() && !post_hook) {
          event::Event e;
          e.Kind = event::Kind::Reasoning;
          e.Text = std::move(c.Text);
          sink_->Emit(std::move(e));
        }
        break;
      case provider::ChunkToolCallStart:
        r.tool_call_streamed = true;
        if (c.ToolCall) {
          upsertPartial(r.partial_calls, *c.ToolCall);
          dispatch(*c.ToolCall, 0);
        }
        break;
      case provider::ChunkToolCallDelta: {
        r.tool_call_streamed = true;
        base::Duration now = clock_->Monotonic();
        // One window serves all calls of the step and the first delta passes at once: deltas at 0,
        // 100 and 260 ms are reported at 0 and 260. A skipped delta leaves partial_calls as it was
        // too.
        if (progress_seen && now - last_progress < kProgressThrottle) break;
        if (c.ToolCall) {
          upsertPartial(r.partial_calls, *c.ToolCall);
          dispatch(*c.ToolCall, c.ArgChars);
        }
        progress_seen = true;
        last_progress = now;
        break;
      }
      case provider::ChunkToolCall:
        r.tool_call_streamed = true;
        if (c.ToolCall) {
          // No event goes out here. The full call replaces its partial entry, even when the last
          // deltas fell inside the throttle window.
          r.calls.push_back(*c.ToolCall);
          upsertPartial(r.partial_calls, *c.ToolCall);
        }
        break;
      case provider::ChunkUsage:
        if (c.Usage) {
          std::shared_ptr<const provider::Usage> u = c.Usage;
          last_usage_.store(u);
          // The session totals add up every usage chunk, while last_usage_ and r.usage keep the
          // latest.
          sess_cache_hit_.fetch_add(u->CacheHitTokens);
          sess_cache_miss_.fetch_add(u->CacheMissTokens);
          r.usage = std::move(u);
        }
        break;
      // Does not end the loop; the closing of the channel does.
      case provider::ChunkDone:
        break;
      case provider::ChunkError:
        finishReasoning();
        r.err = c.Err ? c.Err : base::NewError("model stream failed");
        r.interrupted = provider::IsStreamInterrupted(r.err);
        return r;
    }
  }

  finishReasoning();
  // Cancelled and failed streams return before this, so they send no Message event, nor does a
  // reply made of tool calls alone. The reasoning shown is display, which can differ from
  // r.reasoning.
  if (!r.text.empty() || !display.empty()) {
    event::Event e;
    e.Kind = event::Kind::Message;
    e.Text = seams_->DisplayText(r.text);
    e.Reasoning = display;
    sink_->Emit(std::move(e));
  }
  return r;
}

}  // namespace kestovan::agent
