/*
 * Looks up and edits headers by case-insensitive name and folds middlewares into one handler.
 * Headers are a plain list, so a lookup scans it and the first match wins.
 */
#include "desktop/assets.h"

#include <algorithm>
#include <cctype>

namespace kestovan::desktop {

namespace {

bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower takes no negative char value, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> AssetRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) return v;
  }
  return std::nullopt;
}

void AssetResponse::set(std::string_view name, std::string value) {
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> AssetResponse::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameHeaderName(k, name)) return v;
  }
  return std::nullopt;
}

void AssetResponse::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameHeaderName(h.first, name); });
}

AssetHandler ChainAssetHandlers(const std::vector<AssetMiddleware>& middlewares,
                                AssetHandler last) {
  AssetHandler h = std::move(last);
  // Wraps from the last middleware to the first: {A, B} before handler L gives A(B(L)), so A runs
  // first. An empty list returns L unchanged.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace kestovan::desktop
