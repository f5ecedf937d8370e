// Text encodings of user files: detect how a file is encoded, work on its UTF-8 form, and write it
// back in the encoding it had (byte-order mark, byte order and character set kept).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestovan::fileutil::encoding {

// The detected encoding of a byte sequence. The integer values are stored in checkpoint files
// (the "encoding" field of a saved file state) and must never be renumbered.
enum class Kind : int {
  UTF8 = 0,        // UTF-8 without byte-order mark (also ASCII and empty data)
  UTF8BOM = 1,     // EF BB BF, then UTF-8
  UTF16LEBOM = 2,  // FF FE, then UTF-16 little-endian
  UTF16BEBOM = 3,  // FE FF, then UTF-16 big-endian
  GB18030 = 4,     // valid GB18030
  Unknown = 5,     // left as is (no longer produced by Detect; kept for stored values)
  UTF16LE = 6,     // UTF-16 little-endian without byte-order mark
  UTF16BE = 7,     // UTF-16 big-endian without byte-order mark
  // Data no other kind gives back exactly (Latin-1, Windows-1252, damaged UTF-8, UTF-8 with a
  // byte-order mark and invalid bytes, UTF-16 with an odd byte or an unpaired surrogate, binary):
  // decoded as UTF-8 in which every byte that is not part of a valid sequence becomes the
  // private-use code point U+10FF00 + byte, and encoded back byte for byte (see Decode). A
  // byte-order mark stays in the text as U+FEFF.
  UTF8Escaped = 8,
};

// The UTF-8 byte-order mark.
inline constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// The kind of data, returned with the data itself so both can go straight to Decode. For every
// data, Encode(Decode(data, kind), kind) == data and the decoded text is valid UTF-8; since each
// kind decodes and encodes character by character, text edited between the two keeps the bytes of
// every character the edit did not touch.
std::pair<Kind, std::string_view> Detect(std::string_view data);

// 1, 2 or 3 when data begins with the matching byte-order mark, else 0. Looks at the first three
// bytes only; meant for a buffer holding the head of a file.
Kind DetectQuick(std::string_view data);

// (UTF16LE, true) or (UTF16BE, true) when data looks like UTF-16 without a byte-order mark
// (judged by the share of zero bytes at even and odd offsets) and is well-formed in that byte
// order (an even number of bytes, every surrogate paired), else (UTF8, false).
std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data);

// The UTF-8 form of data read as kind (the kind detected on these same bytes).
// UTF8Escaped: valid UTF-8 sequences are kept, except that those of U+10FF80..U+10FFFF are
// escaped byte by byte like invalid bytes, so Encode(Decode(d, UTF8Escaped), UTF8Escaped) == d
// for every d and the decoded text is always valid UTF-8.
std::string Decode(std::string_view data, Kind kind);

// Detect, then Decode.
std::string DecodeToUTF8(std::string_view data);

// Reads the whole file and returns DecodeToUTF8 of it; on a read failure the read error itself.
base::Result<std::string> ReadFileUTF8(const std::string& path);

// The bytes to store for UTF-8 text in kind. Invalid UTF-8 in text counts as U+FFFD for the
// UTF-16 and GB18030 kinds, as does a code point GB18030 cannot hold; UTF8Escaped writes each of
// U+10FF80..U+10FFFF as the one byte it stands for; UTF8, Unknown and unknown values return text
// unchanged.
std::string Encode(std::string_view text, Kind kind);

// A streaming byte transformer into UTF-8. Feed chunks in order; a sequence split between chunks
// is completed by the next call. Pass final = true with the last chunk (possibly empty).
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual std::string Transform(std::string_view chunk, bool final) = 0;
};

// The streaming decoder of kind, or null when the kind needs no transformation while reading.
// Only GB18030 has one (undecodable input becomes U+FFFD).
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

}  // namespace kestovan::fileutil::encoding
