/*
 * Checks the theme manifest code through its public functions, without touching the disk.
 * Malformed JSON text and broken manifest values go through tables of cases that compare exact
 * error messages, so a reworded message fails here. Valid manifests are validated in place,
 * compared with their normal form, validated again, and taken through encoding and parsing to show
 * that the form is stable. The remaining tests cover text clamping, the three name and colour
 * matchers, the built-in tables, the written JSON and the view built for the front end. The
 * manifest tests share two starting points, one a struct and one JSON text, and alter a copy for
 * each case.
 */
#include "desktop/theme_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"

namespace kestovan::desktop {
namespace {

// A manifest that passes validation unchanged.
ThemePackManifest validManifest() {
  // Recipes are filled in here because validation would replace empty ones with these same
  // defaults, and the manifest would then no longer come through unchanged.
  ThemePackManifest m;
  m.schemaVersion = 2;
  m.id = "dusk";
  m.name = "Dusk";
  m.baseStyle = "slate";
  m.recipes = {.density = "comfortable", .corners = "soft"};
  return m;
}

// The JSON text of a valid manifest with `patch` merged over it (a null member removes a key).
std::string manifestText(const base::Json& patch = base::Json::object()) {
  // Only four keys are present, so a case that parses relies on the defaults for the rest. The
  // merge goes key by key into nested objects, while scalars and arrays replace what was there.
  base::Json j = {{"schemaVersion", 2}, {"id", "dusk"}, {"name", "Dusk"}, {"baseStyle", "slate"}};
  j.merge_patch(patch);
  return base::CompactJson(j);
}

// Gives success a text of its own, so a case that wrongly passes validation shows up as a readable
// mismatch instead of an empty string.
std::string errText(const base::Error& err) { return err ? err.Message() : "<no error>"; }

// Covers the parser from raw bytes to the final validation step. Cases that need an exact number
// spelling or a huge version are raw JSON, so the literal reaches the parser as typed. Each one
// carries a single fault.
TEST(ThemePackParse, RefusesMalformedInputWithItsMessage) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // whole message, or its start when prefix
    bool prefix = false;
  };
  // The version 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, a supported version, so
  // the case proves that the full 64-bit value is checked and named. The literal 2.0 is refused
  // although its value is whole, because the rule looks at how the number is written. The colour
  // error names the map, tokens.light, and not the token inside it.
  const std::vector<Case> cases = {
      {"empty", "", "theme manifest is empty"},
      {"one byte over the limit", std::string(kThemeManifestMaxBytes + 1, ' '),
       "theme manifest exceeds 1048576 bytes"},
      {"byte order mark", "\xEF\xBB\xBF" + manifestText(), "theme manifest JSON: json: ", true},
      {"trailing text", manifestText() + " {}", "theme manifest JSON: json: ", true},
      {"not an object", "[1]",
       "theme manifest JSON: json: cannot unmarshal array into Go value of type "
       "map[string]json.RawMessage"},
      {"top-level key in another case", manifestText({{"Name", "x"}}),
       "theme manifest unknown field \"Name\""},
      {"unknown top-level key", manifestText({{"extra", 1}}),
       "theme manifest unknown field \"extra\""},
      {"string schemaVersion", manifestText({{"schemaVersion", "2"}}),
       "theme manifest JSON: json: cannot unmarshal string into Go struct field "
       "ThemePackManifest.schemaVersion of type int"},
      {"fractional schemaVersion",
       R"({"schemaVersion":1.5,"id":"a","name":"A","baseStyle":"slate"})",
       "theme manifest JSON: json: cannot unmarshal number into Go struct field "
       "ThemePackManifest.schemaVersion of type int"},
      {"schemaVersion 2.0", R"({"schemaVersion":2.0,"id":"a","name":"A","baseStyle":"slate"})",
       "theme manifest JSON: json: cannot unmarshal number into Go struct field "
       "ThemePackManifest.schemaVersion of type int"},
      {"number as a colour", manifestText({{"tokens", {{"light", {{"fg", 17}}}}}}),
       "theme manifest JSON: json: cannot unmarshal number into Go struct field "
       "ThemePackManifest.tokens.light of type string"},
      {"string as a focus", manifestText({{"background", {{"image", "a.png"}, {"focusX", "1"}}}}),
       "theme manifest JSON: json: cannot unmarshal string into Go struct field "
       "ThemePackManifest.background.focusX of type float64"},
      {"array as recipes", manifestText({{"recipes", base::Json::array()}}),
       "theme manifest JSON: json: cannot unmarshal array into Go struct field "
       "ThemePackManifest.recipes of type desktop.ThemePackRecipes"},
      // A well-formed file still goes through validation.
      {"validated", manifestText({{"schemaVersion", 3}}),
       "unsupported theme schemaVersion 3 (supported 1-2)"},
      // A version beyond 32 bits is still a number to name, not a type error.
      {"version beyond 32 bits",
       R"({"schemaVersion":5000000000,"id":"a","name":"A","baseStyle":"slate"})",
       "unsupported theme schemaVersion 5000000000 (supported 1-2)"},
      {"negative version beyond 32 bits",
       R"({"schemaVersion":-5000000000,"id":"a","name":"A","baseStyle":"slate"})",
       "unsupported theme schemaVersion -5000000000 (supported 1-2)"},
      {"version 2^32 + 2",
       R"({"schemaVersion":4294967298,"id":"a","name":"A","baseStyle":"slate"})",
       "unsupported theme schemaVersion 4294967298 (supported 1-2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseThemePackManifest(c.bytes);
    // Has to be an ASSERT: a result that holds a manifest has no error to read in the lines below.
    ASSERT_FALSE(m.has_value());
    // Prefix cases fix the message only as far as "json: " and leave the parser's own detail after
    // it open.
    if (c.prefix) {
      EXPECT_TRUE(m.error().Message().starts_with(c.message)) << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.message);
    }
  }
}

