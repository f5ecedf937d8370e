// What the remote subcommands write to a stream, for their tests: a temporary file read back.
#pragma once

#include <cstdio>
#include <string>

#include "testsupport/text.h"

namespace kestovan::cli::testing {

class remoteCapturedStream {
 public:
  remoteCapturedStream() : f_(std::tmpfile()) {}
  ~remoteCapturedStream() { std::fclose(f_); }
  remoteCapturedStream(const remoteCapturedStream&) = delete;
  remoteCapturedStream& operator=(const remoteCapturedStream&) = delete;
  std::FILE* get() const { return f_; }
  std::string Text() const { return testsupport::StreamText(f_); }

 private:
  std::FILE* f_;
};

}  // namespace kestovan::cli::testing
