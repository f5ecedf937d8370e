// JSON forms of the provider records: Json trees for general use and the direct transcript-line
// writer. Both write the same bytes; the tests hold them to that.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "provider/json_decode.h"
#include "provider/types.h"

namespace kestovan::provider {

using base::Json;

// --- Json trees ---

namespace {

// Adds the list under key only when it has items, so an empty list leaves no key and can't be told
// from an absent one. The ToJson overload is picked by the element type.
template <class T>
void SetListIfSet(Json& j, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  // The assignment yields a reference to the array now inside j. It stays good through the loop
  // because nothing else is inserted into j meanwhile.
  Json& list = j[key] = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
}

}  // namespace

// id, name and arguments are written even when empty; the other keys appear only when set. The
// order of the assignments is the order of the keys in the output, so it must stay in step with
// AppendToolCall.
Json ToJson(const ToolCall& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["arguments"] = v.Arguments;
  if (!v.ThoughtSignature.empty()) j["thought_signature"] = v.ThoughtSignature;
  if (!v.Diff.empty()) j["diff"] = v.Diff;
  if (v.Added != 0) j["added"] = v.Added;
  if (v.Removed != 0) j["removed"] = v.Removed;
  if (!v.ResolvedName.empty()) j["resolved_name"] = v.ResolvedName;
  if (!v.CapabilityID.empty()) j["capability_id"] = v.CapabilityID;
  // Tests presence, not value: a known false is written as false, and only an unset optional drops
  // the key.
  if (v.ResolvedReadOnly) j["resolved_read_only"] = *v.ResolvedReadOnly;
  return j;
}

// Only source is unconditional. Key order and the rules for leaving keys out are repeated in
// AppendMemoryCitation, so change both together.
Json ToJson(const MemoryCitation& v) {
  Json j = Json::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["source"] = v.Source;
  if (v.LineStart != 0) j["lineStart"] = v.LineStart;
  if (v.LineEnd != 0) j["lineEnd"] = v.LineEnd;
  if (!v.Note.empty()) j["note"] = v.Note;
  if (!v.Kind.empty()) j["kind"] = v.Kind;
  return j;
}

// name is written even when empty. Its direct counterpart is AppendInterruptedToolSummary.
Json ToJson(const InterruptedToolSummary& v) {
  Json j = Json::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.Files.empty()) j["files"] = v.Files;
  if (v.Added != 0) j["added"] = v.Added;
  if (v.Removed != 0) j["removed"] = v.Removed;
  return j;
}

// Every member is dropped at its default, so a default record becomes {} rather than nothing.
// Whether the record appears at all is up to the caller.
Json ToJson(const InterruptedTurnRecovery& v) {
  Json j = Json::object();
  if (v.Pending) j["pending"] = true;
  SetListIfSet(j, "completed_tools", v.CompletedTools);
  if (!v.InterruptedTools.empty()) j["interrupted_tools"] = v.InterruptedTools;
  if (v.DroppedPartialText) j["dropped_partial_text"] = true;
  if (v.DroppedPartialReasoning) j["dropped_partial_reasoning"] = true;
  return j;
}

// Only role is unconditional. A new field needs the same key, place and condition here and in
// AppendMessage, and a matching case in the reader, or the bytes differ or the field is lost on
// reading.
Json ToJson(const Message& v) {
  Json j = Json::object();
  j["role"] = v.Role;
  if (!v.Content.empty()) j["content"] = v.Content;
  if (!v.RawContent.empty()) j["raw_content"] = v.RawContent;
  if (!v.ProviderContent.empty()) j["provider_content"] = v.ProviderContent;
  if (!v.Images.empty()) j["images"] = v.Images;
  if (!v.ReasoningContent.empty()) j["reasoning_content"] = v.ReasoningContent;
  if (!v.ReasoningSignature.empty()) j["reasoning_signature"] = v.ReasoningSignature;
  SetListIfSet(j, "tool_calls", v.ToolCalls);
  if (!v.ToolCallID.empty()) j["tool_call_id"] = v.ToolCallID;
  if (!v.Name.empty()) j["name"] = v.Name;
  SetListIfSet(j, "memoryCitations", v.MemoryCitations);
  if (v.WorkDurationMs != 0) j["workDurationMs"] = v.WorkDurationMs;
  // Zero stands for unset, but a negative time is a value and is written: -5 gives "createdAt":-5.
  if (v.CreatedAt != 0) j["createdAt"] = v.CreatedAt;
  if (v.Edited) j["edited"] = true;
  if (!v.Original.empty()) j["original"] = v.Original;
  if (v.LocalOnly) j["local_only"] = true;
  // The optional's presence decides, so a recovery record with nothing set still gives
  // "interrupted_turn":{} and is read back as present.
  if (v.InterruptedTurn) j["interrupted_turn"] = ToJson(*v.InterruptedTurn);
  return j;
}

