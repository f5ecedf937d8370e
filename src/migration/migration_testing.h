// Shared pieces of the migration tests: the legacy fixture homes, file helpers and checksums.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "provider/types.h"
#include "session/load.h"

namespace kestovan::migration::testutil {

namespace fs = std::filesystem;

// The hand-written legacy home (".kestovan" and ".config/kestovan" in it).
inline std::string FixtureHome() { return std::string(KESTOVAN_FIXTURES) + "/legacy/home"; }

inline void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets both times of path to the Unix time `sec` (plus nanoseconds).
inline void SetMtime(const std::string& path, int64_t sec, int64_t nsec = 0) {
  const timespec t{static_cast<time_t>(sec), static_cast<long>(nsec)};
  const timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// SHA-256 of every regular file under root, by relative path: what must never change in a
// legacy tree.
inline std::map<std::string, std::string> TreeChecksums(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), root).string()] = base::Sha256Hex(ReadAll(e.path().string()));
    }
  }
  return out;
}

// The checksums of the files listed in `before` as they are now (a removed file gives "").
inline std::map<std::string, std::string> SameFilesNow(
    const std::string& root, const std::map<std::string, std::string>& before) {
  std::map<std::string, std::string> now;
  for (const auto& [rel, sum] : before) {
    const std::string p = root + "/" + rel;
    now[rel] = Exists(p) ? base::Sha256Hex(ReadAll(p)) : "";
  }
  return now;
}

// The contents of a loaded session, "role:content" each.
inline std::vector<std::string> LoadedContents(const std::string& transcript) {
  std::vector<std::string> out;
  auto s = session::LoadSession(transcript);
  if (!s) {
    out.push_back("load error: " + s.error().Message());
    return out;
  }
  for (const provider::Message& m : (*s)->Snapshot()) out.push_back(m.Role + ":" + m.Content);
  return out;
}

}  // namespace kestovan::migration::testutil
