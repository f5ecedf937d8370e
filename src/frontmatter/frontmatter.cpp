#include "frontmatter/frontmatter.h"

#include <unicode/uchar.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "base/format.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::frontmatter {

namespace {

constexpr std::string_view kMarker = "---";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Limits on a header's work (see frontmatter.h).
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMinValues = 10'000;
constexpr size_t kValuesPerByte = 2;
constexpr size_t kMinTextBytes = 1024 * 1024;
constexpr size_t kTextBytesPerByte = 2;

struct Sections {
  bool found = false;
  std::string header;
  std::string body;
};

std::string joinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

Sections splitSections(std::string_view text) {
  // A byte-order mark is how an editor marked the file as UTF-8, not part of its first line.
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Sections out;
  if (base::TrimSpace(lines[0]) != kMarker) {
    out.body = std::move(normalized);
    return out;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == kMarker) {
      out.found = true;
      out.header = joinLines(lines, 1, i);
      out.body = joinLines(lines, i + 1, lines.size());
      return out;
    }
  }
  out.body = std::move(normalized);
  return out;
}

// yaml-cpp turns "~", "null" and an empty value alike into a null node without text; the text
// as written is read back from the header at the node's position.
std::string nullText(const YAML::Node& node, std::string_view header) {
  int pos = node.Mark().pos;
  if (pos < 0 || static_cast<size_t>(pos) >= header.size()) return "";
  std::string_view at = header.substr(static_cast<size_t>(pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!at.starts_with(word)) continue;
    std::string_view after = at.substr(word.size());
    size_t next = after.find_first_not_of(" \t");
    // An empty value's position is that of the next token; a key there ("null: x") is not it.
    if (next == std::string_view::npos ||
        std::string_view("\n#,]}").find(after[next]) != std::string_view::npos) {
      return std::string(word);
    }
  }
  return "";
}

// The text of a scalar or null node; empty for collections.
std::string scalarText(const YAML::Node& node, std::string_view header) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsNull()) return nullText(node, header);
  return "";
}

// yaml-cpp gives the escapes "\_" and "\N" of a double-quoted scalar as the single bytes 0xA0
// and 0x85, not as U+00A0 and U+0085 in UTF-8. In a header that is valid UTF-8 such a lone byte
// comes from nowhere else, so it is made the character the escape stands for.
std::string escapedBytesAsUTF8(std::string text) {
  if (base::ValidUTF8(text)) return text;
  std::string out;
  for (size_t i = 0, n = 0; i < text.size(); i += n) {
    const char32_t cp = base::DecodeRune(text, i, n);
    const auto b = static_cast<unsigned char>(text[i]);
    if (cp == 0xFFFD && n == 1 && (b == 0xA0 || b == 0x85)) {
      base::AppendRune(out, b);
    } else {
      out.append(text, i, n);
    }
  }
  return out;
}

int lineOf(const YAML::Mark& mark) { return mark.line >= 0 ? mark.line + 1 : 0; }

