// HTML to readable text for web_fetch: the page is parsed by gumbo (HTML5) and its tree walked in
// document order as the start-tag, end-tag and text events the writer below turns into a light
// Markdown-like text. Elements the parser inserted on its own give no start event, and elements
// whose end tag was not written give no end event, so the events are those of the source's tags.
#include <gumbo.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "tool/builtin/web_fetch.h"

namespace kestovan::tool::builtin {
namespace web_fetch_html_detail {
namespace {

// The first code point of s (s not empty).
char32_t firstRune(std::string_view s) {
  size_t size = 0;
  return base::DecodeRune(s, 0, size);
}

// The code point that ends s (s not empty).
char32_t lastRune(std::string_view s, size_t& start) {
  start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
    --start;
  }
  size_t size = 0;
  char32_t c = base::DecodeRune(s, start, size);
  if (start + size != s.size()) {
    start = s.size() - 1;
    return 0xFFFD;
  }
  return c;
}

bool onlySpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    if (!base::IsUnicodeSpace(base::DecodeRune(s, i, size))) return false;
    i += size;
  }
  return true;
}

bool startsWithSpaceOrPunct(std::string_view s) {
  if (s.empty()) return false;
  char32_t c = firstRune(s);
  return base::IsUnicodeSpace(c) ||
         std::u32string_view(U".,;:!?)]}").find(c) != std::u32string::npos;
}

// Words joined by one blank each, with one blank kept at either end where the text had space.
std::string collapseHTMLInlineText(std::string_view s) {
  if (s.empty()) return "";
  if (onlySpace(s)) return " ";
  std::string out;
  size_t lead = 0;
  bool lead_space = base::IsUnicodeSpace(firstRune(s));
  if (lead_space) out += ' ';
  bool in_word = false;
  bool need_blank = false;
  for (size_t i = 0; i < s.size(); i += lead) {
    char32_t c = base::DecodeRune(s, i, lead);
    if (base::IsUnicodeSpace(c)) {
      if (in_word) need_blank = true;
      in_word = false;
      continue;
    }
    if (need_blank) out += ' ';
    need_blank = false;
    in_word = true;
    out.append(s.substr(i, lead));
  }
  size_t start = 0;
  if (base::IsUnicodeSpace(lastRune(s, start))) out += ' ';
  return out;
}

bool htmlBreakTag(std::string_view name) { return name == "br" || name == "hr"; }

bool htmlBlockTag(std::string_view name) {
  static constexpr std::string_view kBlock[] = {
      "p",       "dd",      "dl",      "dt",       "li",         "ol",        "ul",
      "td",      "th",      "tr",      "h1",       "h2",         "h3",        "h4",
      "h5",      "h6",      "div",     "nav",      "pre",        "body",      "form",
      "head",    "html",    "main",    "aside",    "table",      "tbody",     "tfoot",
      "thead",   "dialog",  "figure",  "footer",   "header",     "address",   "article",
      "caption", "details", "section", "fieldset", "blockquote", "figcaption"};
  for (std::string_view b : kBlock) {
    if (b == name) return true;
  }
  return false;
}

