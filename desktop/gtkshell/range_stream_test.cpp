/*
 * Checks the range stream against a 16-byte file, with a fresh descriptor for each case because
 * the stream takes it over. readAll drains the stream in pieces of a chosen size, and the test
 * then compares the text, the descriptor's own position and whether it is closed.
 */
#include "desktop/gtkshell/range_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace kestovan::desktop::gtkshell {
namespace {

std::string readAll(GInputStream* stream, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buf.data(), buf.size(), nullptr, &error);
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) g_error_free(error);
    // Zero is the end of the stream; a negative count is an error, which the EXPECT above has
    // already recorded.
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

TEST(GtkShellRangeStream, ReadsOnlyTheRangeAndClosesTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "f.bin";
  std::ofstream(path) << "0123456789abcdef";
  struct Case {
    int64_t offset, length;
    size_t piece;
    std::string want;
  };
  // The second case needs three reads: "34", "56", then "7", cut short by the range and not by the
  // buffer.
  const Case cases[] = {
      {0, 16, 64, "0123456789abcdef"},
      {3, 5, 2, "34567"},      // in small pieces
      {10, 100, 4, "abcdef"},  // past the end: the file's end
      {16, 4, 4, ""},          // at the end
      {2, 0, 4, ""},           // nothing asked
  };
  for (const auto& c : cases) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GInputStream* stream = NewRangeInputStream(fd, c.offset, c.length);
    EXPECT_EQ(readAll(stream, c.piece), c.want) << c.offset << "+" << c.length;
    // pread leaves the descriptor's own offset alone.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    // Drops the last reference, so the position has to be checked before this.
    g_object_unref(stream);
    // Finalising the stream closed the descriptor.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
}

}  // namespace
}  // namespace kestovan::desktop::gtkshell
