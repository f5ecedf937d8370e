/*
 * Brings the sessions of a source folder into the current session folders, one importer object per
 * run. The run looks at the markers first: with both present it only rehomes stranded transcripts,
 * otherwise it lists the source and collects the stems of its legacy event logs. The event-log,
 * transcript and backup passes share that set, so a stem with such a log is left to the first of
 * them. The passes choose a folder from the metadata, skip a target that exists, write or move the
 * transcript and record its title. Markers come last, so a run that ends early is repeated.
 */
#include "migration/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "agent/subagentstore.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "migration/convert.h"
#include "migration/files.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/reconcile.h"
#include "session/save.h"
#include "session/savelock.h"
#include "session/session.h"
#include "store/naming.h"

namespace kestovan::migration {

namespace {

using base::Json;

constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kEvents = ".events.jsonl";
constexpr std::string_view kBackup = ".jsonl.bak";
constexpr std::string_view kMainMarkerFallback = ".legacy-imported";
constexpr std::string_view kTranscriptMarkerFallback = ".legacy-imported.v3-jsonl";
constexpr std::string_view kSubagentPrefix = "subagent-";
constexpr std::string_view kSubagentsDir = "subagents";

// Errs towards present: a failure other than ENOENT, such as EACCES, counts as existing, and lstat
// makes a dangling link count too. Callers that test a target before writing then leave it alone.
bool pathExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && (::lstat(p.c_str(), &st) == 0 || errno != ENOENT);
}

// Follows links, unlike pathExists. The nullopt for a file that cannot be examined is what
// setTimes takes as nothing to do.
std::optional<timespec> modTime(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Widens the seconds before multiplying, so 5 s and 300 ns give 5'000'000'300 and two times can be
// compared or subtracted as integers.
int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Sets access and modification time alike. The result is not looked at: a stamp that fails leaves
// the copy in place with the time it had.
void setTimes(const std::string& p, const std::optional<timespec>& t) {
  if (!t) return;
  const timespec times[2] = {*t, *t};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string join(std::string_view dir, std::string_view name) { return paths::Join({dir, name}); }

// Equal after lexical cleaning, or equal absolute forms.
bool sameDirPath(const std::string& a, const std::string& b) {
  if (paths::CleanPath(a) == paths::CleanPath(b)) return true;
  // Needed when one path is relative and the other absolute. If either cannot be made absolute,
  // the folders count as different.
  auto aa = paths::Abs(a);
  auto bb = paths::Abs(b);
  return aa && bb && *aa == *bb;
}

// "<stem>.meta.json" of a legacy folder: the session's workspace and title.
struct legacyMeta {
  std::string workspace;
  std::string summary;
};

// A missing file, bad JSON, a non-object or a field that is not a string all end in empty strings.
// sessionDirFor then picks the destination and recordImportedTitle adds nothing, so poor metadata
// does not stop an import.
legacyMeta readLegacyMeta(const std::string& dir, const std::string& stem) {
  legacyMeta out;
  auto text = fileutil::encoding::ReadFileUTF8(join(dir, stem + ".meta.json"));
  if (!text) return out;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return out;
  auto str = [&](std::string_view key) {
    const Json* v = base::jsondecode::Field(*doc, key);
    return v != nullptr && v->is_string() ? base::Trimmed(v->get<std::string>()) : std::string();
  };
  out.workspace = str("workspace");
  out.summary = str("summary");
  return out;
}

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// An event log also ends in ".jsonl", hence the second test: "chat.jsonl" passes,
// "chat.events.jsonl" does not.
bool isTranscriptName(std::string_view name) {
  return hasSuffix(name, kJsonl) && !hasSuffix(name, kEvents);
}

// The name must end in the suffix, or the subtraction wraps around. "chat.events.jsonl" has 17
// characters and the suffix 13, which leaves "chat".
std::string stemOf(std::string_view name, std::string_view suffix) {
  return std::string(name.substr(0, name.size() - suffix.size()));
}

// The stems of a folder's legacy (not native) event logs: their sessions belong to the event-log
// pass.
std::set<std::string> legacyStems(const std::string& dir, const std::vector<dirEntry>& entries) {
  std::set<std::string> out;
  for (const dirEntry& e : entries) {
    if (!e.dir && hasSuffix(e.name, kEvents) && !isNativeSessionEventLog(join(dir, e.name))) {
      out.insert(stemOf(e.name, kEvents));
    }
  }
  return out;
}

bool writeMarker(const std::string& dest, std::string_view name) {
  if (dest.empty() || base::TrimSpace(name).empty()) return false;
  if (fileutil::MkdirAll(dest, 0755)) return false;
  const std::string p = join(dest, name);
  // Opened without O_TRUNC, so a marker already there keeps its modification time, which rehome
  // uses as its cutoff.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool markerPresent(const std::string& dest, std::string_view name) {
  if (base::TrimSpace(dest).empty() || base::TrimSpace(name).empty()) return false;
  return pathExists(join(dest, name));
}

// A session kept in the current format is copied through a load and a full save (its event log
// holds messages the transcript lacks); any other transcript is converted line by line.
base::Error copySessionTranscript(const std::string& dir, const std::string& name,
                                  const std::string& target, const ImportOptions& opts) {
  // Callers test that target is absent before coming here. The name must end in ".jsonl", because
  // the event log's name is built from its stem.
  const std::string src = join(dir, name);
  const std::string log = join(dir, stemOf(name, kJsonl) + std::string(kEvents));
  if (isNativeSessionEventLog(log)) return saveNativeSessionCopy(src, target, opts.rules);
  return transformAndCopyJsonl(src, target);
}

// The source transcript's ".meta" written unchanged beside the target. Failures are silent.
void copyBranchMetaSidecar(const std::string& source, const std::string& target) {
  auto data = fileutil::ReadFile(store::SessionMeta(source));
  if (!data) return;
  const std::string dir = paths::Dir(target);
  if (fileutil::MkdirAll(dir, 0755)) return;
  // The temporary file is made in the target's own folder so that the rename stays within one file
  // system and readers see either no side file or a whole one.
  auto tmp = fileutil::WriteTempFile(dir, ".branch.", ".tmp", *data, 0600);
  if (!tmp) return;
  if (::rename(tmp->c_str(), store::SessionMeta(target).c_str()) != 0) ::unlink(tmp->c_str());
}

// Moves a transcript filed flat by an earlier import, with its side files, to target
// (session::MoveSession: under the session's save locks, and only while no runtime holds its
// lease and its ".lock" file can be taken); false (nothing moved) otherwise.
bool moveFlatImport(const std::string& flat, const std::string& target) {
  // The answer is whether the session moved, not whether an error came back. A move that happened
  // but reported an error is logged and still counts, so eventLogPass makes no second copy.
  const session::SessionMove move = session::MoveSession(flat, target);
  if (move.err) {
    base::log::Warn("migration: session move incomplete", {{"path", flat}, {"err", move.err}});
  }
  return move.moved;
}

// State of one run: count_ grows over the passes, err_ carries a failed save out of eventLogPass,
// and subagent_failed_ holds back the markers. The options are kept by reference and must outlive
// the object.
class importer {
 public:
  importer(const std::string& dest, const ImportOptions& opts) : dest_(dest), opts_(opts) {}

  // The session folder for a legacy workspace: its project's folder when the workspace still
  // exists and has one, else the destination.
  std::string sessionDirFor(const std::string& workspace) const {
    // The resolver is tested first because calling an empty std::function throws. A workspace that
    // is unnamed, gone or without a project folder falls through to the destination.
    if (opts_.resolver && !workspace.empty() && dirExists(workspace)) {
      if (std::string d = opts_.resolver(workspace); !d.empty()) return d;
    }
    return dest_;
  }

  base::Error copySubagents(const std::string& source_dir, const std::string& target_dir,
                            const std::string& stem) const {
    if (opts_.copySubagentArtifacts) {
      return opts_.copySubagentArtifacts(source_dir, target_dir, stem);
    }
    return copySubagentArtifactsByParent(source_dir, target_dir, stem, opts_.rules);
  }

  // The session rebuilt from a legacy event log, saved in full at target.
  // nullopt: nothing to save (the log is skipped); an error: the save failed.
  std::optional<base::Error> rebuild(const std::string& log, const std::string& target) const {
    auto msgs = reconstructSession(log);
    // No target is written for a log that yields no messages; an empty transcript there would make
    // later runs take the session as imported.
    if (!msgs || msgs->empty()) return std::nullopt;
    session::Session s;
    s.Replace(std::move(*msgs));
    if (base::Error err = fileutil::MkdirAll(paths::Dir(target), 0755)) return err;
    return session::Save(s, target);
  }

  // The event-log pass. False when a rebuilt session could not be saved (err_ set).
  bool eventLogPass(const std::string& source, const std::vector<dirEntry>& entries,
                    const std::set<std::string>& legacy) {
    // For each legacy log three ways are tried in order: move an earlier flat import, convert the
    // transcript beside the log, rebuild from the log.
    for (const dirEntry& e : entries) {
      if (e.dir || !hasSuffix(e.name, kEvents)) continue;
      const std::string stem = stemOf(e.name, kEvents);
      if (!legacy.contains(stem)) continue;
      const legacyMeta meta = readLegacyMeta(source, stem);
      const std::string dir = sessionDirFor(meta.workspace);
      const std::string name = stem + std::string(kJsonl);
      const std::string target = join(dir, name);
      // Leaves before the title and the count, so a repeated run neither overwrites the session
      // nor counts it again.
      if (pathExists(target)) continue;
      const std::string log = join(source, e.name);
      const auto log_time = modTime(log);
      bool done = false;
      if (dir != dest_) {
        const std::string flat = join(dest_, name);
        const auto flat_time = modTime(flat);
        // An import stamps its target with the log's time, so a flat file within two seconds of
        // the log is taken for that import. With the log at 100 s, a file at 101.5 s is moved,
        // while one at 103 s is left and a fresh copy is made. The folder is created only after
        // the times match, and before the move needs it.
        done = flat_time && log_time &&
               std::llabs(nanos(*flat_time) - nanos(*log_time)) <= 2'000'000'000 &&
               !fileutil::MkdirAll(dir, 0755) && moveFlatImport(flat, target);
      }
      if (!done) {
        const std::string src = join(source, name);
        const auto src_time = modTime(src);
        // The transcript serves only if it is at least as new as the log. With the log at 100 s,
        // one from 100 s or 110 s is converted, but one from 90 s may lack later events and the
        // log is rebuilt. A failed conversion also falls through to the rebuild.
        if (src_time && isMessageFormat(src) &&
            (!log_time || nanos(*src_time) >= nanos(*log_time)) &&
            !transformAndCopyJsonl(src, target)) {
          // The log's time, not the transcript's, because the flat-import test above compares
          // against the log.
          setTimes(target, log_time);
          done = true;
        }
      }
      if (!done) {
        auto saved = rebuild(log, target);
        if (!saved) continue;
        if (*saved) {
          // Unlike a failed conversion, a failed save ends the pass; run then returns this error
          // without writing markers.
          err_ = *saved;
          return false;
        }
        setTimes(target, log_time);
      }
      recordImportedTitle(dir, stem, meta.summary);
      ++count_;
    }
    return true;
  }

  // The routing decision for one transcript. side_files says whether its branch metadata and
  // subagent transcripts go along with it.
  struct transcriptDest {
    std::string dir;
    std::string title;
    bool side_files = false;
  };

  // Where a transcript of the transcript pass goes: by its branch metadata when that names a
  // scope, else by the legacy metadata.
  transcriptDest jsonlSessionDestDir(const std::string& source, const std::string& name) const {
    // Metadata that is absent, unreadable or without a scope leads to the legacy metadata below,
    // whose sessions go without side files.
    auto meta = session::LoadBranchMeta(join(source, name));
    if (meta && meta->has_value()) {
      const session::BranchMeta& m = **meta;
      std::string title = base::Trimmed(m.TopicTitle);
      if (opts_.resolver && m.Scope == "project" && !m.WorkspaceRoot.empty() &&
          dirExists(m.WorkspaceRoot)) {
        if (std::string d = opts_.resolver(m.WorkspaceRoot); !d.empty()) {
          return {d, std::move(title), true};
        }
      }
      // A "project" session that could not be routed above goes to the destination without side
      // files; any other named scope goes there with them.
      if (!m.Scope.empty()) return {dest_, std::move(title), m.Scope != "project"};
    }
    const legacyMeta lm = readLegacyMeta(source, stemOf(name, kJsonl));
    return {sessionDirFor(lm.workspace), lm.summary, false};
  }

  // The transcript pass; notes failed subagent copies.
  void transcriptPass(const std::string& source, const std::vector<dirEntry>& entries,
                      const std::set<std::string>& legacy) {
    for (const dirEntry& e : entries) {
      // Subagent transcripts are not sessions of their own; copySubagents brings them along with
      // their parent.
      if (e.dir || !isTranscriptName(e.name) || e.name.starts_with(kSubagentPrefix)) continue;
      const std::string stem = stemOf(e.name, kJsonl);
      const std::string src = join(source, e.name);
      if (legacy.contains(stem) || !isMessageFormat(src)) continue;
      const transcriptDest td = jsonlSessionDestDir(source, e.name);
      const std::string target = join(td.dir, e.name);
      // The subagent copy is repeated even for a session already present, because an earlier run
      // may have written the transcript and then failed on its subagents.
      if (pathExists(target)) {
        if (td.side_files && copySubagents(source, td.dir, stem)) subagent_failed_ = true;
        continue;
      }
      // A transcript that cannot be copied is passed over, with no title and no count, and the
      // pass goes on.
      if (copySessionTranscript(source, e.name, target, opts_)) continue;
      setTimes(target, modTime(src));
      if (td.side_files) {
        copyBranchMetaSidecar(src, target);
        if (copySubagents(source, td.dir, stem)) subagent_failed_ = true;
      }
      recordImportedTitle(td.dir, stem, td.title);
      ++count_;
    }
  }

  void backupPass(const std::string& source, const std::vector<dirEntry>& entries,
                  const std::set<std::string>& legacy) {
    for (const dirEntry& e : entries) {
      if (e.dir || !hasSuffix(e.name, kBackup)) continue;
      const std::string stem = stemOf(e.name, kBackup);
      // The transcript itself, when still in the source, takes precedence over its backup, and so
      // does a legacy event log.
      if (legacy.contains(stem) || pathExists(join(source, stem + std::string(kJsonl)))) continue;
      const legacyMeta meta = readLegacyMeta(source, stem);
      const std::string dir = sessionDirFor(meta.workspace);
      const std::string target = join(dir, stem + std::string(kJsonl));
      const std::string bak = join(source, e.name);
      // The order matters: the conversion stands last so that it writes only after the target
      // proved absent and the backup readable as messages.
      if (pathExists(target) || !isMessageFormat(bak) || transformAndCopyJsonl(bak, target)) {
        continue;
      }
      setTimes(target, modTime(bak));
      recordImportedTitle(dir, stem, meta.summary);
      ++count_;
    }
  }

  // One sub-folder: its sessions by the legacy metadata beside them; no markers, no side files.
  ImportResult subDirectory(const std::string& sub) const {
    // Counted locally, as the method is const; subDirectoryPass adds the result to the run's
    // count.
    int n = 0;
    auto entries = listDir(sub);
    if (!entries) return {};
    const std::set<std::string> legacy = legacyStems(sub, *entries);
    for (const dirEntry& e : *entries) {
      if (e.dir) continue;
      std::string stem;
      bool rebuild_log = false;
      std::string listed = join(sub, e.name);
      // A log entry stands for its whole session here, and the transcript beside it is skipped in
      // the other branch, so the session is not handled twice. A native log is passed over because
      // its transcript's own entry brings it in.
      if (hasSuffix(e.name, kEvents)) {
        stem = stemOf(e.name, kEvents);
        if (!legacy.contains(stem)) continue;
        const std::string src = join(sub, stem + std::string(kJsonl));
        const auto src_time = modTime(src);
        const auto log_time = modTime(listed);
        // The same age rule as in eventLogPass: a missing, foreign or older transcript means
        // rebuilding from the log.
        rebuild_log = !(src_time && isMessageFormat(src) &&
                        (!log_time || nanos(*src_time) >= nanos(*log_time)));
      } else if (isTranscriptName(e.name)) {
        stem = stemOf(e.name, kJsonl);
        if (legacy.contains(stem) || !isMessageFormat(listed)) continue;
      } else {
        continue;
      }
      const legacyMeta meta = readLegacyMeta(sub, stem);
      const std::string dir = sessionDirFor(meta.workspace);
      const std::string name = stem + std::string(kJsonl);
      const std::string target = join(dir, name);
      if (pathExists(target)) continue;
      if (rebuild_log) {
        auto saved = rebuild(listed, target);
        if (!saved) continue;
        if (*saved) return {n, *saved};
      } else if (copySessionTranscript(sub, name, target, opts_)) {
        continue;
      }
      // For a log entry this is the log's time even if the transcript was copied, in line with
      // eventLogPass.
      setTimes(target, modTime(listed));
      recordImportedTitle(dir, stem, meta.summary);
      ++n;
    }
    return {n, {}};
  }

  void subDirectoryPass(const std::string& source, const std::vector<dirEntry>& entries) {
    for (const dirEntry& e : entries) {
      // The "subagents" folder belongs to copySubagents. A link to a folder is not listed as one,
      // so it is not entered.
      if (!e.dir || e.name == kSubagentsDir) continue;
      const std::string sub = join(source, e.name);
      auto inner = listDir(sub);
      // Only folders that directly hold a ".jsonl" file are taken; event logs count here, as their
      // names end the same way. Deeper levels are not searched.
      if (!inner || std::none_of(inner->begin(), inner->end(), [](const dirEntry& x) {
            return !x.dir && hasSuffix(x.name, kJsonl);
          })) {
        continue;
      }
      if (ImportResult r = subDirectory(sub); !r.err) count_ += r.count;
    }
  }

  // Where a stranded transcript belongs: the project folder its branch metadata or legacy
  // metadata names; "" for none.
  std::pair<std::string, std::string> strandedSessionDestDir(const std::string& source,
                                                             const std::string& name) const {
    // Calls the resolver without testing it, which is sound only because rehome returns early when
    // there is none.
    auto meta = session::LoadBranchMeta(join(source, name));
    if (meta && meta->has_value()) {
      const session::BranchMeta& m = **meta;
      if (m.Scope == "project" && dirExists(m.WorkspaceRoot)) {
        if (std::string d = opts_.resolver(m.WorkspaceRoot); !d.empty()) {
          return {d, base::Trimmed(m.TopicTitle)};
        }
      }
      // A named scope that led to no project folder settles the matter: the transcript stays where
      // it is, and the legacy metadata is not asked.
      if (!m.Scope.empty()) return {};
    }
    const legacyMeta lm = readLegacyMeta(source, stemOf(name, kJsonl));
    if (dirExists(lm.workspace)) {
      if (std::string d = opts_.resolver(lm.workspace); !d.empty()) return {d, lm.summary};
    }
    return {};
  }

  ImportResult rehome(const std::string& source, const std::string& main_marker) {
    if (!opts_.resolver) return {};
    const std::string marker = join(dest_, main_marker);
    // The main marker's modification time is the cutoff: everything up to it was dealt with by an
    // earlier run.
    const auto cutoff = modTime(marker);
    if (!cutoff) return {};
    auto entries = listDir(source);
    if (!entries) return {};
    // Every later build comes here and looks at every transcript: stat them by name relative to
    // the open folder rather than walking the whole path each time.
    fileutil::Fd dir_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return {};
    bool failed = false;
    for (const dirEntry& e : *entries) {
      if (e.dir || !isTranscriptName(e.name) || e.name.starts_with(kSubagentPrefix)) continue;
      struct stat st {};
      if (::fstatat(dir_fd.get(), e.name.c_str(), &st, 0) != 0) continue;
      const std::optional<timespec> t = st.st_mtim;
      // An equal time counts as seen. With the marker at 1000 s, a transcript from 1000 s is
      // skipped and one from 1001 s is looked at. This cheap test comes before any file is opened.
      if (nanos(*t) <= nanos(*cutoff)) continue;
      const std::string src = join(source, e.name);
      if (!isMessageFormat(src)) continue;
      const auto [dir, title] = strandedSessionDestDir(source, e.name);
      // Sessions that belong in the destination itself are not stranded, so only a different
      // project folder leads to a copy.
      if (dir.empty() || sameDirPath(dir, dest_)) continue;
      const std::string stem = stemOf(e.name, kJsonl);
      const std::string target = join(dir, e.name);
      // The transcript is kept as it is, but subagent files missing from an earlier attempt are
      // still filled in.
      if (pathExists(target)) {
        if (copySubagents(source, dir, stem)) failed = true;
        continue;
      }
      if (copySessionTranscript(source, e.name, target, opts_)) {
        // Keeps the marker's old time, so the next run meets this transcript again.
        failed = true;
        continue;
      }
      setTimes(target, t);
      copyBranchMetaSidecar(src, target);
      if (copySubagents(source, dir, stem)) failed = true;
      recordImportedTitle(dir, stem, title);
      ++count_;
    }
    // A null time array means now, which moves the cutoff forward so the next run skips what was
    // just examined. After a failure the old cutoff stays and the work is retried.
    if (!failed) ::utimensat(AT_FDCWD, marker.c_str(), nullptr, 0);
    return {count_, {}};
  }

  ImportResult run(const std::string& source, std::string main_marker,
                   std::string transcript_marker) {
    // Blank names are replaced before the markers are tested, since markerPresent reports a blank
    // name as absent.
    if (base::TrimSpace(main_marker).empty()) main_marker = kMainMarkerFallback;
    if (base::TrimSpace(transcript_marker).empty()) transcript_marker = kTranscriptMarkerFallback;
    // Kept apart from the main marker: if only the transcript marker exists, the event logs and
    // sub-folders are still gone through, but the transcript and backup passes are skipped.
    const bool transcripts_done = markerPresent(dest_, transcript_marker);
    if (transcripts_done && markerPresent(dest_, main_marker)) return rehome(source, main_marker);
    auto entries = listDir(source);
    // A source that cannot be listed leaves no markers, so it is still imported if it turns up
    // later.
    if (!entries) return {};
    const std::set<std::string> legacy = legacyStems(source, *entries);
    // Returns with the count so far and no markers; the next run starts over and skips the targets
    // already written.
    if (!eventLogPass(source, *entries, legacy)) return {count_, err_};
    if (!transcripts_done) {
      transcriptPass(source, *entries, legacy);
      backupPass(source, *entries, legacy);
    }
    subDirectoryPass(source, *entries);
    // One failed subagent copy holds back every marker, which sends the next run through the
    // passes again.
    if (!subagent_failed_) {
      // Avoids writing a name twice, as when the caller passed a blank main marker and it became
      // the fallback.
      std::set<std::string_view> written;
      for (std::string_view m : {std::string_view(main_marker), kMainMarkerFallback,
                                 std::string_view(".legacy-imported.v0-events-home"),
                                 std::string_view(".legacy-imported.v0-events-config"),
                                 std::string_view(transcript_marker)}) {
        if (written.insert(m).second) writeMarker(dest_, m);
      }
    }
    return {count_, {}};
  }

 private:
  std::string dest_;
  const ImportOptions& opts_;
  int count_ = 0;
  base::Error err_;
  bool subagent_failed_ = false;
};

}  // namespace

base::Error copySubagentArtifactsByParent(const std::string& source_dir,
                                          const std::string& target_dir, const std::string& stem,
                                          const session::UserTextRules& rules) {
  // With one folder on both sides each file would be its own target.
  if (sameDirPath(source_dir, target_dir)) return {};
  auto fail = [&](const base::Error& err) {
    return base::Errorf("copy subagent transcripts of {}: {}", base::Quote(stem), err);
  };
  auto listed = agent::ListSubagentsByParent(source_dir, stem);
  if (!listed) return fail(listed.error());
  if (listed->empty()) return {};
  const std::string from = join(source_dir, kSubagentsDir);
  const std::string to = join(target_dir, kSubagentsDir);
  if (base::Error err = fileutil::MkdirAll(to, 0755)) return fail(err);
  // copySessionTranscript takes full import options but uses only the rules.
  ImportOptions copy_opts;
  copy_opts.rules = rules;
  for (const agent::SubagentArtifact& a : *listed) {
    const std::string name = paths::Base(a.SessionPath);
    const std::string target = join(to, name);
    // A run whose transcript is gone still has its metadata copied below. The transcript goes
    // first, so metadata is not left behind by a transcript copy that failed.
    if (pathExists(a.SessionPath) && !pathExists(target)) {
      if (base::Error err = copySessionTranscript(from, name, target, copy_opts)) return fail(err);
      setTimes(target, modTime(a.SessionPath));
    }
    const std::string meta_target = join(to, paths::Base(a.MetaPath));
    if (pathExists(meta_target)) continue;
    auto data = fileutil::ReadFile(a.MetaPath);
    if (!data) return fail(data.error());
    // A file that appeared after the test above shows up as EEXIST and is accepted, since existing
    // files are kept.
    if (base::Error err = fileutil::AtomicCreateFile(meta_target, *data, 0600);
        err && base::ErrnoOf(err) != EEXIST) {
      return fail(err);
    }
  }
  return {};
}

std::string explicitLegacyImportMarker(std::string_view source) {
  std::string p = base::Trimmed(source);
  // If no absolute form can be had, the trimmed path is hashed as given. Eight bytes make 16 hex
  // digits after the prefix.
  if (auto abs = paths::Abs(p)) p = *abs;
  return ".legacy-imported.explicit." + base::Sha256Hex(paths::CleanPath(p), 8);
}

void recordImportedTitle(const std::string& dir, const std::string& stem, std::string_view title) {
  // Sessions without a title get no entry, and the index is not even read.
  if (title.empty()) return;
  const std::string index = join(dir, ".titles.json");
  Json titles = Json::object();
  if (auto text = fileutil::ReadFile(index)) {
    auto doc = base::ParseJson(*text);
    // An index that does not read is left as it is rather than rebuilt without its titles.
    if (!doc || !doc->is_object()) return;
    titles = std::move(*doc);
  } else if (base::ErrnoOf(text.error()) != ENOENT) {
    // Only a missing index may start from an empty object; after any other read error, writing
    // would replace titles that could not be seen.
    return;
  }
  const std::string key = stem + std::string(kJsonl);
  // An entry that is empty or not a string does not count as a title and is replaced.
  if (auto it = titles.find(key);
      it != titles.end() && it->is_string() && !it->get<std::string>().empty()) {
    return;
  }
  titles[key] = std::string(title);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  // The whole index is written back, with the entries read above. A failure is logged and the
  // imported session stays, only without its title.
  if (base::Error err = fileutil::AtomicWriteFile(base::Background(), index,
                                                  base::WriteJson(titles, opts), 0600)) {
    base::log::Warn("migration: title index not written", {{"path", index}, {"err", err}});
  }
}

ImportResult migrateLegacySessionsWithMarkers(const std::string& source, const std::string& dest,
                                              const ImportOptions& opts,
                                              std::string_view main_marker,
                                              std::string_view transcript_marker) {
  // The importer is a temporary that lives for this call, so its reference to the options stays
  // valid.
  return importer(dest, opts).run(source, std::string(main_marker), std::string(transcript_marker));
}

ImportResult MigrateLegacySessions(const std::string& source, const std::string& dest,
                                   const ImportOptions& opts) {
  return migrateLegacySessionsWithMarkers(source, dest, opts, ".legacy-imported.v2-routed",
                                          kTranscriptMarkerFallback);
}

ImportResult MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& dest,
                                                const ImportOptions& opts) {
  return migrateLegacySessionsWithMarkers(
      source, dest, opts, ".legacy-imported.v0-events-config.v2-routed", kTranscriptMarkerFallback);
}

ImportResult MigrateLegacySessionsFromExplicitDir(const std::string& source,
                                                  const std::string& dest,
                                                  const ImportOptions& opts) {
  // Both marker names derive from the source path, so each explicit folder is tracked by itself:
  // the main marker is the hashed name, and the transcript marker is that name plus ".jsonl".
  const std::string marker = explicitLegacyImportMarker(source);
  return migrateLegacySessionsWithMarkers(source, dest, opts, marker, marker + ".jsonl");
}

}  // namespace kestovan::migration
