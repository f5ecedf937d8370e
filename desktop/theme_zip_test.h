// Theme package fixtures: ZIP archives written byte by byte, so a test can give an entry any
// name, attributes and declared size (a lie included), and a small pack manifest.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::desktop::testing {

// A complete 1×1 PNG.
inline const std::string kZipTestPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

struct rawZipEntry {
  std::string name;
  std::string data;                      // uncompressed
  std::optional<uint32_t> declaredSize;  // the uncompressed size claimed (default: the truth)
  uint32_t unixMode = 0;                 // written as a Unix mode into the attributes when set
  bool deflate = true;
};

inline std::string rawDeflate(std::string_view data) {
  z_stream z{};
  ::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(::deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  return out;
}

// The archive's bytes, after prefix (bytes before the first entry, as a self-extracting
// archive has them; the offsets count them).
inline std::string rawZip(const std::vector<rawZipEntry>& entries, std::string_view prefix = {}) {
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string out(prefix), central;
  for (const rawZipEntry& e : entries) {
    const std::string body = e.deflate ? rawDeflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = e.deflate ? 8 : 0;
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, method);
    u32(out, 0);  // time and date
    u32(out, crc);
    u32(out, static_cast<uint32_t>(body.size()));
    u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += body;

    u32(central, 0x02014b50);
    u16(central, e.unixMode != 0 ? (3u << 8) | 20 : 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, method);
    u32(central, 0);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(body.size()));
    u32(central, size);
    u16(central, static_cast<uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.unixMode << 16);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cdOffset);
  u16(out, 0);
  return out;
}

// A valid "theme.json" of a pack; image and task name the backgrounds when not empty.
inline std::string zipTestManifest(std::string_view id, std::string_view image = "home.png",
                                   std::string_view task = "") {
  std::string out =
      R"({"schemaVersion": 2, "id": ")" + std::string(id) +
      R"(", "name": "Pack", "baseStyle": "aurora", "tokens": {"dark": {"accent": "#336699"}})";
  if (!image.empty()) {
    out +=
        R"(, "background": {"image": ")" + std::string(image) +
        R"(", "focusX": 0.25, "focusY": 0.5, "homeOpacity": 1, "taskOpacity": 0.5, "overlayStrength": 0.2})";
  }
  if (!task.empty()) {
    out += R"(, "taskBackground": {"image": ")" + std::string(task) +
           R"(", "focusX": 0.5, "focusY": 0.5, "opacity": 0.4, "overlayStrength": 0.3})";
  }
  return out + "}";
}

}  // namespace kestovan::desktop::testing
