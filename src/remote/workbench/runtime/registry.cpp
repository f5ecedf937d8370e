#include "remote/workbench/runtime/registry.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "control/binding.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/server.h"
#include "session/load.h"

namespace kestovan::remote::workbench::runtime {

namespace {

namespace jd = base::jsondecode;

constexpr mode_t kRegistryFileMode = 0600;

// The text from the last "." after the last separator ("/" and "\" both count).
std::string_view transcriptExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

base::Error decodeRegistryRecord(const base::Json& item, registryRecord& rec) {
  if (item.is_null()) return {};
  if (!item.is_object()) {
    return jd::TypeError(item, "runtimeSessionRegistry.sessions", "runtimeSessionRecord");
  }
  struct textField {
    std::string_view key;
    std::string* out;
  };
  const textField texts[] = {
      {"id", &rec.id},
      {"path", &rec.path},
      {"model", &rec.model},
      {"effort", &rec.effort},
      {"collaborationMode", &rec.collaborationMode},
      {"tokenMode", &rec.tokenMode},
      {"toolApprovalMode", &rec.toolApprovalMode},
      {"topicId", &rec.topicId},
      {"title", &rec.title},
  };
  for (const textField& f : texts) {
    const std::string path = fmt::format("runtimeSessionRecord.{}", f.key);
    if (auto err = jd::DecodeString(jd::Field(item, f.key), *f.out, path)) return err;
  }
  if (auto err = jd::DecodeInt(jd::Field(item, "createdAtMs"), rec.createdAtMs,
                               "runtimeSessionRecord.createdAtMs")) {
    return err;
  }
  return jd::DecodeInt(jd::Field(item, "updatedAtMs"), rec.updatedAtMs,
                       "runtimeSessionRecord.updatedAtMs");
}

}  // namespace

// ---- the file form ------------------------------------------------------------------------------

base::Json registryRecordJson(const registryRecord& rec) {
  base::Json j = base::Json::object();
  j["id"] = rec.id;
  j["path"] = rec.path;
  j["model"] = rec.model;
  if (!rec.effort.empty()) j["effort"] = rec.effort;
  if (!rec.collaborationMode.empty()) j["collaborationMode"] = rec.collaborationMode;
  if (!rec.tokenMode.empty()) j["tokenMode"] = rec.tokenMode;
  if (!rec.toolApprovalMode.empty()) j["toolApprovalMode"] = rec.toolApprovalMode;
  j["topicId"] = rec.topicId;
  if (!rec.title.empty()) j["title"] = rec.title;
  if (rec.createdAtMs != 0) j["createdAtMs"] = rec.createdAtMs;
  if (rec.updatedAtMs != 0) j["updatedAtMs"] = rec.updatedAtMs;
  return j;
}

void sortRegistryRecords(std::vector<registryRecord>& records) {
  std::sort(records.begin(), records.end(), [](const registryRecord& a, const registryRecord& b) {
    if (a.updatedAtMs != b.updatedAtMs) return a.updatedAtMs > b.updatedAtMs;
    return a.id < b.id;
  });
}

std::string encodeRegistryFile(std::string_view workspace, std::vector<registryRecord> records) {
  sortRegistryRecords(records);
  base::Json sessions = base::Json::array();
  for (const registryRecord& rec : records) sessions.push_back(registryRecordJson(rec));
  base::Json j = base::Json::object();
  j["version"] = kRegistryVersion;
  j["workspace"] = canonicalRegistryWorkspace(workspace);
  j["sessions"] = std::move(sessions);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(j, opts);
}

base::Result<registryFile> decodeRegistryFile(std::string_view bytes) {
  auto parsed = base::ParseJsonKeepNumbers(bytes);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  registryFile file;
  if (j.is_null()) return file;
  if (!j.is_object()) {
    return base::Fail(jd::TypeError(j, "runtimeSessionRegistry", "runtimeSessionRegistry"));
  }
  if (auto err =
          jd::DecodeInt(jd::Field(j, "version"), file.version, "runtimeSessionRegistry.version")) {
    return base::Fail(err);
  }
  if (auto err = jd::DecodeString(jd::Field(j, "workspace"), file.workspace,
                                  "runtimeSessionRegistry.workspace")) {
    return base::Fail(err);
  }
  const base::Json* list = jd::Field(j, "sessions");
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(
          jd::TypeError(*list, "runtimeSessionRegistry.sessions", "[]runtimeSessionRecord"));
    }
    file.sessions.reserve(list->size());
    for (const base::Json& item : *list) {
      registryRecord rec;
      if (auto err = decodeRegistryRecord(item, rec)) return base::Fail(err);
      file.sessions.push_back(std::move(rec));
    }
  }
  return file;
}