// Only ref is unconditional. Zero numbers are left out, so a price of 0 reads back the same as a
// price that was never given. The keys must match those compared in DescriptorFromJson.
Json ToJson(const Descriptor& v) {
  Json j = Json::object();
  j["ref"] = v.Ref;
  if (!v.DisplayName.empty()) j["displayName"] = v.DisplayName;
  if (!v.Model.empty()) j["model"] = v.Model;
  if (v.ContextWindow != 0) j["contextWindow"] = v.ContextWindow;
  if (!v.PricingCurrency.empty()) j["pricingCurrency"] = v.PricingCurrency;
  if (v.CacheHitPerMillion != 0) j["cacheHitPerMillion"] = v.CacheHitPerMillion;
  if (v.InputPerMillion != 0) j["inputPerMillion"] = v.InputPerMillion;
  if (v.OutputPerMillion != 0) j["outputPerMillion"] = v.OutputPerMillion;
  if (v.Vision) j["vision"] = true;
  if (v.Tools) j["tools"] = true;
  if (v.Reasoning) j["reasoning"] = true;
  if (!v.Efforts.empty()) j["efforts"] = v.Efforts;
  if (!v.DefaultEffort.empty()) j["defaultEffort"] = v.DefaultEffort;
  if (v.ToolCallReasoning) j["toolCallReasoning"] = true;
  if (v.ReasoningRoundTrip) j["reasoningRoundTrip"] = true;
  if (v.WarnOnMissingToolCallReasoning) j["warnOnMissingToolCallReasoning"] = true;
  return j;
}

Json ToJson(const Selection& v) {
  Json j = Json::object();
  j["ref"] = v.Ref;
  // An effort that is present but empty is written as "", which keeps it apart from no effort at
  // all.
  if (v.Effort) j["effort"] = *v.Effort;
  return j;
}

// Returns a Result, unlike the other overloads, because Parameters is JSON text that may not
// parse.
base::Result<Json> ToJson(const ToolSchema& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  if (v.Parameters.empty()) {
    // The parameters key is there even without a schema; ToolSchemaFromJson turns the null back
    // into empty text.
    j["parameters"] = nullptr;
  } else {
    // Compacting drops the white space between tokens and also checks the text. A failure is
    // reported with the tool's name, so one bad schema can be found among many.
    auto compact = base::CompactJsonText(v.Parameters);
    if (!compact) {
      return base::Fail(
          base::Errorf("provider: encode tool schema {}: parameters: {}", v.Name, compact.error()));
    }
    // Embedded as raw JSON instead of a parsed tree, so numbers keep their spelling: a maximum of
    // 1.50 is written as 1.50, not 1.5.
    j["parameters"] = base::RawJson(*compact);
  }
  return j;
}

// --- Reading Json trees ---

namespace {

using detail::DecodeFailure;
using detail::JsonType;

// Adapts a Json value to the decoder. Binary values (raw JSON such as numbers kept as written,
// or bytes written as base64 text) are read as the JSON they are written as.
class TreeValue {
 public:
  // Keeps a pointer to j, which must therefore outlive this value unless j is binary. A binary
  // value is written out and parsed again, and j_ then points to that new tree; if the parse
  // fails, the value reads as null.
  explicit TreeValue(const Json& j) : j_(&j) {
    if (j.is_binary()) {
      auto parsed = base::ParseJson(base::WriteJson(j));
      owned_ = std::make_shared<Json>(parsed ? std::move(*parsed) : Json());
      j_ = owned_.get();
    }
  }

