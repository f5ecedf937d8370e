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
  std::optional<uint16_t> method;       // another method in both headers (data stored as it is)
  std::optional<uint16_t> localMethod;  // another method in the local header only
  std::string comment;                  // the entry's comment in the central directory
};

// What the end of the archive declares.
struct rawZipEnd {
  std::optional<uint32_t> records;  // the record count (default: the truth)
  std::optional<uint64_t> size;     // the central directory's size (default: the truth)
  bool zip64 = false;  // a ZIP64 end record and its locator before the end record (they win)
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
inline std::string rawZip(const std::vector<rawZipEntry>& entries, std::string_view prefix = {},
                          const rawZipEnd& end = {}) {
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  auto u64 = [&](std::string& s, uint64_t v) {
    u32(s, static_cast<uint32_t>(v));
    u32(s, static_cast<uint32_t>(v >> 32));
  };
  std::string out(prefix), central;
  for (const rawZipEntry& e : entries) {
    const std::string body = e.deflate && !e.method ? rawDeflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = e.method.value_or(e.deflate ? 8 : 0);
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, e.localMethod.value_or(method));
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
    u16(central, static_cast<uint32_t>(e.comment.size()));
    u16(central, 0);
    u16(central, 0);
    u32(central, e.unixMode << 16);
    u32(central, offset);
    central += e.name;
    central += e.comment;
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  const uint32_t records = end.records.value_or(static_cast<uint32_t>(entries.size()));
  const uint64_t size = end.size.value_or(central.size());
  if (end.zip64) {
    const uint64_t at = out.size();
    u32(out, 0x06064b50);
    u64(out, 44);
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, records);
    u64(out, records);
    u64(out, size);
    u64(out, cdOffset);
    u32(out, 0x07064b50);
    u32(out, 0);
    u64(out, at);
    u32(out, 1);
  }
  // With a ZIP64 end record the plain one tells the truth, so what the ZIP64 record declares
  // is seen to win.
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, end.zip64 ? static_cast<uint32_t>(entries.size()) : records);
  u16(out, end.zip64 ? static_cast<uint32_t>(entries.size()) : records);
  u32(out, end.zip64 ? static_cast<uint32_t>(central.size()) : static_cast<uint32_t>(size));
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
