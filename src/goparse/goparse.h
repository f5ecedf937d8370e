// Go source files as syntax trees: tree-sitter with the pinned Go grammar behind a small RAII
// layer. A file parses only when the tree has no error or missing node and its top level holds
// nothing but the package clause, imports and declarations, so a file the Go compiler's parser
// would refuse for its syntax is refused here too (as far as the grammar tells them apart).
//
// Nodes are views into their File: valid while it lives, cheap to copy, safe to read from several
// threads at once (a parsed tree is never changed).
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::goparse {

class File;

class Node {
 public:
  Node() = default;

  bool IsNull() const { return file_ == nullptr || ts_node_is_null(node_); }
  // The grammar's name of the node ("function_declaration", "identifier", "(").
  std::string_view Type() const;
  bool IsNamed() const;
  uint32_t StartByte() const;
  uint32_t EndByte() const;  // just after the node
  int StartLine() const;     // 1-based
  std::string_view Text() const;

  // The first child under the grammar's field name, or a null node.
  Node Field(const char* name) const;
  // Every named child under the field name, in order.
  std::vector<Node> FieldAll(const char* name) const;
  // The children (anonymous tokens included) or only the named ones, in order.
  std::vector<Node> Children() const;
  std::vector<Node> NamedChildren() const;

 private:
  friend class File;
  Node(TSNode node, const File* file) : node_(node), file_(file) {}
  std::vector<Node> children(bool named_only) const;

  TSNode node_{};
  const File* file_ = nullptr;
};

class File {
 public:
  // Parses source (a byte-order mark at the start is allowed). A syntax error fails with
  // "<line>:<column>: <what>" (1-based; column in bytes).
  static base::Result<std::unique_ptr<File>> Parse(std::string source);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Source() const { return source_; }
  Node Root() const;
  // The top-level declarations in source order: imports, functions, methods and const, var and
  // type declarations (the package clause and comments left out).
  std::vector<Node> Decls() const;
  // The 1-based line of a byte offset.
  int LineOf(uint32_t offset) const;
  // Where the doc comment of the declaration or clause whose first token starts at
  // `start` begins, or none: the last group of adjacent comments between the previous token and
  // start, when it ends on the line just above start's line and does not begin on the previous
  // token's line (Go's rule for lead comments).
  std::optional<uint32_t> DocStart(uint32_t start) const;

 private:
  File(std::string source, TSTree* tree);
  void index() const;

  std::string source_;
  TSTree* tree_;
  mutable std::once_flag indexed_;
  mutable std::vector<uint32_t> lineStarts_;
  // Every comment as [start, end), in order.
  mutable std::vector<std::pair<uint32_t, uint32_t>> comments_;
};

}  // namespace kestovan::goparse