// The counterpart of the refusal at one byte more: the limit is inclusive. It also shows that
// blanks after the object are accepted, where a second value such as " {}" is not.
TEST(ThemePackParse, AcceptsExactlyTheSizeLimit) {
  std::string text = manifestText();
  // The padding is the limit minus the text's length in unsigned arithmetic, so the base text must
  // stay shorter than the limit or the count would wrap to a huge number.
  text.append(kThemeManifestMaxBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 1048576u);
  auto m = parseThemePackManifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->id, "dusk");
}

TEST(ThemePackParse, ReadsEveryFieldAndNormalises) {
  // In this raw literal \t stays a JSON escape, and the parser turns it into a real tab inside the
  // name. The key "unknown" sits within background, where extra keys are ignored; at the top level
  // the same key would refuse the whole manifest.
  const std::string text = R"({
    "schemaVersion": 2, "id": "  dusk-2 ", "name": " Dusk\tTwo ", "author": " Ann ",
    "baseStyle": "  Carbon ",
    "tokens": {"light": {"fg": " #AABBCC "}, "dark": {}},
    "recipes": {"density": "compact"},
    "background": {"image": "Sky.jpeg", "focusX": -0.2, "focusY": 1.7, "safeArea": " LEFT ",
                   "homeOpacity": 0.5, "taskOpacity": 2, "overlayStrength": 0.25, "unknown": true},
    "taskBackground": {"image": "desk.webp", "opacity": 0.4, "paneOpacity": 1.5}
  })";
  auto m = parseThemePackManifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->id, "dusk-2");
  EXPECT_EQ(m->name, "Dusk\tTwo");
  EXPECT_EQ(m->author, "Ann");
  EXPECT_EQ(m->baseStyle, "carbon");
  EXPECT_EQ(m->tokens.light, (ThemeTokenMap{{"fg", "#aabbcc"}}));
  // An empty token object counts as no object, so "dark": {} ends up as an unset optional.
  EXPECT_FALSE(m->tokens.dark.has_value());
  EXPECT_EQ(m->recipes.density, "compact");
  // The text gives a density but no corners, so each recipe gets its default separately.
  EXPECT_EQ(m->recipes.corners, "soft");
  ASSERT_TRUE(m->background.has_value());
  // Numbers are clamped to 0 through 1: focusX -0.2 becomes 0, focusY 1.7 becomes 1 and
  // taskOpacity 2 becomes 1. An absent paneOpacity gets 0.72 for the home background. The safe
  // area is trimmed and lowered, while the image name keeps its capital letter.
  EXPECT_EQ(*m->background, (ThemePackBackground{.image = "Sky.jpeg",
                                                 .focusX = 0,
                                                 .focusY = 1,
                                                 .safeArea = "left",
                                                 .homeOpacity = 0.5,
                                                 .taskOpacity = 1,
                                                 .overlayStrength = 0.25,
                                                 .paneOpacity = 0.72}));
  ASSERT_TRUE(m->taskBackground.has_value());
  // Here paneOpacity was given as 1.5 and is clamped to 1 instead of taking the default. The
  // missing safe area becomes "center", and the focus and overlay values left out of the
  // expectation are 0.
  EXPECT_EQ(*m->taskBackground,
            (ThemePackSceneBackground{
                .image = "desk.webp", .safeArea = "center", .opacity = 0.4, .paneOpacity = 1}));
}

