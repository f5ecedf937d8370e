/*
 * Stores and reads back what a finished or running job leaves on disk, all inside one private
 * folder derived from the session path. Records go out through EncodeMeta and WriteMeta and come
 * back through ReadMeta, which ListArtifactViews calls for each record it finds before asking
 * PersistedArtifactComplete whether the log is there too. Logs are moved by MoveArtifactFile,
 * which falls back to a copy across file systems. No state is kept in memory between calls, so the
 * folder is the only thing the functions share.
 */
#include "jobs/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "store/naming.h"

namespace kestovan::jobs {

namespace fs = std::filesystem;

std::string ArtifactDir(std::string_view session_path) {
  // Blank paths stop here, and callers take the empty result as "no folder" before they touch the
  // disk. Trimming serves the test alone; the path is passed on as given.
  if (base::TrimSpace(session_path).empty()) return "";
  return store::SessionJobsDir(session_path);
}

base::Error RemoveArtifacts(std::string_view session_path) {
  std::string dir = ArtifactDir(session_path);
  if (dir.empty()) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::ErrnoError("remove " + dir, ec.value());
  return {};
}

base::Error EnsurePrivateArtifactDir(const std::string& dir) {
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return err;
  // The mode given to mkdir is cut by the umask and does nothing for a folder that already exists,
  // so it is set again here. Parents created on the way do not get this second step.
  if (::chmod(dir.c_str(), 0700) != 0) return base::ErrnoError("chmod " + dir);
  return {};
}

std::string EncodeMeta(const ArtifactMeta& m) {
  base::Json j = base::Json::object();
  j["id"] = m.ID;
  j["kind"] = m.Kind;
  if (!m.Label.empty()) j["label"] = m.Label;
  if (!m.SessionID.empty()) j["sessionId"] = m.SessionID;
  if (!m.OwnerID.empty()) j["ownerId"] = m.OwnerID;
  j["status"] = m.Status;
  j["startedAt"] = m.StartedAt;
  if (m.FinishedAt != 0) j["finishedAt"] = m.FinishedAt;
  j["artifactComplete"] = m.ArtifactComplete;
  if (!m.ArtifactError.empty()) j["artifactError"] = m.ArtifactError;
  if (!m.LogPath.empty()) j["logPath"] = m.LogPath;
  if (m.MutationEvidenceVersion != 0) j["mutationEvidenceVersion"] = m.MutationEvidenceVersion;
  // The flag, not the contents, decides whether the object is written, so evidence with an empty
  // risk and no paths still reads back as present.
  if (m.HasMutationEvidence) {
    base::Json ev = base::Json::object();
    ev["risk"] = m.MutationRisk;
    if (!m.MutationPaths.empty()) ev["paths"] = m.MutationPaths;
    j["mutationEvidence"] = ev;
  }
  return base::IndentJson(j);
}

// The parent folder is created if needed and its mode forced to 0700, so path must lie in a folder
// meant for artifacts. A bare name such as "x.json" has no parent and uses ".".
base::Error WriteMeta(const std::string& path, const ArtifactMeta& m) {
  if (path.empty()) return base::NewError("empty metadata path");
  fs::path parent = fs::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (base::Error err = EnsurePrivateArtifactDir(dir)) return err;
  // The temporary file shares the target's folder so that the rename stays within one file system
  // and a reader finds either the old record or the whole new one.
  auto tmp = fileutil::WriteTempFile(dir, ".job-meta-", ".tmp", EncodeMeta(m), 0600);
  if (!tmp) return tmp.error().cause;
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp->c_str());
    return base::ErrnoError("rename " + *tmp + " " + path, e);
  }
  return {};
}

