/*
 * Shows and saves the hooks of one settings file and records the trust grant for a project's
 * files. Viewing turns file bytes into a map of hooks by event and then into flat records. Saving
 * goes the other way and merges the map into the file's current text, under the file's lock,
 * before an atomic replace. Both start by normalising the scope, which picks the file. A project
 * view also carries a token of file digests, which the trust call takes back so that the grant
 * covers what was shown. The bindings at the end offer these operations to the page.
 */
#include "desktop/hooks_settings_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/load_workspace.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "hook/normalize.h"
#include "paths/paths.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;

namespace {

// The longest a save waits for the lock; after that it returns the lock's error with the file
// untouched.
constexpr std::chrono::seconds kHooksFileLockTimeout{5};

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::vector<std::string> eventNames() {
  std::vector<std::string> out;
  for (std::string_view e : hook::Events()) out.emplace_back(e);
  return out;
}

// The key a saved hook is matched to an old one by.
using hookKey = std::tuple<std::string, std::string, std::string>;  // event, command, match
// Old and saved hooks go through the same trimming and command normalising, so stray spaces in the
// stored file do not prevent a match. A hook whose event, command or match was edited gets another
// key and counts as new.
hookKey keyOf(const std::string& event, const hook::HookConfig& h) {
  return {event, hook::NormalizeCommand(base::TrimUnicodeSpace(h.Command)), trimmed(h.Match)};
}

// A saved hook takes "contextFile" and "env" from the first unclaimed old hook of its event with
// the same command and matcher: the page does not show them, so a save must not drop them.
void carryHiddenFields(const HookSettingsMap& old, HookSettingsMap& hooks) {
  // The queues hold pointers into old, which must not change while they are in use. They keep file
  // order: with two old hooks of one key, the first saved hook of that key gets the fields of the
  // first, the second those of the second, and a third finds an empty queue.
  std::map<hookKey, std::deque<const hook::HookConfig*>> pool;
  for (const auto& [event, list] : old) {
    for (const hook::HookConfig& h : list) pool[keyOf(event, h)].push_back(&h);
  }
  for (auto& [event, list] : hooks) {
    for (hook::HookConfig& h : list) {
      auto it = pool.find(keyOf(event, h));
      // A new hook or a surplus duplicate keeps the fields it came with.
      if (it == pool.end() || it->second.empty()) continue;
      h.ContextFile = it->second.front()->ContextFile;
      h.Env = it->second.front()->Env;
      it->second.pop_front();
    }
  }
}

base::Json hookJson(const hook::HookConfig& h) {
  // The order of these assignments is the key order in the stored file, so a new member belongs at
  // its place in that order.
  base::Json o = base::Json::object();
  if (!h.Match.empty()) o["match"] = h.Match;
  o["command"] = h.Command;
  if (!h.ContextFile.empty()) o["contextFile"] = h.ContextFile;
  if (!h.Description.empty()) o["description"] = h.Description;
  if (h.Timeout != 0) o["timeout"] = h.Timeout;
  if (!h.Cwd.empty()) o["cwd"] = h.Cwd;
  if (!h.Env.empty()) {
    base::Json env = base::Json::object();
    for (const auto& [k, v] : h.Env) env[k] = v;  // std::map: sorted
    o["env"] = std::move(env);
  }
  return o;
}

// The file a write of path touches: links followed; for a project file they must stay inside
// its folder, as the hook loader reads it (a link out of a repository is never written through).
base::Result<std::string> resolvedHooksFile(const std::string& path, bool project) {
  if (project) return config::resolveConfigAccessPath(path, false);
  auto abs = paths::Abs(path);
  if (!abs) return abs;
  return paths::EvalSymlinksAllowMissing(*abs);
}

// Runs write(resolved file) under the file's edit lock (the configuration edit lock registry,
// so no lock file lands in a repository).
base::Error withHooksFileLock(const std::string& path, bool project,
                              const std::function<base::Error(const std::string&)>& write) {
  // The path is resolved before the lock's path is derived from it, so two names that lead to the
  // same file share one lock. The write gets the resolved path as well, and so touches the file
  // that the lock stands for.
  auto target = resolvedHooksFile(path, project);
  if (!target) return target.error();
  auto lock_path = config::configFileEditLockPathResolved(*target);
  if (!lock_path) return lock_path.error();
  // held stays in scope until write has returned, so the read, the merge and the replace form one
  // step for other savers that take this lock.
  auto held = config::acquireConfigEditLockPathWithTimeout(base::Background(), *lock_path,
                                                           kHooksFileLockTimeout);
  if (!held) return held.error();
  return write(*target);
}

// The "hooks" of a settings file's bytes.
base::Result<HookSettingsMap> decodeHooks(std::string_view bytes) {
  auto settings = hook::decodeSettings(fileutil::encoding::DecodeToUTF8(bytes));
  if (!settings) return base::Fail(settings.error());
  return std::move(settings->Hooks);
}

// Reads the file, replaces its hooks and stores it atomically; `done` (may be null) receives the
// bytes read (none: the file was missing) and the bytes stored.
base::Error rewriteHooksFile(const std::string& target, bool project, const HookSettingsMap& hooks,
                             trust::ProjectFileWrite* done) {
  std::string existing;
  // Called with the lock held, so the merge starts from what the file holds now and not from what
  // the page was shown earlier.
  auto read = readHooksFileBytes(target, project);
  if (read) {
    // The text must be decoded before the next line moves the raw bytes away. done gets the raw
    // bytes rather than the UTF-8 text, as digests are taken over the bytes of the file.
    existing = fileutil::encoding::DecodeToUTF8(*read);
    if (done != nullptr) done->read = std::move(*read);
  } else if (base::ErrnoOf(read.error()) != ENOENT) {
    // Unreadable is not empty: starting afresh would drop the file's other settings.
    return read.error();
  }
  auto bytes = encodeHooksSettingsFile(existing, hooks);
  if (!bytes) return bytes.error();
  if (base::Error err = fileutil::AtomicWriteFile(base::Background(), target, *bytes, 0644)) {
    return err;
  }
  // Reached only after the replace succeeded, so a failed write leaves this member unset.
  if (done != nullptr) done->written = std::move(*bytes);
  return {};
}

}  // namespace

