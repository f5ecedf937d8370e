#include "control/sniff.h"

#include <algorithm>

namespace kestovan::control {
namespace {

struct sniffPattern {
  std::string_view pattern;
  std::string_view mask;
  const char* mime;
};

using namespace std::string_view_literals;

// The image type pattern table, in the standard's order.
constexpr sniffPattern kSniffImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"BM"sv, "\xff\xff"sv, "image/bmp"},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"},
};

// The standard's pattern matching algorithm, without ignored leading bytes (no image row has any).
bool sniffMatches(std::string_view data, const sniffPattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(p.mask[i])) !=
        static_cast<unsigned char>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string SniffImageMime(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffBytes));
  for (const auto& p : kSniffImagePatterns) {
    if (sniffMatches(data, p)) return p.mime;
  }
  return "";
}

}  // namespace kestovan::control
