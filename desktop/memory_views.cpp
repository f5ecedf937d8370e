// The memory page's operations: the view of a tab's memory and the changes made from it, each
// through the memory operations of the tab's controller, which serialise the changes, reload the
// memory set and tell the running session. The controller is looked up under mu (shared) only;
// every controller call and every read of the store folders runs without a desktop lock.
#include "desktop/memory_views.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "memory/memory.h"
#include "memory/overrides.h"
#include "memory/recall.h"
#include "memory/set.h"

namespace kestovan::desktop {

// ---- JSON ----

base::Json ToJson(const MemoryImport& v) {
  base::Json j = base::Json::object();
  j["path"] = v.Path;
  j["sourcePath"] = v.SourcePath;
  return j;
}

namespace {

// Turns a list into a JSON array, element by element and in order. It starts from an explicit
// array, so an empty list comes out as [] and not as a missing or null value. The ToJson call
// depends on T, so the overload is picked per element type, including overloads that are defined
// further down.
template <class T>
base::Json arrayOf(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Writes the keys that a live fact and an archived one have in common, into an object the caller
// has already made. Id, revision and the two times are left out when empty or zero, and so is an
// empty title; the other keys are written even when their text is empty, so a reader can count on
// them.
void putFactKeys(base::Json& j, const MemoryFact& v) {
  if (!v.ID.empty()) j["id"] = v.ID;
  if (v.Revision != 0) j["revision"] = v.Revision;
  if (!v.CreatedAt.empty()) j["createdAt"] = v.CreatedAt;
  if (!v.UpdatedAt.empty()) j["updatedAt"] = v.UpdatedAt;
  j["name"] = v.Name;
  if (!v.Title.empty()) j["title"] = v.Title;
  j["description"] = v.Description;
  j["type"] = v.Type;
  j["scope"] = v.Scope;
  j["body"] = v.Body;
  j["freshness"] = v.Freshness;
}

}  // namespace

base::Json ToJson(const MemoryDoc& v) {
  base::Json j = base::Json::object();
  j["path"] = v.Path;
  j["scope"] = v.Scope;
  if (!v.Directory.empty()) j["directory"] = v.Directory;
  j["body"] = v.Body;
  j["imports"] = arrayOf(v.Imports);
  j["depth"] = v.Depth;
  j["order"] = v.Order;
  j["precedence"] = v.Precedence;
  return j;
}

base::Json ToJson(const MemoryFact& v) {
  base::Json j = base::Json::object();
  putFactKeys(j, v);
  return j;
}

// MemoryArchive derives from MemoryFact, so it needs an overload of its own: without it, arrayOf
// would fall back on the one for facts and drop path and archivedAt without any compile error.
base::Json ToJson(const MemoryArchive& v) {
  base::Json j = base::Json::object();
  putFactKeys(j, v);
  j["path"] = v.Path;
  if (!v.ArchivedAt.empty()) j["archivedAt"] = v.ArchivedAt;
  return j;
}

base::Json ToJson(const MemoryScope& v) {
  base::Json j = base::Json::object();
  j["scope"] = v.Scope;
  j["path"] = v.Path;
  return j;
}

base::Json ToJson(const InstructionDiagnostic& v) {
  base::Json j = base::Json::object();
  j["code"] = v.Code;
  j["path"] = v.Path;
  if (!v.SourcePath.empty()) j["sourcePath"] = v.SourcePath;
  if (v.Line != 0) j["line"] = v.Line;
  j["message"] = v.Message;
  return j;
}

base::Json ToJson(const MemoryConflict& v) {
  base::Json j = base::Json::object();
  j["key"] = v.Key;
  j["projectId"] = v.ProjectID;
  j["projectName"] = v.ProjectName;
  j["globalId"] = v.GlobalID;
  j["globalName"] = v.GlobalName;
  j["resolution"] = v.Resolution;
  return j;
}

base::Json ToJson(const MemoryRecallHit& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["revision"] = v.Revision;
  j["name"] = v.Name;
  if (!v.Title.empty()) j["title"] = v.Title;
  j["type"] = v.Type;
  j["scope"] = v.Scope;
  j["score"] = v.Score;
  j["freshness"] = v.Freshness;
  j["reason"] = v.Reason;
  j["snippet"] = v.Snippet;
  return j;
}

base::Json ToJson(const MemoryRecallTrace& v) {
  base::Json j = base::Json::object();
  j["query"] = v.Query;
  j["hits"] = arrayOf(v.Hits);
  j["omitted"] = v.Omitted;
  j["charBudget"] = v.CharBudget;
  j["usedChars"] = v.UsedChars;
  if (!v.Suppressed.empty()) j["suppressed"] = v.Suppressed;
  return j;
}

// Every key but storeGlobalDir is written whatever the view holds, so a view returned early by
// memoryForCtrl still has its arrays, as [], and a lastRecall object.
base::Json ToJson(const MemoryView& v) {
  base::Json j = base::Json::object();
  j["docs"] = arrayOf(v.Docs);
  j["facts"] = arrayOf(v.Facts);
  j["archives"] = arrayOf(v.Archives);
  j["scopes"] = arrayOf(v.Scopes);
  j["instructionDiagnostics"] = arrayOf(v.InstructionDiagnostics);
  j["conflicts"] = arrayOf(v.Conflicts);
  j["lastRecall"] = ToJson(v.LastRecall);
  j["storeDir"] = v.StoreDir;
  if (!v.StoreGlobalDir.empty()) j["storeGlobalDir"] = v.StoreGlobalDir;
  j["available"] = v.Available;
  return j;
}

// Covers a bare list of facts, such as the one MemoryRevisions returns, which has no enclosing
// object.
base::Json ToJson(const std::vector<MemoryFact>& v) { return arrayOf(v); }

// ---- conversions ----

std::string formatMemoryTime(base::Time t) {
  // A default time means "not set". It becomes an empty string, which putFactKeys then leaves out
  // of the JSON.
  if (t == base::Time{}) return "";
  return base::FormatRfc3339(t);
}

// Picks the format of an archive time by where the time came from. If the file name itself yields
// exactly ArchivedAt, the result goes through FormatRfc3339, otherwise through FormatRfc3339Local.
// An unset time gives an empty string, so archivedAt is left out of the JSON.
std::string formatArchiveTime(const memory::ArchivedMemory& m) {
  if (m.ArchivedAt == base::Time{}) return "";
  // Fractions of a second are cut for display only: 12:00:05.900 is shown as 12:00:05. The
  // comparison with the name below uses the full ArchivedAt, so a time that differs from the name
  // by a fraction counts as not coming from it.
  const base::Time second = std::chrono::floor<std::chrono::seconds>(m.ArchivedAt);
  const std::string_view path = m.Path;
  const size_t slash = path.find_last_of('/');
  // The name parser gets the last path component only: "a/b/x.md" gives "x.md", and a path with no
  // slash is used whole.
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::optional<base::Time> named = memory::archiveTimeFromName(file);
      named && *named == m.ArchivedAt) {
    return base::FormatRfc3339(second);
  }
  return base::FormatRfc3339Local(second);
}

namespace {

// The view of a fact the caller no longer needs: its texts are moved, not copied.
MemoryFact factViewOf(memory::Memory&& m, base::Time now) {
  MemoryFact f;
  // Freshness has to be worked out first, while m is still whole; the moves below empty its
  // strings.
  f.Freshness = memory::FreshnessFor(m, now);
  f.ID = std::move(m.ID);
  f.Revision = m.Revision;
  f.CreatedAt = formatMemoryTime(m.CreatedAt);
  f.UpdatedAt = formatMemoryTime(m.UpdatedAt);
  f.Name = std::move(m.Name);
  f.Title = std::move(m.Title);
  f.Description = std::move(m.Description);
  f.Type = std::move(m.Type);
  f.Scope = std::move(m.Scope);
  f.Body = std::move(m.Body);
  return f;
}

}  // namespace

// Works on a copy, so the caller's memory stays intact. Use it where the source is const or still
// needed; factViewOf is for sources that can be given up.
MemoryFact memoryFactView(const memory::Memory& m, base::Time now) {
  return factViewOf(memory::Memory(m), now);
}

// Builds the whole page in one pass: documents and diagnostics from the loaded set, facts and
// archives from its store, the last recall from the controller. A null controller or a missing set
// gives a default view, and Available becomes true only after both checks have passed.
MemoryView memoryForCtrl(control::MemoryControl* ctrl, base::Time now) {
  MemoryView view;
  if (ctrl == nullptr) return view;
  // Holding the shared pointer keeps this set alive to the end of the function, even if a change
  // made meanwhile has the controller load a new one.
  const std::shared_ptr<const memory::Set> set = ctrl->Memory();
  if (!set) return view;
  view.StoreDir = set->Store.Dir;
  view.StoreGlobalDir = set->Store.GlobalDir;
  view.Available = true;

  view.Docs.reserve(set->Docs.size());
  for (const auto& d : set->Docs) {
    // Order and Precedence carry the same number: a document with Order 3 is sent with order 3 and
    // precedence 3. Change both together.
    MemoryDoc doc{.Path = d.Path,
                  .Scope = d.Scope,
                  .Directory = d.Directory,
                  .Body = d.Body,
                  .Imports = {},
                  .Depth = d.Depth,
                  .Order = d.Order,
                  .Precedence = d.Order};
    doc.Imports.reserve(d.Imports.size());
    for (const auto& imp : d.Imports) doc.Imports.push_back({imp.Path, imp.SourcePath});
    view.Docs.push_back(std::move(doc));
  }
  for (const auto& d : set->InstructionDiagnostics) {
    view.InstructionDiagnostics.push_back({d.Code, d.Path, d.SourcePath, d.Line, d.Message});
  }

  // The store is read once: the conflicts are found first, then the facts move into the view.
  std::vector<memory::Memory> facts = set->Store.ListAll();
  // Each conflict pairs a project fact with a global one, and all get the same resolution,
  // kProjectOverGlobal. Ids and names are copied here, so this loop must stay ahead of the one
  // that moves the facts away.
  for (const auto& o : memory::FindOverrides(facts)) {
    view.Conflicts.push_back({o.Key, o.Project.ID, o.Project.Name, o.Global.ID, o.Global.Name,
                              std::string(kProjectOverGlobal)});
  }
  view.Facts.reserve(facts.size());
  // After this loop the entries of facts are moved-from; nothing below may read them.
  for (auto& m : facts) view.Facts.push_back(factViewOf(std::move(m), now));

  // The recall comes from a separate call to the controller, not from the set, so nothing here
  // ties its hits to the facts listed above.
  const memory::RecallResult recall = ctrl->LastMemoryRecall();
  view.LastRecall.Query = recall.Query;
  view.LastRecall.Omitted = recall.Omitted;
  view.LastRecall.CharBudget = recall.CharBudget;
  view.LastRecall.UsedChars = recall.UsedChars;
  view.LastRecall.Suppressed = recall.Suppressed;
  // A hit carries the snippet and the reason but not the body of its memory.
  for (const auto& h : recall.Hits) {
    view.LastRecall.Hits.push_back({.ID = h.Memory.ID,
                                    .Revision = h.Memory.Revision,
                                    .Name = h.Memory.Name,
                                    .Title = h.Memory.Title,
                                    .Type = h.Memory.Type,
                                    .Scope = h.Memory.Scope,
                                    .Score = h.Score,
                                    .Freshness = h.Freshness,
                                    .Reason = h.Reason,
                                    .Snippet = h.Snippet});
  }

  for (const auto& a : set->Store.ListArchived()) {
    MemoryArchive archive;
    // Assigns only the MemoryFact part of the archive; Path and ArchivedAt are not touched by it
    // and are filled in next. The copying variant is used because a is const and is read again
    // below.
    static_cast<MemoryFact&>(archive) = memoryFactView(a, now);
    archive.Path = a.Path;
    archive.ArchivedAt = formatArchiveTime(a);
    view.Archives.push_back(std::move(archive));
  }

  // The order here is the order in the view. A scope whose DocPath is empty is skipped: if
  // "project" has none, the view lists just "user" and "local".
  for (std::string_view scope : {"user", "project", "local"}) {
    if (std::string path = set->DocPath(scope); !path.empty()) {
      view.Scopes.push_back({std::string(scope), std::move(path)});
    }
  }
  return view;
}

// ---- App: bound operations ----

namespace {

// The scope a quick note goes to: "user" and "local" exactly as written, anything else the
// project's.
std::string_view quickNoteScope(std::string_view scope) {
  // The match is case-sensitive, so "User", an empty string or an unknown word all end up as
  // "project"; no scope is refused.
  if (scope == "user" || scope == "local") return scope;
  return "project";
}

}  // namespace

// Passes an empty tab id on, leaving it to ctrlByTabID to decide which controller that means. The
// other operations without a tab id work the same way.
MemoryView App::Memory() { return MemoryForTab(""); }

MemoryView App::MemoryForTab(std::string_view tabID) {
  // Reading has no way to report an error, so a remote target gives an empty view here, while the
  // operations that change memory return remoteMemoryUnavailableErr.
  if (activeWorkbenchTargetIsRemote()) return {};
  // The local handle is kept until the call is over, because no desktop lock is held while the
  // controller is at work.
  const auto ctrl = ctrlByTabID(tabID);
  return memoryForCtrl(ctrl.get(), clock->Now());
}

base::Result<std::string> App::Remember(std::string_view scope, std::string_view text) {
  return RememberForTab("", scope, text);
}

// Adds a quick note through the controller and returns its result as it is. With no controller for
// the tab nothing is written, and the result is a success holding an empty string, so callers that
// need to know must look at the string.
base::Result<std::string> App::RememberForTab(std::string_view tabID, std::string_view scope,
                                              std::string_view text) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  const auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return std::string();
  return ctrl->QuickAdd(quickNoteScope(scope), text);
}

