// File-system probes of the package readers. Every failure counts as absence: optional files
// and folders of a package that cannot be read are treated as not there.
#pragma once

#include <string>
#include <vector>

namespace kestovan::pluginpkg {

// Status with links followed.
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);

// One entry of a folder listing; the kinds are those of the entry itself (links not followed).
struct DirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};
// The entries of a folder in ascending byte order of their names; false when it cannot be listed.
bool listDir(const std::string& dir, std::vector<DirEntry>& out);

}  // namespace kestovan::pluginpkg
