// TEMPORARY stand-in for the workspace media tokens and their middlewares: tokens without
// expiry, one byte range, If-Modified-Since.
#include "desktop/media.h"

#include <fcntl.h>
#include <time.h>

#include <charconv>
#include <string_view>

#include "base/format.h"
#include "base/random.h"
#include "desktop/app.h"

namespace kestovan::desktop {

// Hands out random tokens for files and serves those files under a fixed path prefix. create
// stores the file's details; the middleware later takes the token from the URL, looks the details
// up and answers with headers and an open descriptor plus an offset and length, not with the
// contents. Size and modification time come from the stored entry, so they must be right when
// create is called.
std::string mediaTokenStore::create(std::string absPath, std::string filename, std::string mime,
                                    std::string kind, int64_t size,
                                    std::chrono::system_clock::time_point modTime) {
  std::string tok = base::RandomHex(16).value();
  std::lock_guard lock(mu_);
  byTok_[tok] = mediaTokenEntry{
      std::move(absPath), std::move(filename), std::move(mime), std::move(kind), size, modTime};
  return tok;
}

std::optional<mediaTokenEntry> mediaTokenStore::get(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = byTok_.find(token);
  if (it == byTok_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole text must match, including the literal GMT; timegm then reads the fields as UTC, where
// mktime would apply the local zone.
std::optional<time_t> parseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only a number that fills the whole text counts, so "12x" and an empty text give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The header is set before next runs, so it is there whichever handler answers.
AssetHandler App::jsProfilingMiddleware(AssetHandler next) {
  return [next](const AssetRequest& req, AssetResponse& res) {
    res.set("Document-Policy", "js-profiling");
    next(req, res);
  };
}

constexpr std::string_view kPrefix = "/__kestovan_workspace_media/";

AssetHandler App::workspaceMediaMiddleware(AssetHandler next) {
  return [this, next](const AssetRequest& req, AssetResponse& res) {
    if (!req.path.starts_with(kPrefix)) return next(req, res);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return;
    }
    const std::string rest = req.path.substr(kPrefix.size());
    // The token ends at the first slash and what follows is ignored: "ab12/clip.mp4" gives "ab12".
    // Without a slash the whole rest is the token.
    const std::string tok = rest.substr(0, rest.find('/'));
    auto entry = tok.empty() ? std::nullopt : ensureMediaTokenStore()->get(tok);
    // An unknown token and a file that cannot be opened end in the same 404.
    fileutil::Fd fd(entry ? ::open(entry->absPath.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!fd) {
      res.status = 404;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    const time_t mod = std::chrono::system_clock::to_time_t(entry->modTime);
    res.set("Content-Type", entry->mime);
    res.set("Content-Disposition", "inline; filename=\"" + entry->filename + "\"");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cache-Control", "private, max-age=600");
    res.set("Last-Modified", httpDate(mod));
    res.set("Accept-Ranges", "bytes");
    if (auto ims = req.header("If-Modified-Since")) {
      // Both sides are whole seconds, so a client that sends back the Last-Modified it was given
      // gets 304 and no body.
      if (auto t = parseHttpDate(*ims); t && mod <= *t) {
        res.status = 304;
        return;
      }
    }
    int64_t from = 0;
    int64_t length = entry->size;
    res.status = 200;
    // Only a single range is honoured; a list of ranges leaves the full answer with status 200 in
    // place.
    if (auto range = req.header("Range");
        range && range->starts_with("bytes=") && range->find(',') == std::string::npos) {
      const std::string spec = range->substr(6);
      const size_t dash = spec.find('-');
      auto a = number(spec.substr(0, dash));
      auto b = dash == std::string::npos ? std::nullopt : number(spec.substr(dash + 1));
      if (a && *a < entry->size) {
        // The end is inclusive and cut to the last byte. For size 1000, "bytes=100-199" gives
        // offset 100 and length 100, and "bytes=900-" runs to 999, also length 100. "bytes=-500"
        // has no start, so the whole file is sent.
        const int64_t last = b ? std::min(*b, entry->size - 1) : entry->size - 1;
        if (last >= *a) {
          from = *a;
          length = last - *a + 1;
          res.status = 206;
          res.set("Content-Range", fmt::format("bytes {}-{}/{}", from, last, entry->size));
        }
      }
    }
    res.file = std::move(fd);
    res.fileOffset = from;
    res.fileLength = length;
  };
}

}  // namespace kestovan::desktop
