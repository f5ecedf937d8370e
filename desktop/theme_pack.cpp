/*
 * Turns the bytes of a "theme.json" manifest into a checked, normalized record, and turns records
 * back into JSON or into the view handed to the user interface. Parsing runs in stages: size
 * limits, a check of the top-level keys, typed decoding, then validation, which rewrites the
 * record in place with trimmed, lowercased, clamped and defaulted values. Each stage relies on the
 * one before, and the first error ends the parse. Validation is meant to be repeatable: a record
 * that has passed once comes out of a second pass unchanged. The only shared state is two constant
 * tables, the color tokens and the built-in styles, which the validators consult.
 */
#include "desktop/theme_pack.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_put.h"
#include "base/unicode.h"
#include "desktop/theme_contrast.h"

namespace kestovan::desktop {

namespace {

namespace jd = base::jsondecode;

// Both ends are inclusive. Version 1 manifests are still accepted, but validation refuses a
// taskBackground in them.
constexpr int kMinSchemaVersion = 1;
constexpr int kMaxSchemaVersion = 2;
// Pane opacities used when a background gives none. An explicit 0 is a given value and stays 0.
constexpr double kDefaultHomePaneOpacity = 0.72;
constexpr double kDefaultTaskPaneOpacity = 0.8;

// The top-level keys of "theme.json", in the order they are written.
constexpr std::string_view kManifestKeys[] = {
    "schemaVersion", "id",     "name",    "author",     "description",    "license",
    "baseStyle",     "tokens", "recipes", "background", "taskBackground",
};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A control character as the manifest rules count them: C0 and DEL through the C1 range, line
// feed and tab excepted.
bool isThemeControl(char32_t cp) {
  // Line feed and tab lie inside the C0 range, so they must be let through before the range test
  // below.
  if (cp == U'\n' || cp == U'\t') return false;
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Works on code points, not bytes: U+0085 is the two bytes C2 85 in UTF-8, and a bytewise test
// would also hit the continuation bytes of ordinary letters. The index advances by the width that
// DecodeRune reports.
bool hasThemeControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (isThemeControl(base::DecodeRune(s, i, n))) return true;
    i += n;
  }
  return false;
}

// s without its control characters; bytes that are not valid UTF-8 are kept as they are.
std::string withoutThemeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (!isThemeControl(base::DecodeRune(s, i, n))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Folds only A-Z, which is enough for image names because matchThemeImageName admits no letters
// outside ASCII.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Pulls a fraction into 0..1 instead of refusing it: 1.5 becomes 1 and -0.2 becomes 0.
double clampUnit(double v) {
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// --- typed decoding ------------------------------------------------------------------------

std::string fieldPath(std::string_view path) {
  return fmt::format("Go struct field ThemePackManifest.{}", path);
}

const base::Json* member(const base::Json& obj, std::string_view name) {
  return jd::Field(obj, name);
}

// Absent and null both leave out as it was, so the caller's initial value serves as the default. A
// number may come as a parsed JSON number or, after ParseJsonKeepNumbers, as its literal text;
// both forms are handled here.
base::Error decodeDouble(const base::Json* v, double& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number()) {
    out = v->get<double>();
    return {};
  }
  if (!base::IsRawJson(*v)) return jd::TypeError(*v, fieldPath(path), "float64");
  const std::string text = base::RawJsonText(*v);
  double d = 0;
  // The literal must be consumed to its last character and fit a double. A text such as 1e999
  // gives a range error and is reported as a type error, with out untouched.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return jd::TypeError(*v, fieldPath(path), "float64");
  }
  out = d;
  return {};
}

// Unlike decodeDouble, null differs from absent here: null clears the value, while an absent key
// keeps what out already holds.
base::Error decodeOptionalDouble(const base::Json* v, std::optional<double>& out,
                                 std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  double d = 0;
  if (base::Error err = decodeDouble(v, d, path)) return err;
  out = d;
  return {};
}

base::Error decodeString(const base::Json* v, std::string& out, std::string_view path) {
  return jd::DecodeString(v, out, fieldPath(path));
}

// An object member of a record: absent and null leave nothing to decode; any other type fails.
base::Result<const base::Json*> decodeObject(const base::Json* v, std::string_view path,
                                             std::string_view type) {
  // A null pointer inside a successful result means there is nothing to decode, so callers test
  // the result for an error first and the pointer second.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, fieldPath(path), type));
  return v;
}

// Decodes into a local map and moves it over only on success, so a failure leaves out as it was.
// An empty object still yields a present, empty map; validateThemeTokenMap later turns that into
// none.
base::Error decodeTokenMap(const base::Json* v, std::optional<ThemeTokenMap>& out,
                           std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  ThemeTokenMap m;
  if (base::Error err = jd::DecodeStringMap(v, m, fieldPath(path))) return err;
  out = std::move(m);
  return {};
}

// The fields both background records share.
template <typename Bg>
base::Error decodeBackgroundCommon(const base::Json& obj, Bg& bg, std::string_view prefix) {
  // All elements of the braced list are evaluated, in order, before FirstError is called, so the
  // later fields are decoded even when an earlier one has failed. The order of the list is the
  // order of the errors.
  return base::FirstError({
      decodeString(member(obj, "image"), bg.image, fmt::format("{}.image", prefix)),
      decodeDouble(member(obj, "focusX"), bg.focusX, fmt::format("{}.focusX", prefix)),
      decodeDouble(member(obj, "focusY"), bg.focusY, fmt::format("{}.focusY", prefix)),
      decodeString(member(obj, "safeArea"), bg.safeArea, fmt::format("{}.safeArea", prefix)),
      decodeDouble(member(obj, "overlayStrength"), bg.overlayStrength,
                   fmt::format("{}.overlayStrength", prefix)),
      decodeOptionalDouble(member(obj, "paneOpacity"), bg.paneOpacity,
                           fmt::format("{}.paneOpacity", prefix)),
  });
}

// Fills m field by field, and a key that is absent leaves its field alone. On an error m may be
// partly filled, so the caller must not use it. Values are checked for type only; ranges and
// allowed words are left to validateThemePackManifest.
base::Error decodeManifest(const base::Json& root, ThemePackManifest& m) {
  if (const base::Json* v = member(root, "schemaVersion")) {
    // Any 64-bit integer decodes, so that validation can name an unsupported version.
    if (base::Error err = jd::DecodeInt(v, m.schemaVersion, fieldPath("schemaVersion"))) {
      return err;
    }
  }
  if (base::Error err = base::FirstError({
          decodeString(member(root, "id"), m.id, "id"),
          decodeString(member(root, "name"), m.name, "name"),
          decodeString(member(root, "author"), m.author, "author"),
          decodeString(member(root, "description"), m.description, "description"),
          decodeString(member(root, "license"), m.license, "license"),
          decodeString(member(root, "baseStyle"), m.baseStyle, "baseStyle"),
      })) {
    return err;
  }

  auto tokens = decodeObject(member(root, "tokens"), "tokens", "desktop.ThemePackTokens");
  if (!tokens) return tokens.error();
  // Two levels of indirection: *tokens is the pointer inside the result, null when the key is
  // absent or null, and **tokens is the JSON object itself.
  if (*tokens != nullptr) {
    if (base::Error err = base::FirstError({
            decodeTokenMap(member(**tokens, "light"), m.tokens.light, "tokens.light"),
            decodeTokenMap(member(**tokens, "dark"), m.tokens.dark, "tokens.dark"),
        })) {
      return err;
    }
  }

  auto recipes = decodeObject(member(root, "recipes"), "recipes", "desktop.ThemePackRecipes");
  if (!recipes) return recipes.error();
  if (*recipes != nullptr) {
    if (base::Error err = base::FirstError({
            decodeString(member(**recipes, "density"), m.recipes.density, "recipes.density"),
            decodeString(member(**recipes, "corners"), m.recipes.corners, "recipes.corners"),
        })) {
      return err;
    }
  }

  auto home = decodeObject(member(root, "background"), "background", "desktop.ThemePackBackground");
  if (!home) return home.error();
  if (*home != nullptr) {
    // Decoded into a local record, so m.background becomes present only when the whole object has
    // decoded. The same holds for taskBackground below.
    ThemePackBackground bg;
    const base::Json& obj = **home;
    if (base::Error err = base::FirstError({
            decodeBackgroundCommon(obj, bg, "background"),
            decodeDouble(member(obj, "homeOpacity"), bg.homeOpacity, "background.homeOpacity"),
            decodeDouble(member(obj, "taskOpacity"), bg.taskOpacity, "background.taskOpacity"),
        })) {
      return err;
    }
    m.background = std::move(bg);
  }

  auto task = decodeObject(member(root, "taskBackground"), "taskBackground",
                           "desktop.ThemePackSceneBackground");
  if (!task) return task.error();
  if (*task != nullptr) {
    ThemePackSceneBackground bg;
    const base::Json& obj = **task;
    if (base::Error err = base::FirstError({
            decodeBackgroundCommon(obj, bg, "taskBackground"),
            decodeDouble(member(obj, "opacity"), bg.opacity, "taskBackground.opacity"),
        })) {
      return err;
    }
    m.taskBackground = std::move(bg);
  }
  return {};
}

// --- backgrounds ---------------------------------------------------------------------------

// Normalises the fields both background records share; `label` prefixes the messages.
template <typename Bg>
base::Error normalizeBackgroundCommon(const Bg& in, Bg& out, std::string_view label) {
  // An empty image is allowed and means no background; the callers turn it into an empty optional.
  // An image of blanks alone is not the same: it is empty only after trimming and is refused
  // below.
  if (!in.image.empty()) {
    std::string image(base::TrimUnicodeSpace(in.image));
    // Backslashes become slashes first, so that the one search for a slash below catches both
    // kinds of path: "a\b.png" turns into "a/b.png" and is refused.
    for (char& c : image) {
      if (c == '\\') c = '/';
    }
    const bool drive =
        image.size() >= 2 && image[1] == ':' &&
        ((image[0] >= 'a' && image[0] <= 'z') || (image[0] >= 'A' && image[0] <= 'Z'));
    // This must stay beside the pattern check: "a..png" would match the image pattern with the
    // stem "a." and is refused only by the search for "..". For "c:x.png" the drive test merely
    // picks the clearer message, as the pattern admits no colon.
    if (image.empty() || image.find('/') != std::string::npos ||
        image.find("..") != std::string::npos || drive) {
      return base::NewError(fmt::format("{}.image must be a plain file name", label));
    }
    if (!matchThemeImageName(image)) {
      return base::NewError(fmt::format("{}.image must be a local png/jpeg/webp file name", label));
    }
    out.image = std::move(image);
  }
  out.focusX = clampUnit(in.focusX);
  out.focusY = clampUnit(in.focusY);
  // Case and outer blanks are forgiven, so " Left " is stored as "left". A missing or blank value
  // becomes "center" before the comparison.
  std::string safe = base::ToLowerUnicode(base::TrimUnicodeSpace(in.safeArea));
  if (safe.empty()) safe = "center";
  if (safe != "left" && safe != "right" && safe != "center") {
    return base::NewError(fmt::format("{}.safeArea must be left|right|center", label));
  }
  out.safeArea = std::move(safe);
  out.overlayStrength = clampUnit(in.overlayStrength);
  // Written only when given, so the default that the caller put into out.paneOpacity before the
  // call survives otherwise.
  if (in.paneOpacity) out.paneOpacity = clampUnit(*in.paneOpacity);
  return {};
}

}  // namespace

