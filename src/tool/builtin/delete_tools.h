// The structural deletions: delete_symbol removes one named top-level declaration of a Go file
// (found with the Go parser, doc comment included); delete_range removes the lines between two
// anchor lines that each occur once, refusing in brace languages a range that would cut a block
// in half. Both are confined like the other write tools (write_tools.h) and preview their change
// as a unified diff without writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/write_tools.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

class deleteRange final : public Tool, public Previewer, public writeToolBase {
 public:
  deleteRange() = default;
  explicit deleteRange(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "delete_range"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;
};

class deleteSymbol final : public Tool, public Previewer, public writeToolBase {
 public:
  deleteSymbol() = default;
  explicit deleteSymbol(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "delete_symbol"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;
};

// A brace block by its 0-based lines; -1 on the side without a partner.
struct bracePair {
  int openLine = -1;
  int closeLine = -1;
  bool operator==(const bracePair&) const = default;
};

// The brace pairs of the lines in the order they close (unclosed ones last, outermost first).
// Braces inside "//" and block comments, quoted runs ("", '' and ``) do not count; a backquoted
// run and a block comment may span lines.
std::vector<bracePair> bracePairsByLine(const std::vector<std::string>& lines);
// Whether delete_range checks braces for path: by its lower-cased extension.
bool shouldValidateBraceCompleteDeletion(std::string_view path);
// Nil when deleting the lines first..last (0-based, inclusive) cuts no brace block.
base::Error validateBraceCompleteDeletion(const std::vector<std::string>& lines, int first,
                                          int last, std::string_view path);
// " (matching lines include 1, 4, ...)" for the lines equal to anchor, "" for none.
std::string lineMatchSummary(const std::vector<std::string>& lines, std::string_view anchor,
                             size_t max = 5);

// One deletable top-level declaration of a Go file.
struct symbolMatch {
  std::string name;
  std::string kind;  // "func", "method", "type", "interface", "const" or "var"
  std::string parent;
  int line = 0;  // 1-based line of start
  uint32_t start = 0;
  std::optional<uint32_t> docStart;
  uint32_t end = 0;  // just after the declaration
  std::vector<std::string> siblings;
};

// The declarations of Go source, or the parser's error.
base::Result<std::vector<symbolMatch>> collectSymbols(std::string source);
// The text with the match's whole lines (doc comment included) removed.
std::string deleteLines(std::string_view text, const symbolMatch& match);

}  // namespace kestovan::tool::builtin
