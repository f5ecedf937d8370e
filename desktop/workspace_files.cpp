// The workspace file panel. Local reads never trust the path's text: the folder a tab may touch
// (its workspace base or a registered external folder) is resolved through its links, the asked
// path must resolve inside it, and the file is opened through a fileutil::ConfinedRoot of that
// folder, so neither "..", an absolute path nor a link can lead a listing, a preview, a media
// token or the file manager outside.
#include "desktop/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/external.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/media.h"
#include "desktop/remote_workbench.h"
#include "desktop/switches.h"
#include "desktop/tab.h"
#include "desktop/views.h"
#include "desktop/workspace_tables.h"
#include "fileref/fileref.h"
#include "fileutil/confined.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/registry.h"

namespace kestovan::desktop {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;

namespace {

// A preview shows at most this much text; one byte more is read to know that there was more.
constexpr int64_t kPreviewLimit = 2 * 1024 * 1024;
constexpr int kSearchLimit = 20;

constexpr std::string_view kRemoteOpenRefused =
    "CAPABILITY_UNAVAILABLE: Remote workspace paths cannot be opened by the Desktop file manager";
constexpr std::string_view kRemoteRevealRefused =
    "CAPABILITY_UNAVAILABLE: Remote workspace paths cannot be revealed by the Desktop file "
    "manager";

// The folder a tab may touch and the path asked for inside it (lexical, absolute).
struct localTarget {
  std::string folder;
  std::string candidate;
};

// An opened-beneath view of a local path: the link-free folder, its root handle and the
// link-free relative path of the entry below it.
struct confinedPath {
  std::string realFolder;
  std::string rel;  // "." for the folder itself
  fileutil::ConfinedRoot root;