// --- tables --------------------------------------------------------------------------------

const std::vector<ThemeTokenCSSVar>& themeTokenCSSVars() {
  static const std::vector<ThemeTokenCSSVar> vars = {
      {"bg", "--bg"},
      {"bgSoft", "--bg-soft"},
      {"bgElev", "--bg-elev"},
      {"panel", "--panel"},
      {"sidebar", "--sidebar-bg"},
      {"chat", "--chat-bg"},
      {"workspace", "--workspace-preview-bg"},
      {"workspaceFiles", "--workspace-files-bg"},
      {"border", "--border"},
      {"borderSoft", "--border-soft"},
      {"fg", "--fg"},
      {"fgDim", "--fg-dim"},
      {"fgFaint", "--fg-faint"},
      {"accent", "--accent"},
      {"accentFg", "--accent-fg"},
      {"ok", "--ok"},
      {"warn", "--warn"},
      {"err", "--err"},
  };
  return vars;
}

// The id and display name of the built-in styles. The ids double as the permitted baseStyle
// values, so removing one makes manifests based on it fail validation.
const std::vector<BuiltinThemeStyle>& builtinThemeIDs() {
  static const std::vector<BuiltinThemeStyle> styles = {
      {"graphite", "Graphite"}, {"aurora", "Aurora"},     {"slate", "Slate"},
      {"carbon", "Carbon"},     {"nocturne", "Nocturne"}, {"amber", "Amber"},
  };
  return styles;
}

