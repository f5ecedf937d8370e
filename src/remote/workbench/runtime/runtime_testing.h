// Helpers of the workbench runtime's tests: a scriptable session controller with every ability
// (`FakeController`), the same without any optional ability (`BareController`), and a server over
// a temporary workspace with a fake clock (`TestServer`) that registers live sessions the way
// "session/create" does.
//
// The fakes are thread-safe: every call is recorded, and every scripted behaviour is read under
// the fake's lock and run outside it, so a script may call back into the runtime (emit an event
// through the sink, take the server's locks).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "dedozevuzere/store.h"
#include "event/event.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/goals.h"
#include "remote/workbench/runtime/server.h"
#include "rpcwire/conn.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::runtime::testing {

// The file's bytes, or none when it cannot be read (it does not exist).
inline std::optional<std::string> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below root with its bytes: what "nothing changed" compares.
inline std::map<std::string, std::string> FileTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = *FileBytes(e.path().string());
  }
  return out;
}

// The research task folders of a workspace, by name.
inline std::vector<std::string> ResearchTasks(const std::string& workspace) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(workspace + "/.kestovan/dedozevuzere", ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One call made on a fake: the operation's name and its arguments as text ("" when none).
struct Call {
  std::string op;
  std::string arg;
  bool operator==(const Call&) const = default;
};

// The required part of a controller, scriptable. Without an optional ability: the runtime's
// `As<Ability>` finds none on it.
class BareController : public SessionController {
 public:
  // Scripted behaviour of the required part; unset hooks do the plain thing named by each.
  struct Required {
    // Unset: with messages, History becomes them; the path is bound either way.
    std::function<void(std::vector<provider::Message> messages, std::string_view path)> adopt;
    std::function<void()> cancel;                  // unset: nothing
    std::function<void(std::string_view)> submit;  // unset: nothing
    std::function<void()> close;                   // runs on every Close, after it is counted
    // What SessionPath answers, given the bound path; unset: the bound path. A path outside the
    // session folder makes the registry refuse to record the session (a failing registry write).
    std::function<std::string(std::string bound)> sessionPath;
  };

  BareController() = default;
  explicit BareController(std::string model) : model_(std::move(model)) {}

  // ---- scripting (any thread)
  void Script(const std::function<void(Required&)>& edit) {
    std::lock_guard l(mu_);
    edit(required_);
  }
  // Running() and RuntimeStatus().Running both follow it.
  void SetRunning(bool running) {
    std::lock_guard l(mu_);
    status_.Running = running;
  }
  void SetRuntimeStatus(control::RuntimeStatus st) {
    std::lock_guard l(mu_);
    status_ = st;
  }
  void SetHistory(std::vector<provider::Message> messages) {
    std::lock_guard l(mu_);
    history_ = provider::SharedMessages(std::move(messages));
  }
  void SetTurn(int64_t turn) {
    std::lock_guard l(mu_);
    turn_ = turn;
  }
  void SetLabel(std::string label) {
    std::lock_guard l(mu_);
    label_ = std::move(label);
  }
  void SetModel(std::string model) {
    std::lock_guard l(mu_);
    model_ = std::move(model);
  }
  // The path EnsureSessionPath binds when none is bound ("" leaves it unbound).
  void SetEnsurePath(std::string path) {
    std::lock_guard l(mu_);
    ensure_path_ = std::move(path);
  }
  // The sink the controller reports to (the builder's sink); Emit sends to it.
  void SetSink(std::shared_ptr<event::Sink> sink) {
    std::lock_guard l(mu_);
    sink_ = std::move(sink);
  }
  std::shared_ptr<event::Sink> Sink() const {
    std::lock_guard l(mu_);
    return sink_;
  }
  // Reports e to the sink as the controller's turn loop would; nothing without a sink.
  void EmitEvent(event::Event e) {
    if (auto s = Sink()) s->Emit(std::move(e));
  }

  // ---- observation
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  int Count(std::string_view op) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.op == op ? 1 : 0;
    return n;
  }
  // The arguments of every call of op, in order.
  std::vector<std::string> Args(std::string_view op) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c.arg);
    return out;
  }
  int Closes() const { return closes_.load(); }

  // ---- SessionController
  void AdoptHistory(std::vector<provider::Message> messages, std::string_view path) override {
    auto fn = hook(&Required::adopt, "AdoptHistory", std::string(path));
    if (fn) return fn(std::move(messages), path);
    adopt(std::move(messages), path);
  }
  void Cancel() override {
    if (auto fn = hook(&Required::cancel, "Cancel", "")) fn();
  }
  void Close() override {
    closes_.fetch_add(1);
    if (auto fn = hook(&Required::close, "Close", "")) fn();
  }
  void EnsureSessionPath() override {
    std::lock_guard l(mu_);
    calls_.push_back({"EnsureSessionPath", ""});
    if (path_.empty()) path_ = ensure_path_;
  }
  provider::SharedMessages History() override {
    return value(&BareController::history_, "History");
  }
  std::string Label() override { return value(&BareController::label_, "Label"); }
  std::string ModelRef() override { return value(&BareController::model_, "ModelRef"); }
  bool Running() override {
    std::lock_guard l(mu_);
    calls_.push_back({"Running", ""});
    return status_.Running;
  }
  control::RuntimeStatus RuntimeStatus() override {
    return value(&BareController::status_, "RuntimeStatus");
  }
  std::string SessionPath() override {
    std::function<std::string(std::string)> fn;
    std::string bound;
    {
      std::lock_guard l(mu_);
      calls_.push_back({"SessionPath", ""});
      fn = required_.sessionPath;
      bound = path_;
    }
    return fn ? fn(std::move(bound)) : bound;
  }
  void SetSessionPath(std::string_view path) override {
    std::lock_guard l(mu_);
    calls_.push_back({"SetSessionPath", std::string(path)});
    path_ = std::string(path);
  }
  void Submit(std::string_view text) override {
    if (auto fn = hook(&Required::submit, "Submit", std::string(text))) fn(text);
  }
  int64_t Turn() override { return value(&BareController::turn_, "Turn"); }

 protected:
  // Records the call and returns a copy of the scripted hook of the required part.
  template <class F>
  F hook(F Required::*slot, std::string_view op, std::string arg) {
    std::lock_guard l(mu_);
    calls_.push_back({std::string(op), std::move(arg)});
    return required_.*slot;
  }
  // Records the call and returns a copy of a field.
  template <class T>
  T value(T BareController::*field, std::string_view op) {
    std::lock_guard l(mu_);
    calls_.push_back({std::string(op), ""});
    return this->*field;
  }
  // What an unscripted AdoptHistory does.
  void adopt(std::vector<provider::Message> messages, std::string_view path) {
    std::lock_guard l(mu_);
    if (!messages.empty()) history_ = provider::SharedMessages(std::move(messages));
    path_ = std::string(path);
  }
  void record(std::string_view op, std::string arg) {
    std::lock_guard l(mu_);
    recordLocked(op, std::move(arg));
  }
  // The caller holds mu_.
  void recordLocked(std::string_view op, std::string arg) {
    calls_.push_back({std::string(op), std::move(arg)});
  }

  mutable std::mutex mu_;

 private:
  Required required_;
  std::vector<Call> calls_;
  std::atomic<int> closes_{0};
  control::RuntimeStatus status_;
  provider::SharedMessages history_;
  int64_t turn_ = 0;
  std::string label_ = "fake";
  std::string model_ = "fake/model";
  std::string path_;
  std::string ensure_path_;
  std::shared_ptr<event::Sink> sink_;
};