  // Signed and unsigned integers are reported apart, so that the decoder can range-check a value
  // above INT64_MAX before it is narrowed.
  JsonType Type() const {
    switch (j_->type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        return JsonType::Null;
      case Json::value_t::boolean:
        return JsonType::Bool;
      case Json::value_t::number_integer:
        return JsonType::Int;
      case Json::value_t::number_unsigned:
        return JsonType::Uint;
      case Json::value_t::number_float:
        return JsonType::Double;
      case Json::value_t::string:
        return JsonType::String;
      case Json::value_t::array:
        return JsonType::Array;
      case Json::value_t::object:
        return JsonType::Object;
      case Json::value_t::binary:
        break;  // converted in the constructor
    }
    // Reached only through the binary case, since every other case returns.
    return JsonType::Null;
  }
  // These accessors expect the caller to have checked Type() first: nlohmann throws on a
  // mismatched kind, and its conversions between number types do no range check.
  bool Bool() const { return j_->get<bool>(); }
  int64_t Int() const { return j_->get<int64_t>(); }
  uint64_t Uint() const { return j_->get<uint64_t>(); }
  double Double() const { return j_->get<double>(); }
  // The view points into the tree's own string, so it is good only as long as that tree, or the
  // re-parsed copy in owned_, is alive.
  std::string_view String() const { return j_->get_ref<const std::string&>(); }

  // Passes each element with its index, which is what error paths such as images[1] are built
  // from. Stops at the first false and hands it on. The TreeValue given to f is a temporary that
  // ends with the call.
  template <class F>
  bool Elements(F f) const {
    size_t i = 0;
    for (const Json& e : *j_) {
      if (!f(i++, TreeValue(e))) return false;
    }
    return true;
  }
  // Like Elements, but with the member's key, in the order the tree holds them. The key view
  // belongs to the tree.
  template <class F>
  bool Members(F f) const {
    for (auto it = j_->begin(); it != j_->end(); ++it) {
      if (!f(std::string_view(it.key()), TreeValue(it.value()))) return false;
    }
    return true;
  }

 private:
  // Points to the caller's tree, or to *owned_ after a conversion.
  const Json* j_;
  // Shared, so copies of a TreeValue keep the converted tree alive and their copied j_ stays
  // valid.
  std::shared_ptr<Json> owned_;
};

// Runs a reader over the root value. Keys that are absent leave the defaults of T{}, and a
// half-filled record is dropped on failure. area becomes the front of the error, as in "provider:
// decode message: images[1]: expected string, got number".
template <class T, class Read>
base::Result<T> Decode(const Json& j, std::string_view area, Read read) {
  T out{};
  DecodeFailure f;
  if (!read(TreeValue(j), out, f)) return base::Fail(f.ToError(area));
  return out;
}

}  // namespace

// The detail readers are templates over the value type; instantiating them with TreeValue makes
// them walk a Json tree.
base::Result<ToolCall> ToolCallFromJson(const Json& j) {
  return Decode<ToolCall>(j, "provider: decode tool call", detail::ReadToolCall<TreeValue>);
}

base::Result<MemoryCitation> MemoryCitationFromJson(const Json& j) {
  return Decode<MemoryCitation>(j, "provider: decode memory citation",
                                detail::ReadMemoryCitation<TreeValue>);
}

base::Result<InterruptedToolSummary> InterruptedToolSummaryFromJson(const Json& j) {
  return Decode<InterruptedToolSummary>(j, "provider: decode interrupted tool summary",
                                        detail::ReadInterruptedToolSummary<TreeValue>);
}

base::Result<InterruptedTurnRecovery> InterruptedTurnRecoveryFromJson(const Json& j) {
  return Decode<InterruptedTurnRecovery>(j, "provider: decode interrupted turn",
                                         detail::ReadInterruptedTurnRecovery<TreeValue>);
}

// Also the second half of UnmarshalMessageTree, so both report field errors with the same prefix.
base::Result<Message> MessageFromJson(const Json& j) {
  return Decode<Message>(j, "provider: decode message", detail::ReadMessage<TreeValue>);
}

// Parses the whole line before any field is decoded, so a syntax error anywhere wins over a wrong
// type. Parse errors are given the prefix that Decode uses.
base::Result<Message> detail::UnmarshalMessageTree(std::string_view line) {
  auto tree = base::ParseJson(line);
  if (!tree) return base::Fail(base::Errorf("provider: decode message: {}", tree.error()));
  return MessageFromJson(*tree);
}

