// The Markdown renderer of answers.
//
// The parser is cmark-gfm with only its "table" extension and our maths inline parser attached;
// strikethrough, task lists, bare-URL autolinks and footnotes stay literal text. A parser holds
// the state of one parse, so each rendering makes its own (a few small allocations, well below the
// cost of parsing an answer) and renderings never share anything mutable.
//
// The answer is outside text: every literal taken from the tree (text, code, link destinations,
// formulas) passes sanitizeOutsideText right where it is drawn. Sanitising the input instead would
// not do: character references are decoded by the parser, and "&#27;" is an ESC.
#include "cli/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/cards.h"
#include "cli/copy_math.h"
#include "cli/maths.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// The text in the style the prefix opens, then a reset, with the prefix written again after every
// reset inside the text: an inner span (code, a link's address, a formula, nested emphasis) ends
// with a reset that would otherwise end the outer style with it. Unchanged without colour.
std::string styledAround(std::string_view prefix, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  std::string out(prefix);
  out.reserve(prefix.size() + text.size() + kReset.size());
  size_t from = 0;
  while (true) {
    const size_t r = text.find(kReset, from);
    if (r == std::string_view::npos) break;
    out.append(text.substr(from, r + kReset.size() - from));
    from = r + kReset.size();
    if (from < text.size()) out.append(prefix);
  }
  out.append(text.substr(from));
  out.append(kReset);
  return out;
}

// Nesting past these depths is drawn as plain text by an iterative walk: the drawing recurses, and
// an answer of a hundred thousand ">" must neither exhaust the stack nor repeat its bars
// quadratically.
constexpr int kMaxBlockDepth = 32;
constexpr int kMaxInlineDepth = 64;

// The text word-wrapped at the width. A line of no more bytes than columns fits as it is (no
// character takes more columns than bytes), which spares most cells and list items the wrap.
std::string wrapped(std::string_view text, int width) {
  if (text.size() <= static_cast<size_t>(width) && text.find('\n') == std::string_view::npos) {
    return std::string(text);
  }
  return tui::WordWrap(text, width);
}

std::string literalOf(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string() : sanitizeOutsideText(s);
}

bool hasTypeName(cmark_node* node, std::string_view name) {
  const char* s = cmark_node_get_type_string(node);
  return s != nullptr && name == s;
}