// Each case breaks one rule on an otherwise valid manifest, so the message can only come from that
// rule.
TEST(ThemePackValidate, EveryRuleFailsWithItsMessage) {
  // The name limit counts bytes, not characters: 27 characters of three bytes make 81 bytes, one
  // over the limit of 80.
  std::string euro27;
  for (int i = 0; i < 27; ++i) euro27 += "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::function<void(ThemePackManifest&)> change;
    std::string message;
  };
  // Messages quote the value as it was given, before trimming, as " -a" and " #abc" show. The
  // 65-character id is one too long, since the pattern allows 1 + 62 + 1 = 64. An upper-case base
  // style would be lowered and accepted, but density and corners must match exactly.
  const std::vector<Case> cases = {
      {"version 3", [](auto& m) { m.schemaVersion = 3; },
       "unsupported theme schemaVersion 3 (supported 1-2)"},
      {"version 0", [](auto& m) { m.schemaVersion = 0; },
       "unsupported theme schemaVersion 0 (supported 1-2)"},
      {"task background on version 1",
       [](auto& m) {
         // Version 1 is supported by itself and the image name is valid, so only the pairing of
         // the two is at fault.
         m.schemaVersion = 1;
         m.taskBackground = ThemePackSceneBackground{.image = "t.png"};
       },
       "taskBackground requires theme schemaVersion 2"},
      {"id ends in a hyphen", [](auto& m) { m.id = "a-"; },
       "invalid theme id \"a-\" (use lowercase letters, digits, hyphens)"},
      {"id starts with a hyphen", [](auto& m) { m.id = " -a"; },
       "invalid theme id \" -a\" (use lowercase letters, digits, hyphens)"},
      {"id of 65 characters", [](auto& m) { m.id = std::string(65, 'a'); },
       "invalid theme id \"" + std::string(65, 'a') +
           "\" (use lowercase letters, digits, hyphens)"},
      {"empty id", [](auto& m) { m.id = ""; },
       "invalid theme id \"\" (use lowercase letters, digits, hyphens)"},
      {"name of 81 bytes in 27 characters", [&](auto& m) { m.name = euro27; },
       "theme name must be 1\u201380 characters"},
      {"blank name", [](auto& m) { m.name = " \t "; }, "theme name must be 1\u201380 characters"},
      {"name with a bell", [](auto& m) { m.name = "a\ab"; },
       "theme name contains control characters"},
      {"name with a C1 control", [](auto& m) { m.name = "a\u0085b"; },
       "theme name contains control characters"},
      {"legacy base style", [](auto& m) { m.baseStyle = "ember"; }, "invalid baseStyle \"ember\""},
      {"empty base style", [](auto& m) { m.baseStyle = ""; }, "invalid baseStyle \"\""},
      {"unknown dark token",
       [](auto& m) {
         m.tokens.dark = ThemeTokenMap{{"fg", "#000000"}, {"Fg", "#000000"}};
       },
       "tokens.dark: unknown token \"Fg\""},
      {"three-digit colour",
       [](auto& m) {
         // Trimming is allowed for colours, so the leading blank is not the fault here; three hex
         // digits are.
         m.tokens.light = ThemeTokenMap{{"fg", " #abc"}};
       },
       "tokens.light.fg: color must be #RRGGBB or #RRGGBBAA, got \" #abc\""},
      {"capital density", [](auto& m) { m.recipes.density = "Compact"; },
       "invalid density \"Compact\" (use compact|comfortable)"},
      {"unknown corners", [](auto& m) { m.recipes.corners = " round"; },
       "invalid corners \" round\" (use square|soft|round)"},
      {"image in a folder",
       [](auto& m) { m.background = ThemePackBackground{.image = "img/bg.png"}; },
       "background.image must be a plain file name"},
      {"image in a folder, backslash",
       [](auto& m) { m.background = ThemePackBackground{.image = "img\\bg.png"}; },
       "background.image must be a plain file name"},
      {"image with dots", [](auto& m) { m.background = ThemePackBackground{.image = "a..png"}; },
       "background.image must be a plain file name"},
      {"image with a drive",
       [](auto& m) { m.background = ThemePackBackground{.image = "C:a.png"}; },
       "background.image must be a plain file name"},
      {"blank image", [](auto& m) { m.background = ThemePackBackground{.image = "   "}; },
       "background.image must be a plain file name"},
      {"upper-case extension",
       [](auto& m) { m.background = ThemePackBackground{.image = "bg.PNG"}; },
       "background.image must be a local png/jpeg/webp file name"},
      {"gif", [](auto& m) { m.background = ThemePackBackground{.image = "bg.gif"}; },
       "background.image must be a local png/jpeg/webp file name"},
      {"safe area",
       [](auto& m) { m.background = ThemePackBackground{.image = "a.png", .safeArea = "top"}; },
       "background.safeArea must be left|right|center"},
      {"task image in a folder",
       [](auto& m) { m.taskBackground = ThemePackSceneBackground{.image = "../t.png"}; },
       "taskBackground.image must be a plain file name"},
      {"task image name",
       [](auto& m) { m.taskBackground = ThemePackSceneBackground{.image = "_t.png"}; },
       "taskBackground.image must be a local png/jpeg/webp file name"},
      {"task safe area",
       [](auto& m) {
         m.taskBackground = ThemePackSceneBackground{.image = "t.png", .safeArea = "middle"};
       },
       "taskBackground.safeArea must be left|right|center"},
      {"same image names ignoring case",
       [](auto& m) {
         // Each name is valid alone. They are compared without regard to case because a file
         // system that ignores case would keep both images in one file.
         m.background = ThemePackBackground{.image = "Sky.png"};
         m.taskBackground = ThemePackSceneBackground{.image = "sky.png"};
       },
       "background and taskBackground must use different image names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for every case, because both the change and the validation write into the
    // manifest.
    ThemePackManifest m = validManifest();
    c.change(m);
    EXPECT_EQ(errText(validateThemePackManifest(m)), c.message);
  }
}

