// Files for the desktop tests: a file with the given text, its folders made first, and a file's
// whole content.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kestovan::desktop::testfiles {

inline void put(const std::string& path, std::string_view text = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file; "" when it cannot be read.
inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kestovan::desktop::testfiles