struct nodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Tabs become spaces to the next multiple of four columns before parsing: the parser reads
// indentation with the same tab stops, and a tab left in a line would move the terminal's cursor
// by its own stops rather than the layout's.
std::string expandedSource(std::string_view markdown) {
  if (markdown.find('\t') == std::string_view::npos) return std::string(markdown);
  std::string out;
  out.reserve(markdown.size() + 64);
  size_t at = 0;
  while (true) {
    const size_t nl = markdown.find('\n', at);
    const std::string_view line = markdown.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.find('\t') == std::string_view::npos) {
      out.append(line);
    } else {
      out += expandTabs(line);
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

// One rendering: the width, the source (for telling autolinks apart) and the copy state.
class drawing {
 public:
  drawing(int width, std::string_view source, const std::string* copy_prefix)
      : width_(width), source_(source), copy_prefix_(copy_prefix) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // Every child of the node, in order.
  void renderBlocks(std::string& out, cmark_node* node, int indent) {
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      renderBlock(out, c, indent);
    }
  }

  void renderBlock(std::string& out, cmark_node* node, int indent) {
    if (block_depth_ >= kMaxBlockDepth) {
      renderPlain(out, node, indent);
      return;
    }
    const depthGuard guard(block_depth_);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_THEMATIC_BREAK:
        out.append(static_cast<size_t>(indent), ' ');
        out += dim(repeatedText("─", std::max(8, width_ - indent)));
        out += "\n\n";
        return;
      case CMARK_NODE_HEADING:
        renderHeading(out, node, indent);
        return;
      case CMARK_NODE_PARAGRAPH:
        renderInlineBlock(out, node, indent);
        if (!inTightItem(node)) out += '\n';
        return;
      case CMARK_NODE_CODE_BLOCK:
        renderFenced(out, node, indent);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        renderBlockquote(out, node, indent);
        return;
      case CMARK_NODE_LIST:
        renderList(out, node, indent);
        return;
      case CMARK_NODE_HTML_BLOCK:
        return;
      default:
        break;
    }
    if (hasTypeName(node, "table")) {
      renderTable(out, node, indent);
      return;
    }
    renderBlocks(out, node, indent);
  }

  // The inline content of a node.
  void appendInline(std::string& out, cmark_node* node) {
    if (inline_depth_ >= kMaxInlineDepth) {
      out += plainText(node);
      return;
    }
    const depthGuard guard(inline_depth_);
    for (cmark_node* c = cmark_node_first_child(node); c != nullptr; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
          out += literalOf(c);
          break;
        case CMARK_NODE_SOFTBREAK:
          out += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        case CMARK_NODE_CODE:
          out += accent(literalOf(c));
          break;
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG: {
          std::string inner;
          appendInline(inner, c);
          out += styledAround(cmark_node_get_type(c) == CMARK_NODE_STRONG ? kBold : kItalic, inner);
          break;
        }
        case CMARK_NODE_LINK:
          appendInline(out, c);
          if (!isAutolink(c)) {
            const char* url = cmark_node_get_url(c);
            out += dim(" (" + sanitizeOutsideText(url == nullptr ? "" : url) + ")");
          }
          break;
        case CMARK_NODE_HTML_INLINE:
          break;
        default:
          if (const mathSpan* m = mathSpanOf(c)) {
            appendMath(out, *m);
          } else {
            appendInline(out, c);  // images show their alternative text
          }
          break;
      }
    }
  }

 private:
  struct depthGuard {
    explicit depthGuard(int& d) : depth(d) { ++depth; }
    ~depthGuard() { --depth; }
    depthGuard(const depthGuard&) = delete;
    depthGuard& operator=(const depthGuard&) = delete;
    int& depth;
  };

  // The text of a subtree without styling, one line per block, walked without recursion.
  static std::string plainText(cmark_node* node) {
    std::string out;
    cmark_iter* it = cmark_iter_new(node);
    for (cmark_event_type ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE;
         ev = cmark_iter_next(it)) {
      cmark_node* n = cmark_iter_get_node(it);
      const cmark_node_type type = cmark_node_get_type(n);
      if (ev == CMARK_EVENT_ENTER) {
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK) {
          out += literalOf(n);
        } else if (type == CMARK_NODE_SOFTBREAK) {
          out += ' ';
        } else if (type == CMARK_NODE_LINEBREAK) {
          out += '\n';
        } else if (const mathSpan* m = mathSpanOf(n)) {
          out += sanitizeOutsideText(m->value);
        }
      } else if (ev == CMARK_EVENT_EXIT && n != node &&
                 (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING)) {
        out += '\n';
      }
    }
    cmark_iter_free(it);
    return out;
  }

  // A block nested too deep: its text, wrapped, at the indent it was reached at.
  void renderPlain(std::string& out, cmark_node* node, int indent) {
    const std::string text = plainText(node);
    writeWrapped(out, trimTrailingLineFeeds(text), indent);
    out += '\n';
  }

  static bool inTightItem(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  // "<u>" and "[u](u)" give the same tree; the source tells them apart. The link node's own
  // position is unreliable for autolinks, its text's is not: an autolink's text starts right after
  // the "<", a link's right after the "[".
  bool isAutolink(cmark_node* link) const {
    cmark_node* text = cmark_node_first_child(link);
    if (text == nullptr || cmark_node_get_type(text) != CMARK_NODE_TEXT ||
        cmark_node_next(text) != nullptr) {
      return false;
    }
    const int line = cmark_node_get_start_line(text);
    const int column = cmark_node_get_start_column(text);
    if (line < 1 || static_cast<size_t>(line) > line_starts_.size() || column < 2) return false;
    const size_t at = line_starts_[static_cast<size_t>(line) - 1] + static_cast<size_t>(column) - 2;
    return at < source_.size() && source_[at] == '<';
  }

  void appendMath(std::string& out, const mathSpan& m) {
    const std::string glyphs = sgr(kItalic, sanitizeOutsideText(m.value));
    if (copy_prefix_ == nullptr) {
      out += glyphs;
      return;
    }
    const std::string id = *copy_prefix_ + "-" + std::to_string(next_copy_id_++);
    const std::string_view delimiter = m.display ? "$$" : "$";
    std::string source(delimiter);
    source += sanitizeOutsideText(m.source);
    source += delimiter;
    out += copyMathMarked(id, source, glyphs);
  }

  void renderHeading(std::string& out, cmark_node* node, int indent) {
    std::string text;
    appendInline(text, node);
    out.append(static_cast<size_t>(indent), ' ');
    out += styledAround(std::string(kBold) + fgSGR(palette().accent), text);
    out += '\n';
    if (cmark_node_get_heading_level(node) == 1) {
      out.append(static_cast<size_t>(indent), ' ');
      out += accent(repeatedText("─", tui::Width(text)));
      out += '\n';
    }
    out += '\n';
  }

  // Text word-wrapped to the room left by the indent (never under four columns), each line at
  // the indent.
  void writeWrapped(std::string& out, std::string_view text, int indent) const {
    const std::string pad(static_cast<size_t>(indent), ' ');
    for (const std::string& line : tui::SplitLines(wrapped(text, std::max(4, width_ - indent)))) {
      out += pad;
      out += line;
      out += '\n';
    }
  }

  // Every line of the text at the indent behind a dimmed bar, in the colour, then a blank line.
  static void writeBarred(std::string& out, std::string_view text, int indent, std::string_view bar,
                          const cliColor& colour) {
    const std::string style = fgSGR(colour);
    const std::string pad(static_cast<size_t>(indent), ' ');
    const std::string dimmed = dim(bar);
    for (const std::string& line : tui::SplitLines(text)) {
      out += pad;
      out += dimmed;
      out += styledAround(style, line);
      out += '\n';
    }
    out += '\n';
  }

  void renderInlineBlock(std::string& out, cmark_node* node, int indent) {
    std::string text;
    appendInline(text, node);
    writeWrapped(out, text, indent);
  }

  // Code lines as written: never wrapped or cut, no language label, no highlighting.
  void renderFenced(std::string& out, cmark_node* node, int indent) {
    const std::string code = literalOf(node);
    const std::string_view lines = trimTrailingLineFeeds(code);
    if (lines.empty()) {
      out += '\n';
      return;
    }
    writeBarred(out, lines, indent, "│ ", palette().accent);
  }

  // The quote's content laid out at the full width, then every line behind a bar, dimmed.
  void renderBlockquote(std::string& out, cmark_node* node, int indent) {
    std::string inner;
    renderBlocks(inner, node, 0);
    writeBarred(out, trimTrailingLineFeeds(inner), indent, "▎ ", palette().faint);
  }

  // Ordered lists are numbered from 1 whatever the source's first number; bullets are "•".
  void renderList(std::string& out, cmark_node* node, int indent) {
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    int number = 1;
    const std::string pad(static_cast<size_t>(indent), ' ');
    for (cmark_node* item = cmark_node_first_child(node); item != nullptr;
         item = cmark_node_next(item)) {
      const std::string marker = ordered ? std::to_string(number++) + "." : "•";
      const int m = tui::Width(marker);
      out += pad;
      out += accent(marker);
      out += ' ';
      cmark_node* first = cmark_node_first_child(item);
      if (first == nullptr || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH) {
        out += '\n';
        renderBlocks(out, item, indent + 2);
        continue;
      }
      const int body = indent + m + 1;
      std::string text;
      appendInline(text, first);
      const std::string hang(static_cast<size_t>(body), ' ');
      bool lead = true;
      for (const std::string& line : tui::SplitLines(wrapped(text, std::max(4, width_ - body)))) {
        if (!lead) out += hang;
        lead = false;
        out += line;
        out += '\n';
      }
      for (cmark_node* c = cmark_node_next(first); c != nullptr; c = cmark_node_next(c)) {
        renderBlock(out, c, body);
      }
    }
    out += '\n';
  }

  // ---- Tables ----------------------------------------------------------------------------------

  // The cells of a header or body row, each its inline content trimmed.
  std::vector<std::string> collectCells(cmark_node* row) {
    std::vector<std::string> cells;
    for (cmark_node* c = cmark_node_first_child(row); c != nullptr; c = cmark_node_next(c)) {
      if (!hasTypeName(c, "table_cell")) continue;
      std::string text;
      appendInline(text, c);
      cells.emplace_back(base::TrimSpace(text));
    }
    return cells;
  }

  // Columns at their natural widths when they fit, else shrunk in proportion (none under three),
  // separated by a dimmed " │ "; the header bold and underlined by a rule with crossings.
  void renderTable(std::string& out, cmark_node* node, int indent) {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    bool have_header = false;
    for (cmark_node* r = cmark_node_first_child(node); r != nullptr; r = cmark_node_next(r)) {
      if (!hasTypeName(r, "table_header") && !hasTypeName(r, "table_row")) continue;
      if (!have_header && cmark_gfm_extensions_get_table_row_is_header(r) != 0) {
        header = collectCells(r);
        have_header = true;
      } else {
        rows.push_back(collectCells(r));
      }
    }
    if (header.empty() && rows.empty()) return;
    size_t k = header.size();
    for (const auto& row : rows) k = std::max(k, row.size());
    if (k == 0) return;

    std::vector<int> widths(k, 0);
    const auto measure = [&widths](const std::vector<std::string>& cells) {
      for (size_t i = 0; i < cells.size(); ++i)
        widths[i] = std::max(widths[i], tui::Width(cells[i]));
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    const int columns = static_cast<int>(k);
    const int room = std::max(width_ - indent - 3 * (columns - 1), 3 * columns);
    long natural = 0;
    for (int w : widths) natural += w;
    if (natural > room) {
      for (int& w : widths)
        w = std::max(3, static_cast<int>(static_cast<long>(w) * room / natural));
    }

    const std::string pad(static_cast<size_t>(indent), ' ');
    const std::string separator = dim(" │ ");
    if (!header.empty()) {
      renderTableRow(out, pad, separator, header, widths, true);
      out += pad;
      for (size_t i = 0; i < k; ++i) {
        if (i > 0) out += dim("─┼─");
        out += dim(repeatedText("─", widths[i]));
      }
      out += '\n';
    }
    for (const auto& row : rows) renderTableRow(out, pad, separator, row, widths, false);
    out += '\n';
  }

  // One logical row: each cell wrapped in its column (at no less than four columns), as many
  // terminal lines as its tallest cell.
  static void renderTableRow(std::string& out, const std::string& pad, const std::string& separator,
                             const std::vector<std::string>& cells, const std::vector<int>& widths,
                             bool header) {
    std::vector<std::vector<std::string>> lines(widths.size());
    size_t height = 1;
    for (size_t i = 0; i < widths.size(); ++i) {
      if (i < cells.size()) lines[i] = tui::SplitLines(wrapped(cells[i], std::max(widths[i], 4)));
      height = std::max(height, lines[i].size());
    }
    for (size_t l = 0; l < height; ++l) {
      out += pad;
      for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) out += separator;
        std::string cell = tui::PadRight(l < lines[i].size() ? lines[i][l] : "", widths[i]);
        out += header ? styledAround(kBold, cell) : cell;
      }
      out += '\n';
    }
  }

  int width_;
  std::string_view source_;
  std::vector<size_t> line_starts_;
  const std::string* copy_prefix_;  // set in copy mode
  int next_copy_id_ = 0;
  int block_depth_ = 0;
  int inline_depth_ = 0;
};

std::string renderMarkdown(int width, std::string_view markdown, const std::string* copy_prefix) {
  if (base::TrimSpace(markdown).empty()) return "";
  const std::string source = prepareMarkdownSource(expandedSource(markdown));
  // Parses take turns (see parseWithMath); drawing does not need to.
  const std::unique_ptr<cmark_node, nodeDeleter> doc(parseWithMath(source, true));
  if (!doc) return "";

  std::string out;
  out.reserve(markdown.size() + markdown.size() / 2);
  drawing(width, source, copy_prefix).renderBlocks(out, doc.get(), 0);
  out.resize(trimTrailingLineFeeds(out).size());
  if (out.empty()) return "";
  out += '\n';
  return out;
}

}  // namespace

mdRenderer::mdRenderer(int width) : width_(width <= 0 ? 80 : width) {}

std::string mdRenderer::Render(std::string_view markdown) {
  return renderMarkdown(width_, markdown, nullptr);
}

std::string mdRenderer::RenderCopy(std::string_view markdown, std::string_view prefix) const {
  const std::string p(prefix);
  return renderMarkdown(width_, markdown, &p);
}

mdRenderer newMarkdownRenderer(int width) { return mdRenderer(width); }

}  // namespace kestovan::cli
