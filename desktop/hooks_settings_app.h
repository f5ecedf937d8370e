// The hooks editor of the settings page: the hook commands of one hook settings file at a time,
// the user's global file or the project file of the active tab's workspace, shown and saved as
// five fields per hook (event, match, command, description, timeout, working folder).
//
// A save rewrites only the top-level "hooks" key; the file's other top-level values are carried
// through, and so are the "contextFile" and "env" of a kept hook (the page does not show them):
// a saved hook takes them from the first unclaimed old hook of its event with the same command
// and matcher. The file is replaced atomically under its edit lock, so a reader never sees half a
// file and two saves never interleave. Project files are a stranger's repository as often as the
// user's own: their hooks run only once the user trusted the workspace (the same grant the
// terminal's "/hooks trust" records), the view reports that grant and what it lets in, a grant
// covers only the files as the user saw them in the view, and the desktop's own save of a trusted
// project's file keeps it trusted unless the file changed from outside before the save read it.
// Files are read as the hook loader reads them (regular files only), so nothing else in their
// place blocks the page. Saving never rebuilds a running tab: hooks load when a
// runtime is assembled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hook/config.h"
#include "trust/trust.h"

namespace kestovan::desktop {

// One hook as the page shows and sends it. JSON keys in field order; "match", "description",
// "timeout" (0) and "cwd" are left out when empty, the two flags when false. The flags tell that
// the stored hook carries fields the page does not show; they are only sent, never read back.
struct HookConfigView {
  std::string Event;            // "event"
  std::string Match;            // "match"
  std::string Command;          // "command"
  std::string Description;      // "description"
  int64_t Timeout = 0;          // "timeout", milliseconds
  std::string Cwd;              // "cwd"
  bool HasEnv = false;          // "hasEnv": the stored hook sets "env"
  bool HasContextFile = false;  // "hasContextFile": the stored hook names a "contextFile"

  bool operator==(const HookConfigView&) const = default;
};
base::Json ToJson(const HookConfigView& v);
// Keys matched without regard to letter case, unknown keys ignored, null keeps the zero value, a
// wrong type is an error.
base::Result<HookConfigView> HookConfigViewFromJson(const base::Json& j);
// A JSON array of records (null: none).
base::Result<std::vector<HookConfigView>> HookConfigViewsFromJson(const base::Json& j);

// The result of HooksSettings. JSON keys in field order; lists are [] when empty.
struct HooksSettingsView {
  std::string Scope;                  // "scope": "global" or "project"
  std::string Path;                   // "path": "" for the project scope without a project
  std::string ProjectRoot;            // "projectRoot": "" for the global scope
  bool Trusted = false;               // "trusted": true for global; the project's trust grant
  std::vector<HookConfigView> Hooks;  // "hooks"
  std::vector<std::string> Events;    // "events": the hook event table
  // "needsTrust": what the project's grant lets in, as "/hooks trust" names it ([] for global).
  std::vector<std::string> NeedsTrust;
  // "trustToken" (left out when empty): the project files' digests as they were when the view
  // was read, for TrustProjectHooksForRoot; empty when they could not be taken or changed while
  // the view was read.
  std::string TrustToken;
};
base::Json ToJson(const HooksSettingsView& v);

// The hooks of a settings file by event name.
using HookSettingsMap = std::map<std::string, std::vector<hook::HookConfig>>;

// The normalised scope: ("global", the global settings path, "") unless the trimmed scope is
// "project" in any letter case; then ("project", "", "") for a blank root, else ("project", root
// + "/.kestovan/settings.json", the trimmed root).
struct hooksScope {
  std::string scope;
  std::string path;
  std::string root;

  bool operator==(const hooksScope&) const = default;
};
hooksScope normalizeHooksScope(std::string_view scope, std::string_view root);

// The "hooks" object of the file (read as text of any encoding, regular files only: a pipe in its
// place fails at once); a missing or null "hooks" is an empty map. The read or decode error
// otherwise.
base::Result<HookSettingsMap> readHooksSettingsFile(const std::string& path);

// The bytes of a hooks settings file as the hook loader reads it: a project file only where its
// links stay inside its folder, never through a final link, regular files only; another file
// through a regular-file read. Errors keep their errno (ENOENT: missing).
base::Result<std::string> readHooksFileBytes(const std::string& path, bool project);

// The view's trust token of a project's file digests, and back (none for a malformed token).
std::string hooksTrustToken(const trust::Digests& digests);
std::optional<trust::Digests> hooksTrustDigests(std::string_view token);

// Replaces the "hooks" key of the file at path with hooks (see the top of this file for what is
// kept), under the file's edit lock (5 s), atomically, 0644. "empty hooks settings path" for a
// blank path; an existing file that is not a JSON object is left as it is and its decode error
// returned. The path's links are followed to the file they name.
base::Error writeHooksSettingsFile(const std::string& path, const HookSettingsMap& hooks);

// The bytes writeHooksSettingsFile stores: the file's other top-level values (raw, from
// `existing`, which must be a JSON object; an empty text is an empty object) with "hooks" set to
// hooks, the hooks of `existing` lending their "contextFile" and "env". Keys sorted, each hook's
// keys in the order "match", "command", "contextFile", "description", "timeout", "cwd", "env"
// (empty ones left out), "<", ">" and "&" escaped, two-space indent, a final line feed.
base::Result<std::string> encodeHooksSettingsFile(std::string_view existing,
                                                  const HookSettingsMap& hooks);

// The hooks of the page's list by event: events checked against the table ("unknown hook event
// %q"), blank commands dropped, fields trimmed, commands in canonical form.
base::Result<HookSettingsMap> hooksFromViews(const std::vector<HookConfigView>& hooks);

// The view of one file: the events in table order, hooks in file order, blank commands and
// unknown events left out.
std::vector<HookConfigView> hookViewsFromSettings(const HookSettingsMap& hooks);

}  // namespace kestovan::desktop