// Parses the header. yaml-cpp's parser bounds its own recursion (at a depth well past ours) and
// throws DeepRecursion beyond it; the message names our limit, which such a header also exceeds.
base::Result<YAML::Node> parseYaml(const std::string& header) {
  if (header.size() > kMaxHeaderBytes) {
    return base::Fail(
        base::Errorf("front matter: header is larger than {} bytes", kMaxHeaderBytes));
  }
  try {
    return YAML::Load(header);
  } catch (const YAML::DeepRecursion& e) {
    return base::Fail(base::Errorf("front matter: line {}: header nests deeper than {} levels",
                                   lineOf(e.mark), kMaxDepth));
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

// Copies yaml-cpp's node graph into a Node tree. yaml-cpp shares an anchored node among its
// aliases, so an alias inside the value it names makes a loop, and nested aliases make a graph
// that is exponentially larger as a tree. The walk therefore keeps the path from the root (a loop
// is a node met again on it), stops at kMaxDepth, and charges every value and text byte it copies
// to a budget set by the header's size. Recursion is bounded by kMaxDepth.
class Converter {
 public:
  explicit Converter(std::string_view header)
      : header_(header),
        utf8_header_(base::ValidUTF8(header)),
        values_left_(kMinValues + kValuesPerByte * header.size()),
        text_left_(kMinTextBytes + kTextBytesPerByte * header.size()) {}

  base::Result<Node> Convert(const YAML::Node& root) {
    Node out;
    if (base::Error err = convert(root, out)) return base::Fail(err);
    return out;
  }

 private:
  base::Error charge(size_t text_bytes) {
    if (values_left_ == 0) {
      return base::Errorf("front matter: header expands to more than {} values",
                          kMinValues + kValuesPerByte * header_.size());
    }
    if (text_bytes > text_left_) {
      return base::Errorf("front matter: header expands to more than {} bytes of text",
                          kMinTextBytes + kTextBytesPerByte * header_.size());
    }
    --values_left_;
    text_left_ -= text_bytes;
    return {};
  }

  base::Error convert(const YAML::Node& in, Node& out) {
    out.line = lineOf(in.Mark());
    switch (in.Type()) {
      case YAML::NodeType::Scalar:
        if (base::Error err = charge(in.Scalar().size())) return err;
        out.kind = Node::Kind::kScalar;
        out.text = utf8_header_ ? escapedBytesAsUTF8(in.Scalar()) : in.Scalar();
        // "!" is yaml-cpp's tag of a quoted scalar.
        out.quoted = in.Tag() == "!" || in.Tag() == "tag:yaml.org,2002:str";
        return {};
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        return convertCollection(in, out);
      default:
        out.kind = Node::Kind::kNull;
        out.text = nullText(in, header_);
        return charge(out.text.size());
    }
  }

  base::Error convertCollection(const YAML::Node& in, Node& out) {
    if (path_.size() >= kMaxDepth) {
      return base::Errorf("front matter: line {}: header nests deeper than {} levels", out.line,
                          kMaxDepth);
    }
    for (const YAML::Node& outer : path_) {
      if (outer.is(in)) {
        return base::Errorf("front matter: line {}: value refers to itself through an alias",
                            out.line);
      }
    }
    if (base::Error err = charge(0)) return err;
    path_.push_back(in);
    if (in.IsSequence()) {
      out.kind = Node::Kind::kSequence;
      for (const auto& item : in) {
        if (base::Error err = convert(item, out.items.emplace_back())) return err;
      }
    } else {
      out.kind = Node::Kind::kMapping;
      for (const auto& entry : in) {
        std::string key = scalarText(entry.first, header_);
        if (utf8_header_) key = escapedBytesAsUTF8(std::move(key));
        if (base::Error err = charge(key.size())) return err;
        Node::Entry& added = out.entries.emplace_back();
        added.key = std::move(key);
        if (base::Error err = convert(entry.second, added.value)) return err;
      }
    }
    path_.pop_back();
    return {};
  }

  std::string_view header_;
  bool utf8_header_;
  std::vector<YAML::Node> path_;  // the collections from the root down to the current one
  size_t values_left_;
  size_t text_left_;
};

// Parses and converts a header; with strict_for, a top-level key it does not declare fails.
base::Result<Node> readHeader(const std::string& header, const Record* strict_for) {
  base::Result<YAML::Node> yaml = parseYaml(header);
  if (!yaml) return base::Fail(yaml.error());
  try {
    if (strict_for != nullptr && yaml->IsMap()) {
      for (const auto& entry : *yaml) {
        std::string key = escapedBytesAsUTF8(scalarText(entry.first, header));
        if (!strict_for->Declares(key)) {
          return base::Fail(base::Errorf("front matter: line {}: unknown field {}",
                                         lineOf(entry.first.Mark()), base::Quote(key)));
        }
      }
    }
    return Converter(header).Convert(*yaml);
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

// Split's flattening of a mapping, recursive over the (depth-bounded) tree.
void addFlat(const Node& mapping, Fields& out) {
  for (const Node::Entry& entry : mapping.entries) {
    std::string key = base::ToLowerASCII(base::TrimSpace(entry.key));
    if (key.empty()) continue;
    const Node& value = entry.value;
    if (value.kind == Node::Kind::kMapping) {
      addFlat(value, out);
    } else if (value.kind == Node::Kind::kSequence) {
      std::string joined;
      for (const Node& item : value.items) {
        // A nested collection has no text and is skipped like an empty item.
        std::string_view text = base::TrimSpace(item.text);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += text;
      }
      if (joined.empty()) continue;
      out[key] = key == "argument-hint" ? "[" + joined + "]" : joined;
    } else {
      std::string text(base::TrimSpace(value.text));
      if (!text.empty()) out[key] = std::move(text);
    }
  }
}

std::string_view kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kScalar:
      return "scalar";
    case Node::Kind::kSequence:
      return "sequence";
    case Node::Kind::kMapping:
      return "mapping";
  }
  return "value";
}

// ---- The simple form, read without the YAML parser ----
//
// Most headers are what our own writers produce: top-level "key: value" lines, at most one level
// of "key:" followed by two-space indented "key: value" lines, values plain or double-quoted.
// Parsing those through yaml-cpp dominates reading a store of small files, so such a header is
// read directly. The accepted form is deliberately narrow (every line is one of those, no comment,
// tab, repeated key, single quote, block scalar, flow collection or anything else YAML gives a
// meaning to); anything outside it returns none and goes through the parser, which the tests hold
// this reader equal to.

bool isSimpleKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A code point that may stand as itself in a value: printable ASCII, or valid UTF-8 beyond the
// C1 controls other than YAML's line and paragraph separators and the byte-order mark.
bool simpleValueRune(std::string_view s, size_t i, size_t& size) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    size = 1;
    return b >= 0x20 && b != 0x7f;
  }
  const char32_t cp = base::DecodeRune(s, i, size);
  if (cp == 0xFFFD && size == 1) return false;
  return cp >= 0xA0 && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted value that ends the line: its text, or none.
std::optional<std::string> simpleQuoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '"') return std::nullopt;
    if (v[i] != '\\') {
      size_t size = 0;
      if (!simpleValueRune(v, i, size)) return std::nullopt;
      out.append(v.substr(i, size));
      i += size;
      continue;
    }
    if (i + 1 >= v.size()) return std::nullopt;
    const char e = v[i + 1];
    i += 2;
    size_t digits = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + digits > v.size()) return std::nullopt;
    uint32_t cp = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = hexValue(v[i + k]);
      if (h < 0) return std::nullopt;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    // Control characters and code points AppendRune would replace are left to the parser.
    if (cp < 0x20 || cp == 0x7f || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return std::nullopt;
    }
    base::AppendRune(out, static_cast<char32_t>(cp));
  }
  return out;
}

