// Files for the desktop tests: a file with the given text, its folders made first.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestovan::desktop::testfiles {

inline void put(const std::string& path, std::string_view text = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kestovan::desktop::testfiles
