/*
 * Serves the server's JSON routes. routes() binds each path to a method of impl, or of
 * sessionHandlers for new, fork, resume and delete. Handlers that take a body decode it with
 * decodeBody and the read helpers, refuse bad input before they touch the controller, then act on
 * it and answer without content. Those that must not overlap with a controller switch hold
 * host.bindMu() and fetch host.ctl() under it, so they act on the controller then in place. The
 * GET handlers take no such lock here and turn the controller's records into JSON.
 */
#include "serve/handlers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/steer.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_scan.h"
#include "base/log.h"
#include "billing/balance.h"
#include "checkpoint/checkpoint.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "event/event.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "paths/paths.h"
#include "serve/body.h"
#include "serve/sessions.h"
#include "serve/switch.h"
#include "serve/titles.h"
#include "session/eventlog.h"
#include "session/list.h"
#include "session/meta.h"
#include "skill/skill.h"

namespace kestovan::serve {

namespace jd = base::jsondecode;
using base::Json;

namespace {

// ---- Request bodies ---------------------------------------------------------------------------

// The text of the body's first value (an object, array or string up to its closing character, a
// scalar up to white space or a structural character); the rest of the body when it ends inside
// the value, which then fails to parse unless it is a scalar.
std::string_view firstValue(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  // The scan starts at start but its result counts from the beginning of body, hence the
  // subtraction below. For a blank followed by {"on":true} and more text, start is 1 and end is
  // 12, which gives the 11 characters of the object.
  const size_t end = base::JsonValueEnd(start).Feed(body);
  if (end == std::string_view::npos) return body.substr(start);
  return body.substr(start, end - start);
}

}  // namespace

// Gives nothing for a blank body, for text that does not parse and for a value that is not an
// object. Text after the first value is ignored.
std::optional<Json> decodeBody(std::string_view body) {
  const std::string_view text = firstValue(body);
  if (text.empty()) return std::nullopt;
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return std::nullopt;
  // A body of null counts as an object without fields, so it is each handler's own check that
  // decides whether something is missing.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The decoders return an error that is true on failure, so the negation makes true mean success.
// Callers preset out and test for an empty value themselves.
bool readString(const Json& obj, std::string_view key, std::string& out) {
  return !jd::DecodeString(jd::Field(obj, key), out, key);
}
bool readBool(const Json& obj, std::string_view key, bool& out) {
  return !jd::DecodeBool(jd::Field(obj, key), out, key);
}
bool readInt(const Json& obj, std::string_view key, int64_t& out) {
  return !jd::DecodeInt(jd::Field(obj, key), out, key);
}

namespace {

// The answers of a question set: a list of {QuestionID, Selected} records.
bool readAnswers(const Json& obj, std::vector<event::AskAnswer>& out) {
  const Json* v = jd::Field(obj, "answers");
  // A missing or null list is a valid empty one; any other value that is not an array fails the
  // request.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const Json& item : *v) {
    event::AskAnswer a;
    // A null element still adds a blank answer, so the later ones keep their places in the list.
    if (!item.is_null()) {
      if (!item.is_object()) return false;
      if (jd::DecodeString(jd::Field(item, "QuestionID"), a.QuestionID, "QuestionID") ||
          jd::DecodeStringList(jd::Field(item, "Selected"), a.Selected, "Selected")) {
        return false;
      }
    }
    out.push_back(std::move(a));
  }
  return true;
}

// ---- Answers ------------------------------------------------------------------------------------

Json historyMessages(const std::vector<provider::Message>& msgs) {
  Json out = Json::array();
  for (const provider::Message& m : msgs) {
    Json e = Json::object();
    if (m.Role == provider::RoleUser) {
      // A user message that holds a steering text is shown as a notice with an arrow in front and
      // skips the rest of the loop, so it does not appear under the user's role.
      if (std::optional<std::string> steer = agent::SteerText(m.Content)) {
        e["role"] = "notice";
        e["content"] = "\u21aa " + *steer;
        out.push_back(std::move(e));
        continue;
      }
    }
    e["role"] = m.Role;
    e["content"] = m.Content;
    if (m.Role == provider::RoleAssistant) {
      // Optional keys are left out when empty, so a client must treat an absent key as empty.
      if (!m.ReasoningContent.empty()) e["reasoning"] = m.ReasoningContent;
      if (!m.ToolCalls.empty()) {
        Json calls = Json::array();
        for (const provider::ToolCall& c : m.ToolCalls) {
          // nlohmann reads a braced list as an object when each element is a pair that starts with
          // a string; the other Json lists here rely on that too.
          calls.push_back(Json{{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}});
        }
        e["toolCalls"] = std::move(calls);
      }
    }
    if (m.Role == provider::RoleTool) {
      if (!m.ToolCallID.empty()) e["toolCallId"] = m.ToolCallID;
      if (!m.Name.empty()) e["toolName"] = m.Name;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A record whose fields declare no JSON keys: written under its field names.
Json usageJSON(const provider::Usage& u) {
  return Json{{"PromptTokens", u.PromptTokens},       {"CompletionTokens", u.CompletionTokens},
              {"TotalTokens", u.TotalTokens},         {"CacheHitTokens", u.CacheHitTokens},
              {"CacheMissTokens", u.CacheMissTokens}, {"ReasoningTokens", u.ReasoningTokens},
              {"FinishReason", u.FinishReason}};
}

Json balanceJSON(const billing::Balance& b) {
  Json infos;  // null when the vendor sent none
  for (const billing::Info& i : b.Infos) {
    // push_back on a null value turns it into an array, so the first entry changes null into a
    // list.
    infos.push_back(Json{{"Currency", i.Currency},
                         {"TotalBalance", i.TotalBalance},
                         {"GrantedBalance", i.GrantedBalance},
                         {"ToppedUpBalance", i.ToppedUpBalance}});
  }
  return Json{{"available", b.Available}, {"display", billing::Display(b)}, {"infos", infos}};
}

// A branch summary: the metadata's own keys, then the summary's fields under their names.
Json branchJSON(const session::BranchInfo& b) {
  Json out = Json::object();
  // The metadata goes through its own encoder and is parsed again, so its key names are decided in
  // one place. If that fails, the answer still has the summary's fields.
  if (auto meta = base::ParseJsonKeepNumbers(session::EncodeBranchMeta(b.Meta));
      meta && meta->is_object()) {
    out = std::move(*meta);
  }
  // Set after the metadata, so on an equal name the summary's value wins.
  out["Path"] = b.Path;
  out["ModTime"] = base::FormatRfc3339Local(b.ModTime);
  out["Preview"] = b.Preview;
  out["Turns"] = b.Turns;
  return out;
}

// An answer built from a map: its keys in byte order, whatever order they were set in.
Json sortedObject(std::map<std::string, Json> fields) {
  Json out = Json::object();
  // The map yields its keys in byte order, and they are added to the object in that order.
  for (auto& [k, v] : fields) out[k] = std::move(v);
  return out;
}

}  // namespace

struct apiHandlers::impl {
  // The host may have no controller yet; the title cache then gets an empty folder. The handlers
  // ask the host for its controller on every call instead of keeping one, since a switch replaces
  // it.
  explicit impl(handlerHost& h)
      : host(h), titles(h.ctl() ? h.ctl()->SessionDir() : ""), switching(h) {}

  handlerHost& host;
  titleCache titles;          // over the session folder of the controller the server began with
  sessionHandlers switching;  // new, fork, resume and delete

  // ---- POST routes ----

  void submit(const Request& req, Response& res) {
    std::string input;
    auto body = decodeBody(req.body);
    // The order matters: body must be known to hold a value before it is dereferenced. A wrong
    // type for the field gets the same answer as a missing one.
    if (!body || !readString(*body, "input", input) || input.empty()) {
      return plainError(res, 400, "missing input");
    }
    const std::string_view text = base::TrimSpace(input);
    // Tested on the trimmed text, so leading white space does not hide the "!".
    if (text.starts_with("!")) {
      return plainError(res, 403, "shell commands are unavailable over HTTP");
    }
    // A model or effort switch is the server's, not a prompt; without an argument the line is the
    // controller's, like any other slash command.
    for (std::string_view prefix : {std::string_view("/model "), std::string_view("/effort ")}) {
      // The blank at the end of the prefix keeps a word such as "/models" from matching. A bare
      // "/model " has lost its blank in the trimming, does not match either and goes on to the
      // controller.
      if (!text.starts_with(prefix)) continue;
      // For "/model a/b" this leaves "a/b".
      const std::string arg = base::Trimmed(text.substr(prefix.size()));
      if (arg.empty()) continue;
      const base::Error err =
          prefix == "/model " ? host.switchModel(req.ctx, arg) : host.switchEffort(req.ctx, arg);
      if (err) return plainError(res, 500, err.Message());
      return noContent(res, 204);
    }
    {
      // No turn starts on a controller a switch is replacing.
      std::lock_guard bind(host.bindMu());
      // The controller gets the input as it was sent, not the trimmed text. The lock is released
      // before the answer is written.
      host.ctl()->SubmitHTTP(input);
    }
    // 202 says that the prompt was accepted, not that its turn has finished.
    noContent(res, 202);
  }

  void cancel(const Request&, Response& res) {
    // Takes no bindMu, so a cancel does not wait behind a compact or summarize that holds the lock
    // while it works.
    host.ctl()->Cancel();
    noContent(res, 204);
  }

  void approve(const Request& req, Response& res) {
    std::string id;
    // The flags start as false, so nothing is allowed or remembered unless the body says so.
    bool allow = false, session = false, persist = false;
    auto body = decodeBody(req.body);
    // All four fields must decode; a flag of the wrong type is answered with "missing id" as well,
    // and the controller is not reached.
    if (!body || !readString(*body, "id", id) || !readBool(*body, "allow", allow) ||
        !readBool(*body, "session", session) || !readBool(*body, "persist", persist) ||
        id.empty()) {
      return plainError(res, 400, "missing id");
    }
    host.ctl()->Approve(id, allow, session, persist);
    noContent(res, 204);
  }

  void plan(const Request& req, Response& res) {
    bool on = false;
    auto body = decodeBody(req.body);
    if (!body || !readBool(*body, "on", on)) return plainError(res, 400, "bad body");
    // Taken after the body was checked, so a bad request is refused without waiting for the lock.
    std::lock_guard bind(host.bindMu());
    host.ctl()->SetPlanMode(on);
    noContent(res, 204);
  }

  void compact(const Request& req, Response& res) {
    // The conversation is rewritten: a switch neither copies it half done nor drops the result.
    std::lock_guard bind(host.bindMu());
    // One handle serves both calls, so the snapshot is taken of the controller that was compacted.
    auto ctl = host.ctl();
    if (base::Error err = ctl->Compact(req.ctx, "")) return plainError(res, 500, err.Message());
    if (base::Error err = ctl->Snapshot()) {
      // The conversation is already compacted at this point, so a failed snapshot is logged and
      // the request still counts as done.
      base::log::Warn("serve: snapshot after compact", {{"err", err}});
    }
    noContent(res, 204);
  }

  void rewind(const Request& req, Response& res) {
    int64_t turn = 0;
    std::string scope;
    auto body = decodeBody(req.body);
    // Turn 0 is valid; a negative turn is refused here so that it does not reach the controller.
    if (!body || !readInt(*body, "turn", turn) || !readString(*body, "scope", scope) || turn < 0) {
      return plainError(res, 400, "missing turn");
    }
    // Any scope other than the two exact texts below, an empty or misspelt one included, rewinds
    // both code and conversation.
    control::RewindScope s = control::RewindScope::kBoth;
    if (scope == "code") s = control::RewindScope::kCode;
    if (scope == "conversation") s = control::RewindScope::kConversation;
    std::lock_guard bind(host.bindMu());
    if (base::Error err = host.ctl()->Rewind(turn, s)) return plainError(res, 500, err.Message());
    noContent(res, 204);
  }

  void summarize(const Request& req, Response& res) {
    int64_t turn = 0;
    std::string mode;
    auto body = decodeBody(req.body);
    if (!body || !readInt(*body, "turn", turn) || !readString(*body, "mode", mode) || turn < 0) {
      return plainError(res, 400, "missing turn");
    }
    // Unlike the scope of a rewind, an unknown mode is refused here; the comparison is exact, so
    // "From" fails.
    if (mode != "from" && mode != "upto") {
      return plainError(res, 400, "mode must be 'from' or 'upto'");
    }
    // Held until the summary is done, so a switch that takes this lock waits that long.
    std::lock_guard bind(host.bindMu());
    auto ctl = host.ctl();
    const base::Error err =
        mode == "from" ? ctl->SummarizeFrom(req.ctx, turn) : ctl->SummarizeUpTo(req.ctx, turn);
    if (err) return plainError(res, 500, err.Message());
    noContent(res, 204);
  }

  void toolApprovalMode(const Request& req, Response& res) {
    std::string mode;
    auto body = decodeBody(req.body);
    if (!body || !readString(*body, "mode", mode)) return plainError(res, 400, "bad body");
    // Just the check uses this normalised copy: " YOLO " passes as "yolo", while the text as sent
    // goes to the controller.
    const std::string m = base::LowerTrimmed(mode);
    if (m != "ask" && m != "auto" && m != "yolo") {
      return plainError(res, 400, "mode must be ask, auto, or yolo");
    }
    std::lock_guard bind(host.bindMu());
    host.ctl()->SetToolApprovalMode(mode);  // the controller normalises it
    noContent(res, 204);
  }

  void autoApproveTools(const Request& req, Response& res) {
    bool on = false;
    auto body = decodeBody(req.body);
    if (!body || !readBool(*body, "on", on)) return plainError(res, 400, "bad body");
    std::lock_guard bind(host.bindMu());
    host.ctl()->SetAutoApproveTools(on);
    noContent(res, 204);
  }

  void goal(const Request& req, Response& res) {
    std::string goal;
    auto body = decodeBody(req.body);
    if (!body || !readString(*body, "goal", goal)) return plainError(res, 400, "bad body");
    // A view into goal, so goal must stay unchanged until SetGoal has been called.
    const std::string_view text = base::TrimSpace(goal);
    std::lock_guard bind(host.bindMu());
    auto ctl = host.ctl();
    // A blank goal clears the current one and leaves plan mode as it is.
    if (text.empty()) {
      ctl->ClearGoal();
    } else {
      // Setting a goal turns plan mode off first; both calls run under one lock, so no switch that
      // takes it falls between them.
      ctl->SetPlanMode(false);
      ctl->SetGoal(text);
    }
    noContent(res, 204);
  }

  void answer(const Request& req, Response& res) {
    std::string id;
    std::vector<event::AskAnswer> answers;
    auto body = decodeBody(req.body);
    // An answer list of the wrong shape gives the same "missing id" as an empty id. Answers read
    // before the bad one are dropped with the request.
    if (!body || !readString(*body, "id", id) || !readAnswers(*body, answers) || id.empty()) {
      return plainError(res, 400, "missing id");
    }
    host.ctl()->AnswerQuestion(id, std::move(answers));
    noContent(res, 204);
  }

  void forget(const Request& req, Response& res) {
    std::string name;
    auto body = decodeBody(req.body);
    if (!body || !readString(*body, "name", name) || name.empty()) {
      return plainError(res, 400, "missing name");
    }
    if (base::Error err = host.ctl()->ForgetMemory(name)) {
      return plainError(res, 500, err.Message());
    }
    noContent(res, 204);
  }

  // ---- GET routes ----

  void history(const Request& req, Response& res) {
    writeJSONCached(res, req, historyMessages(host.ctl()->History().get()));
  }

  void context(const Request& req, Response& res) {
    auto [used, window] = host.ctl()->ContextSnapshot();
    writeJSONCached(res, req, Json{{"used", used}, {"window", window}});
  }

  void checkpoints(const Request&, Response& res) {
    Json out = Json::array();
    for (const checkpoint::Meta& cp : host.ctl()->Checkpoints()) {
      // The paths themselves are not sent, just how many files the checkpoint holds.
      out.push_back(Json{{"turn", cp.Turn},
                         {"prompt", cp.Prompt},
                         {"files", static_cast<int64_t>(cp.Paths.size())}});
    }
    writeJSON(res, out);
  }

  void branches(const Request&, Response& res) {
    auto list = host.ctl()->Branches();
    if (!list) return plainError(res, 500, list.error().Message());
    // Becomes an array with the first push_back.
    Json branches;  // null for none, as the controller gives them
    for (const session::BranchInfo& b : *list) branches.push_back(branchJSON(b));
    writeJSON(res, Json{{"branches", std::move(branches)}, {"tree", host.ctl()->BranchTreeText()}});
  }

  void models(const Request&, Response& res) {
    auto ctl = host.ctl();
    auto cfg =
        config::LoadForRootReadOnly(ctl->WorkspaceRoot().empty() ? "." : ctl->WorkspaceRoot());
    if (!cfg) return plainError(res, 500, cfg.error().Message());
    const std::string current = currentModelRef(*host.ctl());
    const std::string label = host.ctl()->Label();
    const std::string& defaultModel = cfg->default_model;
    // How many configured providers offer each model name; the second pass needs this to tell
    // whether a bare name is unambiguous.
    std::map<std::string, int> counts;
    for (const config::ProviderEntry& p : cfg->providers) {
      if (!config::Configured(&p)) continue;
      for (const std::string& m : config::ChatModelList(&p)) ++counts[m];
    }
    Json entries = Json::array();
    for (const config::ProviderEntry& p : cfg->providers) {
      if (!config::Configured(&p)) continue;
      for (const std::string& m : config::ChatModelList(&p)) {
        const std::string ref = p.name + "/" + m;
        // The current model may be given as "provider/model", as a provider's name or as a bare
        // label. A bare label marks an entry when one provider alone has that model, or when the
        // entry is the default. With "m" offered by a and b and the default "a/m", just "a/m" is
        // marked for the label "m".
        const bool active =
            ref == current || p.name == current ||
            (current == label && m == label && (counts[m] == 1 || ref == defaultModel));
        // A default that is just a provider's name marks each of that provider's models.
        const bool isDefault = ref == defaultModel || p.name == defaultModel;
        Json e{{"ref", ref}, {"provider", p.name}, {"model", m}};
        if (!p.kind.empty()) e["kind"] = p.kind;
        // The two marks are left out when false.
        if (active) e["active"] = true;
        if (isDefault) e["default"] = true;
        entries.push_back(std::move(e));
      }
    }
    writeJSON(res, Json{{"current", current},
                        {"default", defaultModel},
                        {"label", label},
                        {"models", std::move(entries)}});
  }

  void status(const Request& req, Response& res) {
    // Filled in any order; sortedObject puts the keys into byte order at the end.
    std::map<std::string, Json> s;
    const bool yolo = host.ctl()->AutoApproveTools();
    s["autoApproveTools"] = yolo;
    // The same value under a second key, as the "/bypass" route is a second path to the same
    // setting.
    s["bypass"] = yolo;
    // There are three outcomes: an error is logged and the status goes out without the key, a
    // success without a balance leaves the key out silently, and a balance is written.
    auto balance = host.ctl()->Balance(req.ctx);
    if (!balance) {
      base::log::Warn("serve: balance fetch failed", {{"err", balance.error()}});
    } else if (*balance) {
      s["balance"] = balanceJSON(**balance);
    }
    auto [hit, miss] = host.ctl()->SessionCache();
    s["cacheHit"] = hit;
    s["cacheMiss"] = miss;
    // The workspace the session works in (the page's "Workspace"), not its session folder.
    s["cwd"] = host.ctl()->WorkspaceRoot();
    s["goal"] = host.ctl()->Goal();
    s["goalStatus"] = host.ctl()->GoalStatus();
    // Without running jobs the key is absent rather than an empty list.
    if (std::vector<jobs::View> running = host.ctl()->Jobs(); !running.empty()) {
      Json views = Json::array();
      for (const jobs::View& j : running) {
        views.push_back(Json{{"id", j.ID},
                             {"kind", j.Kind},
                             {"label", j.Label},
                             {"status", j.Status},
                             {"startedAt", j.StartedAt}});
      }
      s["jobs"] = std::move(views);
    }
    s["label"] = host.ctl()->Label();
    if (std::shared_ptr<const provider::Usage> usage = host.ctl()->LastUsage()) {
      s["lastUsage"] = usageJSON(*usage);
    }
    s["plan"] = host.ctl()->PlanMode();
    s["running"] = host.ctl()->Running();
    s["toolApprovalMode"] = host.ctl()->ToolApprovalMode();
    auto [used, window] = host.ctl()->ContextSnapshot();
    s["used"] = used;
    s["window"] = window;
    writeJSON(res, sortedObject(std::move(s)));
  }

  void sessions(const Request& req, Response& res) {
    auto ctl = host.ctl();
    const std::string dir = ctl->SessionDir();
    Json out = Json::array();
    if (dir.empty()) return writeJSON(res, out);
    // The visible transcripts with what their ".meta" files keep; folders, side logs and
    // sessions pending removal are left out.
    auto listed = session::ListSessionOrder(dir);
    // A folder that cannot be listed gives an empty list with a normal status, just like a
    // controller without a session folder.
    if (!listed) return writeJSON(res, out);
    std::vector<session::SessionOrderInfo>& list = *listed;
    // Newest file first: names begin with their creation time.
    std::sort(list.begin(), list.end(),
              [](const session::SessionOrderInfo& a, const session::SessionOrderInfo& b) {
                // The files lie in one folder, so comparing the paths compares the names;
                // "greater" puts the newest first.
                return a.Path > b.Path;
              });
    // Cleaned here, and each listed path below, so that two spellings of one path still compare as
    // equal.
    const std::string current = paths::CleanPath(ctl->SessionPath());
    // One object for the whole list rather than one for each session.
    titleProviders providers(ctl->WorkspaceRoot());
    for (session::SessionOrderInfo& s : list) {
      const std::string name = paths::Base(s.Path);
      // Cuts six characters without looking at them, so it relies on the listing to give names
      // that end in ".jsonl": "a-1.jsonl" has nine and leaves "a-1".
      Json e{{"name", name.substr(0, name.size() - std::string_view(".jsonl").size())},
             {"path", s.Path}};
      // A ".meta" of schema 1 keeps the preview and the turn count; an older session's are read
      // from its transcript.
      if (s.SchemaVersion < 1) {
        // This reads the transcript on each request, so older sessions make the listing slower.
        session::SessionPreviewText pv = session::SessionPreview(s.Path);
        s.Preview = std::move(pv.Preview);
        s.Turns = pv.Turns;
      }
      // A session without a turn stays in the list, but gets neither a title nor a turn count.
      if (s.Turns > 0) {
        // The content's time in nanoseconds since the epoch, handed to sessionTitle together with
        // the title cache.
        const int64_t mod = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                session::SessionContentModTime(s.Path).time_since_epoch())
                                .count();
        std::string title =
            sessionTitle(req.ctx, host.clock(), titles, providers, s.Path, name, s.Preview, mod);
        // With no title the key is left out, and the client has the name to fall back on.
        if (!title.empty()) e["title"] = std::move(title);
        e["turns"] = s.Turns;
      }
      if (paths::CleanPath(s.Path) == current) e["current"] = true;
      out.push_back(std::move(e));
    }
    writeJSON(res, out);
  }

  void skills(const Request&, Response& res) {
    Json out = Json::array();
    for (const skill::Skill& s : host.ctl()->Skills()) {
      out.push_back(Json{{"name", s.Name},
                         {"scope", s.Scope},
                         {"subagent", s.RunAs == "subagent"},
                         {"description", s.Description}});
    }
    writeJSON(res, out);
  }

  void todos(const Request&, Response& res) {
    Json out = Json::array();
    for (const evidence::TodoItem& t : host.ctl()->Todos()) out.push_back(evidence::ToJson(t));
    writeJSON(res, out);
  }
};

apiHandlers::apiHandlers(handlerHost& host) : impl_(std::make_unique<impl>(host)) {}
// Defined here because the unique_ptr needs the complete impl to delete it.
apiHandlers::~apiHandlers() = default;

std::vector<Route> apiHandlers::routes() {
  // The handlers keep this plain pointer, so the apiHandlers object must outlive every route it
  // gave out.
  impl* p = impl_.get();
  auto bind = [p](void (impl::*fn)(const Request&, Response&)) -> Handler {
    return [p, fn](const Request& req, Response& res) { (p->*fn)(req, res); };
  };
  // A separate binder is needed because these methods belong to sessionHandlers and must run on
  // the switching member, not on impl.
  auto bindSessions = [p](void (sessionHandlers::*fn)(const Request&, Response&)) -> Handler {
    return [p, fn](const Request& req, Response& res) { (p->switching.*fn)(req, res); };
  };
  // A handler is named once for each path, and "/bypass" shares its handler with
  // "/auto-approve-tools". Routes that change something are POST, those that read are GET.
  return {
      {"GET", "/history", bind(&impl::history)},
      {"GET", "/context", bind(&impl::context)},
      {"POST", "/submit", bind(&impl::submit)},
      {"POST", "/cancel", bind(&impl::cancel)},
      {"POST", "/approve", bind(&impl::approve)},
      {"POST", "/plan", bind(&impl::plan)},
      {"POST", "/compact", bind(&impl::compact)},
      {"POST", "/new", bindSessions(&sessionHandlers::newSession)},
      {"POST", "/rewind", bind(&impl::rewind)},
      {"POST", "/fork", bindSessions(&sessionHandlers::fork)},
      {"POST", "/summarize", bind(&impl::summarize)},
      {"POST", "/tool-approval-mode", bind(&impl::toolApprovalMode)},
      {"POST", "/auto-approve-tools", bind(&impl::autoApproveTools)},
      {"POST", "/bypass", bind(&impl::autoApproveTools)},
      {"POST", "/goal", bind(&impl::goal)},
      {"POST", "/answer", bind(&impl::answer)},
      {"POST", "/resume", bindSessions(&sessionHandlers::resume)},
      {"POST", "/forget", bind(&impl::forget)},
      {"GET", "/checkpoints", bind(&impl::checkpoints)},
      {"GET", "/branches", bind(&impl::branches)},
      {"GET", "/models", bind(&impl::models)},
      {"GET", "/status", bind(&impl::status)},
      {"GET", "/sessions", bind(&impl::sessions)},
      {"GET", "/skills", bind(&impl::skills)},
      {"GET", "/todos", bind(&impl::todos)},
      {"POST", "/delete-session", bindSessions(&sessionHandlers::deleteSession)},
  };
}

}  // namespace kestovan::serve