base::Result<Descriptor> DescriptorFromJson(const Json& j) {
  return Decode<Descriptor>(
      j, "provider: decode descriptor", [](const TreeValue& v, Descriptor& d, DecodeFailure& f) {
        // The callback returns false to stop with the failure recorded in f.
        return detail::ReadObject(v, f, [&](std::string_view key, const TreeValue& m) {
          if (key == "ref") return detail::ReadString(m, d.Ref, f);
          if (key == "displayName") return detail::ReadString(m, d.DisplayName, f);
          if (key == "model") return detail::ReadString(m, d.Model, f);
          if (key == "contextWindow") return detail::ReadInt(m, d.ContextWindow, f);
          if (key == "pricingCurrency") return detail::ReadString(m, d.PricingCurrency, f);
          if (key == "cacheHitPerMillion") return detail::ReadDouble(m, d.CacheHitPerMillion, f);
          if (key == "inputPerMillion") return detail::ReadDouble(m, d.InputPerMillion, f);
          if (key == "outputPerMillion") return detail::ReadDouble(m, d.OutputPerMillion, f);
          if (key == "vision") return detail::ReadBool(m, d.Vision, f);
          if (key == "tools") return detail::ReadBool(m, d.Tools, f);
          if (key == "reasoning") return detail::ReadBool(m, d.Reasoning, f);
          if (key == "efforts") return detail::ReadStrings(m, d.Efforts, f);
          if (key == "defaultEffort") return detail::ReadString(m, d.DefaultEffort, f);
          if (key == "toolCallReasoning") return detail::ReadBool(m, d.ToolCallReasoning, f);
          if (key == "reasoningRoundTrip") return detail::ReadBool(m, d.ReasoningRoundTrip, f);
          if (key == "warnOnMissingToolCallReasoning") {
            return detail::ReadBool(m, d.WarnOnMissingToolCallReasoning, f);
          }
          // Unknown keys are skipped without error. Names are compared exactly, so "Model" is
          // unknown too.
          return true;
        });
      });
}

base::Result<Selection> SelectionFromJson(const Json& j) {
  return Decode<Selection>(
      j, "provider: decode selection", [](const TreeValue& v, Selection& s, DecodeFailure& f) {
        return detail::ReadObject(v, f, [&](std::string_view key, const TreeValue& m) {
          if (key == "ref") return detail::ReadString(m, s.Ref, f);
          if (key == "effort") {
            // Null means no effort, which differs from an empty one: ToJson leaves out the first
            // and writes the second as "".
            if (m.Type() == JsonType::Null) {
              s.Effort.reset();
              return true;
            }
            std::string effort;
            if (!detail::ReadString(m, effort, f)) return false;
            s.Effort = std::move(effort);
          }
          return true;
        });
      });
}

// Does not go through Decode, because parameters needs the Json node itself and TreeValue gives
// out only typed values.
base::Result<ToolSchema> ToolSchemaFromJson(const Json& j) {
  // Parameters are kept as JSON text, whatever their type; only null leaves them empty.
  ToolSchema out;
  DecodeFailure f;
  const bool ok =
      detail::ReadObject(TreeValue(j), f, [&](std::string_view key, const TreeValue& m) {
        if (key == "name") return detail::ReadString(m, out.Name, f);
        if (key == "description") return detail::ReadString(m, out.Description, f);
        return true;
      });
  if (!ok) return base::Fail(f.ToError("provider: decode tool schema"));
  if (j.is_object()) {
    if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) {
      // Raw JSON is copied as it stands, so its numbers keep their spelling; any other value is
      // serialized. A string value thus keeps its quotes in Parameters.
      out.Parameters = base::IsRawJson(*it) ? base::RawJsonText(*it) : base::WriteJson(*it);
    }
  }
  return out;
}

// --- Transcript lines ---