// Compares exactly, case included; the baseStyle check lowercases its value before calling this.
bool isBuiltinThemeID(std::string_view id) {
  for (const BuiltinThemeStyle& s : builtinThemeIDs()) {
    if (s.id == id) return true;
  }
  return false;
}

// Builds one manifest per built-in style, in table order, with the style id serving as both id and
// baseStyle. These records do not pass through validation here, so the literals must already be in
// normalized form, as the recipe words are.
std::vector<ThemePackManifest> builtinThemePacks() {
  std::vector<ThemePackManifest> packs;
  for (const BuiltinThemeStyle& s : builtinThemeIDs()) {
    ThemePackManifest m;
    m.schemaVersion = 2;
    m.id = std::string(s.id);
    m.name = std::string(s.name);
    m.author = "Kestovan";
    m.description = "Built-in visual direction";
    m.license = "Apache-2.0";
    m.baseStyle = std::string(s.id);
    m.recipes = {.density = "comfortable", .corners = "soft"};
    packs.push_back(std::move(m));
  }
  return packs;
}

// --- patterns ------------------------------------------------------------------------------
// Hand-written matchers of exactly the languages of the documented patterns.

bool matchThemeID(std::string_view id) {
  // Accepts 1 to 64 characters: a lowercase letter first, a lowercase letter or digit last, and
  // hyphens allowed between them.
  if (id.empty() || id.size() > 64) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  if (id.size() == 1) return true;
  // Stops before the last character, which has the stricter test below. Thus "a--b" passes, while
  // "a-" skips the loop and fails on its final hyphen.
  for (size_t i = 1; i + 1 < id.size(); ++i) {
    if (!isLowerAlnum(id[i]) && id[i] != '-') return false;
  }
  return isLowerAlnum(id.back());
}

