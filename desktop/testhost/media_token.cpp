/*
 * Turns an absolute file path into a media URL for the test host. The path is resolved and must
 * lead to a regular file, whose size and modification time then go into the App's token store with
 * its name, MIME type and kind. A step that fails returns its error before a token is created.
 */
#include "desktop/testhost/media_token.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "desktop/media.h"
#include "netclient/url.h"

namespace kestovan::desktop {

namespace {

std::string mimeOfName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"},     {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"}, {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
  };
  // Only the text from the last dot counts, in any case: "a.tar.PNG" gives ".png" and so
  // image/png.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = base::ToLowerASCII(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string kindOfMime(std::string_view mime) {
  if (mime.starts_with("image/")) return "image";
  if (mime == "application/pdf") return "pdf";
  return "file";
}

}  // namespace

base::Result<MediaTokenURL> CreateMediaTokenURL(App& app, const std::string& absPath,
                                                std::string mime, std::string kind) {
  if (absPath.empty() || absPath.front() != '/') {
    return base::Fail(
        base::NewError(fmt::format("media token: not an absolute path: {}", base::Quote(absPath))));
  }
  // The token's file is served only along a path without links.
  std::error_code ec;
  const std::string real = std::filesystem::canonical(absPath, ec).string();
  // On failure canonical returns an empty path, so the error is checked before real is used.
  if (ec) {
    return base::Fail(
        base::NewError(fmt::format("media token: resolve {}: {}", absPath, ec.message())));
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("media token: stat {}", absPath)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("media token: not a regular file: {}", absPath)));
  }
  // The name is cut from the path as given, not the resolved one: a link /tmp/cat.png to
  // /data/blob is still named and typed as cat.png. The leading slash checked above means rfind
  // finds one.
  const std::string filename = absPath.substr(absPath.rfind('/') + 1);
  if (mime.empty()) mime = mimeOfName(filename);
  // Must follow the MIME default, from which the kind is derived.
  if (kind.empty()) kind = kindOfMime(mime);
  // Adding the nanoseconds before the cast keeps the part below a second, as far as the clock's
  // tick allows.
  const auto modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  MediaTokenURL out;
  out.token = app.ensureMediaTokenStore()->create(real, filename, mime, kind,
                                                  static_cast<int64_t>(st.st_size), modTime);
  out.url = "/__kestovan_workspace_media/" + out.token + "/" + netclient::PathEscape(filename);
  return out;
}

}  // namespace kestovan::desktop
