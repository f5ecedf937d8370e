#include "control/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestovan::control {
namespace {

using namespace std::string_view_literals;

// The groups of rows, in the order the unknown-type rules try them.
enum class sniffGroup { kScriptable, kText, kImage, kMedia, kArchive };

// One row: a masked byte pattern, or (for the signatures the standard defines by an algorithm)
// a matcher. skipWhitespace ignores leading whitespace bytes; tagTerminated asks for a space or
// ">" right after the pattern (the HTML rows).
struct sniffRow {
  sniffGroup group;
  std::string_view pattern;
  std::string_view mask;
  const char* mime;
  bool skipWhitespace = false;
  bool tagTerminated = false;
  bool (*match)(std::string_view data) = nullptr;
};

uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool isWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0a || b == 0x0c || b == 0x0d || b == 0x20;
}

bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// The standard's pattern matching algorithm.
bool patternMatches(std::string_view data, const sniffRow& row) {
  size_t s = 0;
  if (row.skipWhitespace) {
    while (s < data.size() && isWhitespaceByte(byteAt(data, s))) ++s;
  }
  if (data.size() - s < row.pattern.size()) return false;
  for (size_t i = 0; i < row.pattern.size(); ++i) {
    if ((byteAt(data, s + i) & static_cast<uint8_t>(row.mask[i])) !=
        static_cast<uint8_t>(row.pattern[i])) {
      return false;
    }
  }
  if (row.tagTerminated) {
    size_t end = s + row.pattern.size();
    if (end >= data.size()) return false;
    uint8_t b = byteAt(data, end);
    if (b != 0x20 && b != 0x3e) return false;
  }
  return true;
}

// "ftyp" box whose major brand or one of whose compatible brands is "mp4".
bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t{byteAt(data, 0)} << 24) | (uint32_t{byteAt(data, 1)} << 16) |
                 (uint32_t{byteAt(data, 2)} << 8) | uint32_t{byteAt(data, 3)};
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp"sv) return false;
  if (data.substr(8, 3) == "mp4"sv) return true;
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (data.substr(at, 3) == "mp4"sv) return true;
  }
  return false;
}

// An EBML header with a DocType element (0x42 0x82) within its first 38 bytes that says "webm",
// possibly after zero padding. A DocType saying something else does not end the search: the scan
// goes on after its value's first byte.
bool matchesWebM(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1a\x45\xdf\xa3"sv) return false;
  for (size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (byteAt(data, at) != 0x42 || byteAt(data, at + 1) != 0x82) continue;
    at += 2;
    if (at >= data.size()) return false;
    // The element size is a variable-length integer: its leading zero bits tell its length.
    size_t size_len = 1;
    for (uint8_t mask = 0x80; size_len < 8 && (byteAt(data, at) & mask) == 0; mask >>= 1) {
      ++size_len;
    }
    at += size_len;
    if (at + 4 >= data.size()) return false;
    size_t value = at;
    while (value < data.size() && byteAt(data, value) == 0x00) ++value;
    if (data.substr(value).starts_with("webm"sv)) return true;
  }
  return false;
}

// An MPEG audio layer III frame header at s.
bool mp3HeaderAt(std::string_view data, size_t s) {
  if (s + 4 > data.size()) return false;
  if (byteAt(data, s) != 0xff || (byteAt(data, s + 1) & 0xe0) != 0xe0) return false;
  if (((byteAt(data, s + 1) & 0x06) >> 1) != 1) return false;
  if (((byteAt(data, s + 2) & 0xf0) >> 4) == 15) return false;
  if (((byteAt(data, s + 2) & 0x0c) >> 2) == 3) return false;
  return true;
}

// The length of the frame whose header is at s, from the standard's rate tables.
size_t mp3FrameSize(std::string_view data, size_t s) {
  static constexpr std::array<uint32_t, 16> kMP3Rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr std::array<uint32_t, 16> kMP25Rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const uint8_t b1 = byteAt(data, s + 1);
  const uint8_t b2 = byteAt(data, s + 2);
  const uint32_t version = (b1 & 0x18) >> 3;
  const size_t rate_index = (b2 & 0xf0) >> 4;
  const uint32_t bitrate = (version & 0x01) != 0 ? kMP3Rates[rate_index] : kMP25Rates[rate_index];
  const uint32_t freq = kSampleRates[(b2 & 0x0c) >> 2];
  const uint32_t scale = version == 1 ? 72 : 144;
  size_t size = size_t{bitrate} * scale / freq;
  if ((b2 & 0x02) != 0) ++size;
  return size;
}

// Two consecutive layer III frames at the start, without an ID3 tag.
bool matchesMP3WithoutID3(std::string_view data) {
  if (!mp3HeaderAt(data, 0)) return false;
  size_t skip = mp3FrameSize(data, 0);
  if (skip < 4 || skip > data.size()) return false;
  return mp3HeaderAt(data, skip);
}

// Upper-case ASCII letters of an HTML tag match either case.
constexpr std::string_view kTagMask2 = "\xff\xdf"sv;
constexpr std::string_view kTagMask3 = "\xff\xdf\xdf"sv;
constexpr std::string_view kTagMask4 = "\xff\xdf\xdf\xdf"sv;
constexpr std::string_view kTagMask5 = "\xff\xdf\xdf\xdf\xdf"sv;
constexpr std::string_view kTagMask6 = "\xff\xdf\xdf\xdf\xdf\xdf"sv;
constexpr std::string_view kTagMask7 = "\xff\xdf\xdf\xdf\xdf\xdf\xdf"sv;