bool matchThemeImageName(std::string_view name) {
  // The extension decides itself from the last characters (no name ends in two of them); the
  // stem before it is one letter or digit and at most 120 more of [a-zA-Z0-9._-].
  std::string_view stem;
  bool found = false;
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp"}) {
    // The strict size comparison refuses a bare ".png", which has no stem. Extensions match in
    // lowercase only, so "sky.PNG" finds none.
    if (name.size() > ext.size() && name.ends_with(ext)) {
      stem = name.substr(0, name.size() - ext.size());
      found = true;
      break;
    }
  }
  // The 121 is the first character plus the 120 that may follow it. Dots are allowed after the
  // first character, so "sky.v2.png" passes with the stem "sky.v2".
  if (!found || stem.empty() || stem.size() > 121 || !isAlnum(stem.front())) return false;
  for (char c : stem.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool matchThemeColor(std::string_view color) {
  // The lengths count the '#': 7 for six hex digits and 9 for eight. The short form "#fff" has
  // length 4 and is refused.
  if (color.size() != 7 && color.size() != 9) return false;
  if (color.front() != '#') return false;
  for (char c : color.substr(1)) {
    if (!isHex(c)) return false;
  }
  return true;
}

// --- texts ---------------------------------------------------------------------------------

std::string clampThemeText(std::string_view text) {
  // Overlong text is shortened, not refused, and the limit counts bytes. Blanks go before the cut
  // so that leading ones do not use up the limit.
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.size() > kThemeTextMaxBytes) t = t.substr(0, kThemeTextMaxBytes);
  // Trimmed again after the cut: a cut that ends in blanks would otherwise be trimmed by the
  // next validation, and validating twice must change nothing.
  std::string out(base::TrimUnicodeSpace(t));
  // Removing a control character can join stray bytes around it into a new one: repeat until
  // none is left (each round shrinks the text).
  while (hasThemeControl(out)) {
    out = std::string(base::TrimUnicodeSpace(withoutThemeControls(out)));
  }
  return out;
}

