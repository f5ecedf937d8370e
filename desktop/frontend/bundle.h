// The built desktop front end, compiled into the program as a resource and served to the web view
// (and the test host) as the last handler of the asset chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets.h"

namespace kestovan::desktop {

// The page's Content-Security-Policy: sent as a header with index.html, which also carries it in
// a <meta> element.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

// Serves the bundle's files to GET and HEAD: "/" is index.html, content types by extension, 404
// for anything else, 405 for other methods.
AssetHandler BundleAssetHandler();

// The names of the bundle's files relative to its root ("index.html", "assets/index-<hash>.js"),
// sorted.
std::vector<std::string> BundleFileNames();

}  // namespace kestovan::desktop