constexpr sniffRow htmlRow(std::string_view pattern, std::string_view mask) {
  return {sniffGroup::kScriptable, pattern, mask, "text/html", true, true};
}

// Every row of the unknown-type rules, in the standard's order.
const sniffRow kSniffRows[] = {
    htmlRow("<!DOCTYPE HTML"sv, "\xff\xff\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xff\xdf\xdf\xdf\xdf"sv),
    htmlRow("<HTML"sv, kTagMask5),
    htmlRow("<HEAD"sv, kTagMask5),
    htmlRow("<SCRIPT"sv, kTagMask7),
    htmlRow("<IFRAME"sv, kTagMask7),
    htmlRow("<H1"sv, "\xff\xdf\xff"sv),
    htmlRow("<DIV"sv, kTagMask4),
    htmlRow("<FONT"sv, kTagMask5),
    htmlRow("<TABLE"sv, kTagMask6),
    htmlRow("<A"sv, kTagMask2),
    htmlRow("<STYLE"sv, kTagMask6),
    htmlRow("<TITLE"sv, kTagMask6),
    htmlRow("<B"sv, kTagMask2),
    htmlRow("<BODY"sv, kTagMask5),
    htmlRow("<BR"sv, kTagMask3),
    htmlRow("<P"sv, kTagMask2),
    htmlRow("<!--"sv, "\xff\xff\xff\xff"sv),
    {sniffGroup::kScriptable, "<?xml"sv, "\xff\xff\xff\xff\xff"sv, "text/xml", true},
    {sniffGroup::kScriptable, "%PDF-"sv, "\xff\xff\xff\xff\xff"sv, "application/pdf"},

    {sniffGroup::kText, "%!PS-Adobe-"sv, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv,
     "application/postscript"},
    {sniffGroup::kText, "\xfe\xff\x00\x00"sv, "\xff\xff\x00\x00"sv, "text/plain"},  // UTF-16BE
    {sniffGroup::kText, "\xff\xfe\x00\x00"sv, "\xff\xff\x00\x00"sv, "text/plain"},  // UTF-16LE
    {sniffGroup::kText, "\xef\xbb\xbf\x00"sv, "\xff\xff\xff\x00"sv, "text/plain"},  // UTF-8

    {sniffGroup::kImage, "\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {sniffGroup::kImage, "\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {sniffGroup::kImage, "BM"sv, "\xff\xff"sv, "image/bmp"},
    {sniffGroup::kImage, "GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {sniffGroup::kImage, "GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {sniffGroup::kImage, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "image/webp"},
    {sniffGroup::kImage, "\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"},
    {sniffGroup::kImage, "\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"},

    {sniffGroup::kMedia, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/aiff"},
    {sniffGroup::kMedia, "ID3"sv, "\xff\xff\xff"sv, "audio/mpeg"},
    {sniffGroup::kMedia, "OggS\x00"sv, "\xff\xff\xff\xff\xff"sv, "application/ogg"},
    {sniffGroup::kMedia, "MThd\x00\x00\x00\x06"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv,
     "audio/midi"},
    {sniffGroup::kMedia, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "video/avi"},
    {sniffGroup::kMedia, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/wave"},
    {sniffGroup::kMedia, {}, {}, "video/mp4", false, false, matchesMP4},
    {sniffGroup::kMedia, {}, {}, "video/webm", false, false, matchesWebM},
    {sniffGroup::kMedia, {}, {}, "audio/mpeg", false, false, matchesMP3WithoutID3},

    {sniffGroup::kArchive, "\x1f\x8b\x08"sv, "\xff\xff\xff"sv, "application/x-gzip"},
    {sniffGroup::kArchive, "PK\x03\x04"sv, "\xff\xff\xff\xff"sv, "application/zip"},
    // The RAR archive marker. Its fourth byte is "!" (0x21), as every RAR file has it; the later
    // format's marker ("Rar!" 1A 07 01 00) is no row of the rules and stays unknown binary data.
    {sniffGroup::kArchive, "Rar!\x1a\x07\x00"sv, "\xff\xff\xff\xff\xff\xff\xff"sv,
     "application/x-rar-compressed"},
};

bool rowMatches(std::string_view data, const sniffRow& row) {
  return row.match != nullptr ? row.match(data) : patternMatches(data, row);
}

std::string_view sniffHead(std::string_view data) {
  return data.substr(0, std::min(data.size(), kSniffBytes));
}

}  // namespace

std::string SniffMime(std::string_view data) {
  data = sniffHead(data);
  for (const auto& row : kSniffRows) {
    if (rowMatches(data, row)) return row.mime;
  }
  for (char c : data) {
    if (isBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

std::string SniffImageMime(std::string_view data) {
  data = sniffHead(data);
  for (const auto& row : kSniffRows) {
    if (row.group == sniffGroup::kImage && rowMatches(data, row)) return row.mime;
  }
  return "";
}

}  // namespace kestovan::control
