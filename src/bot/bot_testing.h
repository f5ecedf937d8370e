// Test doubles of the bot gateway: an adapter that records every call (optional edit and
// reaction capabilities, scripted IDs, failures and blocking sends) and a chat controller that
// emits scripted events, blocks in RunTurn until released and reports chosen statuses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "bot/controller.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot::testing {

// One recorded adapter call.
struct AdapterCall {
  std::string op;  // "send", "typing", "edit", "react", "unreact", "start", "stop"
  // Filled for "send" and "edit"; the other calls leave it default-constructed.
  OutboundMessage msg;
  std::string id;  // chat ID of "typing", message ID of "edit", "react", "unreact"
};

struct FakeAdapterOptions {
  Platform platform = "qq";
  std::string name;  // empty: the platform
  // Read by NewFakeAdapter to pick the subclass. A FakeAdapter constructed directly keeps the flag
  // in its options but has no EditMessage to offer; the same goes for reactions below.
  bool editor = false;
  bool reactions = false;
  // Capacity of the inbound channel: once that many messages wait unread, Push returns false
  // instead of blocking the test.
  size_t queue = 64;
};

// Make one with NewFakeAdapter: the capabilities the options ask are part of its type, since the
// gateway discovers them by type.
class FakeAdapter : public Adapter, public std::enable_shared_from_this<FakeAdapter> {
 public:
  // messages_ reads opts_.queue, which works because opts_ is declared first and is therefore
  // initialised first; swapping the two members would read an unconstructed value.
  explicit FakeAdapter(FakeAdapterOptions opts = {})
      : opts_(std::move(opts)), messages_(base::MakeChan<InboundMessage>(opts_.queue)) {}