// ---- records ----

base::Json ToJson(const HookConfigView& v) {
  base::Json o = base::Json::object();
  o["event"] = v.Event;
  if (!v.Match.empty()) o["match"] = v.Match;
  o["command"] = v.Command;
  if (!v.Description.empty()) o["description"] = v.Description;
  if (v.Timeout != 0) o["timeout"] = v.Timeout;
  if (!v.Cwd.empty()) o["cwd"] = v.Cwd;
  if (v.HasEnv) o["hasEnv"] = true;
  if (v.HasContextFile) o["hasContextFile"] = true;
  return o;
}

base::Result<HookConfigView> HookConfigViewFromJson(const base::Json& j) {
  HookConfigView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "HookConfigView", "object"));
  // All six decodes run, in the order written, before FirstError picks the first failure; with a
  // bad event and a bad timeout the event's error is returned.
  if (base::Error err = base::FirstError({
          jd::DecodeString(jd::Field(j, "event"), v.Event, "HookConfigView.event"),
          jd::DecodeString(jd::Field(j, "match"), v.Match, "HookConfigView.match"),
          jd::DecodeString(jd::Field(j, "command"), v.Command, "HookConfigView.command"),
          jd::DecodeString(jd::Field(j, "description"), v.Description,
                           "HookConfigView.description"),
          jd::DecodeInt(jd::Field(j, "timeout"), v.Timeout, "HookConfigView.timeout"),
          jd::DecodeString(jd::Field(j, "cwd"), v.Cwd, "HookConfigView.cwd"),
      })) {
    return base::Fail(err);
  }
  return v;
}

