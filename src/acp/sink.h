// The event sink of every editor session's controller: controller events become "session/update"
// notifications (answer and reasoning text, tool calls and results, plans, warnings, compaction
// notes); tool approvals and the model's questions become "session/request_permission" requests
// whose answers go back to the controller. The same rules replay a stored conversation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "base/context.h"
#include "base/json.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::acp {

// Text of at most 8,000 bytes unchanged; longer text cut to at most 8,000 bytes of whole
// characters (an invalid byte counts as one) followed by "\n…(<n> more chars truncated)", n the
// bytes removed.
std::string clip(std::string_view text);
// The tool kind shown to the client ("read", "search", "execute", "edit", "other").
std::string toolKindFor(std::string_view tool);
// The locations of a location tool's call: the "path" argument made absolute against cwd, with
// "line" offset + 1 for "read_file" with an offset above 0. A JSON array (possibly empty).
base::Json toolLocations(std::string_view tool, std::string_view args, std::string_view cwd);
// The plan entries of a "todo_write" call's arguments; empty when none or undecodable.
base::Json planEntriesFromTodoArgs(std::string_view args);
// The permission options of an approval, in order.
base::Json approvalOptions(std::string_view tool, std::string_view subject, bool fresh);
// The "_meta" object of a permission request.
base::Json permissionMeta(const event::Approval& approval, std::string_view cwd);

class updateSink final : public event::Sink {
 public:
  using ApproveFunc =
      std::function<void(std::string_view id, bool allow, bool session, bool persist)>;
  using AnswerFunc = std::function<void(std::string_view id, std::vector<event::AskAnswer>)>;
  using StatusFunc = std::function<void(const event::Event&)>;

  updateSink(std::shared_ptr<notifier> conn, std::string session_id, std::string cwd);
  // Cancels the permission and question requests still waiting for the client (they count as
  // refused or unanswered, and the controller is told so) and joins them. The callbacks must not
  // own the controller: the controller owns the sink.
  ~updateSink() override;

  // Callbacks, bound once the controller exists (and again after a rebuild: a request already
  // waiting for the client still answers the controller that raised it).
  void setApprove(ApproveFunc f);
  void setAnswer(AnswerFunc f);
  void setStatus(StatusFunc f);

  void Emit(event::Event ev) override;
  // Sends a stored conversation as updates (no status callback).
  void replay(const std::vector<provider::Message>& messages);

  // The context permission and question requests of the running turn are made under; a
  // never-cancelled one when no turn runs.
  void setTurnContext(const base::Context& ctx);
  void clearTurnContext();
  base::Context currentTurnContext();

  // Sends {"sessionId", "update": update} as "session/update"; the write error is ignored.
  void sendUpdate(base::Json update);
  // Sends one notification of the session (a "session/update" or a status update) under the
  // same hold; the write error is ignored.
  void notify(std::string_view method, base::Json params);

  // Holds updates back (in order, at most kMaxHeldUpdates; later ones are dropped with a logged
  // warning) until releaseUpdates writes them: what a controller reports while it is being built
  // for a new session reaches the client only once the client has the session's id. Permission
  // requests are not held.
  static constexpr size_t kMaxHeldUpdates = 1024;
  void holdUpdates();
  void releaseUpdates();

  const std::string& sessionID() const { return session_id_; }
  const std::string& cwd() const { return cwd_; }

 private:
  struct impl;
  // Each runs on a thread of its own under a child of the turn context read when the event
  // arrived, and answers through the callback bound when it arrived. The controller is answered
  // exactly once per approval and per ask.
  void requestPermission(const base::Context& ctx, const event::Approval& approval,
                         const ApproveFunc& approve);
  void requestAsk(const base::Context& ctx, const event::Ask& ask, const AnswerFunc& answer);
  // The label chosen for one question; none for the cancel option, any other answer, an error
  // or the end of ctx.
  std::optional<std::string> requestAskQuestion(const base::Context& ctx, std::string_view ask_id,
                                                const event::AskQuestion& q);

  std::shared_ptr<notifier> conn_;
  std::string session_id_;
  std::string cwd_;
  std::unique_ptr<impl> impl_;
};

}  // namespace kestovan::acp
