#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {

// Sends the process-wide log to a temporary file for the lifetime of the object (one test), then
// turns it off again.
class LogFile {
 public:
  LogFile() { EXPECT_FALSE(base::log::SetFile(path_)); }
  ~LogFile() { (void)base::log::SetFile(""); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Everything logged so far, one JSON record a line.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  TempDir dir_{"kestovan-log-"};
  std::string path_ = dir_ / "log.jsonl";
};

}  // namespace kestovan::testsupport