  std::string real() const { return rel == "." ? realFolder : realFolder + "/" + rel; }
};

// Why a confined resolution failed: the path cannot be reached at all (missing, unreadable:
// the system's text), or it leads outside the folder.
struct confineFailure {
  base::Error err;
  bool outside = false;
};

tl::expected<confinedPath, confineFailure> confine(const localTarget& t) {
  auto folder = workspaceRealPath(t.folder);
  if (!folder) return tl::unexpected(confineFailure{folder.error(), true});
  auto real = workspaceRealPath(t.candidate);
  if (!real) return tl::unexpected(confineFailure{real.error(), false});
  auto rel = workspaceRelBeneath(*folder, *real);
  if (!rel) return tl::unexpected(confineFailure{ErrPermission, true});
  auto root = fileutil::ConfinedRoot::Open(*folder);
  if (!root) return tl::unexpected(confineFailure{base::ErrnoError("open " + *folder), true});
  return confinedPath{*folder, std::move(*rel), std::move(*root)};
}

// The controller behind a session, when it can browse external folder references.
control::Controller* externalFolders(const std::shared_ptr<control::SessionAPI>& ctrl) {
  return dynamic_cast<control::Controller*>(ctrl.get());
}

// The registered external folder and the local path a reference path names; none when it
// names no registered folder of the controller.
std::optional<localTarget> externalTarget(control::Controller& c, std::string_view path) {
  auto local = c.ExternalFolderRefLocalPath(path);
  if (!local) return std::nullopt;
  // The folder itself is the reference's first two segments after the prefix.
  const std::string norm = control::normalizeExternalFolderRefToken(path);
  std::string_view rest = std::string_view(norm).substr(control::kExternalFolderRefPrefix.size());
  const size_t hexEnd = rest.find('/');
  if (hexEnd == std::string_view::npos) return std::nullopt;
  const size_t nameEnd = rest.find('/', hexEnd + 1);
  const std::string token =
      std::string(control::kExternalFolderRefPrefix) + std::string(rest.substr(0, nameEnd));
  auto folder = c.ExternalFolderRefLocalPath(token);
  if (!folder) return std::nullopt;
  return localTarget{folder->LocalPath, local->LocalPath};
}

DirEntry dirEntry(std::string name, bool isDir, std::string path = "") {
  DirEntry e;
  e.Name = std::move(name);
  e.Path = std::move(path);
  e.IsDir = isDir;
  return e;
}

DirEntry fromExternal(const control::ExternalFolderRefEntry& x) {
  DirEntry e = dirEntry(x.Name, x.IsDir, x.Path);
  e.DisplayName = x.DisplayName;
  e.DisplayPath = x.DisplayPath;
  return e;
}

std::vector<DirEntry> fromRemote(const std::vector<remote::protocol::FileEntry>& entries) {
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(dirEntry(e.Name, e.IsDir, e.Path));
  return out;
}

bool byLowerName(const DirEntry& a, const DirEntry& b) {
  return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
}

// The folder's entries as a listing shows them; relDir is the folder's path from the workspace
// root ("" for the root, none outside a workspace) for the build-output rule.
std::vector<DirEntry> listConfined(const confinedPath& cp, std::optional<std::string> relDir) {
  fileutil::Fd dir = cp.root.OpenDir(cp.rel);
  if (!dir) return {};
  // A second handle for the entries' own status after the listing consumed the first.
  fileutil::Fd statDir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!statDir) return {};
  auto entries = fileutil::ReadDirEntries(std::move(dir), cp.real());
  if (!entries) return {};
  std::vector<DirEntry> dirs, files;
  for (const auto& e : *entries) {
    if (workspaceEntryHidden(e.name)) continue;
    if (e.is_dir) {
      if (relDir && workspaceBuildOutputDir(workspaceEntryRel(*relDir, e.name))) continue;
      dirs.push_back(dirEntry(e.name, true));
      continue;
    }
    struct stat st {};
    if (::fstatat(statDir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back(dirEntry(e.name, false));
  }
  std::stable_sort(dirs.begin(), dirs.end(), byLowerName);
  std::stable_sort(files.begin(), files.end(), byLowerName);
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()),
              std::make_move_iterator(files.end()));
  return dirs;
}

bool hasBOM(std::string_view d) {
  return (d.size() >= 3 && d.starts_with("\xEF\xBB\xBF")) ||
         (d.size() >= 2 && (d.starts_with("\xFF\xFE") || d.starts_with("\xFE\xFF")));
}

// The encoding classes whose data is not shown as text.
bool undecodable(enc::Kind k) { return k == enc::Kind::UTF8Escaped || k == enc::Kind::Unknown; }

// Fills Body or Binary of p from the head of a file.
void classifyPreview(std::string data, FilePreview& p) {
  if (!hasBOM(data)) {
    if (data.find('\0') != std::string::npos) {
      p.Binary = true;
      return;
    }
    if (p.Truncated) data = trimUTF8PartialSuffix(data);
  }
  auto [kind, bytes] = enc::Detect(data);
  if (undecodable(kind)) {
    p.Binary = true;
    return;
  }
  p.Body = enc::Decode(bytes, kind);
}

// Reads up to want bytes from fd; an ErrnoError "read <what>: ..." on failure. The buffer grows
// with what arrives, so a small file costs no more than its size whatever the limit.
base::Result<std::string> readUpTo(int fd, int64_t want, const std::string& what) {
  constexpr size_t kFirstChunk = 64 * 1024;
  const auto cap = static_cast<size_t>(want);
  std::string buf;
  size_t got = 0;
  while (got < cap) {
    if (got == buf.size()) buf.resize(std::min(cap, std::max(kFirstChunk, buf.size() * 2)));
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + what));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

FilePreview previewError(std::string_view path, std::string err) {
  FilePreview p;
  p.Path = std::string(path);
  p.Err = std::move(err);
  return p;
}

}  // namespace

// ---- records ----

base::Json ToJson(const DirEntry& e) {
  base::Json j = base::Json::object();
  j["name"] = e.Name;
  if (!e.Path.empty()) j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  if (!e.DisplayName.empty()) j["displayName"] = e.DisplayName;
  if (!e.DisplayPath.empty()) j["displayPath"] = e.DisplayPath;
  return j;
}

base::Json ToJson(const FilePreview& p) {
  base::Json j = base::Json::object();
  j["path"] = p.Path;
  j["body"] = p.Body;
  j["size"] = p.Size;
  j["truncated"] = p.Truncated;
  j["binary"] = p.Binary;
  if (!p.Kind.empty()) j["kind"] = p.Kind;
  if (!p.Mime.empty()) j["mime"] = p.Mime;
  if (!p.URL.empty()) j["url"] = p.URL;
  if (!p.Err.empty()) j["err"] = p.Err;
  return j;
}

// ---- path helpers ----

