// File helpers shared by the store's sources (internal to the package).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

struct stat;

namespace kestovan::memory {

// Reads a store file as UTF-8 text (readStoreBytes, decoded). A symbolic link is never followed
// (the open fails), so a link in a store folder cannot make the store read a file outside it; only
// regular files are read.
base::Result<std::string> readStoreFile(const std::string& path);
// The same file's bytes as stored (a revision copy keeps them unchanged).
base::Result<std::string> readStoreBytes(const std::string& path);

// A file's modification time.
base::Time mtimeOf(const struct stat& st);

// One entry of a folder listing.
struct dirEntry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;  // a regular file (a symbolic link is neither)
};

// The entries of dir sorted by name, inspected without following links; none when dir cannot be
// read.
std::vector<dirEntry> listDir(const std::string& dir);

}  // namespace kestovan::memory
