// Temporary stand-ins, weak so that the real definitions replace them: the tab file, tab ids and
// normalisers, the bridge, the shell support, the single-instance release and the asset
// middlewares are built alongside this code. Each does the least its callers need.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/shell_support.h"
#include "desktop/single_instance.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tabs_file.h"
#include "desktop/workspace.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"

// Supplies weak, minimal definitions behind the desktop App's calls for tab persistence, tab ids,
// the bridge, shell support and asset handling. Tab state makes a round trip: saveTabsLocked
// writes the open tabs and the active id as JSON, loadTabsFile reads them back, and
// singleSurfaceTabsFile can cut the list to one entry. Bridge keeps operations by name, and
// Dispatch runs one after checking its argument count. Much of the rest returns its input, an
// empty value or nothing. The App methods ending in Locked use tabs without locking, so their
// caller must already hold the lock that guards it.
#define KESTOVAN_PLACEHOLDER __attribute__((weak))

namespace kestovan::desktop {

// ---- tabs ----

namespace {

std::string tabsFilePath() {
  return (std::filesystem::path(paths::KestovanHomeDir()) / "desktop-tabs.json").string();
}

// A missing key and a value of another type both read as empty text, so one damaged field does not
// cost the whole file.
std::string jsonText(const base::Json& j, std::string_view key) {
  const base::Json* v = base::jsondecode::Field(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// An unreadable file, text that does not parse and a top level that is not an object all give no
// tabs and an empty active id, so a first start needs no special case. Ids come back as stored;
// restoredTabIDLocked is what makes them unique.
KESTOVAN_PLACEHOLDER std::pair<std::vector<desktopTabEntry>, std::string> loadTabsFile() {
  auto text = fileutil::encoding::ReadFileUTF8(tabsFilePath());
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return {};
  std::vector<desktopTabEntry> entries;
  if (const base::Json* tabs = base::jsondecode::Field(*j, "tabs"); tabs && tabs->is_array()) {
    for (const auto& t : *tabs) {
      desktopTabEntry e;
      e.ID = jsonText(t, "id");
      e.Scope = jsonText(t, "scope");
      e.WorkspaceRoot = jsonText(t, "workspaceRoot");
      e.TopicID = jsonText(t, "topicId");
      e.SessionPath = jsonText(t, "sessionPath");
      const base::Json* ro = base::jsondecode::Field(t, "readOnly");
      e.ReadOnly = ro && ro->is_boolean() && ro->get<bool>();
      e.Model = jsonText(t, "model");
      // Assigned only when a string is present; otherwise Effort keeps the default from
      // desktopTabEntry.
      if (const base::Json* eff = base::jsondecode::Field(t, "effort"); eff && eff->is_string()) {
        e.Effort = eff->get<std::string>();
      }
      e.TokenMode = jsonText(t, "tokenMode");
      e.Mode = jsonText(t, "mode");
      e.Goal = jsonText(t, "goal");
      e.ToolApprovalMode = jsonText(t, "toolApprovalMode");
      entries.push_back(std::move(e));
    }
  }
  return {std::move(entries), jsonText(*j, "activeTab")};
}

// Keeps the entry whose id equals the trimmed activeID, or else the first. For entries a, b, c an
// active id of " b " gives {b} and "b", while an unknown id gives {a} and "a". Lists of zero or
// one entry pass through untouched, with whatever active id came in.
KESTOVAN_PLACEHOLDER std::pair<std::vector<desktopTabEntry>, std::string> singleSurfaceTabsFile(
    std::vector<desktopTabEntry> entries, std::string activeID) {
  if (entries.size() < 2) return {std::move(entries), std::move(activeID)};
  std::string active(base::TrimSpace(activeID));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const desktopTabEntry& e) {
    // Without the empty check, a blank active id would match an entry whose own id was missing
    // from the file.
    return !active.empty() && e.ID == active;
  });
  desktopTabEntry chosen = it != entries.end() ? *it : entries.front();
  std::string id = chosen.ID;
  return {{std::move(chosen)}, std::move(id)};
}

// Takes tabOrder without repeats and without ids that have no tab, then appends the tabs it lacks.
// The flag tells whether the result differs from tabOrder: order x, y, y with tabs x and z gives
// x, z and true.
KESTOVAN_PLACEHOLDER std::pair<std::vector<std::string>, bool> App::orderedTabIDsSnapshotLocked()
    const {
  std::vector<std::string> ids;
  std::set<std::string> kept;
  for (const auto& id : tabOrder) {
    if (tabs.contains(id) && kept.insert(id).second) ids.push_back(id);
  }
  bool extra = false;
  for (const auto& [id, tab] : tabs) {
    if (!kept.contains(id)) {
      ids.push_back(id);
      extra = true;
    }
  }
  // Size alone is not enough: order a, b with tabs a and c gives a, c, which is the same length,
  // and only extra shows the change.
  return {ids, extra || ids.size() != tabOrder.size()};
}

KESTOVAN_PLACEHOLDER void App::saveTabsLocked() {
  auto [ids, changed] = orderedTabIDsSnapshotLocked();
  // The repaired order is kept in memory too, so memory and file agree.
  if (changed) tabOrder = ids;
  base::Json list = base::Json::array();
  for (const auto& id : ids) {
    // The lookup cannot miss, since each id in the snapshot was found in tabs under the same lock.
    const auto& tab = tabs.at(id);
    base::Json e = base::Json::object();
    e["id"] = tab->ID;
    e["scope"] = tab->Scope;
    e["workspaceRoot"] = tab->WorkspaceRoot;
    e["topicId"] = tab->TopicID;
    if (!tab->SessionPath.empty()) e["sessionPath"] = tab->SessionPath;
    // An empty mode and "normal" are both left out, and both read back as empty text.
    if (!tab->mode.empty() && tab->mode != "normal") e["mode"] = tab->mode;
    list.push_back(std::move(e));
  }
  base::Json file = base::Json::object();
  // No tabs are stored as null rather than an empty array; loadTabsFile accepts either.
  file["tabs"] = list.empty() ? base::Json() : list;
  file["activeTab"] = activeTabID;
  // Taken inside the caller's lock, so code that holds tabsSaveMu must not wait for that outer
  // lock.
  std::lock_guard lock(tabsSaveMu);
  ++tabsSaveVersion;
  (void)fileutil::AtomicWriteFile(base::Background(), tabsFilePath(), base::IndentJson(file), 0644);
}

// A saved id survives when it is not blank and not yet in tabs. Of two saved entries with the same
// id, the second gets a new one, provided the first is already in tabs.
KESTOVAN_PLACEHOLDER std::string App::restoredTabIDLocked(std::string_view savedID) {
  std::string id(base::TrimSpace(savedID));
  while (id.empty() || tabs.contains(id)) id = newTabID();
  return id;
}

// Matches exactly, without trimming or case folding, so "Plan" becomes "normal". Both spellings of
// the combined mode give "plan-yolo", which leaves callers one value to compare.
KESTOVAN_PLACEHOLDER std::string normalizeTabMode(std::string_view mode) {
  if (mode == "plan" || mode == "yolo" || mode == "plan-yolo") return std::string(mode);
  if (mode == "yolo-plan") return "plan-yolo";
  return "normal";
}

// Trims and lowercases first, unlike normalizeTabMode, so " Full " gives "yolo". Empty or unknown
// text falls back to "ask".
KESTOVAN_PLACEHOLDER std::string normalizeToolApprovalMode(std::string_view mode) {
  std::string m = base::LowerTrimmed(mode);
  if (m == "auto") return m;
  if (m == "full" || m == "yolo" || m == "bypass" || m == "full-access") return "yolo";
  return "ask";
}

KESTOVAN_PLACEHOLDER std::string newTabID() {
  auto hex = base::RandomHex(16);
  return "tab_" + (hex ? *hex : std::string(32, '0'));
}

KESTOVAN_PLACEHOLDER std::string globalTabWorkspaceRoot() {
  return (std::filesystem::path(paths::userSupportDir()) / "global-workspace").string();
}

KESTOVAN_PLACEHOLDER std::string runningTabSessionGoal(std::string_view, std::string_view goal) {
  return std::string(base::TrimSpace(goal));
}

KESTOVAN_PLACEHOLDER void ensureWorkspace() {}

// Calling this twice is harmless, as resetting an empty lease does nothing.
KESTOVAN_PLACEHOLDER void WorkspaceTab::releaseSessionLease() {
  std::lock_guard lock(sessionLeaseMu);
  sessionLease.reset();
}

// ---- bridge ----

struct Bridge::State {
  // Ordered by name, which is why Names returns a sorted list.
  std::map<std::string, Operation> ops;
  std::string origin;
};

KESTOVAN_PLACEHOLDER Bridge::Bridge(int) : state_(std::make_unique<State>()) {}
KESTOVAN_PLACEHOLDER Bridge::~Bridge() = default;
KESTOVAN_PLACEHOLDER void Bridge::Add(Operation op) {
  // Copied first because op is moved from in the statement that uses the name as key. Adding a
  // name again replaces the earlier operation.
  std::string name = op.name;
  state_->ops[name] = std::move(op);
}
KESTOVAN_PLACEHOLDER std::vector<std::string> Bridge::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, op] : state_->ops) names.push_back(name);
  return names;
}
KESTOVAN_PLACEHOLDER void Bridge::SetAllowedOrigin(std::string origin) {
  state_->origin = std::move(origin);
}
KESTOVAN_PLACEHOLDER base::Result<std::string> Bridge::Dispatch(std::string_view,
                                                                std::string_view message) {
  auto j = base::ParseJson(message);
  if (!j || !j->is_object() || !j->contains("op")) {
    return base::Fail(base::NewError("bridge: malformed call"));
  }
  auto it = state_->ops.find((*j)["op"].get<std::string>());
  if (it == state_->ops.end()) return base::Fail(base::NewError("bridge: unknown operation"));
  // A call without "args" counts as one with zero arguments, so it passes the check below for
  // operations that take none.
  base::Json args = j->contains("args") ? (*j)["args"] : base::Json::array();
  if (args.size() != it->second.args.size()) {
    return base::Fail(base::NewError("bridge: wrong number of arguments"));
  }
  return it->second.run(args);
}
KESTOVAN_PLACEHOLDER void Bridge::DispatchAsync(
    std::string origin, std::string message, std::function<void(base::Result<std::string>)> done) {
  // Runs on the calling thread, and done has been called by the time this returns; the caller must
  // not hold a lock that the operation or done takes.
  done(Dispatch(origin, message));
}
KESTOVAN_PLACEHOLDER void Bridge::Close() {}

