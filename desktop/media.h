// Workspace media for the front end: the page shows images and PDF files of the workspace without
// reading the disk itself. The file reader registers such a file under a short-lived random token
// and hands the page the URL "/__kestovan_workspace_media/<token>/<name>" of the asset server;
// the App's workspaceMediaMiddleware answers it from the token's entry (app.h declares the
// middlewares; media.cpp implements these and the remote image seam, theme_assets.cpp the theme
// images).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace kestovan::desktop {

// The asset-server paths these middlewares answer.
inline constexpr std::string_view kWorkspaceMediaPrefix = "/__kestovan_workspace_media/";
inline constexpr std::string_view kRemoteMarkdownImagePath = "/__kestovan_remote_markdown_image";
inline constexpr std::string_view kThemeAssetPrefix = "/__kestovan_theme_asset/";

struct mediaTokenEntry {
  std::string absPath;   // absolute path of the file, without links (a link put on it is refused)
  std::string filename;  // the name shown and sent
  std::string mime;      // sent as the content type
  std::string kind;      // the preview kind the caller chose
  int64_t size = 0;      // bytes when the token was made
  base::Time modTime;    // modification time when the token was made
  base::Time createdAt;
  base::Time expiresAt;  // createdAt + ttl
};

// Live tokens, each for ttl from its creation (use does not extend it) and at most maxN of them:
// the newest token evicts the oldest. Memory only; every operation holds mu for its whole run
// and does no input or output.
class mediaTokenStore {
 public:
  static constexpr size_t kMaxTokens = 256;
  static constexpr base::Duration kTokenLifetime = std::chrono::minutes(10);

  explicit mediaTokenStore(base::Clock& clock = base::RealClock(), size_t maxTokens = kMaxTokens,
                           base::Duration lifetime = kTokenLifetime);
  mediaTokenStore(const mediaTokenStore&) = delete;
  mediaTokenStore& operator=(const mediaTokenStore&) = delete;

  // Registers a file and returns its new token: 32 lower-case hex digits of 16 bytes of the
  // kernel's random source. A failing random source stops the process (no token can be made
  // that the page could not guess).
  std::string create(std::string absPath, std::string filename, std::string mime, std::string kind,
                     int64_t size, base::Time modTime);
  // The entry of a live token; none for an unknown or expired one (an expired entry is dropped).
  std::optional<mediaTokenEntry> get(std::string_view token);
  // The entries held: an expired one counts until a clean-up or a get drops it.
  size_t size();

 private:
  // Drops expired tokens from the oldest on, then the oldest beyond the cap; mu held.
  void cleanupLocked();

  base::Clock& clock_;
  std::mutex mu;
  std::unordered_map<std::string, mediaTokenEntry> byTok;  // mu
  // Tokens oldest first; may still name a token whose entry get already dropped.
  std::deque<std::string> order;  // mu
  const size_t maxN;
  const base::Duration ttl;
};

// The page's URL of a media token: the prefix, the token, "/" and the file's base name escaped
// as one path segment ("/" as "%2F"). Only the token matters to the server; the name is for the
// page and the browser.
std::string workspaceMediaURL(std::string_view token, std::string_view baseName);

}  // namespace kestovan::desktop
