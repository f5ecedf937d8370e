/*
 * Cleans up chat message lists in two separate steps: a model view that drops local-only messages
 * and puts provider content in place of the normal content, and a pairing pass that lines tool
 * results up with the assistant turn that made the calls. Each step starts with a read-only check
 * and hands the input back as it is when nothing has to change. Otherwise a template walks the
 * input and writes through ViewOut, which points at kept messages, or OwnedOut, which moves them.
 * The MessageList overloads go through Chain, so steps can be stacked. A vector passed by const
 * reference must outlive the result.
 */
#include "provider/normalize.h"

#include <array>
#include <list>
#include <optional>
#include <utility>

#include "base/json.h"

namespace kestovan::provider {

// ---- JSON syntax ----

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ValidJSON(std::string_view text) { return base::ValidJson(text); }

// Completes JSON that was cut off by tracking open brackets and the string state. For example
// {"a":[1,2, loses its last comma and gains ]} to become {"a":[1,2]}, and {"a": becomes
// {"a":null}. Text this cannot mend, such as {"a with only half a key, gives an empty object.
std::string CloseTruncatedJSON(std::string_view text) {
  std::string closers;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      // Brackets inside a string are text and must not reach the switch that counts nesting.
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
        closers.push_back(']');
        break;
      case '{':
        closers.push_back('}');
        break;
      case ']':
      case '}':
        // The kind of bracket is not compared and a surplus closer is ignored; the validity check
        // at the end rejects such text.
        if (!closers.empty()) closers.pop_back();
        break;
      default:
        break;
    }
  }

  std::string out(text);
  if (in_string) {
    // A backslash left at the very end would escape the quote added next and leave the string
    // open.
    if (escaped) out.pop_back();
    out.push_back('"');
  }
  // If a string was just closed, the last character is its quote, so a comma or colon that belongs
  // to the string is not taken for syntax.
  size_t end = out.size();
  while (end > 0 && IsSpace(out[end - 1])) end--;
  if (end > 0 && out[end - 1] == ',') {
    out.resize(end - 1);
  } else if (end > 0 && out[end - 1] == ':') {
    out.resize(end);
    out += "null";
  }
  // The innermost bracket was pushed last and has to be closed first, hence the reverse order.
  out.append(closers.rbegin(), closers.rend());
  if (ValidJSON(out)) return out;
  return "{}";
}

// ---- MessageList ----

// Builds lists of each kind for the clean-ups below.
struct MessageListAccess {
  // The pointers in view may point into patches. Moving a std::list keeps its nodes where they
  // are, so they stay valid; a vector of short inline strings moved element by element would not
  // give that.
  static MessageList View(std::vector<const Message*> view, std::list<Message> patches) {
    MessageList l;
    l.kind_ = MessageList::Kind::kView;
    l.changed_ = true;
    l.view_ = std::move(view);
    l.patches_ = std::move(patches);
    return l;
  }
  static bool IsView(const MessageList& l) { return l.kind_ == MessageList::Kind::kView; }
  static void MarkChanged(MessageList& l) { l.changed_ = true; }
  static std::list<Message>& Patches(MessageList& l) { return l.patches_; }
};

// Stores only the address, so the vector must stay alive and in place for as long as the result is
// used.
MessageList MessageList::Borrow(const std::vector<Message>& list) {
  MessageList l;
  l.kind_ = Kind::kBorrowed;
  l.borrowed_ = &list;
  return l;
}

// Leaves kind_ at its default, which therefore has to be kOwned for get() and Take() to find the
// messages.
MessageList MessageList::Own(std::vector<Message> list, bool changed) {
  MessageList l;
  l.owned_ = std::move(list);
  l.changed_ = changed;
  return l;
}

// A view has no vector of its own, so the first call copies its messages into materialized_ and
// later calls reuse that. This writes from a const method, so threads sharing a view need their
// own locking.
const std::vector<Message>& MessageList::get() const {
  switch (kind_) {
    case Kind::kBorrowed:
      return *borrowed_;
    case Kind::kOwned:
      return owned_;
    case Kind::kView:
      break;
  }
  if (!materialized_) {
    std::vector<Message> out;
    out.reserve(view_.size());
    for (const Message* m : view_) out.push_back(*m);
    materialized_ = std::move(out);
  }
  return *materialized_;
}

