// Candidates for an "@" file reference while the user types: folders and files under a folder
// whose names (or folder names on their paths) contain the query, best kinds of match first.
// Runs on every keystroke, so the walk is bounded and prunes version-control data, package
// caches and build outputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::fileref {

struct SearchResult {
  std::string Path;  // relative to the searched folder, "/" separated
  bool IsDir = false;

  bool operator==(const SearchResult&) const = default;
};

// At most limit matches for query under root: up to 5 folders whose names contain the query, then
// files whose names contain it, then files with a folder on their path that contains it, each
// group in byte order of Path. The query is trimmed and compared without letter case; one shorter
// than 2 bytes or containing "/" or "\" finds nothing. Hidden entries are searched only for a
// query that starts with ".". At most 10000 entries are visited. Never fails: unreadable entries
// are passed over.
std::vector<SearchResult> Search(std::string_view root, std::string_view query, long limit);

}  // namespace kestovan::fileref
