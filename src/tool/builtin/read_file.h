// read_file: one text file as numbered lines, one window of lines per call. Files in any detected
// encoding are shown as UTF-8; plain, UTF-8 with a mark and GB18030 files are streamed only as far
// as the window needs, UTF-16 files are read whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/filelines.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// The numbered-line prefix: the line number right-aligned, then this arrow (edit tools recognise
// and strip it).
inline constexpr std::string_view kLineArrow = "\u2192";

class readFile final : public Tool, public SnipHinter {
 public:
  // The zero value (contract only: name, description, schema) registered at start-up.
  readFile() = default;
  readFile(std::string work_dir, std::shared_ptr<PathResolver> paths,
           std::vector<std::string> forbid_roots, std::shared_ptr<FileOverlay> overlay = nullptr)
      : workDir(std::move(work_dir)),
        paths(std::move(paths)),
        forbidRoots(std::move(forbid_roots)),
        overlay(std::move(overlay)) {}

  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::string workDir;
  std::shared_ptr<PathResolver> paths;
  std::vector<std::string> forbidRoots;
  std::shared_ptr<FileOverlay> overlay;
};

inline constexpr int64_t kReadDefaultLimit = 2000;
inline constexpr size_t kReadHeadBytes = 8192;
inline constexpr size_t kReadSampleBytes = 262144;
inline constexpr size_t kReadBufferBytes = kLineBufferBytes;
inline constexpr size_t kReadMaxLineBytes = kMaxLineBytes;

}  // namespace kestovan::tool::builtin