// A controller with every optional ability. Each ability's operations are hooks in `Abilities`;
// an unset hook answers the plain value named by each (success, false, empty, none) after the
// call was recorded. Calls are recorded under the operation's name with its arguments joined
// by " " (booleans as 0/1).
class FakeController : public BareController, public EveryAbility {
 public:
  struct Abilities {
    std::function<base::Error(int64_t, RewindScope)> rewind;
    std::function<base::Result<std::string>(int64_t, std::string_view)> fork;  // unset: ""
    std::function<base::Error(const base::Context&, int64_t)> summarizeFrom;
    std::function<base::Error(const base::Context&, int64_t)> summarizeUpTo;
    // Goals: unset SetGoal/SetGoalDurable store the text in `goal` (status "active", or "" when
    // cleared); ResumeGoal answers resumeGoal.
    std::string goal;
    std::string goalStatus;
    bool resumeGoal = false;
    std::function<base::Error(std::string_view text, std::string_view token)> setGoalDurable;
    std::vector<command::Command> commands;
    std::vector<std::string> configuredMCP;
    std::vector<std::string> disconnectedMCP;
    std::vector<skill::Skill> disabledSkills;
    std::vector<skill::Skill> skills;
    std::vector<skill::Skill> slashSkills;
    std::shared_ptr<mcp::Host> mcpHost;
    std::shared_ptr<const memory::Set> memory;
    std::vector<checkpoint::Meta> checkpoints;
    std::function<bool(int64_t)> checkpointHasBoundary;  // unset: false
    std::function<std::optional<checkpoint::FileState>(std::string_view)> checkpointFileState;
    std::vector<evidence::TodoItem> todos;
    std::function<bool(std::string_view)> trySteer;  // unset: true
    std::function<void(std::string_view, bool, bool, bool)> approve;
    std::function<void(std::string_view, std::vector<event::AskAnswer>)> answerQuestion;
    std::function<void()> replayPendingPrompts;
    std::function<void(std::string_view)> runShell;
    std::function<base::Error()> newSession;
    std::function<base::Error()> clearSession;
    std::function<base::Error(const base::Context&, std::string_view)> compact;
    std::pair<int64_t, int64_t> contextSnapshot{0, 0};
    std::shared_ptr<const provider::Usage> lastUsage;
    std::pair<int64_t, int64_t> sessionCache{0, 0};
    std::function<base::Result<std::optional<billing::Balance>>(const base::Context&)> balance;
    std::vector<jobs::View> jobs;
    std::function<bool(std::string_view)> cancelJob;  // unset: false
  };