class htmlTextWriter {
 public:
  void Text(std::string_view raw, bool pre) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // No-break spaces read as blanks.
      if (raw[i] == '\xc2' && i + 1 < raw.size() && raw[i + 1] == '\xa0') {
        text += ' ';
        ++i;
      } else {
        text += raw[i];
      }
    }
    if (!pre) text = collapseHTMLInlineText(text);
    if (!text.empty() && !onlySpace(text)) {
      if (!pre && !out_.empty() && !lastIsSpace() && !startsWithSpaceOrPunct(text)) out_ += ' ';
      out_ += text;
      return;
    }
    if (!lastIsSpace()) out_ += ' ';
  }

  void StartTag(std::string_view name) {
    if (name == "td" || name == "th") {
      ensureCellBoundary();
    } else if (name == "tr") {
      ensureNewline();
    } else if (name == "li") {
      ensureNewline();
      out_ += "- ";
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      ensureBlankLine();
      out_ += name[1] == '1' ? "# " : name[1] == '2' ? "## " : name[1] == '3' ? "### " : "#### ";
    } else if (name == "pre") {
      ensureBlankLine();
      out_ += "```\n";
    } else if (name == "title") {
      ensureBlankLine();
      out_ += "# ";
    } else if (name == "blockquote") {
      ensureBlankLine();
      out_ += "> ";
    } else if (htmlBreakTag(name) || htmlBlockTag(name)) {
      ensureNewline();
    }
  }

  void EndTag(std::string_view name) {
    if (name == "a") {
      EndLink();
    } else if (name == "p" || name == "li" || name == "tr") {
      ensureNewline();
    } else if ((name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') ||
               name == "title" || name == "blockquote") {
      ensureBlankLine();
    } else if (name == "td" || name == "th") {
      // Cells are separated when the next one starts.
    } else if (name == "pre") {
      ensureNewline();
      out_ += "```\n";
      ensureBlankLine();
    } else if (htmlBlockTag(name)) {
      ensureNewline();
    }
  }

  void SelfClosingTag(std::string_view name) {
    if (htmlBreakTag(name) || htmlBlockTag(name)) ensureNewline();
  }

  void StartLink(std::string target) { links_.push_back(std::move(target)); }

  void EndLink() {
    if (links_.empty()) return;
    std::string target = std::move(links_.back());
    links_.pop_back();
    if (!target.empty()) out_ += " (" + target + ")";
  }

  const std::string& String() const { return out_; }

 private:
  bool lastIsSpace() const {
    // The last byte taken as a character code.
    return !out_.empty() && base::IsUnicodeSpace(static_cast<unsigned char>(out_.back()));
  }
  void ensureNewline() {
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
  }
  void ensureBlankLine() {
    if (out_.empty() || out_.ends_with("\n\n")) return;
    if (!out_.ends_with('\n')) out_ += '\n';
    out_ += '\n';
  }
  void ensureCellBoundary() {
    if (!out_.empty() && !out_.ends_with('\n') && !out_.ends_with(" | ")) out_ += " | ";
  }

  std::string out_;
  std::vector<std::string> links_;
};

std::string tagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return base::ToLowerASCII(std::string_view(piece.data, piece.length));
}

// The trimmed value of the first "href" attribute (gumbo lower-cases attribute names and decodes
// character references).
std::string htmlAttr(const GumboElement& el) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (base::ToLowerASCII(attr->name) == "href") return std::string(trimTextSpace(attr->value));
  }
  return "";
}

// Feeds the events of the tree under root to the writer; iterative, as pages nest deeply.
class htmlEventWalk {
 public:
  std::string Run(const GumboNode* root) {
    struct frame {
      const GumboNode* node;
      unsigned next;
    };
    std::vector<frame> stack{{root, 0}};
    while (!stack.empty()) {
      frame& f = stack.back();
      const GumboVector* children = f.node->type == GUMBO_NODE_DOCUMENT
                                        ? &f.node->v.document.children
                                        : &f.node->v.element.children;
      if (f.next == 0 && isElement(f.node)) enter(f.node->v.element);
      if (f.next < children->length) {
        const auto* child = static_cast<const GumboNode*>(children->data[f.next++]);
        if (isElement(child) || child->type == GUMBO_NODE_DOCUMENT) {
          stack.push_back({child, 0});
        } else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
                   child->type == GUMBO_NODE_CDATA) {
          if (skip_ == 0) w_.Text(child->v.text.text, pre_ > 0);
        }
        // A node was just entered with next already past 0: its start event ran above once.
        continue;
      }
      if (isElement(f.node)) leave(f.node->v.element);
      stack.pop_back();
    }
    return w_.String();
  }

 private:
  static bool isElement(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
  }

  void enter(const GumboElement& el) {
    if (el.original_tag.length == 0) return;  // inserted by the parser
    std::string name = tagName(el);
    std::string_view tag(el.original_tag.data, el.original_tag.length);
    if (tag.ends_with("/>")) {
      w_.SelfClosingTag(name);
      return;
    }
    if (name == "script" || name == "style") {
      ++skip_;
    } else if (skip_ == 0) {
      if (name == "a") {
        w_.StartLink(htmlAttr(el));
      } else {
        w_.StartTag(name);
        if (name == "pre") ++pre_;
      }
    }
  }

  void leave(const GumboElement& el) {
    if (el.original_end_tag.length == 0) return;  // no end tag was written
    std::string name = tagName(el);
    if (skip_ == 0) {
      if (name == "pre" && pre_ > 0) --pre_;
      w_.EndTag(name);
    } else if (name == "script" || name == "style") {
      --skip_;
    }
  }

  htmlTextWriter w_;
  int skip_ = 0;
  int pre_ = 0;
};

