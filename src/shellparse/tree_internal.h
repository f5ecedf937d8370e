// Tree traversal shared by the parser and the walks. Internal to the package.
#pragma once

#include <vector>

#include "shellparse/syntax.h"

namespace kestovan::shellparse {

// Appends the children of n, in source order (null entries possible).
void Children(const Node& n, std::vector<const Node*>& out);
// The position of a node deeper than the tree's bound below the roots, or kNoPos.
Pos TooDeep(const std::vector<const Stmt*>& roots);

}  // namespace kestovan::shellparse
