// The support bundle of one session: a ZIP file for a support channel with the doctor report
// ("doctor.json"), the transcript and persistence side files of the session and of every
// ancestor along its parent chain ("sessions/<safe id>/<file>"), and a manifest that lists what
// was copied and what could not be read ("manifest.json", always the last entry). Session files
// are copied byte for byte and streamed into their entries; only the texts the bundle writes
// itself (paths, error texts) are shortened: the state folder as "<KESTOVAN_HOME>", the user's
// home folder as "~".
//
//   auto r = doctor::WriteSessionBundle(version, "20240101-abc", "", {});
//   if (r) std::puts(r->Path.c_str());   // <state>/support/kestovan-session-20240101-abc-diag.zip
//
// The archive is private (0600) and never written through a link: a new file is created
// exclusively; an existing one is replaced by a temporary file of the same folder renamed over
// it. An output path that names one of the session files being bundled is refused before
// anything is written. No session lock or lease is taken: files are copied as they are.
//
// This file also holds the resolution of a session reference (a branch id or a transcript
// path), which the quality summary shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "doctor/session_dirs.h"

namespace kestovan::doctor {

// One session of the chain ("sessions" of the manifest).
struct SessionBundleEntry {
  std::string BranchID;        // "branch_id": session::BranchID of the transcript path
  std::string Role;            // "role": "requested" (first) or "parent"
  std::string Path;            // "path", shortened
  std::string ParentID;        // "parent_id", omitted when empty
  bool Recovered = false;      // "recovered", omitted when false
  std::string RecoveryReason;  // "recovery_reason", omitted when empty
  int64_t RecoveryDepth = 0;   // "recovery_depth", omitted when 0

  bool operator==(const SessionBundleEntry&) const = default;
};

// One copied file ("included" of the manifest).
struct SessionBundleFile {
  std::string Role;  // "role": the artifact role ("transcript", "meta", ...)
  std::string Name;  // "name": the archive entry name
  std::string Path;  // "path": the source path, shortened
  int64_t Size = 0;  // "size": the file's size when it was examined

  bool operator==(const SessionBundleFile&) const = default;
};

struct SessionBundleManifest {
  int64_t SchemaVersion = 1;                 // "schema_version"
  base::Time GeneratedAt{};                  // "generated_at": RFC 3339 in local time
  std::string Version;                       // "version"
  std::string RequestedRef;                  // "requested_ref", shortened
  std::string SessionPath;                   // "session_path", shortened
  std::vector<SessionBundleEntry> Sessions;  // "sessions"
  std::vector<SessionBundleFile> Included;   // "included", null when empty
  std::vector<std::string> Missing;          // "missing", sorted; omitted when empty
};

// Keys in the order above.
base::Json ToJson(const SessionBundleManifest& m);

struct SessionBundleResult {
  std::string Path;         // the archive, absolute
  std::string SessionPath;  // the resolved transcript (not shortened)
  std::vector<SessionBundleFile> Files;
  std::vector<std::string> Missing;  // sorted by byte order
};

// Writes the bundle of the session ref names to out (blank: defaultSessionBundlePath of its
// branch id, in a "support" folder of the state folder made 0700; an explicit out's folder is
// made 0755), stamped with at (the zero time: now). Errors: "session branch id or path is
// required" for a blank ref, the errors of resolveSessionBundlePath, "bundle output <path> is
// a file of the bundled session; choose another output path", and the file and archive errors.
// Once the archive exists a later failure ends the call with its error: a new file is left as far
// as it was written; when an existing file was being replaced, it is kept and the temporary file
// removed.
base::Result<SessionBundleResult> WriteSessionBundle(std::string_view version, std::string_view ref,
                                                     std::string_view out, base::Time at = {});

// ---- Session references ------------------------------------------------------------------

// The absolute path of exactly one existing transcript for ref: existingSessionPath, else the
// branch id + ".jsonl" in each of sessionBundleSearchDirs. Errors: "invalid session reference
// %q" (ref), "session %q not found under Kestovan session directories" (branch id), "session
// %q matched multiple files; pass an absolute path: <shortened candidates, sorted, ", ">".
base::Result<std::string> resolveSessionBundlePath(std::string_view ref);
// ref trimmed and stripped of quotes at both ends; a base name without ".jsonl" gets it appended
// when the text holds a path separator (else nothing is found). The absolute path when it names
// something that exists and is not a folder.
std::optional<std::string> existingSessionPath(std::string_view ref);
// The base name of the trimmed, quote-stripped ref without ".jsonl.meta", ".jsonl", ".meta" and
// ".json" (each removed once, in that order, when it ends the name then), trimmed; "" for blank.
std::string sessionBundleBranchID(std::string_view ref);

// ---- Steps of the bundle -----------------------------------------------------------------

// The transcript and its ancestors: at most 16 absolute paths, stopping at a repeat (a cycle) and
// at a parent whose transcript (parent id + ".jsonl" in the same folder) is not an existing
// non-folder. A parent id that is not a single file-name component ends the chain too.
std::vector<std::string> sessionBundleChain(std::string_view transcript);

// One side file of a transcript.
struct sessionArtifact {
  std::string role;
  std::string path;

  bool operator==(const sessionArtifact&) const = default;
};
// The eight side files in archive order: transcript, meta, goal_state, events, events_damaged,
// event_index, conflicts, lease.
std::vector<sessionArtifact> sessionBundleArtifacts(std::string_view transcript);

// The default archive path: "<state>/support/kestovan-session-<safe id or "session">-diag.zip"
// (the system's temporary folder when the state folder is unknown).
std::string defaultSessionBundlePath(std::string_view branch_id);
// The folder defaultSessionBundlePath puts archives in.
std::string defaultSessionBundleDir();

// A file-name component: trimmed, each code point other than an ASCII letter, digit, "-", "."
// or "_" becomes "_", cut at 120 characters, then ".", "_" and "-" removed from both ends.
std::string safeBundleName(std::string_view text);

// ---- Shortening --------------------------------------------------------------------------

// A path inside the state folder as "<KESTOVAN_HOME>" ("/" + the relative path with "/"
// separators); any other through redactHome. "" stays "".
std::string redactSessionBundlePath(std::string_view path);
// ref unchanged when it holds no path separator, else redactSessionBundlePath.
std::string redactSessionBundleRef(std::string_view ref);
// The error's text through redactSessionBundleText, with secrets masked; "" for no error.
std::string redactSessionBundleError(const base::Error& err);
// The state folder (as given and absolute) replaced by "<KESTOVAN_HOME>", then the home folder
// by "~", wherever they occur in text.
std::string redactSessionBundleText(std::string_view text);
// Every folder + "/" in text replaced by replacement + "/", then every remaining folder by
// replacement (byte-exact). The folder is trimmed and loses trailing separators; an empty one
// leaves text unchanged.
std::string replacePathPrefix(std::string_view text, std::string_view folder,
                              std::string_view replacement);

}  // namespace kestovan::doctor
