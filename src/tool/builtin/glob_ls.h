// glob and ls: the read-only tools that find files by pattern and list folders. glob expands a
// plain pattern with the matching rules of a shell-free glob ("*", "?", "[...]" within one path
// element; names sorted per folder) and a pattern with "**" by a depth-first walk, at most 1000
// paths. ls lists one folder or, recursively, the tree below it. Both leave forbidden read roots
// out, each has its own short list of folders it never enters, and neither opens anything but
// folders.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

inline constexpr size_t kGlobMaxResults = 1000;
inline constexpr size_t kListMaxDepth = 50;

// What glob and ls share: where relative paths start, the named read roots and the folders they
// must not reveal.
struct listToolBase {
  listToolBase() = default;
  listToolBase(std::string work_dir, std::shared_ptr<PathResolver> paths,
               std::vector<std::string> forbid_roots)
      : workDir(std::move(work_dir)),
        paths(std::move(paths)),
        forbidRoots(std::move(forbid_roots)) {}

  std::string workDir;
  std::shared_ptr<PathResolver> paths;
  std::vector<std::string> forbidRoots;
};

class globTool final : public Tool, public SnipHinter, private listToolBase {
 public:
  // The zero value (contract only) registered at start-up.
  globTool() = default;
  globTool(std::string work_dir, std::shared_ptr<PathResolver> paths,
           std::vector<std::string> forbid_roots)
      : listToolBase(std::move(work_dir), std::move(paths), std::move(forbid_roots)) {}

  std::string Name() const override { return "glob"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

class listDir final : public Tool, public SnipHinter, private listToolBase {
 public:
  listDir() = default;
  listDir(std::string work_dir, std::shared_ptr<PathResolver> paths,
          std::vector<std::string> forbid_roots)
      : listToolBase(std::move(work_dir), std::move(paths), std::move(forbid_roots)) {}

  std::string Name() const override { return "ls"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

// The existing paths that match the pattern, element by element, names sorted within each folder;
// a pattern without wildcards yields itself when it exists. Unreadable folders match nothing.
base::Result<std::vector<std::string>> expandGlob(const std::string& pattern);

// The names in a folder ("." and ".." left out), sorted bytewise. The folder is opened as a
// folder only, so a FIFO or device at the path is never opened. Errors: "open <dir>: ...".
base::Result<std::vector<std::string>> readFolderNames(const std::string& dir);

}  // namespace kestovan::tool::builtin
