/*
 * Checks the official theme registry from two sides: the tree compiled into the program, whose
 * packs are compared with a table of expected values, and trees held in memory, where single files
 * can be spoiled. addPack writes a pack's three files into a memoryThemeTree,
 * buildOfficialRegistry loads those that pass, and the tests compare the ids that come out and
 * their order. Asset reads take the tree again as an argument, so a test can change a file after
 * the build and see the read fail. The last test lets several threads race for the first use of
 * one officialRegistryOnce.
 */
#include "desktop/theme_official.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/theme_contrast.h"
#include "desktop/theme_pack.h"

namespace kestovan::desktop {
namespace {

using namespace std::string_literals;

// A file tree in memory: "/"-separated paths to contents.
class memoryThemeTree final : public embeddedThemeTree {
 public:
  // Folders are not stored: one exists only as long as some path runs through it. Tests change the
  // map directly to replace or remove single files.
  std::map<std::string, std::string> files;

  // Takes the first segment after the folder's own path. For "themes/official", the file
  // "themes/official/zeta-pack/theme.json" leaves "zeta-pack/theme.json" and gives "zeta-pack".
  base::Result<std::vector<std::string>> listFolders(std::string_view path) const override {
    // The closing slash keeps a folder from matching a neighbour whose name merely starts the same
    // way.
    const std::string prefix = std::string(path) + "/";
    std::vector<std::string> out;
    for (const auto& [p, bytes] : files) {
      if (!p.starts_with(prefix)) continue;
      const std::string rest = p.substr(prefix.size());
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) continue;  // a file, not a folder
      const std::string name = rest.substr(0, slash);
      // A pack holds several files, so its folder name turns up once for each of them and must be
      // listed once.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    // An empty folder and an absent one cannot be told apart here, so both are errors. A tree
    // without files is thereby an unlistable one, which one of the tests below uses.
    if (out.empty()) return base::Fail(base::NewError("no such folder"));
    return out;
  }
  base::Result<std::string> readFile(std::string_view path) const override {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(base::NewError("file does not exist"));
    return it->second;
  }
};

// A flat WebP picture made with libwebp's encoder (fast settings: only the header matters).
std::string webpOf(int w, int h) {
  WebPConfig config;
  WebPPicture pic;
  // Both structures must be initialised before any field is set, as the calls fill in defaults and
  // check the library's version. A failure here or in the encoder gives an empty string, which
  // then fails the tests that need a picture.
  if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) return "";
  config.method = 0;
  config.quality = 10;
  pic.width = w;
  pic.height = h;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // The encoder hands its output in pieces to this function, which appends them to the writer
  // found through custom_ptr.
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::string out;
  if (WebPPictureAlloc(&pic) && WebPEncode(&config, &pic)) {
    // Copied out before the clean-up below, which frees the writer's memory. Both clean-up calls
    // also run when the encoding failed.
    out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  }
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

const std::string& goodBackground() {
  // Encoded once and kept for the whole run, as a picture of this size is slow to make for every
  // pack. The reference stays valid, so callers may hold on to it.
  static const std::string bytes = webpOf(2560, 1440);
  return bytes;
}
const std::string& goodPreview() {
  static const std::string bytes = webpOf(480, 270);
  return bytes;
}

std::string manifestJSON(std::string_view id, std::string_view image = "background.webp") {
  // The id and image name are pasted in without escaping, so they must not contain quotes or
  // backslashes.
  return R"({"schemaVersion": 1, "id": ")" + std::string(id) +
         R"(", "name": "Test", "baseStyle": "carbon", "tokens": {}, "recipes": {},
             "background": {"image": ")" +
         std::string(image) + R"(", "focusX": 0.7, "focusY": 0.4, "safeArea": "left",
             "homeOpacity": 1, "taskOpacity": 0.2, "overlayStrength": 0.7, "paneOpacity": 0.5}})";
}