  using BareController::BareController;

  void ScriptAbilities(const std::function<void(Abilities&)>& edit) {
    std::lock_guard l(mu_);
    edit(abilities_);
  }
  // Durable goals as the agent's controller keeps them: SetGoalDurable writes the goal state
  // file beside the bound transcript and, for a goal, makes a research task in workspace that
  // carries the create token. fail (when set) is asked first: its error is answered with the goal
  // and every file as they were, as a controller that undid its own change. after (when set)
  // runs once the goal was written. AdoptHistory reads the goal back from the file, as a
  // resumed session does.
  void KeepGoalsOnDisk(std::string workspace, std::function<base::Error()> fail = {},
                       std::function<void()> after = {}) {
    Script([this](Required& r) {
      r.adopt = [this](std::vector<provider::Message> messages, std::string_view path) {
        adopt(std::move(messages), path);
        std::string goal;
        if (auto data = FileBytes(goalStatePath(path))) {
          auto v = base::ParseJson(*data);
          if (v && v->is_object() && (*v)["goal"].is_string())
            goal = (*v)["goal"].get<std::string>();
        }
        storeGoal(goal);
      };
    });
    ScriptAbilities([&](Abilities& a) {
      a.setGoalDurable = [this, workspace, fail, after](std::string_view text,
                                                        std::string_view token) -> base::Error {
        if (fail) {
          if (base::Error err = fail()) return err;
        }
        const std::string goal(text);
        const std::string file = goalStatePath(SessionPath());
        if (auto err = fileutil::AtomicWriteFile(
                base::Background(), file, base::CompactJson(base::Json{{"goal", goal}}), 0644)) {
          return err;
        }
        if (!goal.empty() && !token.empty()) {
          auto task = dedozevuzere::Store::NewStore(workspace).CreateTask(
              goal, {.CreateToken = std::string(token)});
          if (!task) return task.error();
        }
        storeGoal(goal);
        if (after) after();
        return {};
      };
    });
  }
  // The plan-mode and tool-approval settings last applied ("" before any).
  std::optional<bool> PlanMode() const {
    std::lock_guard l(mu_);
    return plan_mode_;
  }
  std::string ToolApprovalMode() const {
    std::lock_guard l(mu_);
    return tool_mode_;
  }

