// Theme images for the web view, by URL and never by file path: the asset server answers
// "/__kestovan_theme_asset/<theme id>/<digest>/<file name>", where the digest is the first 16
// lower-case hex digits of the SHA-256 of the image's bytes. A changed image gets a new URL, so
// answers are cached long (official assets for a year and immutable, user images privately for
// an hour) and an outdated URL simply answers 404.
//
// URL builds (the pack views) take a user image's digest from a small process-wide cache keyed by
// the file's identity (device, inode, size, modification and change times in ns); a request for
// an asset never uses that cache: it hashes and checks the file it serves in full every time.
// Neither follows a link from the themes folder on: the pack folder and the image are opened by
// their own names.
// App::themeAssetMiddleware (app.h) answers the requests; theme_assets.cpp implements it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/assets.h"

namespace kestovan::desktop {

// The URL of a user pack's stored image: empty for an empty name, a base style id, an invalid id
// or name, or a file that is missing, unreadable or not a plain file inside the pack's folder (a
// link, or a pack folder that is a link, gives an empty URL too).
std::string themeBackgroundURL(std::string_view themeID, std::string_view imageName);

// The URL of an official pack's background (its manifest's image name) or "preview.webp": empty
// for an id that is not a registered official pack and for any other file name.
std::string officialAssetURL(std::string_view themeID, std::string_view fileName);

// The digest of the image file at path (no symbolic link is followed at its last component), as
// themeFileDigest has it, served from the identity cache when the file is unchanged since it was
// last hashed. For URL builds and listings only.
base::Result<std::string> cachedThemeImageDigest(const std::string& path);

// Entries the digest cache holds (tests and benchmarks); clearing empties it.
size_t themeDigestCacheSize();
void clearThemeDigestCache();

// Answers a request for an official asset (the middleware's step for an official id): 404 unless
// the name and digest (any letter case) are the registered ones and the embedded bytes check out.
void serveOfficialThemeAsset(const AssetRequest& req, AssetResponse& resp, std::string_view themeID,
                             std::string_view digest, std::string_view fileName);

// Answers one request under the theme asset prefix (the caller has checked the prefix): 405 for a
// method other than GET and HEAD, 404 "404 page not found" for every failure.
void serveThemeAsset(const AssetRequest& req, AssetResponse& resp);

}  // namespace kestovan::desktop