// Puts a pack into the tree under folder; bg and manifest default to a sound pack of that id.
void addPack(memoryThemeTree& tree, const std::string& folder, const std::string* bg = nullptr,
             const std::string* manifest = nullptr) {
  const std::string dir = "themes/official/" + folder + "/";
  // The folder name doubles as the pack's id, because a pack whose manifest gives another id is
  // left out. A null pointer selects the default contents.
  tree.files[dir + "theme.json"] = manifest ? *manifest : manifestJSON(folder);
  tree.files[dir + "background.webp"] = bg ? *bg : goodBackground();
  tree.files[dir + "preview.webp"] = goodPreview();
}

std::vector<std::string> idsOf(const std::vector<officialTheme>& packs) {
  std::vector<std::string> ids;
  for (const officialTheme& p : packs) ids.push_back(p.manifest.id);
  return ids;
}

TEST(OfficialThemes, EmbeddedPacksAreTheEightDesignedOnes) {
  const std::vector<officialTheme> packs = officialThemes();
  // An ASSERT, because the loop below looks each id up in the table without checking that it was
  // found. A new official pack needs a row there as well.
  ASSERT_EQ(idsOf(packs), officialPreferredOrder());

  struct want {
    std::string_view name, baseStyle, corners;
    double focusX, focusY, homeOpacity, taskOpacity, overlayStrength;
  };
  const std::map<std::string, want, std::less<>> table = {
      {"official-rose-dawn", {"Rose Dawn", "graphite", "round", 0.72, 0.43, 1.0, 0.2, 0.68}},
      {"official-fortune-forge", {"Fortune Forge", "amber", "soft", 0.74, 0.44, 1.0, 0.2, 0.7}},
      {"official-crimson-horizon",
       {"Crimson Horizon", "graphite", "soft", 0.75, 0.45, 0.98, 0.22, 0.66}},
      {"official-sage-breeze", {"Sage Breeze", "slate", "soft", 0.73, 0.44, 1.0, 0.2, 0.68}},
      {"official-spark-notebook",
       {"Spark Notebook", "aurora", "round", 0.74, 0.46, 0.98, 0.2, 0.68}},
      {"official-violet-starlight",
       {"Violet Starlight", "nocturne", "round", 0.73, 0.44, 0.96, 0.18, 0.72}},
      {"official-cyan-stage", {"Cyan Stage", "carbon", "round", 0.74, 0.45, 0.96, 0.18, 0.72}},
      {"official-noir-gold", {"Noir Gold", "carbon", "soft", 0.73, 0.43, 0.94, 0.18, 0.74}},
  };
  for (const officialTheme& p : packs) {
    const ThemePackManifest& m = p.manifest;
    SCOPED_TRACE(m.id);
    const want& w = table.find(m.id)->second;
    EXPECT_EQ(m.schemaVersion, 1);
    EXPECT_EQ(m.name, w.name);
    EXPECT_EQ(m.baseStyle, w.baseStyle);
    EXPECT_EQ(m.recipes.corners, w.corners);
    EXPECT_EQ(m.recipes.density, "comfortable");
    EXPECT_FALSE(m.author.empty());
    EXPECT_FALSE(m.license.empty());
    EXPECT_TRUE(m.description.ends_with('.')) << m.description;
    EXPECT_FALSE(m.taskBackground.has_value());
    ASSERT_TRUE(m.background.has_value());
    EXPECT_EQ(m.background->image, "background.webp");
    EXPECT_EQ(m.background->safeArea, "left");
    // Comparing doubles exactly is sound here: the same decimal in the manifest and in the table
    // rounds to the same value.
    EXPECT_EQ(m.background->focusX, w.focusX);
    EXPECT_EQ(m.background->focusY, w.focusY);
    EXPECT_EQ(m.background->homeOpacity, w.homeOpacity);
    EXPECT_EQ(m.background->taskOpacity, w.taskOpacity);
    EXPECT_EQ(m.background->overlayStrength, w.overlayStrength);
    EXPECT_EQ(m.background->paneOpacity, 0.5);
    // Both modes set the fifteen surface, text and accent tokens and nothing else.
    for (const auto* mode : {&m.tokens.light, &m.tokens.dark}) {
      // Must stop the test on failure, since the next lines dereference the token set.
      ASSERT_TRUE(mode->has_value());
      std::vector<std::string> names;
      for (const auto& [name, colour] : **mode) names.push_back(name);
      // Compared as one list, so a missing token, an extra one or another iteration order all
      // fail. The expected names are in alphabetical order.
      EXPECT_EQ(names,
                (std::vector<std::string>{"accent", "accentFg", "bg", "bgElev", "bgSoft", "border",
                                          "borderSoft", "chat", "fg", "fgDim", "fgFaint", "panel",
                                          "sidebar", "workspace", "workspaceFiles"}));
    }
    EXPECT_EQ(p.bgDigest.size(), 16u);
    EXPECT_EQ(p.previewDigest.size(), 16u);
    EXPECT_GT(p.bgSize, 0);
  }
}

