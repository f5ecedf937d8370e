// Checkpoints, rewinds, forks and summaries of a tab's conversation from the history view. The
// checkpoint store, the rewind and the summaries are the controller's; this side picks the tab's
// controller (or the connected remote workbench), refuses changes in read-only channel tabs and,
// for a fork, opens the new tab on a new topic.
#include "desktop/checkpoints.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/release.h"
#include "checkpoint/checkpoint.h"
#include "control/accessors.h"
#include "control/session_api.h"
#include "control/submit.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_list_cache.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/topic_files.h"
#include "desktop/topic_index.h"
#include "remote/protocol/records_events.h"
#include "session/meta.h"
#include "session/savelock.h"

namespace kestovan::desktop {

namespace {

// The limit for one request made through workbenchRequest.
constexpr auto kWorkbenchRequestTimeout = std::chrono::seconds(30);
// Covers the whole search through the remote history in ToolResultForTab, not each page of it.
constexpr auto kRemoteToolResultTimeout = std::chrono::seconds(15);
constexpr int64_t kRemoteToolResultPageTurns = 200;

// Gives milliseconds since 1970, rounded down: 1.2345 seconds after the epoch is 1234. A text that
// can't be parsed gives 0, so 0 can also mean "time unknown".
int64_t checkpointTimeMillis(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Any scope other than the two named ones, the empty one included, means both. remoteRewindScope
// follows the same rule for the remote side, so a new scope has to be added to both.
control::RewindScope rewindScopeOf(std::string_view scope) {
  if (scope == "code") return control::RewindScope::kCode;
  if (scope == "conversation") return control::RewindScope::kConversation;
  return control::RewindScope::kBoth;
}

// Returns the argument itself or a literal, so the result lives no longer than the caller's text;
// the caller copies it into a string before sending.
std::string_view remoteRewindScope(std::string_view scope) {
  if (scope == "code" || scope == "conversation") return scope;
  return "both";
}

// The remote side names checkpoints by text: index 3 becomes "checkpoint_3".
std::string remoteCheckpointID(int64_t index) { return fmt::format("checkpoint_{}", index); }

}  // namespace

// ---- the entries ----

base::Json ToJson(const CheckpointMeta& m) {
  base::Json j = base::Json::object();
  j["turn"] = m.Turn;
  j["prompt"] = m.Prompt;
  // Set to an array first, so a checkpoint without files is written as [] and not left out.
  j["files"] = base::Json::array();
  for (const auto& f : m.Files) j["files"].push_back(f);
  j["fileCount"] = m.FileCount;
  // Written only when true; a missing key means that the files listed are all there are.
  if (m.FilesTruncated) j["filesTruncated"] = true;
  j["turnFileCount"] = m.TurnFileCount;
  j["time"] = m.Time;
  j["canCode"] = m.CanCode;
  j["canConversation"] = m.CanConversation;
  return j;
}

base::Json ToJson(const std::vector<CheckpointMeta>& list) {
  base::Json j = base::Json::array();
  for (const auto& m : list) j.push_back(ToJson(m));
  return j;
}

// Keeps the smallest paths, up to the limit, in a list that has to come in sorted and without
// duplicates, and leaves it that way. With limit 2, adding "b" to [a, c] gives [a, b], while
// adding "d" changes nothing.
std::vector<std::string> insertCheckpointFilePreview(std::vector<std::string> list,
                                                     std::string_view path, int limit) {
  // Also makes the conversion of limit to an unsigned size below valid, as a negative value would
  // become a huge one.
  if (limit <= 0 || path.empty()) return list;
  // The first entry not smaller than the path: either the path itself, which is then a duplicate,
  // or the place where it belongs.
  auto at = std::lower_bound(list.begin(), list.end(), path,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (at != list.end() && *at == path) return list;
  const auto cap = static_cast<size_t>(limit);
  if (list.size() < cap) {
    list.insert(at, std::string(path));
    return list;
  }
  // Full: a path after every kept entry stays out; any other pushes the largest out.
  if (static_cast<size_t>(at - list.begin()) >= cap) return list;
  list.insert(at, std::string(path));
  // The insertion made the list one longer than allowed, and as it is sorted, the entry cut off is
  // the largest.
  list.resize(cap);
  return list;
}

// Works in two passes and expects the checkpoints from oldest to newest. The first copies each
// turn's own data; the second walks back from the newest and adds up the files. For turns 1 {a}, 2
// {} and 3 {b} the file counts become 2, 1 and 1, and turn 2 can still rewind code because turn 3
// changed a file.
std::vector<CheckpointMeta> checkpointMetas(const std::vector<checkpoint::Meta>& checkpoints,
                                            const std::function<bool(int64_t)>& hasBoundary) {
  std::vector<CheckpointMeta> out;
  out.reserve(checkpoints.size());
  for (const auto& c : checkpoints) {
    // Files holds only the turn's own paths for now; the second pass reads them and then replaces
    // them. TurnFileCount keeps their number. Without a boundary check, no turn offers a
    // conversation rewind.
    out.push_back({.Turn = c.Turn,
                   .Prompt = c.Prompt,
                   .Files = c.Paths,
                   .TurnFileCount = static_cast<int64_t>(c.Paths.size()),
                   .Time = checkpointTimeMillis(c.Time),
                   .CanConversation = hasBoundary ? hasBoundary(c.Turn) : false});
  }
  // A code rewind to a turn restores its own files and those of every later turn.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> preview;
  bool hasFiles = false;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    for (const auto& p : it->Files) {
      // A file changed in several turns counts once, at the latest of them, since seen carries
      // over from turn to turn.
      if (!seen.insert(p).second) continue;
      preview = insertCheckpointFilePreview(std::move(preview), p, kCheckpointFilePreviewLimit);
    }
    // Once a turn with files has been met, each earlier turn can rewind code too. Turns after the
    // last change keep false.
    if (!it->Files.empty()) hasFiles = true;
    it->CanCode = hasFiles;
    it->FileCount = static_cast<int64_t>(seen.size());
    // Has to come after the loop and the check above, which still need the turn's own paths.
    it->Files = preview;
    // seen holds every path while the preview stops at its limit, so a larger count means that
    // some were left out.
    it->FilesTruncated = it->FileCount > static_cast<int64_t>(it->Files.size());
  }
  return out;
}

// The remote views already carry their counts and flags, so they are taken over without the
// backward pass used for local checkpoints. TurnFileCount is set to 0 here and says nothing about
// the turn's own files; a missing prompt becomes an empty one.
std::vector<CheckpointMeta> checkpointMetasFromRemote(
    const std::vector<remote::protocol::CheckpointView>& views) {
  std::vector<CheckpointMeta> out;
  out.reserve(views.size());
  for (const auto& v : views) {
    out.push_back({.Turn = v.DisplayTurn,
                   .Prompt = v.Prompt.value_or(""),
                   .Files = v.Files,
                   .FileCount = v.FileCount,
                   .FilesTruncated = v.FilesTruncated,
                   .TurnFileCount = 0,
                   .Time = v.CreatedAtMs,
                   .CanCode = v.CanCode,
                   .CanConversation = v.CanConversation});
  }
  return out;
}

// ---- the remote workbench ----

base::Result<base::Json> App::workbenchRequest(std::string_view method, const base::Json& params) {
  remoteWorkbenchSeam& seam = workbenchSeam();
  // Without a connected workbench the call fails at once, before a context or a timer is set up.
  if (!seam.active().ok) return base::Fail(errWorkbenchTargetLocal());
  // The request ends at the time limit or when the tasks context does, whichever comes first. The
  // limit runs on the app's own clock.
  auto [ctx, cancel] = base::WithTimeout(tasksContext(), kWorkbenchRequestTimeout, *clock);
  auto result = seam.request(ctx, method, params);
  cancel();
  return result;
}

namespace {

// A change sent to the remote workbench; its snapshot is fetched again only when it succeeded.
base::Error sendRemoteChange(App& app, const activeRemoteWorkbenchView& remote,
                             std::string_view method, const base::Json& params) {
  auto result = app.workbenchRequest(method, params);
  if (!result) return result.error();
  // Generation and tab come from the view read before the request, so the refresh names the
  // workbench the change was sent to, even if another has been connected since.
  app.workbenchRefreshSnapshot(remote.generation, remote.remoteTabID);
  return {};
}

// The tool call's arguments and output in one remote history page; none when nothing matched.
std::optional<control::ToolResultData> toolResultInPage(const remote::protocol::HistoryPage& page,
                                                        std::string_view callID) {
  control::ToolResultData data;
  bool matched = false;
  // The arguments sit in the message that makes the call and the output in the one that answers
  // it, so the loop goes on after the first match. Either half is enough for a result, the other
  // then stays empty; if an ID occurs twice, the later one wins.
  for (const auto& m : page.Messages) {
    for (const auto& call : m.ToolCalls) {
      if (call.ID != callID) continue;
      data.Args = call.Arguments.value_or("");
      matched = true;
    }
    if (m.ToolCallID == callID) {
      data.Output = m.Content.value_or("");
      matched = true;
    }
  }
  if (!matched) return std::nullopt;
  return data;
}

}  // namespace

// ---- bound operations ----

std::vector<CheckpointMeta> App::Checkpoints() { return CheckpointsForTab(""); }

std::vector<CheckpointMeta> App::CheckpointsForTab(std::string_view tabID) {
  // While a remote workbench is connected, the tab ID is not used: the list comes from the
  // snapshot already held, without a new request.
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    return checkpointMetasFromRemote(remote.snapshot->Checkpoints);
  }
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Held just for the lookup. The copied pointer keeps the controller alive for the calls that
    // follow without mu.
    std::shared_lock lock(mu);
    if (auto tab = tabByIDLocked(tabID)) ctrl = tab->Ctrl;
  }
  if (!ctrl) return {};
  // The check captures ctrl by reference, which holds because checkpointMetas calls it before
  // returning and doesn't keep it.
  return checkpointMetas(ctrl->Checkpoints(),
                         [&](int64_t turn) { return ctrl->CheckpointHasBoundary(turn); });
}