// Only an owned list, or a view that get() has already materialized, can be moved out. A borrowed
// list is copied because it belongs to the caller, and a plain view because its pointers are const
// and may lead into the caller's messages.
std::vector<Message> MessageList::Take() && {
  switch (kind_) {
    case Kind::kBorrowed:
      return *borrowed_;
    case Kind::kOwned:
      return std::move(owned_);
    case Kind::kView:
      break;
  }
  if (materialized_) return std::move(*materialized_);
  std::vector<Message> out;
  out.reserve(view_.size());
  for (const Message* m : view_) out.push_back(*m);
  return out;
}

// ---- Building a clean-up's output ----

namespace {

// Output over an input the caller keeps: unchanged messages are referred to, changed and new ones
// are owned patches.
template <typename Seq>
class ViewOut {
 public:
  // The spare room for four is for placeholders, which can make the output longer than the input.
  explicit ViewOut(const Seq& in) : in_(in) { view_.reserve(in.size() + 4); }

  const Message& In(size_t i) const { return in_[i]; }
  void Keep(size_t i) { view_.push_back(&in_[i]); }
  // A copy of input i, to be changed.
  Message& Edit(size_t i) { return Add(in_[i]); }
  // The address taken here must survive later additions, which is why patches_ is a list:
  // push_back on a vector could move earlier messages and leave view_ dangling.
  Message& Add(Message m) {
    patches_.push_back(std::move(m));
    view_.push_back(&patches_.back());
    return patches_.back();
  }
  const Message& Out(size_t k) const { return *view_[k]; }
  size_t OutSize() const { return view_.size(); }

  MessageList Finish() { return MessageListAccess::View(std::move(view_), std::move(patches_)); }

 private:
  const Seq& in_;
  std::vector<const Message*> view_;
  std::list<Message> patches_;
};

// Output over an input handed over by value: messages are moved out of it. Each input message is
// taken at most once, and read only before it is taken.
class OwnedOut {
 public:
  explicit OwnedOut(std::vector<Message>& in) : in_(in) { out_.reserve(in.size() + 4); }

  const Message& In(size_t i) const { return in_[i]; }
  void Keep(size_t i) { out_.push_back(std::move(in_[i])); }
  // The reference lasts only until the next message is written, since growth of out_ may move its
  // elements. Use Out() with an index to reach a message later.
  Message& Edit(size_t i) {
    out_.push_back(std::move(in_[i]));
    return out_.back();
  }
  Message& Add(Message m) {
    out_.push_back(std::move(m));
    return out_.back();
  }
  const Message& Out(size_t k) const { return out_[k]; }
  size_t OutSize() const { return out_.size(); }

  MessageList Finish() { return MessageList::Own(std::move(out_), true); }

 private:
  std::vector<Message>& in_;
  std::vector<Message> out_;
};

}  // namespace

// ---- ModelMessages ----

namespace {

bool NeedsModelView(const Message& m) {
  return m.LocalOnly || !m.RawContent.empty() || !m.ProviderContent.empty();
}

template <typename Seq>
bool AnyNeedsModelView(const Seq& msgs) {
  for (size_t i = 0; i < msgs.size(); i++) {
    if (NeedsModelView(msgs[i])) return true;
  }
  return false;
}

// Provider content wins over Content when both are set; with raw content alone, Content stays. The
// clear() after the move is needed because a moved-from value has unspecified contents.
void ToModelView(Message& m) {
  if (!m.ProviderContent.empty()) {
    m.Content = std::move(m.ProviderContent);
    m.ProviderContent.clear();
  }
  m.RawContent.clear();
}

// The size is passed in because Out does not expose it. With OwnedOut, m is moved from by Edit or
// Keep, so it must not be read after either call.
template <typename Out>
MessageList BuildModelView(size_t n, Out out) {
  for (size_t i = 0; i < n; i++) {
    const Message& m = out.In(i);
    if (m.LocalOnly) continue;
    if (NeedsModelView(m)) {
      ToModelView(out.Edit(i));
    } else {
      out.Keep(i);
    }
  }
  return out.Finish();
}

}  // namespace

