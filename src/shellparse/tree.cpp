// The syntax tree's traversal (children of each node kind in source order, depth check, walks)
// and the texts of its operators.
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "shellparse/syntax.h"
#include "shellparse/tree_internal.h"

namespace kestovan::shellparse {

namespace {

// Depth counts nodes, not nesting as typed, and a top-level statement is depth 1. In a chain of
// "&&" each further command adds two levels, a BinaryCmd and its left Stmt, so n one-word commands
// reach 2n + 2 with the CallExpr, Word and Lit of the first one: 999 commands give 2000 and pass,
// 1000 give 2002 and do not.
constexpr size_t kMaxTreeDepth = 2000;

// ---- Children of each node kind, in source order ----

template <class T>
void AddAll(std::vector<const Node*>& out, const std::vector<const T*>& nodes) {
  out.insert(out.end(), nodes.begin(), nodes.end());
}

}  // namespace

// Appends to out without clearing it, and passes optional children on as null pointers, so callers
// clear the buffer and skip nulls. Both TooDeep and Walk see the tree only through this switch: a
// node kind or pointer field left out here escapes the depth bound and every walk. The casts rely
// on kind, which each node's constructor fixes.
void Children(const Node& n, std::vector<const Node*>& out) {
  switch (n.kind) {
    case NodeKind::kStmt: {
      auto& s = static_cast<const Stmt&>(n);
      out.push_back(s.cmd);
      AddAll(out, s.redirs);
      break;
    }
    case NodeKind::kRedirect: {
      auto& r = static_cast<const Redirect&>(n);
      // The here document body is a Word like the target, so expansions held in it are visited
      // too.
      out.insert(out.end(), {r.n, r.word, r.hdoc});
      break;
    }
    case NodeKind::kAssign: {
      auto& a = static_cast<const Assign&>(n);
      out.insert(out.end(), {a.name, a.index, a.value, a.array});
      break;
    }
    case NodeKind::kArrayExpr:
      AddAll(out, static_cast<const ArrayExpr&>(n).elems);
      break;
    case NodeKind::kArrayElem: {
      auto& e = static_cast<const ArrayElem&>(n);
      out.insert(out.end(), {e.index, e.value});
      break;
    }
    case NodeKind::kWord:
      AddAll(out, static_cast<const Word&>(n).parts);
      break;
    case NodeKind::kCaseItem: {
      auto& c = static_cast<const CaseItem&>(n);
      AddAll(out, c.patterns);
      AddAll(out, c.stmts);
      break;
    }
    // Leaves: their content is plain text. For an ExtGlob this means that whatever its pattern
    // contains is not visited as nodes; a visitor has to read the string itself.
    case NodeKind::kLit:
    case NodeKind::kSglQuoted:
    case NodeKind::kExtGlob:
      break;
    case NodeKind::kDblQuoted:
      AddAll(out, static_cast<const DblQuoted&>(n).parts);
      break;
    case NodeKind::kParamExp: {
      auto& p = static_cast<const ParamExp&>(n);
      // Only the index and the operand are nodes; the name and the operator are strings. For
      // "${a[i]:-$b}" the two children are the words "i" and "$b".
      out.insert(out.end(), {p.index, p.exp});
      break;
    }
    case NodeKind::kCmdSubst:
      AddAll(out, static_cast<const CmdSubst&>(n).stmts);
      break;
    case NodeKind::kArithmExp:
      out.push_back(static_cast<const ArithmExp&>(n).expr);
      break;
    case NodeKind::kProcSubst:
      AddAll(out, static_cast<const ProcSubst&>(n).stmts);
      break;
    case NodeKind::kBraceExp:
      AddAll(out, static_cast<const BraceExp&>(n).elems);
      break;
    case NodeKind::kCallExpr: {
      auto& c = static_cast<const CallExpr&>(n);
      AddAll(out, c.assigns);
      AddAll(out, c.args);
      break;
    }
    case NodeKind::kBinaryCmd: {
      auto& b = static_cast<const BinaryCmd&>(n);
      out.insert(out.end(), {b.x, b.y});
      break;
    }
    case NodeKind::kSubshell:
      AddAll(out, static_cast<const Subshell&>(n).stmts);
      break;
    case NodeKind::kBlock:
      AddAll(out, static_cast<const Block&>(n).stmts);
      break;
    case NodeKind::kIfClause: {
      auto& c = static_cast<const IfClause&>(n);
      AddAll(out, c.cond);
      AddAll(out, c.then_);
      // An "elif" hangs directly below the previous clause, so each one in a chain adds a level of
      // depth.
      out.push_back(c.else_);
      break;
    }
    case NodeKind::kWhileClause: {
      auto& w = static_cast<const WhileClause&>(n);
      AddAll(out, w.cond);
      AddAll(out, w.do_);
      break;
    }
    case NodeKind::kForClause: {
      auto& f = static_cast<const ForClause&>(n);
      out.insert(out.end(), {f.name, f.arith});
      AddAll(out, f.items);
      AddAll(out, f.do_);
      break;
    }
    case NodeKind::kCaseClause: {
      auto& c = static_cast<const CaseClause&>(n);
      out.push_back(c.word);
      AddAll(out, c.items);
      break;
    }
    case NodeKind::kFuncDecl: {
      auto& f = static_cast<const FuncDecl&>(n);
      out.insert(out.end(), {f.name, f.body});
      break;
    }
    case NodeKind::kArithmCmd:
      out.push_back(static_cast<const ArithmCmd&>(n).expr);
      break;
    case NodeKind::kTestClause:
      AddAll(out, static_cast<const TestClause&>(n).words);
      break;
    case NodeKind::kDeclClause:
      AddAll(out, static_cast<const DeclClause&>(n).args);
      break;
    case NodeKind::kLetClause:
      AddAll(out, static_cast<const LetClause&>(n).exprs);
      break;
    case NodeKind::kTimeClause:
      out.push_back(static_cast<const TimeClause&>(n).stmt);
      break;
    case NodeKind::kCoprocClause: {
      auto& c = static_cast<const CoprocClause&>(n);
      out.insert(out.end(), {c.name, c.stmt});
      break;
    }
  }
}

// The deepest node below the roots (iteratively), or kNoPos when within the bound.
Pos TooDeep(const std::vector<const Stmt*>& roots) {
  std::vector<std::pair<const Node*, size_t>> stack;
  // Roots are pushed unchecked, unlike children below, so they must not be null.
  for (const Stmt* s : roots) stack.emplace_back(s, 1);
  std::vector<const Node*> kids;
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    // Tested before the children are gathered, so the search ends at the first node found at depth
    // 2001. Later siblings are popped first, so with several such nodes this need not be the
    // leftmost one.
    if (depth > kMaxTreeDepth) return n->pos;
    kids.clear();
    Children(*n, kids);
    for (const Node* k : kids) {
      if (k) stack.emplace_back(k, depth + 1);
    }
  }
  return kNoPos;
}