// ---- shell support ----

namespace {

// Discards every level, and Fatal returns normally instead of ending the process.
class consoleLogger final : public ShellLogger {
 public:
  void Print(std::string_view) override {}
  void Trace(std::string_view) override {}
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
  void Fatal(std::string_view) override {}
};

}  // namespace

KESTOVAN_PLACEHOLDER std::shared_ptr<ShellLogger> NewConsoleShellLogger() {
  return std::make_shared<consoleLogger>();
}
KESTOVAN_PLACEHOLDER bool windowsWebview2GPUDisabled() { return false; }
KESTOVAN_PLACEHOLDER WebviewGpuPolicy linuxWebviewGpuPolicy(std::string_view) {
  return WebviewGpuPolicy::Never;
}
KESTOVAN_PLACEHOLDER std::optional<SingleInstanceLock> singleInstanceLock(
    const std::shared_ptr<App>&) {
  return std::nullopt;
}
KESTOVAN_PLACEHOLDER std::shared_ptr<ShellLogger> newCrashCaptureLogger(
    std::shared_ptr<ShellLogger> delegate, std::shared_ptr<App>) {
  return delegate;
}
KESTOVAN_PLACEHOLDER void ReleaseHeldSingleInstance() {}

// ---- asset middlewares ----

KESTOVAN_PLACEHOLDER AssetHandler App::jsProfilingMiddleware(AssetHandler next) { return next; }
// Handing next back takes this step out of the chain: requests go straight to the following
// handler.
KESTOVAN_PLACEHOLDER AssetHandler App::remoteMarkdownImageMiddleware(AssetHandler next) {
  return next;
}
KESTOVAN_PLACEHOLDER AssetHandler App::workspaceMediaMiddleware(AssetHandler next) { return next; }
KESTOVAN_PLACEHOLDER AssetHandler App::themeAssetMiddleware(AssetHandler next) { return next; }
// The result is null here, so callers must test it before use.
KESTOVAN_PLACEHOLDER std::shared_ptr<mediaTokenStore> App::ensureMediaTokenStore() {
  return nullptr;
}

}  // namespace kestovan::desktop
