// What the remote subcommands write to a stream, for their tests: a temporary file read back.
#pragma once

#include <cstdio>
#include <string>

namespace kestovan::cli::testing {

class remoteCapturedStream {
 public:
  remoteCapturedStream() : f_(std::tmpfile()) {}
  ~remoteCapturedStream() { std::fclose(f_); }
  remoteCapturedStream(const remoteCapturedStream&) = delete;
  remoteCapturedStream& operator=(const remoteCapturedStream&) = delete;
  std::FILE* get() const { return f_; }
  std::string Text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace kestovan::cli::testing
