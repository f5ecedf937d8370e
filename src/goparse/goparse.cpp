#include "goparse/goparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

extern "C" const TSLanguage* tree_sitter_go();

namespace kestovan::goparse {
namespace {

// One parser per thread: creating one allocates its stacks, and a parser is not shareable.
class parserHandle {
 public:
  parserHandle() : parser_(ts_parser_new()) { ts_parser_set_language(parser_, tree_sitter_go()); }
  ~parserHandle() { ts_parser_delete(parser_); }
  parserHandle(const parserHandle&) = delete;
  parserHandle& operator=(const parserHandle&) = delete;

  TSTree* Parse(std::string_view source) {
    TSTree* tree = ts_parser_parse_string(parser_, nullptr, source.data(),
                                          static_cast<uint32_t>(source.size()));
    // A failed parse may leave the parser mid-document; the next one must start afresh.
    if (tree == nullptr) ts_parser_reset(parser_);
    return tree;
  }

 private:
  TSParser* parser_;
};

// A tree cursor that is always deleted.
class cursor {
 public:
  explicit cursor(TSNode node) : c_(ts_tree_cursor_new(node)) {}
  ~cursor() { ts_tree_cursor_delete(&c_); }
  cursor(const cursor&) = delete;
  cursor& operator=(const cursor&) = delete;

  TSTreeCursor* get() { return &c_; }

 private:
  TSTreeCursor c_;
};

struct treeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

bool isGoSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view nodeType(TSNode n) { return ts_node_type(n); }

// The first node in source order that is an error or missing node, or a null node.
TSNode firstError(TSNode node) {
  if (ts_node_is_missing(node) || nodeType(node) == "ERROR") return node;
  if (!ts_node_has_error(node)) return TSNode{};
  const uint32_t n = ts_node_child_count(node);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode found = firstError(ts_node_child(node, i));
    if (!ts_node_is_null(found)) return found;
  }
  // has_error without an error below: the node itself is the closest place to name.
  return node;
}

bool topLevelDecl(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kDecls = {
      "import_declaration", "function_declaration", "method_declaration",
      "type_declaration",   "const_declaration",    "var_declaration"};
  return std::find(kDecls.begin(), kDecls.end(), type) != kDecls.end();
}

base::Error syntaxError(TSNode at, std::string_view what) {
  TSPoint p = ts_node_start_point(at);
  return base::NewError(fmt::format("{}:{}: {}", p.row + 1, p.column + 1, what));
}

// The reason the tree is not a Go file, or no error.
base::Error checkTree(TSNode root) {
  if (ts_node_has_error(root)) {
    TSNode bad = firstError(root);
    if (ts_node_is_missing(bad)) {
      return syntaxError(bad, fmt::format("syntax error: missing {}", nodeType(bad)));
    }
    return syntaxError(bad, "syntax error");
  }
  bool seen_package = false;
  const uint32_t n = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_named_child(root, i);
    std::string_view type = nodeType(child);
    if (type == "comment") continue;
    if (!seen_package) {
      if (type != "package_clause") return syntaxError(child, "expected 'package'");
      seen_package = true;
      continue;
    }
    if (!topLevelDecl(type)) return syntaxError(child, "expected declaration");
  }
  if (!seen_package) return base::NewError("1:1: expected 'package'");
  return {};
}

// Every comment of the tree (comments are leaves), in order.
void collectComments(TSNode root, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  cursor c(root);
  TSTreeCursor* cur = c.get();
  while (true) {
    TSNode n = ts_tree_cursor_current_node(cur);
    if (nodeType(n) == "comment") {
      out.emplace_back(ts_node_start_byte(n), ts_node_end_byte(n));
    } else if (ts_tree_cursor_goto_first_child(cur)) {
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(cur)) {
      if (!ts_tree_cursor_goto_parent(cur)) return;
    }
  }
}

}  // namespace

// ---- Node ----------------------------------------------------------------------------------

std::string_view Node::Type() const { return IsNull() ? std::string_view() : nodeType(node_); }
bool Node::IsNamed() const { return !IsNull() && ts_node_is_named(node_); }
uint32_t Node::StartByte() const { return ts_node_start_byte(node_); }
uint32_t Node::EndByte() const { return ts_node_end_byte(node_); }
int Node::StartLine() const { return static_cast<int>(ts_node_start_point(node_).row) + 1; }

std::string_view Node::Text() const {
  if (IsNull()) return {};
  return std::string_view(file_->Source()).substr(StartByte(), EndByte() - StartByte());
}

Node Node::Field(const char* name) const {
  if (IsNull()) return {};
  TSNode child = ts_node_child_by_field_name(node_, name, static_cast<uint32_t>(std::strlen(name)));
  if (ts_node_is_null(child)) return {};
  return Node(child, file_);
}