// The colours are designed to be readable: no pack may raise a contrast warning in either mode.
TEST(OfficialThemes, DesignedColoursRaiseNoContrastWarning) {
  for (const officialTheme& p : officialThemes()) {
    SCOPED_TRACE(p.manifest.id);
    EXPECT_TRUE(computeContrastWarnings(&p.manifest).empty());
    // The view carries warnings of its own, and each one found there is reported with its mode,
    // colour pair and ratio, so a failure tells which colours to change.
    const ThemePackView view = manifestToView(p.manifest, "official", false, "", "");
    for (const ThemeContrastWarning& w : view.contrastWarnings) {
      ADD_FAILURE() << w.mode << " " << w.pair << " " << w.ratio << " < " << w.minimum;
    }
  }
}

// Neither letter case nor a trailing space is forgiven.
TEST(OfficialThemes, IsOfficialThemeIDComparesExactly) {
  const struct {
    std::string_view id;
    bool official;
  } cases[] = {
      {"official-noir-gold", true},   {"official-rose-dawn", true}, {"OFFICIAL-NOIR-GOLD", false},
      {"official-noir-gold ", false}, {"graphite", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfficialThemeID(c.id), c.official) << c.id;
}

TEST(OfficialThemes, ReadOfficialAssetServesOnlyDeclaredFiles) {
  const std::vector<officialTheme> packs = officialThemes();
  ASSERT_FALSE(packs.empty());
  const officialTheme& noir = *std::find_if(packs.begin(), packs.end(), [](const auto& p) {
    return p.manifest.id == "official-noir-gold";
  });

  base::Result<officialAsset> bg = readOfficialAsset("official-noir-gold", "background.webp");
  ASSERT_TRUE(bg) << bg.error().Message();
  EXPECT_EQ(bg->name, "background.webp");
  EXPECT_EQ(static_cast<int64_t>(bg->bytes.size()), noir.bgSize);
  EXPECT_EQ(themeBytesDigest(bg->bytes), noir.bgDigest);
  // WebP files are RIFF containers, so the first four bytes show that a real picture came back.
  EXPECT_TRUE(bg->bytes.starts_with("RIFF"));

  base::Result<officialAsset> preview = readOfficialAsset("official-noir-gold", "preview.webp");
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->name, "preview.webp");
  EXPECT_EQ(themeBytesDigest(preview->bytes), noir.previewDigest);
  // Shows that the name selects the file and that the two names do not lead to the same bytes.
  EXPECT_NE(preview->bytes, bg->bytes);

  // "theme.json" belongs to every pack and still is not served, because only the two pictures
  // count as assets. A name in other letters or one that climbs to a neighbouring pack gets the
  // same answer. An unknown id has its own message, and a base style such as "graphite" counts as
  // unknown.
  const struct {
    std::string_view id, name, message;
  } failures[] = {
      {"official-noir-gold", "theme.json", "asset not declared"},
      {"official-noir-gold", "Background.webp", "asset not declared"},
      {"official-noir-gold", "../official-rose-dawn/background.webp", "asset not declared"},
      {"official-noir-gold", "", "asset not declared"},
      {"official-unknown", "background.webp", "unknown official theme"},
      {"graphite", "preview.webp", "unknown official theme"},
  };
  for (const auto& f : failures) {
    base::Result<officialAsset> got = readOfficialAsset(f.id, f.name);
    ASSERT_FALSE(got) << f.id << " " << f.name;
    EXPECT_EQ(got.error().Message(), f.message) << f.id << " " << f.name;
  }
}

