#include "bot/media.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "bot/mimetypes.h"
#include "control/attachments.h"
#include "control/sniff.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "paths/paths.h"

namespace kestovan::bot {
namespace {

// Per medium, both forms; the image store itself takes images up to 10 MiB only.
constexpr int64_t kMaxMediaBytes = control::kMaxAttachmentBytes;
constexpr base::Duration kMediaDownloadTimeout = std::chrono::seconds(30);

base::Error mediaSizeError() { return base::NewError("media must be between 1 byte and 25 MB"); }

// One client for every download: the proxy from the environment, the default redirects, and 30 s
// for the whole of each request (connecting, redirects and the body).
const netclient::HTTPClient& mediaHTTPClient() {
  static const netclient::HTTPClient client = [] {
    // Mode "env" cannot fail; the fallback only keeps this total.
    auto c = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
    return (c ? *c : netclient::HTTPClient(netclient::NewTransport({}, netclient::ProxyChooser())))
        .WithTimeout(kMediaDownloadTimeout);
  }();
  return client;
}

bool mediaSizeAllowed(size_t n) { return n >= 1 && n <= static_cast<size_t>(kMaxMediaBytes); }

// The given type, or the sniffed one when it says nothing (blank or the generic binary type).
std::string mediaTypeOf(std::string_view given, std::string_view data) {
  std::string type(base::TrimUnicodeSpace(given));
  if (type.empty() || base::ToLowerASCII(type) == "application/octet-stream") {
    return control::SniffMime(data);
  }
  return type;
}

bool isImageMediaType(std::string_view type) {
  return base::ToLowerASCII(type).starts_with("image/");
}

// "media" and the type's first extension, for a medium that brings no name of its own.
std::string fallbackMediaName(std::string_view type) {
  auto exts = extensionsByType(type);
  return exts.empty() ? "media.bin" : "media" + exts.front();
}

int mediaHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL's "path?query#fragment" part with its escapes decoded; a malformed escape
// stays as written.
std::string decodedURLPath(std::string_view rest) {
  std::string_view raw = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    int hi = raw[i] == '%' && i + 2 < raw.size() ? mediaHexDigit(raw[i + 1]) : -1;
    int lo = hi >= 0 ? mediaHexDigit(raw[i + 2]) : -1;
    if (lo < 0) {
      out += raw[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string mediaFilename(const netclient::URL& url, std::string_view media_type) {
  std::string name = paths::Base(decodedURLPath(url.rest));
  if (name == "." || name == "/" || base::TrimUnicodeSpace(name).empty()) {
    return fallbackMediaName(media_type);
  }
  return name;
}

base::Result<std::string> saveOneInboundMedia(const base::Context& ctx,
                                              std::string_view workspace_root,
                                              std::string_view raw_url) {
  std::string_view url = base::TrimUnicodeSpace(raw_url);
  if (url.empty()) return base::Fail(base::NewError("empty media URL"));
  auto parsed = netclient::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  parsed->scheme = base::ToLowerASCII(parsed->scheme);
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Fail(base::NewError(
        fmt::format("unsupported media URL scheme {}", base::Quote(parsed->scheme))));
  }

  netclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  auto resp = mediaHTTPClient().Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  std::shared_ptr<netclient::ResponseBody> body = resp->body;
  struct closer {
    std::shared_ptr<netclient::ResponseBody>& body;
    ~closer() {
      if (body) body->Close();
    }
  } close_body{body};

  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::NewError(fmt::format("download media: HTTP {}", resp->status)));
  }
  // One byte over the limit tells a body that is too large; the rest of it is never read.
  auto data = body->ReadAtMost(ctx, static_cast<size_t>(kMaxMediaBytes) + 1);
  if (!data) return base::Fail(data.error());
  if (!mediaSizeAllowed(data->size())) return base::Fail(mediaSizeError());

  std::string declared = resp->headers.Get("Content-Type");
  if (size_t semi = declared.find(';'); semi != std::string::npos) {
    declared = std::string(base::TrimUnicodeSpace(std::string_view(declared).substr(0, semi)));
  }
  const std::string type = mediaTypeOf(declared, *data);
  const std::string name = mediaFilename(*parsed, type);
  // A picture goes to the image store alone: one it refuses is not kept as a plain file.
  if (isImageMediaType(type)) return control::SaveImageBytesInRoot(workspace_root, type, *data);
  return control::SaveAttachmentBytesInRoot(workspace_root, name, *data);
}

std::pair<std::vector<std::string>, std::vector<base::Error>> saveInboundMedia(
    const base::Context& ctx, std::string_view workspace_root,
    const std::vector<std::string>& urls) {
  std::pair<std::vector<std::string>, std::vector<base::Error>> out;
  for (const auto& url : urls) {
    auto saved = saveOneInboundMedia(ctx, workspace_root, url);
    if (saved) {
      out.first.push_back(std::move(*saved));
    } else {
      out.second.push_back(saved.error());
    }
  }
  return out;
}

base::Result<std::string> saveOneInboundMediaItem(const base::Context& ctx,
                                                  std::string_view workspace_root,
                                                  const InboundMedia& item) {
  std::string name(base::TrimUnicodeSpace(item.Name));
  std::string loaded;
  std::string_view data = item.Data;
  if (item.Load) {
    auto got = item.Load(ctx);
    if (!got) return base::Fail(got.error());
    loaded = std::move(got->Data);
    data = loaded;
    if (name.empty()) name = std::string(base::TrimUnicodeSpace(got->Name));
  }
  if (!mediaSizeAllowed(data.size())) return base::Fail(mediaSizeError());

  const std::string type = mediaTypeOf(item.MIME, data);
  if (isImageMediaType(type)) {
    // A picture the image store refuses (too large, an unsupported kind) is kept as a file.
    if (auto saved = control::SaveImageBytesInRoot(workspace_root, type, data)) return saved;
  }
  if (name.empty()) name = fallbackMediaName(type);
  return control::SaveAttachmentBytesInRoot(workspace_root, name, data);
}

savedMediaItems saveInboundMediaItems(const base::Context& ctx, std::string_view workspace_root,
                                      const std::vector<InboundMedia>& items) {
  savedMediaItems out;
  for (const auto& item : items) {
    auto saved = saveOneInboundMediaItem(ctx, workspace_root, item);
    if (saved) {
      out.paths.push_back(std::move(*saved));
      continue;
    }
    out.errors.push_back(saved.error());
    std::string_view failure = base::TrimUnicodeSpace(item.FailureText);
    if (!failure.empty()) out.failureTexts.emplace_back(failure);
  }
  return out;
}

std::string appendMediaFallbacks(std::string text, const std::vector<std::string>& failure_texts) {
  for (const auto& raw : failure_texts) {
    std::string_view failure = base::TrimUnicodeSpace(raw);
    if (failure.empty()) continue;
    if (!base::TrimUnicodeSpace(text).empty()) text += '\n';
    text += failure;
  }
  return text;
}

std::string appendMediaRefs(std::string text, const std::vector<std::string>& paths) {
  if (paths.empty()) return text;
  std::string out;
  if (!base::TrimUnicodeSpace(text).empty()) out = std::move(text) + "\n\n";
  out += "Attachments:";
  for (const auto& path : paths) {
    out += "\n@";
    out += path;
  }
  return out;
}

}  // namespace kestovan::bot
