// LaTeX to Unicode and the two source passes of a message's Markdown.
//
// The converter walks the source once. Brace pairs are matched up front in one pass with a stack,
// so reading a braced argument is a table look-up rather than a scan for its closing brace, and
// nested arguments are converted as ranges of the one source rather than as copies. Arguments
// nested deeper than kMathMaxDepth are copied as written, which bounds the work at a fixed
// multiple of the source length and the recursion at a fixed depth, whatever the model writes.
#include "cli/maths.h"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace kestovan::cli {
namespace {

// ---- Tables -------------------------------------------------------------------------------------

const std::unordered_map<std::string_view, std::u32string_view>& mathSymbols() {
  static const std::unordered_map<std::string_view, std::u32string_view> table = {
      // Greek lower case.
      {"alpha", U"α"},
      {"beta", U"β"},
      {"gamma", U"γ"},
      {"delta", U"δ"},
      {"epsilon", U"\u03B5"},
      {"varepsilon", U"\u03B5"},
      {"zeta", U"ζ"},
      {"eta", U"η"},
      {"theta", U"θ"},
      {"vartheta", U"\u03D1"},
      {"iota", U"ι"},
      {"kappa", U"κ"},
      {"lambda", U"λ"},
      {"mu", U"μ"},
      {"nu", U"ν"},
      {"xi", U"ξ"},
      {"omicron", U"ο"},
      {"pi", U"π"},
      {"varpi", U"\u03D6"},
      {"rho", U"ρ"},
      {"varrho", U"\u03F1"},
      {"sigma", U"σ"},
      {"varsigma", U"\u03C2"},
      {"tau", U"τ"},
      {"upsilon", U"υ"},
      {"phi", U"\u03C6"},
      {"varphi", U"\u03D5"},
      {"chi", U"χ"},
      {"psi", U"ψ"},
      {"omega", U"ω"},
      // Greek capitals.
      {"Gamma", U"Γ"},
      {"Delta", U"Δ"},
      {"Theta", U"Θ"},
      {"Lambda", U"Λ"},
      {"Xi", U"Ξ"},
      {"Pi", U"Π"},
      {"Sigma", U"Σ"},
      {"Upsilon", U"Υ"},
      {"Phi", U"Φ"},
      {"Psi", U"Ψ"},
      {"Omega", U"Ω"},
      // Operators.
      {"times", U"×"},
      {"div", U"÷"},
      {"cdot", U"\u00B7"},
      {"ast", U"\u2217"},
      {"star", U"\u22C6"},
      {"pm", U"±"},
      {"mp", U"∓"},
      {"oplus", U"⊕"},
      {"ominus", U"⊖"},
      {"otimes", U"⊗"},
      {"oslash", U"⊘"},
      {"odot", U"⊙"},
      {"circ", U"\u2218"},
      {"bullet", U"\u2022"},
      {"setminus", U"\u2216"},
      // Relations.
      {"leq", U"≤"},
      {"le", U"≤"},
      {"geq", U"≥"},
      {"ge", U"≥"},
      {"neq", U"≠"},
      {"ne", U"≠"},
      {"equiv", U"≡"},
      {"approx", U"≈"},
      {"cong", U"≅"},
      {"sim", U"\u223C"},
      {"simeq", U"≃"},
      {"propto", U"∝"},
      {"ll", U"≪"},
      {"gg", U"≫"},
      {"doteq", U"≐"},
      {"asymp", U"≍"},
      // Arrows.
      {"leftarrow", U"←"},
      {"rightarrow", U"→"},
      {"to", U"→"},
      {"gets", U"←"},
      {"leftrightarrow", U"↔"},
      {"Leftarrow", U"⇐"},
      {"Rightarrow", U"⇒"},
      {"Leftrightarrow", U"⇔"},
      {"implies", U"⇒"},
      {"iff", U"⇔"},
      {"mapsto", U"↦"},
      {"uparrow", U"↑"},
      {"downarrow", U"↓"},
      {"longrightarrow", U"\u27F6"},
      {"longleftarrow", U"\u27F5"},
      // Big operators and calculus.
      {"sum", U"\u2211"},
      {"prod", U"\u220F"},
      {"coprod", U"∐"},
      {"int", U"∫"},
      {"iint", U"∬"},
      {"iiint", U"∭"},
      {"oint", U"∮"},
      {"nabla", U"∇"},
      {"partial", U"∂"},
      {"infty", U"∞"},
      {"surd", U"√"},
      // Sets and logic.
      {"in", U"∈"},
      {"notin", U"∉"},
      {"ni", U"∋"},
      {"subset", U"⊂"},
      {"supset", U"⊃"},
      {"subseteq", U"⊆"},
      {"supseteq", U"⊇"},
      {"cup", U"∪"},
      {"cap", U"∩"},
      {"emptyset", U"∅"},
      {"varnothing", U"∅"},
      {"forall", U"∀"},
      {"exists", U"∃"},
      {"nexists", U"∄"},
      {"neg", U"¬"},
      {"lnot", U"¬"},
      {"land", U"∧"},
      {"wedge", U"∧"},
      {"lor", U"∨"},
      {"vee", U"∨"},
      // Geometry and other symbols.
      {"angle", U"∠"},
      {"perp", U"⊥"},
      {"parallel", U"∥"},
      {"mid", U"\u2223"},
      {"nmid", U"∤"},
      {"triangle", U"\u25B3"},
      {"square", U"\u25A1"},
      {"diamond", U"\u25C7"},
      {"top", U"⊤"},
      {"bot", U"⊥"},
      {"vdash", U"⊢"},
      {"models", U"⊨"},
      {"therefore", U"∴"},
      {"because", U"∵"},
      {"prime", U"\u2032"},
      {"degree", U"°"},
      {"deg", U"°"},
      {"hbar", U"ℏ"},
      {"ell", U"ℓ"},
      {"Re", U"ℜ"},
      {"Im", U"ℑ"},
      {"aleph", U"ℵ"},
      {"wp", U"℘"},
      // Dots.
      {"ldots", U"…"},
      {"dots", U"\u2026"},
      {"cdots", U"\u22EF"},
      {"vdots", U"⋮"},
      {"ddots", U"⋱"},
      // Delimiters.
      {"langle", U"\u27E8"},
      {"rangle", U"\u27E9"},
      {"lceil", U"⌈"},
      {"rceil", U"⌉"},
      {"lfloor", U"⌊"},
      {"rfloor", U"⌋"},
      {"backslash", U"\\"},
      // Spacing.
      {"quad", U"  "},
      {"qquad", U"    "},
      {"space", U" "},
      {"thinspace", U" "},
      // Operator names print as themselves.
      {"lim", U"lim"},
      {"sin", U"sin"},
      {"cos", U"cos"},
      {"tan", U"tan"},
      {"log", U"log"},
      {"ln", U"ln"},
      {"exp", U"exp"},
      {"min", U"min"},
      {"max", U"max"},
      {"det", U"det"},
      {"gcd", U"gcd"},
      {"dim", U"dim"},
      {"ker", U"ker"},
  };
  return table;
}

const std::unordered_map<std::string_view, char32_t>& mathAccents() {
  static const std::unordered_map<std::string_view, char32_t> table = {
      {"hat", U'\u0302'},      {"widehat", U'\u0302'}, {"bar", U'\u0304'},
      {"overline", U'\u0304'}, {"vec", U'\u20D7'},     {"dot", U'\u0307'},
      {"ddot", U'\u0308'},     {"tilde", U'\u0303'},   {"widetilde", U'\u0303'},
      {"acute", U'\u0301'},    {"grave", U'\u0300'},   {"check", U'\u030C'},
  };
  return table;
}

// Script tables by ASCII character; 0 where a character has no script form.
using asciiMap = std::array<char32_t, 128>;

asciiMap makeScriptMap(std::u32string_view digits_and_signs, std::u32string_view letters,
                       std::string_view letter_keys) {
  asciiMap map{};
  const std::string_view keys = "0123456789+-=()";
  for (size_t i = 0; i < keys.size(); ++i) {
    map[static_cast<unsigned char>(keys[i])] = digits_and_signs[i];
  }
  for (size_t i = 0; i < letter_keys.size(); ++i) {
    map[static_cast<unsigned char>(letter_keys[i])] = letters[i];
  }
  return map;
}

const asciiMap& superscriptMap() {
  static const asciiMap map = makeScriptMap(
      U"\u2070\u00B9\u00B2\u00B3\u2074\u2075\u2076\u2077\u2078\u2079\u207A\u207B\u207C\u207D\u207E",
      U"\u1D43\u1D47\u1D9C\u1D48\u1D49\u1DA0\u1D4D\u02B0\u2071\u02B2\u1D4F\u02E1\u1D50\u207F\u1D52"
      U"\u1D56\u02B3\u02E2\u1D57\u1D58\u1D5B\u02B7\u02E3\u02B8\u1DBB",
      "abcdefghijklmnoprstuvwxyz");
  return map;
}

const asciiMap& subscriptMap() {
  static const asciiMap map = makeScriptMap(
      U"\u2080\u2081\u2082\u2083\u2084\u2085\u2086\u2087\u2088\u2089\u208A\u208B\u208C\u208D\u208E",
      U"\u2090\u2091\u2095\u1D62\u2C7C\u2096\u2097\u2098\u2099\u2092\u209A\u1D63\u209B\u209C\u1D64"
      U"\u1D65\u2093",
      "aehijklmnoprstuvx");
  return map;
}

// Double-struck capitals: the mathematical alphanumerics from U+1D538, with the seven letters
// that Unicode encodes among the letterlike symbols instead.
const std::array<char32_t, 26>& blackboardMap() {
  static const std::array<char32_t, 26> map = [] {
    std::array<char32_t, 26> m{};
    for (int i = 0; i < 26; ++i) m[i] = U'\U0001D538' + static_cast<char32_t>(i);
    m['C' - 'A'] = U'\u2102';
    m['H' - 'A'] = U'\u210D';
    m['N' - 'A'] = U'\u2115';
    m['P' - 'A'] = U'\u2119';
    m['Q' - 'A'] = U'\u211A';
    m['R' - 'A'] = U'\u211D';
    m['Z' - 'A'] = U'\u2124';
    return m;
  }();
  return map;
}

bool isASCIILetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The text with every character mapped, or empty and false when one has no entry.
bool mapAll(std::u32string_view text, const asciiMap& table, std::u32string& out) {
  out.clear();
  for (char32_t c : text) {
    char32_t m = c < 128 ? table[c] : 0;
    if (m == 0) return false;
    out += m;
  }
  return true;
}

// A script is either converted whole or marked whole: "x²", "x^q", "x^(Ab)".
std::u32string scriptForm(std::u32string_view text, const asciiMap& table, char32_t mark) {
  std::u32string out;
  if (mapAll(text, table, out)) return out;
  out.clear();
  out += mark;
  if (text.size() == 1) {
    out += text;
  } else {
    out += U'(';
    out += text;
    out += U')';
  }
  return out;
}

std::u32string superscript(std::u32string_view text) {
  return scriptForm(text, superscriptMap(), U'^');
}
std::u32string subscript(std::u32string_view text) {
  return scriptForm(text, subscriptMap(), U'_');
}

std::u32string blackboard(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) {
    if (c >= U'A' && c <= U'Z') c = blackboardMap()[c - U'A'];
  }
  return out;
}

