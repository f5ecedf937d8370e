/*
 * Turns a violated property into a readable message and an abort, cuts one input into parts, and
 * keeps one scratch folder per process. The first ScratchDir call makes that folder and redirects
 * the home variables, so code that must see them redirected has to run after it.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"

namespace kestovan::fuzz {

std::string Escaped(std::string_view s, size_t limit) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  // The limit counts input bytes, not characters written: 400 NUL bytes become 1600 characters
  // with no size note.
  if (s.size() > limit) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

// A file that cannot be opened reads as empty, just like an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

void Fail(std::string_view what, std::string_view details) {
  fmt::print(stderr, "\nproperty violated: {}\n{}\n", what, details);
  std::fflush(stderr);
  std::abort();
}

namespace {

std::string makeScratchDir() {
  namespace fs = std::filesystem;
  std::string base;
  if (auto tmp = base::env::Lookup("TMPDIR"); tmp && !tmp->empty()) {
    base = *tmp;
  } else if (fs::is_directory("/dev/shm")) {
    // Memory-backed: the targets that edit files flush them, and a flush there costs nothing.
    base = "/dev/shm";
  } else {
    base = fs::temp_directory_path().string();
  }
  std::string templ = base + "/kestovan-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on templ names the real folder.
  if (::mkdtemp(templ.data()) == nullptr) Fail("mkdtemp", templ);
  fs::create_directories(templ + "/home/.kestovan");
  base::env::Set("HOME", templ + "/home");
  base::env::Set("KESTOVAN_HOME", templ + "/home/.kestovan");
  base::env::Set("XDG_CONFIG_HOME", templ + "/home/.config");
  std::atexit([] {
    // The error_code overload keeps a failed removal from throwing during exit.
    std::error_code ec;
    std::filesystem::remove_all(ScratchDir(), ec);
  });
  return templ;
}

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const std::string* dir = new std::string(makeScratchDir());
  return *dir;
}

// "a\n%%\nb" gives "a", then "b", then empty views from there on. The views point into the input,
// which must outlive them.
std::string_view Parts::Next() {
  if (done_) return {};
  size_t at = rest_.find(kPartSeparator);
  if (at == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  std::string_view part = rest_.substr(0, at);
  rest_.remove_prefix(at + kPartSeparator.size());
  return part;
}

}  // namespace kestovan::fuzz