// --- validation ----------------------------------------------------------------------------

base::Error validateThemeTokenMap(std::optional<ThemeTokenMap>& tokens, std::string_view label) {
  if (!tokens) return {};
  for (auto& [name, value] : *tokens) {
    bool known = false;
    for (const ThemeTokenCSSVar& v : themeTokenCSSVars()) {
      if (v.token == name) {
        known = true;
        break;
      }
    }
    if (!known) {
      return base::NewError(fmt::format("{}: unknown token {}", label, base::Quote(name)));
    }
    const std::string_view trimmed = base::TrimUnicodeSpace(value);
    if (!matchThemeColor(trimmed)) {
      return base::NewError(fmt::format("{}.{}: color must be #RRGGBB or #RRGGBBAA, got {}", label,
                                        name, base::Quote(value)));
    }
    value = base::ToLowerASCII(trimmed);
  }
  // An empty map is the same as none (and is written as none).
  if (tokens->empty()) tokens.reset();
  return {};
}

base::Result<std::optional<ThemePackBackground>> normalizeThemeBackground(
    const ThemePackBackground& bg) {
  ThemePackBackground out;
  // The default must be set before the shared fields are normalized, since that step overwrites it
  // only with a given value.
  out.paneOpacity = kDefaultHomePaneOpacity;
  if (base::Error err = normalizeBackgroundCommon(bg, out, "background")) return base::Fail(err);
  out.homeOpacity = clampUnit(bg.homeOpacity);
  out.taskOpacity = clampUnit(bg.taskOpacity);
  // Tested last, after the other fields were checked, so a wrong safeArea is an error even in a
  // background without an image. An empty optional is a success that tells the caller to drop the
  // background.
  if (out.image.empty()) return std::optional<ThemePackBackground>();
  return std::optional<ThemePackBackground>(std::move(out));
}

base::Result<std::optional<ThemePackSceneBackground>> normalizeThemeSceneBackground(
    const ThemePackSceneBackground& bg) {
  ThemePackSceneBackground out;
  // Same scheme as the home background, with its own default: with no paneOpacity given the result
  // holds 0.8 instead of 0.72.
  out.paneOpacity = kDefaultTaskPaneOpacity;
  if (base::Error err = normalizeBackgroundCommon(bg, out, "taskBackground")) {
    return base::Fail(err);
  }
  out.opacity = clampUnit(bg.opacity);
  if (out.image.empty()) return std::optional<ThemePackSceneBackground>();
  return std::optional<ThemePackSceneBackground>(std::move(out));
}

