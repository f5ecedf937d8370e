// Serving one seekable file as an asset response the way an HTTP file server does: validators
// ("Last-Modified" and the conditional request headers), one byte range, HEAD. The body is left
// to the shell as a range of the open file, so a large video is never read into memory here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/assets.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

// An HTTP date in the preferred form, always GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(base::Time t);
// Reads the preferred form and the two obsolete ones a server must still accept ("Sunday,
// 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"); none for anything else.
std::optional<base::Time> ParseHttpDate(std::string_view text);

// The value of a "Content-Disposition" header: the disposition type alone for an empty name;
// `type; filename=name` when the name is a plain token, quoted (with \" and \\) when it is
// printable ASCII otherwise; for a name with '%' (which a reader may percent-decode) or bytes
// beyond printable ASCII (non-ASCII letters, control bytes such as CR and LF) an ASCII fallback
// `filename="..."` (each such character as "_") followed by `filename*=UTF-8''...` with those
// bytes percent-encoded, so no raw control byte ever reaches a header.
std::string ContentDisposition(std::string_view type, std::string_view filename);

// A byte range of a resource: [start, start + length).
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// How a "Range" header applies to a resource of `size` bytes.
struct RangeDecision {
  enum Kind {
    Whole,          // no usable range (absent, another unit, invalid, or several ranges)
    Partial,        // exactly one satisfiable range: `range`
    Unsatisfiable,  // well formed, but no range overlaps the resource
  };
  Kind kind = Whole;
  ByteRange range;
};
RangeDecision DecideRange(std::string_view header, int64_t size);

// Answers req with the open regular file `file` of `size` bytes (its size now, which the caller
// has just read) as the resource: "Accept-Ranges",
// "Last-Modified" from modTime (left out when modTime is at or before the epoch), the conditional
// headers (If-Match, If-Unmodified-Since: 412; If-None-Match, If-Modified-Since: 304; If-Range),
// one byte range (206 with "Content-Range"; 416 with "Content-Range: bytes */size" when no range
// can be met; several ranges are answered with the whole file), "Content-Length". Headers already
// in resp (Content-Type, Content-Disposition, ...) are kept, except that answers without the
// resource's bytes drop those describing them, and the 412 and 416 answers also drop
// "Cache-Control" and "Last-Modified". A GET answer carries the file and its range; a HEAD answer
// carries neither (Content-Length still says how long the body would be).
void ServeSeekableFile(const AssetRequest& req, AssetResponse& resp, fileutil::Fd file,
                       int64_t size, base::Time modTime);

// The same for a resource held in memory: the answer's body is the bytes of the range served
// (none for HEAD). A modTime at or before the epoch means the resource has no date: no
// "Last-Modified", and no date condition ever answers 304 or 412.
void ServeBytes(const AssetRequest& req, AssetResponse& resp, std::string_view bytes,
                base::Time modTime);

}  // namespace kestovan::desktop
