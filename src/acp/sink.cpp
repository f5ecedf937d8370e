#include "acp/sink.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "acp/wire.h"
#include "agent/steer.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/unicode.h"
#include "paths/paths.h"
#include "permission/gate.h"
#include "shellparse/shellparse.h"
#include "tool/builtin/shell.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

constexpr size_t kClipBytes = 8000;

// The tools whose "path" argument names the file they work on.
const std::set<std::string, std::less<>>& locationTools() {
  static const std::set<std::string, std::less<>> tools = {
      "read_file",     "write_file",   "edit_file",     "multi_edit",
      "notebook_edit", "delete_range", "delete_symbol", "code_index"};
  return tools;
}

// JSON text as a record decoder reads it: a valid object (or null) whose members are then picked
// by name; anything else does not decode.
std::optional<base::Json> parseRecord(std::string_view text) {
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(text);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  return std::move(*v);
}

std::string absPath(std::string_view path, std::string_view cwd) {
  if (cwd.empty() || paths::IsAbs(path)) return std::string(path);
  return paths::Join({cwd, path});
}

base::Json messageChunk(std::string_view kind, std::string_view text) {
  base::Json u = base::Json::object();
  u["sessionUpdate"] = std::string(kind);
  u["content"] = TextBlock(text);
  return u;
}

base::Json toolContent(std::string_view text) {
  base::Json item = base::Json::object();
  item["type"] = "content";
  item["content"] = TextBlock(text);
  return base::Json::array({std::move(item)});
}

base::Json toolCallUpdate(std::string_view id, std::string_view status, std::string_view text) {
  base::Json u = base::Json::object();
  u["sessionUpdate"] = "tool_call_update";
  u["toolCallId"] = std::string(id);
  if (!status.empty()) u["status"] = std::string(status);
  u["content"] = toolContent(text);
  return u;
}

// The members a tool call shares with the tool call of a permission request, each left out when
// empty; rawInput only when the arguments are valid JSON.
void putToolCallFields(base::Json& u, std::string_view title, std::string_view kind,
                       std::string_view raw_input, base::Json locations) {
  if (!title.empty()) u["title"] = std::string(title);
  if (!kind.empty()) u["kind"] = std::string(kind);
  u["status"] = "pending";
  if (!raw_input.empty() && base::ValidJson(raw_input)) u["rawInput"] = base::RawJson(raw_input);
  if (!locations.empty()) u["locations"] = std::move(locations);
}

base::Json toolCall(std::string_view id, std::string_view name, std::string_view args,
                    std::string_view cwd) {
  base::Json u = base::Json::object();
  u["sessionUpdate"] = "tool_call";
  u["toolCallId"] = std::string(id);
  putToolCallFields(u, name, toolKindFor(name), args, toolLocations(name, args, cwd));
  return u;
}

base::Json planUpdate(base::Json entries) {
  base::Json u = base::Json::object();
  u["sessionUpdate"] = "plan";
  u["entries"] = std::move(entries);
  return u;
}

// The chosen option of a "session/request_permission" answer: set only when the answer decodes
// and its outcome is "selected".
std::optional<std::string> selectedOption(const base::Result<std::string>& answer) {
  if (!answer) return std::nullopt;
  std::optional<base::Json> v = parseRecord(*answer);
  if (!v) return std::nullopt;
  const base::Json* outcome = jd::Field(*v, "outcome");
  if (outcome == nullptr || outcome->is_null()) return std::nullopt;
  if (!outcome->is_object()) return std::nullopt;
  std::string kind, option;
  if (jd::DecodeString(jd::Field(*outcome, "outcome"), kind, "outcome.outcome")) {
    return std::nullopt;
  }
  if (jd::DecodeString(jd::Field(*outcome, "optionId"), option, "outcome.optionId")) {
    return std::nullopt;
  }
  if (kind != "selected") return std::nullopt;
  return option;
}

base::Json permissionOption(std::string_view id, std::string_view name) {
  base::Json o = base::Json::object();
  o["optionId"] = std::string(id);
  o["name"] = std::string(name);
  o["kind"] = std::string(id);
  return o;
}