// Normalizes m in place while checking it, so after an error m may hold a mix of old and new
// values and should be discarded. Messages quote the text as it was given, before trimming.
base::Error validateThemePackManifest(ThemePackManifest& m) {
  if (m.schemaVersion < kMinSchemaVersion || m.schemaVersion > kMaxSchemaVersion) {
    return base::NewError(fmt::format("unsupported theme schemaVersion {} (supported {}-{})",
                                      m.schemaVersion, kMinSchemaVersion, kMaxSchemaVersion));
  }
  // Tests presence alone and runs before normalization, so a version 1 manifest is refused even
  // when its taskBackground has no image and would have been dropped below.
  if (m.schemaVersion < 2 && m.taskBackground) {
    return base::NewError("taskBackground requires theme schemaVersion 2");
  }

  const std::string_view id = base::TrimUnicodeSpace(m.id);
  if (!matchThemeID(id)) {
    return base::NewError(fmt::format(
        "invalid theme id {} (use lowercase letters, digits, hyphens)", base::Quote(m.id)));
  }
  // The view points into m.id itself, so the trimmed text is copied to a new string before the
  // assignment replaces it. The name is handled likewise.
  m.id = std::string(id);

  const std::string_view name = base::TrimUnicodeSpace(m.name);
  if (name.empty() || name.size() > kThemeNameMaxBytes) {
    return base::NewError(
        fmt::format("theme name must be 1\u2013{} characters", kThemeNameMaxBytes));
  }
  // Control characters in a name are an error, whereas clampThemeText silently removes them from
  // the three texts below.
  if (hasThemeControl(name)) return base::NewError("theme name contains control characters");
  m.name = std::string(name);

  m.author = clampThemeText(m.author);
  m.description = clampThemeText(m.description);
  m.license = clampThemeText(m.license);

  const std::string style = base::ToLowerUnicode(base::TrimUnicodeSpace(m.baseStyle));
  if (!isBuiltinThemeID(style)) {
    return base::NewError(fmt::format("invalid baseStyle {}", base::Quote(m.baseStyle)));
  }
  m.baseStyle = style;

  if (base::Error err = validateThemeTokenMap(m.tokens.light, "tokens.light")) return err;
  if (base::Error err = validateThemeTokenMap(m.tokens.dark, "tokens.dark")) return err;

  // An empty recipe takes its default, but there is no trimming or case folding here: "Compact" is
  // refused.
  if (m.recipes.density.empty()) m.recipes.density = "comfortable";
  if (m.recipes.density != "compact" && m.recipes.density != "comfortable") {
    return base::NewError(fmt::format("invalid density {} (use compact|comfortable)",
                                      base::Quote(m.recipes.density)));
  }
  if (m.recipes.corners.empty()) m.recipes.corners = "soft";
  if (m.recipes.corners != "square" && m.recipes.corners != "soft" &&
      m.recipes.corners != "round") {
    return base::NewError(
        fmt::format("invalid corners {} (use square|soft|round)", base::Quote(m.recipes.corners)));
  }

  if (m.background) {
    auto bg = normalizeThemeBackground(*m.background);
    if (!bg) return bg.error();
    // The result holds an optional, so a background without an image clears m.background here.
    // From this point on, a present background has a checked image name.
    m.background = std::move(*bg);
  }
  if (m.taskBackground) {
    auto bg = normalizeThemeSceneBackground(*m.taskBackground);
    if (!bg) return bg.error();
    m.taskBackground = std::move(*bg);
  }
  // Must follow both normalizations, which trim the names and drop backgrounds without images.
  // Case is ignored because "Sky.png" and "sky.png" would be one file on a file system that does
  // not distinguish case.
  if (m.background && m.taskBackground &&
      equalFoldASCII(m.background->image, m.taskBackground->image)) {
    return base::NewError("background and taskBackground must use different image names");
  }
  return {};
}

// --- parsing -------------------------------------------------------------------------------

base::Result<ThemePackManifest> parseThemePackManifest(std::string_view bytes) {
  // Both size checks come before the JSON parser runs, so an oversized input is turned away
  // without being parsed.
  if (bytes.empty()) return base::Fail(base::NewError("theme manifest is empty"));
  if (bytes.size() > kThemeManifestMaxBytes) {
    return base::Fail(
        base::NewError(fmt::format("theme manifest exceeds {} bytes", kThemeManifestMaxBytes)));
  }
  // First pass: a JSON object whose top-level keys are all manifest keys, exactly. Numbers keep
  // their literal text so that the typed pass can refuse a fractional schemaVersion.
  auto root = base::ParseJsonKeepNumbers(bytes);
  if (!root) return base::Fail(base::Errorf("theme manifest JSON: {}", root.error()));
  if (!root->is_object()) {
    return base::Fail(base::Errorf("theme manifest JSON: {}",
                                   jd::TypeError(*root, "Go value", "map[string]json.RawMessage")));
  }
  // Key names are compared exactly, so "ID" is an unknown field. Only the top level is held
  // against the list; keys inside nested objects are not looked at here.
  for (auto it = root->begin(); it != root->end(); ++it) {
    bool known = false;
    for (std::string_view k : kManifestKeys) {
      if (it.key() == k) {
        known = true;
        break;
      }
    }
    if (!known) {
      return base::Fail(
          base::NewError(fmt::format("theme manifest unknown field {}", base::Quote(it.key()))));
    }
  }
  // Second pass: the typed record.
  ThemePackManifest m;
  if (base::Error err = decodeManifest(*root, m)) {
    return base::Fail(base::Errorf("theme manifest JSON: {}", err));
  }
  // Runs before the record is returned, so callers receive the normalized values and not the
  // literal ones from the JSON.
  if (base::Error err = validateThemePackManifest(m)) return base::Fail(err);
  return m;
}

