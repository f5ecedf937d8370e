#include "cli/maths.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {
namespace {

TEST(ConvertMathTest, Table) {
  struct Case {
    std::string_view latex;
    std::string_view want;
  } cases[] = {
      {"x^2", "x²"},
      {"x^{10}", "x¹⁰"},
      {"x^{ab}", "xᵃᵇ"},
      {"x^{q}", "x^q"},
      {"x^{Ab}", "x^(Ab)"},
      {"e^{i\\pi}", "e^(iπ)"},
      {"a_{ij}", "aᵢⱼ"},
      {"x_{\\max}", "xₘₐₓ"},
      {"\\alpha_1", "α₁"},
      {"\\sum_{i=1}^{n} i", "∑ᵢ₌₁ⁿ i"},
      {"\\int_0^\\infty e^{-x} dx", "∫₀^∞ e⁻ˣ dx"},
      {"\\lim_{x \\to 0}", "lim_(x → 0)"},
      {"\\frac{a+b}{2}", "(a+b)/2"},
      {"\\frac12", "1/2"},
      {"\\dfrac {x}  {y}", "x/y"},
      {"\\left(\\frac{1}{2}\\right)", "(1/2)"},
      {"\\sqrt{2}", "√2"},
      {"\\sqrt{x+1}", "√(x+1)"},
      {"\\sqrt[2]{x}", "√x"},
      {"\\sqrt[3]{x}", "∛x"},
      {"\\sqrt[4]{x}", "∜x"},
      {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\sqrt[3 x + y", "√"},  // an unclosed index swallows the rest
      {"\\mathbb{R}", "ℝ"},
      {"\\mathbb{N}_0", "ℕ₀"},
      {"\\mathbb{AZ1}", "\U0001D538ℤ1"},
      {"\\vec{v}", "v\u20D7"},
      {"\\hat{xy}", "x\u0302y"},
      {"\\bar{}", "\u0304"},
      {"\\mathbf{x^2}", "x^2"},
      {"\\text{if } x", "if  x"},
      {"\\operatorname{rank}(A)", "rank(A)"},
      {"\\biggl(", "biggl("},
      {"\\bigl( x \\bigr)", "( x )"},
      {"\\foo", "foo"},
      {"x^", "x"},
      {"x\\", "x"},
      {"\\{a\\}", "{a}"},
      {"{a}", "a"},
      {"\\%\\_\\$", "%_$"},
      {"a\\\\b", "a  b"},
      {"a\\,b\\;c\\!d\\:e\\ f", "a b c d e f"},
      {"a~b&c", "a b c"},
      {"\\epsilon\\varepsilon", "εε"},
      {"\\quad|\\qquad|", "  |    |"},
      {"\\backslash", "\\"},
      {"\\begin{cases} a & b \\\\ c \\end{cases}", " a   b    c "},
      {"α + \\alpha \\leq \\infty", "α + α ≤ ∞"},
      {"\\sin x \\cdot \\langle v \\rangle", "sin x · ⟨ v ⟩"},
      {"x^{{2}}", "x²"},
      {"x^{a", "xᵃ"},  // an unclosed group is the rest of the source
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertMath(c.latex), c.want) << c.latex;
  }
  EXPECT_EQ(convertMath(std::u32string_view(U"x^2")), "x²");
  EXPECT_EQ(convertMath(std::string_view("a\xff"
                                         "b")),
            "a\uFFFDb");
}

TEST(ConvertMathTest, NestingDeeperThanTheCapIsCopiedRaw) {
  auto hats = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\\hat{";
    s += "\\alpha";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  auto marks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u0302";
    return s;
  };
  // 64 levels are converted; the 65th argument is text as written, whose first code point (the
  // backslash) then carries every accent.
  EXPECT_EQ(convertMath(hats(kMathMaxDepth)), "α" + marks(kMathMaxDepth));
  EXPECT_EQ(convertMath(hats(kMathMaxDepth + 1)), "\\" + marks(kMathMaxDepth + 1) + "alpha");

  // Hostile depths finish without exhausting the stack.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "x^{\\frac{";
  EXPECT_FALSE(convertMath(deep).empty());
  EXPECT_EQ(convertMath(std::string(20000, '{') + "x"), "x");
}

TEST(MathSourcePassTest, NormalizeMath) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"\\(a\\) and \\[b\\]", "$a$ and $$b$$"},
      {"\\\\(a\\\\)", "\\\\(a\\\\)"},  // escaped backslashes start nothing
      {"\\x \\$ a\\", "\\x \\$ a\\"},
      {"$$\nx\n+ y\n$$\nnext\nline", "$$ x + y $$\nnext\nline"},
      {"\\[\na\n\\]\nb", "$$ a $$\nb"},
      {"$$\r\na\r\n$$", "$$ a $$"},
      {"$x$\n$y$", "$x$\n$y$"},
      {"text\n$$\na\nb\nc", "text\n$$ a b c"},  // never closed: every later line end joins
      {"`\\(a\\)` \\(b\\)", "`\\(a\\)` $b$"},
      {"```\n\\(a\\)\n$$\n```\n\\(b\\)", "```\n\\(a\\)\n$$\n```\n$b$"},
      {"x ```\\(a\\)``` \\(b\\)", "x ```\\(a\\)``` $b$"},  // a fence toggles mid-line
      {"``` `\\(a\\)` ```", "``` `\\(a\\)` ```"},          // a backtick inside a fence is code
      // The fourth backtick of a closing "````" opens a code span that runs to the next backtick.
      {"````\nc\n````\n\\(a\\)`\\(b\\)", "````\nc\n````\n\\(a\\)`$b$"},
      {"~~~\n\\(a\\)\n~~~", "~~~\n$a$\n~~~"},  // tilde fences are not code here
      {"    \\(a\\)", "    $a$"},              // nor is indented code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeMath(c.in), c.want) << c.in;
  }
}

