// Pieces of the release benchmarks: incompressible archive entries written as a stream, a file's
// size and digest read in pieces, a file served by the HTTPS fake in pieces, and the process's
// peak resident size.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "netclient/https_fake_testing.h"

namespace kestovan::benchsupport {

inline constexpr size_t kMiB = size_t{1} << 20;

// getrusage's ru_maxrss: the high-water mark of the whole process, in KiB.
inline long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Incompressible bytes, made a MiB at a time.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed | 1) {}
  void Fill(std::string& buf) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<char>(state_ >> (8 * b));
    }
  }

 private:
  uint64_t state_;
};

// One regular entry of size noise bytes.
inline bool writeEntry(archive* a, const std::string& name, size_t size, Noise& noise) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
  archive_entry_free(entry);
  std::string buf(kMiB, '\0');
  for (size_t left = size; ok && left > 0;) {
    noise.Fill(buf);
    size_t n = std::min(left, buf.size());
    ok = archive_write_data(a, buf.data(), n) == static_cast<la_ssize_t>(n);
    left -= n;
  }
  return ok;
}

// A gzip-compressed tar (fastest level) of noise entries (name, size) written to path as a
// stream; false on failure.
inline bool writeNoiseArchive(const std::string& path,
                              const std::vector<std::pair<std::string, size_t>>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  Noise noise(0x9e3779b97f4a7c15ULL);
  for (const auto& [name, size] : entries) ok = ok && writeEntry(a, name, size, noise);
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The size and SHA-256 (hex) of the file, read in pieces.
inline std::pair<size_t, std::string> sizeAndDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  base::Sha256Hasher h;
  std::string buf(kMiB, '\0');
  size_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    h.Write(std::string_view(buf.data(), n));
    total += n;
  }
  auto sum = h.Sum();
  return {total,
          base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()))};
}

// Answers url_path with the file of size bytes, read from disk in pieces as the client takes it.
inline void serveFileInPieces(netclient::testing::HTTPSFake& fake, std::string url_path,
                              const std::string& file, size_t size) {
  fake.Handle(std::move(url_path), [file, size](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(
        size, "application/octet-stream",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
          static thread_local std::string buf(256 << 10, '\0');
          in->seekg(static_cast<std::streamoff>(offset));
          in->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
          return in->gcount() > 0 && sink.write(buf.data(), static_cast<size_t>(in->gcount()));
        });
  });
}

}  // namespace kestovan::benchsupport
