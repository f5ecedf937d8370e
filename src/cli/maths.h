// Maths in answers: LaTeX to one line of Unicode, the two passes over a message's Markdown source
// before it is parsed (maths delimiters, strong emphasis next to CJK punctuation), and the inline
// maths parser added to the CommonMark parser as a syntax extension with its own node type.
#pragma once

#include <string>
#include <string_view>

// The parser's handles (cmark-gfm.h), declared here so that callers need not include it.
struct cmark_node;

namespace kestovan::cli {

// ---- LaTeX to Unicode ---------------------------------------------------------------------------

// The LaTeX source of one formula as a single line of Unicode text: Greek letters and symbols for
// commands, superscript and subscript characters where Unicode has them ("x^2" gives "x²"), "a/b"
// for fractions, roots, double-struck capitals and combining accents. Never fails: what it does
// not know passes through readable. Arguments (scripts, fraction parts, roots, accents) nested
// deeper than kMathMaxDepth are copied as written.
std::string convertMath(std::u32string_view latex);
// The same for UTF-8 text (bytes that are not UTF-8 become U+FFFD).
std::string convertMath(std::string_view latex);

// How deep arguments may nest before their text is copied unconverted.
inline constexpr int kMathMaxDepth = 64;

// ---- Source passes ------------------------------------------------------------------------------

// LaTeX delimiters to dollars ("\(" "\)" to "$", "\[" "\]" to "$$") and display maths written over
// several lines joined into one line (its line feeds become spaces). A "$$" that is never closed
// turns every later line feed outside code into a space. Code spans and backtick fences are left
// alone; every run of three backticks toggles a fence wherever it stands.
std::string normalizeMath(std::string_view markdown);
// Whether the text holds a delimiter the maths passes read ("$", "\(", "\["): a text without one
// has no formula.
bool mayHoldMath(std::string_view markdown);

// A closing "**" right after CJK punctuation gets one space after it, so that it still closes its
// strong emphasis when a letter follows. Code regions as for normalizeMath.
std::string fixCJKEmphasis(std::string_view markdown);

// CJK punctuation: the CJK symbols block, the punctuation of the fullwidth and halfwidth forms, and
// any other non-ASCII code point of Unicode's punctuation categories.
bool isCJKPunct(char32_t cp);

// Both passes in the renderer's order: fixCJKEmphasis(normalizeMath(markdown)).
std::string prepareMarkdownSource(std::string_view markdown);

// ---- The maths inline parser --------------------------------------------------------------------

// The type name of maths nodes (cmark_node_get_type_string).
inline constexpr std::string_view kMathNodeKind = "Math";

// The document of a Markdown text parsed with the maths inline parser (trigger "$") and, when
// `tables` is set, the library's "table" extension; the caller frees it with cmark_node_free
// (maths nodes free their span with the node). Null when the parser fails.
//
// Parses take turns under one process-wide lock, and every parse with the maths parser must come
// through here: the library marks an extension's trigger characters in one process-wide table for
// the time of each parse's inline pass and clears them at its end, so a parse finishing on
// another thread would switch maths off in the middle of this one. The extension and its node type
// are made once per process (registering the library's core extensions too, which is not
// thread-safe, and letting table cells hold maths nodes) and never change afterwards.
cmark_node* parseWithMath(std::string_view markdown, bool tables);

// What a maths node carries. `source` is the LaTeX between the delimiters, trimmed; `value` its
// Unicode form (convertMath); `display` is set for "$$" spans.
struct mathSpan {
  std::string value;
  std::string source;
  bool display = false;
};

// True when the node is a maths node made by the parser above.
bool isMathNode(cmark_node* node);
// The span of a maths node; nullptr for any other node. Valid while the node lives. (A maths node
// is not a leaf to cmark's iterator: it is entered and exited.)
const mathSpan* mathSpanOf(cmark_node* node);

}  // namespace kestovan::cli
