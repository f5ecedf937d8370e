/*
 * Exercises the theme image functions mostly with bytes built in memory. Builders at the top
 * assemble PNG, WebP and JPEG headers that claim whatever size a test needs, while the img helpers
 * supply complete encoded pictures. Most tests are tables whose rows hold an input and the exact
 * error text expected, often with an empty text for acceptance, so rewording a message in the code
 * breaks rows here. Several decoder tests run the memory form and the stream form over the same
 * bytes and want the same answer. The file tests write their rows into a temporary folder and run
 * the path check on them.
 */
#include "desktop/theme_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "control/images_testing.h"
#include "desktop/test_files_test.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace img = control::testing;

// Puts the most significant byte first, the order PNG uses for lengths, sizes and checksums: 13
// becomes 00 00 00 0d.
void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
// Puts the least significant byte first, the order of RIFF chunk lengths: 10 becomes 0a 00 00 00.
void putLE32(std::string& out, uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}
// The three-byte form, for the canvas sizes of a VP8X chunk. Those are stored minus one, so a
// width of 40 is passed as 39 and becomes 27 00 00.
void putLE24(std::string& out, uint32_t v) {
  for (int shift = 0; shift <= 16; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The checksum PNG chunks carry, worked out bit by bit without a table. The low bit of crc makes
// the mask: 0u - 1 wraps to all ones and lets the polynomial through, 0u - 0 stays zero, so the
// XOR takes effect just when a one is shifted out. Starting from all ones and inverting at the end
// belong to the checksum's definition.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG that is only its signature, an IHDR claiming w x h (RGB, 8 bits) and IEND: a few dozen
// bytes whatever it claims.
std::string pngHeader(uint32_t w, uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  putBE32(ihdr, w);
  putBE32(ihdr, h);
  // The explicit length keeps the zero bytes; taken from the literal alone, the string would end
  // after \x02.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // The length counts the 13 data bytes alone, whereas the checksum covers the four type bytes
  // too, which is why ihdr starts with its type. The result has 8 + 25 + 12 = 45 bytes, with the
  // width at offset 16, the height at 20 and the IHDR checksum at 29; later tests cut and alter it
  // by these offsets.
  putBE32(out, 13);
  out += ihdr;
  putBE32(out, crc32(ihdr));
  putBE32(out, 0);
  out += "IEND";
  putBE32(out, crc32("IEND"));
  return out;
}

// The VP8L chunk of a lossless WebP: its 5-byte frame header claiming w x h, and a pad byte.
std::string vp8lChunk(uint32_t w, uint32_t h) {
  std::string out = "VP8L";
  putLE32(out, 5);
  out += '\x2f';
  // Both sizes are stored minus one in 14 bits each, so the chunk can claim 1 to 16384 a side.
  // 8193 x 3 becomes 8192 | 2 << 14, which is 0xa000. A size of zero would wrap and spill into the
  // other bits.
  putLE32(out, (w - 1) | ((h - 1) << 14));
  // Chunks start at even offsets, so the odd payload of 5 is followed by a pad byte that its
  // length does not count.
  out += '\0';
  return out;
}

// Wraps finished chunks into a WebP file. The RIFF size leaves out the tag and itself but counts
// "WEBP", hence the 4: one vp8lChunk of 14 bytes gives 18.
std::string riff(std::string_view chunks) {
  std::string out = "RIFF";
  putLE32(out, static_cast<uint32_t>(4 + chunks.size()));
  out += "WEBP";
  out += chunks;
  return out;
}

// An extended WebP (canvas w x h) whose frame header comes after an ICC profile of iccBytes.
std::string webpWithProfile(uint32_t w, uint32_t h, size_t iccBytes) {
  std::string chunks = "VP8X";
  putLE32(chunks, 10);
  chunks += '\x20';  // ICC profile present
  chunks += std::string(3, '\0');
  // With 12 bytes of RIFF header, 8 of chunk header and 4 of flags in front, the canvas size fills
  // bytes 24 to 29 of the finished file, so it is complete before the profile chunk starts at byte
  // 30.
  putLE24(chunks, w - 1);
  putLE24(chunks, h - 1);
  chunks += "ICCP";
  putLE32(chunks, static_cast<uint32_t>(iccBytes));
  chunks += std::string(iccBytes, 'p');
  // The padding rule again: a profile of 100001 bytes gets a pad byte, one of 100000 does not.
  if (iccBytes % 2) chunks += '\0';
  chunks += vp8lChunk(w, h);
  return riff(chunks);
}

// A JPEG marker segment: FF, the marker, the big-endian length (counting itself), the payload.
std::string jpegSegment(uint8_t marker, std::string_view payload) {
  std::string out{'\xff', static_cast<char>(marker)};
  // The length counts its own two bytes but not the two of the marker: a payload of 298 gives 300,
  // stored as 01 2c. As the field has 16 bits, a payload may have at most 65533 bytes.
  const size_t n = payload.size() + 2;
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

// A one-component frame header (SOF0 by default): precision, height, then width.
std::string jpegFrame(uint32_t w, uint32_t h, uint8_t marker = 0xc0) {
  // The arguments come as width, height, but JPEG stores the height first. Each gets two bytes, so
  // a size above 65535 would lose its upper bits.
  const std::string payload{'\x08',
                            static_cast<char>(h >> 8),
                            static_cast<char>(h & 0xff),
                            static_cast<char>(w >> 8),
                            static_cast<char>(w & 0xff),
                            '\x01',
                            '\x01',
                            '\x11',
                            '\x00'};
  return jpegSegment(marker, payload);
}

const std::string kSOI("\xff\xd8", 2);
const std::string kEOI("\xff\xd9", 2);

// A 300-byte APP0 segment followed by bytes that another image format reads as a 16 x 16
// picture: a reader that falls back to other formats once its JPEG parse fails would take them.
std::string jpegDecoyStub() {
  // Of the 18 appended bytes, FF 01 passes as a marker that stands alone, and the 09 behind it
  // sits where the next FF is due. Hence the "invalid marker byte 0x09" the tests expect. The
  // length is spelt out because the bytes contain zeros.
  return jpegSegment(0xe0, std::string(298, 'j')) +
         std::string("\xff\x01\x09\x00\x00\x00\x00\x18\x00\x00\x00\x00\x10\x00\x10\x00\x08\x00",
                     18);
}

// A real encoder's JPEG whose frame header is made to claim w x h (the pixels stay as they are).
std::string jpegClaiming(uint32_t w, uint32_t h) {
  std::string jpeg = img::JpegBytes(30, 20);
  // The pattern is a baseline frame header: FF C0, a length of 17 (8 plus 3 for each of three
  // components) and a precision of 8 bits. The height follows at offset 5 from the match and the
  // width at 7, so 60000 is written as ea 60.
  const size_t sof = jpeg.find(std::string("\xff\xc0\x00\x11\x08", 5));
  // Without such a frame nothing is returned, so that a case built on it fails instead of quietly
  // running on the true 30 x 20 picture.
  if (sof == std::string::npos) return "";
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h & 0xff);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w & 0xff);
  return jpeg;
}

// Covers complete pictures and bare headers; the latter succeed because no pixel data is needed.
// The width 8193 is past kThemeImageMaxSide on purpose: the decoder reports the size and leaves
// the limit to the file check.
TEST(ThemeImageTest, DecodesHeadersOfEachFormat) {
  // An extended WebP gives its canvas size from the VP8X chunk: the profile behind it is not
  // needed, even cut short.
  const std::string profiled = webpWithProfile(40, 30, 100001).substr(0, 3000);
  struct Case {
    std::string label, bytes, mime, format;
    int w, h;
  } cases[] = {
      {"png", img::PngBytes(16, 9), "image/png", "png", 16, 9},
      {"jpeg", img::JpegBytes(17, 11), "image/jpeg", "jpeg", 17, 11},
      {"webp", img::WebPBytes(12, 7), "image/webp", "webp", 12, 7},
      {"crafted png", pngHeader(8193, 2), "image/png", "png", 8193, 2},
      {"crafted webp", riff(vp8lChunk(8193, 3)), "image/webp", "webp", 8193, 3},
      {"extended webp", profiled, "image/webp", "webp", 40, 30},
      // Any type but WebP lets the leading bytes choose.
      {"png under another type", img::PngBytes(5, 4), "application/octet-stream", "png", 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fromBytes = decodeThemeImageConfig(c.bytes, c.mime);
    ASSERT_TRUE(fromBytes) << fromBytes.error().Message();
    EXPECT_EQ(fromBytes->format, c.format);
    EXPECT_EQ(fromBytes->width, c.w);
    EXPECT_EQ(fromBytes->height, c.h);

    // The stream form starts where the stream stands.
    std::istringstream in("leading junk" + c.bytes);
    // Passes over the 12 characters of "leading junk"; a decoder that went back to the start of
    // the stream would find no picture there.
    in.ignore(12);
    auto fromStream = decodeThemeImageConfig(in, c.mime);
    ASSERT_TRUE(fromStream) << fromStream.error().Message();
    EXPECT_EQ(fromStream->format, c.format);
    EXPECT_EQ(fromStream->width, c.w);
    EXPECT_EQ(fromStream->height, c.h);
  }
}

// The megabyte of filler behind each head makes overreading show in the stream's position. The
// last head has a 1 MiB profile in front of its frame header, so it stays below 4096 bytes just if
// the size is taken from the VP8X chunk.
TEST(ThemeImageTest, StreamFormReadsOnlyTheHeader) {
  const std::string tail(1 << 20, '\x55');
  for (const std::string& head :
       {pngHeader(300, 200), img::JpegBytes(30, 20), riff(vp8lChunk(300, 200)),
        webpWithProfile(3, 2, 100000), webpWithProfile(5, 4, 1 << 20)}) {
    std::istringstream in(head + tail);
    // WebP has to be named as such. The JPEG head is passed as image/png and is still recognised
    // by its leading bytes.
    const std::string mime = head.starts_with("RIFF") ? "image/webp" : "image/png";
    auto config = decodeThemeImageConfig(in, mime);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_LT(static_cast<int64_t>(in.tellg()), 4096) << config->format;
  }
}

// The cuts fall inside chosen fields: 20 bytes of the PNG end after its width, 22 bytes of the
// lossless WebP end one byte into its packed sizes, and 26 bytes of the extended one end two bytes
// into its canvas width. The given type decides the wording for foreign bytes: a PNG passed as
// image/webp is "webp: invalid format", while a GIF or empty input under another type is "image:
// unknown format".
TEST(ThemeImageTest, RefusesBrokenHeaders) {
  struct Case {
    std::string label, bytes, mime, message;
  } cases[] = {
      {"png cut inside IHDR", pngHeader(10, 10).substr(0, 20), "image/png",
       "png: unexpected end of image header"},
      {"jpeg with no frame", std::string("\xff\xd8\xff\xd9", 4), "image/jpeg",
       "jpeg: no frame header before the image data"},
      {"webp cut in its frame header", riff(vp8lChunk(10, 10)).substr(0, 22), "image/webp",
       "webp: unexpected end of image header"},
      {"webp cut inside VP8X", webpWithProfile(4, 4, 10).substr(0, 26), "image/webp",
       "webp: unexpected end of image header"},
      {"not webp", img::PngBytes(4, 4), "image/webp", "webp: invalid format"},
      {"gif", img::GifBytes(4, 4), "image/gif", "image: unknown format"},
      {"empty", "", "image/png", "image: unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fromBytes = decodeThemeImageConfig(c.bytes, c.mime);
    ASSERT_FALSE(fromBytes);
    EXPECT_EQ(fromBytes.error().Message(), c.message);
    std::istringstream in(c.bytes);
    auto fromStream = decodeThemeImageConfig(in, c.mime);
    ASSERT_FALSE(fromStream);
    EXPECT_EQ(fromStream.error().Message(), c.message);
  }
}

// Sniffing accepts an upper-case extension, as a later test shows, so it is the stricter rule for
// names that refuses upper.PNG. The 24 bytes of cut.png hold both sizes but not the rest of IHDR:
// a readable size is not enough, the header must be whole.
TEST(ThemeImageTest, ValidatesFilesByNameContentAndSize) {
  testsupport::TempDir dir;
  const std::string png = img::PngBytes(16, 9);
  struct Case {
    std::string name, bytes, message;  // message "" = accepted
  } cases[] = {
      {"bg.png", png, ""},
      {"bg.jpg", img::JpegBytes(16, 9), ""},
      {"bg.jpeg", img::JpegBytes(16, 9), ""},
      {"bg.webp", img::WebPBytes(16, 9), ""},
      {"largest.png", pngHeader(8192, 8192), ""},
      {"png-as.jpg", png, "background image must be PNG, JPEG, or WebP"},
      {"gif-as.png", img::GifBytes(8, 8), "background image must be PNG, JPEG, or WebP"},
      {"webp-as.png", img::WebPBytes(4, 4), "background image must be PNG, JPEG, or WebP"},
      {"empty.png", "", "background image must be PNG, JPEG, or WebP"},
      {"upper.PNG", png, "unsupported background image name \"upper.PNG\""},
      {"with blank.png", png, "unsupported background image name \"with blank.png\""},
      {"noext", png, "unsupported background image name \"noext\""},
      {"wide.png", pngHeader(8193, 8192), "background image must be at most 8192\u00d78192"},
      {"tall.png", pngHeader(1, 8193), "background image must be at most 8192\u00d78192"},
      {"wide.webp", riff(vp8lChunk(8193, 1)), "background image must be at most 8192\u00d78192"},
      {"tall-extended.webp", webpWithProfile(2, 8193, 10),
       "background image must be at most 8192\u00d78192"},
      {"cut.png", png.substr(0, 24),
       "invalid background image: png: unexpected end of image header"},
      {"cut.webp", riff(vp8lChunk(4, 4)).substr(0, 21),
       "invalid background image: webp: unexpected end of image header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::put(dir / c.name, c.bytes);
    // Read before and after the check, which must leave the file's bytes as they were.
    const std::string before = testfiles::read(dir / c.name);
    EXPECT_EQ(validateThemeImageFile(dir / c.name).Message(), c.message);
    EXPECT_EQ(testfiles::read(dir / c.name), before);
  }
}

// The JPEG header is read by walking its markers to the first frame header; whatever else stands
// between the segments is refused rather than guessed at.
TEST(ThemeImageTest, JpegHeaderIsTheFirstFrameHeader) {
  // C4, CC and C8 lie within the C0 to CF range of the frame markers without being frames, so the
  // first row fails if the walk goes by range alone. FF D0 and FF 01 have no length field, and a
  // walk that read one would lose its place. In the rows that cut, substr applies to the last
  // segment before kSOI is put in front: a frame cut to 7 bytes ends after its height.
  struct Case {
    std::string label, bytes;
    int w, h;           // when accepted
    std::string error;  // "" = accepted
  } cases[] = {
      {"fill bytes, standalone markers and tables before a progressive frame",
       kSOI + "\xff\xff\xff" + jpegSegment(0xe1, std::string(4000, 'x')) + "\xff\xd0\xff\x01" +
           jpegSegment(0xc4, "huffman") + jpegSegment(0xcc, "ac") + jpegSegment(0xc8, "ext") +
           jpegFrame(9, 7, 0xc2) + kEOI,
       9, 7, ""},
      {"lossless frame", kSOI + jpegFrame(3, 4, 0xcf), 3, 4, ""},
      {"decoy after an APP0 segment", kSOI + jpegDecoyStub() + kEOI, 0, 0,
       "jpeg: invalid marker byte 0x09"},
      {"decoy before a real frame", jpegClaiming(60000, 60000).insert(2, jpegDecoyStub()), 0, 0,
       "jpeg: invalid marker byte 0x09"},
      {"scan before any frame", kSOI + jpegSegment(0xda, "scan") + jpegFrame(2, 2), 0, 0,
       "jpeg: no frame header before the image data"},
      {"FF 00 between segments", kSOI + std::string("\xff\x00", 2) + jpegFrame(2, 2), 0, 0,
       "jpeg: invalid marker 0x00"},
      {"segment length below two", kSOI + std::string("\xff\xe0\x00\x01", 4) + jpegFrame(2, 2), 0,
       0, "jpeg: invalid segment length"},
      {"frame header too short", kSOI + jpegSegment(0xc0, std::string("\x08\x00\x02\x00\x02", 5)),
       0, 0, "jpeg: invalid frame header length"},
      {"cut inside a skipped segment",
       kSOI + jpegSegment(0xe0, std::string(900, 'a')).substr(0, 500), 0, 0,
       "jpeg: unexpected end of image header"},
      {"cut inside the frame header", kSOI + jpegFrame(2, 2).substr(0, 7), 0, 0,
       "jpeg: unexpected end of image header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool stream : {false, true}) {
      std::istringstream in(c.bytes);
      auto config = stream ? decodeThemeImageConfig(in, "image/jpeg")
                           : decodeThemeImageConfig(c.bytes, "image/jpeg");
      if (c.error.empty()) {
        ASSERT_TRUE(config) << config.error().Message();
        EXPECT_EQ(config->format, "jpeg");
        EXPECT_EQ(config->width, c.w);
        EXPECT_EQ(config->height, c.h);
      } else {
        ASSERT_FALSE(config) << config->width << "x" << config->height;
        EXPECT_EQ(config.error().Message(), c.error);
      }
    }
  }
}

// A stream is read no further than the largest image could reach.
TEST(ThemeImageTest, JpegHeaderSearchStopsAtTheSizeLimit) {
  std::string bytes = kSOI;
  // Each segment takes 65537 bytes, marker included. After the two bytes of kSOI, 255 of them
  // reach 16711937, still within the limit, and the 256th makes it 16777474. The frame header
  // added last is valid but starts too far in, so the expected message is about length and not
  // about a missing frame.
  const std::string app = jpegSegment(0xe2, std::string(65533, 'a'));
  while (bytes.size() <= static_cast<size_t>(kThemeImageMaxBytes)) bytes += app;
  bytes += jpegFrame(2, 2);
  std::istringstream in(bytes);
  auto config = decodeThemeImageConfig(in, "image/jpeg");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "jpeg: image header too long");
  // tellg gives -1 on a failed stream, which would satisfy the comparison below, so the stream's
  // state is checked first.
  ASSERT_TRUE(in.good());
  EXPECT_LE(static_cast<int64_t>(in.tellg()), kThemeImageMaxBytes);
}

// The PNG header is the IHDR chunk that must come first; its sizes are taken as they are, so the
// size limit judges them.
TEST(ThemeImageTest, PngHeaderIsTheLeadingIHDR) {
  std::string badCRC = pngHeader(4, 4);
  // Offset 29 is the first checksum byte, after 8 bytes of signature, 4 of length, 4 of type and
  // 13 of data.
  badCRC[29] ^= 1;
  std::string notIHDR = pngHeader(4, 4);
  // Offset 15 is the R of IHDR. The checksum covers the type and is now off as well, so the
  // expected message also shows that the type is judged first.
  notIHDR[15] = 'X';
  // Sizes up to 0x7fffffff fit the int fields of ThemeImageConfig and are reported as they stand.
  // 0x80000000 does not fit, and the decoder itself refuses it.
  struct Case {
    std::string label, bytes;
    int w, h;
    std::string error;
  } cases[] = {
      {"stb-written rgba", img::PngBytes(301, 7, img::GradientPixel, 4), 301, 7, ""},
      {"beyond 2^24 wide", pngHeader((1u << 24) + 1, 1), (1 << 24) + 1, 1, ""},
      {"largest size", pngHeader(0x7fffffff, 0x7fffffff), 0x7fffffff, 0x7fffffff, ""},
      {"beyond 2^31 - 1", pngHeader(0x80000000u, 1), 0, 0, "png: invalid image size"},
      {"IHDR checksum off", badCRC, 0, 0, "png: IHDR checksum mismatch"},
      {"another first chunk", notIHDR, 0, 0, "png: first chunk is not IHDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = decodeThemeImageConfig(c.bytes, "image/png");
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Message();
      EXPECT_EQ(config->format, "png");
      EXPECT_EQ(config->width, c.w);
      EXPECT_EQ(config->height, c.h);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), c.error);
    }
  }
}

// Crafted headers reach the file check's verdicts rather than slipping past the size limit.
TEST(ThemeImageTest, ValidateJudgesCraftedHeaders) {
  testsupport::TempDir dir;
  const std::string atMost = "background image must be at most 8192\u00d78192";
  // insert(2, ...) puts segments right behind the two bytes of the start marker; in huge.jpg they
  // add up to 302 + 65004 bytes before the encoder's own. The rows with a zero side expect a
  // message without the "invalid background image:" prefix: their headers can be read, and it is
  // the size that is refused.
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"decoy.jpg", kSOI + jpegDecoyStub() + kEOI,
       "invalid background image: jpeg: invalid marker byte 0x09"},
      {"decoy-huge.jpg", jpegClaiming(60000, 60000).insert(2, jpegDecoyStub()),
       "invalid background image: jpeg: invalid marker byte 0x09"},
      // Big segments before the frame header make a buffered reader refill.
      {"huge.jpg",
       jpegClaiming(60000, 60000)
           .insert(2, jpegSegment(0xe0, std::string(298, 'j')) +
                          jpegSegment(0xe1, std::string(65000, 'x'))),
       atMost},
      {"real.jpg", jpegClaiming(8192, 8192), ""},
      {"tall.png", pngHeader(8192, 40000), atMost},
      {"beyond-2-24.png", pngHeader(1u << 25, 1u << 25), atMost},
      {"empty.png", pngHeader(0, 5), "invalid image dimensions"},
      {"zero-height.jpg", jpegClaiming(5, 0), "invalid image dimensions"},
      {"profiled.webp", webpWithProfile(8193, 2, 1 << 20), atMost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::put(dir / c.name, c.bytes);
    EXPECT_EQ(validateThemeImageFile(dir / c.name).Message(), c.message);
  }
}