MessageList ModelMessages(const std::vector<Message>& msgs) {
  if (!AnyNeedsModelView(msgs)) return MessageList::Borrow(msgs);
  return BuildModelView(msgs.size(), ViewOut<std::vector<Message>>(msgs));
}

MessageList ModelMessages(std::vector<Message>&& msgs) {
  if (!AnyNeedsModelView(msgs)) return MessageList::Own(std::move(msgs), false);
  return BuildModelView(msgs.size(), OwnedOut(msgs));
}

// ---- The tool-pairing normaliser ----

namespace {

// kRequest leaves out local-only messages and stray tool results and puts results in call order.
// kSession keeps each input message in its place, and only mends tool turns and adds placeholders.
enum class Mode { kRequest, kSession };

bool IsToolTurn(const Message& m) { return m.Role == RoleAssistant && !m.ToolCalls.empty(); }

// The end of the result run that starts at `start`: the first message from there that is not a
// "tool" message or is local-only.
template <typename Seq>
size_t RunEnd(const Seq& msgs, size_t start) {
  // A local-only message ends the run. With calls a and b followed by result a, a local-only
  // message and result b, the run holds just result a, so b counts as unanswered.
  size_t i = start;
  while (i < msgs.size() && msgs[i].Role == RoleTool && !msgs[i].LocalOnly) i++;
  return i;
}

// Every call has an id and no two share one.
bool UsableIDs(const std::vector<ToolCall>& calls) {
  for (size_t k = 0; k < calls.size(); k++) {
    if (calls[k].ID.empty()) return false;
    for (size_t j = 0; j < k; j++) {
      if (calls[j].ID == calls[k].ID) return false;
    }
  }
  return true;
}

// Empty arguments are accepted and left empty rather than turned into an empty object.
bool ArgumentsOK(const ToolCall& c) { return c.Arguments.empty() || ValidJSON(c.Arguments); }

// The read-only check: true when the list needs no change in this mode.
template <typename Seq>
bool WellFormed(const Seq& msgs, Mode mode) {
  size_t i = 0;
  while (i < msgs.size()) {
    const Message& m = msgs[i];
    if (m.LocalOnly) {
      if (mode == Mode::kRequest) return false;
      i++;
      continue;
    }
    if (IsToolTurn(m)) {
      size_t start = i + 1;
      size_t end = RunEnd(msgs, start);
      const auto& calls = m.ToolCalls;
      if (end - start != calls.size()) return false;
      for (size_t k = 0; k < calls.size(); k++) {
        const ToolCall& c = calls[k];
        const Message& r = msgs[start + k];
        // Pairing is checked by position: result k must answer call k. Ids are only compared, so
        // an empty id passes if the result's id is empty too.
        if (c.Name.empty() || r.ToolCallID != c.ID || r.Name != c.Name || !ArgumentsOK(c)) {
          return false;
        }
      }
      i = end;
      continue;
    }
    // Results that follow their turn were skipped with i = end, so a tool message seen here
    // belongs to no turn.
    if (m.Role == RoleTool && mode == Mode::kRequest) return false;
    i++;
  }
  return true;
}

// Stands in for a result that is missing. Pass the call as written to the output, so that a name
// filled in from the results is used.
Message Placeholder(const ToolCall& call) {
  Message m;
  m.Role = std::string(RoleTool);
  m.Content = std::string(InterruptedToolResult);
  m.ToolCallID = call.ID;
  m.Name = call.Name;
  return m;
}

// Walks the input and writes the normalised list to out (ViewOut or OwnedOut).
template <typename Seq, typename Out>
MessageList Rebuild(const Seq& msgs, Mode mode, Out out) {
  const bool request = mode == Mode::kRequest;
  std::vector<std::optional<size_t>> match;  // per call: its result in the run
  std::vector<bool> carried;                 // per call: some result of the run carries its id
  size_t i = 0;
  while (i < msgs.size()) {
    const Message& m = out.In(i);
    if (m.LocalOnly) {
      if (!request) out.Keep(i);
      i++;
      continue;
    }
    if (!IsToolTurn(m)) {
      if (m.Role != RoleTool || !request) out.Keep(i);
      i++;
      continue;
    }

    const size_t start = i + 1;
    const size_t end = RunEnd(msgs, start);
    const size_t run = end - start;
    // This refers into the input turn, which OwnedOut empties once the turn is written. Everything
    // needed from it is worked out before then, and later code uses call().
    const std::vector<ToolCall>& in_calls = m.ToolCalls;
    const size_t n = in_calls.size();
    const bool usable = UsableIDs(in_calls);

    // Names from the results: with usable ids by id (a later named result wins), else by
    // position. Then truncated arguments closed.
    std::vector<std::pair<size_t, std::string>> names;
    // Names are copied because the results keep theirs. If no matching result has a name, the call
    // stays unnamed.
    for (size_t k = 0; k < n; k++) {
      if (!in_calls[k].Name.empty()) continue;
      if (usable) {
        const std::string* name = nullptr;
        for (size_t r = start; r < end; r++) {
          const Message& res = out.In(r);
          if (res.ToolCallID == in_calls[k].ID && !res.Name.empty()) name = &res.Name;
        }
        if (name) names.emplace_back(k, *name);
      } else if (k < run && !out.In(start + k).Name.empty()) {
        names.emplace_back(k, out.In(start + k).Name);
      }
    }
    bool repair = false;
    for (const auto& c : in_calls) repair = repair || !ArgumentsOK(c);

    // Pair the results before any of them is taken.
    if (usable) {
      match.assign(n, std::nullopt);
      carried.assign(n, false);
      for (size_t k = 0; k < n; k++) {
        for (size_t r = start; r < end; r++) {
          if (out.In(r).ToolCallID == in_calls[k].ID) {
            // A later result with the same id overwrites an earlier one. If entries 3 and 4 both
            // carry id a, match holds 4, and a request leaves 3 out.
            match[k] = r;
            carried[k] = true;
          }
        }
      }
    }

    // An index, not a reference, because adding results can move the turn when out is an OwnedOut.
    const size_t turn = out.OutSize();
    if (names.empty() && !repair) {
      out.Keep(i);
    } else {
      Message& edited = out.Edit(i);
      for (auto& [k, name] : names) edited.ToolCalls[k].Name = std::move(name);
      for (auto& c : edited.ToolCalls) {
        if (!ArgumentsOK(c)) c.Arguments = CloseTruncatedJSON(c.Arguments);
      }
    }
    auto call = [&](size_t k) -> const ToolCall& { return out.Out(turn).ToolCalls[k]; };

    if (request) {
      // Writes exactly one result per call, in call order. Calls a, b, c with results c, a give
      // result a, a placeholder for b, then result c. Results that match no call are left out.
      for (size_t k = 0; k < n; k++) {
        std::optional<size_t> r;
        // match is refilled only when ids are usable and may otherwise hold entries of an earlier
        // turn. Distinct ids also ensure that no result is taken twice.
        if (usable) {
          r = match[k];
        } else if (k < run) {
          r = start + k;
        }
        if (!r) {
          out.Add(Placeholder(call(k)));
          continue;
        }
        const Message& res = out.In(*r);
        // A result paired by position may carry another id, which is then replaced by the call's
        // so that the two agree.
        bool same_id = usable || res.ToolCallID == call(k).ID;
        if (same_id && res.Name == call(k).Name) {
          out.Keep(*r);
          continue;
        }
        Message& edited = out.Edit(*r);
        edited.ToolCallID = call(k).ID;
        edited.Name = call(k).Name;
      }
    } else {
      // The whole run is kept in its order, duplicates and unmatched results included, and
      // placeholders follow it. Without usable ids, three calls with one result get placeholders
      // for the second and third.
      for (size_t r = start; r < end; r++) out.Keep(r);
      for (size_t k = 0; k < n; k++) {
        bool missing = usable ? !carried[k] : k >= run;
        if (missing) out.Add(Placeholder(call(k)));
      }
    }
    i = end;
  }
  return out.Finish();
}

MessageList Normalize(const std::vector<Message>& msgs, Mode mode) {
  if (WellFormed(msgs, mode)) return MessageList::Borrow(msgs);
  return Rebuild(msgs, mode, ViewOut<std::vector<Message>>(msgs));
}

// A named rvalue reference is an lvalue, so OwnedOut binds to the caller's vector and moves
// messages out of it one by one.
MessageList Normalize(std::vector<Message>&& msgs, Mode mode) {
  if (WellFormed(msgs, mode)) return MessageList::Own(std::move(msgs), false);
  return Rebuild(msgs, mode, OwnedOut(msgs));
}

// A list handed over as a MessageList: a borrowed one is read where it lives, an owned one is
// handed on, and a view is viewed again (its patches move into the result).
template <typename Borrowed, typename Owned, typename Viewed>
MessageList Chain(MessageList&& in, Borrowed borrowed, Owned owned, Viewed viewed) {
  // get() returns the original vector here, so the new result refers to that and not to in, which
  // may soon be gone.
  if (in.Borrowed()) return borrowed(in.get());
  if (!MessageListAccess::IsView(in)) {
    // A change made by an earlier step stays reported when this step finds nothing to do.
    const bool earlier = in.Changed();
    MessageList out = owned(std::move(in).Take());
    if (earlier) MessageListAccess::MarkChanged(out);
    return out;
  }
  MessageList out = viewed(in);
  // A result that is not a view is the signal for no change, not an empty list. A step that
  // removes every message still returns a view, with no entries.
  if (MessageListAccess::IsView(out)) {
    // out refers to in's patches: keep them alive (their addresses do not change).
    auto& keep = MessageListAccess::Patches(out);
    // splice relinks the nodes without copying, so pointers to them held by out remain valid.
    keep.splice(keep.end(), MessageListAccess::Patches(in));
    return out;
  }
  return in;  // unchanged
}

MessageList NormalizeView(const MessageList& msgs, Mode mode) {
  if (WellFormed(msgs, mode)) return MessageList();  // unchanged: the caller keeps its list
  return Rebuild(msgs, mode, ViewOut<MessageList>(msgs));
}

MessageList ModelMessagesView(const MessageList& msgs) {
  if (!AnyNeedsModelView(msgs)) return MessageList();
  return BuildModelView(msgs.size(), ViewOut<MessageList>(msgs));
}

}  // namespace