// Validation doubles as normalisation: it rewrites the manifest it is given. A second run must
// find nothing left to change, since stored manifests are validated again each time they are
// parsed.
TEST(ThemePackValidate, NormalisesAndIsIdempotent) {
  ThemePackManifest m = validManifest();
  m.id = " a ";
  // The line feed inside the name survives and only the outer blanks go. Other control characters
  // in a name are an error, whereas in the licence below the bell is silently dropped.
  m.name = " Line\nbreak ";
  m.description = std::string(300, 'd');
  m.license = "MI\aT";
  m.baseStyle = " Carbon ";
  m.tokens.light = ThemeTokenMap{{"bg", "#FFFFFFAA"}};
  m.tokens.dark = ThemeTokenMap{};
  m.recipes = {};
  m.background = ThemePackBackground{.focusX = 0.3, .homeOpacity = 0.9};  // no image: dropped
  m.taskBackground = ThemePackSceneBackground{.image = " t.png ", .focusY = -1};
  ASSERT_FALSE(validateThemePackManifest(m));
  EXPECT_EQ(m.id, "a");
  EXPECT_EQ(m.name, "Line\nbreak");
  EXPECT_EQ(m.description, std::string(240, 'd'));
  EXPECT_EQ(m.license, "MIT");
  EXPECT_EQ(m.baseStyle, "carbon");
  EXPECT_EQ(m.tokens.light, (ThemeTokenMap{{"bg", "#ffffffaa"}}));
  EXPECT_FALSE(m.tokens.dark.has_value());
  EXPECT_EQ(m.recipes, (ThemePackRecipes{.density = "comfortable", .corners = "soft"}));
  EXPECT_FALSE(m.background.has_value());
  ASSERT_TRUE(m.taskBackground.has_value());
  // The focusY of -1 is clamped to 0 and the unset paneOpacity becomes 0.8, the task default,
  // unlike 0.72 for the home background. The opacity stays 0: it gets no default of its own.
  EXPECT_EQ(*m.taskBackground,
            (ThemePackSceneBackground{.image = "t.png", .safeArea = "center", .paneOpacity = 0.8}));

  // Taken after the first validation, so the comparison below is between one pass and two.
  const ThemePackManifest once = m;
  ASSERT_FALSE(validateThemePackManifest(m));
  EXPECT_EQ(m, once);
  // What is written reads back as the same manifest.
  auto back = parseThemePackManifest(encodeThemeManifest(m));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
}