namespace {

std::string metaString(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric value gives 0, the same as a field never set. A fraction is cut toward
// zero: 7.9 becomes 7.
int64_t metaInt(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

// Fails only when the file can't be read, isn't JSON or isn't an object. A missing or mistyped
// field keeps its default instead, which matches EncodeMeta leaving out empty ones.
base::Result<ArtifactMeta> ReadMeta(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return tl::unexpected(text.error());
  auto parsed = base::ParseJson(*text);
  if (!parsed) return tl::unexpected(base::Errorf("parse {}: {}", path, parsed.error()));
  const base::Json& j = *parsed;
  if (!j.is_object()) return tl::unexpected(base::NewError("parse " + path + ": not an object"));
  ArtifactMeta m;
  m.ID = metaString(j, "id");
  m.Kind = metaString(j, "kind");
  m.Label = metaString(j, "label");
  m.SessionID = metaString(j, "sessionId");
  m.OwnerID = metaString(j, "ownerId");
  m.Status = metaString(j, "status");
  m.StartedAt = metaInt(j, "startedAt");
  m.FinishedAt = metaInt(j, "finishedAt");
  if (auto it = j.find("artifactComplete"); it != j.end() && it->is_boolean())
    m.ArtifactComplete = it->get<bool>();
  m.ArtifactError = metaString(j, "artifactError");
  m.LogPath = metaString(j, "logPath");
  m.MutationEvidenceVersion = static_cast<int>(metaInt(j, "mutationEvidenceVersion"));
  if (auto it = j.find("mutationEvidence"); it != j.end() && it->is_object()) {
    m.HasMutationEvidence = true;
    m.MutationRisk = metaString(*it, "risk");
    // Entries that are not strings are dropped: ["a.go", 3] gives just "a.go".
    if (auto p = it->find("paths"); p != it->end() && p->is_array())
      for (const auto& v : *p)
        if (v.is_string()) m.MutationPaths.push_back(v.get<std::string>());
  }
  return m;
}

namespace {

base::Error copyArtifactFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open " + from);
  // Only a new file: one already there is never written over.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    base::Error err = base::ErrnoError("open " + to);
    ::close(in);
    return err;
  }
  base::Error err;
  // The umask can take bits away from the mode passed to open, so the exact mode is set on the
  // descriptor.
  if (::fchmod(out, 0600) != 0) err = base::ErrnoError("chmod " + to);
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::ErrnoError("read " + from);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: with n = 65536 and 40000 written, the next turn
    // sends the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = base::ErrnoError("write " + to);
      else
        off += w;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close. An earlier error is kept, as it is the
  // cause.
  if (::close(out) != 0 && !err) err = base::ErrnoError("close " + to);
  // O_EXCL proved that this call created the file, so removing a partial copy can't delete someone
  // else's.
  if (err) ::unlink(to.c_str());
  return err;
}

}  // namespace

base::Error MoveArtifactFile(const std::string& from, const std::string& to) {
  // The mode belongs to the file and travels with the rename. A missing source is also reported
  // here, before any move is tried.
  if (::chmod(from.c_str(), 0600) != 0) return base::ErrnoError("chmod " + from);
  int e = fileutil::RenameNoReplace(from.c_str(), to.c_str());
  if (e == 0) return {};
  // Only a move to another file system is done by copying; any other failure is the answer.
  if (e != EXDEV) return base::ErrnoError("rename " + from + " " + to, e);
  if (base::Error err = copyArtifactFile(from, to)) return err;
  // Reached only after a complete copy, so an error here leaves the data in both places.
  if (::unlink(from.c_str()) != 0) return base::ErrnoError("remove " + from);
  return {};
}

bool PersistedArtifactComplete(const std::string& dir, const ArtifactMeta& m) {
  if (m.Status != "done" && m.Status != "failed" && m.Status != "killed" &&
      m.Status != "interrupted")
    return false;
  if (!m.ArtifactComplete || !base::TrimSpace(m.ArtifactError).empty()) return false;
  // Only the last path component counts, so the log is looked for in dir wherever it was first
  // written: "old/task-3.log" becomes "task-3.log". Without a log path, job "task-3" also gets
  // "task-3.log".
  std::string name = fs::path(base::Trimmed(m.LogPath)).filename().string();
  if (name.empty()) name = m.ID + ".log";
  struct stat st;
  return ::stat((fs::path(dir) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::vector<ArtifactView>> ListArtifactViews(std::string_view session_path) {
  std::vector<ArtifactView> views;
  std::string dir = ArtifactDir(session_path);
  if (dir.empty()) return views;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A session that never stored a job has no folder, which is an empty list and not a failure.
    if (ec == std::errc::no_such_file_or_directory) return views;
    return tl::unexpected(base::ErrnoError("open " + dir, ec.value()));
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(base::ErrnoError("read " + dir, ec.value()));
    entries.push_back(*it);
  }
  // Directory order is unspecified. Reading by name makes the first bad record, and so the
  // reported error, the same on each run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || !name.ends_with(".json")) continue;
    auto m = ReadMeta(e.path().string());
    if (!m) return tl::unexpected(m.error());
    // Checked after parsing, so a malformed file still fails the whole listing while a readable
    // record without an id is just left out.
    if (base::TrimSpace(m->ID).empty()) continue;
    views.push_back({m->ID, m->Kind, m->Status, m->StartedAt, m->FinishedAt,
                     PersistedArtifactComplete(dir, *m)});
  }
  std::sort(views.begin(), views.end(), [](const ArtifactView& a, const ArtifactView& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.ID < b.ID;
  });
  return views;
}

}  // namespace kestovan::jobs