base::Result<std::string> workspaceRelBeneath(std::string_view base, std::string_view target) {
  auto rel = paths::Rel(base, target);
  if (!rel) return rel;
  if (*rel == ".." || rel->starts_with("../")) return base::Fail(ErrPermission);
  return rel;
}

base::Result<std::string> workspaceRealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return base::Fail(base::ErrnoError("stat " + path));
  return std::string(resolved.get());
}

base::Result<std::any> workbenchResult(App& app, std::string_view method,
                                       const base::Json& params) {
  auto raw = app.workbenchRequest(method, params);
  if (!raw) return base::Fail(raw.error());
  return remote::protocol::DecodeResult(method, base::CompactJson(*raw));
}

base::Result<std::string> workspaceBaseFromRoot(std::string_view root) {
  const std::string r = base::Trimmed(root);
  if (r.empty() || r == ".") return paths::Abs(".");
  auto abs = paths::Abs(r);
  if (!abs) return paths::CleanPath(r);
  return abs;
}

base::Result<std::string> workspacePathForBase(std::string_view base, std::string_view path) {
  if (path.empty()) return base::Fail(ErrInvalidArgument);
  const std::string cleanBase = paths::CleanPath(base);
  const std::string joined =
      paths::IsAbs(path) ? paths::CleanPath(path) : paths::Join({cleanBase, path});
  auto rel = workspaceRelBeneath(cleanBase, joined);
  if (!rel) return base::Fail(rel.error());
  return joined;
}

std::string workspaceEntryRel(std::string_view folder, std::string_view name) {
  std::string f(folder);
  std::replace(f.begin(), f.end(), '\\', '/');
  const size_t first = f.find_first_not_of('/');
  if (first == std::string::npos)
    f.clear();
  else
    f = f.substr(first, f.find_last_not_of('/') - first + 1);
  if (f.empty() || f == ".") return std::string(name);
  return f + "/" + std::string(name);
}

std::pair<std::string, std::string> previewMediaKind(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string mime = workspaceMediaMIMEType(name.substr(dot));
  if (mime.starts_with("image/")) return {"image", std::move(mime)};
  if (mime == "application/pdf") return {"pdf", std::move(mime)};
  return {};
}

base::Result<std::pair<std::string, bool>> readFileUTF8Limit(std::string_view path, int64_t limit) {
  if (limit < 0) return base::Fail(base::Errorf("invalid read limit {}", limit));
  const std::string p(path);
  fileutil::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Fail(base::ErrnoError("open " + p));
  return readFdUTF8Limit(fd.get(), p, limit);
}

base::Result<std::pair<std::string, bool>> readFdUTF8Limit(int fd, std::string_view what,
                                                           int64_t limit) {
  if (limit < 0) return base::Fail(base::Errorf("invalid read limit {}", limit));
  const std::string p(what);
  // One byte past the limit tells a file that is too large (no overflow at the largest limit).
  auto data = readUpTo(fd, limit < std::numeric_limits<int64_t>::max() ? limit + 1 : limit, p);
  if (!data) return base::Fail(data.error());
  if (static_cast<int64_t>(data->size()) > limit) return std::pair<std::string, bool>{"", true};
  std::string text = enc::DecodeToUTF8(*data);
  if (static_cast<int64_t>(text.size()) > limit) return std::pair<std::string, bool>{"", true};
  return std::pair<std::string, bool>{std::move(text), false};
}

// ---- App: targets ----

App::workspaceTarget App::workspaceTargetForTab(std::string_view tabID) const {
  const std::string id = base::Trimmed(tabID);
  std::shared_lock lock(mu);
  if (auto tab = tabByIDLocked(id)) return {tab->WorkspaceRoot, tab->Ctrl, true};
  if (id.empty()) return {".", nullptr, true};
  return {};
}

base::Result<std::string> App::activeWorkspaceBase() {
  return workspaceBaseFromRoot(activeWorkspaceRoot());
}

namespace {

// The folder a path of the target may reach and the path itself: a registered external
// folder's, else the workspace's.
base::Result<localTarget> localTargetFor(const App::workspaceTarget& t, std::string_view path) {
  if (!t.found) return base::Fail(ErrNotExist);
  if (control::Controller* c = externalFolders(t.ctrl)) {
    if (auto ext = externalTarget(*c, path)) return *ext;
  }
  auto base = workspaceBaseFromRoot(t.root);
  if (!base) return base::Fail(base.error());
  auto p = workspacePathForBase(*base, path);
  if (!p) return base::Fail(p.error());
  return localTarget{*base, *p};
}

}  // namespace