// ---- paths --------------------------------------------------------------------------------------

base::Result<std::string> containedSessionPath(std::string_view dir, std::string_view path) {
  const std::string_view d = base::TrimUnicodeSpace(dir);
  const std::string_view p = base::TrimUnicodeSpace(path);
  if (d.empty() || p.empty() || base::ToLowerASCII(transcriptExtension(p)) != ".jsonl") {
    return base::Fail(base::NewError("path must be a JSONL transcript in the session directory"));
  }
  auto abs_dir = paths::Abs(d);
  if (!abs_dir) return base::Fail(abs_dir.error());
  auto abs_path = paths::Abs(p);
  if (!abs_path) return base::Fail(abs_path.error());
  auto rel = paths::Rel(*abs_dir, *abs_path);
  if (!rel || *rel == ".." || rel->starts_with("../") || paths::IsAbs(*rel)) {
    return base::Fail(base::NewError("path escapes the session directory"));
  }
  if (paths::Dir(*abs_path) != *abs_dir) {
    return base::Fail(base::NewError("path must be a direct child of the session directory"));
  }
  // The system ends a name at its first NUL byte: the look would be at another file than the
  // path handed back, so such a path is refused as the look itself would refuse it.
  if (abs_path->find('\0') != std::string::npos) {
    return base::Fail(base::ErrnoError("lstat: path with a NUL byte", EINVAL));
  }
  struct stat st {};
  if (::lstat(abs_path->c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Fail(base::ErrnoError("lstat " + *abs_path, err));
  } else if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::NewError("session transcript may not be a symbolic link"));
  }
  return *abs_path;
}

std::string canonicalRegistryWorkspace(std::string_view path) {
  const std::string trimmed(base::TrimUnicodeSpace(path));
  auto abs = paths::Abs(trimmed);
  return paths::CleanPath(abs ? *abs : trimmed);
}

bool sameRegistryWorkspace(std::string_view a, std::string_view b) {
  return canonicalRegistryWorkspace(a) == canonicalRegistryWorkspace(b);
}

// ---- the server's registry ----------------------------------------------------------------------

std::string Server::sessionRegistryPath() const {
  std::string configured(base::TrimUnicodeSpace(opts.RegistryPath));
  if (!configured.empty()) return configured;
  std::string sock;
  {
    std::lock_guard<std::mutex> lock(mu);
    sock = socket;
  }
  if (base::TrimUnicodeSpace(sock).empty()) return "";
  return paths::Join({paths::Dir(sock), kRegistryFileName});
}

std::string Server::sessionDir() const {
  std::string configured(base::TrimUnicodeSpace(opts.SessionDir));
  if (!configured.empty()) return configured;
  return paths::SessionDir();
}

base::Error Server::validateSessionRecord(const registryRecord& rec) const {
  if (!rec.id.starts_with("session_") || base::TrimUnicodeSpace(rec.topicId).empty()) {
    return base::NewError("invalid Remote session identity");
  }
  if (base::TrimUnicodeSpace(rec.model).empty()) {
    return base::NewError(fmt::format("session {} has no model", rec.id));
  }
  auto contained = containedSessionPath(sessionDir(), rec.path);
  if (!contained) return base::Errorf("session {} path: {}", rec.id, contained.error());
  if (*contained != rec.path) {
    return base::NewError(fmt::format("session {} path is not canonical", rec.id));
  }
  return {};
}