// A converted part of a fraction or root: in parentheses when longer than one code point.
void appendGrouped(std::u32string& out, std::u32string_view part) {
  if (part.size() > 1) {
    out += U'(';
    out += part;
    out += U')';
  } else {
    out += part;
  }
}

std::u32string renderSqrt(std::u32string_view index, std::u32string_view argument) {
  std::u32string out;
  if (index.empty() || index == U"2") {
    out += U'√';
  } else if (index == U"3") {
    out += U'\u221B';
  } else if (index == U"4") {
    out += U'\u221C';
  } else {
    out += superscript(index);
    out += U'√';
  }
  appendGrouped(out, argument);
  return out;
}

// ---- The converter ------------------------------------------------------------------------------

struct atom {
  size_t begin = 0;  // the atom's text is src[begin, end)
  size_t end = 0;
  size_t next = 0;  // where reading goes on
};

class mathConverter {
 public:
  explicit mathConverter(std::u32string_view src) : src_(src), match_(src.size(), kNone) {
    std::vector<size_t> open;
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == U'{') {
        open.push_back(i);
      } else if (src_[i] == U'}' && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  std::u32string run() {
    std::u32string out;
    convert(0, src_.size(), 0, out);
    return out;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::u32string converted(const atom& a, int depth) {
    std::u32string out;
    convert(a.begin, a.end, depth, out);
    return out;
  }

  void convert(size_t b, size_t e, int depth, std::u32string& out) {
    if (depth > kMathMaxDepth) {
      out.append(src_.substr(b, e - b));
      return;
    }
    size_t i = b;
    while (i < e) {
      char32_t c = src_[i];
      switch (c) {
        case U'&':
        case U'~':
          out += U' ';
          ++i;
          break;
        case U'\\':
          i = command(i, e, depth, out);
          break;
        case U'^':
        case U'_': {
          atom a = readAtom(i + 1, e, false);
          std::u32string inner = converted(a, depth + 1);
          out += c == U'^' ? superscript(inner) : subscript(inner);
          i = a.next;
          break;
        }
        case U'$':
        case U'{':
        case U'}':
          ++i;
          break;
        default:
          out += c;
          ++i;
      }
    }
  }

  // One argument at i within [.., e): a braced group (without its braces; the rest of the range
  // when unclosed), a command with its backslash, or one character.
  atom readAtom(size_t i, size_t e, bool skip_spaces) const {
    if (skip_spaces) {
      while (i < e && src_[i] == U' ') ++i;
    }
    if (i >= e) return {i, i, i};
    if (src_[i] == U'\\') {
      if (i + 1 >= e) return {i, i + 1, i + 1};
      if (!isASCIILetter(src_[i + 1])) return {i, i + 2, i + 2};
      size_t j = i + 1;
      while (j < e && isASCIILetter(src_[j])) ++j;
      return {i, j, j};
    }
    if (src_[i] == U'{') {
      size_t m = match_[i];
      if (m != kNone && m < e) return {i + 1, m, m + 1};
      return {i + 1, e, e};
    }
    return {i, i + 1, i + 1};
  }

  // The command whose backslash is at i; returns the position after it.
  size_t command(size_t i, size_t e, int depth, std::u32string& out) {
    if (i + 1 >= e) return e;
    char32_t n = src_[i + 1];
    switch (n) {
      case U' ':
      case U'!':
      case U',':
      case U':':
      case U';':
        out += U' ';
        return i + 2;
      case U'\\':
        out += U"  ";
        return i + 2;
      default:
        break;
    }
    if (!isASCIILetter(n)) {
      out += n;
      return i + 2;
    }
    size_t j = i + 1;
    while (j < e && isASCIILetter(src_[j])) ++j;
    std::string name;
    name.reserve(j - i - 1);
    for (size_t k = i + 1; k < j; ++k) name += static_cast<char>(src_[k]);

    static constexpr std::array<std::string_view, 14> kSizing = {
        "big",  "Big",  "bigl",  "bigr",   "bigg",     "Bigl",      "Bigr",
        "Bigg", "left", "right", "limits", "nolimits", "textstyle", "displaystyle"};
    static constexpr std::array<std::string_view, 11> kVerbatim = {
        "text",   "textrm", "textbf", "textit",  "mathrm",      "mathsf",
        "mathtt", "mathbf", "mathit", "mathcal", "operatorname"};
    auto among = [&name](const auto& names) {
      for (std::string_view s : names) {
        if (s == name) return true;
      }
      return false;
    };

    if (among(kSizing)) return j;
    if (name == "begin" || name == "end") return readAtom(j, e, true).next;
    if (name == "frac" || name == "dfrac" || name == "tfrac") {
      atom num = readAtom(j, e, true);
      atom den = readAtom(num.next, e, true);
      appendGrouped(out, converted(num, depth + 1));
      out += U'/';
      appendGrouped(out, converted(den, depth + 1));
      return den.next;
    }
    if (name == "sqrt") return sqrtCommand(j, e, depth, out);
    if (among(kVerbatim)) {
      atom a = readAtom(j, e, true);
      out.append(src_.substr(a.begin, a.end - a.begin));
      return a.next;
    }
    if (name == "mathbb") {
      atom a = readAtom(j, e, true);
      out += blackboard(src_.substr(a.begin, a.end - a.begin));
      return a.next;
    }
    if (auto it = mathAccents().find(name); it != mathAccents().end()) {
      atom a = readAtom(j, e, true);
      std::u32string inner = converted(a, depth + 1);
      if (inner.empty()) {
        out += it->second;
      } else {
        out += inner[0];
        out += it->second;
        out.append(inner, 1);
      }
      return a.next;
    }
    if (auto it = mathSymbols().find(name); it != mathSymbols().end()) {
      out += it->second;
      return j;
    }
    out.append(src_.substr(i + 1, j - i - 1));
    return j;
  }

  // A root after "\sqrt" at j: an optional raw index in brackets, then the argument.
  size_t sqrtCommand(size_t j, size_t e, int depth, std::u32string& out) {
    std::u32string_view index;
    size_t at = j;
    if (j < e && src_[j] == U'[') {
      size_t close = src_.substr(0, e).find(U']', j + 1);
      if (close == std::u32string_view::npos) {
        out += U'√';  // an unclosed index swallows the rest
        return e;
      }
      index = src_.substr(j + 1, close - j - 1);
      at = close + 1;
    }
    atom a = readAtom(at, e, true);
    out += renderSqrt(index, converted(a, depth + 1));
    return a.next;
  }

  std::u32string_view src_;
  std::vector<size_t> match_;  // for each "{", the index of its "}" (kNone when unclosed)
};

std::string toUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
}

// ---- Source passes ------------------------------------------------------------------------------

// The code regions both passes leave alone: a fence toggled by every run of three backticks
// wherever it stands (so the fourth backtick of a closing "````" opens a code span, as it does for
// the renderer this mirrors), and a code span toggled by a single backtick outside a fence. Tilde
// fences and indented code are not code here.
class codeRegions {
 public:
  // Copies the code-region bytes at s[i] into out and returns how many it took; 0 when s[i] is
  // outside code and is the caller's to handle.
  size_t step(std::string_view s, size_t i, std::string& out) {
    if (s.compare(i, 3, "```") == 0) {
      out += "```";
      fence_ = !fence_;
      return 3;
    }
    if (s[i] == '`') {
      if (!fence_) span_ = !span_;
      out += '`';
      return 1;
    }
    if (fence_ || span_) {
      out += s[i];
      return 1;
    }
    return 0;
  }

