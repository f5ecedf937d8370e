// Syntax tree of a shell command text in the Bash dialect, and the parser that builds it.
//
// The parser covers what command lines and small scripts use: lists joined by ";", "&", "&&",
// "||" and newlines; pipelines ("|", "|&") and "!" negation; subshells, groups, if, while, until,
// for (also the arithmetic form), select, case, function definitions, "((...))", "[[...]]",
// "time", "coproc", the declaration builtins (declare, local, export, readonly, typeset, nameref)
// and "let"; simple commands with leading assignments (also "+=", indexed names and array
// values); words with single quotes, double quotes, backslash escapes, "$'...'" and "$\"...\"",
// parameter expansions, command substitutions ("$(...)" and backquotes), arithmetic expansions,
// process substitutions and extended globs; every redirection operator including here documents
// and here strings. Nothing is ever expanded or run.
//
// Arithmetic contents ("$((...))", "((...))", array indexes, the arithmetic for header) are kept
// as a Word of literal and expansion parts rather than an expression tree, and the text after an
// operator of a parameter expansion is one Word: enough to find every nested expansion.
//
// Nodes live in an arena owned by the File; pointers into a tree stay valid as long as its File.
// Positions are byte offsets into the parsed text (`end` is one past the last byte).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::shellparse {

using Pos = uint32_t;
inline constexpr Pos kNoPos = UINT32_MAX;

enum class NodeKind : uint8_t {
  kStmt,
  kRedirect,
  kAssign,
  kArrayExpr,
  kArrayElem,
  kWord,
  kCaseItem,
  // Word parts.
  kLit,
  kSglQuoted,
  kDblQuoted,
  kParamExp,
  kCmdSubst,
  kArithmExp,
  kProcSubst,
  kExtGlob,
  kBraceExp,
  // Commands.
  kCallExpr,
  kBinaryCmd,
  kSubshell,
  kBlock,
  kIfClause,
  kWhileClause,
  kForClause,
  kCaseClause,
  kFuncDecl,
  kArithmCmd,
  kTestClause,
  kDeclClause,
  kLetClause,
  kTimeClause,
  kCoprocClause,
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  // The node as T when it is one, else nullptr: `if (auto* call = n->As<CallExpr>())`.
  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

  const NodeKind kind;
  Pos pos = kNoPos;
  Pos end = kNoPos;
};

struct Stmt;
struct Word;
struct Lit;

// ---- Words -------------------------------------------------------------------------------------

// A shell word: a sequence of parts written without blanks between them.
struct Word : Node {
  static constexpr NodeKind kKind = NodeKind::kWord;
  Word() : Node(kKind) {}
  std::vector<const Node*> parts;  // Lit, SglQuoted, DblQuoted, ParamExp, CmdSubst, ...
};

// Literal text as written, backslash escapes included ("c\ d" keeps its backslash).
struct Lit : Node {
  static constexpr NodeKind kKind = NodeKind::kLit;
  Lit() : Node(kKind) {}
  std::string value;
};

// '...' or, with `dollar`, $'...'; `value` is the text between the quotes as written.
struct SglQuoted : Node {
  static constexpr NodeKind kKind = NodeKind::kSglQuoted;
  SglQuoted() : Node(kKind) {}
  bool dollar = false;
  std::string value;
};

// "..." or, with `dollar`, $"...". Its literal parts keep their backslashes.
struct DblQuoted : Node {
  static constexpr NodeKind kKind = NodeKind::kDblQuoted;
  DblQuoted() : Node(kKind) {}
  bool dollar = false;
  std::vector<const Node*> parts;  // Lit, ParamExp, CmdSubst, ArithmExp
};

// $name, $1, $@ ... (`short_form`) or ${...}. `op` is the operator after the name (":-", "#",
// "//", ":" for a slice, ...); `exp` is everything after it up to the closing brace.
struct ParamExp : Node {
  static constexpr NodeKind kKind = NodeKind::kParamExp;
  ParamExp() : Node(kKind) {}
  bool short_form = false;
  bool length = false;    // ${#name}
  bool indirect = false;  // ${!name}
  std::string param;
  const Word* index = nullptr;  // ${name[index]}
  std::string op;
  const Word* exp = nullptr;
};

// $(...) or `...`.
struct CmdSubst : Node {
  static constexpr NodeKind kKind = NodeKind::kCmdSubst;
  CmdSubst() : Node(kKind) {}
  bool backquotes = false;
  std::vector<const Stmt*> stmts;
};

// $((...)) or the old $[...].
struct ArithmExp : Node {
  static constexpr NodeKind kKind = NodeKind::kArithmExp;
  ArithmExp() : Node(kKind) {}
  const Word* expr = nullptr;
};

// <(...) or, with `output`, >(...).
struct ProcSubst : Node {
  static constexpr NodeKind kKind = NodeKind::kProcSubst;
  ProcSubst() : Node(kKind) {}
  bool output = false;
  std::vector<const Stmt*> stmts;
};