  // ---- session operations
  base::Error Rewind(int64_t turn, RewindScope scope) override {
    auto fn = ability(&Abilities::rewind, "Rewind",
                      std::to_string(turn) + " " + std::to_string(static_cast<int>(scope)));
    return fn ? fn(turn, scope) : base::Error{};
  }
  base::Result<std::string> ForkSession(int64_t turn, std::string_view name) override {
    auto fn =
        ability(&Abilities::fork, "ForkSession", std::to_string(turn) + " " + std::string(name));
    return fn ? fn(turn, name) : base::Result<std::string>(std::string());
  }
  base::Error SummarizeFrom(const base::Context& ctx, int64_t turn) override {
    auto fn = ability(&Abilities::summarizeFrom, "SummarizeFrom", std::to_string(turn));
    return fn ? fn(ctx, turn) : base::Error{};
  }
  base::Error SummarizeUpTo(const base::Context& ctx, int64_t turn) override {
    auto fn = ability(&Abilities::summarizeUpTo, "SummarizeUpTo", std::to_string(turn));
    return fn ? fn(ctx, turn) : base::Error{};
  }

  // ---- goals
  std::string Goal() override { return ability(&Abilities::goal, "Goal", ""); }
  std::string GoalStatus() override { return ability(&Abilities::goalStatus, "GoalStatus", ""); }
  bool ResumeGoal() override { return ability(&Abilities::resumeGoal, "ResumeGoal", ""); }
  void SetGoal(std::string_view text) override {
    record("SetGoal", std::string(text));
    storeGoal(text);
  }
  base::Error SetGoalDurable(std::string_view text, std::string_view token) override {
    auto fn = ability(&Abilities::setGoalDurable, "SetGoalDurable",
                      std::string(text) + " " + std::string(token));
    if (fn) return fn(text, token);
    storeGoal(text);
    return {};
  }