base::Error Server::ensureSessionsRestored(const base::Context& ctx) {
  const std::string path = sessionRegistryPath();
  if (path.empty()) return {};
  // A profile change a crash left half done is settled first.
  if (auto err = recoverProfileTransaction()) return err;

  std::lock_guard<std::mutex> registry_lock(registryMu);
  if (!registryRead) {
    registryFile file;
    auto bytes = fileutil::ReadRegularFile(path);
    if (!bytes) {
      if (base::ErrnoOf(bytes.error()) != ENOENT) {
        return base::Errorf("read Remote session registry: {}", bytes.error());
      }
      file.version = kRegistryVersion;
      file.workspace = opts.Workspace;
    } else {
      auto decoded = decodeRegistryFile(*bytes);
      if (!decoded) return base::Errorf("decode Remote session registry: {}", decoded.error());
      file = std::move(*decoded);
    }
    if (file.version != kRegistryVersion) {
      return base::NewError(
          fmt::format("unsupported Remote session registry version {}", file.version));
    }
    if (!sameRegistryWorkspace(file.workspace, opts.Workspace)) {
      return base::NewError("Remote session registry belongs to another workspace");
    }
    // A later record with the same id replaces an earlier one, in the earlier one's place.
    std::vector<registryRecord> valid;
    std::map<std::string, size_t> index;
    for (registryRecord& rec : file.sessions) {
      if (auto err = validateSessionRecord(rec)) {
        logf("ignore invalid session record", err);
        continue;
      }
      auto [it, fresh] = index.emplace(rec.id, valid.size());
      if (fresh) {
        valid.push_back(std::move(rec));
      } else {
        valid[it->second] = std::move(rec);
      }
    }
    dormant = std::move(valid);
    registryRead = true;
  }

  // Records that came back (or whose session is live already) leave the list in one pass at the
  // end, also when the context ended part-way.
  std::set<std::string> restored_ids;
  base::Error ended;
  for (const registryRecord& rec : dormant) {
    if (auto err = ctx.Err()) {
      ended = err;
      break;
    }
    bool live = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      live = sessions.contains(protocol::SessionID(rec.id));
    }
    if (live) {
      restored_ids.insert(rec.id);
      continue;
    }
    auto restored = restoreSessionRecord(ctx, rec);
    if (!restored) {
      logf("defer session restore", restored.error());
      continue;
    }
    bool raced = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      raced = !sessions.emplace((*restored)->id, *restored).second;
    }
    if (raced) closeRuntimeSession(*restored);
    restored_ids.insert(rec.id);
  }
  std::erase_if(dormant, [&](const registryRecord& r) { return restored_ids.contains(r.id); });
  return ended;
}