// The std::move inside the second lambda matters: without it the const overload would be chosen
// and could return a list borrowing the temporary made by Take(), which ends with that statement
// in Chain.
MessageList ModelMessages(MessageList&& msgs) {
  return Chain(
      std::move(msgs), [](const std::vector<Message>& l) { return ModelMessages(l); },
      [](std::vector<Message>&& l) { return ModelMessages(std::move(l)); },
      [](const MessageList& l) { return ModelMessagesView(l); });
}

MessageList NormalizeMessages(const std::vector<Message>& msgs) {
  return Normalize(msgs, Mode::kRequest);
}
MessageList NormalizeMessages(std::vector<Message>&& msgs) {
  return Normalize(std::move(msgs), Mode::kRequest);
}
// Calling ModelMessages first changes the outcome when a local-only message sits between results:
// once it is gone they form one run and can all be paired.
MessageList NormalizeMessages(MessageList&& msgs) {
  return Chain(
      std::move(msgs), [](const std::vector<Message>& l) { return NormalizeMessages(l); },
      [](std::vector<Message>&& l) { return NormalizeMessages(std::move(l)); },
      [](const MessageList& l) { return NormalizeView(l, Mode::kRequest); });
}

MessageList SanitizeToolPairing(const std::vector<Message>& msgs) {
  return NormalizeMessages(msgs);
}
MessageList SanitizeToolPairing(std::vector<Message>&& msgs) {
  return NormalizeMessages(std::move(msgs));
}
MessageList SanitizeToolPairing(MessageList&& msgs) { return NormalizeMessages(std::move(msgs)); }

// Suits a list that must lose nothing: stray tool results and local-only messages stay, and a
// local-only tool turn is not paired or mended.
MessageList NormalizeSessionMessages(const std::vector<Message>& msgs) {
  return Normalize(msgs, Mode::kSession);
}
MessageList NormalizeSessionMessages(std::vector<Message>&& msgs) {
  return Normalize(std::move(msgs), Mode::kSession);
}
MessageList NormalizeSessionMessages(MessageList&& msgs) {
  return Chain(
      std::move(msgs), [](const std::vector<Message>& l) { return NormalizeSessionMessages(l); },
      [](std::vector<Message>&& l) { return NormalizeSessionMessages(std::move(l)); },
      [](const MessageList& l) { return NormalizeView(l, Mode::kSession); });
}

}  // namespace kestovan::provider