TEST(MathSourcePassTest, FixCJKEmphasis) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"**重要。**但是", "**重要。** 但是"},
      {"**重要.**但是", "**重要.**但是"},
      {"**「引用」**文", "**「引用」** 文"},
      {"**好！**的", "**好！** 的"},
      {"**«a»**x", "**«a»** x"},                            // non-ASCII punctuation of any script
      {"。**强调。**x", "。**强调。** x"},                  // the opening run is never changed
      {"**一。\n**二。**x", "**一。\n**二。** x"},          // a line end resets the tracking
      {"`**一。**x` **二。**x", "`**一。**x` **二。** x"},  // code is left alone
      {"```\n**一。**x\n```", "```\n**一。**x\n```"},
      {"**a**b", "**a**b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixCJKEmphasis(c.in), c.want) << c.in;
  }
  EXPECT_EQ(prepareMarkdownSource("**\\(x\\)。**文"), "**$x$。** 文");
}

TEST(MathSourcePassTest, IsCJKPunct) {
  struct Case {
    char32_t cp;
    bool want;
  } cases[] = {
      {U'.', false},     {U'!', false},      {U'\u3002', true},  {U'\u3000', true},
      {U'\u300C', true}, {U'\uFF01', true},  {U'\uFF04', true},  {U'\uFF10', false},
      {U'\uFF1F', true}, {U'\uFF5E', true},  {U'\uFF21', false}, {U'\u00BF', true},
      {U'\u2014', true}, {U'\u00BB', true},  {U'\u00A9', false}, {U'\u4E00', false},
      {U'\uFF65', true}, {U'\uFF66', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCJKPunct(c.cp), c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

// ---- The inline parser over a real CommonMark parser --------------------------------------------

struct docDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using docPtr = std::unique_ptr<cmark_node, docDeleter>;

docPtr parse(std::string_view markdown, bool tables = false) {
  return docPtr(parseWithMath(markdown, tables));
}

// The inline nodes of a document in order: "math(src)" or "display(src)" with "=value" for
// maths, "code(text)", "strong[" ... "]", "\n" for a line break; adjacent text joined.
std::string inlines(cmark_node* doc) {
  std::string out;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(n);
    if (const mathSpan* span = mathSpanOf(n); span != nullptr && ev == CMARK_EVENT_ENTER) {
      EXPECT_TRUE(isMathNode(n));
      EXPECT_EQ(std::string_view(cmark_node_get_type_string(n)), kMathNodeKind);
      out += (span->display ? "display(" : "math(") + span->source + ")=" + span->value;
    } else if (type == CMARK_NODE_TEXT) {
      out += cmark_node_get_literal(n);
    } else if (type == CMARK_NODE_CODE) {
      out += std::string("code(") + cmark_node_get_literal(n) + ")";
    } else if (type == CMARK_NODE_STRONG) {
      out += ev == CMARK_EVENT_ENTER ? "strong[" : "]";
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      out += "\n";
    }
  }
  cmark_iter_free(it);
  return out;
}

TEST(MathParserTest, SpansInADocument) {
  struct Case {
    std::string_view markdown;
    std::string_view want;
  } cases[] = {
      {"a $x^2$ b", "a math(x^2)=x² b"},
      {"$$ \\sum_i x $$", "display(\\sum_i x)=∑ᵢ x"},
      {"it costs $5 and $6 today", "it costs $5 and $6 today"},  // ends with a space
      {"$x$5 but $x$ 5 and $x$a", "$x$5 but math(x)=x 5 and math(x)=xa"},
      {"$ x$ $x $", "$ x$ $x $"},
      {"$$ x $$", "display(x)=x"},
      {"$$  $$ and $ $", "$$  $$ and $ $"},
      {"$a\nb$", "$a\nb$"},                // never across a line end
      {"\\$x$ and $y\\$", "$x$ and $y$"},  // an escaped dollar opens and closes nothing
      {"$\\$5$ $a\\\\$", "math(\\$5)=$5 math(a\\\\)=a  "},
      {"`$x$` and $y$", "code($x$) and math(y)=y"},  // an earlier code span wins
      {"$a `b$ c`", "math(a `b)=a `b c`"},           // an earlier span wins over code too
      {"$$a$b$$", "display(a$b)=ab"},
      {"**$\\alpha$**", "strong[math(\\alpha)=α]"},
      {"$$$", "$$$"},
  };
  for (const auto& c : cases) {
    docPtr doc = parse(c.markdown);
    EXPECT_EQ(inlines(doc.get()), c.want) << c.markdown;
  }
}

TEST(MathParserTest, AfterTheSourcePasses) {
  struct Case {
    std::string_view markdown;
    std::string_view want;
  } cases[] = {
      {"\\(a_1\\) and \\[\\frac12\\]", "math(a_1)=a₁ and display(\\frac12)=1/2"},
      {"$$\n\\alpha\n+ b\n$$", "display(\\alpha + b)=α + b"},
      {"**重要。**但是", "strong[重要。] 但是"},
  };
  for (const auto& c : cases) {
    docPtr doc = parse(prepareMarkdownSource(c.markdown));
    EXPECT_EQ(inlines(doc.get()), c.want) << c.markdown;
  }
  // Without the repair the closing run cannot close.
  docPtr doc = parse("**重要。**但是");
  EXPECT_EQ(inlines(doc.get()), "**重要。**但是");
}

TEST(MathParserTest, BesideTheTableExtension) {
  docPtr doc = parse("| a | b | c |\n|---|---|---|\n| $x^2$ | $a|b$ |\n| $p\\|q$ |\n", true);
  // Cells are split first: "$a" and "b$" are cells of their own, an escaped bar is the cell's.
  EXPECT_EQ(inlines(doc.get()), "abcmath(x^2)=x²$ab$math(p|q)=p|q");
}

TEST(MathParserTest, OtherNodesAreNotMaths) {
  docPtr doc = parse("text `code`");
  cmark_node* para = cmark_node_first_child(doc.get());
  EXPECT_FALSE(isMathNode(nullptr));
  EXPECT_FALSE(isMathNode(para));
  EXPECT_EQ(mathSpanOf(cmark_node_first_child(para)), nullptr);
  EXPECT_EQ(mathSpanOf(cmark_node_last_child(para)), nullptr);
}

}  // namespace
}  // namespace kestovan::cli
