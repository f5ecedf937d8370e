// Image fixtures for the tests and benchmarks of attachments and vision images, encoded on the
// spot with stb's writers, libwebp's encoder and a small GIF writer (header only, not part of the
// library).
#pragma once

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestovan::control::testing {

struct Rgba {
  uint8_t r, g, b, a;
};
using PixelFn = std::function<Rgba(int x, int y)>;

// A gradient that gives the encoders something to do.
inline Rgba GradientPixel(int x, int y) {
  return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
          static_cast<uint8_t>((x + y) / 3), 255};
}

inline std::vector<uint8_t> Pixels(int w, int h, const PixelFn& fn, int comps) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * comps);
  size_t i = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba p = fn(x, y);
      const uint8_t c[4] = {p.r, p.g, p.b, p.a};
      for (int k = 0; k < comps; ++k) px[i++] = c[k];
    }
  }
  return px;
}

inline void AppendEncoded(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// comps 3 (RGB) or 4 (RGBA).
inline std::string PngBytes(int w, int h, const PixelFn& fn = GradientPixel, int comps = 3) {
  const auto px = Pixels(w, h, fn, comps);
  std::string out;
  stbi_write_png_to_func(AppendEncoded, &out, w, h, comps, px.data(), w * comps);
  return out;
}

inline std::string JpegBytes(int w, int h, const PixelFn& fn = GradientPixel) {
  const auto px = Pixels(w, h, fn, 3);
  std::string out;
  stbi_write_jpg_to_func(AppendEncoded, &out, w, h, 3, px.data(), 90);
  return out;
}

// Lossless and exact: the colour of transparent pixels is kept as given.
inline std::string WebPBytes(int w, int h, const PixelFn& fn = GradientPixel) {
  const auto px = Pixels(w, h, fn, 4);
  WebPConfig config;
  WebPPicture pic;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return "";
  config.lossless = 1;
  config.exact = 1;
  config.method = 0;
  pic.use_argb = 1;
  pic.width = w;
  pic.height = h;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::string out;
  if (WebPPictureImportRGBA(&pic, px.data(), w * 4) && WebPEncode(&config, &pic)) {
    out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  }
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

// A GIF of four colours (black, red, green, blue; colour index (x / 8 + y / 8) % 4). The LZW
// stream sends a clear code after every two literals, so every code keeps 3 bits.
inline std::string GifBytes(int w, int h) {
  std::string out = "GIF89a";
  const auto le16 = [&](int v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  le16(w);
  le16(h);
  out += static_cast<char>(0x81);  // global colour table of 4 entries
  out += '\0';
  out += '\0';
  out += std::string("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12);
  out += ',';
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  out += '\0';
  out += '\x02';  // minimum code size
  std::string data;
  uint32_t acc = 0;
  int bits = 0;
  const auto code = [&](uint32_t c) {
    acc |= c << bits;
    bits += 3;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  int since_clear = 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (since_clear == 2) {
        code(4);
        since_clear = 0;
      }
      code(static_cast<uint32_t>((x / 8 + y / 8) % 4));
      ++since_clear;
    }
  }
  code(5);
  if (bits > 0) data += static_cast<char>(acc & 0xff);
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out += static_cast<char>(n);
    out += data.substr(i, n);
  }
  out += '\0';
  out += ';';
  return out;
}

struct Decoded {
  int w = 0, h = 0, comps = 0;  // comps: channels stored in the file (stb's report)
  std::vector<uint8_t> rgba;    // straight RGBA
};
// Decodes a PNG, JPEG, GIF or WebP image; w == 0 when it cannot.
inline Decoded Decode(const std::string& bytes) {
  Decoded d;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0) {
    uint8_t* px = WebPDecodeRGBA(p, bytes.size(), &d.w, &d.h);
    if (!px) return {};
    d.comps = 4;
    d.rgba.assign(px, px + static_cast<size_t>(d.w) * d.h * 4);
    WebPFree(px);
    return d;
  }
  unsigned char* px =
      stbi_load_from_memory(p, static_cast<int>(bytes.size()), &d.w, &d.h, &d.comps, 4);
  if (!px) return {};
  d.rgba.assign(px, px + static_cast<size_t>(d.w) * d.h * 4);
  stbi_image_free(px);
  return d;
}

inline Rgba PixelAt(const Decoded& d, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * d.w + x) * 4;
  return {d.rgba[i], d.rgba[i + 1], d.rgba[i + 2], d.rgba[i + 3]};
}

}  // namespace kestovan::control::testing