base::Result<std::string> App::workspaceOrExternalPathForTab(std::string_view tabID,
                                                             std::string_view path) {
  auto t = localTargetFor(workspaceTargetForTab(tabID), path);
  if (!t) return base::Fail(t.error());
  return t->candidate;
}

// ---- App: bound operations ----

std::vector<DirEntry> App::ListDir(std::string_view path) { return ListDirForTab("", path); }

std::vector<DirEntry> App::ListDirForTab(std::string_view tabID, std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) {
    // Only the host's first page; its paging fields are not followed.
    auto r = workbenchResultAs<remote::protocol::FileListResult>(*this, "file/list",
                                                                 base::Json{{"path", path}});
    return r ? fromRemote(r->Entries) : std::vector<DirEntry>{};
  }
  const workspaceTarget t = workspaceTargetForTab(tabID);
  if (!t.found) return {};
  if (control::Controller* c = externalFolders(t.ctrl)) {
    auto [entries, handled] = c->ListExternalFolderRefDir(path);
    if (handled) {
      std::vector<DirEntry> out;
      out.reserve(entries.size());
      for (const auto& e : entries) out.push_back(fromExternal(e));
      return out;
    }
  }
  auto base = workspaceBaseFromRoot(t.root);
  if (!base) return {};
  std::string dir = *base;
  if (!path.empty()) {
    auto p = workspacePathForBase(*base, path);
    if (!p) return {};
    dir = *p;
  }
  auto cp = confine({*base, dir});
  if (!cp) return {};
  // The build-output rule reads the folder's path from the root, however it was asked for.
  std::string relDir = fs::path(dir).lexically_relative(*base).string();
  return listConfined(*cp, relDir);
}

std::vector<DirEntry> App::SearchFileRefs(std::string_view query) {
  return SearchFileRefsForTab("", query);
}

std::vector<DirEntry> App::SearchFileRefsForTab(std::string_view tabID, std::string_view query) {
  if (activeWorkbenchTargetIsRemote()) {
    auto r = workbenchResultAs<remote::protocol::FileSearchResult>(*this, "file/search",
                                                                   base::Json{{"query", query}});
    return r ? fromRemote(r->Entries) : std::vector<DirEntry>{};
  }
  const workspaceTarget t = workspaceTargetForTab(tabID);
  if (!t.found) return {};
  auto base = workspaceBaseFromRoot(t.root);
  if (!base) return {};
  std::vector<DirEntry> out;
  for (auto& r : fileref::Search(*base, query, kSearchLimit)) {
    out.push_back(dirEntry(std::move(r.Path), r.IsDir));
  }
  if (control::Controller* c = externalFolders(t.ctrl)) {
    for (const auto& e : c->SearchExternalFolderRefs(query, kSearchLimit)) {
      out.push_back(fromExternal(e));
    }
  }
  return out;
}

FilePreview App::ReadFile(std::string_view path) { return ReadFileForTab("", path); }