// The static words of a bash approval's command when it is one plain command that runs exactly
// those words; none otherwise.
std::optional<std::vector<std::string>> staticBashArgv(std::string_view raw_input) {
  base::Result<tool::builtin::bashParams> args = tool::builtin::decodeBashArgs(raw_input);
  if (!args || args->RunInBackground || args->PreserveBackgroundProcesses) return std::nullopt;
  const std::string& command = args->Command;
  std::optional<shellparse::ApprovalFeatures> features =
      shellparse::AnalyzeApprovalFeatures(command);
  if (!features || features->DynamicCommandName || features->NestedExecution ||
      features->Expansion || features->Assignment || features->Redirection) {
    return std::nullopt;
  }
  if (shellparse::ContainsUnquotedGlob(command)) return std::nullopt;
  base::Result<shellparse::StaticCommand> parsed =
      shellparse::ParseStaticCommand(command, false, false);
  if (!parsed || parsed->Args.empty()) return std::nullopt;
  for (const std::string& word : parsed->Args) {
    if (word.starts_with("~")) return std::nullopt;
  }
  return std::move(parsed->Args);
}

}  // namespace

std::string clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  // Whole characters only: the cut never splits a multi-byte character. A stray invalid byte
  // counts as one unit and is kept (the writer sends it as U+FFFD), so one bad byte early in a
  // long output does not cost the rest of it.
  size_t cut = 0;
  while (cut < text.size()) {
    size_t size = 1;
    base::DecodeRune(text, cut, size);
    if (cut + size > kClipBytes) break;
    cut += size;
  }
  return fmt::format("{}\n…({} more chars truncated)", text.substr(0, cut), text.size() - cut);
}

std::string toolKindFor(std::string_view tool) {
  static const std::map<std::string, std::string, std::less<>> exact = {
      {"ls", "read"},        {"glob", "read"},       {"read_file", "read"},
      {"grep", "search"},    {"bash", "execute"},    {"sandbox_escape", "execute"},
      {"edit_file", "edit"}, {"write_file", "edit"}, {"move_file", "edit"},
      {"multiedit", "edit"},
  };
  if (auto it = exact.find(tool); it != exact.end()) return it->second;
  const std::string name = base::ToLowerUnicode(tool);
  auto has = [&name](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (name.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"search", "grep", "find"})) return "search";
  if (has({"edit", "write", "replace"})) return "edit";
  if (has({"read", "cat", "view"})) return "read";
  if (has({"bash", "exec", "shell", "run"})) return "execute";
  return "other";
}

base::Json toolLocations(std::string_view tool, std::string_view args, std::string_view cwd) {
  base::Json locations = base::Json::array();
  if (!locationTools().contains(tool)) return locations;
  std::optional<base::Json> v = parseRecord(args);
  if (!v) return locations;
  std::string path;
  int64_t offset = 0;
  if (jd::DecodeString(jd::Field(*v, "path"), path, "path") ||
      jd::DecodeInt(jd::Field(*v, "offset"), offset, "offset") || isBlank(path)) {
    return locations;
  }
  base::Json location = base::Json::object();
  location["path"] = absPath(path, cwd);
  // The largest offset has no next line (and offset + 1 would overflow).
  if (tool == "read_file" && offset > 0 && offset < std::numeric_limits<int64_t>::max()) {
    location["line"] = offset + 1;
  }
  locations.push_back(std::move(location));
  return locations;
}

base::Json planEntriesFromTodoArgs(std::string_view args) {
  base::Json entries = base::Json::array();
  std::optional<base::Json> v = parseRecord(args);
  if (!v) return entries;
  const base::Json* todos = jd::Field(*v, "todos");
  if (todos == nullptr || todos->is_null()) return entries;
  if (!todos->is_array()) return base::Json::array();
  for (const base::Json& item : *todos) {
    std::string content, status;
    int64_t level = 0;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Json::array();
      if (jd::DecodeString(jd::Field(item, "content"), content, "content") ||
          jd::DecodeString(jd::Field(item, "status"), status, "status") ||
          jd::DecodeInt(jd::Field(item, "level"), level, "level")) {
        return base::Json::array();
      }
    }
    if (isBlank(content)) continue;
    if (status != "pending" && status != "in_progress" && status != "completed") {
      status = "pending";
    }
    base::Json entry = base::Json::object();
    entry["content"] = content;
    entry["priority"] = level == 0 ? "high" : "medium";
    entry["status"] = status;
    entries.push_back(std::move(entry));
  }
  return entries;
}

base::Json approvalOptions(std::string_view tool, std::string_view subject, bool fresh) {
  static const std::set<std::string, std::less<>> no_session_grant = {
      "forget", "remember", "config_write", "exit_plan_mode", "sandbox_escape"};
  base::Json options = base::Json::array();
  options.push_back(permissionOption("allow_once", "Allow"));
  if (!fresh && !no_session_grant.contains(tool)) {
    options.push_back(permissionOption(
        "allow_always", fmt::format("Allow {} for this session",
                                    permission::SessionGrantRuleForScope(tool, subject))));
  } else if (tool == "sandbox_escape") {
    options.push_back(permissionOption("allow_always", "Use real environment for this session"));
  }
  options.push_back(permissionOption("reject_once", "Reject"));
  return options;
}