// These functions take a const background and return a new one, unlike the manifest validation,
// which works in place.
TEST(ThemePackValidate, BackgroundNormalisationLeavesItsInputAlone) {
  const ThemePackBackground in{.image = "a\\b.png"};
  EXPECT_EQ(errText(normalizeThemeBackground(in).error()),
            "background.image must be a plain file name");
  // A paneOpacity that is set, even to -3, is clamped to 0; the default of 0.72 is only for one
  // that is unset.
  const ThemePackBackground home{.image = " bg.webp ", .focusX = 1.7, .paneOpacity = -3};
  auto out = normalizeThemeBackground(home);
  ASSERT_TRUE(out.has_value());
  // There are two layers to open: the result tells failure from success, and the optional inside
  // it tells whether there is a background at all.
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, (ThemePackBackground{
                       .image = "bg.webp", .focusX = 1, .safeArea = "center", .paneOpacity = 0}));
  EXPECT_EQ(home.image, " bg.webp ");
  EXPECT_EQ(home.paneOpacity, -3);
}

TEST(ThemePackText, ClampThemeText) {
  const std::string three = "\xE2\x82\xAC";  // one character of three bytes
  // 239 + 3 = 242 bytes, so the cut at 240 falls after the first byte of the last character.
  std::string cut = std::string(239, 'a') + three;
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The order of steps matters in several cases. With 239 letters, a blank and a "b", the cut at
  // 240 leaves a trailing blank that needs trimming afterwards. In the last case, removing \x01
  // brings \xC2 and \x85 together as U+0085, itself a control character, so one removal pass over
  // the original bytes would not be enough.
  const std::vector<Case> cases = {
      {"trimmed", "  hi \n", "hi"},
      {"cut at 240 bytes", std::string(300, 'x'), std::string(240, 'x')},
      {"cut inside a character keeps its leading byte", cut, std::string(239, 'a') + "\xE2"},
      {"blank left by the cut is trimmed", std::string(239, 'a') + " b", std::string(239, 'a')},
      {"bell removed", "a\ab", "ab"},
      {"C1 and DEL removed, then trimmed", "\x7f x\u0085y\u009f ", "xy"},
      {"line feed and tab kept", "a\nb\tc", "a\nb\tc"},
      {"removal that forms a new control", "x\xC2\x01\x85y", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clampThemeText(c.in), c.out);
    // Clamping its own output must change nothing, even for the text that ends in a lone leading
    // byte.
    EXPECT_EQ(clampThemeText(clampThemeText(c.in)), c.out);
  }
}

