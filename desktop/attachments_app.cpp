// The composer's attachments: each call resolves the tab's workspace root once and hands it to
// the controller package's attachment functions, which resolve everything below that root.
#include "desktop/attachments_app.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
#include "base/unicode.h"
#include "control/attachments.h"
#include "control/external.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace fs = std::filesystem;

namespace {

// Cleaned lexically and without a trailing separator (the root "/" keeps its own): "/w/" and
// "/w/." name "/w", and "/w/link/../x" names "/w/x" (the kernel would take ".." from the link's
// target, and a trailing "/" would make lstat follow a link).
fs::path cleanLexically(const fs::path& in) {
  fs::path out = in.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder path to register for target, which lstat saw as the folder seen: the target is
// opened without following a link and must still be that folder, its canonical path must lead to
// that folder too, and the canonical path must be one the registry keeps as it is (it trims white
// space from the ends, which would make a folder "a " into a neighbour "a").
base::Result<std::string> canonicalDroppedFolder(const std::string& target,
                                                 const struct stat& seen) {
  const auto changed = [] { return base::NewError("attachment changed while opening"); };
  fileutil::Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR || err == ENOENT) return base::Fail(changed());
    return base::Fail(base::ErrnoError(fmt::format("open {}", target), err));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !sameFile(opened, seen)) return base::Fail(changed());
  char* real = ::realpath(target.c_str(), nullptr);
  if (real == nullptr) return base::Fail(changed());
  std::string canonical(real);
  std::free(real);
  struct stat there {};
  if (::stat(canonical.c_str(), &there) != 0 || !sameFile(there, seen)) {
    return base::Fail(changed());
  }
  if (base::TrimUnicodeSpace(canonical) != canonical) {
    return base::Fail(base::Errorf("folder {} cannot be referenced: its name ends in white space",
                                   base::Quote(canonical)));
  }
  return canonical;
}

}  // namespace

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
  // Both cleaned, so "/w/" and "/w/." name the root itself.
  const fs::path rel = cleanLexically(p).lexically_relative(cleanLexically(fs::path(*absRoot)));
  if (rel.empty() || rel.is_absolute()) return {"", false};
  const std::string text = rel.generic_string();
  if (text == ".." || text.starts_with("../")) return {"", false};
  return {text, true};
}

// ---- App ----

base::Result<App::attachmentTarget> App::attachmentRootForTab(std::string_view tabID) {
  const std::string id = base::Trimmed(tabID);
  std::shared_ptr<WorkspaceTab> tab = tabByID(id);
  if (!tab && !id.empty()) return base::Fail(base::Errorf("tab {} not found", base::Quote(id)));
  std::string root;
  if (tab) {
    reconcileTabWithPinnedSessionMeta(tab);
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
  }
  // (Moved in whole: GCC 12 at -O2 misreads an assignment of the literal as overlapping.)
  if (base::TrimSpace(root).empty()) root = std::string(1, '.');
  // Absolute once, here: what the calls below resolve never depends on the working folder later.
  auto abs = paths::Abs(root);
  if (!abs) return base::Fail(abs.error());
  return attachmentTarget{std::move(tab), std::move(*abs)};
}

base::Result<std::string> App::SavePastedImage(std::string_view dataURL) {
  return SavePastedImageForTab("", dataURL);
}

base::Result<std::string> App::SavePastedImageForTab(std::string_view tabID,
                                                     std::string_view dataURL) {
  auto at = attachmentRootForTab(tabID);
  if (!at) return base::Fail(at.error());
  const std::string& root = at->root;
  return control::SaveImageDataURLInRoot(root, dataURL);
}

base::Result<std::string> App::SaveClipboardImage() { return SaveClipboardImageForTab(""); }

base::Result<std::string> App::SaveClipboardImageForTab(std::string_view tabID) {
  auto at = attachmentRootForTab(tabID);
  if (!at) return base::Fail(at.error());
  const std::string& root = at->root;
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
  return control::SaveImageBytesInRoot(root, "", *png);
}