base::Error App::Forget(std::string_view reference) { return ForgetForTab("", reference); }

base::Error App::ForgetForTab(std::string_view tabID, std::string_view reference) {
  if (activeWorkbenchTargetIsRemote()) return remoteMemoryUnavailableErr;
  const auto ctrl = ctrlByTabID(tabID);
  // No controller means nothing to forget, and a default Error is returned instead of a failure.
  if (!ctrl) return {};
  return ctrl->ForgetMemory(reference);
}

base::Result<MemoryFact> App::RestoreArchivedMemory(std::string_view archivePath) {
  return RestoreArchivedMemoryForTab("", archivePath);
}

// Has the controller bring an archived memory back and returns the restored fact as a view. A
// failure is passed on unchanged; a missing controller gives a success with a default MemoryFact,
// recognisable by its empty ID.
base::Result<MemoryFact> App::RestoreArchivedMemoryForTab(std::string_view tabID,
                                                          std::string_view archivePath) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  const auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return MemoryFact{};
  auto restored = ctrl->RestoreArchivedMemory(archivePath);
  if (!restored) return base::Fail(restored.error());
  return memoryFactView(*restored, clock->Now());
}

std::vector<MemoryFact> App::MemoryRevisions(std::string_view reference) {
  return MemoryRevisionsForTab("", reference);
}