// @(...), *(...), +(...), ?(...) or !(...); `pattern` is the text between the parentheses.
struct ExtGlob : Node {
  static constexpr NodeKind kKind = NodeKind::kExtGlob;
  ExtGlob() : Node(kKind) {}
  char op = '@';
  std::string pattern;
};

// {a,b} or {x..y[..step]}: never made by the parser, only by SplitBraces.
struct BraceExp : Node {
  static constexpr NodeKind kKind = NodeKind::kBraceExp;
  BraceExp() : Node(kKind) {}
  bool sequence = false;
  std::vector<const Word*> elems;
};

// ---- Statements and commands -----------------------------------------------------------------

enum class RedirOp : uint8_t {
  kRdrIn,     // <
  kRdrOut,    // >
  kAppOut,    // >>
  kClbOut,    // >|
  kRdrInOut,  // <>
  kDplIn,     // <&
  kDplOut,    // >&
  kRdrAll,    // &>
  kAppAll,    // &>>
  kHdoc,      // <<
  kDashHdoc,  // <<-
  kWordHdoc,  // <<<
};
std::string_view RedirOpText(RedirOp op);

struct Redirect : Node {
  static constexpr NodeKind kKind = NodeKind::kRedirect;
  Redirect() : Node(kKind) {}
  RedirOp op = RedirOp::kRdrOut;
  Pos op_pos = kNoPos;
  const Lit* n = nullptr;      // the file-descriptor number written before the operator
  const Word* word = nullptr;  // the target (the delimiter of a here document)
  const Word* hdoc = nullptr;  // the body of a here document (its range lies after the line)
};

// NAME=value, NAME+=value, NAME[index]=value, NAME=(...). In a declaration builtin an argument
// that is not an assignment is `naked`, with the word in `value`.
struct Assign : Node {
  static constexpr NodeKind kKind = NodeKind::kAssign;
  Assign() : Node(kKind) {}
  bool append = false;
  bool naked = false;
  const Lit* name = nullptr;
  const Word* index = nullptr;
  const Word* value = nullptr;  // nullptr for "NAME=" and for array values
  const struct ArrayExpr* array = nullptr;
};

struct ArrayElem : Node {
  static constexpr NodeKind kKind = NodeKind::kArrayElem;
  ArrayElem() : Node(kKind) {}
  const Word* index = nullptr;  // [index]=value
  const Word* value = nullptr;
};

struct ArrayExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kArrayExpr;
  ArrayExpr() : Node(kKind) {}
  std::vector<const ArrayElem*> elems;
};

// One statement: a command with its redirections and how it ends. `end` includes the
// terminating ";" or "&" when there is one; `semicolon` is its position.
struct Stmt : Node {
  static constexpr NodeKind kKind = NodeKind::kStmt;
  Stmt() : Node(kKind) {}
  const Node* cmd = nullptr;  // nullptr for a statement of redirections only
  std::vector<const Redirect*> redirs;
  bool negated = false;
  bool background = false;
  Pos semicolon = kNoPos;
};

// A simple command: leading assignments and the program words.
struct CallExpr : Node {
  static constexpr NodeKind kKind = NodeKind::kCallExpr;
  CallExpr() : Node(kKind) {}
  std::vector<const Assign*> assigns;
  std::vector<const Word*> args;
};

enum class BinCmdOp : uint8_t { kAndStmt, kOrStmt, kPipe, kPipeAll };
std::string_view BinCmdOpText(BinCmdOp op);  // "&&", "||", "|", "|&"

// "x && y", "x || y", "x | y", "x |& y". Lists are left-associative and pipelines bind tighter:
// "a && b | c || d" is ((a && (b | c)) || d).
struct BinaryCmd : Node {
  static constexpr NodeKind kKind = NodeKind::kBinaryCmd;
  BinaryCmd() : Node(kKind) {}
  BinCmdOp op = BinCmdOp::kAndStmt;
  Pos op_pos = kNoPos;
  const Stmt* x = nullptr;
  const Stmt* y = nullptr;
};

struct Subshell : Node {
  static constexpr NodeKind kKind = NodeKind::kSubshell;
  Subshell() : Node(kKind) {}
  std::vector<const Stmt*> stmts;
};

struct Block : Node {
  static constexpr NodeKind kKind = NodeKind::kBlock;
  Block() : Node(kKind) {}
  std::vector<const Stmt*> stmts;
};

// if/elif/else: an "elif" is a nested IfClause in `else_`; a plain "else" is one with an empty
// `cond`.
struct IfClause : Node {
  static constexpr NodeKind kKind = NodeKind::kIfClause;
  IfClause() : Node(kKind) {}
  std::vector<const Stmt*> cond;
  std::vector<const Stmt*> then_;
  const IfClause* else_ = nullptr;
};

struct WhileClause : Node {
  static constexpr NodeKind kKind = NodeKind::kWhileClause;
  WhileClause() : Node(kKind) {}
  bool until = false;
  std::vector<const Stmt*> cond;
  std::vector<const Stmt*> do_;
};