namespace {

// Writes one object member by member, without a tree.
class ObjectWriter {
 public:
  // Opens the object at once; the caller must finish with End(). Nested objects use their own
  // writer on the same string, each with its own comma state.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // Puts a comma before every member but the first. Exactly one value must be appended after it.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // our keys need no escaping
    out_ += "\":";
  }
  void String(std::string_view key, std::string_view v) {
    Key(key);
    base::AppendJsonString(out_, v);
  }
  void StringIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    char buf[24];
    // The longest int64_t, -9223372036854775808, takes 20 characters, so 24 always suffice and the
    // result needs no check. to_chars writes no terminator, hence the append by range.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void IntIfSet(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  // Writes false as well, for values where false differs from unset; TrueIfSet is for plain flags.
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  void TrueIfSet(std::string_view key, bool v) {
    if (v) Bool(key, true);
  }
  void StringsIfSet(std::string_view key, const std::vector<std::string>& list) {
    ListIfSet(key, list,
              [](std::string& out, const std::string& v) { base::AppendJsonString(out, v); });
  }
  // write must append one complete JSON value for each item; brackets and commas are added here.
  // The Append functions below have the right signature to be passed directly.
  template <class T, class Write>
  void ListIfSet(std::string_view key, const std::vector<T>& list, Write write) {
    if (list.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      write(out_, list[i]);
    }
    out_ += ']';
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Appends to out without clearing it, so it can serve as a list item writer inside a message.
void AppendToolCall(std::string& out, const ToolCall& c) {
  ObjectWriter w(out);
  w.String("id", c.ID);
  w.String("name", c.Name);
  w.String("arguments", c.Arguments);
  w.StringIfSet("thought_signature", c.ThoughtSignature);
  w.StringIfSet("diff", c.Diff);
  w.IntIfSet("added", c.Added);
  w.IntIfSet("removed", c.Removed);
  w.StringIfSet("resolved_name", c.ResolvedName);
  w.StringIfSet("capability_id", c.CapabilityID);
  if (c.ResolvedReadOnly) w.Bool("resolved_read_only", *c.ResolvedReadOnly);
  w.End();
}

void AppendMemoryCitation(std::string& out, const MemoryCitation& c) {
  ObjectWriter w(out);
  w.StringIfSet("id", c.ID);
  w.String("source", c.Source);
  w.IntIfSet("lineStart", c.LineStart);
  w.IntIfSet("lineEnd", c.LineEnd);
  w.StringIfSet("note", c.Note);
  w.StringIfSet("kind", c.Kind);
  w.End();
}

void AppendInterruptedToolSummary(std::string& out, const InterruptedToolSummary& s) {
  ObjectWriter w(out);
  w.StringIfSet("id", s.ID);
  w.String("name", s.Name);
  w.StringsIfSet("files", s.Files);
  w.IntIfSet("added", s.Added);
  w.IntIfSet("removed", s.Removed);
  w.End();
}

// With nothing set, this still writes {}, as its tree form does.
void AppendInterruptedTurn(std::string& out, const InterruptedTurnRecovery& r) {
  ObjectWriter w(out);
  w.TrueIfSet("pending", r.Pending);
  w.ListIfSet("completed_tools", r.CompletedTools, AppendInterruptedToolSummary);
  w.StringsIfSet("interrupted_tools", r.InterruptedTools);
  w.TrueIfSet("dropped_partial_text", r.DroppedPartialText);
  w.TrueIfSet("dropped_partial_reasoning", r.DroppedPartialReasoning);
  w.End();
}

}  // namespace

// Appends one object to whatever out holds, with no newline at the end. Members follow the order
// of ToJson(const Message&), since the two outputs are compared byte for byte.
void AppendMessage(std::string& out, const Message& m) {
  ObjectWriter w(out);
  w.String("role", m.Role);
  w.StringIfSet("content", m.Content);
  w.StringIfSet("raw_content", m.RawContent);
  w.StringIfSet("provider_content", m.ProviderContent);
  w.StringsIfSet("images", m.Images);
  w.StringIfSet("reasoning_content", m.ReasoningContent);
  w.StringIfSet("reasoning_signature", m.ReasoningSignature);
  w.ListIfSet("tool_calls", m.ToolCalls, AppendToolCall);
  w.StringIfSet("tool_call_id", m.ToolCallID);
  w.StringIfSet("name", m.Name);
  w.ListIfSet("memoryCitations", m.MemoryCitations, AppendMemoryCitation);
  w.IntIfSet("workDurationMs", m.WorkDurationMs);
  w.IntIfSet("createdAt", m.CreatedAt);
  w.TrueIfSet("edited", m.Edited);
  w.StringIfSet("original", m.Original);
  w.TrueIfSet("local_only", m.LocalOnly);
  if (m.InterruptedTurn) {
    // The key goes through w, which settles the comma; the nested writer then appends the value
    // straight to the same string.
    w.Key("interrupted_turn");
    AppendInterruptedTurn(out, *m.InterruptedTurn);
  }
  w.End();
}

std::string MarshalMessage(const Message& m) {
  // Written into a buffer kept by the thread, then copied once into a string of the exact size:
  // neither the line nor its growth on the way depends on a guess of how much escaping adds.
  constexpr size_t kKeptScratch = 1 << 20;
  // One buffer per thread needs no lock, and reusing its capacity saves growing a new string for
  // each message.
  thread_local std::string scratch;
  scratch.clear();
  AppendMessage(scratch, m);
  std::string line(scratch);
  // Must come after the copy. Swapping with an empty temporary frees the memory, so one line whose
  // buffer passed 1 MiB doesn't hold it for the life of the thread; smaller buffers are kept.
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  return line;
}

}  // namespace kestovan::provider
