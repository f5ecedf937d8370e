// Tab-separated lines laid out as a table of left-aligned columns, for command-line listings.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::textutil {

// Each line of text is split at its tabs into cells; every cell that a tab ends is padded with
// blanks to the width of the widest cell of its column plus `padding`, widths counted in code
// points. The last cell of a line (the text after its last tab) is not padded. Columns run
// through consecutive lines that have a cell there, so a line without tabs (a header or a blank
// line) breaks them. Line feeds are kept; a last line without one stays without.
std::string AlignColumns(std::string_view text, int padding = 2);

}  // namespace kestovan::textutil