base::Json permissionMeta(const event::Approval& approval, std::string_view cwd) {
  base::Json info = base::Json::object();
  info["approvalId"] = approval.ID;
  info["tool"] = approval.Tool;
  info["subject"] = approval.Subject;
  info["fresh"] = approval.Fresh;
  if (!isBlank(approval.Reason)) info["reason"] = trimText(approval.Reason);
  if (approval.Tool == "bash" && !isBlank(cwd)) {
    if (std::optional<std::vector<std::string>> argv = staticBashArgv(approval.RawInput)) {
      if (base::Result<std::string> abs = paths::Abs(cwd)) {
        info["commandSchemaVersion"] = 1;
        info["argv"] = *argv;
        info["cwd"] = *abs;
      }
    }
  }
  base::Json meta = base::Json::object();
  meta[std::string(kExtensionNamespace)] = std::move(info);
  return meta;
}

// The callbacks, the turn context and the request threads. Lock order: mu only; nothing is
// called and nothing is waited for while it is held.
struct updateSink::impl {
  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    base::CancelFunc cancel;
  };

  std::mutex mu;
  ApproveFunc approve;
  AnswerFunc answer;
  StatusFunc status;
  std::optional<base::Context> turn_ctx;
  std::list<worker> workers;

  // Updates held back until the client knows the session (see holdUpdates); hold_mu is taken
  // only around the queue, never while a notification is written.
  std::mutex hold_mu;
  bool held = false;
  bool held_dropped = false;  // the one warning for updates beyond the cap was logged
  std::vector<std::pair<std::string, base::Json>> held_updates;  // method, params

  // A copy of one callback, taken under mu.
  template <typename F>
  F get(F impl::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }

  // Runs fn on a thread of its own under a child of the current turn context, which the
  // destructor cancels; finished threads are joined here first.
  void start(std::function<void(const base::Context&)> fn);
  std::list<worker> takeFinished();
};

std::list<updateSink::impl::worker> updateSink::impl::takeFinished() {
  std::list<worker> finished;
  std::lock_guard lock(mu);
  for (auto it = workers.begin(); it != workers.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), workers, it);
    it = next;
  }
  return finished;
}

void updateSink::impl::start(std::function<void(const base::Context&)> fn) {
  takeFinished();  // joined as the list goes out of scope, outside the lock
  base::Context turn;
  {
    std::lock_guard lock(mu);
    if (turn_ctx) turn = *turn_ctx;
  }
  auto [ctx, cancel] = base::WithCancel(turn);
  auto done = std::make_shared<std::atomic<bool>>(false);
  worker w;
  w.done = done;
  w.cancel = cancel;
  {
    // The worker is listed before it can run: its request may drop the last reference to the
    // sink, and the destructor (on that worker, waiting for mu) must find it there and let it go
    // rather than this thread touching the sink afterwards.
    std::lock_guard lock(mu);
    try {
      w.thread = std::jthread([fn, ctx = ctx, cancel = cancel, done] {
        fn(ctx);
        cancel();
        done->store(true);
      });
      workers.push_back(std::move(w));
      return;
    } catch (const std::system_error&) {
    }
  }
  // No thread to be had: the request runs here under an ended context, so it fails at once and
  // the controller still gets its one refusal or empty answer.
  cancel();
  fn(ctx);
}

updateSink::updateSink(std::shared_ptr<notifier> conn, std::string session_id, std::string cwd)
    : conn_(std::move(conn)),
      session_id_(std::move(session_id)),
      cwd_(std::move(cwd)),
      impl_(std::make_unique<impl>()) {}

updateSink::~updateSink() {
  std::list<impl::worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  // Requests still waiting for the client end as refused or unanswered, as when their turn ends.
  for (impl::worker& w : workers) w.cancel();
  // The last owner of the sink may let go of it on a worker itself (the controller's answer
  // dropped the last reference to the controller, which holds the sink): that worker has only
  // its own copies left to touch and is finishing, so it is let go instead of joined.
  for (impl::worker& w : workers) {
    if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
  }
  workers.clear();  // joins the others
}

void updateSink::setApprove(ApproveFunc f) {
  std::lock_guard lock(impl_->mu);
  impl_->approve = std::move(f);
}

void updateSink::setAnswer(AnswerFunc f) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(f);
}

void updateSink::setStatus(StatusFunc f) {
  std::lock_guard lock(impl_->mu);
  impl_->status = std::move(f);
}