// Decodes a JSON value that is already parsed, without the size limits, the unknown-key check or
// the validation of parseThemePackManifest. A caller that needs normalized values has to call
// validateThemePackManifest afterwards. Keys that are absent leave the fields of m as they were.
base::Error decodeThemePackManifestJson(const base::Json& root, ThemePackManifest& m) {
  if (!root.is_object()) return base::NewError("theme manifest JSON: not an object");
  if (base::Error err = decodeManifest(root, m))
    return base::Errorf("theme manifest JSON: {}", err);
  return {};
}

// --- views ---------------------------------------------------------------------------------

ThemePackView manifestToView(const ThemePackManifest& m, std::string_view kind, bool active,
                             std::string_view backgroundURL, std::string_view previewURL,
                             std::string_view taskBackgroundURL) {
  ThemePackView v;
  v.id = m.id;
  v.name = m.name;
  v.author = m.author;
  v.description = m.description;
  v.license = m.license;
  v.baseStyle = m.baseStyle;
  // Anything but "user" counts as built in, so an "official" pack has builtin set as well.
  v.builtin = kind != "user";
  v.kind = std::string(kind);
  v.active = active;
  // True when either scene has an image. The URLs are not consulted; they are passed through as
  // the caller gave them.
  v.hasBackground = (m.background && !m.background->image.empty()) ||
                    (m.taskBackground && !m.taskBackground->image.empty());
  v.backgroundUrl = std::string(backgroundURL);
  v.taskBackgroundUrl = std::string(taskBackgroundURL);
  v.previewUrl = std::string(previewURL);
  // Only official packs get translation keys, formed from the id: a pack "dawn" gets
  // "settings.themes.official.dawn.name". Other kinds keep both keys at their initial value.
  if (kind == "official") {
    v.nameKey = fmt::format("settings.themes.official.{}.name", m.id);
    v.descriptionKey = fmt::format("settings.themes.official.{}.description", m.id);
  }
  // A present but empty map is left out, so a manifest that was never validated gives the same
  // view as one whose empty maps were reset.
  if (m.tokens.light && !m.tokens.light->empty()) v.tokens.light = m.tokens.light;
  if (m.tokens.dark && !m.tokens.dark->empty()) v.tokens.dark = m.tokens.dark;
  v.recipes = m.recipes;
  v.background = m.background;
  v.taskBackground = m.taskBackground;
  v.contrastWarnings = computeContrastWarnings(&m);
  return v;
}

// --- JSON ----------------------------------------------------------------------------------

