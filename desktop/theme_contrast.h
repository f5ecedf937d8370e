// Contrast advice for theme packs: the pairs of a pack's colours (text on background, text on
// accent) that fall below a readability minimum, each with a suggested text colour. Advice only:
// it never blocks saving, importing or activating a pack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/theme_pack.h"

namespace kestovan::desktop {

struct ThemeRGB {
  double r = 0, g = 0, b = 0;  // fractions of 255
};

std::vector<ThemeContrastWarning> computeContrastWarnings(const ThemePackManifest* m);
std::vector<ThemeContrastWarning> contrastForMode(std::string_view mode,
                                                  const std::optional<ThemeTokenMap>& tokens);
std::optional<double> contrastRatio(std::string_view a, std::string_view b);
std::optional<double> relativeLuminance(std::string_view color);
std::optional<ThemeRGB> parseHexRGB(std::string_view color);
std::string suggestFGForBG(std::string_view bg, std::string_view mode);

}  // namespace kestovan::desktop
