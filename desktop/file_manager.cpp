// The system's file manager and default applications through GIO: a path is handed over as a
// file URI, never to a shell or as part of a command line. Opening a file that could run (an
// executable, a desktop entry, a script) would start it, so such a file is shown selected in
// its folder instead.
#include "desktop/file_manager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

namespace {

// How long the file manager may take to answer ShowItems.
constexpr int kShowItemsTimeoutMs = 5000;

std::mutex& handlersMu() {
  static std::mutex mu;
  return mu;
}
pathHandler& openHandler() {
  static pathHandler h = defaultOpenPath;
  return h;
}
pathHandler& revealHandler() {
  static pathHandler h = defaultRevealPath;
  return h;
}

// Owners of the GLib values used here.
struct gErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct gCharFree {
  void operator()(char* s) const { g_free(s); }
};
struct gObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
using gErrorPtr = std::unique_ptr<GError, gErrorFree>;
using gCharPtr = std::unique_ptr<char, gCharFree>;
template <typename T>
using gObjectPtr = std::unique_ptr<T, gObjectUnref>;

base::Error errNulInPath() { return base::NewError("file manager: the path contains a NUL byte"); }

std::string gMessage(GError* e) { return e && e->message ? e->message : "unknown error"; }

base::Result<std::string> fileURI(const std::string& absPath) {
  GError* raw = nullptr;
  gCharPtr uri(g_filename_to_uri(absPath.c_str(), nullptr, &raw));
  gErrorPtr err(raw);
  if (!uri) return base::Fail(base::Errorf("file uri {}: {}", base::Quote(absPath), gMessage(raw)));
  return std::string(uri.get());
}

std::string lowerExtension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Extensions of files that an opener would run rather than show.
bool runnableExtension(const std::string& ext) {
  static constexpr std::array<std::string_view, 30> kExts = {
      ".desktop", ".sh",  ".bash", ".zsh", ".ksh", ".csh",      ".fish", ".command",
      ".run",     ".bin", ".py",   ".pyw", ".pl",  ".rb",       ".php",  ".lua",
      ".tcl",     ".js",  ".mjs",  ".cjs", ".jar", ".appimage", ".exe",  ".com",
      ".bat",     ".cmd", ".ps1",  ".vbs", ".msi", ".deb"};
  return std::ranges::find(kExts, ext) != kExts.end();
}

// Content types GIO gives to programs, scripts and desktop entries.
bool runnableContentType(const std::string& absPath) {
  gObjectPtr<GFile> file(g_file_new_for_path(absPath.c_str()));
  gObjectPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                               G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (!info) return false;
  const char* type = g_file_info_get_content_type(info.get());
  if (!type) return false;
  for (const char* runnable :
       {"application/x-desktop", "application/x-executable", "application/x-sharedlib",
        "application/x-shellscript", "application/x-ms-dos-executable", "application/x-msdownload",
        "application/x-pie-executable"}) {
    if (g_content_type_is_a(type, runnable)) return true;
  }
  return false;
}

bool startsWithShebang(const std::string& absPath) {
  const int fd = ::open(absPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char head[2] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

// A path the default application could run instead of showing. Folders open in the file
// manager; anything that is neither a folder nor a regular file (pipe, device) is never handed
// to an opener.
bool couldRun(const std::string& absPath) {
  struct stat st {};
  if (::stat(absPath.c_str(), &st) != 0) return false;  // the opener reports the missing file
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (::access(absPath.c_str(), X_OK) == 0) return true;
  if (runnableExtension(lowerExtension(absPath))) return true;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(absPath, ec);
  if (!ec && runnableExtension(lowerExtension(target))) return true;
  if (startsWithShebang(absPath)) return true;
  return runnableContentType(absPath);
}

// The launch context gives the started application the environment of the process facade,
// without the variables the facade has dropped.
gObjectPtr<GAppLaunchContext> launchContext() {
  gObjectPtr<GAppLaunchContext> ctx(g_app_launch_context_new());
  const std::map<std::string, std::string> vars = base::env::Snapshot();
  char** inherited = g_app_launch_context_get_environment(ctx.get());
  for (char** e = inherited; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!vars.contains(name)) g_app_launch_context_unsetenv(ctx.get(), name.c_str());
  }
  g_strfreev(inherited);
  for (const auto& [name, value] : vars) {
    g_app_launch_context_setenv(ctx.get(), name.c_str(), value.c_str());
  }
  return ctx;
}

base::Error launchDefault(const std::string& absPath) {
  base::Result<std::string> uri = fileURI(absPath);
  if (!uri) return uri.error();
  gObjectPtr<GAppLaunchContext> ctx = launchContext();
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri->c_str(), ctx.get(), &raw);
  gErrorPtr err(raw);
  if (!ok) return base::Errorf("open {}: {}", base::Quote(absPath), gMessage(raw));
  return {};
}

// ShowItems of the file manager on the session bus named by the facade's environment. A private
// connection, closed again, so no bus stays open behind a rare call.
base::Error showItems(const std::string& absPath) {
  base::Result<std::string> uri = fileURI(absPath);
  if (!uri) return uri.error();
  const std::string address = base::env::Get("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) return base::NewError("no session bus");
  GError* raw = nullptr;
  gObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  gErrorPtr connErr(raw);
  if (!conn) return base::Errorf("session bus: {}", gMessage(raw));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri->c_str());
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw);
  gErrorPtr callErr(raw);
  base::Error out;
  if (reply) {
    g_variant_unref(reply);
  } else {
    out = base::Errorf("file manager: {}", gMessage(raw));
  }
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  return out;
}

}  // namespace