// For a remote workbench, walks the history back page by page until a page holds the call;
// otherwise asks the tab's controller. No value means that it was not found, that there is no
// controller or that a page could not be fetched.
std::optional<control::ToolResultData> App::ToolResultForTab(std::string_view tabID,
                                                             std::string_view callID) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    // Created once, outside the loop, so all pages share a single time limit and a long history
    // can't stretch the wait.
    auto [ctx, cancel] = base::WithTimeout(tasksContext(), kRemoteToolResultTimeout, *clock);
    std::optional<control::ToolResultData> found;
    int64_t before = 0;
    for (;;) {
      auto page = remote.client->HistoryBefore(ctx, before, kRemoteToolResultPageTurns);
      if (!page) break;
      // The assignment is intended: it stores the page's result and leaves the loop when there is
      // one.
      if ((found = toolResultInPage(*page, callID))) break;
      // Older pages only while the history has them and the cursor still moves back.
      if (!page->HasOlder || page->StartTurn <= 0) break;
      // A page that starts no earlier than the cursor would be fetched again and again: with the
      // cursor at 250, a page starting at 250 ends the search, one starting at 50 goes on. The
      // first round has the cursor at 0 and skips this test.
      if (before > 0 && page->StartTurn >= before) break;
      before = page->StartTurn;
    }
    cancel();
    return found;
  }
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (auto tab = tabByIDLocked(tabID)) ctrl = tab->Ctrl;
  }
  if (!ctrl) return std::nullopt;
  return ctrl->ToolResult(callID);
}