// A plain value: starts with a letter, a digit or a character beyond ASCII, holds no ":", "#",
// tab or character YAML treats specially, and does not end in a blank.
std::optional<std::string> simplePlain(std::string_view v) {
  const auto first = static_cast<unsigned char>(v.front());
  const bool first_ok = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                        (first >= '0' && first <= '9') || first >= 0x80;
  if (!first_ok || v.back() == ' ') return std::nullopt;
  for (size_t i = 0; i < v.size();) {
    if (v[i] == ':' || v[i] == '#') return std::nullopt;
    size_t size = 0;
    if (!simpleValueRune(v, i, size)) return std::nullopt;
    i += size;
  }
  return std::string(v);
}

std::optional<Fields> readSimpleForm(std::string_view header) {
  Fields out;
  bool nested_open = false;  // the last top-level key had no value: indented lines may follow
  std::string_view rest = header;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (indent == line.size()) return std::nullopt;  // blanks only
    if (indent == 2) {
      if (!nested_open) return std::nullopt;
    } else if (indent == 0) {
      nested_open = false;
    } else {
      return std::nullopt;
    }
    line.remove_prefix(indent);
    const auto c0 = static_cast<unsigned char>(line.front());
    if (!isSimpleKeyChar(line.front()) || c0 == '-') return std::nullopt;
    size_t k = 0;
    while (k < line.size() && isSimpleKeyChar(line[k])) ++k;
    if (k >= line.size() || line[k] != ':') return std::nullopt;
    std::string key = base::ToLowerASCII(line.substr(0, k));
    if (out.contains(key)) return std::nullopt;
    std::string_view value = line.substr(k + 1);
    if (value.empty()) {
      // A nested mapping may follow; deeper nesting is left to the parser.
      if (indent != 0) return std::nullopt;
      nested_open = true;
      out[key];  // held so that a repeat of the key is seen; removed below
      continue;
    }
    if (value.front() != ' ' || value.size() < 2 || value[1] == ' ') return std::nullopt;
    value.remove_prefix(1);
    std::optional<std::string> text =
        value.front() == '"' ? simpleQuoted(value) : simplePlain(value);
    if (!text) return std::nullopt;
    out[key] = std::string(base::TrimSpace(*text));
  }
  // Keys without text (a null, an empty string, a nested mapping's own key) give no field.
  std::erase_if(out, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

}  // namespace

const Node* Node::Get(std::string_view key) const {
  const Node* found = nullptr;
  for (const Entry& entry : entries) {
    if (entry.key == key) found = &entry.value;
  }
  return found;
}

SplitResult Split(std::string_view text) {
  Sections sections = splitSections(text);
  SplitResult out;
  out.body = std::move(sections.body);
  if (!sections.found || base::TrimSpace(sections.header).empty()) return out;
  if (sections.header.size() <= kMaxHeaderBytes) {
    if (std::optional<Fields> simple = readSimpleForm(sections.header)) {
      out.fields = std::move(*simple);
      return out;
    }
  }
  out.fields = detail::FieldsByParser(sections.header);
  return out;
}