void updateSink::setTurnContext(const base::Context& ctx) {
  std::lock_guard lock(impl_->mu);
  impl_->turn_ctx = ctx;
}

void updateSink::clearTurnContext() {
  std::lock_guard lock(impl_->mu);
  impl_->turn_ctx.reset();
}

base::Context updateSink::currentTurnContext() {
  std::lock_guard lock(impl_->mu);
  return impl_->turn_ctx.value_or(base::Background());
}

void updateSink::sendUpdate(base::Json update) {
  base::Json params = base::Json::object();
  params["sessionId"] = session_id_;
  params["update"] = std::move(update);
  notify("session/update", std::move(params));
}

void updateSink::notify(std::string_view method, base::Json params) {
  {
    std::lock_guard lock(impl_->hold_mu);
    if (impl_->held) {
      if (impl_->held_updates.size() < kMaxHeldUpdates) {
        impl_->held_updates.emplace_back(std::string(method), std::move(params));
      } else if (!impl_->held_dropped) {
        impl_->held_dropped = true;
        base::log::Warn("acp: held session updates dropped", {{"session", session_id_}});
      }
      return;
    }
  }
  (void)conn_->Notify(method, params);
}

void updateSink::holdUpdates() {
  std::lock_guard lock(impl_->hold_mu);
  impl_->held = true;
}

void updateSink::releaseUpdates() {
  // Updates that arrive while the held ones are written queue behind them; the hold ends only
  // once the queue is empty, so the order of updates is kept.
  for (;;) {
    std::vector<std::pair<std::string, base::Json>> batch;
    {
      std::lock_guard lock(impl_->hold_mu);
      if (impl_->held_updates.empty()) {
        impl_->held = false;
        return;
      }
      batch.swap(impl_->held_updates);
    }
    for (const auto& [method, params] : batch) (void)conn_->Notify(method, params);
  }
}

void updateSink::Emit(event::Event ev) {
  if (StatusFunc status = impl_->get(&impl::status)) status(ev);

  const event::Tool& tool = ev.Tool;
  switch (ev.Kind) {
    case event::Kind::Reasoning:
      if (!ev.Text.empty()) sendUpdate(messageChunk("agent_thought_chunk", ev.Text));
      break;
    case event::Kind::Text:
      if (!ev.Text.empty()) sendUpdate(messageChunk("agent_message_chunk", ev.Text));
      break;
    case event::Kind::ToolDispatch: {
      if (tool.Partial || tool.Refreshed) break;
      if (tool.Name == "todo_write") {
        base::Json entries = planEntriesFromTodoArgs(tool.Args);
        if (!entries.empty()) sendUpdate(planUpdate(std::move(entries)));
      }
      sendUpdate(toolCall(tool.ID, tool.Name, tool.Args, cwd_));
      break;
    }
    case event::Kind::ToolResult:
      sendUpdate(toolCallUpdate(tool.ID, tool.Err.empty() ? "completed" : "failed",
                                clip(tool.Err.empty() ? tool.Output : tool.Err)));
      break;
    case event::Kind::Notice:
      if (ev.Level == event::Level::Warn && !ev.Text.empty()) {
        sendUpdate(messageChunk("agent_message_chunk", "\n\n[warning] " + ev.Text));
      }
      break;
    // The reply goes to the controller that raised the request, through the callback bound
    // now: a rebuild that replaces the controller meanwhile rebinds the callbacks, and the new
    // controller's approval and question ids may be the same as the old one's.
    case event::Kind::ApprovalRequest: {
      ApproveFunc approve = impl_->get(&impl::approve);
      if (!approve) break;
      impl_->start([this, approval = ev.Approval,
                    approve = std::move(approve)](const base::Context& ctx) {
        requestPermission(ctx, approval, approve);
      });
      break;
    }
    case event::Kind::AskRequest: {
      AnswerFunc answer = impl_->get(&impl::answer);
      if (!answer) break;
      impl_->start([this, ask = ev.Ask, answer = std::move(answer)](const base::Context& ctx) {
        requestAsk(ctx, ask, answer);
      });
      break;
    }
    case event::Kind::CompactionDone:
      if (!ev.Compaction.Summary.empty()) {
        sendUpdate(messageChunk("agent_message_chunk",
                                fmt::format("\n\n[compacted {} earlier messages to save context]",
                                            ev.Compaction.Messages)));
      }
      break;
    default:
      break;
  }
}