base::Result<sessionPtr> Server::restoreSessionRecord(const base::Context& /*ctx*/,
                                                      const registryRecord& rec) {
  const std::optional<std::string> effort =
      rec.effort.empty() ? std::nullopt : std::optional<std::string>(rec.effort);
  auto sink = std::make_shared<sessionSink>(weak_from_this(), protocol::SessionID(rec.id));
  const std::string token_mode =
      rec.tokenMode == "economy" || rec.tokenMode == "delivery" ? rec.tokenMode : "full";

  // Built like a created session's controller: it keeps the server's context, not the request's.
  auto built = buildController(backgroundTasks()->ctx(), rec.model, effort, sink, token_mode);
  if (!built)
    return base::Fail(base::Errorf("restore session {} controller: {}", rec.id, built.error()));
  SessionControllerPtr ctrl = std::move(*built);
  if (!ctrl) {
    return base::Fail(
        base::NewError(fmt::format("restore session {} controller: builder returned nil", rec.id)));
  }

  auto keeper = std::make_shared<control::SessionLeaseKeeper>();
  if (auto err = keeper->Rebind(rec.path)) {
    ctrl->Close();
    keeper->Release();
    return base::Fail(base::Errorf("restore session {} lease: {}", rec.id, err));
  }

  auto loaded = kestovan::session::LoadSession(rec.path, {}, clock());
  if (!loaded) {
    if (base::ErrnoOf(loaded.error()) != ENOENT) {
      ctrl->Close();
      keeper->Release();
      return base::Fail(base::Errorf("restore session {} transcript: {}", rec.id, loaded.error()));
    }
    ctrl->SetSessionPath(rec.path);
  } else {
    provider::SharedMessages messages = (*loaded)->Snapshot();
    if (messages.empty()) {
      ctrl->SetSessionPath(rec.path);
    } else {
      ctrl->AdoptHistory(messages.get(), rec.path);
    }
  }

  auto s = std::make_shared<session>();
  s->id = protocol::SessionID(rec.id);
  s->ctrl = ctrl;
  s->leases = keeper;
  s->model = ctrl->ModelRef();
  s->effort = rec.effort;
  s->collaboration = rec.collaborationMode == "goal" || rec.collaborationMode == "plan"
                         ? rec.collaborationMode
                         : std::string("normal");
  s->tokenMode = token_mode;
  s->toolApproval = rec.toolApprovalMode == "auto" || rec.toolApprovalMode == "yolo"
                        ? rec.toolApprovalMode
                        : std::string("ask");
  s->topicID = protocol::TopicID(rec.topicId);
  const std::string title(base::TrimUnicodeSpace(rec.title));
  s->title = title.empty() ? std::string("New session") : title;
  s->runtimeEpoch = newRuntimeEpoch();
  s->createdAt = rec.createdAtMs > 0 ? rec.createdAtMs : nowMillis();
  s->updatedAt = rec.updatedAtMs > 0 ? rec.updatedAtMs : s->createdAt;
  s->sink = std::move(sink);

  applyControllerProfile(ctrl, s->collaboration, s->toolApproval);
  return s;
}

base::Error Server::persistSessionRegistry() {
  const std::string path = sessionRegistryPath();
  if (path.empty()) return {};

  std::lock_guard<std::mutex> registry_lock(registryMu);
  if (!registryRead) return {};

  std::map<std::string, registryRecord> records;
  for (const registryRecord& rec : dormant) records[rec.id] = rec;

  struct activeRecord {
    registryRecord rec;
    SessionControllerPtr ctrl;
  };
  std::vector<activeRecord> active;
  {
    std::lock_guard<std::mutex> lock(mu);
    // After the shutdown emptied the table, the registry it wrote stays: no later writer may
    // replace it with an empty one, nor take what it asked to save as saved.
    if (shutdownState == shutdownStage::sessionsClosed) {
      return base::NewError("session registry: not written after the shutdown closed the sessions");
    }
    active.reserve(sessions.size());
    for (const auto& [id, s] : sessions) {
      if (!s || !s->ctrl) continue;
      registryRecord rec;
      rec.id = s->id;
      rec.model = s->model;
      rec.effort = s->effort;
      rec.collaborationMode = s->collaboration;
      rec.tokenMode = s->tokenMode;
      rec.toolApprovalMode = s->toolApproval;
      rec.topicId = s->topicID;
      rec.title = s->title;
      rec.createdAtMs = s->createdAt;
      rec.updatedAtMs = s->updatedAt;
      active.push_back({std::move(rec), s->ctrl});
    }
  }

  const std::string dir = sessionDir();
  for (activeRecord& a : active) {
    auto contained = containedSessionPath(dir, a.ctrl->SessionPath());
    if (!contained) return base::Errorf("persist session {}: {}", a.rec.id, contained.error());
    a.rec.path = std::move(*contained);
    records[a.rec.id] = std::move(a.rec);
  }

  std::vector<registryRecord> list;
  list.reserve(records.size());
  for (auto& [id, rec] : records) list.push_back(std::move(rec));
  const std::string data = encodeRegistryFile(opts.Workspace, std::move(list));
  return fileutil::AtomicWriteFile(base::Background(), path, data, kRegistryFileMode);
}

}  // namespace kestovan::remote::workbench::runtime