// for NAME [in WORDS]; do ...; done, select ..., or for ((...)); do ...; done (`arith` holds
// the text between the double parentheses).
struct ForClause : Node {
  static constexpr NodeKind kKind = NodeKind::kForClause;
  ForClause() : Node(kKind) {}
  bool select = false;
  const Lit* name = nullptr;
  bool in_list = false;
  std::vector<const Word*> items;
  const Word* arith = nullptr;
  std::vector<const Stmt*> do_;
};

struct CaseItem : Node {
  static constexpr NodeKind kKind = NodeKind::kCaseItem;
  CaseItem() : Node(kKind) {}
  std::vector<const Word*> patterns;
  std::vector<const Stmt*> stmts;
  std::string op;  // ";;", ";&", ";;&" or empty before "esac"
};

struct CaseClause : Node {
  static constexpr NodeKind kKind = NodeKind::kCaseClause;
  CaseClause() : Node(kKind) {}
  const Word* word = nullptr;
  std::vector<const CaseItem*> items;
};

struct FuncDecl : Node {
  static constexpr NodeKind kKind = NodeKind::kFuncDecl;
  FuncDecl() : Node(kKind) {}
  bool reserved_word = false;  // written with "function"
  const Lit* name = nullptr;
  const Stmt* body = nullptr;
};

// ((...))
struct ArithmCmd : Node {
  static constexpr NodeKind kKind = NodeKind::kArithmCmd;
  ArithmCmd() : Node(kKind) {}
  const Word* expr = nullptr;
};

// [[ ... ]]: the words between the brackets, operators ("&&", "(", "<", ...) included.
struct TestClause : Node {
  static constexpr NodeKind kKind = NodeKind::kTestClause;
  TestClause() : Node(kKind) {}
  std::vector<const Word*> words;
};

// declare, local, export, readonly, typeset or nameref with its arguments.
struct DeclClause : Node {
  static constexpr NodeKind kKind = NodeKind::kDeclClause;
  DeclClause() : Node(kKind) {}
  std::string variant;
  std::vector<const Assign*> args;
};

struct LetClause : Node {
  static constexpr NodeKind kKind = NodeKind::kLetClause;
  LetClause() : Node(kKind) {}
  std::vector<const Word*> exprs;
};

struct TimeClause : Node {
  static constexpr NodeKind kKind = NodeKind::kTimeClause;
  TimeClause() : Node(kKind) {}
  bool posix_format = false;   // time -p
  const Stmt* stmt = nullptr;  // nullptr for a bare "time"
};

struct CoprocClause : Node {
  static constexpr NodeKind kKind = NodeKind::kCoprocClause;
  CoprocClause() : Node(kKind) {}
  const Lit* name = nullptr;
  const Stmt* stmt = nullptr;
};

// ---- Trees -----------------------------------------------------------------------------------

// Owns the nodes of one or more trees.
class Arena {
 public:
  template <class T>
  T* New() {
    auto node = std::make_unique<T>();
    T* raw = node.get();
    nodes_.push_back(std::move(node));
    return raw;
  }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// A parsed text: its top-level statements.
struct File {
  std::string text;
  std::vector<const Stmt*> stmts;
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
};

// A syntax error. Message(): "line:column: text" (1-based; the column counts bytes).
class ParseError : public base::ErrorObject {
 public:
  ParseError(int line, int column, Pos offset, std::string text)
      : line(line), column(column), offset(offset), text(std::move(text)) {}
  std::string Message() const override;

  int line;
  int column;
  Pos offset;
  std::string text;
};

// Parses a whole command text in the Bash dialect. Errors are ParseErrors. Nesting deeper than
// a fixed bound and trees deeper than a fixed bound (such as thousands of commands joined by
// "&&") are refused, so recursive walks over a tree are safe.
base::Result<File> ParseBash(std::string_view text);

// Visits node and everything below it, depth first in source order; when visit returns false
// the node's children are skipped. Null nodes are ignored.
void Walk(const Node* node, const std::function<bool(const Node&)>& visit);
void Walk(const File& file, const std::function<bool(const Node&)>& visit);

// The text of [node->pos, node->end) in text, or empty when the range does not fit.
std::string_view SourceText(std::string_view text, const Node* node);

// Brace expansion of a word: returns a word in which each "{a,b}" or "{x..y}" group that Bash
// would expand (by Bash's own rules for unquoted, unescaped braces: see braces.cpp) has become a
// BraceExp part, or `word` itself when it holds none. A group whose commas are all quoted or
// nested is a BraceExp of one element (Bash drops its braces). New nodes are made in arena; parts
// that are not split are shared with `word`.
const Word* SplitBraces(const Word* word, Arena& arena);

// The words Bash's brace expansion makes of `word`, in Bash's order: `word` itself when it holds
// no brace expansion, else new words in arena (their parts shared with `word` or new literals),
// without the unquoted empty words Bash drops ("x{,}" gives "x" twice; "{a,}" gives "a" alone).
// std::nullopt when there would be more than max_words words, when expansions nest deeper than a
// fixed bound, or when a sequence is one Bash would treat in a way not copied here (terms beyond
// a billion, letters from "Z" to "a").
std::optional<std::vector<const Word*>> ExpandBraces(const Word* word, Arena& arena,
                                                     size_t max_words);

}  // namespace kestovan::shellparse
