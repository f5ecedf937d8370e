// The built-in tools that change workspace files: write_file (a whole file), edit_file (one unique
// replacement) and multi_edit (ordered replacements written once). All keep the file's encoding,
// are confined to the writable roots and away from the program's own data (confineWrite), and
// preview their change as a unified diff without touching the disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/confine.h"
#include "tool/builtin/editmatch.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// What the write tools share: where they may write and how relative paths are read.
struct writeToolBase {
  std::vector<std::string> roots;  // writable roots
  SessionDataDuved duved;
  ManagedConfigPaths managed;
  std::string workDir;  // base of relative paths; empty leaves a path as given
};

class writeFile final : public Tool, public Previewer, public writeToolBase {
 public:
  writeFile() = default;
  writeFile(writeToolBase base, std::shared_ptr<FileOverlay> overlay)
      : writeToolBase(std::move(base)), overlay(std::move(overlay)) {}

  std::string Name() const override { return "write_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;

  std::shared_ptr<FileOverlay> overlay;  // the editor client's file access; may be null
};

class editFile final : public Tool, public Previewer, public writeToolBase {
 public:
  editFile() = default;
  explicit editFile(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "edit_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;
};

class multiEdit final : public Tool, public Previewer, public writeToolBase {
 public:
  multiEdit() = default;
  explicit multiEdit(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "multi_edit"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;
};

// result, followed by the rendering of the receipts of a successful write when there are any.
std::string withActualPostWriteReceipts(std::string result,
                                        const std::vector<editReplacementReceipt>& receipts);
// The receipts as "@@ replacement i of n ... @@" sections with "-" and "+" lines, at most 2048
// bytes; with more than two receipts only the first and the last are shown.
std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts);

}  // namespace kestovan::tool::builtin
