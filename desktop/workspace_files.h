// The workspace file panel of a tab: listing a folder, searching "@" references, previewing a
// file, and opening or revealing it in the system's file manager; and the path helpers that decide
// which folder a tab works in and which paths it may touch. A tab works in its local workspace
// root, in a folder dropped onto it that its controller registered as an external folder
// reference ("__kestovan_external_folder/..."), or, with a remote workbench target, on the remote
// host (listing, search and preview become requests; opening and revealing are refused).
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {

class App;

// One row of a listing or a search. JSON: "name", "path" (left out when empty), "isDir",
// "displayName" and "displayPath" (left out when empty).
struct DirEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  std::string DisplayName;
  std::string DisplayPath;
};

// A preview. JSON: "path", "body", "size", "truncated", "binary", then "kind", "mime", "url" and
// "err", each left out when empty. With Err set the content fields are empty.
struct FilePreview {
  std::string Path;
  std::string Body;
  int64_t Size = 0;
  bool Truncated = false;
  bool Binary = false;
  std::string Kind;
  std::string Mime;
  std::string URL;
  std::string Err;
};

base::Json ToJson(const DirEntry& e);
base::Json ToJson(const FilePreview& p);

// The absolute folder of a root: the working directory for "" or "."; else the root made
// absolute (the root itself when that fails), cleaned.
base::Result<std::string> workspaceBaseFromRoot(std::string_view root);
// The path joined to base (an absolute path kept), cleaned; an empty path is ErrInvalidArgument,
// a path that leaves base ErrPermission.
base::Result<std::string> workspacePathForBase(std::string_view base, std::string_view path);
// The root-relative path of an entry of the listed folder (folder "" or ".": the name).
std::string workspaceEntryRel(std::string_view folder, std::string_view name);
// (kind, MIME type) of a media file by its lower-cased extension: ("image", "image/png"),
// ("pdf", "application/pdf"); ("", "") otherwise.
std::pair<std::string, std::string> previewMediaKind(std::string_view path);
// The path of target relative to base (both clean, both absolute or both relative): "." for base
// itself; ErrPermission when target lies outside base; paths::Rel's error when the two cannot be
// related.
base::Result<std::string> workspaceRelBeneath(std::string_view base, std::string_view target);
// The link-free absolute form of an existing path; an ErrnoError "stat <path>: ..." otherwise.
base::Result<std::string> workspaceRealPath(const std::string& path);

// One Remote V1 request to the connected workbench, its result decoded and validated as the
// method's registered result type (held by the std::any).
base::Result<std::any> workbenchResult(App& app, std::string_view method, const base::Json& params);
// workbenchResult as T.
template <class T>
base::Result<T> workbenchResultAs(App& app, std::string_view method, const base::Json& params) {
  auto decoded = workbenchResult(app, method, params);
  if (!decoded) return base::Fail(decoded.error());
  const T* v = std::any_cast<T>(&*decoded);
  if (!v) return base::Fail(base::Errorf("{} result: unexpected type", method));
  return *v;
}

// At most limit bytes of a file as UTF-8 (encoding detected and decoded): (text, too large).
// "invalid read limit %d" for a negative limit.
base::Result<std::pair<std::string, bool>> readFileUTF8Limit(std::string_view path, int64_t limit);
// readFileUTF8Limit of an opened file (what names it in errors); the descriptor stays open.
base::Result<std::pair<std::string, bool>> readFdUTF8Limit(int fd, std::string_view what,
                                                           int64_t limit);

}  // namespace kestovan::desktop
