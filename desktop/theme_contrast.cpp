/*
 * Turns a pack's colour tokens into readability warnings, one mode at a time. For each pair of
 * tokens, the hex text is parsed to channel fractions, made linear, weighted into a luminance and
 * compared as a ratio with the pair's minimum. A colour that cannot be parsed travels up as an
 * empty optional and drops its pair without a warning. Nothing is kept between calls; the tables
 * below are constant.
 */
#include "desktop/theme_contrast.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/unicode.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kDarkText = "#111827";
constexpr std::string_view kLightText = "#f1f1ef";

// The colour a mode uses for a token it does not set; any mode but "light" uses the dark one.
struct ContrastFallback {
  std::string_view token, light, dark;
};
// Every token named in kPairs needs a row here: without one, an unset token would resolve to an
// empty string and its pair would be skipped silently.
constexpr ContrastFallback kFallbacks[] = {
    {"bg", "#f7f8fb", "#0c0d10"},      {"fg", "#111827", "#f1f1ef"},
    {"fgFaint", "#8a94a6", "#6c6e74"}, {"chat", "#ffffff", "#0c0d10"},
    {"accent", "#2f5fa8", "#ff6a3d"},  {"accentFg", "#ffffff", "#0c0d10"},
};

struct ContrastPair {
  std::string_view name, text, background;
  double minimum;
};
// The order of the rows is the order of the warnings within a mode.
constexpr ContrastPair kPairs[] = {
    {"fg/bg", "fg", "bg", 4.5},
    {"fg/chat", "fg", "chat", 4.5},
    {"fgFaint/bg", "fgFaint", "bg", 3},
    {"accentFg/accent", "accentFg", "accent", 3},
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the sRGB curve, since luminance is a sum of linear light: 128/255, about 0.502, becomes
// about 0.216.
double linearChannel(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A blank value counts as unset. Any other is returned untrimmed, and parseHexRGB trims it.
std::string tokenOrFallback(std::string_view mode, const ThemeTokenMap& tokens,
                            std::string_view token) {
  if (auto it = tokens.find(std::string(token));
      it != tokens.end() && !base::TrimUnicodeSpace(it->second).empty()) {
    return it->second;
  }
  for (const ContrastFallback& f : kFallbacks) {
    if (f.token == token) return std::string(mode == "light" ? f.light : f.dark);
  }
  return {};
}

}  // namespace

// Only one '#' is dropped, and 6 or 8 characters must remain: "#fff" leaves 3 and "##ffffff"
// leaves 7, so both fail.
std::optional<ThemeRGB> parseHexRGB(std::string_view color) {
  std::string_view s = base::TrimUnicodeSpace(color);
  if (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6 && s.size() != 8) return std::nullopt;
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(s[2 * i]);
    const int lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[i] = (hi * 16 + lo) / 255.0;
  }
  // The alpha pair, when there is one, is not read: a translucent colour is judged as opaque.
  return ThemeRGB{channels[0], channels[1], channels[2]};
}

// The weights add up to 1, so black gives 0 and white 1.
std::optional<double> relativeLuminance(std::string_view color) {
  const std::optional<ThemeRGB> rgb = parseHexRGB(color);
  if (!rgb) return std::nullopt;
  return 0.2126 * linearChannel(rgb->r) + 0.7152 * linearChannel(rgb->g) +
         0.0722 * linearChannel(rgb->b);
}

std::optional<double> contrastRatio(std::string_view a, std::string_view b) {
  const std::optional<double> la = relativeLuminance(a);
  const std::optional<double> lb = relativeLuminance(b);
  if (!la || !lb) return std::nullopt;
  const double lighter = std::max(*la, *lb);
  const double darker = std::min(*la, *lb);
  // The 0.05 keeps the divisor above zero and bounds the result: 1 for equal colours, 1.05 / 0.05
  // = 21 for black and white.
  return (lighter + 0.05) / (darker + 0.05);
}

// The mode matters only when bg cannot be parsed.
std::string suggestFGForBG(std::string_view bg, std::string_view mode) {
  if (const std::optional<double> l = relativeLuminance(bg)) {
    return std::string(*l > 0.5 ? kDarkText : kLightText);
  }
  return std::string(mode == "light" ? kDarkText : kLightText);
}

std::vector<ThemeContrastWarning> contrastForMode(std::string_view mode,
                                                  const std::optional<ThemeTokenMap>& tokens) {
  std::vector<ThemeContrastWarning> out;
  // A mode that overrides no colour keeps its base style's palette and is not judged.
  if (!tokens || tokens->empty()) return out;
  for (const ContrastPair& p : kPairs) {
    const std::string text = tokenOrFallback(mode, *tokens, p.text);
    const std::string background = tokenOrFallback(mode, *tokens, p.background);
    const std::optional<double> ratio = contrastRatio(text, background);
    // The unrounded ratio is compared, so 4.4994 against 4.5 warns although it is reported as 4.5.
    if (!ratio || *ratio >= p.minimum) continue;
    out.push_back(ThemeContrastWarning{
        .mode = std::string(mode),
        .pair = std::string(p.name),
        // std::round rounds halves away from zero.
        .ratio = std::round(*ratio * 100) / 100,
        .minimum = p.minimum,
        .suggest = suggestFGForBG(background, mode),
    });
  }
  return out;
}

std::vector<ThemeContrastWarning> computeContrastWarnings(const ThemePackManifest* m) {
  if (m == nullptr) return {};
  std::vector<ThemeContrastWarning> out = contrastForMode("light", m->tokens.light);
  std::vector<ThemeContrastWarning> dark = contrastForMode("dark", m->tokens.dark);
  out.insert(out.end(), dark.begin(), dark.end());
  return out;
}

}  // namespace kestovan::desktop
