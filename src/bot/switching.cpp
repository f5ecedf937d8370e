// The project and session switching commands: "/use" moves a chat to an indexed project,
// "/attach" binds it to a saved session transcript, "/sessions" lists the session index and
// "/search all" searches the indexed projects. A switch is a per-chat runtime override in memory;
// the chat's next message builds its session from it.
//
// Lock order: setSessionRuntimeOverride runs inside the SessionManager's runIfIdle (its lock held
// throughout), takes mu only to look at and update the maps, asks the controller whether it is
// busy without mu, and closes the replaced session after mu is released but before the manager
// admits another turn. The index builds and the search hold neither lock.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"

namespace kestovan::bot {

namespace {

constexpr std::string_view kBusyReply =
    "当前会话仍有正在运行、等待确认或后台执行的任务。请先完成或停止这些任务，再切换项目或 attach "
    "会话。";
constexpr base::Duration kSearchTimeout = std::chrono::seconds(8);
// How often the idle check is repeated when the chat's state changed while it was examined.
constexpr int kOverrideAttempts = 3;


bool sameWord(std::string_view word, std::string_view lower) { return botLowerWord(word) == lower; }

}  // namespace

std::string parseUseProjectSelector(std::string_view text) {
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.size() < 2 || !sameWord(words[0], "/use")) return "";
  if (words.size() >= 3 && sameWord(words[1], "project")) return botJoinWords(words, 2);
  return botJoinWords(words, 1);
}

std::string parseSessionsQuery(std::string_view text) {
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.size() < 2) return "";
  if (sameWord(words[1], "search")) return botJoinWords(words, 2);
  return botJoinWords(words, 1);
}

std::string parseAttachSessionSelector(std::string_view text) {
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.size() < 3 || !sameWord(words[0], "/attach") || !sameWord(words[1], "session")) {
    return "";
  }
  return botJoinWords(words, 2);
}

bool isDefaultBotSelector(std::string_view selector) {
  return botWordIn(botLowerWord(selector),
                   {"none", "reset", "global", "default", "inherit", "重置", "默认"});
}

bool BotGateway::setSessionRuntimeOverride(const std::string& key, sessionRuntimeOverride ov,
                                           bool set) {
  ov.sessionPath = canonicalBotPath(ov.sessionPath);
  ov.channel.WorkspaceRoot = canonicalBotPath(ov.channel.WorkspaceRoot);
  return sessions.runIfIdle(key, [&] {
    for (int attempt = 0; attempt < kOverrideAttempts; ++attempt) {
      std::shared_ptr<sessionState> st;
      {
        std::lock_guard lock(mu);
        if (auto it = controllers.find(key); it != controllers.end()) st = it->second;
      }
      // The controller is asked without mu.
      if (st && botSessionHasActiveWork(st)) return false;
      {
        std::lock_guard lock(mu);
        auto it = controllers.find(key);
        std::shared_ptr<sessionState> now = it == controllers.end() ? nullptr : it->second;
        // The chat's state changed while it was examined: look again.
        if (now != st) continue;
        if (it != controllers.end()) controllers.erase(it);
        if (set) {
          sessionOverrides[key] = ov;
        } else {
          sessionOverrides.erase(key);
        }
      }
      closeSessionState(st);
      return true;
    }
    return false;
  });
}

std::string BotGateway::handleUseProjectCommand(const std::string& key, std::string_view text) {
  const std::string selector = parseUseProjectSelector(text);
  if (selector.empty()) {
    return "用法: /use project <项目 id|名称|路径>，或 /use project default 恢复默认路由。";
  }
  if (isDefaultBotSelector(selector)) {
    if (!setSessionRuntimeOverride(key, {}, false)) return std::string(kBusyReply);
    return "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。";
  }
  const botSelection<botProjectEntry> sel = resolveBotProject(buildProjectIndex(), selector);
  if (!sel.selected) {
    if (sel.candidates.empty()) return "没有匹配的项目。可先用 /projects 查看当前索引。";
    return "匹配到多个项目，请使用项目 id：\n" + formatBotProjects(sel.candidates, "", kBotListLimit);
  }
  const botProjectEntry& project = *sel.selected;
  sessionRuntimeOverride ov;
  ov.channel.WorkspaceRoot = project.Root;
  ov.label = "project:" + project.ID;
  if (!setSessionRuntimeOverride(key, std::move(ov), true)) return std::string(kBusyReply);
  return fmt::format("已将当前远端会话切到项目 {} {}。\n下一条消息将在 {} 中运行。", project.ID,
                     project.Name, displayBotPath(project.Root));
}

std::string BotGateway::handleSessionsCommand(std::string_view text) {
  const std::string query = parseSessionsQuery(text);
  return formatBotSessions(buildSessionIndex(buildProjectIndex()), query, kBotListLimit);
}

std::string BotGateway::handleAttachSessionCommand(const std::string& key, std::string_view text) {
  const std::string selector = parseAttachSessionSelector(text);
  if (selector.empty()) return "用法: /attach session <会话 id|关键词|path:...>";
  const std::vector<botProjectEntry> projects = buildProjectIndex();
  const botSelection<botSessionEntry> sel =
      resolveBotSession(buildSessionIndex(projects), selector);
  if (!sel.selected) {
    if (sel.candidates.empty()) {
      return "没有匹配的会话。可先用 /sessions search <关键词> 查看当前索引。";
    }
    return "匹配到多个会话，请使用会话 id：\n" + formatBotSessions(sel.candidates, "", kBotListLimit);
  }
  const botSessionEntry& entry = *sel.selected;
  const std::string path = canonicalBotPath(entry.SessionPath);
  if (path.empty()) return "这个会话没有可恢复的 path: transcript，暂时不能 attach。";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return "会话文件不可用或已被移动：" + displayBotPath(path);
  }
  std::string workspace = canonicalBotPath(entry.WorkspaceRoot);
  if (workspace.empty()) {
    if (auto project = botProjectForPath(projects, path)) workspace = project->Root;
  }
  sessionRuntimeOverride ov;
  ov.channel.WorkspaceRoot = workspace;
  ov.sessionPath = path;
  ov.label = "session:" + entry.SessionID;
  if (!setSessionRuntimeOverride(key, std::move(ov), true)) return std::string(kBusyReply);
  const std::string project_name = botProjectName(workspace);
  return fmt::format("已 attach 到会话 {}（{}）。\n下一条消息会从 {} 继续。", entry.SessionID,
                     firstNonEmptyString({entry.ProjectName, project_name, "global"}),
                     displayBotPath(path));
}

std::string BotGateway::handleProjectSearchCommand(const base::Context& ctx,
                                                   std::string_view text) {
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.size() < 3 || !sameWord(words[1], "all")) return "用法: /search all <关键词>";
  const std::string query = botJoinWords(words, 2);
  auto [search_ctx, cancel] = base::WithTimeout(ctx, kSearchTimeout, *clock);
  auto hits = searchBotProjects(search_ctx, buildProjectIndex(), query, kBotListLimit);
  cancel();
  if (!hits) return "检索失败：" + hits.error().Message();
  return formatBotProjectSearchResults(*hits, kBotListLimit);
}

}  // namespace kestovan::bot