// Runs the three matchers through one table, with names at their longest and one character beyond.
TEST(ThemePackPatterns, MatchTheDocumentedLanguages) {
  struct Case {
    std::function<bool(std::string_view)> match;
    std::string text;
    bool want;
  };
  // The longest id: one letter, 62 middle characters and a final letter or digit make 64. Adding
  // one more character gives 65 and must fail.
  const std::string id64 = "a" + std::string(62, '-') + "1";
  // The longest stem: one letter or digit and 120 further characters. Dots in a row satisfy this
  // pattern; refusing ".." in an image name is a separate rule of the manifest validation.
  const std::string stem121 = "A" + std::string(120, '.');
  // The id "a\n" must fail because the end of the pattern means the end of the text, not the place
  // before a final line feed as in some regular expression engines.
  const std::vector<Case> cases = {
      {matchThemeID, "a", true},
      {matchThemeID, "a1", true},
      {matchThemeID, "a-b", true},
      {matchThemeID, id64, true},
      {matchThemeID, id64 + "b", false},
      {matchThemeID, "a-", false},
      {matchThemeID, "-a", false},
      {matchThemeID, "1a", false},
      {matchThemeID, "A", false},
      {matchThemeID, "", false},
      {matchThemeID, "a\n", false},
      {matchThemeImageName, "a.png", true},
      {matchThemeImageName, "a.jpg", true},
      {matchThemeImageName, "a.jpeg", true},
      {matchThemeImageName, "0_x-y.z.webp", true},
      {matchThemeImageName, stem121 + ".png", true},
      {matchThemeImageName, stem121 + "a.png", false},
      {matchThemeImageName, ".png", false},
      {matchThemeImageName, "..png", false},
      {matchThemeImageName, "a.jpgg", false},
      {matchThemeImageName, "a.JPG", false},
      {matchThemeImageName, "a b.png", false},
      {matchThemeImageName, "-a.png", false},
      {matchThemeColor, "#a1B2c3", true},
      {matchThemeColor, "#a1b2c3d4", true},
      {matchThemeColor, "#abc", false},
      {matchThemeColor, "#a1b2c3d", false},
      {matchThemeColor, "a1b2c3", false},
      {matchThemeColor, "#g1b2c3", false},
  };
  for (const Case& c : cases) {
    // The text is printed as JSON so that the line feed in one of the ids shows up escaped in a
    // failure message.
    EXPECT_EQ(c.match(c.text), c.want) << base::CompactJson(c.text);
  }
}

TEST(ThemePackTables, BaseStylesAndTokens) {
  std::vector<std::string> ids;
  for (const ThemePackManifest& m : builtinThemePacks()) {
    ids.push_back(m.id);
    // Validation writes into its argument, so it gets a copy. Equality afterwards proves that the
    // built-in packs are already in normal form.
    ThemePackManifest copy = m;
    EXPECT_FALSE(validateThemePackManifest(copy)) << m.id;
    EXPECT_EQ(copy, m);
    EXPECT_EQ(m.baseStyle, m.id);
    EXPECT_EQ(m.author, "Kestovan");
  }
  // The order is part of the check, not just the set of ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"graphite", "aurora", "slate", "carbon", "nocturne",
                                           "amber"}));
  EXPECT_TRUE(isBuiltinThemeID("carbon"));
  // The lookup neither trims nor lowers, so callers must pass an id that is already normalised.
  EXPECT_FALSE(isBuiltinThemeID(" carbon"));
  EXPECT_FALSE(isBuiltinThemeID("Carbon"));
  ASSERT_EQ(themeTokenCSSVars().size(), 18u);
  // A spot check of the token order: index 4 is the fifth entry.
  EXPECT_EQ(themeTokenCSSVars()[4].cssVar, "--sidebar-bg");
}

