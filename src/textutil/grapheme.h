// Shortening texts without cutting a user-perceived character apart. The units are extended
// grapheme clusters (Unicode Standard Annex #29): a letter with its combining marks, an emoji with
// its modifiers and joiners, or a flag counts as one. Texts are UTF-8; invalid bytes count as
// single characters.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::textutil {

// The longest prefix of whole clusters whose length is at most budget bytes. When even the first
// cluster is longer, that cluster alone (over budget), so that repeated calls always make progress.
// Empty for a budget of zero or less, or an empty text.
std::string FitGraphemeBytes(std::string_view s, long budget);

// At most limit clusters, suffix included (a limit below 1 counts as 1). A text that fits is
// returned unchanged; otherwise its first limit - K clusters followed by the suffix (K clusters),
// or its first cluster alone when the suffix leaves no room.
std::string ClipGraphemes(std::string_view s, long limit, std::string_view suffix);

// A text of at most limit clusters unchanged; a longer one as its first limit clusters followed by
// suffix, which is not counted. A negative limit counts as 0.
std::string TruncateGraphemes(std::string_view s, long limit, std::string_view suffix);

}  // namespace kestovan::textutil
