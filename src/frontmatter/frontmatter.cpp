#include "frontmatter/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <optional>

#include "base/format.h"

namespace kestovan::frontmatter {

namespace {

constexpr std::string_view kMarker = "---";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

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

void addFlat(const YAML::Node& mapping, std::string_view header, Fields& out) {
  for (const auto& entry : mapping) {
    std::string key = base::ToLowerASCII(base::TrimSpace(scalarText(entry.first, header)));
    if (key.empty()) continue;
    const YAML::Node& value = entry.second;
    if (value.IsMap()) {
      addFlat(value, header, out);
    } else if (value.IsSequence()) {
      std::string joined;
      for (const auto& item : value) {
        std::string item_text = scalarText(item, header);
        std::string_view text = base::TrimSpace(item_text);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += text;
      }
      if (joined.empty()) continue;
      out[key] = key == "argument-hint" ? "[" + joined + "]" : joined;
    } else {
      std::string text(base::TrimSpace(scalarText(value, header)));
      if (!text.empty()) out[key] = std::move(text);
    }
  }
}

Node toNode(const YAML::Node& in, std::string_view header) {
  Node out;
  out.line = in.Mark().line >= 0 ? in.Mark().line + 1 : 0;
  switch (in.Type()) {
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::kScalar;
      out.text = in.Scalar();
      // "!" is yaml-cpp's tag of a quoted scalar.
      out.quoted = in.Tag() == "!" || in.Tag() == "tag:yaml.org,2002:str";
      break;
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSequence;
      for (const auto& item : in) out.items.push_back(toNode(item, header));
      break;
    case YAML::NodeType::Map:
      out.kind = Node::Kind::kMapping;
      for (const auto& entry : in) {
        Node::Entry& added = out.entries.emplace_back();
        added.key = scalarText(entry.first, header);
        added.value = toNode(entry.second, header);
      }
      break;
    default:
      out.kind = Node::Kind::kNull;
      out.text = nullText(in, header);
      break;
  }
  return out;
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
  try {
    YAML::Node root = YAML::Load(sections.header);
    if (root.IsMap()) addFlat(root, sections.header, out.fields);
  } catch (const std::exception&) {
    // Not YAML: the file is read without its header fields.
    out.fields.clear();
  }
  return out;
}

base::Result<std::string> Decode(std::string_view text, Record& dest, bool strict) {
  Sections sections = splitSections(text);
  if (!sections.found || base::TrimSpace(sections.header).empty()) return sections.body;
  Node root;
  try {
    YAML::Node yaml = YAML::Load(sections.header);
    if (strict && yaml.IsMap()) {
      for (const auto& entry : yaml) {
        std::string key = scalarText(entry.first, sections.header);
        if (!dest.Declares(key)) {
          return base::Fail(base::Errorf("front matter: line {}: unknown field {}",
                                         entry.first.Mark().line + 1, base::Quote(key)));
        }
      }
    }
    root = toNode(yaml, sections.header);
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
  if (root.kind == Node::Kind::kNull) return sections.body;
  if (root.kind != Node::Kind::kMapping) {
    return base::Fail(base::Errorf("front matter: line {}: cannot decode a {} into a record",
                                   root.line, kindName(root.kind)));
  }
  if (base::Error err = dest.Assign(root)) return base::Fail(err);
  return sections.body;
}

}  // namespace kestovan::frontmatter