void updateSink::replay(const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages) {
    if (m.Role == provider::RoleTool) {
      sendUpdate(toolCallUpdate(m.ToolCallID, "completed", clip(m.Content)));
    } else if (m.Role == provider::RoleUser) {
      std::string text = agent::SteerText(m.Content).value_or(m.Content);
      if (!text.empty()) sendUpdate(messageChunk("user_message_chunk", text));
    } else if (m.Role == provider::RoleAssistant) {
      if (!m.ReasoningContent.empty()) {
        sendUpdate(messageChunk("agent_thought_chunk", m.ReasoningContent));
      }
      if (!m.Content.empty()) sendUpdate(messageChunk("agent_message_chunk", m.Content));
      for (const provider::ToolCall& call : m.ToolCalls) {
        sendUpdate(toolCall(call.ID, call.Name, call.Arguments, cwd_));
        if (call.Name == "todo_write") {
          base::Json entries = planEntriesFromTodoArgs(call.Arguments);
          if (!entries.empty()) sendUpdate(planUpdate(std::move(entries)));
        }
      }
    }
  }
}

void updateSink::requestPermission(const base::Context& ctx, const event::Approval& approval,
                                   const ApproveFunc& approve) {
  std::string title = approval.Tool;
  if (!approval.Subject.empty()) title += " " + approval.Subject;

  base::Json call = base::Json::object();
  call["toolCallId"] = "gate-" + approval.ID;
  putToolCallFields(call, title, toolKindFor(approval.Tool), approval.RawInput,
                    toolLocations(approval.Tool, approval.RawInput, cwd_));
  call["_meta"] = permissionMeta(approval, cwd_);

  base::Json params = base::Json::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = std::move(call);
  params["options"] = approvalOptions(approval.Tool, approval.Subject, approval.Fresh);

  std::optional<std::string> chosen =
      selectedOption(conn_->Request(ctx, "session/request_permission", params));
  const bool allow = chosen == "allow_once" || chosen == "allow_always";
  const bool session = chosen == "allow_always";

  approve(approval.ID, allow, session, false);
}

std::optional<std::string> updateSink::requestAskQuestion(const base::Context& ctx,
                                                          std::string_view ask_id,
                                                          const event::AskQuestion& q) {
  std::string title = trimText(q.Prompt);
  if (title.empty()) title = trimText(q.Header);
  if (title.empty()) title = "Question";

  std::map<std::string, std::string> labels;
  base::Json options = base::Json::array();
  base::Json raw_options = base::Json::array();
  for (size_t i = 0; i < q.Options.size(); ++i) {
    const event::AskOption& o = q.Options[i];
    std::string id = fmt::format("{}:{}", q.ID, i + 1);
    std::string name = trimText(o.Label);
    if (!isBlank(o.Description)) name += " - " + trimText(o.Description);
    base::Json option = base::Json::object();
    option["optionId"] = id;
    option["name"] = name;
    option["kind"] = "allow_once";
    options.push_back(std::move(option));
    labels[id] = o.Label;
    base::Json raw = base::Json::object();
    raw["Label"] = o.Label;
    raw["Description"] = o.Description;
    raw_options.push_back(std::move(raw));
  }
  base::Json cancel = base::Json::object();
  cancel["optionId"] = q.ID + ":cancel";
  cancel["name"] = "Cancel";
  cancel["kind"] = "reject_once";
  options.push_back(std::move(cancel));

  base::Json raw_input = base::Json::object();
  raw_input["id"] = q.ID;
  raw_input["question"] = title;
  raw_input["options"] = std::move(raw_options);
  raw_input["multi"] = q.Multi;

  base::Json call = base::Json::object();
  call["toolCallId"] = fmt::format("ask-{}-{}", ask_id, q.ID);
  call["title"] = title;
  call["kind"] = "other";
  call["status"] = "pending";
  if (!q.Header.empty() && q.Header != title) call["content"] = toolContent(q.Header);
  call["rawInput"] = std::move(raw_input);

  base::Json params = base::Json::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = std::move(call);
  params["options"] = std::move(options);

  std::optional<std::string> chosen =
      selectedOption(conn_->Request(ctx, "session/request_permission", params));
  if (!chosen) return std::nullopt;
  auto it = labels.find(*chosen);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

void updateSink::requestAsk(const base::Context& ctx, const event::Ask& ask,
                            const AnswerFunc& answer) {
  std::vector<event::AskAnswer> answers;
  for (const event::AskQuestion& q : ask.Questions) {
    std::optional<std::string> label = requestAskQuestion(ctx, ask.ID, q);
    if (!label) {
      answers.clear();
      break;
    }
    answers.push_back({q.ID, {std::move(*label)}});
  }
  answer(ask.ID, std::move(answers));
}

}  // namespace kestovan::acp