std::string_view RedirOpText(RedirOp op) {
  switch (op) {
    case RedirOp::kRdrIn:
      return "<";
    case RedirOp::kRdrOut:
      return ">";
    case RedirOp::kAppOut:
      return ">>";
    case RedirOp::kClbOut:
      return ">|";
    case RedirOp::kRdrInOut:
      return "<>";
    case RedirOp::kDplIn:
      return "<&";
    case RedirOp::kDplOut:
      return ">&";
    case RedirOp::kRdrAll:
      return "&>";
    case RedirOp::kAppAll:
      return "&>>";
    case RedirOp::kHdoc:
      return "<<";
    case RedirOp::kDashHdoc:
      return "<<-";
    case RedirOp::kWordHdoc:
      return "<<<";
  }
  // Reached only for a value outside the enumerators; without a default label, compilers can warn
  // when a new operator has no case.
  return "";
}

std::string_view BinCmdOpText(BinCmdOp op) {
  switch (op) {
    case BinCmdOp::kAndStmt:
      return "&&";
    case BinCmdOp::kOrStmt:
      return "||";
    case BinCmdOp::kPipe:
      return "|";
    case BinCmdOp::kPipeAll:
      return "|&";
  }
  return "";
}

void Walk(const Node* node, const std::function<bool(const Node&)>& visit) {
  if (!node) return;
  // An explicit stack keeps the walk's own call depth constant however deep the tree is.
  std::vector<const Node*> stack{node};
  std::vector<const Node*> kids;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Skips only this node's subtree; its siblings are already on the stack and are still visited.
    if (!visit(*n)) continue;
    kids.clear();
    Children(*n, kids);
    // Pushed in reverse so that the first child is popped first: for "x && y" y goes in below x,
    // and all of x is visited before y.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (*it) stack.push_back(*it);
    }
  }
}

void Walk(const File& file, const std::function<bool(const Node&)>& visit) {
  // A false from visit for one statement does not stop the walk over the following ones.
  for (const Stmt* s : file.stmts) Walk(s, visit);
}

std::string_view SourceText(std::string_view text, const Node* node) {
  // Together the checks give pos <= end <= text.size(), so substr cannot throw and the unsigned
  // length cannot wrap. With a 5-byte text, [2, 5) gives 3 bytes and [2, 6) gives an empty view.
  // The result points into text, which has to outlive it.
  if (!node || node->pos == kNoPos || node->end == kNoPos || node->pos > node->end ||
      node->end > text.size()) {
    return {};
  }
  return text.substr(node->pos, node->end - node->pos);
}

}  // namespace kestovan::shellparse