base::Error defaultOpenPath(const std::string& absPath) {
  if (absPath.find('\0') != std::string::npos) return errNulInPath();
  if (couldRun(absPath)) return defaultRevealPath(absPath);
  return launchDefault(absPath);
}

base::Error defaultRevealPath(const std::string& absPath) {
  if (absPath.find('\0') != std::string::npos) return errNulInPath();
  base::Error shown = showItems(absPath);
  if (!shown) return {};
  // Without a file manager on the bus, the folder is opened with its default application.
  // Only a folder is opened: the parent of a path that names no real item could be a file,
  // which its default application would run.
  std::string parent = std::filesystem::path(absPath).parent_path().string();
  if (parent.empty()) parent = "/";
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) {
    return base::Errorf("reveal {}: {}; {} is not a folder", base::Quote(absPath), shown,
                        base::Quote(parent));
  }
  base::Error opened = launchDefault(parent);
  if (!opened) return {};
  return base::Errorf("reveal {}: {}; {}", base::Quote(absPath), shown, opened);
}

base::Error openWorkspacePath(const std::string& absPath) {
  // A NUL byte would cut the path short and name another file.
  if (absPath.find('\0') != std::string::npos) return errNulInPath();
  if (couldRun(absPath)) return revealPath(absPath);
  pathHandler h;
  {
    std::lock_guard lock(handlersMu());
    h = openHandler();
  }
  return h(absPath);
}

base::Error revealPath(const std::string& absPath) {
  if (absPath.find('\0') != std::string::npos) return errNulInPath();
  pathHandler h;
  {
    std::lock_guard lock(handlersMu());
    h = revealHandler();
  }
  return h(absPath);
}

scopedFileManager::scopedFileManager(pathHandler open, pathHandler reveal) {
  std::lock_guard lock(handlersMu());
  savedOpen_ = openHandler();
  savedReveal_ = revealHandler();
  if (open) openHandler() = std::move(open);
  if (reveal) revealHandler() = std::move(reveal);
}

scopedFileManager::~scopedFileManager() {
  std::lock_guard lock(handlersMu());
  openHandler() = std::move(savedOpen_);
  revealHandler() = std::move(savedReveal_);
}

namespace {

namespace jd = base::jsondecode;

// The page's request; null is the empty one.
base::Result<NativeConfirmRequest> decodeConfirmRequest(const base::Json& v) {
  NativeConfirmRequest r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "", "desktop.NativeConfirmRequest"));
  for (const auto& [key, out] :
       {std::pair{"title", &r.Title}, std::pair{"message", &r.Message},
        std::pair{"detail", &r.Detail}, std::pair{"confirmLabel", &r.ConfirmLabel},
        std::pair{"cancelLabel", &r.CancelLabel}}) {
    if (base::Error err = jd::DecodeString(jd::Field(v, key), *out,
                                           fmt::format("NativeConfirmRequest.{}", key))) {
      return base::Fail(err);
    }
  }
  if (base::Error err = jd::DecodeBool(jd::Field(v, "destructive"), r.Destructive,
                                       "NativeConfirmRequest.destructive")) {
    return base::Fail(err);
  }
  return r;
}

}  // namespace

ConfirmDialogOptions confirmDialogOptions(const NativeConfirmRequest& r) {
  ConfirmDialogOptions o;
  o.type = r.Destructive ? "warning" : "question";
  o.title = r.Title.empty() ? r.Message : r.Title;
  if (!r.Message.empty() && !r.Detail.empty()) {
    o.message = r.Message + "\n\n" + r.Detail;
  } else {
    o.message = r.Message.empty() ? r.Detail : r.Message;
  }
  if (!r.ConfirmLabel.empty()) o.confirmLabel = r.ConfirmLabel;
  if (!r.CancelLabel.empty()) o.cancelLabel = r.CancelLabel;
  o.cancelIsDefault = r.Destructive;
  return o;
}

base::Result<bool> App::ConfirmAction(const NativeConfirmRequest& request) {
  ShellContext ctx = shellContext();
  if (!ctx) return false;
  return ctx->ConfirmDialog(confirmDialogOptions(request));
}

void App::bindNativeOperations(Bridge& bridge) {
  bridge.Bind("ConfirmAction", [this](const base::Json& request) -> base::Result<bool> {
    base::Result<NativeConfirmRequest> r = decodeConfirmRequest(request);
    if (!r) return base::Fail(r.error());
    return ConfirmAction(*r);
  });
  bridge.Bind("RevealPath", [this](const std::string& path) { return RevealPath(path); });
}

}  // namespace kestovan::desktop
