// Lists of the sessions of a folder, their previews, and the names of new transcripts.
//
// ListSessionOrder gives one record per visible transcript from file times and the small ".meta"
// files alone; it never reads a transcript. ListSessions adds previews and user-turn counts for
// pickers: it reads a transcript only while its ".meta" does not keep them yet, and then stores
// them there, so later listings read ".meta" files only. Transcripts with a pending cleanup and
// the event, conflict and guardian logs beside transcripts never appear.
//
//   auto sessions = ListSessions(folder);   // newest first, sessions without user turns left out
//   for (const SessionInfo& s : *sessions) show(s.Preview, s.LastActivityAt);
//
// The listings take no lock of their own; the ".meta" back-fill takes the session's locks inside
// UpdateSessionMeta.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/types.h"
#include "session/legacy_content.h"

namespace kestovan::session {

// One visible transcript of a folder.
struct SessionOrderInfo {
  std::string Path;  // folder joined with the file name
  // ".meta" "created_at" when set, else the transcript's modification time.
  base::Time CreatedAt{};
  // ".meta" "updated_at" when set, else the session's content modification time (transcript or
  // event log, the later), else the transcript's modification time.
  base::Time LastActivityAt{};
  base::Time ModTime{};  // the same as LastActivityAt
  std::string Scope;     // "project" when ".meta" says so, else "global"
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string CustomTitle;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string ParentID;
  int64_t Turns = 0;          // ".meta" "turns"
  std::string Preview;        // ".meta" "preview"
  int64_t SchemaVersion = 0;  // ".meta" "schema_version"; 0 without a readable ".meta"
};

// One session for pickers: the fields of SessionOrderInfo, with Preview and Turns taken from the
// transcript while the ".meta" file does not keep them yet.
struct SessionInfo {
  std::string Path;
  base::Time CreatedAt{};
  base::Time LastActivityAt{};
  base::Time ModTime{};
  std::string Preview;
  int64_t Turns = 0;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string CustomTitle;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string ParentID;
};

// The preview text of a conversation and its number of user-authored turns.
struct SessionPreviewText {
  std::string Preview;
  int64_t Turns = 0;

  bool operator==(const SessionPreviewText&) const = default;
};

// The visible transcripts of folder, newest activity first (equal times by path, bytewise). A
// missing folder gives an empty list; another listing error is returned. Entries whose file
// information cannot be read are skipped; an unreadable ".meta" leaves the defaults.
base::Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view folder);

// ListSessionOrder's sessions that have user turns, in the same order. Preview and turns of a
// session whose ".meta" does not keep them yet (schema version below 1) are read from the
// transcript and stored in its ".meta" (a failed write is ignored).
base::Result<std::vector<SessionInfo>> ListSessions(std::string_view folder,
                                                    const UserTextRules& rules = {});

// The user-authored turns of msgs (user messages whose user text the rules count as the user's
// own) and, as preview, the user text of the first one, cut to 77 code points and "…" when it
// has more than 80.
SessionPreviewText SessionPreviewFromMessages(std::span<const provider::Message> msgs,
                                              const UserTextRules& rules = {});

// SessionPreviewFromMessages of the transcript's messages as read from disk (event log or
// transcript, without normalisation and without a lock); ("", 0) when they cannot be read.
SessionPreviewText SessionPreview(std::string_view path, const UserTextRules& rules = {});

// The path of a new transcript in folder: "<folder>/<YYYYMMDD-hhmmss.nnnnnnnnn>-<name>.jsonl"
// with now in UTC. In name, each of / \ : < > " | ? * and NUL becomes "-"; nothing else is
// changed (not even blanks); an empty name becomes "session".
std::string NewSessionPath(std::string_view folder, std::string_view name,
                           base::Time now = base::RealClock().Now());

}  // namespace kestovan::session
