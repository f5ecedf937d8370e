// TEMPORARY stand-in for the workspace media token store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestovan::desktop {

// Maps tokens to the file details needed to serve them, so a URL carries a token instead of a
// path. One mutex guards the map, and get returns a copy, which stays valid whatever happens to
// the map afterwards.
struct mediaTokenEntry {
  std::string absPath;
  std::string filename;
  std::string mime;
  std::string kind;
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

class mediaTokenStore {
 public:
  std::string create(std::string absPath, std::string filename, std::string mime, std::string kind,
                     int64_t size, std::chrono::system_clock::time_point modTime);
  std::optional<mediaTokenEntry> get(const std::string& token);

 private:
  std::mutex mu_;
  std::map<std::string, mediaTokenEntry> byTok_;
};

}  // namespace kestovan::desktop