  // ---- projections
  std::vector<command::Command> Commands() override {
    return ability(&Abilities::commands, "Commands", "");
  }
  std::vector<std::string> ConfiguredMCPNames() override {
    return ability(&Abilities::configuredMCP, "ConfiguredMCPNames", "");
  }
  std::vector<std::string> DisconnectedMCPNames() override {
    return ability(&Abilities::disconnectedMCP, "DisconnectedMCPNames", "");
  }
  std::vector<skill::Skill> DisabledSkills() override {
    return ability(&Abilities::disabledSkills, "DisabledSkills", "");
  }
  std::vector<skill::Skill> Skills() override { return ability(&Abilities::skills, "Skills", ""); }
  std::vector<skill::Skill> SlashSkills() override {
    return ability(&Abilities::slashSkills, "SlashSkills", "");
  }
  std::shared_ptr<mcp::Host> Host() override { return ability(&Abilities::mcpHost, "Host", ""); }
  std::shared_ptr<const memory::Set> Memory() override {
    return ability(&Abilities::memory, "Memory", "");
  }
  std::vector<checkpoint::Meta> Checkpoints() override {
    return ability(&Abilities::checkpoints, "Checkpoints", "");
  }
  bool CheckpointHasBoundary(int64_t turn) override {
    auto fn =
        ability(&Abilities::checkpointHasBoundary, "CheckpointHasBoundary", std::to_string(turn));
    return fn ? fn(turn) : false;
  }
  std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) override {
    auto fn = ability(&Abilities::checkpointFileState, "CheckpointFileState", std::string(path));
    return fn ? fn(path) : std::nullopt;
  }
  std::vector<evidence::TodoItem> Todos() override {
    return ability(&Abilities::todos, "Todos", "");
  }

  // ---- turn and session operations
  bool TrySteer(std::string_view text) override {
    auto fn = ability(&Abilities::trySteer, "TrySteer", std::string(text));
    return fn ? fn(text) : true;
  }
  void Approve(std::string_view id, bool allow, bool session, bool persist) override {
    auto fn =
        ability(&Abilities::approve, "Approve",
                std::string(id) + " " + flag(allow) + " " + flag(session) + " " + flag(persist));
    if (fn) fn(id, allow, session, persist);
  }
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) override {
    std::string arg(id);
    for (const auto& a : answers) {
      arg += " " + a.QuestionID + "=";
      for (size_t i = 0; i < a.Selected.size(); ++i) arg += (i ? "," : "") + a.Selected[i];
    }
    auto fn = ability(&Abilities::answerQuestion, "AnswerQuestion", std::move(arg));
    if (fn) fn(id, std::move(answers));
  }
  void ReplayPendingPrompts() override {
    if (auto fn = ability(&Abilities::replayPendingPrompts, "ReplayPendingPrompts", "")) fn();
  }
  void RunShell(std::string_view command) override {
    if (auto fn = ability(&Abilities::runShell, "RunShell", std::string(command))) fn(command);
  }
  base::Error NewSession() override {
    auto fn = ability(&Abilities::newSession, "NewSession", "");
    return fn ? fn() : base::Error{};
  }
  base::Error ClearSession() override {
    auto fn = ability(&Abilities::clearSession, "ClearSession", "");
    return fn ? fn() : base::Error{};
  }
  base::Error Compact(const base::Context& ctx, std::string_view instructions) override {
    auto fn = ability(&Abilities::compact, "Compact", std::string(instructions));
    return fn ? fn(ctx, instructions) : base::Error{};
  }
  void SetPlanMode(bool on) override {
    std::lock_guard l(mu_);
    plan_mode_ = on;
    recordLocked("SetPlanMode", flag(on));
  }
  void SetToolApprovalMode(std::string_view mode) override {
    std::lock_guard l(mu_);
    tool_mode_ = std::string(mode);
    recordLocked("SetToolApprovalMode", std::string(mode));
  }
  std::pair<int64_t, int64_t> ContextSnapshot() override {
    return ability(&Abilities::contextSnapshot, "ContextSnapshot", "");
  }
  std::shared_ptr<const provider::Usage> LastUsage() override {
    return ability(&Abilities::lastUsage, "LastUsage", "");
  }
  std::pair<int64_t, int64_t> SessionCache() override {
    return ability(&Abilities::sessionCache, "SessionCache", "");
  }
  base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx) override {
    auto fn = ability(&Abilities::balance, "Balance", "");
    return fn ? fn(ctx) : base::Result<std::optional<billing::Balance>>(std::nullopt);
  }
  std::vector<jobs::View> Jobs() override { return ability(&Abilities::jobs, "Jobs", ""); }
  bool CancelJob(std::string_view id) override {
    auto fn = ability(&Abilities::cancelJob, "CancelJob", std::string(id));
    return fn ? fn(id) : false;
  }

 private:
  static std::string flag(bool b) { return b ? "1" : "0"; }
  template <class T>
  T ability(T Abilities::*slot, std::string_view op, std::string arg) {
    std::lock_guard l(mu_);
    recordLocked(op, std::move(arg));
    return abilities_.*slot;
  }
  void storeGoal(std::string_view text) {
    std::lock_guard l(mu_);
    abilities_.goal = std::string(text);
    abilities_.goalStatus = text.empty() ? "" : "active";
  }

  Abilities abilities_;
  std::optional<bool> plan_mode_;
  std::string tool_mode_;
};

// A line connection for a subscriber: `conn` writes into one end of a socket pair and the test
// reads the frames it sent from the other end. The connection is not served; notifications and
// requests it sends are written straight away.
class WirePair {
 public:
  WirePair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local_ = fds[0];
    peer_ = fds[1];
    conn = std::make_shared<rpcwire::Conn>(local_, local_, rpcwire::Options{.Name = "test"});
  }
  ~WirePair() {
    conn.reset();
    if (local_ >= 0) ::close(local_);
    if (peer_ >= 0) ::close(peer_);
  }
  WirePair(const WirePair&) = delete;
  WirePair& operator=(const WirePair&) = delete;

  // The next frame written on conn, without its line feed; none when nothing arrives within
  // the limit.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = peer_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(peer_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The params of the next frame, a "session/resync_required" notification; null (and a test
  // failure) otherwise.
  base::Json NextResync() {
    auto frame = ReadFrame();
    if (!frame) {
      ADD_FAILURE() << "no frame";
      return nullptr;
    }
    auto v = base::ParseJson(*frame);
    EXPECT_TRUE(v) << *frame;
    if (!v) return nullptr;
    EXPECT_EQ((*v)["method"], "session/resync_required") << *frame;
    return (*v)["params"];
  }

  std::shared_ptr<rpcwire::Conn> conn;

 private:
  int local_ = -1;
  int peer_ = -1;
  std::string buf_;
};

