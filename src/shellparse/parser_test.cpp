/*
 * Tests a Bash parser by parsing short shell texts and comparing the resulting trees, error
 * messages and source positions with expected values. The table tests pass a text through Dump,
 * which parses it and renders the statements with D and List as one string, so a wrong grouping
 * shows up as a string difference. Positions are tested by slicing the original text with a node's
 * range. Further tests cover the tree walk, the splitting of brace expansions, very deep and very
 * long inputs, and random texts whose only requirement is that the calls return and the positions
 * stay within bounds.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"
#include "testsupport/text.h"

namespace kestovan::shellparse {
namespace {

using testsupport::Repeat;

// A compact rendering of a tree, so that tests can state the expected structure in one line.
std::string D(const Node* n);

// Renders each node through D and puts sep between neighbours, with none at either end. An empty
// vector gives an empty string, so a command substitution holding only blanks renders as "$()".
template <class T>
std::string List(const std::vector<const T*>& nodes, std::string_view sep) {
  std::string out;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (k) out += sep;
    out += D(nodes[k]);
  }
  return out;
}

// Renders a node by recursing into its children, directly or through List. Delimiters mark the
// node kind, so texts that parse differently should not render alike. Changing a format here means
// changing the expected strings in each table that uses it.
std::string D(const Node* n) {
  // A null child renders as nothing, which lets the cases below pass optional children without
  // checking. The word "time" alone has no statement and so gives "time()".
  if (!n) return "";
  switch (n->kind) {
    case NodeKind::kStmt: {
      auto* s = n->As<Stmt>();
      std::string out = s->negated ? "!" : "";
      out += s->cmd ? D(s->cmd) : "<none>";
      // Redirections follow the command whatever their place in the source, so "a 2>&1 b" renders
      // as "call(a b) 2>&1".
      for (auto* r : s->redirs) out += " " + D(r);
      if (s->background) out += " &";
      return out;
    }
    case NodeKind::kRedirect: {
      auto* r = n->As<Redirect>();
      std::string out = (r->n ? r->n->value : "") + std::string(RedirOpText(r->op)) + D(r->word);
      // A body that exists but has no parts still gets its brackets: "cat <<EOF" at the end of the
      // input renders as "<<EOF[<>]", whereas an ordinary redirection has no bracket at all.
      if (r->hdoc) out += "[" + D(r->hdoc) + "]";
      return out;
    }
    case NodeKind::kAssign: {
      auto* a = n->As<Assign>();
      // A naked argument has a value but no "=", like B in "export A=1 B". It must return here,
      // before the name is dereferenced.
      if (a->naked) return D(a->value);
      std::string out = a->name->value;
      if (a->index) out += "[" + D(a->index) + "]";
      out += a->append ? "+=" : "=";
      return out + (a->array ? D(a->array) : D(a->value));
    }
    case NodeKind::kArrayExpr:
      return "(" + List(n->As<ArrayExpr>()->elems, " ") + ")";
    case NodeKind::kArrayElem: {
      auto* e = n->As<ArrayElem>();
      return (e->index ? "[" + D(e->index) + "]=" : "") + D(e->value);
    }
    case NodeKind::kWord: {
      auto* w = n->As<Word>();
      // Angle brackets appear unless the word has exactly one part. Thus a"b" gives <a,"b">, plain
      // a gives a, and a word with no parts gives <>, as for the empty first element of {,x}.
      if (w->parts.size() == 1) return D(w->parts[0]);
      return "<" + List(w->parts, ",") + ">";
    }
    case NodeKind::kLit:
      return n->As<Lit>()->value;
    case NodeKind::kSglQuoted: {
      auto* q = n->As<SglQuoted>();
      return (q->dollar ? "$'" : "'") + q->value + "'";
    }
    case NodeKind::kDblQuoted: {
      auto* q = n->As<DblQuoted>();
      return (q->dollar ? "$\"" : "\"") + List(q->parts, ",") + "\"";
    }
    case NodeKind::kParamExp: {
      auto* p = n->As<ParamExp>();
      if (p->short_form) return "$" + p->param;
      std::string out = "${";
      if (p->length) out += "#";
      if (p->indirect) out += "!";
      out += p->param;
      if (p->index) out += "[" + D(p->index) + "]";
      // The operator and its operand are joined without a separator, so the result shows their
      // combined text but not where one ends and the other begins.
      return out + p->op + D(p->exp) + "}";
    }
    case NodeKind::kCmdSubst: {
      auto* c = n->As<CmdSubst>();
      return (c->backquotes ? "`" : "$(") + List(c->stmts, "; ") + (c->backquotes ? "`" : ")");
    }
    case NodeKind::kArithmExp:
      // Both source spellings, $((3)) and $[3], produce this node kind and render as $((3)). The
      // Positions test tells them apart by their source text.
      return "$((" + D(n->As<ArithmExp>()->expr) + "))";
    case NodeKind::kProcSubst: {
      auto* p = n->As<ProcSubst>();
      return (p->output ? ">(" : "<(") + List(p->stmts, "; ") + ")";
    }
    case NodeKind::kExtGlob: {
      auto* g = n->As<ExtGlob>();
      return std::string(1, g->op) + "(" + g->pattern + ")";
    }
    case NodeKind::kBraceExp: {
      auto* b = n->As<BraceExp>();
      // The separator shows which kind of expansion was found: {a,b} renders as {a|b}, while
      // {1..3} keeps its dots.
      return "{" + List(b->elems, b->sequence ? ".." : "|") + "}";
    }
    case NodeKind::kCallExpr: {
      auto* c = n->As<CallExpr>();
      std::string out = "call(";
      // The space after the assignments is added only when arguments follow, so "A=1" renders as
      // "call(A=1)" with no trailing blank.
      if (!c->assigns.empty()) out += List(c->assigns, " ") + (c->args.empty() ? "" : " ");
      return out + List(c->args, " ") + ")";
    }
    case NodeKind::kBinaryCmd: {
      auto* b = n->As<BinaryCmd>();
      // The brackets make precedence visible. "a && b | c || d" gives [[call(a) && [call(b) |
      // call(c)]] || call(d)]: the pipe binds tighter, and the other two operators group from the
      // left.
      return "[" + D(b->x) + " " + std::string(BinCmdOpText(b->op)) + " " + D(b->y) + "]";
    }
    case NodeKind::kSubshell:
      return "sub(" + List(n->As<Subshell>()->stmts, "; ") + ")";
    case NodeKind::kBlock:
      return "block(" + List(n->As<Block>()->stmts, "; ") + ")";
    case NodeKind::kIfClause: {
      auto* c = n->As<IfClause>();
      // An else branch is an IfClause with an empty condition, and an elif is a nested IfClause
      // with its own condition. Both hang off else_, so a chain of branches renders as nested
      // "if(" and "else(" groups that close together at the end.
      std::string out = c->cond.empty() ? "else(" : "if(" + List(c->cond, "; ") + " then ";
      out += List(c->then_, "; ");
      if (c->else_) out += " " + D(c->else_);
      return out + ")";
    }
    case NodeKind::kWhileClause: {
      auto* w = n->As<WhileClause>();
      return std::string(w->until ? "until(" : "while(") + List(w->cond, "; ") + " do " +
             List(w->do_, "; ") + ")";
    }
    case NodeKind::kForClause: {
      auto* f = n->As<ForClause>();
      std::string out = f->select ? "select(" : "for(";
      // The arithmetic form is handled first because the loop variable's name is read only in the
      // other branch.
      if (f->arith) {
        out += "((" + D(f->arith) + "))";
      } else {
        out += f->name->value;
        // The flag is tested instead of the item count because "for x" without a list differs from
        // "for x in" with an empty one.
        if (f->in_list) out += " in " + List(f->items, " ");
      }
      return out + " do " + List(f->do_, "; ") + ")";
    }
    case NodeKind::kCaseClause: {
      auto* c = n->As<CaseClause>();
      return "case(" + D(c->word) + " " + List(c->items, " ") + ")";
    }
    case NodeKind::kCaseItem: {
      auto* i = n->As<CaseItem>();
      // The terminator is printed as parsed. It is empty for a last item that runs straight into
      // esac, so "b) z" before esac gives "b)call(z)" with no ";;".
      return List(i->patterns, "|") + ")" + List(i->stmts, "; ") + i->op;
    }
    case NodeKind::kFuncDecl: {
      auto* f = n->As<FuncDecl>();
      return "func " + f->name->value + " " + D(f->body);
    }
    case NodeKind::kArithmCmd:
      return "((" + D(n->As<ArithmCmd>()->expr) + "))";
    case NodeKind::kTestClause:
      return "[[" + List(n->As<TestClause>()->words, " ") + "]]";
    case NodeKind::kDeclClause: {
      auto* d = n->As<DeclClause>();
      return d->variant + "(" + List(d->args, " ") + ")";
    }
    case NodeKind::kLetClause:
      return "let(" + List(n->As<LetClause>()->exprs, " ") + ")";
    case NodeKind::kTimeClause: {
      auto* t = n->As<TimeClause>();
      return std::string(t->posix_format ? "time-p(" : "time(") + D(t->stmt) + ")";
    }
    case NodeKind::kCoprocClause: {
      auto* c = n->As<CoprocClause>();
      return "coproc(" + (c->name ? c->name->value + " " : "") + D(c->stmt) + ")";
    }
  }
  // A node kind without a case above ends here, so it shows as "?" in a failed comparison.
  return "?";
}

// Turns a parse failure into a string too, so a table test that expected a tree reports the
// parser's own message instead of stopping. The string is complete before the parse result goes
// out of scope.
std::string Dump(std::string_view text) {
  auto file = ParseBash(text);
  if (!file) return "error: " + file.error().Message();
  return List(file->stmts, "; ");
}

struct Case {
  // Filled from a C string literal, so the text ends at the first NUL byte; the Errors test has to
  // work around this.
  std::string in;
  std::string want;
};

TEST(ParseBash, Structure) {
  // Several rows pin down a choice between two readings. In "((a) || (b))" the first ")" is not
  // followed by another, so the text is nested subshells and not arithmetic. In "a 2>&1 b" the
  // digit touches the operator and is a descriptor, while in "a 2 > f" it is an argument. "X=2"
  // after the command word is an argument, and "export" after a leading assignment is an ordinary
  // word.
  const Case cases[] = {
      // Lists, pipelines, negation, background.
      {"a; b & c", "call(a); call(b) &; call(c)"},
      {"a && b | c || d", "[[call(a) && [call(b) | call(c)]] || call(d)]"},
      {"a |& b", "[call(a) |& call(b)]"},
      {"! a | b", "![call(a) | call(b)]"},
      {"a &&\n\n b", "[call(a) && call(b)]"},
      {"a\nb\n\n", "call(a); call(b)"},
      {"a # c1\n# c2\nb#c", "call(a); call(b#c)"},
      {"echo a \\\n b", "call(echo a b)"},
      {"", ""},
      {"# only a comment", ""},
      // Compound commands.
      {"(a; b) > f", "sub(call(a); call(b)) >f"},
      {"{ a; b; } 2>&1", "block(call(a); call(b)) 2>&1"},
      {"if a; then b; elif c; then d; else e; fi",
       "if(call(a) then call(b) if(call(c) then call(d) else(call(e))))"},
      {"if (a) then b; fi", "if(sub(call(a)) then call(b))"},
      {"while a; do b; done", "while(call(a) do call(b))"},
      {"until a\ndo\nb\ndone", "until(call(a) do call(b))"},
      {"for x in a 'b c'; do echo $x; done", "for(x in a 'b c' do call(echo $x))"},
      {"for x\ndo :; done", "for(x do call(:))"},
      {"for ((i=0; i<3; i++)); do :; done", "for(((i=0; i<3; i++)) do call(:))"},
      {"select x in a b; do :; done", "select(x in a b do call(:))"},
      {"case $x in a|b) one;; (c) two;& *) three;;& esac",
       "case($x a|b)call(one);; c)call(two);& *)call(three);;&)"},
      {"case x in\n a) ;;\n b) z\nesac", "case(x a);; b)call(z))"},
      {"f() { a; }", "func f block(call(a))"},
      {"function f { a; } > log", "func f block(call(a)) >log"},
      {"function g() (a)", "func g sub(call(a))"},
      {"((x = 1 + $y))", "((<x = 1 + ,$y>))"},
      {"((a) || (b))", "sub([sub(call(a)) || sub(call(b))])"},
      {"[[ -f $x && $y =~ ^(a|b)$ ]]", "[[-f $x && $y =~ ^(a|b)$]]"},
      {"[[ a < b ]]", "[[a < b]]"},
      {"time -p a | b", "time-p([call(a) | call(b)])"},
      {"time", "time()"},
      {"coproc NAME { a; }", "coproc(NAME block(call(a)))"},
      {"coproc a b", "coproc(call(a b))"},
      {"! time a", "!time(call(a))"},
      {"! ! a", "!call(a)"},
      {"a | time b", "[call(a) | call(time b)]"},
      // Declarations, let, assignments.
      {"export A=1 B", "export(A=1 B)"},
      {"declare -a arr=(1 [k]=v)", "declare(-a arr=(1 [k]=v))"},
      {"local x", "local(x)"},
      {"let x=1+2 y++", "let(x=1+2 y++)"},
      {"A=1 B= C+=x D[1]=y E=(a b) cmd X=2", "call(A=1 B= C+=x D[1]=y E=(a b) cmd X=2)"},
      {"A=1", "call(A=1)"},
      {"FOO=1 export X", "call(FOO=1 export X)"},
      {"\"A\"=1 x", "call(<\"A\",=1> x)"},
      // Words.
      {"echo 'a b' \"c $d\" $'e\\'f' $\"g\" h\\ i",
       "call(echo 'a b' \"c ,$d\" $'e\\'f' $\"g\" h\\ i)"},
      {"echo a\"b\"'c'd", "call(echo <a,\"b\",'c',d>)"},
      {"echo \"a\\\"b\"", "call(echo \"a\\\"b\")"},
      {"echo $1 $@ $# $? $$ $! $- $0 $ab_1c", "call(echo $1 $@ $# $? $$ $! $- $0 $ab_1c)"},
      {"echo $ a$ \"$\"", "call(echo $ a$ \"$\")"},
      {"echo ${x} ${#x} ${!x} ${x:-a b} ${x/a/b} ${a[1]} ${x:1:2} ${#}",
       "call(echo ${x} ${#x} ${!x} ${x:-a b} ${x/a/b} ${a[1]} ${x:1:2} ${#})"},
      {"echo ${x:-${y:-$(z)}}", "call(echo ${x:-${y:-$(call(z))}})"},
      {"echo ${x:-{a}b}", "call(echo <${x:-{a},b}>)"},
      {"echo \"${x:-'}\"", "call(echo \"${x:-'}\")"},
      {"echo $(a; b) $(  )", "call(echo $(call(a); call(b)) $())"},
      {"echo $(case x in a) b;; esac)", "call(echo $(case(x a)call(b);;)))"},
      {"echo \"$(echo \"in\")\"", "call(echo \"$(call(echo \"in\"))\")"},
      {"echo `a \\`b\\``", "call(echo `call(a `call(b)`)`)"},
      {"echo \"`echo \\\"q\\\"`\"", "call(echo \"`call(echo \"q\")`\")"},
      {"echo $((1 + $((2)) )) $[3]", "call(echo $((<1 + ,$((2)), >)) $((3)))"},
      {"echo $( (a) )", "call(echo $(sub(call(a))))"},
      {"echo $((a) )", "call(echo $(sub(call(a))))"},
      // Quotes and escapes hide closers from the scans for "))" and "]".
      {"echo $(( ')' + \"))\" + \\) ))", "call(echo $((< ,')', + ,\"))\", + \\) >)))"},
      {"echo $[ ']' + \"\\\"]\" + \\] ]", "call(echo $((< ,']', + ,\"\\\"]\", + \\] >)))"},
      {"echo ${a[\"]\"]} ${a['x]']}", "call(echo ${a[\"]\"]} ${a['x]']})"},
      {"diff <(a) >(b) x<(c)", "call(diff <(call(a)) >(call(b)) <x,<(call(c))>)"},
      {"ls @(a|b) !(c) *(d) x?(e)", "call(ls @(a|b) !(c) *(d) <x,?(e)>)"},
      {"echo {a,b} ~/x *.go [ab]", "call(echo {a,b} ~/x *.go [ab])"},
      // Redirections.
      {"a < i > o >> p >| q <> r <&3 >&- &> s &>> t <<< u 3>&1",
       "call(a) <i >o >>p >|q <>r <&3 >&- &>s &>>t <<<u 3>&1"},
      {"> f", "<none> >f"},
      {"a 2>&1 b", "call(a b) 2>&1"},
      {"a 2 > f", "call(a 2) >f"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed input names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(Dump(c.in), c.want) << c.in;
}

TEST(ParseBash, HereDocuments) {
  // Quoting any part of the delimiter makes the body one literal: with <<'EOF' the text $x stays
  // inside it, with a bare EOF it becomes a part of its own. Two operators on one line take their
  // bodies in operator order. With <<- the leading tabs are dropped from both the body and the
  // closing line. A body whose delimiter never comes runs to the end of the input and is not an
  // error.
  const Case cases[] = {
      {"cat <<EOF\nhello $x\nEOF\necho done", "call(cat) <<EOF[<hello ,$x,\n>]; call(echo done)"},
      {"cat <<'EOF'\nhello $x\nEOF", "call(cat) <<'EOF'[hello $x\n]"},
      {"cat <<\"E\"F\n$y\nEF", "call(cat) <<<\"E\",F>[$y\n]"},
      {"cat <<\\EOF\n$(z)\nEOF", "call(cat) <<\\EOF[$(z)\n]"},
      {"cat <<-EOF\n\tone $a\n\tEOF", "call(cat) <<-EOF[<one ,$a,\n>]"},
      {"cat <<A <<B\na\nA\nb\nB", "call(cat) <<A[a\n] <<B[b\n]"},
      {"cat <<A && echo $(cat <<B\nb\nB\n)\na\nA",
       "[call(cat) <<A[a\n] && call(echo $(call(cat) <<B[b\n]))]"},
      {"cat <<EOF\nno end", "call(cat) <<EOF[no end]"},
      {"cat <<EOF", "call(cat) <<EOF[<>]"},
      {"cat <<EOF\n$(echo x)\nEOF", "call(cat) <<EOF[<$(call(echo x)),\n>]"},
      {"x=$(cat <<EOF\nbody\nEOF\n)", "call(x=$(call(cat) <<EOF[body\n]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(c.in), c.want) << c.in;
}

TEST(ParseBash, Errors) {
  const Case cases[] = {
      {"echo 'abc", "1:6: unterminated single quote"},
      {"echo \"abc", "1:6: unterminated double quote"},
      {"a\necho $'x", "2:6: unterminated $'...' quote"},
      {"echo $(a", "1:6: unterminated command substitution: missing \")\""},
      {"echo `a", "1:6: unterminated backquote"},
      {"echo ${x", "1:6: unterminated parameter expansion: missing \"}\""},
      {"echo <(a", "1:6: unterminated process substitution: missing \")\""},
      {"echo $[ ']", "1:6: unterminated arithmetic expansion: missing \"]\""},
      {"echo $[ \"]", "1:6: unterminated arithmetic expansion: missing \"]\""},
      {"echo $[ \"\\\"]", "1:6: unterminated arithmetic expansion: missing \"]\""},
      {"echo $[ a\n]", "1:6: unterminated arithmetic expansion: missing \"]\""},
      {"echo ${a[']}", "1:6: unterminated parameter expansion: missing \"}\""},
      {"a &&", "1:3: \"&&\" must be followed by a command"},
      {"a |", "1:3: \"|\" must be followed by a command"},
      {"; a", "1:1: unexpected \";\""},
      {"a ;; b", "1:3: unexpected \";;\""},
      {"a )", "1:3: unexpected \")\""},
      {"(a", "1:1: \"(\" is missing its closing \")\""},
      {"()", "1:2: \"(\" must be followed by a command, found \")\""},
      {"{ a }", "1:1: \"{\" is missing its \"}\""},
      // A line continuation does not make "{" a plain word.
      {"{\\\n|x}", "2:1: unexpected \"|\""},
      {"if a; then b", "1:1: \"if\" is missing its \"fi\""},
      {"if a; fi", "1:7: unexpected \"fi\""},
      {"while a; do done", "1:13: \"do\" must be followed by a command, found \"done\""},
      {"fi", "1:1: unexpected \"fi\""},
      {"case x in a) b", "1:1: \"case\" is missing its \"esac\""},
      {"for 1 in a; do b; done", "1:5: \"for\" must be followed by a variable name"},
      {"echo >", "1:6: \">\" must be followed by a word, found end of input"},
      {"echo a(b)", "1:7: unexpected \"(\""},
      {"f() echo", "1:5: a function body must be a compound command"},
      {"a | ! b", "1:5: unexpected \"!\""},
      {"a |& ! b", "1:6: unexpected \"!\""},
      {"coproc ! a", "1:8: unexpected \"!\""},
      {"[[ a", "1:1: \"[[\" is missing its \"]]\""},
      {"a\0b", "1:2: invalid NUL byte"},
      {"echo `echo $(`", "1:12: unterminated command substitution: missing \")\""},
  };
  for (const Case& c : cases) {
    std::string_view in(c.in);
    // The row's own text was cut to "a" at the NUL, so the row is recognised by its expected
    // message and replaced by a view with an explicit length of 3. The view stays valid because it
    // points at a literal.
    if (c.want.find("NUL") != std::string::npos) in = std::string_view("a\0b", 3);
    auto file = ParseBash(in);
    // ASSERT is needed because the next lines read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(file) << c.in;
    EXPECT_EQ(file.error().Message(), c.want) << c.in;
    // Besides the message, the error must have the concrete type ParseError, so that callers can
    // recover it from the general error value.
    auto* pe = base::As<ParseError>(file.error());
    ASSERT_NE(pe, nullptr);
  }
}

// Node positions are byte offsets counted from 0, unlike the columns in error messages. Offsets
// only fit the text they came from, so text and file are replaced together in each section.
TEST(ParseBash, Positions) {
  std::string text = "  a b;c  &&  d &\n";
  auto file = ParseBash(text);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->stmts.size(), 2u);
  const Stmt* first = file->stmts[0];
  // A statement's range includes its terminator, here the ";" at offset 5, and likewise the "&" of
  // the second statement.
  EXPECT_EQ(SourceText(text, first), "a b;");
  EXPECT_EQ(first->semicolon, 5u);
  const Stmt* second = file->stmts[1];
  EXPECT_TRUE(second->background);
  EXPECT_EQ(SourceText(text, second), "c  &&  d &");
  auto* bin = second->cmd->As<BinaryCmd>();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->op_pos, 9u);
  EXPECT_EQ(SourceText(text, bin->y), "d");

  // Redirection parts and word parts point back into the text.
  text = "ls 2> \"/dev/null\" x${y}z";
  file = ParseBash(text);
  ASSERT_TRUE(file);
  const Stmt* s = file->stmts[0];
  const Redirect* r = s->redirs[0];
  EXPECT_EQ(SourceText(text, r), "2> \"/dev/null\"");
  EXPECT_EQ(SourceText(text, r->n), "2");
  // The operator's position differs from the start of the redirection: the descriptor 2 is at
  // offset 3 and ">" at offset 4.
  EXPECT_EQ(r->op_pos, 4u);
  EXPECT_EQ(SourceText(text, r->word), "\"/dev/null\"");
  // Index 1 although it is the last word in the text, because the redirection between it and "ls"
  // is not among the arguments.
  const Word* w = s->cmd->As<CallExpr>()->args[1];
  ASSERT_EQ(w->parts.size(), 3u);
  EXPECT_EQ(SourceText(text, w->parts[1]), "${y}");
  EXPECT_EQ(SourceText(text, w->parts[2]), "z");

  // Inside backquotes positions map back through the removed backslashes.
  text = "echo `a \\$b c`";
  file = ParseBash(text);
  ASSERT_TRUE(file);
  const auto* cs = file->stmts[0]->cmd->As<CallExpr>()->args[1]->parts[0]->As<CmdSubst>();
  ASSERT_NE(cs, nullptr);
  const auto* inner = cs->stmts[0]->cmd->As<CallExpr>();
  // The substitution is parsed with the backslash removed, so this argument is $b to the parser
  // but covers three characters in the source. The check on "c" after it would be off by one if
  // the removed backslash were not counted.
  EXPECT_EQ(SourceText(text, inner->args[1]), "\\$b");
  EXPECT_EQ(SourceText(text, inner->args[2]), "c");
  EXPECT_EQ(SourceText(text, cs), "`a \\$b c`");

  // A here-document body lies after the line of its operator.
  text = "cat <<-E >o\n\tbody $x\n\tE\n";
  file = ParseBash(text);
  ASSERT_TRUE(file);
  const Redirect* h = file->stmts[0]->redirs[0];
  // The body is a child of the redirection yet lies outside its range, and outside the statement's
  // range too. Code that works with ranges must not assume that a parent encloses all its
  // children.
  EXPECT_EQ(SourceText(text, h), "<<-E");
  // The source range keeps the leading tab that <<- strips from the body's value.
  EXPECT_EQ(SourceText(text, h->hdoc), "\tbody $x\n");
  EXPECT_EQ(SourceText(text, h->hdoc->parts[1]), "$x");
  EXPECT_EQ(SourceText(text, file->stmts[0]), "cat <<-E >o");

  // The three arithmetic forms span their brackets; the expression spans the inside only.
  text = "(( a )) >o; echo $((b+1))$[ c ]";
  file = ParseBash(text);
  ASSERT_TRUE(file);
  const auto* cmd = file->stmts[0]->cmd->As<ArithmCmd>();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(SourceText(text, cmd), "(( a ))");
  EXPECT_EQ(SourceText(text, cmd->expr), " a ");
  EXPECT_EQ(SourceText(text, file->stmts[0]), "(( a )) >o;");
  const Word* arith = file->stmts[1]->cmd->As<CallExpr>()->args[1];
  ASSERT_EQ(arith->parts.size(), 2u);
  EXPECT_EQ(SourceText(text, arith->parts[0]), "$((b+1))");
  EXPECT_EQ(SourceText(text, arith->parts[0]->As<ArithmExp>()->expr), "b+1");
  EXPECT_EQ(SourceText(text, arith->parts[1]), "$[ c ]");
  EXPECT_EQ(SourceText(text, arith->parts[1]->As<ArithmExp>()->expr), " c ");
}

// The callback's return value decides whether Walk goes down into the node's children.
TEST(Walk, VisitsInSourceOrderAndSkipsChildren) {
  auto file = ParseBash("a $(b) | c \"$d\"");
  ASSERT_TRUE(file);
  std::vector<std::string> calls;
  Walk(*file, [&](const Node& n) {
    // Reading args[0] relies on each call in this input having a command word; a call made only of
    // assignments has no arguments. The order a, b, c shows that the substitution inside the first
    // command is visited before the second command.
    if (auto* c = n.As<CallExpr>()) calls.push_back(D(c->args[0]));
    return true;
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));

  // The only parameter, $d, sits inside double quotes. Returning false for the quoted node keeps
  // the walk out of it, so the count stays 0; with true it would be 1.
  int params = 0;
  Walk(*file, [&](const Node& n) {
    if (n.kind == NodeKind::kParamExp) ++params;
    return n.kind != NodeKind::kDblQuoted;  // skip what is inside double quotes
  });
  EXPECT_EQ(params, 0);
  // A null root must be accepted; the test only requires that the call returns.
  Walk(nullptr, [](const Node&) { return true; });
}

// Rows worth tracing: in "{a}b,c}" the first "}" comes before any comma and so does not close the
// group, which leaves the elements "a}b" and "c". The pair "{}" at the start of a word is literal,
// so "{},c}" is unchanged, while "x{},c}" splits into "}" and "c". A sequence needs matching ends,
// so "{1..b}" is left alone.
TEST(SplitBraces, Table) {
  struct {
    std::string in;
    std::string want;  // empty: the word has no brace expansion and comes back as it is
  } cases[] = {
      {"{a,b}", "{a|b}"},
      {"x{a,b}y", "<x,{a|b},y>"},
      {"{a,{b,c}}", "{a|{b|c}}"},
      {"{x{a,b}}", "<{x,{a|b},}>"},
      {"{a,b}{1..3}", "<{a|b},{1..3}>"},
      {"{a..e..2}", "{a..e..2}"},
      {"{-1..+3}", "{-1..+3}"},
      {"{,x}", "{<>|x}"},
      {"{a,$x}", "{a|$x}"},
      {"{a,'b c'}", "{a|'b c'}"},
      {"{a}", ""},
      {"{}", ""},
      {"{1..b}", ""},
      {"{1..2..x}", ""},
      {"\\{a,b}", ""},
      {"{a\\,b}", ""},
      {"{a}b,c}", "{a}b|c}"},
      {"{..{a,b}}", "{<..,{a|b}>}"},
      {"x{},c}", "<x,{}|c}>"},
      {"{},c}", ""},
      {"{x{a..b}}", "<{x,{a..b},}>"},
      {"'{a,b}'", ""},
      {"{$x}", ""},
  };
  for (const auto& c : cases) {
    auto file = ParseBash("echo " + c.in);
    ASSERT_TRUE(file) << c.in;
    const Word* w = file->stmts[0]->cmd->As<CallExpr>()->args[1];
    // Declared before the split word so that it is still alive when D renders the result.
    Arena arena;
    const Word* split = SplitBraces(w, arena);
    if (c.want.empty()) {
      // Compares pointers: a word without brace expansion must come back as the same node, not as
      // an equal copy.
      EXPECT_EQ(split, w) << c.in;
    } else {
      EXPECT_EQ(D(split), c.want) << c.in;
    }
  }
}

// ---- Robustness ----

TEST(ParseBash, DeepNestingIsRefused) {
  // Most rows repeat one nesting construct far beyond any sensible depth, so that unlimited
  // recursion would exhaust the stack. The "&&" and "|" chains are well-formed, so only a depth
  // bound can refuse them: they group from the left and grow one level per operator.
  const std::string inputs[] = {
      Repeat("$(", 50000),
      Repeat("(", 50000),
      Repeat("{ ", 50000),
      Repeat("\"$(", 50000),
      Repeat("${x:-", 50000),
      Repeat("$((", 50000),
      "echo " + Repeat("a=(", 50000),
      Repeat("if a; then ", 50000),
      Repeat("f() ", 50000) + "{ a; }",
      Repeat("time ", 50000),
      Repeat("coproc ", 50000) + "a",
      Repeat("x && ", 5000) + "x",
      Repeat("x | ", 5000) + "x",
      "a " + Repeat("<(", 50000),
      "echo " + Repeat("[[ ", 2) + Repeat("$(", 50000),
  };
  for (const std::string& in : inputs) {
    auto file = ParseBash(in);
    // Only the first 20 characters go into the failure message, since the inputs run to hundreds
    // of thousands.
    EXPECT_FALSE(file) << in.substr(0, 20);
  }
  // Within the bounds nesting parses.
  std::string nested = Repeat("$(", 100) + "a" + Repeat(")", 100);
  EXPECT_TRUE(ParseBash("echo " + nested));
  // Together with the refused chain of 5000 above, this places the bound for "&&" somewhere
  // between 900 and 5000 operators.
  EXPECT_TRUE(ParseBash(Repeat("x && ", 900) + "x"));
  // Backquotes nest through doubled backslashes.
  EXPECT_EQ(Dump("echo `a \\`b \\\\\\`c\\\\\\`\\``"), "call(echo `call(a `call(b `call(c)`)`)`)");
}

// No time is measured here; superlinear work would show as a test that runs very slowly or never
// ends.
TEST(ParseBash, LongInputs) {
  // Many statements, long words, long here documents and many quotes: all linear.
  std::string many = Repeat("echo a; ", 20000);
  auto file = ParseBash(many);
  ASSERT_TRUE(file);
  // One statement per repetition; the blank after the last ";" must not add an empty one.
  EXPECT_EQ(file->stmts.size(), 20000u);
  EXPECT_TRUE(ParseBash("echo " + std::string(1 << 20, 'x')));
  EXPECT_TRUE(ParseBash("cat <<E\n" + Repeat("line $x\n", 20000) + "E\n"));
  EXPECT_TRUE(ParseBash("echo " + Repeat("'a'\"b\"$c", 20000)));
  EXPECT_TRUE(ParseBash("echo " + Repeat("{a,b}", 100000)));
  // One closer is missing, so the whole must fail. Each "$((" could also start a command
  // substitution holding a subshell, so trying both readings at every level could double the work
  // each time, up to 2 to the power of 150.
  EXPECT_FALSE(ParseBash("echo " + Repeat("$((", 150) + Repeat("))", 149)));
  // Unterminated heavy inputs fail without blowing up.
  EXPECT_FALSE(ParseBash("echo \"" + Repeat("$x ", 20000)));
  // With no closer anywhere, a fresh scan to the end from each of the 100000 openers would take
  // about 10 billion character steps.
  EXPECT_FALSE(ParseBash(Repeat("((", 100000)));
  EXPECT_FALSE(ParseBash(Repeat("$[", 100000)));
  EXPECT_TRUE(ParseBash(Repeat("a[", 100000) + "=1"));  // a command name, as in Bash

  // Brace splitting of a long word stays linear.
  file = ParseBash("echo " + Repeat("{a,b}", 20000) + Repeat("{", 20000) + Repeat("}", 20000));
  ASSERT_TRUE(file);
  Arena arena;
  const Word* split = SplitBraces(file->stmts[0]->cmd->As<CallExpr>()->args[1], arena);
  // The 20000 groups give one part each, and the unmatched run of "{" and "}" behind them stays
  // together as a single literal, which makes 20001.
  EXPECT_EQ(split->parts.size(), 20001u);
}

// Random texts over the characters that matter to the parser: every call must return.
TEST(ParseBash, FuzzNeverCrashes) {
  const std::string alphabet = " \t\n;&|()<>{}[]$`'\"\\#=!*?@+-,.:/~%^0129abEOF";
  const std::string fragments[] = {
      "$(",    "${",    "$((",  "))",    "<<EOF\n", "\nEOF\n", "<<-",       "`",
      "if ",   "then ", "fi",   "case ", " in ",    "esac",    ";;",        "do ",
      "done",  "for ",  "[[ ",  " ]]",   "{ ",      "; }",     "function ", "coproc ",
      "time ", "a=(",   "2>&1", "&>",    "<(",      "$'",      "\\\n"};
  // The seed is fixed and numbers are reduced with % instead of a library distribution, so each
  // run produces the same texts and a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 10000; ++iter) {
    std::string text;
    // Between 0 and 47 picks, so the empty text occurs as well. Fragments can make the text longer
    // than the number of picks.
    size_t len = rng() % 48;
    for (size_t k = 0; k < len; ++k) {
      // About one pick in four is a whole fragment, because keywords and multi-character operators
      // would rarely arise from single characters.
      if (rng() % 4 == 0) {
        text += fragments[rng() % std::size(fragments)];
      } else {
        text += alphabet[rng() % alphabet.size()];
      }
    }
    auto file = ParseBash(text);
    // Either outcome is fine for a random text; the tree checks apply only when it parsed.
    if (file) {
      // Every position of a parsed tree lies within the text.
      Walk(*file, [&](const Node& n) {
        EXPECT_LE(n.pos, n.end) << text;
        EXPECT_LE(n.end, text.size()) << text;
        return true;
      });
      Arena arena;
      Walk(*file, [&](const Node& n) {
        // The result is dropped, as splitting any parsed word only has to return.
        if (auto* w = n.As<Word>()) SplitBraces(w, arena);
        return true;
      });
    }
    // These take the text itself and run for texts that failed to parse too. Their results are
    // ignored.
    StaticFields(text);
    AnalyzeApprovalFeatures(text);
    ContainsUnquotedGlob(text);
    SplitTopLevel(text);
  }
  // Raw random bytes as well.
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text;
    size_t len = rng() % 64;
    // Covers all 256 byte values, including NUL and those that are negative where char is signed.
    // The generator continues from the loop above, so a change there also changes these texts.
    for (size_t k = 0; k < len; ++k) text += static_cast<char>(rng() % 256);
    (void)ParseBash(text);
    StaticFields(text);
  }
}

}  // namespace
}  // namespace kestovan::shellparse