 private:
  bool fence_ = false;
  bool span_ = false;
};

// The code point that ends just before s[i] (U+FFFD for a broken sequence).
char32_t runeBefore(std::string_view s, size_t i) {
  size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t size = 0;
  char32_t cp = base::DecodeRune(s, start, size);
  return start + size == i ? cp : U'\uFFFD';
}

}  // namespace

std::string convertMath(std::u32string_view latex) { return toUTF8(mathConverter(latex).run()); }

std::string convertMath(std::string_view latex) {
  std::u32string cps;
  cps.reserve(latex.size());
  for (size_t i = 0; i < latex.size();) {
    size_t size = 0;
    cps += base::DecodeRune(latex, i, size);
    i += size;
  }
  return convertMath(std::u32string_view(cps));
}

bool mayHoldMath(std::string_view markdown) {
  return markdown.find('$') != std::string_view::npos ||
         markdown.find("\\(") != std::string_view::npos ||
         markdown.find("\\[") != std::string_view::npos;
}

std::string normalizeMath(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  codeRegions code;
  bool display = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = code.step(s, i, out)) {
      i += n;
      continue;
    }
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\\' && (next == '(' || next == ')')) {
      out += '$';
      i += 2;
    } else if (c == '\\' && (next == '[' || next == ']')) {
      out += "$$";
      display = next == '[';
      i += 2;
    } else if (c == '\\' && next == '\\') {
      out += "\\\\";
      i += 2;
    } else if (c == '$' && next == '$') {
      out += "$$";
      display = !display;
      i += 2;
    } else if (display && (c == '\n' || c == '\r')) {
      // A CR LF line end is one line end.
      out += ' ';
      i += c == '\r' && next == '\n' ? 2 : 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string fixCJKEmphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  codeRegions code;
  bool strong = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = code.step(s, i, out)) {
      i += n;
      continue;
    }
    if (s[i] == '\n') {
      out += '\n';
      strong = false;
      ++i;
    } else if (s.compare(i, 2, "**") == 0) {
      out += "**";
      if (strong && i > 0 && isCJKPunct(runeBefore(s, i))) out += ' ';
      strong = !strong;
      i += 2;
    } else {
      out += s[i];
      ++i;
    }
  }
  return out;
}

bool isCJKPunct(char32_t cp) {
  if (cp < 0x80) return false;
  if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF01 && cp <= 0xFF0F) ||
      (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF3F) ||
      (cp >= 0xFF5B && cp <= 0xFF65)) {
    return true;
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0;
}

std::string prepareMarkdownSource(std::string_view markdown) {
  return fixCJKEmphasis(normalizeMath(markdown));
}

}  // namespace kestovan::cli