std::vector<Node> Node::FieldAll(const char* name) const {
  std::vector<Node> out;
  if (IsNull()) return out;
  cursor c(node_);
  TSTreeCursor* cur = c.get();
  if (!ts_tree_cursor_goto_first_child(cur)) return out;
  do {
    const char* field = ts_tree_cursor_current_field_name(cur);
    TSNode n = ts_tree_cursor_current_node(cur);
    if (field != nullptr && std::strcmp(field, name) == 0 && ts_node_is_named(n)) {
      out.push_back(Node(n, file_));
    }
  } while (ts_tree_cursor_goto_next_sibling(cur));
  return out;
}

std::vector<Node> Node::Children() const { return children(false); }
std::vector<Node> Node::NamedChildren() const { return children(true); }

// Through a cursor: indexing the children one by one costs a walk from the first each time.
std::vector<Node> Node::children(bool named_only) const {
  std::vector<Node> out;
  if (IsNull()) return out;
  cursor c(node_);
  TSTreeCursor* cur = c.get();
  if (!ts_tree_cursor_goto_first_child(cur)) return out;
  do {
    TSNode n = ts_tree_cursor_current_node(cur);
    if (!named_only || ts_node_is_named(n)) out.push_back(Node(n, file_));
  } while (ts_tree_cursor_goto_next_sibling(cur));
  return out;
}

// ---- File ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<File>> File::Parse(std::string source) {
  if (source.size() >= std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::NewError("file too large to parse"));
  }
  // The grammar has no byte-order mark: it is parsed as blanks, so offsets stay those of source.
  std::string blanked;
  std::string_view text = source;
  if (text.starts_with("\xEF\xBB\xBF")) {
    blanked = source;
    blanked.replace(0, 3, "   ");
    text = blanked;
  }
  thread_local parserHandle parser;
  std::unique_ptr<TSTree, treeDeleter> tree(parser.Parse(text));
  if (!tree) return base::Fail(base::NewError("go parser failed"));
  if (base::Error err = checkTree(ts_tree_root_node(tree.get()))) return base::Fail(err);
  return std::unique_ptr<File>(new File(std::move(source), tree.release()));
}

File::File(std::string source, TSTree* tree) : source_(std::move(source)), tree_(tree) {}

// Line starts and comments are found on first use: the symbol index needs neither.
void File::index() const {
  std::call_once(indexed_, [this] {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < source_.size(); ++i) {
      if (source_[i] == '\n') lineStarts_.push_back(static_cast<uint32_t>(i + 1));
    }
    collectComments(ts_tree_root_node(tree_), comments_);
  });
}

File::~File() { ts_tree_delete(tree_); }

Node File::Root() const { return Node(ts_tree_root_node(tree_), this); }

std::vector<Node> File::Decls() const {
  std::vector<Node> out;
  for (const Node& n : Root().NamedChildren()) {
    if (topLevelDecl(n.Type())) out.push_back(n);
  }
  return out;
}

int File::LineOf(uint32_t offset) const {
  index();
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  return static_cast<int>(it - lineStarts_.begin());
}

std::optional<uint32_t> File::DocStart(uint32_t start) const {
  index();
  // The comments right before start, with only blanks between them, nearest first.
  std::vector<std::pair<uint32_t, uint32_t>> run;
  uint32_t pos = start;
  int prev_line = -1;  // line of the previous token; none at the file's start
  while (true) {
    while (pos > 0 && isGoSpace(source_[pos - 1])) --pos;
    if (pos == 0) break;
    auto it = std::lower_bound(comments_.begin(), comments_.end(), pos,
                               [](const auto& c, uint32_t p) { return c.second < p; });
    if (it == comments_.end() || it->second != pos) {
      prev_line = LineOf(pos - 1);
      break;
    }
    run.push_back(*it);
    pos = it->first;
  }
  std::reverse(run.begin(), run.end());
  auto endLine = [&](const std::pair<uint32_t, uint32_t>& c) {
    return LineOf(c.second > c.first ? c.second - 1 : c.first);
  };
  size_t i = 0;
  // Comments that begin on the previous token's line (and those joined to them on the line where
  // they end) trail that token.
  if (!run.empty() && LineOf(run[0].first) == prev_line) {
    int end = prev_line;
    while (i < run.size() && LineOf(run[i].first) <= end) end = endLine(run[i++]);
  }
  // Then groups of comments separated by no blank line; only the last can be a doc comment.
  std::optional<uint32_t> group_start;
  int end = -1;
  while (i < run.size()) {
    group_start = run[i].first;
    end = LineOf(run[i].first);
    while (i < run.size() && LineOf(run[i].first) <= end + 1) end = endLine(run[i++]);
  }
  if (group_start && end + 1 == LineOf(start)) return group_start;
  return std::nullopt;
}

}  // namespace kestovan::goparse
