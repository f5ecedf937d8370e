// Fixtures of the release download tests: tar.gz archives made with libarchive, checksum lines,
// and minisign signatures made by the minisign program with this build tree's test keys.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "minisign_test_keys.h"
#include "testsupport/temp_dir.h"

namespace kestovan::releaseasset::testing {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string data;  // a file's content; the target of a link
  Kind kind = kFile;
};

// A gzip-compressed tar archive (pax) of entries, in order; a bare tar when not compressed.
inline std::string TarGz(const std::vector<Entry>& entries, bool compressed = true) {
  std::string out;
  archive* a = archive_write_new();
  if (compressed) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the compressed stream
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* sink, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A checksum line for bytes named name.
inline std::string SumLine(std::string_view bytes, std::string_view name) {
  return base::Sha256Hex(bytes) + "  " + std::string(name) + "\n";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The minisign signature file of message under a secret key file of testkeys (prehashed, or the
// legacy form over the message itself); empty when minisign failed.
inline std::string Sign(const std::string& message, const char* secret_key_file,
                        bool legacy = false) {
  testsupport::TempDir dir("kestovan-minisign-");
  std::string file = dir / "SHA256SUMS";
  std::ofstream(file, std::ios::binary) << message;
  std::vector<std::string> argv{
      testkeys::kMinisignProgram, "-S", "-s", secret_key_file, "-m", file, "-x", file + ".minisig"};
  if (legacy) argv.push_back("-l");
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return ReadFile(file + ".minisig");
}

}  // namespace kestovan::releaseasset::testing