base::Error App::Rewind(int64_t index, std::string_view scope) {
  return RewindForTab("", index, scope);
}

// The order of the checks matters: a connected remote workbench takes the change whatever tab is
// named, then a read-only tab is refused even when it has no controller, and only then does a
// missing controller end the call.
base::Error App::RewindForTab(std::string_view tabID, int64_t index, std::string_view scope) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    return sendRemoteChange(*this, remote, "session/rewind",
                            {{"checkpointId", remoteCheckpointID(index)},
                             {"scope", std::string(remoteRewindScope(scope))}});
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return readOnlyChannelErr();
  // An empty error counts as success, so a tab without a controller yet reports no failure
  // although nothing was rewound.
  if (!ctrl) return {};
  return ctrl->Rewind(index, rewindScopeOf(scope));
}

base::Error App::SummarizeFrom(int64_t index) { return SummarizeFromForTab("", index); }
base::Error App::SummarizeUpTo(int64_t index) { return SummarizeUpToForTab("", index); }

// Follows the same checks as RewindForTab. The remote message differs from that of
// SummarizeUpToForTab only in its direction.
base::Error App::SummarizeFromForTab(std::string_view tabID, int64_t index) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    return sendRemoteChange(*this, remote, "session/summarize",
                            {{"checkpointId", remoteCheckpointID(index)}, {"direction", "from"}});
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return readOnlyChannelErr();
  if (!ctrl) return {};
  // Runs under the boot context and no time limit is added here, unlike the remote request with
  // its 30 seconds.
  return ctrl->SummarizeFrom(bootContext(), index);
}