namespace detail {

Fields FieldsByParser(std::string_view header) {
  Fields fields;
  // A header that is not YAML or is over the limits: the file is read without its header fields.
  base::Result<Node> root = readHeader(std::string(header), nullptr);
  if (root && root->kind == Node::Kind::kMapping) addFlat(*root, fields);
  return fields;
}

std::optional<Fields> FieldsBySimpleForm(std::string_view header) { return readSimpleForm(header); }

}  // namespace detail

base::Result<std::string> Decode(std::string_view text, Record& dest, bool strict) {
  Sections sections = splitSections(text);
  if (!sections.found || base::TrimSpace(sections.header).empty()) return sections.body;
  base::Result<Node> root = readHeader(sections.header, strict ? &dest : nullptr);
  if (!root) return base::Fail(root.error());
  if (root->kind == Node::Kind::kNull) return sections.body;
  if (root->kind != Node::Kind::kMapping) {
    return base::Fail(base::Errorf("front matter: line {}: cannot decode a {} into a record",
                                   root->line, kindName(root->kind)));
  }
  if (base::Error err = dest.Assign(*root)) return base::Fail(err);
  return sections.body;
}

std::vector<std::string> ListItems(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  // The brackets of an inline list; not those of items that have brackets of their own: Split
  // joins the items ["[a]", "[b]"] as "[a], [b]", which must not read as "a]" and "[b".
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']' &&
      v.substr(1, v.size() - 2).find_first_of("[]") == std::string_view::npos) {
    v = v.substr(1, v.size() - 2);
  }
  std::vector<std::string> out;
  // Blanks and quotes in any mix: the blank inside a quoted item (`[r "]`) goes as well.
  constexpr std::string_view kWrapping = " \t\n\v\f\r\"'";
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view item = v.substr(start, comma - start);
    size_t b = item.find_first_not_of(kWrapping);
    item = b == std::string_view::npos ? std::string_view()
                                       : item.substr(b, item.find_last_not_of(kWrapping) - b + 1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// ---- Writing ----

namespace {

// The code points that stand for the bytes of a file that are not UTF-8.
constexpr char32_t kFileByteFirst = 0x10FF80;

// Words that a YAML 1.1 or 1.2 reader takes as a boolean or null when plain.
bool isSpecialWord(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "y", "n", "yes", "no", "true", "false", "on", "off", "null", "nan", "inf"};
  std::string lower = base::ToLowerASCII(s);
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

bool isLetter(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0; }

// Printable in a plain scalar: no control, format, surrogate, private-use or unassigned code
// point, no line or paragraph separator, and no blank other than the ASCII space.
bool isPlainPrintable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  if ((mask & (U_GC_C_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK)) != 0) return false;
  return cp != 0xFEFF;
}

bool plainSafe(std::string_view s, bool in_flow) {
  if (s.empty() || isSpecialWord(s) || s.back() == ' ') return false;
  if (in_flow && s.find_first_of(",[]{}") != std::string_view::npos) return false;
  size_t n = 0;
  char32_t first = base::DecodeRune(s, 0, n);
  if (first == 0xFFFD || !isLetter(first)) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = base::DecodeRune(s, i, n);
    if (cp == 0xFFFD && s.substr(i, n) != "\xEF\xBF\xBD") return false;  // invalid UTF-8
    if (cp == ':' || cp == '#' || !isPlainPrintable(cp)) return false;
    i += n;
  }
  return true;
}

// YAML's printable set, which may stand unescaped inside double quotes.
bool isYamlPrintable(char32_t cp) {
  if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x20 && cp <= 0x7e) return true;
  if (cp < 0xa0) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_C_MASK) == 0;
}

}  // namespace

std::string Scalar(std::string_view value, bool in_flow) {
  if (plainSafe(value, in_flow)) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(value, i, n);
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (isYamlPrintable(cp) || cp >= kFileByteFirst) {
      // A file's byte that is not UTF-8 (U+10FF80..U+10FFFF as fileutil::encoding decodes it)
      // stays a code point here, so that StoredBytes can write the byte back.
      base::AppendRune(out, cp);
    } else if (cp < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
  return out;
}

std::string StoredBytes(std::string_view text) {
  std::string lines(text);
  if (text.find("\r\n") != std::string_view::npos) {
    lines.clear();
    lines.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') lines += '\r';
      lines += c;
    }
  }
  namespace enc = fileutil::encoding;
  std::string bytes = enc::Encode(lines, enc::Kind::UTF8Escaped);
  if (bytes != lines && enc::DecodeToUTF8(bytes) != lines) return lines;
  return bytes;
}

}  // namespace kestovan::frontmatter
