// The text report's building blocks, shared with the tests.
#pragma once

#include <string>
#include <string_view>

#include "capdiag/capdiag.h"

namespace kestovan::capdiag {

// Appends one skill or command block: the counts line, one line per root, one line per entry that
// is a winner or an error (shadowed and disabled entries are only counted), then an empty line.
void writeAsset(std::string& out, std::string_view title, const AssetReport& a);

}  // namespace kestovan::capdiag