base::Error App::SummarizeUpToForTab(std::string_view tabID, int64_t index) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    return sendRemoteChange(*this, remote, "session/summarize",
                            {{"checkpointId", remoteCheckpointID(index)}, {"direction", "up_to"}});
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (tabIsReadOnly(tab)) return readOnlyChannelErr();
  if (!ctrl) return {};
  return ctrl->SummarizeUpTo(bootContext(), index);
}

base::Result<TabMeta> App::Fork(int64_t index) { return ForkForTab("", index); }

namespace {

// What a fork copies from its source tab, read under one hold of mu.
struct forkSource {
  // The value "global" matters to ForkForTab, which then stores the topic title under an empty
  // root.
  std::string scope;
  std::string root;
  std::string topicTitle;
  std::string model;
  // Optional, so that an effort never set on the source stays unset on the fork.
  std::optional<std::string> effort;
  std::string mode;
  std::string toolApprovalMode;
  // This map and the order below are moved into the new tab at the end, so they are empty or
  // unspecified afterwards.
  std::map<std::string, ServerView> disabledMCP;
  std::vector<std::string> mcpOrder;
};

// Files the forked session under its new topic, marking it updated.
base::Error pinForkedSessionMeta(std::string_view path, const forkSource& src,
                                 std::string_view topicID, std::string_view title) {
  // Taken before the metadata is read and held until it is saved, so another writer using the same
  // lock can't have its change overwritten in between.
  base::Releaser unlock = session::LockSessionMetaPath(path);
  auto meta = session::EnsureBranchMeta(path);
  if (!meta) return meta.error();
  // Only these four fields are changed; whatever else the loaded record holds is saved back as it
  // was.
  meta->Scope = src.scope;
  meta->WorkspaceRoot = src.root;
  meta->TopicID = std::string(topicID);
  meta->TopicTitle = std::string(title);
  return session::SaveBranchMeta(path, *meta);
}

}  // namespace

