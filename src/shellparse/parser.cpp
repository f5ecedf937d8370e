// Recursive-descent parser for the Bash dialect. The lexer works on demand at the cursor, since
// what a character means depends on where the parser is (a "}" ends a parameter expansion but
// not a word, "((" may open arithmetic or two subshells, a newline releases pending here
// documents).
//
// Guarantees against hostile input: nesting is bounded (kMaxNesting), so recursion is bounded;
// the finished tree's depth is bounded (kMaxTreeDepth), so callers may recurse over it; every
// look-ahead scan is linear in what it scans, and no construct is parsed twice except the name
// word after "coproc".
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "shellparse/lex.h"
#include "shellparse/syntax.h"
#include "shellparse/tree_internal.h"

namespace kestovan::shellparse {

namespace {

// The limit is on depth_, which Nest raises and lowers: 200 open constructs pass and the 201st
// fails. Sub-parsers start from the depth of their parent, so backquotes inside backquotes share
// one budget.
constexpr int kMaxNesting = 200;
using namespace lex;

// Thrown inside the parser only; ParseBash turns it into a ParseError.
struct SyntaxError {
  // An offset in the original text, because Fail has already passed it through P; ParseBash can
  // turn it into a line and column without knowing which parser threw.
  Pos pos;
  std::string msg;
};

// A here document whose operator has been parsed but whose body lies after a coming newline.
// ParseRedirect queues it, and ReadHeredocs later finds the body and stores it through redir.
struct PendingHeredoc {
  Redirect* redir;
  std::string delim;
  bool quoted;
  bool dash;
};

// One instance handles one text with one cursor, i_. A parse method starts with the cursor on its
// construct and leaves it just past the end; lists and raw parts stop on the closing token, which
// the caller consumes. Syntax errors are thrown, so no method has to restore state on failure.
class Parser {
 public:
  // src is the text to parse; map, when given, maps each offset of src (and src.size()) to an
  // offset of the original text (for backquoted and tab-stripped sub-texts).
  Parser(std::string_view src, std::string_view orig, Arena& arena, const std::vector<Pos>* map,
         int depth)
      : src_(src), orig_(orig), arena_(arena), map_(map), depth_(depth) {}

  // No stop flags are passed, so a stray ")" or ";;" is reported as unexpected instead of ending
  // the list.
  std::vector<const Stmt*> ParseProgram() {
    std::vector<const Stmt*> stmts = ParseStmtList(0);
    if (!AtEnd()) FailUnexpected();
    // A last line without a newline, such as "cat <<E" at the end of the text, still has its here
    // document pending; this call gives it an empty body.
    ReadHeredocs();
    return stmts;
  }

  // The whole text as the body of an unquoted here document.
  const Word* ParseHeredocText() {
    // ParseWord returns nullptr just for empty normal and regex words, so an empty body still
    // gives a Word here, one without parts.
    Word* w = ParseWord(Mode::kHeredoc);
    return w;
  }

 private:
  // ---- Cursor and positions ----

  bool AtEnd() const { return i_ >= src_.size(); }
  // Returning '\0' past the end lets the look-ahead code test characters without bounds checks. It
  // is unambiguous because ParseBash refuses text that contains NUL bytes.
  char At(size_t k) const { return k < src_.size() ? src_[k] : '\0'; }
  char C(size_t off = 0) const { return At(i_ + off); }
  // The map needs src.size() + 1 entries, since the end position of the last node asks for
  // P(src.size()).
  Pos P(size_t k) const { return map_ ? (*map_)[k] : static_cast<Pos>(k); }

  template <class T>
  T* New(size_t at) {
    // Only pos is filled in here; the caller must set end once it knows where the node stops.
    T* n = arena_.New<T>();
    n->pos = P(at);
    return n;
  }

  [[noreturn]] void Fail(size_t at, std::string msg) const {
    throw SyntaxError{P(at), std::move(msg)};
  }

  // The token at the cursor, for "unexpected ..." messages.
  std::string TokenText() const {
    if (AtEnd()) return "end of input";
    if (C() == '\n') return "newline";
    // The first match wins, so a longer operator must stand before its own prefix: with "&>" ahead
    // of "&>>", the message for "&>>" would name the wrong token.
    static constexpr std::string_view kOps[] = {";;&", ";;",  ";&", "&&", "||", "|&", "&>>", "&>",
                                                "<<<", "<<-", "<<", ">>", "<>", "<&", ">&",  ">|",
                                                ";",   "&",   "|",  "(",  ")",  "<",  ">"};
    std::string_view rest = src_.substr(i_);
    for (std::string_view op : kOps) {
      if (rest.starts_with(op)) return base::Quote(op);
    }
    // A word is cut after 40 characters to keep the message short. At least one character is
    // shown, even when the cursor is on a metacharacter that the table lacks.
    size_t k = i_;
    while (k < src_.size() && !IsMeta(src_[k]) && k - i_ < 40) ++k;
    return base::Quote(src_.substr(i_, std::max<size_t>(k - i_, 1)));
  }

  [[noreturn]] void FailUnexpected() const { Fail(i_, "unexpected " + TokenText()); }

  // Scope guard for one level of nesting. A method that can reach itself again through other
  // methods needs one on that path, or the recursion would have no bound.
  struct Nest {
    Nest(Parser& p, size_t at) : p_(p) {
      // When this throws, the destructor does not run and the count stays one too high. That is
      // harmless because the SyntaxError abandons the whole parse.
      if (++p_.depth_ > kMaxNesting) p_.Fail(at, "nesting is too deep");
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& p_;
  };

  // ---- Blanks, comments, newlines ----

