// The composer's attachments: each call resolves the tab's workspace root once and hands it to
// the controller package's attachment functions, which resolve everything below that root.
#include "desktop/attachments_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "control/attachments.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace fs = std::filesystem;

base::Json ToJson(const DroppedItem& item) {
  base::Json out{{"kind", item.Kind}, {"path", item.Path}};
  if (item.IsDir) out["isDir"] = true;
  if (!item.DisplayPath.empty()) out["displayPath"] = item.DisplayPath;
  if (!item.PreviewURL.empty()) out["previewUrl"] = item.PreviewURL;
  return out;
}

bool isImageExt(std::string_view path) {
  // From the last "." of the last element: a file named ".png" has the extension ".png".
  const size_t dot = path.rfind('.');
  const size_t sep = path.rfind('/');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot)) return false;
  const std::string ext = base::ToLowerASCII(path.substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

std::pair<std::string, bool> workspaceRelativeIn(std::string_view path, std::string_view root) {
  auto absRoot = paths::Abs(root.empty() ? std::string_view(".") : root);
  if (!absRoot) return {"", false};
  const fs::path p(path);
  if (!p.is_absolute()) return {"", false};
  // Both cleaned and without a trailing separator, so "/w/" and "/w/." name the root itself.
  const auto clean = [](const fs::path& in) {
    fs::path out = in.lexically_normal();
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  const fs::path rel = clean(p).lexically_relative(clean(fs::path(*absRoot)));
  if (rel.empty() || rel.is_absolute()) return {"", false};
  const std::string text = rel.generic_string();
  if (text == ".." || text.starts_with("../")) return {"", false};
  return {text, true};
}

// ---- App ----

base::Result<std::string> App::attachmentRootForTab(std::string_view tabID) {
  const std::string id = base::Trimmed(tabID);
  std::shared_ptr<WorkspaceTab> tab = tabByID(id);
  if (!tab && !id.empty()) return base::Fail(base::Errorf("tab {} not found", base::Quote(id)));
  std::string root;
  if (tab) {
    reconcileTabWithPinnedSessionMeta(tab);
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
  }
  if (base::TrimSpace(root).empty()) root = ".";
  // Absolute once, here: what the calls below resolve never depends on the working folder later.
  return paths::Abs(root);
}

base::Result<std::string> App::SavePastedImage(std::string_view dataURL) {
  return SavePastedImageForTab("", dataURL);
}

base::Result<std::string> App::SavePastedImageForTab(std::string_view tabID,
                                                     std::string_view dataURL) {
  auto root = attachmentRootForTab(tabID);
  if (!root) return base::Fail(root.error());
  return control::SaveImageDataURLInRoot(*root, dataURL);
}

base::Result<std::string> App::SaveClipboardImage() { return SaveClipboardImageForTab(""); }

base::Result<std::string> App::SaveClipboardImageForTab(std::string_view tabID) {
  auto root = attachmentRootForTab(tabID);
  if (!root) return base::Fail(root.error());
  std::optional<std::string> png;
  bool windowHasNone = false;
  // The shell waits for its main loop: no App lock is held here.
  if (ShellContext shell = shellContext()) {
    auto got = shell->ClipboardImage();
    if (!got) {
      base::log::Warn("desktop: the window could not read the clipboard image",
                      {{"err", got.error()}});
    } else if (*got) {
      png = std::move(**got);
    } else {
      windowHasNone = true;
    }
  }
  if (!png) {
    auto read = control::readClipboardImage(base::Background(), {});
    if (!read) {
      // The window's "no image" is the answer; the program's failure only adds noise to it.
      if (windowHasNone) {
        return base::Fail(base::NewError("read clipboard image: clipboard has no image"));
      }
      return base::Fail(read.error());
    }
    png = std::move(*read);
  }
  return control::SaveImageBytesInRoot(*root, "", *png);
}

base::Result<std::string> App::SavePastedFile(std::string_view name, std::string_view dataURL) {
  return SavePastedFileForTab("", name, dataURL);
}

base::Result<std::string> App::SavePastedFileForTab(std::string_view tabID, std::string_view name,
                                                    std::string_view dataURL) {
  auto root = attachmentRootForTab(tabID);
  if (!root) return base::Fail(root.error());
  return control::SaveAttachmentDataURLInRoot(*root, name, dataURL);
}

base::Result<std::string> App::AttachmentDataURL(std::string_view path) {
  return AttachmentDataURLForTab("", path);
}

base::Result<std::string> App::AttachmentDataURLForTab(std::string_view tabID,
                                                       std::string_view path) {
  auto root = attachmentRootForTab(tabID);
  if (!root) return base::Fail(root.error());
  return control::ImageDataURLInRoot(*root, path);
}

base::Result<DroppedItem> App::AttachDropped(std::string_view path) {
  return AttachDroppedForTab("", path);
}

base::Result<DroppedItem> App::AttachDroppedForTab(std::string_view tabID, std::string_view path) {
  auto root = attachmentRootForTab(tabID);
  if (!root) return base::Fail(root.error());
  // A relative path means the same as it would to a tool of the tab: below the root.
  std::string target(path);
  if (!target.empty() && !fs::path(target).is_absolute()) {
    target = (fs::path(*root) / fs::path(target)).lexically_normal().string();
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("lstat {}", target)));
  }

  // An image is copied so that the prompt shows it, wherever it lies; a copy that fails (too
  // large, no real image, a link) falls through to the forms below.
  if (isImageExt(target)) {
    if (auto saved = control::SaveImageFileInRoot(*root, target)) {
      DroppedItem item{.Kind = std::string(kDroppedAttachment), .Path = *saved};
      if (auto url = control::ImageDataURLInRoot(*root, *saved)) item.PreviewURL = std::move(*url);
      return item;
    }
  }

  if (auto [rel, inside] = workspaceRelativeIn(target, *root); inside) {
    return DroppedItem{
        .Kind = std::string(kDroppedWorkspace), .Path = rel, .IsDir = S_ISDIR(st.st_mode)};
  }

  if (S_ISDIR(st.st_mode)) {
    const std::string id = base::Trimmed(tabID);
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    {
      std::shared_lock lock(mu);
      tab = tabByIDLocked(id);
      if (tab) ctrl = tab->Ctrl;
    }
    if (!tab) return base::Fail(base::NewError("workspace is not ready"));
    if (base::Error err = ensureTabControllerWorkspace(tab)) return base::Fail(err);
    if (auto current = controllerForTab(tab)) ctrl = std::move(current);
    if (!ctrl) return base::Fail(base::NewError("workspace is not ready"));
    auto reg = ctrl->RegisterExternalFolderRef(target);
    if (!reg) return base::Fail(reg.error());
    return DroppedItem{.Kind = std::string(kDroppedWorkspace),
                       .Path = reg->Token,
                       .IsDir = true,
                       .DisplayPath = reg->Path};
  }

  auto saved = control::SaveAttachmentFileInRoot(*root, target);
  if (!saved) return base::Fail(saved.error());
  return DroppedItem{.Kind = std::string(kDroppedAttachment), .Path = std::move(*saved)};
}

void App::bindAttachmentOperations(Bridge& bridge) {
  // Pasted payloads are read in place from the call's arguments (a view, not a copy): a pasted
  // file may be 25 MB, 33 MB of Base64.
  bridge.Bind("SavePastedImage",
              [this](std::string_view dataURL) { return SavePastedImage(dataURL); });
  bridge.Bind("SaveClipboardImage", [this] { return SaveClipboardImage(); });
  bridge.Bind("SavePastedFile", [this](const std::string& name, std::string_view dataURL) {
    return SavePastedFile(name, dataURL);
  });
  bridge.Bind("AttachmentDataURL",
              [this](const std::string& path) { return AttachmentDataURL(path); });
  bridge.Bind("AttachDropped", [this](const std::string& path) { return AttachDropped(path); });
}

}  // namespace kestovan::desktop