// Runs in three stages: copy the source tab's settings under mu, write the forked session and its
// topic without it, then register the new tab under mu again. As the lock is free in between, the
// source tab is checked anew at each hold.
base::Result<TabMeta> App::ForkForTab(std::string_view tabID, int64_t index) {
  if (activeRemoteWorkbench().ok) {
    return base::Fail(base::NewError(
        "CAPABILITY_UNAVAILABLE: Remote fork needs per-tab Remote session projection"));
  }
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  // Gives an empty TabMeta and no error, as do the later checks for a vanished tab, so the caller
  // has to look for a record without an ID.
  if (!tab || !ctrl) return TabMeta{};
  if (tabIsReadOnly(tab)) return base::Fail(readOnlyChannelErr());
  if (base::Error err = ensureTabControllerWorkspace(tab)) return base::Fail(err);

  forkSource src;
  {
    std::shared_lock lock(mu);
    // The workspace check may have rebuilt the controller: fork from the one the tab has now.
    if (!tabRegisteredLocked(tab) || !tab->Ctrl) return TabMeta{};
    ctrl = tab->Ctrl;
    src.scope = tab->Scope;
    src.root = tab->WorkspaceRoot;
    src.topicTitle = tab->TopicTitle;
    src.model = tab->model;
    src.effort = tab->effort;
    src.mode = currentTabMode(tab.get());
    src.toolApprovalMode = currentTabToolApprovalMode(tab.get());
    src.disabledMCP = tab->disabledMCP;
    src.mcpOrder = tab->mcpOrder;
  }

  // Done without mu, so other tabs are not held up while the session is written.
  auto forked = ctrl->ForkSession(index, "");
  if (!forked) return base::Fail(forked.error());
  const std::string path = *forked;

  // From here a failure leaves the written session (and the topic title) in place.
  const std::string topicID = newTopicID();
  const std::string title = forkTopicTitle(src.topicTitle);
  // For the scope "global" the title goes under an empty root; otherwise it goes under the
  // workspace's own, for example "/work/app".
  const std::string titleRoot = src.scope == "global" ? std::string() : src.root;
  if (base::Error err = setTopicTitleWithSource(titleRoot, topicID, title, "manual")) {
    return base::Fail(err);
  }
  if (base::Error err = pinForkedSessionMeta(path, src, topicID, title)) return base::Fail(err);
  // Follows the metadata: dropped any earlier, the index could be rebuilt without the new topic
  // and then stay that way.
  invalidateTopicSessionIndexForPath(path);

  std::shared_ptr<WorkspaceTab> fork;
  TabMeta meta;
  {
    // Exclusive this time, because the tab map, the order and the active tab all change.
    std::unique_lock lock(mu);
    // The source may have been closed, or its workspace removed, while the fork was written.
    if (!tabRegisteredLocked(tab)) return TabMeta{};
    // The ID is chosen under the same hold that adds the tab, so no other tab can take it in
    // between.
    fork = std::make_shared<WorkspaceTab>(newUniqueTabIDLocked());
    fork->Scope = src.scope;
    fork->WorkspaceRoot = src.root;
    fork->TopicID = topicID;
    fork->TopicTitle = title;
    fork->topicTitleSource = "manual";
    fork->SessionPath = canonicalTabSessionPath(path);
    fork->model = src.model;
    fork->effort = src.effort;
    fork->mode = src.mode;
    fork->toolApprovalMode = src.toolApprovalMode;
    fork->disabledMCP = std::move(src.disabledMCP);
    fork->mcpOrder = std::move(src.mcpOrder);
    fork->sink = std::make_shared<tabEventSink>(fork->ID, this, shellContext());
    // The map and the order have to name the same tabs, so both are changed before the lock is
    // released, and the save that follows sees them together.
    tabs[fork->ID] = fork;
    tabOrder.push_back(fork->ID);
    // The fork comes to the front only if its source is still the active tab; a user who moved to
    // another tab meanwhile stays there.
    if (activeTabID == tab->ID) activeTabID = fork->ID;
    saveTabsLocked();
    // Read after the active tab is settled, so the flag passed here matches the state just saved.
    meta = tabMeta(fork, activeTabID == fork->ID);
  }

  emitProjectTreeChangedForSessionDirs({sessionListCacheDirForPath(path)});
  // The fork is a new session of the folder, with prompts of its own.
  invalidatePromptHistoryCache();
  // Started once the tab is registered and mu is released. The record returned below therefore
  // doesn't wait for the controller, which may still be building.
  startTabControllerBuild(fork);
  enrichTabMeta(meta);
  return meta;
}

// Makes each operation callable by name, in one form without a tab and one "ForTab", except
// ToolResultForTab, which has only the latter. The handlers capture this, so the app has to
// outlive their use.
void App::bindCheckpointOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("Checkpoints", [this] { return ToJson(Checkpoints()); });
  bridge.Bind("CheckpointsForTab", [this](S tabID) { return ToJson(CheckpointsForTab(tabID)); });
  bridge.Bind("ToolResultForTab", [this](S tabID, S callID) {
    auto r = ToolResultForTab(tabID, callID);
    // No result is sent as null, which lets the page tell it from a call whose arguments and
    // output are empty.
    return r ? control::ToJson(*r) : base::Json(nullptr);
  });
  bridge.Bind("Rewind", [this](int64_t index, S scope) { return Rewind(index, scope); });
  bridge.Bind("RewindForTab", [this](S tabID, int64_t index, S scope) {
    return RewindForTab(tabID, index, scope);
  });
  bridge.Bind("Fork", [this](int64_t index) { return Fork(index); });
  bridge.Bind("ForkForTab", [this](S tabID, int64_t index) { return ForkForTab(tabID, index); });
  bridge.Bind("SummarizeFrom", [this](int64_t index) { return SummarizeFrom(index); });
  bridge.Bind("SummarizeFromForTab",
              [this](S tabID, int64_t index) { return SummarizeFromForTab(tabID, index); });
  bridge.Bind("SummarizeUpTo", [this](int64_t index) { return SummarizeUpTo(index); });
  bridge.Bind("SummarizeUpToForTab",
              [this](S tabID, int64_t index) { return SummarizeUpToForTab(tabID, index); });
}

}  // namespace kestovan::desktop