// Sixteen hex digits are the first 8 bytes of the 32-byte hash.
TEST(OfficialThemes, ThemeBytesDigestIsTheLeadingSixteenHexOfSHA256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(themeBytesDigest("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(themeBytesDigest(""), "e3b0c44298fc1c14");
}

TEST(OfficialThemes, ValidateOfficialImageChecksSizeTypeAndPixels) {
  const std::string& preview = goodPreview();
  const auto size = static_cast<int64_t>(preview.size());
  // A PNG signature followed by 64 zero bytes. It stays under the limit, so its type and not its
  // size is at fault.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(64, '\0');
  const struct {
    std::string_view what;
    // A reference, so the strings must outlive the table; both are declared before it.
    const std::string& bytes;
    std::string_view name;
    int width, height;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"exact size at the limit", preview, "preview.webp", 480, 270, size, true},
      {"one byte over the limit", preview, "preview.webp", 480, 270, size - 1, false},
      {"one pixel taller wanted", preview, "preview.webp", 480, 271, size, false},
      {"a PNG", png, "preview.webp", 480, 270, size, false},
      {"a WebP named .png", preview, "preview.png", 480, 270, size, false},
  };
  // An error converts to true, so the negation is true when the image passes. The limit is
  // inclusive: a picture of exactly that many bytes is accepted, and with the limit one lower it
  // is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(!validateOfficialImage(c.bytes, c.name, c.width, c.height, c.limit), c.ok) << c.what;
  }
}

// Packs that fail a load check are left out silently; the rest load and are ordered by the
// preferred order, then by id.
TEST(OfficialThemes, RegistryLeavesOutPacksThatFailTheirChecks) {
  // The sound packs go in out of order and include two ids that the preferred order does not know.
  // Sorting by id alone would put "alpha-pack" first, so the expected list proves that the
  // preferred ids lead. Each spoiled pack below breaks one rule and is otherwise sound.
  memoryThemeTree tree;
  addPack(tree, "zeta-pack");
  addPack(tree, "official-noir-gold");
  addPack(tree, "alpha-pack");
  addPack(tree, "official-rose-dawn");

  const std::string tall = webpOf(2560, 1441);
  addPack(tree, "official-cyan-stage", &tall);
  // The s suffix keeps the zero bytes inside the literal, where a plain C string would end at the
  // first. The header states a width of 0x0a00 and a height of 0x05a0, which is 2560 by 1440, so
  // the size in pixels is right and only the format is wrong.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x0a\0\0\0\x05\xa0\x08\x02\0\0\0"s;
  addPack(tree, "official-sage-breeze", &png);
  std::string oversized = goodBackground();
  // Zeros appended to a good picture leave its header intact, so the pixel size still reads
  // correctly and the 2359297 bytes, one over the limit, are the only fault.
  oversized.resize(kOfficialBackgroundMaxBytes + 1, '\0');
  addPack(tree, "official-spark-notebook", &oversized);
  // A valid manifest placed in a folder of another name: id and folder must agree.
  const std::string otherID = manifestJSON("official-violet-starlight");
  addPack(tree, "official-crimson-horizon", nullptr, &otherID);
  // The manifest names "bg.webp", while the picture in the folder is still "background.webp".
  const std::string otherImage = manifestJSON("official-fortune-forge", "bg.webp");
  addPack(tree, "official-fortune-forge", nullptr, &otherImage);
  addPack(tree, "graphite");    // a base style's id
  addPack(tree, "Upper-Case");  // not a theme id
  addPack(tree, "no-preview");
  tree.files.erase("themes/official/no-preview/preview.webp");
  tree.files["themes/official/stray.webp"] = goodPreview();  // a file, not a pack folder

  const auto reg = buildOfficialRegistry(tree);
  EXPECT_EQ(idsOf(officialThemesOf(*reg)),
            (std::vector<std::string>{"official-rose-dawn", "official-noir-gold", "alpha-pack",
                                      "zeta-pack"}));
}