std::vector<MemoryFact> App::MemoryRevisionsForTab(std::string_view tabID,
                                                   std::string_view reference) {
  if (activeWorkbenchTargetIsRemote()) return {};
  const auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return {};
  // One instant serves the whole list, so the freshness of all revisions is measured against the
  // same moment.
  const base::Time now = clock->Now();
  std::vector<MemoryFact> out;
  for (const auto& m : ctrl->MemoryRevisions(reference)) out.push_back(memoryFactView(m, now));
  return out;
}

base::Result<MemoryFact> App::RestoreMemoryRevision(std::string_view reference, int64_t revision) {
  return RestoreMemoryRevisionForTab("", reference, revision);
}

// The revision number goes to the controller as given, and an error from there is returned to the
// caller. The view is built from the memory the controller hands back, not from the arguments.
base::Result<MemoryFact> App::RestoreMemoryRevisionForTab(std::string_view tabID,
                                                          std::string_view reference,
                                                          int64_t revision) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  const auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return MemoryFact{};
  auto restored = ctrl->RestoreMemory(reference, revision);
  if (!restored) return base::Fail(restored.error());
  // The clock is read after the restore, so freshness is judged as of the finished change.
  return memoryFactView(*restored, clock->Now());
}

base::Result<std::string> App::SaveDoc(std::string_view path, std::string_view content) {
  return SaveDocForTab("", path, content);
}

