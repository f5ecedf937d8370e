// Content sniffing after the WHATWG MIME Sniffing Standard: its rules for identifying an unknown
// MIME type, matched against the first 512 bytes of a resource. One table holds every pattern row
// (scriptable types, text byte order marks, images, audio and video, archives), so the image-only
// reader below asks exactly the image rows of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::control {

// Bytes of a resource the sniffer looks at.
inline constexpr size_t kSniffBytes = 512;

// The type the standard's unknown-type rules give the first kSniffBytes of data, with the
// sniff-scriptable flag set (HTML, XML and PDF are recognised): "text/html", "text/xml",
// "application/pdf", "application/postscript", "text/plain" (a byte order mark, or no binary
// byte at all: an empty resource too), an image type as SniffImageMime gives it, "audio/aiff",
// "audio/mpeg", "application/ogg", "audio/midi", "video/avi", "audio/wave", "video/mp4",
// "video/webm", "application/x-gzip", "application/zip", "application/x-rar-compressed", and
// "application/octet-stream" for any other binary data. Never empty.
std::string SniffMime(std::string_view data);

// The image MIME type the standard's image pattern table gives the first kSniffBytes of data:
// "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png" or "image/jpeg"; "" for
// none. The other rows of the unknown-type rules never yield an image type, so this is the
// "image/" answer of SniffMime.
std::string SniffImageMime(std::string_view data);

}  // namespace kestovan::control