base::Result<std::string> App::SavePastedFile(std::string_view name, std::string_view dataURL) {
  return SavePastedFileForTab("", name, dataURL);
}

base::Result<std::string> App::SavePastedFileForTab(std::string_view tabID, std::string_view name,
                                                    std::string_view dataURL) {
  auto at = attachmentRootForTab(tabID);
  if (!at) return base::Fail(at.error());
  const std::string& root = at->root;
  return control::SaveAttachmentDataURLInRoot(root, name, dataURL);
}

base::Result<std::string> App::AttachmentDataURL(std::string_view path) {
  return AttachmentDataURLForTab("", path);
}

base::Result<std::string> App::AttachmentDataURLForTab(std::string_view tabID,
                                                       std::string_view path) {
  auto at = attachmentRootForTab(tabID);
  if (!at) return base::Fail(at.error());
  const std::string& root = at->root;
  return control::ImageDataURLInRoot(root, path);
}

base::Result<DroppedItem> App::AttachDropped(std::string_view path) {
  return AttachDroppedForTab("", path);
}

base::Result<DroppedItem> App::AttachDroppedForTab(std::string_view tabID, std::string_view path) {
  auto at = attachmentRootForTab(tabID);
  if (!at) return base::Fail(at.error());
  const std::string& root = at->root;
  // A relative path means the same as it would to a tool of the tab: below the root. Every path
  // is cleaned before it is looked at, so what is inspected is what the forms below reference
  // ("/w/link/../x" would otherwise inspect a file beside the link's target).
  std::string target(path);
  if (!target.empty()) {
    fs::path p(target);
    if (!p.is_absolute()) p = fs::path(root) / p;
    target = cleanLexically(p).string();
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("lstat {}", target)));
  }

  // An image is copied so that the prompt shows it, wherever it lies; a copy that fails (too
  // large, no real image, a link) falls through to the forms below.
  if (isImageExt(target)) {
    if (auto saved = control::SaveImageFileInRoot(root, target)) {
      DroppedItem item{.Kind = std::string(kDroppedAttachment), .Path = *saved};
      if (auto url = control::ImageDataURLInRoot(root, *saved)) item.PreviewURL = std::move(*url);
      return item;
    }
  }

  if (auto [rel, inside] = workspaceRelativeIn(target, root); inside) {
    return DroppedItem{
        .Kind = std::string(kDroppedWorkspace), .Path = rel, .IsDir = S_ISDIR(st.st_mode)};
  }

  if (S_ISDIR(st.st_mode)) {
    // The tab this call resolved at its start, never whichever is active by now; once it is
    // closed or replaced its controller may be closed too.
    const std::shared_ptr<WorkspaceTab>& tab = at->tab;
    if (!tab) return base::Fail(base::NewError("workspace is not ready"));
    if (base::Error err = ensureTabControllerWorkspace(tab)) return base::Fail(err);
    std::shared_ptr<control::SessionAPI> ctrl = controllerForTab(tab);
    if (!ctrl) return base::Fail(base::NewError("workspace is not ready"));
    auto folder = canonicalDroppedFolder(target, st);
    if (!folder) return base::Fail(folder.error());
    auto reg = ctrl->RegisterExternalFolderRef(*folder);
    if (!reg) return base::Fail(reg.error());
    // The registry resolves the path once more: it must have kept this very folder.
    if (reg->Token != control::externalFolderRefToken(*folder)) {
      return base::Fail(base::NewError("attachment changed while opening"));
    }
    return DroppedItem{.Kind = std::string(kDroppedWorkspace),
                       .Path = reg->Token,
                       .IsDir = true,
                       .DisplayPath = reg->Path};
  }

  auto saved = control::SaveAttachmentFileInRoot(root, target);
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
  // The page names the tab that was active when the paths were dropped.
  bridge.Bind("AttachDroppedForTab", [this](const std::string& tabID, const std::string& path) {
    return AttachDroppedForTab(tabID, path);
  });
}

}  // namespace kestovan::desktop