// Path and content are handed to the controller unchanged, and its result is returned as it is. As
// with the notes, a missing controller gives an empty string and no error.
base::Result<std::string> App::SaveDocForTab(std::string_view tabID, std::string_view path,
                                             std::string_view content) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  const auto ctrl = ctrlByTabID(tabID);
  if (!ctrl) return std::string();
  return ctrl->SaveDoc(path, content);
}

// Registers each operation under the name its caller uses, so renaming a string here breaks that
// caller while the C++ still compiles. The lambdas capture this, so the App must live as long as
// the bridge can call them. Arguments arrive as std::string references and are passed on as views,
// which are good only for the length of the call.
void App::bindMemoryViewOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("Memory", [this] { return Memory(); });
  bridge.Bind("MemoryForTab", [this](S tabID) { return MemoryForTab(tabID); });
  bridge.Bind("Remember", [this](S scope, S text) { return Remember(scope, text); });
  bridge.Bind("RememberForTab",
              [this](S tabID, S scope, S text) { return RememberForTab(tabID, scope, text); });
  bridge.Bind("Forget", [this](S reference) { return Forget(reference); });
  bridge.Bind("ForgetForTab",
              [this](S tabID, S reference) { return ForgetForTab(tabID, reference); });
  bridge.Bind("RestoreArchivedMemory", [this](S path) { return RestoreArchivedMemory(path); });
  bridge.Bind("RestoreArchivedMemoryForTab",
              [this](S tabID, S path) { return RestoreArchivedMemoryForTab(tabID, path); });
  bridge.Bind("MemoryRevisions", [this](S reference) { return MemoryRevisions(reference); });
  bridge.Bind("MemoryRevisionsForTab",
              [this](S tabID, S reference) { return MemoryRevisionsForTab(tabID, reference); });
  bridge.Bind("RestoreMemoryRevision", [this](S reference, int64_t revision) {
    return RestoreMemoryRevision(reference, revision);
  });
  bridge.Bind("RestoreMemoryRevisionForTab", [this](S tabID, S reference, int64_t revision) {
    return RestoreMemoryRevisionForTab(tabID, reference, revision);
  });
  bridge.Bind("SaveDoc", [this](S path, S content) { return SaveDoc(path, content); });
  bridge.Bind("SaveDocForTab",
              [this](S tabID, S path, S content) { return SaveDocForTab(tabID, path, content); });
}

}  // namespace kestovan::desktop
