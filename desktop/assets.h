// The asset server's exchange as the desktop core sees it, free of the web view and of any HTTP
// library: middlewares read an AssetRequest and fill an AssetResponse. The shells convert both
// ways (the web view's custom scheme requests, the test host's HTTP requests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutil/fd.h"

namespace kestovan::desktop {

struct AssetRequest {
  std::string method;    // "GET", "HEAD", ...
  std::string path;      // decoded path, without the query ("/index.html")
  std::string rawQuery;  // after "?", undecoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  // The body: the bytes of `body`, or, when `file` is open, fileLength bytes of it from
  // fileOffset (the shell reads them; a HEAD answer sends neither).
  std::string body;
  fileutil::Fd file;
  int64_t fileOffset = 0;
  int64_t fileLength = 0;

  // Replaces every header of that name (ASCII case-insensitive) by one with value.
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  void remove(std::string_view name);
};

using AssetHandler = std::function<void(const AssetRequest&, AssetResponse&)>;
// Wraps the next handler of the chain.
using AssetMiddleware = std::function<AssetHandler(AssetHandler next)>;

// The chain of middlewares (outermost first) in front of the last handler.
AssetHandler ChainAssetHandlers(const std::vector<AssetMiddleware>& middlewares, AssetHandler last);

}  // namespace kestovan::desktop
