// Project module detection for plan execution: the folders, up to two levels below the project
// root, that directly hold files. The project root is the workspace root or one of its two
// nearest ancestors, whichever first holds "go.mod", "package.json" or ".git".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::control {

// Whether folder/name exists (any kind of entry); an error counts as absent.
bool moduleHasFile(const std::string& folder, std::string_view name);
// Relative paths ("/"-separated) of the folders below root, down to depth levels, that directly
// hold a file that is not hidden, in pre-order by name. Hidden folders and the build, vendor and
// tool folders are skipped with everything below them.
std::vector<std::string> listSourceDirs(const std::string& root, int depth);
// The project root found from start (start, its parent, its grandparent); "" for none.
std::string findModuleProjectRoot(const std::string& start);

}  // namespace kestovan::control
