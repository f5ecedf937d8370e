// Terminal cell widths. A text is measured by its extended grapheme clusters: a cluster whose base
// is East Asian wide or full-width (or an emoji shown as an emoji) takes two cells, a cluster of
// only zero-width characters (combining marks, format characters, controls) none, any other one
// cell. Characters of ambiguous East Asian width ("·", "❯", "◆", box drawing) are narrow. Texts
// are UTF-8; an invalid byte is one narrow cluster of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kestovan::textutil {

// The cells of one cluster (0, 1 or 2).
int ClusterWidth(std::string_view cluster);

// The cells of the whole text. No escape sequence is recognised here: ESC and other controls
// count zero.
int CellWidth(std::string_view text);

// Calls fn(cluster, cells) for every cluster in order; stops early when fn returns false.
void ForEachCluster(std::string_view text,
                    const std::function<bool(std::string_view cluster, int cells)>& fn);

// The number of code points of the text (an invalid byte counts as one).
size_t CodePointCount(std::string_view text);

}  // namespace kestovan::textutil