base::Result<std::vector<HookConfigView>> HookConfigViewsFromJson(const base::Json& j) {
  std::vector<HookConfigView> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail(jd::TypeError(j, "hooks", "[]HookConfigView"));
  for (const base::Json& item : j) {
    auto v = HookConfigViewFromJson(item);
    // One bad record refuses the whole list, so a save cannot store just a part of what the page
    // sent.
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

base::Json ToJson(const HooksSettingsView& v) {
  // Starting from Json::array() makes an empty list come out as [] where a default Json would be
  // null.
  base::Json hooks = base::Json::array();
  for (const HookConfigView& h : v.Hooks) hooks.push_back(ToJson(h));
  base::Json events = base::Json::array();
  for (const std::string& e : v.Events) events.push_back(e);
  base::Json o = base::Json::object();
  o["scope"] = v.Scope;
  o["path"] = v.Path;
  o["projectRoot"] = v.ProjectRoot;
  o["trusted"] = v.Trusted;
  o["hooks"] = std::move(hooks);
  o["events"] = std::move(events);
  base::Json needs = base::Json::array();
  for (const std::string& k : v.NeedsTrust) needs.push_back(k);
  o["needsTrust"] = std::move(needs);
  if (!v.TrustToken.empty()) o["trustToken"] = v.TrustToken;
  return o;
}

// ---- files ----

hooksScope normalizeHooksScope(std::string_view scope, std::string_view root) {
  // Any scope other than "project" selects the global file: " Project " gives the project scope,
  // while "projects" or a blank gives the global one.
  if (base::ToLowerASCII(base::TrimUnicodeSpace(scope)) != "project") {
    return {std::string(hook::ScopeGlobal), hook::GlobalSettingsPath(""), ""};
  }
  const std::string r = trimmed(root);
  // The empty path means that there is no file to work on. Callers have to test for it:
  // HooksSettings returns a view without hooks, and the project save returns an error.
  if (r.empty()) return {std::string(hook::ScopeProject), "", ""};
  return {std::string(hook::ScopeProject), hook::ProjectSettingsPath(r), r};
}

base::Result<HookSettingsMap> readHooksSettingsFile(const std::string& path) {
  auto bytes = fileutil::ReadRegularFile(path);
  if (!bytes) return base::Fail(bytes.error());
  return decodeHooks(*bytes);
}

base::Result<std::string> readHooksFileBytes(const std::string& path, bool project) {
  if (!project) return fileutil::ReadRegularFile(path);
  // A project save passes a path that is already resolved, and it is resolved again here, so
  // viewing and saving read under the same link rule.
  auto access = config::resolveConfigAccessPath(path, false);
  if (!access) return base::Fail(access.error());
  return config::readProjectFile(*access);
}

// Joins the two digests with one colon, the config digest first. hooksTrustDigests relies on that
// order and on there being no other colon.
std::string hooksTrustToken(const trust::Digests& digests) {
  return digests.config + ":" + digests.hook_settings;
}

std::optional<trust::Digests> hooksTrustDigests(std::string_view token) {
  const size_t colon = token.find(':');
  // Exactly one colon is accepted, with text on both sides: "ab:cd" gives "ab" and "cd", while
  // "ab", "ab:cd:ef" and "ab:" give none. This checks the form only; whether the digests still fit
  // the files is for TrustExpected to decide.
  if (colon == std::string_view::npos || token.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  trust::Digests out{std::string(token.substr(0, colon)), std::string(token.substr(colon + 1))};
  if (out.config.empty() || out.hook_settings.empty()) return std::nullopt;
  return out;
}

base::Result<std::string> encodeHooksSettingsFile(std::string_view existing,
                                                  const HookSettingsMap& hooks) {
  base::Json doc = base::Json::object();
  HookSettingsMap old;
  // A file of white space only holds nothing yet (an editor's new file): it is not refused.
  if (!base::TrimSpace(existing).empty()) {
    auto parsed = base::ParseJsonKeepNumbers(existing);
    if (!parsed) return base::Fail(parsed.error());
    if (!parsed->is_object()) {
      return base::Fail(jd::TypeError(*parsed, "hooks settings", "object"));
    }
    doc = std::move(*parsed);
    // Valid JSON whose hooks do not decode does not stop the save: old then stays empty and there
    // are no hidden fields to carry over.
    if (auto decoded = hook::decodeSettings(existing)) old = std::move(decoded->Hooks);
  }
  HookSettingsMap saved;
  // Works on a copy, as hooks is const and the carried fields are filled in afterwards. Events
  // with an empty list are skipped, so removing the last hook of an event also removes the event's
  // key from the file.
  for (const auto& [event, list] : hooks) {
    if (!list.empty()) saved[event] = list;
  }
  carryHiddenFields(old, saved);

  // Readers take the last "hooks" member in any letter case: one is left, the saved one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    if (!jd::KeyMatches(k, "hooks")) keys.push_back(k);
  }
  // Added exactly once and before the sort, so it takes its alphabetical place: a file with
  // "model", "Hooks" and "env" is stored as "env", "hooks", "model".
  keys.emplace_back("hooks");
  std::sort(keys.begin(), keys.end());
  base::Json hooks_json = base::Json::object();
  for (const auto& [event, list] : saved) {  // std::map: sorted
    base::Json entries = base::Json::array();
    for (const hook::HookConfig& h : list) entries.push_back(hookJson(h));
    hooks_json[event] = std::move(entries);
  }
  base::Json out = base::Json::object();
  for (const std::string& k : keys) {
    // Apart from "hooks", each k was collected from doc, so doc[k] finds a member and does not
    // insert one.
    out[k] = k == "hooks" ? hooks_json : doc[k];
  }
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return base::WriteJson(out, opts);
}

base::Error writeHooksSettingsFile(const std::string& path, const HookSettingsMap& hooks) {
  if (base::TrimUnicodeSpace(path).empty()) return base::NewError("empty hooks settings path");
  // Passes false for project, so links are followed wherever they lead. Project files are saved
  // through SaveHooksSettingsForRoot instead, which adds the folder rule for links and the
  // handling of trust.
  return withHooksFileLock(
      path, false,
      [&](const std::string& target) { return rewriteHooksFile(target, false, hooks, nullptr); });
}

base::Result<HookSettingsMap> hooksFromViews(const std::vector<HookConfigView>& hooks) {
  HookSettingsMap out;
  for (const HookConfigView& v : hooks) {
    const std::string event = trimmed(v.Event);
    // Checked before the command, so a row with an unknown event fails the whole save even if its
    // command is blank.
    if (!hook::IsKnownEvent(event)) {
      return base::Fail(base::NewError(fmt::format("unknown hook event {}", base::Quote(v.Event))));
    }
    const std::string command = trimmed(v.Command);
    // If this drops every row, the map is empty and the save stores an empty "hooks" object.
    if (command.empty()) continue;
    hook::HookConfig h;
    h.Match = trimmed(v.Match);
    h.Command = hook::NormalizeCommand(command);
    h.Description = trimmed(v.Description);
    h.Timeout = v.Timeout;
    h.Cwd = trimmed(v.Cwd);
    // Rows keep the page's order within their event. Env and ContextFile are still unset here;
    // encodeHooksSettingsFile fills them from the old file.
    out[event].push_back(std::move(h));
  }
  return out;
}

std::vector<HookConfigView> hookViewsFromSettings(const HookSettingsMap& hooks) {
  std::vector<HookConfigView> out;
  // Loops over the event table and not over the map, which would give the events sorted by name.
  for (std::string_view event : hook::Events()) {
    auto it = hooks.find(std::string(event));
    if (it == hooks.end()) continue;
    for (const hook::HookConfig& h : it->second) {
      if (base::TrimUnicodeSpace(h.Command).empty()) continue;
      out.push_back({.Event = std::string(event),
                     .Match = h.Match,
                     .Command = h.Command,
                     .Description = h.Description,
                     .Timeout = h.Timeout,
                     .Cwd = h.Cwd,
                     .HasEnv = !h.Env.empty(),
                     .HasContextFile = !h.ContextFile.empty()});
    }
  }
  return out;
}

// ---- hooks settings ----

std::string App::activeHookProjectRoot() const {
  // The lock covers finding the active tab and reading its fields. The root is returned as a copy,
  // so callers do their file work after the lock is released.
  std::shared_lock lock(mu);
  std::shared_ptr<WorkspaceTab> tab = activeTabLocked();
  if (!tab || tab->Scope != "project") return "";
  return trimmed(tab->WorkspaceRoot);
}

HooksSettingsView App::HooksSettings(std::string_view scope) {
  const hooksScope s = normalizeHooksScope(scope, activeHookProjectRoot());
  const bool project = s.scope == hook::ScopeProject;
  HooksSettingsView view;
  view.Scope = s.scope;
  view.Path = s.path;
  view.ProjectRoot = s.root;
  // The global file needs no grant. A project without a root counts as untrusted, and
  // trust::Trusted is not asked about an empty root.
  view.Trusted = !project || (!s.root.empty() && trust::Trusted(s.root));
  view.Events = eventNames();
  if (s.path.empty()) return view;
  if (!project) {
    // A file that cannot be read or decoded leaves the list empty and does not fail the view.
    if (auto hooks = readHooksSettingsFile(s.path)) view.Hooks = hookViewsFromSettings(*hooks);
    return view;
  }
  // The project file is read where the hook loader reads it: a link out of the workspace shows
  // nothing, as it runs nothing. The digests taken before and after the read bracket it, so the
  // token stands for exactly the files this view was made of.
  auto before = trust::CurrentDigests(s.root);
  auto bytes = readHooksFileBytes(s.path, true);
  if (bytes) {
    if (auto hooks = decodeHooks(*bytes)) view.Hooks = hookViewsFromSettings(*hooks);
  }
  // Loaded between the two digests, so a change to the project's files during this step also shows
  // in the comparison below. If the load fails, NeedsTrust stays empty.
  if (auto cfg = config::LoadForRootReadOnly(s.root)) {
    view.NeedsTrust = trust::WhatNeedsTrust(s.root, *cfg);
  }
  auto after = trust::CurrentDigests(s.root);
  // What the digest of the hooks file has to be if it describes the bytes read above: their
  // SHA-256, or the marker for an absent file when the read found none.
  const std::string shown = bytes                                      ? base::Sha256Hex(*bytes)
                            : base::ErrnoOf(bytes.error()) == ENOENT ? std::string(trust::kAbsent)
                                                                       : std::string();
  // Equal digests before and after are not enough. If the file held A, then B while it was read,
  // then A again, both digests say A although the view shows B; comparing with the hash of the
  // bytes read withholds the token in that case.
  if (before && after && *before == *after && before->hook_settings == shown) {
    view.TrustToken = hooksTrustToken(*before);
  }
  return view;
}

base::Error App::SaveHooksSettings(std::string_view scope,
                                   const std::vector<HookConfigView>& hooks) {
  // The project is that of the tab active at the time of this call; SaveHooksSettingsForRoot lets
  // the caller name the root instead.
  return SaveHooksSettingsForRoot(scope, activeHookProjectRoot(), hooks);
}

base::Error App::SaveHooksSettingsForRoot(std::string_view scope, std::string_view root,
                                          const std::vector<HookConfigView>& hooks) {
  const hooksScope s = normalizeHooksScope(scope, root);
  // The records are checked before any lock is taken or file opened, so an unknown event leaves
  // the disk untouched.
  auto map = hooksFromViews(hooks);
  if (!map) return map.error();
  if (s.scope != hook::ScopeProject) return writeHooksSettingsFile(s.path, *map);
  if (s.path.empty()) return base::NewError("no active project workspace");
  // The desktop's own edit of a trusted project's file keeps the trust (the user wrote it), as
  // long as the file it rewrote was the trusted one.
  return withHooksFileLock(s.path, true, [&](const std::string& target) {
    // The file lock is taken first and the trust step runs inside it. rewriteHooksFile fills done
    // with the bytes it read and the bytes it stored, so the trust step can judge the very file
    // that was replaced.
    return trust::WriteKeepingTrustExact(
        base::Background(), s.root, trust::ProjectFile::kHookSettings,
        [&](trust::ProjectFileWrite& done) { return rewriteHooksFile(target, true, *map, &done); });
  });
}

base::Error App::TrustProjectHooks(std::string_view token) {
  return TrustProjectHooksForRoot(activeHookProjectRoot(), token);
}

base::Error App::TrustProjectHooksForRoot(std::string_view root, std::string_view token) {
  const std::string r = trimmed(root);
  if (r.empty()) return base::NewError("no active project workspace");
  // The grant "/hooks trust" records, of the files the user saw and nothing else.
  const std::optional<trust::Digests> reviewed = hooksTrustDigests(token);
  // A token that does not parse is handled like changed files: no grant is attempted.
  base::Error err = reviewed ? trust::TrustExpected(base::Background(), r, *reviewed)
                             : trust::ErrProjectFilesChanged;
  // Has to come before the general case. The page then gets this error unprefixed, whether the
  // token was malformed or the files had changed, while other failures are prefixed with "hooks
  // trust: ".
  if (base::Is(err, trust::ErrProjectFilesChanged)) return trust::ErrProjectFilesChanged;
  if (err) return base::Errorf("hooks trust: {}", err);
  return {};
}

void App::bindHooksSettingsOperations(Bridge& bridge) {
  // The callbacks capture this, so the App must outlive any call the bridge can still make.
  bridge.Bind("HooksSettings", [this](const std::string& scope) { return HooksSettings(scope); });
  bridge.Bind("SaveHooksSettings",
              [this](const std::string& scope, const base::Json& hooks) -> base::Error {
                // The records arrive as plain JSON and are decoded here, so a member of the wrong
                // type is returned as the call's error before the save begins.
                auto list = HookConfigViewsFromJson(hooks);
                if (!list) return list.error();
                return SaveHooksSettings(scope, *list);
              });
  bridge.Bind("SaveHooksSettingsForRoot",
              [this](const std::string& scope, const std::string& root,
                     const base::Json& hooks) -> base::Error {
                auto list = HookConfigViewsFromJson(hooks);
                if (!list) return list.error();
                return SaveHooksSettingsForRoot(scope, root, *list);
              });
  bridge.Bind("TrustProjectHooks",
              [this](const std::string& token) { return TrustProjectHooks(token); });
  bridge.Bind("TrustProjectHooksForRoot", [this](const std::string& root, const std::string& token) {
    return TrustProjectHooksForRoot(root, token);
  });
}

}  // namespace kestovan::desktop
