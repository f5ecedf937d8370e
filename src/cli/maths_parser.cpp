// The maths inline parser as a CommonMark syntax extension: "$" is its special character, and
// each span becomes a node of the extension's own inline type ("Math") that carries the span in
// its user data.
//
// The parser's inline scanner calls the match function at every "$" that is not escaped ("\$" is
// a literal dollar to the scanner and never reaches us) and not inside an earlier code span (the
// scanner has consumed the whole code span by then). A span never crosses a line end, and an
// escaped dollar inside it does not close it.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/chunk.h>
#include <cmark-gfm/parser.h>
#include <cmark-gfm/syntax_extension.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "cli/maths.h"

namespace kestovan::cli {
namespace {

struct mathExtension {
  cmark_syntax_extension* ext = nullptr;
  cmark_node_type type = CMARK_NODE_NONE;
  cmark_syntax_extension* table = nullptr;             // the library's "table", if it has one
  cmark_can_contain_func table_can_contain = nullptr;  // the table extension's own rule
};

void freeSpan(cmark_mem* /*mem*/, void* data) { delete static_cast<mathSpan*>(data); }

const char* typeString(cmark_syntax_extension* /*ext*/, cmark_node* /*node*/) {
  return kMathNodeKind.data();
}

const mathExtension& extension();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The span at the "$" under the scanner's offset, or nullptr for none (the "$" stays text).
cmark_node* matchMath(cmark_syntax_extension* ext, cmark_parser* parser, cmark_node* /*parent*/,
                      unsigned char character, cmark_inline_parser* inline_parser) {
  if (character != '$') return nullptr;
  const cmark_chunk* chunk = cmark_inline_parser_get_chunk(inline_parser);
  const std::string_view text(reinterpret_cast<const char*>(chunk->data),
                              static_cast<size_t>(chunk->len));
  const size_t at = static_cast<size_t>(cmark_inline_parser_get_offset(inline_parser));
  if (at >= text.size() || text[at] != '$') return nullptr;

  // Only the rest of this line counts.
  std::string_view line = text.substr(at);
  line = line.substr(0, line.find_first_of("\r\n"));

  const bool display = line.size() > 1 && line[1] == '$';
  const size_t d = display ? 2 : 1;
  // The first closing delimiter; "\$" is a dollar of the formula's own, and "\\" a line break
  // before whatever follows.
  size_t close = d;
  for (;;) {
    if (close >= line.size()) return nullptr;
    if (line[close] == '\\') {
      close += 2;
    } else if (line[close] == '$' && (!display || line.compare(close, 2, "$$") == 0)) {
      break;
    } else {
      ++close;
    }
  }
  const std::string_view content = line.substr(d, close - d);
  const std::string_view trimmed = base::TrimUnicodeSpace(content);
  if (trimmed.empty()) return nullptr;
  if (!display) {
    // Prices: "$5 and $6" is no formula.
    if (content.front() == ' ' || content.back() == ' ') return nullptr;
    if (close + 1 < line.size() && isDigit(static_cast<unsigned char>(line[close + 1]))) {
      return nullptr;
    }
  }

  // The parser's allocator: cmark refuses to link nodes of different allocators.
  cmark_node* node = cmark_node_new_with_mem_and_ext(extension().type, parser->mem, ext);
  if (node == nullptr) return nullptr;
  auto* span = new mathSpan{convertMath(trimmed), std::string(trimmed), display};
  cmark_node_set_user_data(node, span);
  cmark_node_set_user_data_free_func(node, freeSpan);
  cmark_inline_parser_set_offset(inline_parser, static_cast<int>(at + close + d));
  return node;
}

// Table cells take only a fixed list of inline types, and the parser drops (and leaks) an inline
// node its parent refuses; a maths span may stand wherever text may.
int tableCanContain(cmark_syntax_extension* ext, cmark_node* node, cmark_node_type child) {
  const mathExtension& math = extension();
  return math.table_can_contain(ext, node, child == math.type ? CMARK_NODE_TEXT : child);
}

// The extension and its node type are made once per process and never change afterwards, so
// parsers on any thread may share them. The library's own registrations of node types and core
// extensions are not thread-safe, so they happen here too, inside the same one-time step.
const mathExtension& extension() {
  static const mathExtension made = [] {
    cmark_gfm_core_extensions_ensure_registered();
    mathExtension m;
    m.type = cmark_syntax_extension_add_node(1);
    m.ext = cmark_syntax_extension_new("math");
    cmark_syntax_extension_set_match_inline_func(m.ext, matchMath);
    cmark_syntax_extension_set_get_type_string_func(m.ext, typeString);
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(m.ext, chars);
    m.table = cmark_find_syntax_extension("table");
    if (m.table != nullptr && m.table->can_contain_func != nullptr) {
      m.table_can_contain = m.table->can_contain_func;
      cmark_syntax_extension_set_can_contain_func(m.table, tableCanContain);
    }
    return m;
  }();
  return made;
}

}  // namespace

cmark_node* parseWithMath(std::string_view markdown, bool tables) {
  const mathExtension& math = extension();
  struct parserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
  };
  static std::mutex parse_mu;
  const std::lock_guard lock(parse_mu);
  const std::unique_ptr<cmark_parser, parserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return nullptr;
  cmark_parser_attach_syntax_extension(parser.get(), math.ext);
  if (tables && math.table != nullptr) {
    cmark_parser_attach_syntax_extension(parser.get(), math.table);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  return cmark_parser_finish(parser.get());
}

bool isMathNode(cmark_node* node) {
  return node != nullptr && cmark_node_get_type(node) == extension().type &&
         cmark_node_get_syntax_extension(node) == extension().ext;
}

const mathSpan* mathSpanOf(cmark_node* node) {
  if (!isMathNode(node)) return nullptr;
  return static_cast<const mathSpan*>(cmark_node_get_user_data(node));
}

}  // namespace kestovan::cli
