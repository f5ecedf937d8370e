// Attachments of the composer: pasted images and files, the clipboard's image and paths dropped
// onto the window become something a prompt can reference with "@": a copy under the workspace's
// ".kestovan/attachments", a path inside the workspace, or an external folder reference
// registered with the tab's controller. The storing itself is the controller package's
// (control/attachments.h); this side picks the workspace root of the tab and passes it on, so no
// call ever changes the process's working folder and calls of different tabs never meet.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kestovan::desktop {

// What a dropped path became. JSON: "kind", "path", then "isDir" (left out when false),
// "displayPath" and "previewUrl" (each left out when empty).
struct DroppedItem {
  std::string Kind;  // "attachment" (a copy in the attachment folder) or "workspace"
  std::string Path;  // the attachment path, the workspace-relative path or the reference path
  bool IsDir = false;
  std::string DisplayPath;  // an external folder's absolute path with "/" separators
  std::string PreviewURL;   // the data URL of a copied image

  bool operator==(const DroppedItem&) const = default;
};

inline constexpr std::string_view kDroppedAttachment = "attachment";
inline constexpr std::string_view kDroppedWorkspace = "workspace";

base::Json ToJson(const DroppedItem& item);

// Whether the path's lower-cased extension (from the last "." of its last element) is one of
// ".gif", ".jpg", ".jpeg", ".png", ".webp".
bool isImageExt(std::string_view path);

// The path relative to root with "/" separators and whether it lies inside root (the root itself:
// "."). Lexical: the root is made absolute first, a relative path is never inside, and a result
// of ".." or one beginning "../" is outside.
std::pair<std::string, bool> workspaceRelativeIn(std::string_view path, std::string_view root);

}  // namespace kestovan::desktop
