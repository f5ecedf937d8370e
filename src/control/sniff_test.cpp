#include "control/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::control {
namespace {

using namespace std::string_literals;

// Two MPEG-1 layer III frames (128 kbit/s, 44.1 kHz: 417 bytes each) without an ID3 tag.
std::string mp3Frames(int frames) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    out += "\xff\xfb\x90\x00"s;
    out += std::string(413, '\x00');
  }
  return out;
}

TEST(SniffMime, FollowsTheUnknownTypeRules) {
  struct Case {
    std::string data;
    const char* mime;
  };
  const Case cases[] = {
      // Text and the binary decision.
      {"", "text/plain"},
      {"hello world\n", "text/plain"},
      {"colour \x1b[31mred\x1b[0m\r\n\f", "text/plain"},  // ESC, CR, LF, FF are text bytes
      {"abc\x00"s + "def", "application/octet-stream"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {std::string(512, 'a') + "\x00"s, "text/plain"},  // only the first 512 bytes count
      // Scriptable types: leading whitespace skipped, tags case-insensitive and terminated.
      {" \t\r\n<!DOCTYPE html><html>", "text/html"},
      {"<HtMl>", "text/html"},
      {"<p class=x>", "text/html"},
      {"<!-- note -->", "text/html"},
      {"<a>", "text/html"},
      {"<html", "text/plain"},    // no terminating byte
      {"<htmlx>", "text/plain"},  // a different tag
      {"<br/>", "text/plain"},    // "/" does not terminate a tag
      {"\n<?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", "text/plain"},  // no whitespace before PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks win over the binary check (UTF-16 holds zero bytes).
      {"\xef\xbb\xbfhi"s, "text/plain"},
      {"\xfe\xff\x00h"s, "text/plain"},
      {"\xff\xfeh\x00"s, "text/plain"},
      // Images.
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"BM\x00\x00"s, "image/bmp"},
      {" \x89PNG\r\n\x1a\n"s, "application/octet-stream"},  // no whitespace before images
      // Audio and video.
      {"FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x14\x66typmp42\x00\x00\x00\x00mp42"s, "video/mp4"},
      {"\x00\x00\x00\x1c\x66typisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},  // compatible
      {"\x00\x00\x00\x1c\x66typisom\x00\x00\x02\x00isomiso2avc1"s, "application/octet-stream"},
      {"\x00\x00\x00\x13\x66typmp42\x00\x00\x00\x00mp4"s, "application/octet-stream"},  // size
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87"s,
       "application/octet-stream"},
      // A DocType-like pair whose value is no "webm" does not stop the search for the real one.
      {"\x1a\x45\xdf\xa3\x9f\x42\x82\x81\x00\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {mp3Frames(2), "audio/mpeg"},
      {mp3Frames(1), "application/octet-stream"},  // one frame is not enough
      // Archives.
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/octet-stream"},  // no row for the newer marker
  };
  for (const auto& c : cases) {
    const std::string got = SniffMime(c.data);
    EXPECT_EQ(got, c.mime) << ::testing::PrintToString(c.data);
    // The image reader asks the same table's image rows only.
    EXPECT_EQ(SniffImageMime(c.data), got.starts_with("image/") ? got : "")
        << ::testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace kestovan::control
