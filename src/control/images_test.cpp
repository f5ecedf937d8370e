// Vision images: the image sniffer, the shrinking of large images (sizes, output formats, the
// colour of transparent pixels, what comes back unchanged), the checked read and the data URLs of
// file references under a root.

#include "control/images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "control/images_testing.h"
#include "control/sniff.h"
#include "fileutil/fd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The temporary stream is destroyed at the end of its statement, so the file is flushed and closed
// before the caller looks at it. An existing file is overwritten.
void imgWriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(SniffImageMime, FollowsTheImagePatternTable) {
  struct Case {
    std::string head;
    const char* sniffed;
    const char* detected;  // detectedImageMime: only the four types models take
  };
  // The s suffix keeps embedded zero bytes: without it the icon heads would end at their first
  // byte and become empty strings.
  const Case cases[] = {
      {"\x00\x00\x01\x00rest"s, "image/x-icon", ""},
      {"\x00\x00\x02\x00"s, "image/x-icon", ""},
      {"BM\x10\x00"s, "image/bmp", ""},
      {"GIF87a..", "image/gif", "image/gif"},
      {"GIF89a", "image/gif", "image/gif"},
      {"GIF88a", "", ""},
      {"RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp", "image/webp"},
      {"RIFF\x12\x34\x56\x78WEBPXX"s, "", ""},  // not "VP"
      {"RIFF\x12\x34\x56\x78WEBP"s, "", ""},    // shorter than the pattern
      {"\x89PNG\r\n\x1a\n"s, "image/png", "image/png"},
      {"\x89PNG\r\n\x1a"s, "", ""},
      {"\xff\xd8\xff\xe0"s, "image/jpeg", "image/jpeg"},
      {"\xff\xd8"s, "", ""},
      {" \x89PNG\r\n\x1a\n"s, "", ""},  // no leading bytes are skipped for images
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the binary heads, so a failing row can be told from the others.
    EXPECT_EQ(SniffImageMime(c.head), c.sniffed) << ::testing::PrintToString(c.head);
    EXPECT_EQ(detectedImageMime(c.head), c.detected) << ::testing::PrintToString(c.head);
  }
}

TEST(ImageExt, FourTypesTrimmedAnyCase) {
  EXPECT_EQ(imageExt("image/gif"), ".gif");
  EXPECT_EQ(imageExt(" IMAGE/PNG\n"), ".png");
  EXPECT_EQ(imageExt("image/Jpeg"), ".jpg");
  EXPECT_EQ(imageExt("image/webp"), ".webp");
  // "image/jpg" is a common misspelling of the registered type and gets no extension.
  EXPECT_EQ(imageExt("image/jpg"), "");
  EXPECT_EQ(imageExt("image/svg+xml"), "");
  EXPECT_EQ(imageExt(""), "");
}

