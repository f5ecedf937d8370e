#pragma once

#include <string>
#include <string_view>

namespace kestovan::testsupport {

// A fresh folder in the system's temporary folder, named `prefix` and six random characters,
// removed with everything in it by the destructor. path() is canonical: the temporary folder may
// itself be reached through a link, and tests compare paths the code under test resolved.
// Throws std::system_error when the folder cannot be made (GoogleTest reports it as a failure).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestovan-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace kestovan::testsupport