// A runtime server over a fresh workspace ("<tmp>/ws"), session folder and registry path, with a
// fake clock. Its controller builder makes FakeControllers bound to the session's sink, each with
// a transcript path of its own in the session folder; `build` replaces that builder's result.
class TestServer {
 public:
  // tweak may change the options before the server is made.
  explicit TestServer(const std::function<void(Options&)>& tweak = {});
  ~TestServer();

  testsupport::TempDir dir{"kestovan-wb-"};
  std::string workspace;
  std::string sessionDir;
  std::string registryPath;
  base::FakeClock clock;
  std::shared_ptr<Server> server;
  std::vector<std::string> logs() const;

  // When set, the server's builder answers it (the default makes a FakeController).
  void SetBuild(ControllerBuilder b);
  // The controllers the builder made, in order.
  std::vector<std::shared_ptr<FakeController>> built() const;

  // A live session registered as "session/create" does: new IDs, "New session", default modes,
  // the session's sink given to the controller, the transcript path ensured and its lease taken
  // (the test fails when it cannot be taken). ctrl null: a new FakeController.
  sessionPtr AddSession(std::shared_ptr<BareController> ctrl = nullptr);
  // A subscription of s registered as "session/subscribe" leaves it (inactive until activated),
  // or already active; generation gen, connection conn (may be null for an inactive one).
  subscriptionPtr AddSubscription(const sessionPtr& s, std::shared_ptr<rpcwire::Conn> conn,
                                  bool active, uint64_t gen = 1);
  // The session's target in this workspace.
  protocol::RuntimeTarget Target(const sessionPtr& s) const;
  // The session's controller as the fake it is (null for another kind).
  static std::shared_ptr<FakeController> Fake(const sessionPtr& s);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> logs_;
  ControllerBuilder build_;
  std::vector<std::shared_ptr<FakeController>> built_;
  int paths_ = 0;
  std::string nextPath();
};

// ---- TestServer

inline TestServer::TestServer(const std::function<void(Options&)>& tweak)
    : workspace(dir / "ws"),
      sessionDir(dir / "sessions"),
      registryPath(dir / "state/sessions.json") {
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(sessionDir);
  Options o;
  o.Workspace = workspace;
  o.Version = "1.2.3-test";
  o.SessionDir = sessionDir;
  o.RegistryPath = registryPath;
  o.Clock = &clock;
  o.Logger = [this](std::string_view line) {
    std::lock_guard l(mu_);
    logs_.emplace_back(line);
  };
  o.BuildController = [this](
                          const base::Context& ctx, std::string_view model,
                          const std::optional<std::string>& effort,
                          std::shared_ptr<event::Sink> sink) -> base::Result<SessionControllerPtr> {
    ControllerBuilder b;
    {
      std::lock_guard l(mu_);
      b = build_;
    }
    if (b) return b(ctx, model, effort, std::move(sink));
    auto c = std::make_shared<FakeController>(std::string(model));
    c->SetSink(std::move(sink));
    c->SetEnsurePath(nextPath());
    std::lock_guard l(mu_);
    built_.push_back(c);
    return SessionControllerPtr(c);
  };
  if (tweak) tweak(o);
  server = Server::New(std::move(o));
}

