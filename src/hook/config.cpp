#include "hook/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kestovan::hook {

// ---- Events
// --------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 13> kEvents = {
    EventPreToolUse,       EventPostToolUse, EventPostToolUseFailure, EventPermissionRequest,
    EventUserPromptSubmit, EventStop,        EventStopFailure,        EventPostLLMCall,
    EventSessionStart,     EventSessionEnd,  EventSubagentStop,       EventNotification,
    EventPreCompact};

}  // namespace

const std::vector<std::string_view>& Events() {
  static const std::vector<std::string_view> events(kEvents.begin(), kEvents.end());
  return events;
}

bool validEvent(std::string_view name) {
  return std::find(kEvents.begin(), kEvents.end(), name) != kEvents.end();
}

bool IsKnownEvent(std::string_view name) { return validEvent(name); }

bool UsesToolMatcher(std::string_view event) {
  return event == EventPreToolUse || event == EventPostToolUse ||
         event == EventPostToolUseFailure || event == EventPermissionRequest;
}

// ---- Matching
// ------------------------------------------------------------------------------------

namespace {

struct ClaudeName {
  std::string_view tool;
  std::string_view name;
};

constexpr std::array<ClaudeName, 23> kClaudeNames = {{
    {"bash", "Bash"},
    {"read_file", "Read"},
    {"write_file", "Write"},
    {"edit_file", "Edit"},
    {"multi_edit", "MultiEdit"},
    {"glob", "Glob"},
    {"grep", "Grep"},
    {"web_fetch", "WebFetch"},
    {"ask", "AskUserQuestion"},
    {"run_skill", "Skill"},
    {"read_only_skill", "Skill"},
    {"todo_write", "TodoWrite"},
    {"notebook_edit", "NotebookEdit"},
    {"bash_output", "TaskOutput"},
    {"wait", "TaskOutput"},
    {"kill_shell", "TaskStop"},
    {"task", "Agent"},
    {"read_only_task", "Agent"},
    {"parallel_tasks", "Agent"},
    {"explore", "Agent"},
    {"research", "Agent"},
    {"review", "Agent"},
    {"security_review", "Agent"},
}};

const std::unordered_map<std::string_view, std::string_view>& claudeNameTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>();
    for (const ClaudeName& c : kClaudeNames) {
      t->emplace(c.tool, c.name);
    }
    return t;
  }();
  return *table;
}

const std::unordered_map<std::string_view, std::vector<std::string>>& claudeAliasTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::vector<std::string>>();
    for (std::string_view tool : {"task", "read_only_task", "parallel_tasks", "explore", "research",
                                  "review", "security_review"}) {
      t->emplace(tool, std::vector<std::string>{"Agent", "Task"});
    }
    for (std::string_view tool : {"bash_output", "wait"}) {
      t->emplace(tool, std::vector<std::string>{"TaskOutput", "BashOutput"});
    }
    t->emplace("kill_shell", std::vector<std::string>{"TaskStop", "KillShell"});
    return t;
  }();
  return *table;
}

// Compiled matchers by matcher text; null for one that does not compile. Matchers come from a
// handful of settings files, so the cache stays small; it is emptied should it ever grow large.
class MatcherCache {
 public:
  std::shared_ptr<const re2::RE2> Get(const std::string& matcher) {
    std::lock_guard lock(mu_);
    if (auto it = compiled_.find(matcher); it != compiled_.end()) return it->second;
    if (compiled_.size() >= kMaxEntries) compiled_.clear();
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>("^(?:" + matcher + ")$", opts);
    std::shared_ptr<const re2::RE2> entry = re->ok() ? re : nullptr;
    compiled_.emplace(matcher, entry);
    return entry;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

MatcherCache& matcherCache() {
  static auto* cache = new MatcherCache();
  return *cache;
}

}  // namespace

std::string claudeFacingToolName(std::string_view tool) {
  const auto& table = claudeNameTable();
  if (auto it = table.find(tool); it != table.end()) return std::string(it->second);
  return std::string(tool);
}

std::vector<std::string> claudeMatchNames(std::string_view tool) {
  const auto& aliases = claudeAliasTable();
  if (auto it = aliases.find(tool); it != aliases.end()) return it->second;
  return {claudeFacingToolName(tool)};
}

bool MatchesTool(std::string_view tool, const ResolvedHook& hook) {
  if (!UsesToolMatcher(hook.event)) return true;
  if (hook.Match.empty() || hook.Match == "*") return true;
  const std::shared_ptr<const re2::RE2> re = matcherCache().Get(hook.Match);
  if (re == nullptr) return false;
  if (hook.PayloadFormat == "claude") {
    for (const std::string& name : claudeMatchNames(tool)) {
      if (re2::RE2::FullMatch(name, *re)) return true;
    }
    return false;
  }
  return re2::RE2::FullMatch(re2::StringPiece(tool.data(), tool.size()), *re);
}

}  // namespace kestovan::hook