  // Scripting. IDs are handed out in order ("m1", "m2", ... when the script runs dry); an empty
  // scripted ID means a send that reports no message ID.
  void ScriptIDs(std::vector<std::string> ids) {
    // Appends to what is left of an earlier script, so two calls run one after the other. Sends
    // that fail or are cancelled take no ID, so the script lines up with the successful sends.
    std::lock_guard l(mu_);
    for (auto& id : ids) ids_.push_back(std::move(id));
  }
  // The n-th send from now (0: the next) fails with err.
  void FailSend(int nth, base::Error err) {
    // Stored as an absolute send index. After three sends (indices 0 to 2) sends_ is 3, so
    // FailSend(0) stores 3 and FailSend(2) stores 5; the send that draws that index gets err.
    // Sends that are blocked, cancelled or failing use up an index too.
    std::lock_guard l(mu_);
    send_failures_.push_back({sends_ + nth, std::move(err)});
  }
  // A switch, not a one-shot: each edit fails until it is turned off. It is atomic because doEdit
  // reads it without mu_.
  void FailEdits(bool on) { fail_edits_ = on; }
  void FailStart(base::Error err) {
    // Stays in force for later Start calls as well, until another FailStart replaces it.
    std::lock_guard l(mu_);
    start_err_ = std::move(err);
  }
  // Sends block until Unblock (or their context ends).
  void BlockSends() {
    std::lock_guard l(mu_);
    blocked_ = true;
  }
  // Clears the flag under mu_ before notifying, so a woken send sees it at once. Waiting sends
  // would also notice it by their own 5 ms polling.
  void Unblock() {
    {
      std::lock_guard l(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  // Pushes an inbound message as the platform would (false when the queue is full).
  bool Push(InboundMessage m) { return messages_->TrySend(std::move(m)); }
  void CloseMessages() { messages_->Close(); }

  // Returns a copy, since the gateway's tasks may append to calls_ while the test inspects the
  // result.
  std::vector<AdapterCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<AdapterCall> CallsOf(std::string_view op) {
    std::lock_guard l(mu_);
    std::vector<AdapterCall> out;
    for (const auto& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // Waits until at least n calls of op were recorded (false after the timeout).
  bool WaitCalls(std::string_view op, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Counts over the whole recording, including calls made before the wait began, so a test
    // cannot miss a call that came early. For two more sends after three, wait for n = 5. The
    // condition variable is shared with blocked sends, which is why the recording code uses
    // notify_all.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.op == op;
      return k >= n;
    });
  }
  int Stops() const { return stops_.load(); }
  // True once a Start has got past the scripted error, and nothing resets it, Stop included. The
  // context handed to Start is available from StartContext for checks of its own.
  bool StartedWithLiveContext() const { return started_.load(); }
  base::Context StartContext() {
    std::lock_guard l(mu_);
    return start_ctx_;
  }

  // Adapter.
  std::shared_ptr<base::Chan<InboundMessage>> Messages() override { return messages_; }
  // Falls back to the platform, so two unnamed adapters of one platform report the same name.
  std::string Name() override { return opts_.name.empty() ? opts_.platform : opts_.name; }
  bot::Platform Platform() override { return opts_.platform; }
  std::pair<SendResult, base::Error> Send(const base::Context& ctx,
                                          const OutboundMessage& msg) override {
    // The lock is held for the whole send except while waiting on cv_, so recording the call,
    // drawing the index and taking the ID cannot interleave with another send.
    std::unique_lock l(mu_);
    // Recorded before any blocking or failure: WaitCalls("send", n) can see a send that is still
    // blocked, and failed sends count as calls.
    calls_.push_back({"send", msg, ""});
    cv_.notify_all();
    // Drawn on arrival, before the wait, so FailSend refers to the order in which sends came in,
    // not the order in which they finish. The wait below polls every 5 ms because the end of a
    // context does not notify cv_.
    int index = sends_++;
    while (blocked_ && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
    // Checked even when sends are not blocked, and before the scripted failures: a send with an
    // ended context reports the context's error and leaves the ID script untouched.
    if (ctx.Done()) return {SendResult{}, ctx.Err()};
    // Entries are not removed after use; an index is handed out once, so an old entry cannot match
    // again.
    for (auto& f : send_failures_) {
      if (f.first == index) return {SendResult{}, f.second};
    }
    SendResult r;
    r.MessageID = nextID();
    // An empty scripted ID leaves both MessageID and MessageIDs empty while the send still
    // succeeds.
    if (!r.MessageID.empty()) r.MessageIDs.push_back(r.MessageID);
    return {r, base::Error()};
  }
  base::Error SendTyping(const base::Context&, std::string_view chat_id) override {
    record("typing", {}, std::string(chat_id));
    return base::Error();
  }
  base::Error Start(const base::Context& ctx) override {
    // Records the call by hand because record would lock mu_ a second time. A failing Start is
    // recorded too, but leaves start_ctx_ and started_ as they were.
    std::lock_guard l(mu_);
    calls_.push_back({"start", {}, ""});
    cv_.notify_all();
    if (start_err_) return start_err_;
    start_ctx_ = ctx;
    started_ = true;
    return base::Error();
  }
  base::Error Stop() override {
    // Counted apart from the recorded "stop" so that Stops can be read without the lock.
    ++stops_;
    record("stop", {}, "");
    return base::Error();
  }

  // The capabilities' bodies (the subclasses below offer them).
  base::Error doEdit(const base::Context& ctx, std::string_view message_id,
                     const OutboundMessage& msg) {
    // Recorded before the checks, so WaitCalls sees edits that fail. An ended context wins over
    // the scripted failure.
    record("edit", msg, std::string(message_id));
    if (ctx.Done()) return ctx.Err();
    if (fail_edits_) return base::NewError("edit failed");
    return base::Error();
  }
  base::Result<ReactionCleanup> doReact(std::string_view message_id) {
    record("react", {}, std::string(message_id));
    std::string id(message_id);
    // The gateway may keep a clean-up beyond the adapter's life (a binding it dropped).
    std::weak_ptr<FakeAdapter> self = weak_from_this();
    // Captures a weak pointer and its own copy of the ID, because message_id is a view that may be
    // gone when the clean-up runs. If the adapter is gone by then, nothing is recorded. Each run
    // records one "unreact", so a clean-up run twice shows up as two calls. The weak pointer is
    // empty unless a shared_ptr owns the adapter, which NewFakeAdapter ensures.
    return ReactionCleanup([self, id] {
      if (auto a = self.lock()) a->record("unreact", {}, id);
    });
  }

  const FakeAdapterOptions& options() const { return opts_; }

 private:
  // Takes mu_ itself, so callers must not hold it. The strings and the message arrive by value and
  // are moved into the record.
  void record(std::string op, OutboundMessage msg, std::string id) {
    std::lock_guard l(mu_);
    calls_.push_back({std::move(op), std::move(msg), std::move(id)});
    cv_.notify_all();
  }
  // Must be called with mu_ held, as Send does. The generated counter is independent of the
  // script: after scripted "a" and "b", the next send gets "m1", not "m3".
  std::string nextID() {
    if (!ids_.empty()) {
      std::string id = ids_.front();
      ids_.pop_front();
      return id;
    }
    return "m" + std::to_string(++auto_id_);
  }

  FakeAdapterOptions opts_;
  std::shared_ptr<base::Chan<InboundMessage>> messages_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AdapterCall> calls_;
  std::deque<std::string> ids_;
  // Pairs of absolute send index and the error that send returns.
  std::vector<std::pair<int, base::Error>> send_failures_;
  int sends_ = 0;
  int auto_id_ = 0;
  bool blocked_ = false;
  std::atomic<bool> fail_edits_{false};
  base::Error start_err_;
  base::Context start_ctx_;
  std::atomic<bool> started_{false};
  std::atomic<int> stops_{0};
};

// The body lives in FakeAdapter, so this class adds just the interface by which the gateway
// recognises the capability.
class fakeEditorAdapter : public FakeAdapter, public messageEditor {
 public:
  using FakeAdapter::FakeAdapter;
  base::Error EditMessage(const base::Context& ctx, std::string_view message_id,
                          const OutboundMessage& msg) override {
    return doEdit(ctx, message_id, msg);
  }
};
class fakeReactionAdapter : public FakeAdapter, public pendingReactionAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  base::Result<ReactionCleanup> AddPendingReaction(const base::Context&,
                                                   std::string_view message_id) override {
    return doReact(message_id);
  }
};
// Derives from FakeAdapter directly instead of from the two classes above, which would give it two
// FakeAdapter bases and two recordings.
class fakeFullAdapter : public FakeAdapter, public messageEditor, public pendingReactionAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  base::Error EditMessage(const base::Context& ctx, std::string_view message_id,
                          const OutboundMessage& msg) override {
    return doEdit(ctx, message_id, msg);
  }
  base::Result<ReactionCleanup> AddPendingReaction(const base::Context&,
                                                   std::string_view message_id) override {
    return doReact(message_id);
  }
};

inline std::shared_ptr<FakeAdapter> NewFakeAdapter(FakeAdapterOptions opts = {}) {
  // The combined case must be tested first; after the single checks it would be unreachable and
  // the second capability would be lost. The shared_ptr also makes weak_from_this work in doReact.
  if (opts.editor && opts.reactions) return std::make_shared<fakeFullAdapter>(std::move(opts));
  if (opts.editor) return std::make_shared<fakeEditorAdapter>(std::move(opts));
  if (opts.reactions) return std::make_shared<fakeReactionAdapter>(std::move(opts));
  return std::make_shared<FakeAdapter>(std::move(opts));
}

// The fake chat controller.
class FakeController : public botController, public botSteerer {
 public:
  // Events RunTurn emits (to the sink given by SetSink) before it waits or returns.
  void ScriptTurn(std::vector<event::Event> events, base::Error result = {}) {
    // One entry serves one RunTurn, first in, first out. With no entry left, a turn emits nothing
    // and returns success.
    std::lock_guard l(mu_);
    turns_.push_back({std::move(events), std::move(result)});
  }
  // RunTurn blocks after its events until Release (or its context ends).
  void BlockTurns(bool on) {
    // Read after the events are emitted, so switching it during emission still affects the current
    // turn.
    std::lock_guard l(mu_);
    block_ = on;
  }
  void ReleaseTurn() {
    std::lock_guard l(mu_);
    // Releases are counted, not signalled, so a release given before the turn reaches its wait is
    // not lost.
    ++releases_;
    cv_.notify_all();
  }
  void SetSink(std::shared_ptr<event::Sink> sink) {
    std::lock_guard l(mu_);
    sink_ = std::move(sink);
  }
  void SetStatus(control::RuntimeStatus st) {
    std::lock_guard l(mu_);
    status_ = st;
  }
  // Atomic, since RuntimeStatus tests it before taking mu_.
  void ThrowOnStatus(bool on) { throw_status_ = on; }
  void SetSteerable(bool on) { steerable_ = on; }
  void SetSessionPath(std::string p) {
    std::lock_guard l(mu_);
    path_ = std::move(p);
  }
  void SetWorkspaceRoot(std::string p) {
    std::lock_guard l(mu_);
    root_ = std::move(p);
  }

  // What the gateway did.
  std::vector<std::string> Inputs() {
    std::lock_guard l(mu_);
    return inputs_;
  }
  std::vector<std::string> Steers() {
    std::lock_guard l(mu_);
    return steers_;
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  bool WaitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Looks at the current state, not at history: a turn that starts and ends quickly can be
    // missed. Combine it with BlockTurns, or use WaitInputs.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return running_; });
  }
  bool WaitInputs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Inputs are kept for the controller's whole life, so n counts all accepted turns, finished
    // ones included.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return inputs_.size() >= n; });
  }
  int Closes() const { return closes_.load(); }

  // botController.
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override {
    // One log line per call: id "a1" with question q1 answered by x and y gives "answer a1
    // q1=x,y".
    std::string line = "answer " + std::string(id);
    for (const auto& a : answers) {
      line += " " + a.QuestionID + "=";
      for (size_t i = 0; i < a.Selected.size(); ++i) line += (i ? "," : "") + a.Selected[i];
    }
    note(line);
  }
  void Approve(std::string_view id, bool allow, bool session, bool persist) override {
    // Flags that are off leave no word, except allow: an approval of "a1" for one time logs
    // "approve a1 allow".
    note("approve " + std::string(id) + (allow ? " allow" : " deny") + (session ? " session" : "") +
         (persist ? " persist" : ""));
  }
  void Cancel() override {
    // note locks and releases mu_ before it is taken again here, as the mutex is not recursive.
    // The flag ends a blocked turn; with no turn running it has no effect, since RunTurn clears it
    // on entry.
    note("cancel");
    std::lock_guard l(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Close() override {
    ++closes_;
    note("close");
    std::lock_guard l(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  base::Error NewSession() override {
    note("new_session");
    return base::Error();
  }
  base::Error ResolveRecovery(std::string_view id, std::string_view action,
                              std::string_view note_text) override {
    // An empty note adds nothing, so a plain continue of "r1" logs "recovery r1 continue".
    note("recovery " + std::string(id) + " " + std::string(action) +
         (note_text.empty() ? "" : " " + std::string(note_text)));
    return base::Error();
  }
  base::Error RunTurn(const base::Context& ctx, std::string_view text) override {
    std::shared_ptr<event::Sink> sink;
    std::optional<std::pair<std::vector<event::Event>, base::Error>> script;
    {
      std::lock_guard l(mu_);
      // A second turn is refused before it is recorded, so Inputs holds accepted turns only and
      // the refused call uses up no script.
      if (running_) return control::ErrTurnAlreadyRunning;
      running_ = true;
      // Forgets a cancel that came between turns; one that arrives from here on, even during
      // emission, counts for this turn.
      cancelled_ = false;
      inputs_.emplace_back(text);
      sink = sink_;
      if (!turns_.empty()) {
        script = std::move(turns_.front());
        turns_.pop_front();
      }
      cv_.notify_all();
    }
    // Emitted without mu_, so a sink may call back into the controller, for example Running or
    // Cancel, without deadlocking. Without a sink the events are dropped, yet the scripted result
    // still applies.
    if (script && sink) {
      for (auto& e : script->first) sink->Emit(e);
    }
    std::unique_lock l(mu_);
    if (block_) {
      // Each blocked turn draws a number and waits until that many releases were given: the first
      // needs releases_ >= 1, the second >= 2. A turn ended by Cancel or its context has used its
      // number too, so its release must still be given before a later turn can pass. Polling
      // covers the context, which does not notify cv_.
      int want = ++waits_;
      while (releases_ < want && !cancelled_ && !ctx.Done()) {
        cv_.wait_for(l, std::chrono::milliseconds(5));
      }
    }
    running_ = false;
    cv_.notify_all();
    // A cancel or an ended context replaces the scripted result, even if the turn did not block.
    if (ctx.Done() || cancelled_) return base::NewError("context canceled");
    return script ? script->second : base::Error();
  }
  bool Running() override {
    std::lock_guard l(mu_);
    return running_;
  }
  control::RuntimeStatus RuntimeStatus() override {
    if (throw_status_) throw std::runtime_error("status unavailable");
    std::lock_guard l(mu_);
    auto st = status_;
    // A scripted Running stays true without a turn, while a real turn shows as running whatever
    // SetStatus said.
    st.Running = st.Running || running_;
    return st;
  }
  std::string SessionPath() override {
    std::lock_guard l(mu_);
    return path_;
  }
  void SetToolApprovalMode(std::string_view mode) override {
    // Logs directly because note would lock mu_ again.
    std::lock_guard l(mu_);
    mode_ = std::string(mode);
    log_.push_back("mode " + mode_);
  }
  std::string ToolApprovalMode() override {
    std::lock_guard l(mu_);
    return mode_;
  }
  std::string WorkspaceRoot() override {
    std::lock_guard l(mu_);
    return root_;
  }
  // botSteerer.
  bool TrySteer(std::string_view text) override {
    std::lock_guard l(mu_);
    // Steering is accepted just while a turn runs; a refused text is not recorded in Steers.
    if (!steerable_ || !running_) return false;
    steers_.emplace_back(text);
    return true;
  }

 private:
  // Takes mu_ itself, so it must be called without it.
  void note(std::string line) {
    std::lock_guard l(mu_);
    log_.push_back(std::move(line));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<event::Event>, base::Error>> turns_;
  std::shared_ptr<event::Sink> sink_;
  control::RuntimeStatus status_{};
  std::atomic<bool> throw_status_{false};
  std::atomic<bool> steerable_{false};
  std::string path_;
  std::string root_;
  std::string mode_;
  std::vector<std::string> inputs_;
  std::vector<std::string> steers_;
  std::vector<std::string> log_;
  // Guarded by mu_ like the plain members around it; the atomics are the ones read without the
  // lock.
  bool running_ = false;
  bool cancelled_ = false;
  bool block_ = false;
  int waits_ = 0;
  int releases_ = 0;
  std::atomic<int> closes_{0};
};

}  // namespace kestovan::bot::testing