TEST(OfficialThemes, RegistryOfAnUnlistableTreeIsEmpty) {
  memoryThemeTree tree;
  // A failed listing does not fail the build: the pointer is still dereferenced here, and the
  // registry behind it simply has no packs.
  EXPECT_TRUE(officialThemesOf(*buildOfficialRegistry(tree)).empty());
}

TEST(OfficialThemes, AssetReadsAreCheckedAgainstTheDigestTakenAtLoad) {
  memoryThemeTree tree;
  addPack(tree, "official-noir-gold");
  const auto reg = buildOfficialRegistry(tree);
  ASSERT_EQ(officialThemesOf(*reg).size(), 1u);

  base::Result<officialAsset> before =
      readOfficialAssetOf(*reg, tree, "official-noir-gold", "background.webp");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->bytes, goodBackground());

  // One added byte leaves the picture's header as it was, so only the digest can show the change.
  // It also shows that the bytes come from the tree at every read and not from a copy taken at
  // load.
  tree.files["themes/official/official-noir-gold/background.webp"] = goodBackground() + "x";
  base::Result<officialAsset> changed =
      readOfficialAssetOf(*reg, tree, "official-noir-gold", "background.webp");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "digest mismatch");

  tree.files.erase("themes/official/official-noir-gold/preview.webp");
  base::Result<officialAsset> gone =
      readOfficialAssetOf(*reg, tree, "official-noir-gold", "preview.webp");
  ASSERT_FALSE(gone);
  // This is the text from memoryThemeTree::readFile, so a failed read is passed on as it is and
  // not reported as a digest mismatch.
  EXPECT_EQ(gone.error().Message(), "file does not exist");
}

// A tree that counts how often it is listed: once per registry build.
class countingThemeTree final : public embeddedThemeTree {
 public:
  memoryThemeTree inner;
  // Mutable because the counting happens in a const method, atomic because several threads may get
  // there at once if the guard fails to hold them back.
  mutable std::atomic<int> listings{0};

  base::Result<std::vector<std::string>> listFolders(std::string_view path) const override {
    listings.fetch_add(1);
    return inner.listFolders(path);
  }
  base::Result<std::string> readFile(std::string_view path) const override {
    return inner.readFile(path);
  }
};

// Concurrent first callers of a fresh guard: one builds the registry, the others wait for it and
// see it whole.
TEST(OfficialThemes, ConcurrentFirstCallersShareOneRegistry) {
  countingThemeTree tree;
  const std::vector<std::string> ids = {"official-noir-gold", "official-rose-dawn", "zz-extra"};
  for (const std::string& id : ids) addPack(tree.inner, id);
  const std::vector<std::string> order = {"official-rose-dawn", "official-noir-gold", "zz-extra"};

  officialRegistryOnce once;
  constexpr size_t kThreads = 8;
  // Sized in advance so that each thread writes only its own slot; no lock is needed and no growth
  // can move the elements.
  std::vector<const officialRegistry*> seen(kThreads);
  std::vector<std::vector<std::string>> listed(kThreads);
  {
    // Holds every thread until all eight have arrived, which makes their first calls overlap. It
    // is declared before the threads, so they are joined before it is destroyed.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      // The index is captured by value, as the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const officialRegistry& r = once.get(tree);
        seen[i] = &r;
        listed[i] = idsOf(officialThemesOf(r));
      });
    }
  }
  // The threads were joined at the end of the block above, so the count is final. A second build
  // would have listed the tree again and made it 2.
  EXPECT_EQ(tree.listings.load(), 1);
  for (size_t i = 0; i < kThreads; ++i) {
    // Equal addresses show that the callers share one object and not equal copies. The list each
    // thread read right after its call shows that none saw the registry half built.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(listed[i], order);
  }
  // Later callers get the same registry without another build.
  EXPECT_EQ(&once.get(tree), seen[0]);
  EXPECT_EQ(tree.listings.load(), 1);
}

}  // namespace
}  // namespace kestovan::desktop