namespace {

// Returns an empty object, not null, when neither mode has tokens, so the "tokens" key that the
// callers write always holds an object.
base::Json tokensJson(const ThemePackTokens& t) {
  base::Json j = base::Json::object();
  // std::map keeps the token names sorted bytewise.
  if (t.light && !t.light->empty()) j["light"] = *t.light;
  if (t.dark && !t.dark->empty()) j["dark"] = *t.dark;
  return j;
}

base::Json recipesJson(const ThemePackRecipes& r) {
  base::Json j = base::Json::object();
  base::PutText(j, "density", r.density);
  base::PutText(j, "corners", r.corners);
  return j;
}

base::Json backgroundJson(const ThemePackBackground& bg) {
  base::Json j = base::Json::object();
  base::PutText(j, "image", bg.image);
  j["focusX"] = bg.focusX;
  j["focusY"] = bg.focusY;
  base::PutText(j, "safeArea", bg.safeArea);
  j["homeOpacity"] = bg.homeOpacity;
  j["taskOpacity"] = bg.taskOpacity;
  j["overlayStrength"] = bg.overlayStrength;
  // The optional is written only when set. The other numbers are written even at 0, which keeps an
  // explicit 0 from being taken for a missing value when read back.
  if (bg.paneOpacity) j["paneOpacity"] = *bg.paneOpacity;
  return j;
}

// Differs from the home background in carrying a single "opacity" where that one has "homeOpacity"
// and "taskOpacity".
base::Json sceneBackgroundJson(const ThemePackSceneBackground& bg) {
  base::Json j = base::Json::object();
  base::PutText(j, "image", bg.image);
  j["focusX"] = bg.focusX;
  j["focusY"] = bg.focusY;
  base::PutText(j, "safeArea", bg.safeArea);
  j["opacity"] = bg.opacity;
  j["overlayStrength"] = bg.overlayStrength;
  if (bg.paneOpacity) j["paneOpacity"] = *bg.paneOpacity;
  return j;
}

}  // namespace

// The keys here must all appear in kManifestKeys, or parseThemePackManifest would refuse the
// output as having an unknown field. A new field therefore needs a change in that list, in
// decodeManifest and here.
base::Json ToJson(const ThemePackManifest& m) {
  base::Json j = base::Json::object();
  j["schemaVersion"] = m.schemaVersion;
  j["id"] = m.id;
  j["name"] = m.name;
  base::PutText(j, "author", m.author);
  base::PutText(j, "description", m.description);
  base::PutText(j, "license", m.license);
  j["baseStyle"] = m.baseStyle;
  j["tokens"] = tokensJson(m.tokens);
  j["recipes"] = recipesJson(m.recipes);
  if (m.background) j["background"] = backgroundJson(*m.background);
  if (m.taskBackground) j["taskBackground"] = sceneBackgroundJson(*m.taskBackground);
  return j;
}

base::Json ToJson(const ThemeContrastWarning& w) {
  base::Json j = base::Json::object();
  j["mode"] = w.mode;
  j["pair"] = w.pair;
  j["ratio"] = w.ratio;
  j["minimum"] = w.minimum;
  base::PutText(j, "suggest", w.suggest);
  return j;
}

// Shares the token, recipe and background helpers with the manifest, so those parts have the same
// shape in both outputs. The view itself is not a manifest: keys such as "builtin" and "kind"
// would be refused by the parser.
base::Json ToJson(const ThemePackView& v) {
  base::Json j = base::Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  base::PutText(j, "author", v.author);
  base::PutText(j, "description", v.description);
  base::PutText(j, "license", v.license);
  j["baseStyle"] = v.baseStyle;
  j["builtin"] = v.builtin;
  j["kind"] = v.kind;
  j["active"] = v.active;
  j["hasBackground"] = v.hasBackground;
  base::PutText(j, "backgroundUrl", v.backgroundUrl);
  base::PutText(j, "taskBackgroundUrl", v.taskBackgroundUrl);
  base::PutText(j, "previewUrl", v.previewUrl);
  base::PutText(j, "nameKey", v.nameKey);
  base::PutText(j, "descriptionKey", v.descriptionKey);
  j["tokens"] = tokensJson(v.tokens);
  j["recipes"] = recipesJson(v.recipes);
  if (v.background) j["background"] = backgroundJson(*v.background);
  if (v.taskBackground) j["taskBackground"] = sceneBackgroundJson(*v.taskBackground);
  // The key is left out when there are no warnings, so a reader must treat a missing list as an
  // empty one.
  if (!v.contrastWarnings.empty()) {
    base::Json list = base::Json::array();
    for (const ThemeContrastWarning& w : v.contrastWarnings) list.push_back(ToJson(w));
    j["contrastWarnings"] = std::move(list);
  }
  return j;
}

// Writes m as it stands, without validating it. Only a record that has passed
// validateThemePackManifest can be expected to parse again.
std::string encodeThemeManifest(const ThemePackManifest& m) { return base::IndentJson(ToJson(m)); }

}  // namespace kestovan::desktop