TEST(CompressForVision, ShrinksTheLongerSideTo1568) {
  struct Case {
    const char* name;
    std::string data;
    const char* mime;
    const char* want_mime;
    int want_w, want_h;
  };
  // The short sides are rounded down: 1000 * 1568 / 5000 = 313.6 gives 313, and 100 * 1568 / 2000
  // = 78.4 gives 78. The 4000 x 1 line exercises the minimum of 1. The WebP and GIF rows also show
  // the change of output type.
  const Case cases[] = {
      {"wide png", testing::PngBytes(3000, 2000), "image/png", "image/png", 1568, 1045},
      {"tall jpeg", testing::JpegBytes(1000, 5000), "image/jpeg", "image/jpeg", 313, 1568},
      {"square webp", testing::WebPBytes(2000, 2000), "image/webp", "image/jpeg", 1568, 1568},
      {"gif", testing::GifBytes(2000, 100), "image/gif", "image/png", 1568, 78},
      {"thin line", testing::PngBytes(4000, 1), "image/png", "image/png", 1568, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The WebP fixture returns an empty string when its encoder fails; stopping here keeps that
    // from looking like a scaling error.
    ASSERT_FALSE(c.data.empty());
    VisionImage got = compressForVision(c.data, c.mime);
    EXPECT_EQ(got.MimeType, c.want_mime);
    // Sniffs the output itself, so a correct label on bytes of another format would still fail.
    EXPECT_EQ(detectedImageMime(got.Data), c.want_mime);
    const auto d = testing::Decode(got.Data);
    EXPECT_EQ(d.w, c.want_w);
    EXPECT_EQ(d.h, c.want_h);
  }
}

TEST(CompressForVision, KeepsContentAndTransparencyOfPng) {
  // Left half transparent, right half opaque blue: the PNG keeps its alpha channel.
  const auto px = [](int x, int) -> testing::Rgba {
    return x < 1000 ? testing::Rgba{255, 255, 255, 0} : testing::Rgba{0, 0, 255, 255};
  };
  // Scaling 2000 x 1000 gives 1568 x 784, which moves the edge between the halves from x = 1000 to
  // x = 784. The samples at x = 10 and x = 1500 lie far from it, where the filter does not mix the
  // two sides.
  VisionImage got = compressForVision(testing::PngBytes(2000, 1000, px, 4), "image/png");
  const auto d = testing::Decode(got.Data);
  ASSERT_EQ(d.w, 1568);
  EXPECT_EQ(d.comps, 4);
  EXPECT_EQ(testing::PixelAt(d, 10, 10).a, 0);
  const auto blue = testing::PixelAt(d, 1500, 300);
  EXPECT_EQ(blue.a, 255);
  EXPECT_EQ(blue.b, 255);
  EXPECT_EQ(blue.r, 0);

  // Opaque input gives an opaque PNG without alpha channel.
  got = compressForVision(testing::PngBytes(2000, 1000), "image/png");
  // The fixture has three channels by default; decoding to RGBA fills alpha with 255, so the
  // opaque scan finds nothing and the channel is dropped again.
  EXPECT_EQ(testing::Decode(got.Data).comps, 3);
}

TEST(CompressForVision, TransparentWebPTurnsBlackInJpeg) {
  // Columns: fully transparent white, half-transparent red, opaque green. JPEG keeps the
  // premultiplied colour: black, half-bright red, green.
  const auto px = [](int x, int) -> testing::Rgba {
    if (x < 700) return {255, 255, 255, 0};
    if (x < 1400) return {255, 0, 0, 128};
    return {0, 255, 0, 255};
  };
  // At a scale of 1568 / 2100 the column edges at 700 and 1400 land near 523 and 1045. The samples
  // below at x = 100, 780 and 1500 therefore each sit well inside one band.
  const std::string webp = testing::WebPBytes(2100, 2100, px);
  // The fixture really carries white under alpha 0 (an encoder is free to drop it otherwise).
  ASSERT_EQ(testing::PixelAt(testing::Decode(webp), 10, 10).r, 255);
  // The white under alpha 0 is what makes the test telling: dropping alpha without premultiplying
  // would give white here instead of black.
  VisionImage got = compressForVision(webp, "image/webp");
  ASSERT_EQ(got.MimeType, "image/jpeg");
  const auto d = testing::Decode(got.Data);
  ASSERT_EQ(d.w, 1568);
  // JPEG is lossy, so channels are compared with a tolerance of 6 rather than exactly.
  const auto near = [](int v, int want) { return std::abs(v - want) <= 6; };
  const auto clear = testing::PixelAt(d, 100, 100);
  EXPECT_TRUE(near(clear.r, 0) && near(clear.g, 0) && near(clear.b, 0))
      << int(clear.r) << "," << int(clear.g) << "," << int(clear.b);
  // Red 255 at alpha 128 becomes (255 * 128 + 127) / 255 = 128.
  const auto half = testing::PixelAt(d, 780, 100);
  EXPECT_TRUE(near(half.r, 128) && near(half.g, 0) && near(half.b, 0))
      << int(half.r) << "," << int(half.g) << "," << int(half.b);
  const auto green = testing::PixelAt(d, 1500, 100);
  EXPECT_TRUE(near(green.r, 0) && near(green.g, 255) && near(green.b, 0));
}

TEST(CompressForVision, LeavesDataUnchanged) {
  // Its sides exceed 1568 and its 3.2 million pixels are within the limit, so under "image/png" it
  // would be scaled. The rows that reuse it with another type thus fail on the type alone.
  const std::string big_png = testing::PngBytes(2000, 1600);
  // A PNG whose header promises a large image but whose pixel data is cut off.
  const std::string truncated = big_png.substr(0, 200);
  // A header of 10000 x 6000 (60 M pixels): never decoded.
  std::string huge = testing::PngBytes(1, 1);
  // Big-endian width and height: 0x2710 is 10000 and 0x1770 is 6000.
  const uint8_t dims[8] = {0, 0, 0x27, 0x10, 0, 0, 0x17, 0x70};
  // The width starts at offset 16 of a PNG, after the 8-byte signature, the 4-byte chunk length
  // and the "IHDR" tag. The chunk's checksum is left stale, which stb does not check.
  huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  struct Case {
    const char* name;
    std::string data;
    const char* mime;
  };
  // The rows leave compressForVision at different points. 1568 square tests that the limit itself
  // is still allowed, the truncated file passes the header check but fails in the decoder, and the
  // BMP head is refused by the sniffer despite its declared PNG type.
  const Case cases[] = {
      {"exactly 1568 square", testing::PngBytes(1568, 1568), "image/png"},
      {"small jpeg", testing::JpegBytes(800, 600), "image/jpeg"},
      {"other type", big_png, "image/bmp"},
      {"type not lower-case", big_png, "image/PNG"},
      {"undecodable", truncated, "image/png"},
      {"over 50 M pixels", huge, "image/png"},
      {"not an image", std::string(5000, 'x'), "image/png"},
      {"bmp bytes", "BM" + std::string(4000, '\0'), "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionImage got = compressForVision(c.data, c.mime);
    // The declared type must come back exactly as given, including the spelling "image/PNG".
    EXPECT_EQ(got.MimeType, c.mime);
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole binary images.
    EXPECT_TRUE(got.Data == c.data);
  }
}

TEST(ImageDataURL, Base64OfTheBytes) {
  // Four bytes make one full Base64 group and one with a single byte, hence the two padding signs.
  EXPECT_EQ(imageDataURL("image/png", "\x89PNG"), "data:image/png;base64,iVBORw==");
  const std::string png = testing::PngBytes(4, 4);
  // A 4 x 4 image is below the shrinking limit, so the URL must hold the input bytes untouched.
  auto url = dataURLFromImageBytes(png, "a.png");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "data:image/png;base64," + base::Base64Encode(png));
  auto bad = dataURLFromImageBytes("<svg/>", "pics/a.svg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pics/a.svg is not a supported image");
}

TEST(ReadCheckedFile, RefusesAFileOtherThanTheOneInspected) {
  testsupport::TempDir dir;
  imgWriteFile(dir / "a.png", testing::PngBytes(4, 4));
  // Both files have the same content and size, so only their identity can tell them apart. They
  // exist at the same time, which guarantees different inodes.
  imgWriteFile(dir / "b.png", testing::PngBytes(4, 4));
  const imageReadTexts texts{"size", "changed while opening", "changed while reading"};
  struct stat st_a {};
  ASSERT_EQ(::lstat((dir / "a.png").c_str(), &st_a), 0);

  // a.png was inspected, then replaced by b.png before the open.
  fs::rename(dir / "b.png", dir / "a.png");
  fileutil::Fd fd(::open((dir / "a.png").c_str(), O_RDONLY | O_CLOEXEC));
  // The old lstat result is passed on purpose, to stand for an inspection made before the swap.
  auto got = readCheckedFile(fd.get(), st_a, kMaxImageBytes, texts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "changed while opening");

  // The file's size is not what was read: procfs files report 0 bytes and read more.
  struct stat st_proc {};
  ASSERT_EQ(::lstat("/proc/self/status", &st_proc), 0);
  fileutil::Fd proc_fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  // Calls readCheckedFile directly because readCheckedPath would already refuse the reported size
  // of 0. Here 0 is seen before and after, and the byte count is what differs.
  got = readCheckedFile(proc_fd.get(), st_proc, kMaxImageBytes, texts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "changed while reading");

  // The same file reads whole.
  struct stat st_now {};
  // A fresh lstat is needed, since st_a still describes the file that was replaced.
  ASSERT_EQ(::lstat((dir / "a.png").c_str(), &st_now), 0);
  fileutil::Fd again(::open((dir / "a.png").c_str(), O_RDONLY | O_CLOEXEC));
  got = readCheckedFile(again.get(), st_now, kMaxImageBytes, texts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, testing::PngBytes(4, 4));
}

TEST(VisionFileImageDataURL, ReadsImagesInsideTheRootOnly) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  const std::string png = testing::PngBytes(8, 8);
  imgWriteFile(root + "/pics/a.png", png);
  imgWriteFile(root + "/empty.png", "");
  imgWriteFile(root + "/notes.txt", "hello");
  // Starts with a valid PNG and is one byte over the limit, 10485761 bytes, so size is the only
  // ground for refusal.
  imgWriteFile(root + "/big.png",
               std::string(png) + std::string(kMaxImageBytes + 1 - png.size(), 'x'));
  // Exactly 10485760 bytes, which must be accepted; the padding follows a complete 8 x 8 image.
  imgWriteFile(root + "/max.png",
               std::string(png) + std::string(kMaxImageBytes - png.size(), '\0'));
  imgWriteFile(dir / "outside/secret.png", png);
  // The target lies inside the root, so a refusal shows that links are rejected as such, not for
  // where they lead.
  fs::create_symlink(root + "/pics/a.png", root + "/link.png");
  fs::create_symlink(dir / "outside", root + "/out");

  auto ok = visionFileImageDataURL("pics/a.png", root);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "data:image/png;base64," + base::Base64Encode(png));
  // An absolute path with a ".." that stays inside the root is accepted once cleaned.
  ok = visionFileImageDataURL(root + "/pics/../pics/a.png", root);
  ASSERT_TRUE(ok) << ok.error().Message();
  ok = visionFileImageDataURL("max.png", root);
  EXPECT_TRUE(ok) << ok.error().Message();

  struct Case {
    std::string path, root, message;
  };
  // The outside file exists, yet its message reads as if it did not, so a reference cannot probe
  // for files beyond the root. Those rows say "open" because they stop at the containment test;
  // "missing.png" gets as far as lstat. The directory "pics" fails the regular-file test and so
  // gets the size message.
  const Case cases[] = {
      {"pics/a.png", "", "workspace root is required for file image references"},
      {"../outside/secret.png", root, "open ../outside/secret.png: no such file or directory"},
      {dir / "outside/secret.png", root,
       "open " + (dir / "outside/secret.png") + ": no such file or directory"},
      {".", root, "open .: no such file or directory"},
      {"link.png", root, "image path must not be a symlink"},
      {"pics", root, "image must be between 1 byte and 10 MB"},
      {"empty.png", root, "image must be between 1 byte and 10 MB"},
      {"big.png", root, "image must be between 1 byte and 10 MB"},
      {"notes.txt", root, "notes.txt is not a supported image"},
      {"missing.png", root, "lstat missing.png: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = visionFileImageDataURL(c.path, c.root);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.message) << c.path;
  }
  // A link inside the root that leads out is not followed by the confined open.
  auto out = visionFileImageDataURL("out/secret.png", root);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace kestovan::control
