// Content sniffing of images: the image type pattern table of the WHATWG MIME Sniffing Standard,
// matched against the first 512 bytes of a resource. The other rows of the standard's unknown-type
// algorithm (scriptable, text, archive, media) can never yield an "image/" type, so a reader that
// only asks "is this an image, and which" gets the standard's answer from this table alone.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::control {

// Bytes of a resource the sniffer looks at.
inline constexpr size_t kSniffBytes = 512;

// The image MIME type the standard's image pattern table gives the first kSniffBytes of data:
// "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png" or "image/jpeg"; "" for
// none.
std::string SniffImageMime(std::string_view data);

}  // namespace kestovan::control