  void SkipBlanks() {
    // Stops at a newline without consuming it, because a newline ends commands and must go through
    // SkipNewlines. A "#" opens a comment here since this runs between tokens; in "a#b" the word
    // parser has already taken the "#".
    for (;;) {
      char c = C();
      if (AtEnd()) return;
      if (IsBlank(c)) {
        ++i_;
      } else if (c == '\\' && C(1) == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (!AtEnd() && C() != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // Skips blanks, comments and newline tokens; each newline releases pending here documents.
  void SkipNewlines() {
    for (;;) {
      SkipBlanks();
      if (AtEnd() || C() != '\n') return;
      // The cursor has to be past the newline before ReadHeredocs runs, as bodies are read from
      // the start of a line.
      ++i_;
      ReadHeredocs();
    }
  }

  // Whether a word ends before offset k ("<(" and ">(" continue a word).
  bool WordEndsAt(size_t k) const {
    // Bash drops a line continuation before it reads words: "{\<newline>|" is "{|".
    while (At(k) == '\\' && At(k + 1) == '\n') k += 2;
    return IsMeta(At(k)) && !((At(k) == '<' || At(k) == '>') && At(k + 1) == '(');
  }

  // A reserved word at the cursor: one of the words below followed by a delimiter.
  std::string_view PeekReserved() const {
    // Order does not matter in this table: for "done" the entry "do" matches as a prefix, but
    // WordEndsAt then sees "n" and rejects it. The returned view refers to the table, not to src_,
    // so it stays valid when the cursor moves.
    static constexpr std::string_view kWords[] = {
        "if",   "then",  "elif",  "else", "fi",     "do",       "done", "case",
        "esac", "while", "until", "for",  "select", "function", "time", "coproc",
        "{",    "}",     "!",     "[[",   "]]",     "in"};
    std::string_view rest = src_.substr(std::min(i_, src_.size()));
    for (std::string_view w : kWords) {
      if (rest.starts_with(w) && WordEndsAt(i_ + w.size())) return w;
    }
    return {};
  }

  bool AtWord(std::string_view w) const {
    // substr throws when its start lies beyond the size, hence the clamp.
    return src_.substr(std::min(i_, src_.size())).starts_with(w) && WordEndsAt(i_ + w.size());
  }

  void ExpectReserved(std::string_view w, size_t construct, std::string_view opener) {
    // Skipping newlines lets the closing word stand on a later line, and also reads here documents
    // opened on the line before.
    SkipNewlines();
    if (!AtWord(w)) {
      if (AtEnd()) {
        // At the end of input the useful place to point at is the opener, which may be far above;
        // otherwise the error below points at the token found instead.
        Fail(construct, fmt::format("{} is missing its {}", base::Quote(opener), base::Quote(w)));
      }
      Fail(i_, fmt::format("expected {} but found {}", base::Quote(w), TokenText()));
    }
    i_ += w.size();
  }

  void RequireCommands(const std::vector<const Stmt*>& list, std::string_view after) {
    // Must run before the closing word is consumed, so that the message can name it: "{ }" reports
    // that "{" must be followed by a command, found "}".
    if (list.empty()) {
      Fail(i_, fmt::format("{} must be followed by a command, found {}", base::Quote(after),
                           TokenText()));
    }
  }

  // ---- Lists and statements ----

  std::vector<const Stmt*> ParseStmtList(unsigned stops) {
    // stops is a set of kStop flags naming the tokens that end this list. On return the cursor is
    // on such a token, not past it, or at the end of the text, and the caller must check which. An
    // empty list is returned as such; callers that need a command use RequireCommands.
    Nest nest(*this, i_);
    std::vector<const Stmt*> list;
    for (;;) {
      SkipNewlines();
      if (AtEnd()) break;
      char c = C();
      if ((stops & kStopParen) && c == ')') break;
      // Testing two characters also covers ";;&", which begins with ";;".
      if ((stops & kStopCaseItem) && c == ';' && (C(1) == ';' || C(1) == '&')) break;
      std::string_view rw = PeekReserved();
      // Stop words count only where a statement could begin, so the "done" in "echo done" is an
      // ordinary argument.
      if (!rw.empty() && IsStopWord(rw, stops)) break;

      Stmt* s = ParseAndOr();
      list.push_back(s);
      SkipBlanks();
      c = C();
      // A single ";" separates statements, while ";;" and ";&" must stay at the cursor for
      // ParseCase.
      if (c == ';' && C(1) != ';' && C(1) != '&') {
        s->semicolon = P(i_);
        ++i_;
        // The statement's range takes in its terminator: for "a;" at offset 0, semicolon is 1 and
        // end is 2.
        s->end = P(i_);
        continue;
      }
      if (c == '&' && C(1) != '&' && C(1) != '>') {
        s->background = true;
        s->semicolon = P(i_);
        ++i_;
        s->end = P(i_);
        continue;
      }
      // In this and the next cases the token stays where it is; the top of the loop skips the
      // newline or stops at the terminator.
      if (AtEnd() || c == '\n') continue;
      if ((stops & kStopParen) && c == ')') continue;
      if ((stops & kStopCaseItem) && c == ';') continue;
      // A stop word can directly follow a compound command with no separator, as "then" does in
      // "if (a) then b; fi". After a simple command it would already have been taken as an
      // argument.
      rw = PeekReserved();
      if (!rw.empty() && IsStopWord(rw, stops)) continue;
      FailUnexpected();
    }
    return list;
  }

  // Wraps both sides in a new statement. Negation and redirections stay on the operand statements
  // they were written with, and the new range runs from the start of x to the end of y.
  Stmt* Join(BinCmdOp op, size_t op_at, Stmt* x, Stmt* y) {
    auto* b = arena_.New<BinaryCmd>();
    b->op = op;
    b->op_pos = P(op_at);
    b->x = x;
    b->y = y;
    b->pos = x->pos;
    b->end = y->end;
    auto* s = arena_.New<Stmt>();
    s->cmd = b;
    s->pos = x->pos;
    s->end = y->end;
    return s;
  }

  // "&&" and "||" have equal precedence and group to the left: "a && b || c" becomes (a && b) ||
  // c. The loop makes long chains cheap on the stack, though the resulting tree leans deep to the
  // left.
  Stmt* ParseAndOr() {
    Stmt* left = ParsePipeline();
    for (;;) {
      SkipBlanks();
      char c = C();
      if (!((c == '&' && C(1) == '&') || (c == '|' && C(1) == '|'))) return left;
      size_t op_at = i_;
      i_ += 2;
      // A newline is allowed after the operator. In "cat <<E &&" the body on the following lines
      // is read here, before the right-hand command is looked for.
      SkipNewlines();
      if (AtEnd())
        Fail(op_at,
             fmt::format("{} must be followed by a command", base::Quote(c == '&' ? "&&" : "||")));
      Stmt* right = ParsePipeline();
      left = Join(c == '&' ? BinCmdOp::kAndStmt : BinCmdOp::kOrStmt, op_at, left, right);
    }
  }

  Stmt* ParsePipeline() {
    SkipBlanks();
    size_t start = i_;
    bool negated = false;
    // "!" may only open a pipeline, and may repeat ("! ! a" gives a's own status back; kept
    // as negated, which every analysis treats as the more guarded case).
    while (PeekReserved() == "!") {
      negated = true;
      // The end is saved before blanks are skipped, so that a lone "!" statement covers just the
      // "!".
      size_t bang_end = ++i_;
      SkipBlanks();
      if (AtCommandEnd()) {
        // A lone "!" negates an empty command, as in Bash.
        auto* s = New<Stmt>(start);
        s->negated = true;
        s->end = P(bang_end);
        return s;
      }
    }
    Stmt* left;
    // "time" covers the whole pipeline that follows it, so ParseTime reads that pipeline itself
    // and the loop for "|" is not entered.
    if (PeekReserved() == "time") {
      left = ParseTime();
    } else {
      left = ParseCommandStmt();
      for (;;) {
        SkipBlanks();
        // "||" is left for ParseAndOr, which binds more loosely.
        if (!(C() == '|' && C(1) != '|')) break;
        size_t op_at = i_;
        bool all = C(1) == '&';
        i_ += all ? 2 : 1;
        SkipNewlines();
        if (AtEnd())
          Fail(op_at,
               fmt::format("{} must be followed by a command", base::Quote(all ? "|&" : "|")));
        Stmt* right = ParseCommandStmt();
        left = Join(all ? BinCmdOp::kPipeAll : BinCmdOp::kPipe, op_at, left, right);
      }
    }
    // The flag goes on the outermost statement, so "! a | b" negates the result of the pipeline
    // and not that of a alone. The start moves back to the first "!".
    if (negated) {
      left->negated = true;
      left->pos = P(start);
    }
    return left;
  }

  bool AtCommandEnd() const {
    if (AtEnd()) return true;
    char c = C();
    // "&>" is excluded because it opens a redirection, which is a command in its own right.
    return c == '\n' || c == ';' || c == ')' || c == '|' || (c == '&' && C(1) != '>');
  }

  Stmt* ParseTime() {
    // "time time time a" recurses through ParsePipeline without passing through a statement list,
    // so it needs its own level.
    Nest nest(*this, i_);
    size_t start = i_;
    auto* t = New<TimeClause>(start);
    i_ += 4;
    size_t end = i_;
    SkipBlanks();
    // "-p" must be a complete word; "-px" is left to become the start of the timed command.
    if (C() == '-' && C(1) == 'p' && IsMeta(C(2))) {
      t->posix_format = true;
      i_ += 2;
      end = i_;
      SkipBlanks();
    }
    // For a bare "time" or "time -p" the node ends after the last word read, not after the blanks
    // behind it.
    t->end = P(end);
    if (!AtCommandEnd()) {
      Stmt* inner = ParsePipeline();
      t->stmt = inner;
      t->end = inner->end;
    }
    auto* s = New<Stmt>(start);
    s->cmd = t;
    s->end = t->end;
    return s;
  }

  // Parses one pipeline element: a compound command with any redirections behind it, or else a
  // simple command. The reserved word at the cursor chooses the method, and a closing word such as
  // "then" or "fi" is an error in this position.
  Stmt* ParseCommandStmt() {
    SkipBlanks();
    size_t start = i_;
    auto* s = New<Stmt>(start);
    std::string_view rw = PeekReserved();
    Node* cmd = nullptr;
    // Past the start of a pipeline (after "|", "coproc") "!" is not a command name but a
    // misplaced reserved word, as Bash reports it; "time" there is a plain command name.
    if (rw == "!") FailUnexpected();
    if (!rw.empty() && rw != "time") {
      if (rw == "{") {
        cmd = ParseBlock();
      } else if (rw == "if") {
        cmd = ParseIf();
      } else if (rw == "while" || rw == "until") {
        cmd = ParseWhile(rw == "until");
      } else if (rw == "for" || rw == "select") {
        cmd = ParseFor(rw == "select");
      } else if (rw == "case") {
        cmd = ParseCase();
      } else if (rw == "[[") {
        cmd = ParseTest();
      } else if (rw == "function") {
        cmd = ParseFunction();
      } else if (rw == "coproc") {
        cmd = ParseCoproc();
      } else {
        Fail(i_, "unexpected " + base::Quote(rw));
      }
    } else if (C() == '(') {
      if (C(1) == '(') {
        // ArithEnd gives the offset of the closing "))" or kNpos. In "((a+1))" the expression is
        // [2, 5) and the node ends at 7. With kNpos, cmd stays null and the text is read as a
        // subshell inside a subshell.
        size_t e = ArithEnd(src_, i_ + 2);
        if (e != kNpos) cmd = ParseArithNode<ArithmCmd>(i_ + 2, e, e + 2);
      }
      if (!cmd) cmd = ParseSubshell();
    }
    if (cmd) {
      s->cmd = cmd;
      s->end = cmd->end;
      // Redirections after a compound command apply to it as a whole and are kept on the
      // statement, whose end grows to include them.
      for (;;) {
        SkipBlanks();
        if (!IsRedirStart()) break;
        ParseRedirect(s);
        s->end = s->redirs.back()->end;
      }
      return s;
    }
    ParseSimple(s);
    return s;
  }

  // ---- Simple commands, assignments, redirections ----

  // The plain word at the cursor when it is made of ordinary characters only.
  std::string_view PeekPlainWord() const {
    // A quote, backslash, "$" or backquote stops the scan at a character that is not a delimiter,
    // and the result is then empty. So a quoted 'local' is parsed as an ordinary call.
    size_t k = i_;
    while (k < src_.size() && !IsMeta(src_[k]) && !std::strchr("'\"\\$`", src_[k])) ++k;
    if (!IsMeta(At(k))) return {};
    return src_.substr(i_, k - i_);
  }

  static bool IsSimpleEnd(char c) {
    // '\0' stands for the end of the text. "(" is missing on purpose, as callers treat it as a
    // function definition or an error, and they test for "&>" before they ask about "&".
    return c == '\0' || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')';
  }

  // Each turn of the loop takes one redirection, assignment or word. The order of the tests
  // matters: "&>" has to be seen as a redirection before "&" ends the command, and assignments are
  // tried before words.
  void ParseSimple(Stmt* s) {
    std::vector<const Assign*> assigns;
    std::vector<const Word*> args;
    // Moves forward after each piece, so the statement ends at its last piece and not after
    // trailing blanks.
    size_t end_at = i_;
    for (;;) {
      SkipBlanks();
      if (IsRedirStart()) {
        ParseRedirect(s);
        end_at = i_;
        continue;
      }
      char c = C();
      if (AtEnd() || IsSimpleEnd(c)) break;
      if (c == '(') {
        // "name (" is a function definition only when the name is the sole thing read so far; "a b
        // (" and "X=1 f (" are errors.
        if (args.size() == 1 && assigns.empty() && s->redirs.empty()) {
          FuncDecl* f = ParseFuncDeclAfterName(args[0], false, args[0]->pos);
          s->cmd = f;
          s->end = f->end;
          return;
        }
        FailUnexpected();
      }
      // Assignments are recognised until the first argument: "A=1 cmd B=2" has one assignment, and
      // "B=2" is an argument.
      if (args.empty()) {
        if (Assign* a = TryAssign()) {
          assigns.push_back(a);
          end_at = i_;
          continue;
        }
        // With an assignment or redirection in front, a declaration builtin becomes a plain call:
        // "X=1 export Y=2" gives a CallExpr with the arguments "export" and "Y=2".
        if (assigns.empty() && s->redirs.empty()) {
          std::string_view w = PeekPlainWord();
          if (w == "declare" || w == "local" || w == "export" || w == "readonly" ||
              w == "typeset" || w == "nameref") {
            ParseDecl(s, w);
            return;
          }
          if (w == "let") {
            ParseLet(s);
            return;
          }
        }
      }
      Word* w = ParseWord(Mode::kNormal);
      if (!w) FailUnexpected();
      args.push_back(w);
      end_at = i_;
    }
    if (args.empty() && assigns.empty()) {
      // A statement made of redirections alone, such as "> f", is valid and leaves cmd unset, so
      // users of the tree must allow for that.
      if (s->redirs.empty()) FailUnexpected();
      s->end = P(end_at);
      return;
    }
    auto* call = arena_.New<CallExpr>();
    // The call spans just its assignments and arguments, whereas the statement's end also covers
    // redirections.
    call->pos = assigns.empty() ? args.front()->pos : assigns.front()->pos;
    call->end = args.empty() ? assigns.back()->end : args.back()->end;
    call->assigns = std::move(assigns);
    call->args = std::move(args);
    s->cmd = call;
    s->end = P(end_at);
  }

  // Words and redirections up to the end of the command, for declaration builtins and let.
  template <class OnWord>
  size_t ParseArgs(Stmt* s, OnWord on_word) {
    // Returns the offset after the last piece read. on_word is called with the cursor on a word
    // and must consume it or throw, otherwise this loop would not advance.
    size_t end_at = i_;
    for (;;) {
      SkipBlanks();
      if (IsRedirStart()) {
        ParseRedirect(s);
        end_at = i_;
        continue;
      }
      if (AtEnd() || IsSimpleEnd(C())) break;
      if (C() == '(') FailUnexpected();
      on_word();
      end_at = i_;
    }
    return end_at;
  }

  void ParseDecl(Stmt* s, std::string_view variant) {
    auto* d = New<DeclClause>(i_);
    d->variant = std::string(variant);
    i_ += variant.size();
    // "export A=1 B" yields a normal assignment for A and a naked one for B, whose value is the
    // word "B". The naked form also carries options such as "-r".
    size_t end_at = ParseArgs(s, [&] {
      if (Assign* a = TryAssign()) {
        d->args.push_back(a);
        return;
      }
      size_t at = i_;
      Word* w = ParseWord(Mode::kNormal);
      if (!w) FailUnexpected();
      auto* a = New<Assign>(at);
      a->naked = true;
      a->value = w;
      a->end = w->end;
      d->args.push_back(a);
    });
    d->end = P(end_at);
    s->cmd = d;
    s->end = P(end_at);
  }

  void ParseLet(Stmt* s) {
    auto* l = New<LetClause>(i_);
    i_ += 3;
    // Each argument is kept as a whole word, not parsed as arithmetic: "let a=1 b=2" gives two
    // expressions.
    size_t end_at = ParseArgs(s, [&] {
      Word* w = ParseWord(Mode::kNormal);
      if (!w) FailUnexpected();
      l->exprs.push_back(w);
    });
    l->end = P(end_at);
    s->cmd = l;
    s->end = P(end_at);
  }

  // NAME=..., NAME+=..., NAME[index]=... at the cursor, with its value; nullptr (cursor
  // unchanged) when the word there is not an assignment.
  Assign* TryAssign() {
    // The scan works on k and allocates nothing until the "=" is found, so giving up leaves no
    // trace. For "a[1]+=2" it finds open 1 and close 3, and the value starts at 6.
    if (!IsNameStart(C())) return nullptr;
    size_t k = i_;
    while (IsNameChar(At(k))) ++k;
    size_t name_end = k;
    size_t open = kNpos, close = kNpos;
    if (At(k) == '[') {
      open = k;
      close = ScanBracket(src_, k);
      if (close == kNpos) return nullptr;
      k = close + 1;
    }
    bool append = false;
    if (At(k) == '+' && At(k + 1) == '=') {
      append = true;
      k += 2;
    } else if (At(k) == '=') {
      k += 1;
    } else {
      return nullptr;
    }
    size_t start = i_;
    auto* a = New<Assign>(start);
    a->append = append;
    a->name = MakeLit(start, name_end);
    if (open != kNpos) {
      Nest nest(*this, open);
      a->index = ParseRange(open + 1, close, Mode::kArith);
    }
    // ParseRange has left the cursor at the "]", so it must be set again before the value is read.
    i_ = k;
    a->end = P(i_);
    if (C() == '(') {
      a->array = ParseArray();
      a->end = a->array->end;
    } else if (!IsMeta(C())) {
      // Reached only when a word follows the "=" directly. In "a= cmd" the blank ends the
      // assignment, value stays unset and "cmd" becomes the command.
      Word* w = ParseWord(Mode::kNormal);
      if (w) {
        a->value = w;
        a->end = w->end;
      }
    }
    return a;
  }

  ArrayExpr* ParseArray() {
    Nest nest(*this, i_);
    size_t start = i_;
    auto* arr = New<ArrayExpr>(start);
    ++i_;
    for (;;) {
      // Elements may be spread over lines and have comments between them.
      SkipNewlines();
      if (AtEnd()) Fail(start, "unterminated array value: missing \")\"");
      if (C() == ')') {
        ++i_;
        break;
      }
      size_t at = i_;
      auto* el = New<ArrayElem>(at);
      if (C() == '[') {
        size_t close = ScanBracket(src_, i_);
        // Without "=" after the bracket, the text is an ordinary element, for example the glob
        // "[ab]*"; the cursor has not moved, so it is read again as a word below.
        if (close != kNpos && At(close + 1) == '=') {
          el->index = ParseRange(i_ + 1, close, Mode::kArith);
          i_ = close + 2;
          el->end = P(i_);
          // "[k]=" followed by a delimiter is an element with an index and no value, which ends
          // after the "=".
          if (!IsMeta(C())) {
            Word* w = ParseWord(Mode::kNormal);
            if (w) el->value = w;
          }
          if (el->value) el->end = el->value->end;
          arr->elems.push_back(el);
          continue;
        }
      }
      Word* w = ParseWord(Mode::kNormal);
      if (!w) FailUnexpected();
      el->value = w;
      el->end = w->end;
      arr->elems.push_back(el);
    }
    arr->end = P(i_);
    return arr;
  }

  // Looks ahead without moving the cursor. "2>f" is a redirection with a descriptor, "2>(x)" is
  // not one because ">(" opens a process substitution, and "&>" counts only without digits in
  // front.
  bool IsRedirStart() const {
    size_t k = i_;
    while (IsDigit(At(k))) ++k;
    char c = At(k);
    if (c == '<' || c == '>') return At(k + 1) != '(';
    return k == i_ && c == '&' && At(k + 1) == '>';
  }

  void ParseRedirect(Stmt* s) {
    size_t start = i_;
    auto* r = New<Redirect>(start);
    if (IsDigit(C())) {
      size_t k = i_;
      while (IsDigit(At(k))) ++k;
      r->n = MakeLit(i_, k);
      i_ = k;
    }
    size_t op_at = i_;
    // Longer operators before their prefixes; IsRedirStart has seen one of them at the cursor.
    static constexpr RedirOp kOps[] = {RedirOp::kAppAll,   RedirOp::kRdrAll, RedirOp::kWordHdoc,
                                       RedirOp::kDashHdoc, RedirOp::kHdoc,   RedirOp::kRdrInOut,
                                       RedirOp::kDplIn,    RedirOp::kRdrIn,  RedirOp::kAppOut,
                                       RedirOp::kClbOut,   RedirOp::kDplOut, RedirOp::kRdrOut};
    std::string_view rest = src_.substr(i_);
    RedirOp op = RedirOp::kRdrOut;
    for (RedirOp o : kOps) {
      if (rest.starts_with(RedirOpText(o))) {
        op = o;
        break;
      }
    }
    r->op = op;
    r->op_pos = P(op_at);
    i_ += RedirOpText(op).size();
    SkipBlanks();
    // After an operator other than a duplication, "2>..." is a redirection of its own rather
    // than the target (Bash reads such digits as a descriptor number).
    bool dup = op == RedirOp::kDplIn || op == RedirOp::kDplOut;
    Word* w = !dup && IsRedirStart() ? nullptr : ParseWord(Mode::kNormal);
    if (!w) {
      Fail(op_at, fmt::format("{} must be followed by a word, found {}",
                              base::Quote(RedirOpText(op)), TokenText()));
    }
    r->word = w;
    r->end = w->end;
    s->redirs.push_back(r);
    // The body cannot be read yet, since the rest of this line is still to be parsed. The next
    // newline that reaches ReadHeredocs collects it.
    if (op == RedirOp::kHdoc || op == RedirOp::kDashHdoc) {
      bool quoted = false;
      std::string delim = HeredocDelimiter(w, quoted);
      pending_.push_back({r, std::move(delim), quoted, op == RedirOp::kDashHdoc});
    }
  }

  // The delimiter of a here document: the word with its quotes removed; any quoting makes the
  // body literal.
  std::string HeredocDelimiter(const Word* w, bool& quoted) const {
    std::string out;
    // Literals hold raw source, so backslashes are removed here. Outside quotes any escaped
    // character loses its backslash: E\OF becomes EOF. Inside double quotes just the listed
    // characters do, so "E\OF" keeps it.
    auto unescape = [&](std::string_view raw, bool dq) {
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size() &&
            (!dq || std::strchr("\"$\\`\n", raw[k + 1]) != nullptr)) {
          quoted = true;
          ++k;
        }
        out += raw[k];
      }
    };
    // Expansions are not carried out in a delimiter; they count as they are spelled, so <<$x ends
    // at a line reading "$x". Node positions refer to the original text, hence orig_ and not src_.
    auto source = [&](const Node* n) {
      if (n->pos < n->end && n->end <= orig_.size()) out += orig_.substr(n->pos, n->end - n->pos);
    };
    for (const Node* part : w->parts) {
      if (auto* lit = part->As<Lit>()) {
        unescape(lit->value, false);
      } else if (auto* sq = part->As<SglQuoted>()) {
        quoted = true;
        out += sq->value;
      } else if (auto* dq = part->As<DblQuoted>()) {
        quoted = true;
        for (const Node* inner : dq->parts) {
          if (auto* l = inner->As<Lit>()) {
            unescape(l->value, true);
          } else {
            source(inner);
          }
        }
      } else {
        source(part);
      }
    }
    return out;
  }

  // Reads the bodies of the pending here documents; the cursor is at the start of a line.
  void ReadHeredocs() {
    // Entries below heredoc_base_ belong to an outer command line and must stay queued.
    if (pending_.size() <= heredoc_base_) return;
    // The entries are moved to a local list before any body is parsed: a command substitution
    // inside a body can queue here documents of its own, and growing pending_ during this loop
    // would invalidate its references.
    std::vector<PendingHeredoc> pending(pending_.begin() + static_cast<ptrdiff_t>(heredoc_base_),
                                        pending_.end());
    pending_.resize(heredoc_base_);
    // Bodies follow one another in the order of their operators. For "cat <<E", "hi", "E" on three
    // lines, the body is [8, 11), which is "hi" with its newline, and the cursor ends after the
    // delimiter line.
    for (PendingHeredoc& h : pending) {
      size_t body_start = std::min(i_, src_.size());
      size_t body_end;
      for (;;) {
        size_t line_start = i_;
        size_t nl = i_ < src_.size() ? src_.find('\n', i_) : kNpos;
        size_t line_end = nl == kNpos ? src_.size() : nl;
        std::string_view line = src_.substr(line_start, line_end - line_start);
        // With "<<-" the closing line may be indented by tabs too. Only this view is shortened;
        // the tabs inside the body are dropped in HeredocBody.
        if (h.dash) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        // The whole line must match, so a delimiter with a trailing blank is still body text.
        if (line == h.delim) {
          body_end = line_start;
          i_ = nl == kNpos ? src_.size() : nl + 1;
          break;
        }
        if (nl == kNpos) {
          // Bash accepts a body that runs to the end of the text.
          body_end = src_.size();
          i_ = src_.size();
          break;
        }
        i_ = nl + 1;
      }
      h.redir->hdoc = HeredocBody(body_start, std::max(body_start, body_end), h);
    }
  }

  const Word* HeredocBody(size_t start, size_t end, const PendingHeredoc& h) {
    // An unchanged body can be parsed in place, where the offsets are already right.
    if (!h.dash && !h.quoted) {
      // ParseRange leaves the cursor at the end of the body, but it must stay after the delimiter
      // line, where ReadHeredocs put it.
      size_t resume = i_;
      Word* w = ParseRange(start, end, Mode::kHeredoc);
      i_ = resume;
      return w;
    }
    // Literal text, or text with leading tabs removed (then parsed through a position map).
    std::string text;
    // One entry for each character kept, plus one for the end. Storing P(k) and not k makes maps
    // compose, so positions lead to the original text even when this parser itself works on a
    // sub-text.
    std::vector<Pos> map;
    bool line_start = true;
    for (size_t k = start; k < end; ++k) {
      char c = src_[k];
      // Only tabs at the start of a line go; one after other text is kept.
      if (h.dash && line_start && c == '\t') continue;
      line_start = c == '\n';
      text += c;
      map.push_back(P(k));
    }
    map.push_back(P(end));
    auto* w = New<Word>(start);
    w->end = P(end);
    if (h.quoted) {
      if (!text.empty()) {
        auto* lit = New<Lit>(start);
        lit->value = std::move(text);
        lit->end = P(end);
        w->parts.push_back(lit);
      }
      return w;
    }
    // The sub-parser views the local text and map, which is fine because nodes copy their strings
    // and store mapped positions. Its parts move into w, which carries the range of the body as
    // written.
    Parser sub(text, orig_, arena_, &map, depth_ + 1);
    const Word* body = sub.ParseHeredocText();
    w->parts = body->parts;
    return w;
  }

  // ---- Compound commands ----

  Block* ParseBlock() {
    size_t start = i_;
    auto* b = New<Block>(start);
    ++i_;
    // "}" is seen only where a statement could start. In "{ a }" it is an argument of a, and the
    // block is then reported as missing its "}".
    b->stmts = ParseStmtList(kStopBrace);
    RequireCommands(b->stmts, "{");
    ExpectReserved("}", start, "{");
    b->end = P(i_);
    return b;
  }

  Subshell* ParseSubshell() {
    size_t start = i_;
    auto* sub = New<Subshell>(start);
    ++i_;
    sub->stmts = ParseStmtList(kStopParen);
    // Checked before the empty list, so that an unclosed "(" is reported at the parenthesis.
    // Afterwards the cursor is known to be on ")".
    if (AtEnd()) Fail(start, "\"(\" is missing its closing \")\"");
    RequireCommands(sub->stmts, "(");
    ++i_;
    sub->end = P(i_);
    return sub;
  }

  IfClause* ParseIf() {
    size_t start = i_;
    auto* root = New<IfClause>(start);
    // An "elif" is a new IfClause in the else_ of the one before, and a final "else" is one with
    // then_ but no cond. Walking this list in a loop avoids recursing for each "elif"; it is also
    // needed to give all of them the end after "fi".
    std::vector<IfClause*> chain{root};
    i_ += 2;
    std::string_view kw = "if";
    for (;;) {
      IfClause* cur = chain.back();
      cur->cond = ParseStmtList(kStopThen);
      RequireCommands(cur->cond, kw);
      // start is the first "if" even for an "elif", because one "fi" closes the whole chain.
      ExpectReserved("then", start, "if");
      cur->then_ = ParseStmtList(kStopElse);
      RequireCommands(cur->then_, "then");
      SkipNewlines();
      if (AtWord("elif")) {
        auto* e = New<IfClause>(i_);
        i_ += 4;
        cur->else_ = e;
        chain.push_back(e);
        kw = "elif";
        continue;
      }
      if (AtWord("else")) {
        auto* e = New<IfClause>(i_);
        i_ += 4;
        e->then_ = ParseStmtList(kStopFi);
        RequireCommands(e->then_, "else");
        cur->else_ = e;
        chain.push_back(e);
      }
      ExpectReserved("fi", start, "if");
      break;
    }
    for (IfClause* c : chain) c->end = P(i_);
    return root;
  }

  WhileClause* ParseWhile(bool until) {
    size_t start = i_;
    auto* w = New<WhileClause>(start);
    w->until = until;
    std::string_view kw = until ? "until" : "while";
    i_ += kw.size();
    w->cond = ParseStmtList(kStopDo);
    RequireCommands(w->cond, kw);
    ExpectReserved("do", start, kw);
    w->do_ = ParseStmtList(kStopDone);
    RequireCommands(w->do_, "do");
    ExpectReserved("done", start, kw);
    w->end = P(i_);
    return w;
  }

  // Covers "for" and "select" loops over names as well as the arithmetic "for ((...))". The body
  // may be "do ... done" or a brace block.
  ForClause* ParseFor(bool select) {
    size_t start = i_;
    auto* f = New<ForClause>(start);
    f->select = select;
    std::string_view kw = select ? "select" : "for";
    i_ += kw.size();
    SkipBlanks();
    if (!select && C() == '(' && C(1) == '(') {
      size_t e = ArithEnd(src_, i_ + 2);
      if (e == kNpos) Fail(i_, "unterminated arithmetic \"for\" header: missing \"))\"");
      {
        // The extra scope ends the guard before the body is parsed, so the header does not use up
        // a level for the body.
        Nest nest(*this, i_);
        f->arith = ParseRange(i_ + 2, e, Mode::kArith);
      }
      i_ = e + 2;
      SkipBlanks();
      if (C() == ';') ++i_;
    } else {
      size_t name_start = i_;
      while (IsNameChar(C())) ++i_;
      // The comparison comes first and guarantees a character at name_start. The last test rejects
      // names with a stray character, such as "a-b".
      if (i_ == name_start || IsDigit(src_[name_start]) || !IsMeta(C())) {
        Fail(name_start, fmt::format("{} must be followed by a variable name", base::Quote(kw)));
      }
      f->name = MakeLit(name_start, i_);
      SkipNewlines();
      if (AtWord("in")) {
        // Tells "for x in; do", which has an empty list, from "for x; do", which has no list at
        // all.
        f->in_list = true;
        i_ += 2;
        for (;;) {
          SkipBlanks();
          // Only a separator ends the list, so in "for x in a do" the word "do" is one more item.
          if (AtEnd() || C() == '\n' || C() == ';') break;
          Word* w = ParseWord(Mode::kNormal);
          if (!w) FailUnexpected();
          f->items.push_back(w);
        }
        if (C() == ';') ++i_;
      } else if (C() == ';') {
        ++i_;
      }
    }
    SkipNewlines();
    if (AtWord("{")) {
      Block* b = ParseBlock();
      // Just the statements are kept; the Block node itself is not linked into the tree.
      f->do_ = b->stmts;
    } else {
      ExpectReserved("do", start, kw);
      f->do_ = ParseStmtList(kStopDone);
      RequireCommands(f->do_, "do");
      ExpectReserved("done", start, kw);
    }
    f->end = P(i_);
    return f;
  }

  // Reads items until "esac". An item may have an empty body, so there is no RequireCommands here.
  CaseClause* ParseCase() {
    size_t start = i_;
    auto* c = New<CaseClause>(start);
    i_ += 4;
    SkipBlanks();
    c->word = ParseWord(Mode::kNormal);
    if (!c->word) Fail(i_, "\"case\" must be followed by a word, found " + TokenText());
    ExpectReserved("in", start, "case");
    for (;;) {
      SkipNewlines();
      // Tested before a pattern is read, so a pattern spelled esac has to be written with its
      // opening parenthesis, "(esac)".
      if (AtWord("esac")) {
        i_ += 4;
        break;
      }
      if (AtEnd()) Fail(start, "\"case\" is missing its \"esac\"");
      auto* item = New<CaseItem>(i_);
      if (C() == '(') ++i_;
      for (;;) {
        SkipBlanks();
        Word* w = ParseWord(Mode::kNormal);
        if (!w) FailUnexpected();
        item->patterns.push_back(w);
        SkipBlanks();
        if (C() == '|' && C(1) != '|') {
          ++i_;
          continue;
        }
        if (C() == ')') {
          ++i_;
          break;
        }
        FailUnexpected();
      }
      item->stmts = ParseStmtList(kStopCaseItem | kStopEsac);
      SkipBlanks();
      std::string_view rest = src_.substr(std::min(i_, src_.size()));
      // ";;&" has to come first, or ";;" would match and leave a "&" behind.
      for (std::string_view op : {";;&", ";;", ";&"}) {
        if (rest.starts_with(op)) {
          item->op = std::string(op);
          i_ += op.size();
          break;
        }
      }
      item->end = P(i_);
      c->items.push_back(item);
      // Only the last item may omit its terminator, so "esac" has to follow. It is not consumed
      // here; the next turn of the loop does that.
      if (item->op.empty()) {
        SkipNewlines();
        if (AtEnd()) Fail(start, "\"case\" is missing its \"esac\"");
        if (!AtWord("esac")) FailUnexpected();
      }
    }
    c->end = P(i_);
    return c;
  }

  // Produces a flat list of words without grouping or precedence. "&&", "||", parentheses, "<" and
  // ">" become words of one literal, and whoever reads the node has to interpret them.
  TestClause* ParseTest() {
    size_t start = i_;
    auto* t = New<TestClause>(start);
    i_ += 2;
    bool regex_next = false;
    for (;;) {
      SkipNewlines();
      if (AtEnd()) Fail(start, "\"[[\" is missing its \"]]\"");
      if (AtWord("]]")) {
        i_ += 2;
        break;
      }
      std::string_view rest = src_.substr(i_);
      size_t op_len = 0;
      if (rest.starts_with("&&") || rest.starts_with("||")) {
        op_len = 2;
      } else if (C() == '(' || C() == ')' || C() == '<' || C() == '>') {
        op_len = 1;
      }
      if (op_len) {
        auto* w = New<Word>(i_);
        w->parts.push_back(MakeLit(i_, i_ + op_len));
        i_ += op_len;
        w->end = P(i_);
        t->words.push_back(w);
        regex_next = false;
        continue;
      }
      // After "=~" parentheses and "|" belong to the word: [[ $x =~ ^(a|b)$ ]] gives the three
      // words "$x", "=~" and "^(a|b)$".
      Word* w = ParseWord(regex_next ? Mode::kTestRegex : Mode::kNormal);
      if (!w) FailUnexpected();
      t->words.push_back(w);
      // Only a bare =~ switches modes; a quoted one is a quote node, not a literal.
      const Lit* only = w->parts.size() == 1 ? w->parts[0]->As<Lit>() : nullptr;
      regex_next = only && only->value == "=~";
    }
    if (t->words.empty()) Fail(start, "empty \"[[ ]]\" test");
    t->end = P(i_);
    return t;
  }

  // "function name [()] body".
  FuncDecl* ParseFunction() {
    size_t start = i_;
    i_ += 8;
    SkipBlanks();
    Word* name = ParseWord(Mode::kNormal);
    if (!name) Fail(i_, "\"function\" must be followed by a name, found " + TokenText());
    return ParseFuncDeclAfterName(name, true, P(start));
  }

  FuncDecl* ParseFuncDeclAfterName(const Word* name_word, bool reserved, Pos start) {
    // "f() g() h() ..." recurses through ParseCommandStmt and ParseSimple without a statement
    // list, so this level bounds it before the body check can reject it.
    Nest nest(*this, i_);
    auto* f = arena_.New<FuncDecl>();
    f->pos = start;
    f->reserved_word = reserved;
    std::string name;
    for (const Node* part : name_word->parts) {
      const Lit* lit = part->As<Lit>();
      // A name containing quotes or expansions has parts other than literals and is refused.
      if (!lit) Fail(i_, "invalid function name");
      name += lit->value;
    }
    auto* lit = arena_.New<Lit>();
    lit->value = std::move(name);
    lit->pos = name_word->pos;
    lit->end = name_word->end;
    f->name = lit;
    SkipBlanks();
    if (C() == '(') {
      size_t open = i_;
      ++i_;
      SkipBlanks();
      if (C() != ')') Fail(open, "expected \")\" after \"(\" in a function definition");
      ++i_;
    } else if (!reserved) {
      FailUnexpected();
    }
    SkipNewlines();
    if (AtEnd()) Fail(i_, "function definition is missing its body");
    size_t body_at = i_;
    // Going through ParseCommandStmt attaches redirections after the body to the body statement,
    // as in "f() { a; } > log".
    Stmt* body = ParseCommandStmt();
    // A missing cmd means that the body was redirections alone.
    if (!body->cmd || body->cmd->kind == NodeKind::kCallExpr ||
        body->cmd->kind == NodeKind::kDeclClause || body->cmd->kind == NodeKind::kLetClause ||
        body->cmd->kind == NodeKind::kFuncDecl) {
      Fail(body_at, "a function body must be a compound command");
    }
    f->body = body;
    f->end = body->end;
    return f;
  }

  CoprocClause* ParseCoproc() {
    Nest nest(*this, i_);
    size_t start = i_;
    auto* cp = New<CoprocClause>(start);
    i_ += 6;
    SkipBlanks();
    std::string_view rw = PeekReserved();
    // A name is accepted only when a compound command follows: "coproc W { a; }" is named W, while
    // in "coproc cat f" the cursor returns to "cat", which starts a simple command.
    if (!IsCompoundStart(rw) && C() != '(' && IsNameStart(C())) {
      // "coproc NAME compound-command" names the coprocess; otherwise a simple command follows.
      size_t save = i_;
      size_t k = i_;
      while (IsNameChar(At(k))) ++k;
      if (IsMeta(At(k))) {
        i_ = k;
        SkipBlanks();
        if (IsCompoundStart(PeekReserved()) || C() == '(') {
          cp->name = MakeLit(save, k);
        } else {
          i_ = save;
        }
      }
    }
    if (AtCommandEnd()) Fail(start, "\"coproc\" must be followed by a command");
    cp->stmt = ParseCommandStmt();
    cp->end = cp->stmt->end;
    return cp;
  }

  // ---- Words ----

  Lit* MakeLit(size_t from, size_t to) {
    auto* lit = New<Lit>(from);
    // The text is copied raw, with backslashes in place. In a sub-text the value can differ from
    // the original at [pos, end), because escapes or tabs were removed there.
    lit->value = std::string(src_.substr(from, to - from));
    lit->end = P(to);
    return lit;
  }

  // Parses [from, to) of the text as one word in `mode`; the cursor is left at `to`.
  Word* ParseRange(size_t from, size_t to, Mode mode) {
    std::string_view saved = src_;
    // Cutting off the end makes AtEnd true at to, which is what stops the modes that have no
    // closing character. Offsets stay valid as the front is untouched. Callers that need another
    // cursor position must set it afterwards.
    src_ = src_.substr(0, to);
    i_ = from;
    Word* w = ParseWord(mode);
    src_ = saved;
    i_ = to;
    return w;
  }

  // The word at the cursor; nullptr when an unquoted word is empty.
  Word* ParseWord(Mode mode) {
    size_t start = i_;
    auto* w = New<Word>(start);
    ParseParts(mode, w->parts);
    // In the other modes an empty word is a Word without parts, so ParseParamExp can use the
    // result without a null check.
    if (w->parts.empty() && (mode == Mode::kNormal || mode == Mode::kTestRegex)) return nullptr;
    w->end = P(i_);
    return w;
  }

  // The first switch decides whether the character ends the text in this mode, the second whether
  // it opens a part. Anything else extends the current literal run. For a"b"$c the parts are a
  // literal, a quote and an expansion. The closing character is left to the caller.
  void ParseParts(Mode mode, std::vector<const Node*>& parts) {
    size_t lit_start = kNpos;
    // Has to run while i_ is still at the end of the run, so before a nested parse method moves
    // the cursor.
    auto flush = [&] {
      if (lit_start != kNpos) {
        parts.push_back(MakeLit(lit_start, i_));
        lit_start = kNpos;
      }
    };
    int parens = 0;
    // In these modes a single quote is an ordinary character, and a "$" before a quote opens
    // nothing.
    const bool dq_like =
        mode == Mode::kDblQuote || mode == Mode::kHeredoc || mode == Mode::kParamInDq;
    while (!AtEnd()) {
      char c = C();
      bool stop = false;
      switch (mode) {
        case Mode::kNormal:
          if (IsMeta(c)) {
            if ((c == '<' || c == '>') && C(1) == '(') {
              flush();
              parts.push_back(ParseProcSubst());
              continue;
            }
            stop = true;
          }
          break;
        case Mode::kTestRegex:
          if (c == '(') {
            ++parens;
          } else if (c == ')') {
            // A ")" without a partner inside the regex closes a group of the test itself, as in [[
            // ($x =~ a) ]].
            if (parens == 0) stop = true;
            --parens;
          } else if (c != '|' && IsMeta(c) && parens == 0) {
            // Inside parentheses a blank does not end the regex, so "(a b)" stays one word.
            stop = true;
          } else if ((c == ';' || c == '&' || c == '\n') && parens > 0) {
            stop = true;
          }
          break;
        case Mode::kDblQuote:
          stop = c == '"';
          break;
        case Mode::kParam:
        case Mode::kParamInDq:
          // Bash ends the expansion at the first unquoted "}": ${x:-{a}b} is "{a" then "b}".
          stop = c == '}';
          break;
        case Mode::kHeredoc:
        case Mode::kArith:
          break;
      }
      if (stop) break;
      switch (c) {
        case '\\':
          if (lit_start == kNpos) lit_start = i_;
          // The escaped character is taken together with its backslash, so an escaped quote or "}"
          // cannot end the text. A backslash at the very end stands alone.
          i_ += i_ + 1 < src_.size() ? 2 : 1;
          continue;
        case '\'':
          if (!dq_like) {
            flush();
            parts.push_back(ParseSingleQuoted(false));
            continue;
          }
          break;
        case '"':
          // In an expansion inside double quotes, a quote opens a new string rather than closing
          // the outer one, as in "${x:-"a b"}".
          if (mode != Mode::kDblQuote && mode != Mode::kHeredoc) {
            flush();
            parts.push_back(ParseDoubleQuoted(false));
            continue;
          }
          break;
        case '`':
          flush();
          parts.push_back(ParseBackquote(dq_like && mode != Mode::kHeredoc));
          continue;
        case '$': {
          // flush runs only once the "$" is known to start a part.
          if (Node* p = ParseDollar(dq_like, flush)) {
            parts.push_back(p);
            continue;
          }
          break;
        }
        case '@':
        case '*':
        case '+':
        case '?':
        case '!':
          if (mode == Mode::kNormal && C(1) == '(') {
            flush();
            parts.push_back(ParseExtGlob());
            continue;
          }
          break;
        default:
          break;
      }
      if (lit_start == kNpos) lit_start = i_;
      ++i_;
    }
    flush();
  }

  SglQuoted* ParseSingleQuoted(bool dollar) {
    size_t start = i_;
    auto* q = New<SglQuoted>(start);
    q->dollar = dollar;
    i_ += dollar ? 2 : 1;
    size_t content = i_;
    size_t k = i_;
    for (;;) {
      if (k >= src_.size()) {
        Fail(start, dollar ? "unterminated $'...' quote" : "unterminated single quote");
      }
      if (src_[k] == '\'') break;
      // In $'...' a backslash protects the next character, so \' does not close the quote. The
      // value stays raw; escapes are not decoded here.
      if (dollar && src_[k] == '\\') ++k;
      ++k;
    }
    q->value = std::string(src_.substr(content, k - content));
    i_ = k + 1;
    q->end = P(i_);
    return q;
  }

  DblQuoted* ParseDoubleQuoted(bool dollar) {
    Nest nest(*this, i_);
    size_t start = i_;
    auto* q = New<DblQuoted>(start);
    q->dollar = dollar;
    i_ += dollar ? 2 : 1;
    // Stops on the closing quote or at the end of the text, so the check below is enough to tell
    // them apart.
    ParseParts(Mode::kDblQuote, q->parts);
    if (AtEnd()) Fail(start, "unterminated double quote");
    ++i_;
    q->end = P(i_);
    return q;
  }

  // A "$" construct at the cursor, or nullptr (cursor unchanged) when the "$" is a plain
  // character. before_part runs once the "$" is known to start a part.
  template <class F>
  Node* ParseDollar(bool in_dq, F before_part) {
    char n = C(1);
    if (n == '\'' && !in_dq) {
      before_part();
      return ParseSingleQuoted(true);
    }
    if (n == '"' && !in_dq) {
      before_part();
      return ParseDoubleQuoted(true);
    }
    if (n == '(') {
      before_part();
      if (C(2) == '(') {
        size_t e = ArithEnd(src_, i_ + 3);
        // Without a closing "))" the text is a command substitution that starts with a subshell,
        // as in "$((a); b)".
        if (e != kNpos) return ParseArithNode<ArithmExp>(i_ + 3, e, e + 2);
      }
      return ParseCmdSubst();
    }
    if (n == '{') {
      before_part();
      return ParseParamExp(in_dq);
    }
    if (n == '[') {
      size_t close = ScanBracket(src_, i_ + 1);
      if (close == kNpos) Fail(i_, "unterminated arithmetic expansion: missing \"]\"");
      before_part();
      return ParseArithNode<ArithmExp>(i_ + 2, close, close + 1);
    }
    size_t len = 0;
    if (IsNameStart(n)) {
      len = 1;
      while (IsNameChar(C(1 + len))) ++len;
    } else if (IsDigit(n) || IsSpecialParam(n)) {
      // One digit only: "$10" is "$1" followed by the literal "0".
      len = 1;
    }
    // A "$" before a blank or at the end stays literal. before_part has not run, so the caller's
    // literal run continues unbroken.
    if (len == 0) return nullptr;
    before_part();
    auto* p = New<ParamExp>(i_);
    p->short_form = true;
    p->param = std::string(src_.substr(i_ + 1, len));
    i_ += 1 + len;
    p->end = P(i_);
    return p;
  }

  // An arithmetic node opening at the cursor: [from, to) is its expression and the node ends
  // where the cursor goes next, at `after`.
  template <class T>
  T* ParseArithNode(size_t from, size_t to, size_t after) {
    Nest nest(*this, i_);
    auto* a = New<T>(i_);
    // ParseRange leaves the cursor at the end of the expression, so it must be moved past the
    // closing characters before end is taken.
    a->expr = ParseRange(from, to, Mode::kArith);
    i_ = after;
    a->end = P(i_);
    return a;
  }

  ParamExp* ParseParamExp(bool in_dq) {
    Nest nest(*this, i_);
    size_t start = i_;
    auto* p = New<ParamExp>(start);
    i_ += 2;
    // "${#x}" asks for a length, while "${#}" is the parameter "#" itself; the same test separates
    // "${!x}" from "${!}".
    if (C() == '#' && C(1) != '}') {
      p->length = true;
      ++i_;
    } else if (C() == '!' && C(1) != '}') {
      p->indirect = true;
      ++i_;
    }
    size_t name = i_;
    // All digits belong to the parameter here, so "${10}" is parameter 10, unlike the short form
    // "$10".
    if (IsNameStart(C())) {
      while (IsNameChar(C())) ++i_;
    } else if (IsDigit(C())) {
      while (IsDigit(C())) ++i_;
    } else if (IsSpecialParam(C())) {
      ++i_;
    }
    p->param = std::string(src_.substr(name, i_ - name));
    if (C() == '[') {
      size_t close = ScanBracket(src_, i_);
      if (close == kNpos) Fail(start, "unterminated parameter expansion: missing \"}\"");
      p->index = ParseRange(i_ + 1, close, Mode::kArith);
      i_ = close + 1;
    }
    if (!AtEnd() && C() != '}') {
      static constexpr std::string_view kOps[] = {":-", ":=", ":?", ":+", "##", "%%", "//", "/#",
                                                  "/%", "^^", ",,", "-",  "=",  "?",  "+",  "#",
                                                  "%",  "/",  "^",  ",",  "@",  ":"};
      std::string_view rest = src_.substr(i_);
      for (std::string_view op : kOps) {
        if (rest.starts_with(op)) {
          p->op = std::string(op);
          i_ += op.size();
          break;
        }
      }
      Word* exp = ParseWord(in_dq ? Mode::kParamInDq : Mode::kParam);
      // exp stays unset when nothing follows the operator, as in "${x:-}".
      if (!exp->parts.empty()) p->exp = exp;
    }
    if (AtEnd()) Fail(start, "unterminated parameter expansion: missing \"}\"");
    ++i_;
    p->end = P(i_);
    return p;
  }

  CmdSubst* ParseCmdSubst() {
    return ParseSubstCommands(New<CmdSubst>(i_), "command substitution");
  }

  ProcSubst* ParseProcSubst() {
    auto* ps = New<ProcSubst>(i_);
    ps->output = C() == '>';
    return ParseSubstCommands(ps, "process substitution");
  }

  // With the cursor at the two-character opener of `s` ("$(", "<(" or ">("): parses the commands
  // through the closing ")". A newline inside reads only the here documents opened inside.
  template <class T>
  T* ParseSubstCommands(T* s, std::string_view what) {
    size_t start = i_;
    i_ += 2;
    size_t outer_base = heredoc_base_;
    // With "<<A" pending outside, the base becomes 1, so a newline inside reads the bodies from
    // entry 1 on. A here document still unread at ")" stays queued for the next newline outside.
    heredoc_base_ = pending_.size();
    s->stmts = ParseStmtList(kStopParen);
    heredoc_base_ = outer_base;
    if (AtEnd()) Fail(start, fmt::format("unterminated {}: missing \")\"", what));
    ++i_;
    s->end = P(i_);
    return s;
  }

  ExtGlob* ParseExtGlob() {
    size_t start = i_;
    auto* g = New<ExtGlob>(start);
    g->op = C();
    size_t k = i_ + 2;
    int depth = 0;
    // The pattern is kept as raw text. Only backslashes and parentheses matter to this scan:
    // "@(a|b(c))" gives the pattern "a|b(c)".
    for (;;) {
      if (k >= src_.size()) Fail(start, "unterminated extended glob: missing \")\"");
      char c = src_[k];
      if (c == '\\') {
        k += 2;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
      ++k;
    }
    g->pattern = std::string(src_.substr(i_ + 2, k - (i_ + 2)));
    i_ = k + 1;
    g->end = P(i_);
    return g;
  }

  // `...`: the text up to the closing backquote with \$, \`, \\ (and \" inside double quotes)
  // unescaped, parsed as a program of its own.
  CmdSubst* ParseBackquote(bool in_dq) {
    size_t start = i_;
    std::string text;
    // Each character of text maps to where it was written, an unescaped one to its backslash, with
    // a last entry for the end. For `a\$b` the text is "a$b" and the map is 1, 2, 4, 5.
    std::vector<Pos> map;
    size_t k = i_ + 1;
    for (;;) {
      if (k >= src_.size()) Fail(start, "unterminated backquote");
      char c = src_[k];
      // Inner backquotes are written with a backslash, so a bare one closes. Unescaping turns them
      // into bare ones, which the sub-parser then treats as its own.
      if (c == '`') break;
      if (c == '\\' && k + 1 < src_.size()) {
        char n = src_[k + 1];
        if (n == '$' || n == '`' || n == '\\' || (in_dq && n == '"')) {
          map.push_back(P(k));
          text += n;
          k += 2;
          continue;
        }
      }
      map.push_back(P(k));
      text += c;
      ++k;
    }
    map.push_back(P(k));
    auto* cs = New<CmdSubst>(start);
    cs->backquotes = true;
    {
      Nest nest(*this, start);
      // The sub-parser begins at the raised depth and has its own queue of here documents, which
      // ParseProgram empties before it returns.
      Parser sub(text, orig_, arena_, &map, depth_);
      cs->stmts = sub.ParseProgram();
    }
    i_ = k + 1;
    cs->end = P(i_);
    return cs;
  }

  // The text being parsed; ParseRange shortens it for a while, so its size is not necessarily that
  // of the whole text.
  std::string_view src_;
  // The text that node positions refer to, passed on unchanged to sub-parsers.
  std::string_view orig_;
  size_t i_ = 0;
  Arena& arena_;
  const std::vector<Pos>* map_;
  int depth_;
  std::vector<PendingHeredoc> pending_;
  // Here documents before this index belong to an enclosing command line: a newline inside a
  // command or process substitution reads only the bodies of its own here documents.
  size_t heredoc_base_ = 0;
};

base::Error MakeParseError(std::string_view text, Pos pos, std::string msg) {
  size_t at = std::min<size_t>(pos, text.size());
  int line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  int column = static_cast<int>(at - line_start) + 1;
  return base::MakeError<ParseError>(line, column, static_cast<Pos>(at), std::move(msg));
}

}  // namespace

std::string ParseError::Message() const { return fmt::format("{}:{}: {}", line, column, text); }

base::Result<File> ParseBash(std::string_view text) {
  // Every offset has to fit in Pos and differ from kNoPos, which marks the absence of a position.
  if (text.size() >= kNoPos) {
    return base::Fail(MakeParseError({}, 0, "command text is too long"));
  }
  // '\0' is what At returns past the end, so a real one would look like the end of input in the
  // middle of the text.
  if (size_t nul = text.find('\0'); nul != kNpos) {
    return base::Fail(MakeParseError(text, static_cast<Pos>(nul), "invalid NUL byte"));
  }
  File file;
  // The parser views the copy owned by the file, and the nodes are allocated in the file's arena,
  // so the result does not depend on the caller's buffer.
  file.text = std::string(text);
  try {
    Parser parser(file.text, file.text, *file.arena, nullptr, 0);
    file.stmts = parser.ParseProgram();
  } catch (const SyntaxError& e) {
    return base::Fail(MakeParseError(text, e.pos, e.msg));
  }
  // The nesting limit does not cover trees built by loops: a long "a && b && c ..." adds one level
  // of depth for each operator without recursing, so depth is measured again on the finished tree.
  if (Pos deep = TooDeep(file.stmts); deep != kNoPos) {
    return base::Fail(MakeParseError(text, deep, "commands are nested too deeply"));
  }
  return file;
}

}  // namespace kestovan::shellparse