// Fixes the written file byte for byte, including indentation and the absence of a final line
// feed.
TEST(ThemePackJson, GoldenThemeJson) {
  ThemePackManifest m = validManifest();
  m.author = "Ann <a@b>";
  m.license = "MIT";
  // Given out of order on purpose: the map sorts them, so accentFg, bg and fg are written in that
  // sequence.
  m.tokens.dark = ThemeTokenMap{{"fg", "#f1f1ef"}, {"bg", "#0c0d10"}, {"accentFg", "#000000"}};
  m.recipes = {.density = "compact", .corners = "round"};
  m.background = ThemePackBackground{.image = "home.webp",
                                     .focusX = 0.5,
                                     .focusY = 1,
                                     .safeArea = "left",
                                     .homeOpacity = 1,
                                     .taskOpacity = 0,
                                     .overlayStrength = 0.35};
  // Needed before encoding, because it fills in the paneOpacity of 0.72 that the expected text
  // contains.
  ASSERT_FALSE(validateThemePackManifest(m));
  EXPECT_EQ(encodeThemeManifest(m), R"({
  "schemaVersion": 2,
  "id": "dusk",
  "name": "Dusk",
  "author": "Ann \u003ca@b\u003e",
  "license": "MIT",
  "baseStyle": "slate",
  "tokens": {
    "dark": {
      "accentFg": "#000000",
      "bg": "#0c0d10",
      "fg": "#f1f1ef"
    }
  },
  "recipes": {
    "density": "compact",
    "corners": "round"
  },
  "background": {
    "image": "home.webp",
    "focusX": 0.5,
    "focusY": 1,
    "safeArea": "left",
    "homeOpacity": 1,
    "taskOpacity": 0,
    "overlayStrength": 0.35,
    "paneOpacity": 0.72
  }
})");
}

TEST(ThemePackView, KindsKeysAndOwnedCopies) {
  ThemePackManifest m = validManifest();
  m.tokens.light = ThemeTokenMap{{"accent", "#2f5fa8"}};
  m.taskBackground = ThemePackSceneBackground{.image = "t.png", .paneOpacity = 0.8};

  ThemePackView user = manifestToView(m, "user", true, "", "");
  EXPECT_FALSE(user.builtin);
  EXPECT_TRUE(user.active);
  // A task background alone is enough to set this flag; the manifest has no home background.
  EXPECT_TRUE(user.hasBackground);
  EXPECT_TRUE(user.nameKey.empty());
  // The warning is about fgFaint on bg, though the manifest sets only accent. Contrast is
  // therefore judged on more colours than the pack itself lists.
  ASSERT_EQ(user.contrastWarnings.size(), 1u);
  // Emptying the manifest after the view was built shows that the view holds its own copies of the
  // tokens and the background.
  m.tokens.light->clear();
  m.taskBackground->image.clear();
  EXPECT_EQ(user.tokens.light, (ThemeTokenMap{{"accent", "#2f5fa8"}}));
  EXPECT_EQ(user.taskBackground->image, "t.png");

  const base::Json j = ToJson(user);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys come in a fixed order, not an alphabetical one. Empty texts, URLs and name keys are left
  // out, and so is the unset home background.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "baseStyle", "builtin", "kind", "active",
                                            "hasBackground", "tokens", "recipes", "taskBackground",
                                            "contrastWarnings"}));
  // The measured ratio of 2.88 lies below the minimum of 3, which is what raises the warning.
  EXPECT_EQ(
      base::CompactJson(j["contrastWarnings"]),
      R"([{"mode":"light","pair":"fgFaint/bg","ratio":2.88,"minimum":3,"suggest":"#111827"}])");

  // The task URL is the last argument, after the preview URL, yet the JSON below writes it before
  // the preview.
  ThemePackView official =
      manifestToView(validManifest(), "official", false, "/bg", "/preview", "/task");
  EXPECT_TRUE(official.builtin);
  // The flag follows the manifest, which has no background here, and not the URLs that were passed
  // in.
  EXPECT_FALSE(official.hasBackground);
  EXPECT_EQ(official.nameKey, "settings.themes.official.dusk.name");
  EXPECT_EQ(official.descriptionKey, "settings.themes.official.dusk.description");
  // Empty tokens are still written as {}, while an empty list of contrast warnings leaves its key
  // out.
  EXPECT_EQ(base::CompactJson(ToJson(official)),
            R"({"id":"dusk","name":"Dusk","baseStyle":"slate","builtin":true,"kind":"official",)"
            R"("active":false,"hasBackground":false,"backgroundUrl":"/bg",)"
            R"("taskBackgroundUrl":"/task","previewUrl":"/preview",)"
            R"("nameKey":"settings.themes.official.dusk.name",)"
            R"("descriptionKey":"settings.themes.official.dusk.description","tokens":{},)"
            R"("recipes":{"density":"comfortable","corners":"soft"}})");
}

}  // namespace
}  // namespace kestovan::desktop