// HTML5 tree construction scans the stack of open elements for many start tags, so a page nested
// thousands deep costs time in the square of its depth (1 MiB of "<div>" keeps gumbo busy for
// minutes). A page is cut where an estimate of its nesting passes this depth: start and end tags
// counted from the source, leaving out comments, void elements, elements the parser closes by
// itself when a sibling starts, and the raw text of scripts, styles, textareas and titles.
constexpr int kMaxNesting = 1000;

bool nonNesting(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area",  "base",  "br",       "col",      "embed", "hr",  "img", "input",
      "link",  "meta",  "param",    "source",   "track", "wbr", "p",   "li",
      "dt",    "dd",    "option",   "optgroup", "tr",    "td",  "th",  "thead",
      "tbody", "tfoot", "colgroup", "rb",       "rt",    "rtc", "rp"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

size_t nestingCut(std::string_view html) {
  int depth = 0;
  size_t i = 0;
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!';
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    size_t start = i++;
    if (html.substr(start).starts_with("<!--")) {
      size_t end = html.find("-->", start + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < html.size() && isNameChar(html[i])) ++i;
    if (i == name_start) continue;
    std::string name = base::ToLowerASCII(html.substr(name_start, i - name_start));
    size_t gt = html.find('>', i);
    if (gt == std::string_view::npos) break;
    i = gt + 1;
    if (name.starts_with('!') || nonNesting(name)) continue;
    if (closing) {
      depth = std::max(0, depth - 1);
      continue;
    }
    if (html[gt - 1] == '/') continue;
    if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      // Raw text up to the element's end tag (any letter case).
      size_t j = i;
      while ((j = html.find("</", j)) != std::string_view::npos &&
             base::ToLowerASCII(html.substr(j + 2, name.size())) != name) {
        j += 2;
      }
      if (j == std::string_view::npos) break;
      i = j;
      continue;
    }
    if (++depth > kMaxNesting) return start;
  }
  return html.size();
}

}  // namespace
}  // namespace web_fetch_html_detail

std::string_view trimTextSpace(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t size = 0;
    if (!base::IsUnicodeSpace(base::DecodeRune(text, b, size))) break;
    b += size;
  }
  text.remove_prefix(b);
  while (!text.empty()) {
    size_t start = 0;
    if (!base::IsUnicodeSpace(web_fetch_html_detail::lastRune(text, start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string normalizeHTMLText(std::string_view in) {
  // "\r\n" as "\n", and no blanks or tabs at the end of a line.
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    if (in[i] == '\n') {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    }
    s += in[i];
  }
  // Runs of three or more line feeds (only blanks or tabs between them) as one blank line.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\n') {
      out += s[i++];
      continue;
    }
    size_t j = i;
    size_t feeds = 0;
    size_t end = i;  // just past the last line feed of the run
    while (j < s.size() && (s[j] == '\n' || s[j] == ' ' || s[j] == '\t')) {
      if (s[j] == '\n') {
        ++feeds;
        end = j + 1;
      }
      ++j;
    }
    if (feeds >= 3) {
      out += "\n\n";
    } else {
      out.append(s, i, end - i);
    }
    i = end;
  }
  return std::string(trimTextSpace(out));
}

std::string htmlToText(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are not kept: recording them copies the open-element stack for each one.
  options.max_errors = 0;
  html = html.substr(0, web_fetch_html_detail::nestingCut(html));
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return "";
  std::string text = web_fetch_html_detail::htmlEventWalk().Run(output->document);
  gumbo_destroy_output(&options, output);
  return normalizeHTMLText(text);
}

}  // namespace kestovan::tool::builtin