inline TestServer::~TestServer() {
  if (!server) return;
  std::vector<sessionPtr> live;
  {
    std::lock_guard l(server->mu);
    for (auto& [id, s] : server->sessions) live.push_back(s);
    server->sessions.clear();
    server->subs.clear();
  }
  for (auto& s : live) Server::closeRuntimeSession(s);
  // A background registry write may still hold the server once this fixture (its clock, its
  // logger) is gone: from here on such writes are skipped as after a shutdown, and one under way
  // is waited for.
  {
    std::lock_guard l(server->mu);
    server->shutdownState = Server::shutdownStage::sessionsClosed;
  }
  // Bounded: a test that left requestMu with a step that never runs is not made to hang here.
  if (server->requestMu.try_acquire_for(std::chrono::seconds(10))) server->requestMu.release();
  server.reset();
}

inline std::vector<std::string> TestServer::logs() const {
  std::lock_guard l(mu_);
  return logs_;
}

inline void TestServer::SetBuild(ControllerBuilder b) {
  std::lock_guard l(mu_);
  build_ = std::move(b);
}

inline std::vector<std::shared_ptr<FakeController>> TestServer::built() const {
  std::lock_guard l(mu_);
  return built_;
}

inline std::string TestServer::nextPath() {
  std::lock_guard l(mu_);
  return sessionDir + "/fake-" + std::to_string(++paths_) + ".jsonl";
}

inline sessionPtr TestServer::AddSession(std::shared_ptr<BareController> ctrl) {
  auto s = std::make_shared<session>();
  s->id = protocol::SessionID("session_" + randomHex(12));
  s->sink = std::make_shared<sessionSink>(server, s->id);
  if (!ctrl) {
    auto f = std::make_shared<FakeController>();
    f->SetEnsurePath(nextPath());
    ctrl = f;
  }
  ctrl->SetSink(s->sink);
  s->ctrl = ctrl;
  ctrl->EnsureSessionPath();
  auto err = s->rebindSessionLease(ctrl->SessionPath());
  EXPECT_FALSE(err) << err.Message();
  s->model = ctrl->ModelRef();
  s->effort = "default";
  s->collaboration = protocol::CollaborationMode("normal");
  s->tokenMode = protocol::TokenMode("full");
  s->toolApproval = protocol::ToolApprovalMode("ask");
  s->topicID = protocol::TopicID("topic_" + randomHex(8));
  s->title = "New session";
  s->runtimeEpoch = protocol::RuntimeEpoch("runtime_" + randomHex(12));
  s->createdAt = s->updatedAt = server->nowMillis();
  std::lock_guard l(server->mu);
  server->sessions[s->id] = s;
  return s;
}

inline subscriptionPtr TestServer::AddSubscription(const sessionPtr& s,
                                                   std::shared_ptr<rpcwire::Conn> conn, bool active,
                                                   uint64_t gen) {
  auto sub = std::make_shared<subscription>();
  sub->id = protocol::SubscriptionID("subscription_" + randomHex(10));
  sub->gen = gen;
  sub->conn = std::move(conn);
  sub->sessionID = s->id;
  sub->active = active;
  std::lock_guard l(server->mu);
  server->subs[sub->id] = sub;
  return sub;
}

inline protocol::RuntimeTarget TestServer::Target(const sessionPtr& s) const {
  return protocol::RuntimeTarget{protocol::WorkspaceID(server->workspaceID), s->id};
}

inline std::shared_ptr<FakeController> TestServer::Fake(const sessionPtr& s) {
  return std::dynamic_pointer_cast<FakeController>(s->ctrl);
}

// The Remote V1 code found in an error's chain, or "" for another error.
inline std::string codeOf(const base::Error& err) {
  auto* r = base::As<protocol::RemoteError>(err);
  return r ? std::string(r->Code) : std::string();
}

// The mutation envelope of a request on s: a fresh request id, the host epoch, the session's
// target and runtime epoch.
template <class P>
P mutation(TestServer& ts, const sessionPtr& s) {
  P p{};
  p.RequestID = protocol::RequestID("request_" + randomHex(4));
  p.ExpectedHostEpoch = protocol::HostEpoch(ts.server->hostEpoch);
  p.Target = ts.Target(s);
  p.ExpectedRuntimeEpoch = s->runtimeEpoch;
  return p;
}

}  // namespace kestovan::remote::workbench::runtime::testing
