#include "desktop/media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/http_serve.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"
#include "netclient/url.h"

namespace kestovan::desktop {

namespace {

bool safeMethod(const AssetRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

void answerNotFound(const AssetRequest& req, AssetResponse& resp) {
  resp.status = 404;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = req.method == "HEAD" ? "" : "404 Not Found\n";
}

void answerMethodNotAllowed(AssetResponse& resp) {
  resp.status = 405;
  resp.set("Allow", "GET, HEAD");
  resp.body.clear();
}

// A header value made by the program itself from a caller's text: a value with a control byte
// would split the header, so it is replaced.
std::string headerSafe(std::string value, std::string_view fallback) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::string(fallback);
  }
  return value.empty() ? std::string(fallback) : value;
}

// Opens the entry's file for one answer: a regular file only (a folder or a device is not
// media; O_NONBLOCK keeps a FIFO from blocking the open). The recorded path had no link when the
// token was made; a link put anywhere on it since is refused, not followed, so a token never
// serves a file outside the folder it was checked against.
std::optional<std::pair<fileutil::Fd, int64_t>> openMediaFile(const std::string& path) {
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  static const std::optional<fileutil::ConfinedRoot> fsRoot =
      fileutil::ConfinedRoot::Open("/", fileutil::ConfinedLinks::kRefuse);
  if (!fsRoot) return std::nullopt;
  fileutil::Fd fd =
      fsRoot->OpenWith(std::string_view(path).substr(1), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), static_cast<int64_t>(st.st_size));
}

}  // namespace

mediaTokenStore::mediaTokenStore(base::Clock& clock, size_t maxTokens, base::Duration lifetime)
    : clock_(clock), maxN(maxTokens), ttl(lifetime) {}

std::string mediaTokenStore::create(std::string absPath, std::string filename, std::string mime,
                                    std::string kind, int64_t size, base::Time modTime) {
  std::lock_guard lock(mu);
  cleanupLocked();
  auto token = base::RandomHex(16);
  if (!token) {
    // Without the random source no token could be kept from the page's guesses.
    const std::string msg =
        "desktop: media token: random source failed: " + token.error().Message();
    base::log::Error(msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  const base::Time now = clock_.Now();
  byTok[*token] = mediaTokenEntry{std::move(absPath),
                                  std::move(filename),
                                  std::move(mime),
                                  std::move(kind),
                                  size,
                                  modTime,
                                  now,
                                  base::AddClamped(now, ttl)};
  order.push_back(*token);
  while (order.size() > maxN) {
    byTok.erase(order.front());
    order.pop_front();
  }
  return *token;
}

std::optional<mediaTokenEntry> mediaTokenStore::get(std::string_view token) {
  std::lock_guard lock(mu);
  auto it = byTok.find(std::string(token));
  if (it == byTok.end()) return std::nullopt;
  if (clock_.Now() > it->second.expiresAt) {
    byTok.erase(it);  // the token leaves order at the next clean-up
    return std::nullopt;
  }
  return it->second;
}

size_t mediaTokenStore::size() {
  std::lock_guard lock(mu);
  return byTok.size();
}

void mediaTokenStore::cleanupLocked() {
  const base::Time now = clock_.Now();
  while (!order.empty()) {
    auto it = byTok.find(order.front());
    // Live up to expiresAt itself, as get has it.
    if (it != byTok.end() && !(now > it->second.expiresAt)) break;
    if (it != byTok.end()) byTok.erase(it);
    order.pop_front();
  }
  while (order.size() > maxN) {
    byTok.erase(order.front());
    order.pop_front();
  }
}

std::string workspaceMediaURL(std::string_view token, std::string_view baseName) {
  return std::string(kWorkspaceMediaPrefix) + std::string(token) + "/" +
         netclient::PathEscape(baseName);
}

std::shared_ptr<mediaTokenStore> App::ensureMediaTokenStore() {
  {
    std::shared_lock lock(mu);
    if (mediaTokens) return mediaTokens;
  }
  std::unique_lock lock(mu);
  if (!mediaTokens) {
    mediaTokens = std::make_shared<mediaTokenStore>();
  }
  return mediaTokens;
}

// The handlers keep a plain pointer to the App: the entry builds the asset chain from the App it
// owns and the shell stops serving before the App goes.
AssetHandler App::jsProfilingMiddleware(AssetHandler next) {
  return [next = std::move(next)](const AssetRequest& req, AssetResponse& resp) {
    // Lets the page profile its own scripts; set before the chain goes on so every answer,
    // whoever gives it, carries it.
    resp.set("Document-Policy", "js-profiling");
    next(req, resp);
  };
}

AssetHandler App::workspaceMediaMiddleware(AssetHandler next) {
  return [this, next = std::move(next)](const AssetRequest& req, AssetResponse& resp) {
    if (!req.path.starts_with(kWorkspaceMediaPrefix)) {
      next(req, resp);
      return;
    }
    if (!safeMethod(req)) {
      answerMethodNotAllowed(resp);
      return;
    }
    // Everything after the token ("/name", or more segments) is for the page alone.
    std::string_view rest = std::string_view(req.path).substr(kWorkspaceMediaPrefix.size());
    const std::string_view token = rest.substr(0, rest.find('/'));
    if (token.empty()) {
      answerNotFound(req, resp);
      return;
    }
    auto entry = ensureMediaTokenStore()->get(token);
    if (!entry) {
      answerNotFound(req, resp);
      return;
    }
    // Opened anew for each answer, after the store's lock is released: a changed file is served
    // with its current bytes and the recorded modification time.
    auto opened = openMediaFile(entry->absPath);
    if (!opened) {
      answerNotFound(req, resp);
      return;
    }
    resp.set("Content-Type", headerSafe(entry->mime, "application/octet-stream"));
    resp.set("Content-Disposition", ContentDisposition("inline", entry->filename));
    resp.set("X-Content-Type-Options", "nosniff");
    resp.set("Cache-Control", "private, max-age=600");
    ServeSeekableFile(req, resp, std::move(opened->first), opened->second, entry->modTime);
  };
}

// The remote Markdown image proxy belongs to the remote-host part; until it is wired, its path
// is answered here so that it never falls through to the front end's files.
AssetHandler App::remoteMarkdownImageMiddleware(AssetHandler next) {
  return [next = std::move(next)](const AssetRequest& req, AssetResponse& resp) {
    if (req.path != kRemoteMarkdownImagePath) {
      next(req, resp);
      return;
    }
    answerNotFound(req, resp);
  };
}

}  // namespace kestovan::desktop