FilePreview App::ReadFileForTab(std::string_view tabID, std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) {
    auto r = workbenchResultAs<remote::protocol::FilePreviewResult>(*this, "file/preview",
                                                                    base::Json{{"path", path}});
    if (!r) return previewError(path, r.error().Message());
    FilePreview p;
    p.Path = r->Path;
    p.Body = r->Body.value_or("");
    p.Size = r->SizeBytes;
    p.Truncated = r->Truncated;
    p.Binary = r->Binary;
    p.Kind = r->Kind;
    return p;
  }
  auto target = localTargetFor(workspaceTargetForTab(tabID), path);
  if (!target) return previewError(path, "invalid path");
  auto cp = confine(*target);
  if (!cp) {
    if (cp.error().outside) return previewError(path, "invalid path");
    return previewError(path, cp.error().err.Message());
  }
  struct stat st {};
  if (!cp->root.Stat(cp->rel, &st)) {
    return previewError(path, base::ErrnoError("stat " + target->candidate).Message());
  }
  if (S_ISDIR(st.st_mode)) return previewError(path, "path is a directory");
  if (!S_ISREG(st.st_mode)) return previewError(path, "path is not a regular file");
  FilePreview p;
  p.Path = std::string(path);
  p.Size = static_cast<int64_t>(st.st_size);

  const std::string real = cp->real();
  if (auto [kind, mime] = previewMediaKind(real); !kind.empty()) {
    const std::string name = fs::path(real).filename().string();
    const base::Time mtime(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const std::string token =
        ensureMediaTokenStore()->create(real, name, mime, kind, p.Size, mtime);
    p.Kind = std::move(kind);
    p.Mime = std::move(mime);
    p.URL = workspaceMediaURL(token, name);
    return p;
  }

  fileutil::Fd fd = cp->root.OpenFile(cp->rel);
  if (!fd) return previewError(path, base::ErrnoError("open " + target->candidate).Message());
  auto data = readUpTo(fd.get(), kPreviewLimit + 1, target->candidate);
  if (!data) return previewError(path, data.error().Message());
  if (static_cast<int64_t>(data->size()) > kPreviewLimit) {
    p.Truncated = true;
    data->resize(static_cast<size_t>(kPreviewLimit));
  }
  classifyPreview(std::move(*data), p);
  return p;
}

namespace {

// The link-free path the file manager gets: only one inside the tab's workspace or a registered
// external folder; ErrInvalidArgument otherwise.
base::Result<std::string> fileManagerPath(const App::workspaceTarget& t, std::string_view path) {
  auto target = localTargetFor(t, path);
  if (!target) return base::Fail(ErrInvalidArgument);
  auto cp = confine(*target);
  if (!cp) return base::Fail(ErrInvalidArgument);
  return cp->real();
}

}  // namespace

base::Error App::OpenWorkspacePath(std::string_view path) {
  return OpenWorkspacePathForTab("", path);
}

base::Error App::OpenWorkspacePathForTab(std::string_view tabID, std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) return base::NewError(std::string(kRemoteOpenRefused));
  auto abs = fileManagerPath(workspaceTargetForTab(tabID), path);
  if (!abs) return abs.error();
  return openWorkspacePath(*abs);
}

base::Error App::RevealWorkspacePath(std::string_view path) {
  return RevealWorkspacePathForTab("", path);
}

base::Error App::RevealWorkspacePathForTab(std::string_view tabID, std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) return base::NewError(std::string(kRemoteRevealRefused));
  auto abs = fileManagerPath(workspaceTargetForTab(tabID), path);
  if (!abs) return abs.error();
  return revealPath(*abs);
}

namespace {

base::Json entriesJson(const std::vector<DirEntry>& entries) {
  base::Json out = base::Json::array();
  for (const auto& e : entries) out.push_back(ToJson(e));
  return out;
}

}  // namespace

void App::bindFileViewOperations(Bridge& bridge) {
  bridge.Bind("ListDir", [this](const std::string& path) { return entriesJson(ListDir(path)); });
  bridge.Bind("ListDirForTab", [this](const std::string& tabID, const std::string& path) {
    return entriesJson(ListDirForTab(tabID, path));
  });
  bridge.Bind("SearchFileRefs",
              [this](const std::string& query) { return entriesJson(SearchFileRefs(query)); });
  bridge.Bind("SearchFileRefsForTab", [this](const std::string& tabID, const std::string& query) {
    return entriesJson(SearchFileRefsForTab(tabID, query));
  });
  bridge.Bind("ReadFile", [this](const std::string& path) { return ToJson(ReadFile(path)); });
  bridge.Bind("ReadFileForTab", [this](const std::string& tabID, const std::string& path) {
    return ToJson(ReadFileForTab(tabID, path));
  });
  bridge.Bind("OpenWorkspacePath",
              [this](const std::string& path) { return OpenWorkspacePath(path); });
  bridge.Bind("OpenWorkspacePathForTab", [this](const std::string& tabID, const std::string& path) {
    return OpenWorkspacePathForTab(tabID, path);
  });
  bridge.Bind("RevealWorkspacePath",
              [this](const std::string& path) { return RevealWorkspacePath(path); });
  bridge.Bind("RevealWorkspacePathForTab",
              [this](const std::string& tabID, const std::string& path) {
                return RevealWorkspacePathForTab(tabID, path);
              });
}

}  // namespace kestovan::desktop