// An extended WebP's VP8X chunk must be the 10-byte chunk of its format.
TEST(ThemeImageTest, WebPExtendedHeaderIsChecked) {
  std::string bad = webpWithProfile(4, 4, 10);
  // Offset 16 is the low byte of the VP8X chunk's length, behind 12 bytes of RIFF header and the
  // four-letter tag, so a length of 10 becomes 9.
  bad[16] = 9;
  auto config = decodeThemeImageConfig(bad, "image/webp");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "webp: invalid format");
}

TEST(ThemeImageTest, ValidateRefusesWhatIsNotAPlainFile) {
  testsupport::TempDir dir;
  // The link points to a file that would pass, so its refusal is due to the link alone. The pipe
  // has no writer: a check that opened it for reading in the ordinary blocking way would hang
  // here.
  testfiles::put(dir / "real.png", img::PngBytes(4, 4));
  ASSERT_EQ(::symlink((dir / "real.png").c_str(), (dir / "link.png").c_str()), 0);
  std::filesystem::create_directory(dir / "folder.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);

  EXPECT_EQ(validateThemeImageFile(dir / "link.png").Message(),
            "background image must not be a symlink");
  EXPECT_EQ(validateThemeImageFile(dir / "folder.png").Message(),
            "background image must be a regular file");
  EXPECT_EQ(validateThemeImageFile(dir / "pipe.png").Message(),
            "background image must be a regular file");
  EXPECT_EQ(validateThemeImageFile(dir / "missing.png").Message(),
            "lstat " + (dir / "missing.png") + ": no such file or directory");
}

TEST(ThemeImageTest, ValidateSizeLimitComesFromMetadata) {
  testsupport::TempDir dir;
  const auto sparse = [&](const std::string& name, off_t size) {
    testfiles::put(dir / name, pngHeader(64, 64));
    // Extends the 45-byte picture with a hole, so files of 16 MiB and one byte more cost hardly
    // any disk space. A failed ASSERT_EQ leaves just the lambda, not the whole test.
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
  };
  sparse("exact.png", 16777216);
  sparse("over.png", 16777217);
  sparse("over with a bad name.PNG", 16777217);
  EXPECT_EQ(validateThemeImageFile(dir / "exact.png").Message(), "");
  EXPECT_EQ(validateThemeImageFile(dir / "over.png").Message(),
            "background image exceeds 16777216 bytes");
  // The size is looked at before the name.
  EXPECT_EQ(validateThemeImageFile(dir / "over with a bad name.PNG").Message(),
            "background image exceeds 16777216 bytes");
}

// An empty result means that bytes and name do not agree on an allowed type. Seven bytes of a PNG
// and eleven of a WebP are one short of what is needed, while three suffice for a JPEG. A name
// without an extension contradicts nothing, so the bytes decide.
TEST(ThemeImageTest, SniffsOnlyWhenTheExtensionAgrees) {
  const std::string png = img::PngBytes(2, 2);
  const std::string jpeg = img::JpegBytes(2, 2);
  const std::string webp = img::WebPBytes(2, 2);
  struct Case {
    std::string head, name, mime;
  } cases[] = {
      {png, "a.png", "image/png"},
      {png, "a", "image/png"},
      {png, "a.jpg", ""},
      {png, "a.PNG", "image/png"},  // the extension is compared lower-cased
      {png.substr(0, 7), "a.png", ""},
      {jpeg, "a.jpg", "image/jpeg"},
      {jpeg, "a.jpeg", "image/jpeg"},
      {jpeg, "a.webp", ""},
      {jpeg.substr(0, 3), "", "image/jpeg"},
      {webp, "a.webp", "image/webp"},
      {webp, "a.png", ""},
      {webp.substr(0, 11), "a.webp", ""},
      {"RIFF\x10\0\0\0WAVE", "a.webp", ""},
      {png, "dir.jpg/a", "image/png"},   // a dot before the last "/" is no extension
      {png, "dir.jpg\\a", "image/png"},  // nor before the last "\"
      {img::GifBytes(2, 2), "a.png", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffThemeImageMIME(c.head, c.name), c.mime) << c.name << " " << c.head.size();
  }
}

// Both functions take the extension after the last dot of the last path part and lower-case it.
// The task name carries over whatever extension it finds, so .jpeg does not turn into .jpg and
// .gif survives, although the type of that name falls back to application/octet-stream.
TEST(ThemeImageTest, NamesByExtension) {
  struct Case {
    std::string name, mime, task;
  } cases[] = {
      {"background.webp", "image/webp", "background-task.webp"},
      {"background.png", "image/png", "background-task.png"},
      {"photo.JPG", "image/jpeg", "background-task.jpg"},
      {"x.jpeg", "image/jpeg", "background-task.jpeg"},
      {"dir/a.b.Png", "image/png", "background-task.png"},
      {"x.gif", "application/octet-stream", "background-task.gif"},
      {"dir.png/plain", "application/octet-stream", "background-task"},
      {"", "application/octet-stream", "background-task"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(themeImageMIMEFromName(c.name), c.mime) << c.name;
    EXPECT_EQ(taskBackgroundImageName(c.name), c.task) << c.name;
  }
}

TEST(ThemeImageTest, DecodesDataURLs) {
  const std::string png = img::PngBytes(3, 3);
  const std::string b64 = base::Base64Encode(png);
  // Breaks the text after its characters 10 and 30, first with CR LF, then with LF. Decoding skips
  // such line breaks, while the tab in the table's last row is refused at its index, 4.
  const std::string wrapped =
      b64.substr(0, 10) + "\r\n" + b64.substr(10, 20) + "\n" + b64.substr(30);
  // Blanks around the text and its parameters are accepted, and the type and the word base64 match
  // in any case, but "data:" must be lower-case. The name follows the declared type and not the
  // bytes: the same PNG declared as image/jpeg becomes background.jpg. In "data:base64," the word
  // stands in the type's place and so does not count as the encoding.
  struct Case {
    std::string text, name, message;  // message "" = accepted with the PNG's bytes
  } cases[] = {
      {"data:image/png;base64," + b64, "background.png", ""},
      {"  data:IMAGE/PNG;BASE64," + b64 + "\n", "background.png", ""},
      {"data: image/jpeg ; charset=x ; Base64 ," + b64, "background.jpg", ""},
      {"data:image/jpg;base64," + b64, "background.jpg", ""},
      {"data:image/webp;base64," + wrapped, "background.webp", ""},
      {" \t\n", "", "empty image data"},
      {"DATA:image/png;base64," + b64, "", "image must be a data URL"},
      {"image/png;base64," + b64, "", "image must be a data URL"},
      {"data:image/png;base64", "", "invalid data URL"},
      {"data:image/png," + b64, "", "image data URL must be base64-encoded"},
      {"data:base64," + b64, "", "image data URL must be base64-encoded"},
      {"data:image/gif;base64," + b64, "", "unsupported image MIME \"image/gif\""},
      {"data: Image/GIF ;base64," + b64, "", "unsupported image MIME \"Image/GIF\""},
      {"data:image/png;base64,iVBOR", "", "decode image data: illegal base64 data at input byte 5"},
      {"data:image/png;base64,iVBO\tRw==", "",
       "decode image data: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    // The label is cut to 40 characters to keep a whole encoded picture out of a failure's output.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = decodeDataURLImage(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->bytes, png);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(ThemeImageTest, DataURLSizeLimit) {
  // 16777216 bytes and 16777217 bytes both encode to 5592406 groups, 22369624 characters, and
  // differ in padding alone ("==" against "="), so the limit cannot be judged by the length of the
  // text. The bytes are no picture, yet they are accepted: this decoding does not look at the
  // content.
  const std::string exact(16777216, 'x');
  auto ok = decodeDataURLImage("data:image/png;base64," + base::Base64Encode(exact));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->bytes.size(), exact.size());
  auto over = decodeDataURLImage("data:image/png;base64," + base::Base64Encode(exact + "y"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "background image exceeds 16777216 bytes");
}

}  // namespace
}  // namespace kestovan::desktop
