/*
 * Implements two deletion tools: one removes the lines between two text anchors, the other removes
 * a Go declaration found by name in the syntax tree. Both decode their JSON arguments, resolve the
 * path against the working directory, check confinement and build a diff::Change holding the new
 * text and the diff. Preview stops there; Execute also passes confineWrite, which may ask the
 * user, and writes the new text. Range deletion works on decoded text split into lines and checks
 * that no brace pair is cut, while symbol deletion works on byte offsets into the file as read.
 * Failures come back as errors before anything is written.
 */
#include "tool/builtin/delete_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "goparse/goparse.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/editmatch.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::tool::builtin {
namespace delete_tools_detail {

namespace jd = base::jsondecode;

// ---- Arguments -----------------------------------------------------------------------------

struct rangeArgs {
  // Arguments of delete_range. The anchors are whole lines, compared exactly, including leading
  // and trailing blanks.
  std::string Path;
  std::string StartAnchor;
  std::string EndAnchor;
  // Optional so that an absent value can be told from an explicit false; Preview takes absent as
  // true.
  std::optional<bool> Inclusive;
};

// Arguments of delete_symbol. Kind and Parent are filters, and an empty one means no filter.
struct symbolArgs {
  std::string Path;
  std::string Name;
  std::string Kind;
  std::string Parent;
};

// The argument object, or the decoder's error (null decodes as an empty object).
base::Result<base::Json> argObject(std::string_view raw, std::string_view type) {
  // A JSON null is turned into an empty object here, so a call without arguments ends with "path
  // is required" and not with a type error.
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "", type));
  return parsed;
}

// Decodes several string fields through pointers into the caller's record and stops at the first
// error. Fields before the failing one are already written by then, so callers must drop the
// record on error.
base::Error decodeTexts(const base::Json& obj, std::string_view record,
                        std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (base::Error err =
            jd::DecodeString(jd::Field(obj, key), *out, fmt::format("{}.{}", record, key))) {
      return err;
    }
  }
  return {};
}

base::Result<rangeArgs> decodeRangeArgs(std::string_view raw) {
  auto obj = argObject(raw, "builtin.deleteRangeArgs");
  if (!obj) return base::Fail(base::Errorf("invalid args: {}", obj.error()));
  rangeArgs a;
  base::Error err = decodeTexts(
      *obj, "deleteRangeArgs",
      {{"path", &a.Path}, {"start_anchor", &a.StartAnchor}, {"end_anchor", &a.EndAnchor}});
  // The first error wins: the boolean is decoded only when the strings were fine, and both
  // failures share the "invalid args" prefix below.
  if (!err) {
    err = jd::DecodeOptionalBool(jd::Field(*obj, "inclusive"), a.Inclusive,
                                 "deleteRangeArgs.inclusive");
  }
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  if (a.Path.empty()) return base::Fail(base::NewError("path is required"));
  // An empty anchor could match blank lines, including the empty last piece that splitAnchorLines
  // yields after a final line break, so it is refused before any search.
  if (a.StartAnchor.empty()) return base::Fail(base::NewError("start_anchor is required"));
  if (a.EndAnchor.empty()) return base::Fail(base::NewError("end_anchor is required"));
  return a;
}

// Only path and name are required. Kind is not checked against the known kinds here; an unknown
// one simply finds nothing in findSymbol.
base::Result<symbolArgs> decodeSymbolArgs(std::string_view raw) {
  auto obj = argObject(raw, "builtin.deleteSymbolArgs");
  if (!obj) return base::Fail(base::Errorf("invalid args: {}", obj.error()));
  symbolArgs a;
  if (base::Error err = decodeTexts(
          *obj, "deleteSymbolArgs",
          {{"path", &a.Path}, {"name", &a.Name}, {"kind", &a.Kind}, {"parent", &a.Parent}})) {
    return base::Fail(base::Errorf("invalid args: {}", err));
  }
  if (a.Path.empty()) return base::Fail(base::NewError("path is required"));
  if (a.Name.empty()) return base::Fail(base::NewError("name is required"));
  return a;
}

std::string lowerExt(std::string_view path) { return base::ToLowerASCII(pathExtension(path)); }

// ---- delete_range --------------------------------------------------------------------------

// The index of the one line equal to anchor.
base::Result<int> findUniqueLine(const std::vector<std::string>& lines, std::string_view anchor,
                                 std::string_view which, std::string_view path) {
  // Scans on after the first hit, because a second one must be an error: guessing between two
  // equal lines could delete the wrong block. The result is a zero-based index, while messages
  // count from 1.
  int found = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != anchor) continue;
    if (found >= 0) {
      return base::Fail(base::NewError(fmt::format(
          "{} is not unique in {}{}; add nearby unique code, not just repeated separator lines",
          which, path, lineMatchSummary(lines, anchor))));
    }
    found = static_cast<int>(i);
  }
  if (found < 0) return base::Fail(base::NewError(fmt::format("{} not found in {}", which, path)));
  return found;
}

// A closed range of zero-based line indexes. When any is false there is nothing to delete and
// first and last must not be used.
struct lineInterval {
  int first = 0;
  int last = -1;
  bool any = false;
};

// Expects start <= end. With inclusive, anchors at 4 and 8 give 4 to 8; without it they give 5 to
// 7. Adjacent anchors at 4 and 5 without inclusive give first 5 and last 4, so any is false and
// the text stays as it is. The same line twice without inclusive is an error.
base::Result<lineInterval> deletionLineInterval(int start, int end, bool inclusive,
                                                std::string_view path) {
  if (inclusive) return lineInterval{start, end, true};
  if (start == end) {
    return base::Fail(base::NewError(
        fmt::format("start_anchor and end_anchor match the same line in {}; with inclusive=false "
                    "there is nothing between them to delete",
                    path)));
  }
  return lineInterval{start + 1, end - 1, end - 1 >= start + 1};
}

// Drops each carriage return and splits at line feeds, so anchors match whichever line ending the
// file uses. The result has at least one entry: "" gives one empty line, and "a\n" gives "a" and
// "". That empty last entry is what brings the final line break back when the lines are joined.
std::vector<std::string> splitAnchorLines(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  std::vector<std::string> lines;
  std::string_view rest = plain;
  while (true) {
    size_t nl = rest.find('\n');
    // For the last piece nl is npos, and substr then takes everything that remains. The piece is
    // copied because the buffer it points into ends with this function.
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// ---- delete_symbol -------------------------------------------------------------------------

// The receiver's base type name: a plain identifier or a pointer to one, else "".
std::string receiverBase(const goparse::Node& type) {
  // Other receiver types, such as generic ones, give "". Their methods can still be found by name,
  // but no parent filter will match them.
  if (type.Type() == "type_identifier") return std::string(type.Text());
  if (type.Type() == "pointer_type") {
    auto kids = type.NamedChildren();
    if (kids.size() == 1 && kids[0].Type() == "type_identifier") {
      return std::string(kids[0].Text());
    }
  }
  return {};
}

// Tells a grouped declaration, "const ( ... )", from a single one. Variable groups are recognized
// by their own list node, the others by the bracket token among all children, which is why this
// does not use the named children.
bool parenthesized(const goparse::Node& decl) {
  for (const goparse::Node& n : decl.Children()) {
    if (n.Type() == "(" || n.Type() == "var_spec_list") return true;
  }
  return false;
}

// The specifications of a const, var or type declaration.
std::vector<goparse::Node> specsOf(const goparse::Node& decl) {
  std::vector<goparse::Node> out;
  for (const goparse::Node& n : decl.NamedChildren()) {
    std::string_view t = n.Type();
    // Grouped variables sit one level deeper than grouped constants and types, whose
    // specifications are direct children of the declaration.
    if (t == "var_spec_list") {
      for (const goparse::Node& s : n.NamedChildren()) {
        if (s.Type() == "var_spec") out.push_back(s);
      }
    } else if (t == "var_spec" || t == "const_spec" || t == "type_spec" || t == "type_alias") {
      out.push_back(n);
    }
  }
  return out;
}

// Narrows the symbols of a file down to one: by name, then kind, then parent, with a separate
// message for each step that leaves nothing. For example, two methods Close on A and B are both
// listed with their lines, and parent "A" then leaves one.
base::Result<symbolMatch> findSymbol(std::string_view path, std::string source,
                                     const symbolArgs& args) {
  auto all = collectSymbols(std::move(source));
  if (!all) return base::Fail(base::Errorf("parse {}: {}", path, all.error()));
  std::vector<symbolMatch> found;
  for (symbolMatch& m : *all) {
    // Matching symbols are moved out of the list, which is not used again afterwards.
    if (m.name == args.Name) found.push_back(std::move(m));
  }
  if (found.empty()) {
    return base::Fail(
        base::NewError(fmt::format("symbol {} not found in {}", base::Quote(args.Name), path)));
  }
  if (!args.Kind.empty()) {
    std::erase_if(found, [&](const symbolMatch& m) { return m.kind != args.Kind; });
    if (found.empty()) {
      return base::Fail(base::NewError(fmt::format(
          "symbol {} with kind {} not found", base::Quote(args.Name), base::Quote(args.Kind))));
    }
  }
  if (!args.Parent.empty()) {
    std::erase_if(found, [&](const symbolMatch& m) { return m.parent != args.Parent; });
    if (found.empty()) {
      return base::Fail(base::NewError(fmt::format("symbol {} (kind={} parent={}) not found",
                                                   base::Quote(args.Name), base::Quote(args.Kind),
                                                   base::Quote(args.Parent))));
    }
  }
  // More than one candidate is never resolved by picking the first; the list shows the kind and
  // parent that the next call can pass.
  if (found.size() > 1) {
    std::string msg = fmt::format("Multiple matches for {} \u2014 disambiguate with kind/parent:\n",
                                  base::Quote(args.Name));
    for (const symbolMatch& m : found) {
      fmt::format_to(std::back_inserter(msg), "  line {}: {} {}", m.line, m.kind, m.name);
      if (!m.parent.empty()) fmt::format_to(std::back_inserter(msg), " (on {})", m.parent);
      msg += '\n';
    }
    return base::Fail(base::NewError(std::move(msg)));
  }
  symbolMatch& m = found.front();
  // The siblings include the symbol itself, so two or more mean a shared specification such as
  // "var a, b = 1, 2". Deleting the lines for a would take b along.
  if (m.siblings.size() >= 2) {
    return base::Fail(base::NewError(fmt::format(
        "{} {} is declared in a multi-name {} spec with {}; delete_symbol refuses to remove it "
        "because that would also delete sibling symbols",
        m.kind, base::Quote(m.name), m.kind, fmt::join(m.siblings, ", "))));
  }
  return std::move(m);
}

// The change delete_symbol makes to the file at path (already confined).
base::Result<diff::Change> symbolChange(const std::string& path, const symbolArgs& args) {
  // Reads raw bytes without decoding, so that the parser's byte offsets fit the text deleteLines
  // cuts. findSymbol takes its own copy for the parser, and the original stays available for the
  // cut and the diff.
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("parse {}: {}", path, bytes.error()));
  auto match = findSymbol(path, *bytes, args);
  if (!match) return base::Fail(match.error());
  return diff::Build(path, *bytes, deleteLines(*bytes, *match), "modify");
}

}  // namespace delete_tools_detail

namespace dtd = delete_tools_detail;

// ---- Shared pieces -------------------------------------------------------------------------

std::string lineMatchSummary(const std::vector<std::string>& lines, std::string_view anchor,
                             size_t max) {
  std::vector<size_t> numbers;
  bool more = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != anchor) continue;
    // Checked before adding, so the dots appear only when a further match really exists, not when
    // the count exactly equals max.
    if (numbers.size() == max) {
      more = true;
      break;
    }
    numbers.push_back(i + 1);
  }
  if (numbers.empty()) return {};
  return fmt::format(" (matching lines include {}{})", fmt::join(numbers, ", "),
                     more ? ", ..." : "");
}

// Limits the brace check to file types listed here. The extension is lower-cased first, so ".CPP"
// counts; for an extension not in the list, delete_range skips the check.
bool shouldValidateBraceCompleteDeletion(std::string_view path) {
  static constexpr std::string_view kExts[] = {
      ".c",    ".h",    ".cc",   ".cs",   ".go",    ".hh",    ".js",    ".kt",
      ".rs",   ".ts",   ".cjs",  ".cpp",  ".css",   ".cxx",   ".hpp",   ".htm",
      ".jsx",  ".kts",  ".mjs",  ".php",  ".tsx",   ".vue",   ".html",  ".java",
      ".json", ".less", ".sass", ".scss", ".jsonc", ".swift", ".svelte"};
  const std::string ext = dtd::lowerExt(path);
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

// Pairs curly braces by line with one pass over the text and a stack of open lines, skipping
// comments and quoted text. This is a character scan and not a parser. Pairs are added as they
// close, so inner ones come before outer ones; a brace without a partner is recorded with -1 on
// the missing side.
std::vector<bracePair> bracePairsByLine(const std::vector<std::string>& lines) {
  std::vector<bracePair> pairs;
  std::vector<int> open;
  bool in_block = false;
  char quote = 0;
  bool escape = false;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string& line = lines[li];
    const int at = static_cast<int>(li);
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (in_block) {
        if (c == '*' && next == '/') {
          in_block = false;
          ++i;
        }
        continue;
      }
      if (quote != 0) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '/' && next == '*') {
        in_block = true;
        ++i;
      } else if (c == '/' && next == '/') {
        // A line comment hides the rest of this line only; the next line starts with the outer
        // loop.
        break;
      } else if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      } else if (c == '{') {
        open.push_back(at);
      } else if (c == '}') {
        // A closing brace with nothing open is recorded but does not touch the stack, so later
        // pairs still match up.
        if (open.empty()) {
          pairs.push_back({-1, at});
        } else {
          pairs.push_back({open.back(), at});
          open.pop_back();
        }
      }
    }
    // Single and double quotes end with their line. A lone apostrophe can therefore hide braces on
    // the rest of its own line but not in the whole file. Backtick strings and block comments
    // carry over to the next line.
    if (quote == '"' || quote == '\'') {
      quote = 0;
      escape = false;
    }
  }
  for (int line : open) pairs.push_back({line, -1});
  return pairs;
}

// Refuses a range that holds exactly one brace of a pair. Pairs entirely inside go as a block, and
// pairs entirely outside, such as the function around a deleted statement, are unaffected. With
// "{" at index 9 and "}" at index 13, the range 5 to 9 is refused, while 9 to 13 and 10 to 12
// pass. first and last are inclusive.
base::Error validateBraceCompleteDeletion(const std::vector<std::string>& lines, int first,
                                          int last, std::string_view path) {
  auto inside = [&](int line) { return line >= first && line <= last; };
  for (const bracePair& p : bracePairsByLine(lines)) {
    // A brace without a partner gives no block to compare with, so it does not block the deletion.
    if (p.openLine < 0 || p.closeLine < 0) continue;
    const bool open_in = inside(p.openLine);
    const bool close_in = inside(p.closeLine);
    if (open_in && !close_in) {
      // The opening brace on the last deleted line usually means that the block's header was taken
      // as the end anchor, so this case gets a message saying how to choose another.
      if (p.openLine == last) {
        return base::NewError(fmt::format(
            "end_anchor in {} appears to open a code block at line {}; delete_range would delete "
            "that header but leave its closing line {} outside the range. Use an end_anchor on "
            "the block's closing line, or use edit_file/multi_edit with the full exact block",
            path, p.openLine + 1, p.closeLine + 1));
      }
      return base::NewError(fmt::format(
          "delete_range in {} would cut a code block: opening brace at line {} is deleted but its "
          "closing brace at line {} is kept. Choose anchors that include the whole block, or use "
          "edit_file/multi_edit with the full exact block",
          path, p.openLine + 1, p.closeLine + 1));
    }
    if (!open_in && close_in) {
      return base::NewError(fmt::format(
          "delete_range in {} would cut a code block: closing brace at line {} is deleted but its "
          "opening brace at line {} is kept. Choose anchors that include the whole block, or use "
          "edit_file/multi_edit with the full exact block",
          path, p.closeLine + 1, p.openLine + 1));
    }
  }
  return {};
}

// Lists the top-level functions, methods, types, constants and variables of a Go source in file
// order. Names are copied into the results, so these outlive the syntax tree. Declarations inside
// function bodies are not included.
base::Result<std::vector<symbolMatch>> collectSymbols(std::string source) {
  auto parsed = goparse::File::Parse(std::move(source));
  if (!parsed) return base::Fail(parsed.error());
  const goparse::File& file = **parsed;
  std::vector<symbolMatch> out;
  for (const goparse::Node& decl : file.Decls()) {
    const std::string_view type = decl.Type();
    if (type == "function_declaration" || type == "method_declaration") {
      symbolMatch m{.name = std::string(decl.Field("name").Text()), .kind = "func"};
      // The receiver decides kind and parent. Its first parameter is taken, since a Go method has
      // one receiver.
      if (type == "method_declaration") {
        for (const goparse::Node& p : decl.Field("receiver").NamedChildren()) {
          if (p.Type() != "parameter_declaration" && p.Type() != "variadic_parameter_declaration")
            continue;
          m.kind = "method";
          m.parent = dtd::receiverBase(p.Field("type"));
          break;
        }
      }
      // For functions the range starts at the declaration itself; for the specifications below it
      // starts at the name, and deleteLines later widens it to the beginning of the line.
      m.start = decl.StartByte();
      m.end = decl.EndByte();
      m.line = decl.StartLine();
      m.docStart = file.DocStart(m.start);
      out.push_back(std::move(m));
      continue;
    }
    if (type != "type_declaration" && type != "const_declaration" && type != "var_declaration") {
      continue;  // imports
    }
    // In a single declaration the comment stands above the keyword, not above the specification,
    // so it is looked up on the declaration and used as a fallback. In a group that comment
    // describes the whole group and must survive the deletion of one member.
    const bool grouped = dtd::parenthesized(decl);
    std::optional<uint32_t> decl_doc = file.DocStart(decl.StartByte());
    for (const goparse::Node& spec : dtd::specsOf(decl)) {
      std::optional<uint32_t> doc = file.DocStart(spec.StartByte());
      if (!doc && !grouped) doc = decl_doc;
      if (type == "type_declaration") {
        goparse::Node name = spec.Field("name");
        out.push_back(symbolMatch{
            .name = std::string(name.Text()),
            .kind = spec.Field("type").Type() == "interface_type" ? "interface" : "type",
            .line = name.StartLine(),
            .start = name.StartByte(),
            .docStart = doc,
            .end = spec.EndByte()});
        continue;
      }
      // Each name in a shared specification becomes its own symbol but carries the complete list
      // of names and the end of the whole specification. findSymbol needs that list to refuse a
      // deletion that would take the others along.
      std::vector<goparse::Node> names = spec.FieldAll("name");
      std::vector<std::string> siblings;
      for (const goparse::Node& n : names) siblings.emplace_back(n.Text());
      for (const goparse::Node& n : names) {
        out.push_back(symbolMatch{.name = std::string(n.Text()),
                                  .kind = type == "const_declaration" ? "const" : "var",
                                  .line = n.StartLine(),
                                  .start = n.StartByte(),
                                  .docStart = doc,
                                  .end = spec.EndByte(),
                                  .siblings = siblings});
      }
    }
  }
  return out;
}

std::string deleteLines(std::string_view text, const symbolMatch& match) {
  // Starts at the doc comment if there is one, else at the symbol, then moves back to the line
  // start. That also takes in a leading "type " or "const ", which a start at the name leaves out.
  // Offsets are capped at the text size.
  size_t first = std::min<size_t>(match.docStart.value_or(match.start), text.size());
  while (first > 0 && text[first - 1] != '\n') --first;
  size_t last = std::min<size_t>(match.end, text.size());
  while (last < text.size() && text[last] != '\n') ++last;
  // The line feed goes too, so no blank line is left in place of the symbol; in a file with CRLF
  // endings the carriage return before it is already inside the range. On an unterminated last
  // line there is nothing more to take.
  if (last < text.size()) ++last;
  std::string out(text.substr(0, first));
  out.append(text.substr(last));
  return out;
}

// ---- delete_range --------------------------------------------------------------------------

std::string deleteRange::Description() const {
  return "Delete a contiguous text range from a file using exact start/end text anchors. Each "
         "anchor must match exactly one line. Returns unified diff on success. Use for large "
         "deletions \u2014 smaller changes should use edit_file.";
}

// The property names and the required list must agree with decodeRangeArgs; the default of true
// for inclusive is applied in Preview.
std::string deleteRange::Schema() const {
  return R"j({"type":"object","properties":{"path":{"type":"string","description":"File path"},)j"
         R"j("start_anchor":{"type":"string","description":"Exact text of the first line to delete (must be unique in the file)"},)j"
         R"j("end_anchor":{"type":"string","description":"Exact text of the last line to delete (must be unique in the file)"},)j"
         R"j("inclusive":{"type":"boolean","description":"Whether to include the anchor lines in the deletion (default true)"}},)j"
         R"j("required":["path","start_anchor","end_anchor"]})j";
}

// Does all the work except the write: finds both anchors, turns them into a line range, checks the
// braces and joins the remaining lines. Execute uses the result as it is, so what the user sees in
// a preview comes from the same computation.
base::Result<diff::Change> deleteRange::Preview(std::string_view raw) const {
  auto args = dtd::decodeRangeArgs(raw);
  if (!args) return base::Fail(args.error());
  const bool inclusive = args->Inclusive.value_or(true);
  const std::string path = resolveIn(workDir, args->Path);
  // Confinement is checked before the file is read, so a refused path reveals nothing about its
  // content.
  if (base::Error err = confinePreview(roots, managed, path, duved)) return base::Fail(err);
  auto file = readFileEncoded(path);
  if (!file) return base::Fail(base::Errorf("read {}: {}", path, file.error()));
  const std::string& text = file->text;
  // One line ending is chosen for the whole result: a single CRLF anywhere in the text means the
  // lines are rejoined with CRLF, since splitting has removed the original endings.
  const std::string_view lb = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::vector<std::string> lines = dtd::splitAnchorLines(text);

  auto start = dtd::findUniqueLine(lines, args->StartAnchor, "start_anchor", path);
  if (!start) return base::Fail(start.error());
  auto end = dtd::findUniqueLine(lines, args->EndAnchor, "end_anchor", path);
  if (!end) return base::Fail(end.error());
  // Equal indexes pass this check; whether one line can be deleted then depends on inclusive.
  if (*end < *start) {
    return base::Fail(base::NewError(fmt::format(
        "start_anchor appears after end_anchor (lines {} and {})", *start + 1, *end + 1)));
  }
  auto interval = dtd::deletionLineInterval(*start, *end, inclusive, path);
  if (!interval) return base::Fail(interval.error());
  if (interval->any && shouldValidateBraceCompleteDeletion(path)) {
    if (base::Error err =
            validateBraceCompleteDeletion(lines, interval->first, interval->last, path)) {
      return base::Fail(err);
    }
  }
  // Views into lines, which must stay alive and unchanged until the join below.
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int at = static_cast<int>(i);
    if (interval->any && at >= interval->first && at <= interval->last) continue;
    kept.push_back(lines[i]);
  }
  std::string updated = fmt::format("{}", fmt::join(kept, lb));
  // Keeps a final line break if the text had one. A file that lost all its content stays empty and
  // does not become a lone line break.
  if (!updated.empty() && text.ends_with(lb) && !updated.ends_with(lb)) updated += lb;
  return diff::Build(path, text, updated, "modify");
}

// Runs Preview first, so bad arguments, missing anchors and cut blocks are reported before the
// user could be asked for approval.
base::Result<std::string> deleteRange::Execute(const base::Context& ctx, std::string_view raw) {
  auto change = Preview(raw);
  if (!change) return base::Fail(change.error());
  const std::string& path = change->Path;
  if (base::Error err = confineWrite(ctx, roots, managed, duved, path)) return base::Fail(err);
  // This read serves to learn the file's encoding, so that the new text is written back in it; the
  // text itself comes from Preview.
  auto file = readFileEncoded(path);
  if (!file) return base::Fail(base::Errorf("read {}: {}", path, file.error()));
  if (base::Error err = writeFileEncoded(path, change->NewText, file->kind)) {
    return base::Fail(base::Errorf("write {}: {}", path, err));
  }
  return change->Diff;
}

// ---- delete_symbol -------------------------------------------------------------------------

std::string deleteSymbol::Description() const {
  return "Delete a named symbol (function, method, type, interface, const, var) from a Go source "
         "file using AST parsing. For non-Go files, use delete_range with manual anchors.";
}

// The kinds named here are the ones collectSymbols assigns and findSymbol compares exactly, so the
// lists have to change together.
std::string deleteSymbol::Schema() const {
  return R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to the source file"},)j"
         R"j("name":{"type":"string","description":"Name of the symbol to delete"},)j"
         R"j("kind":{"type":"string","description":"Optional kind filter: func, method, type, interface, const, var"},)j"
         R"j("parent":{"type":"string","description":"Optional parent struct name for method disambiguation"}},)j"
         R"j("required":["path","name"]})j";
}

// Confinement, including a possible approval, comes before the extension check and the parse. The
// change itself is built by symbolChange, which Preview uses too.
base::Result<std::string> deleteSymbol::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = dtd::decodeSymbolArgs(raw);
  if (!args) return base::Fail(args.error());
  const std::string path = resolveIn(workDir, args->Path);
  if (base::Error err = confineWrite(ctx, roots, managed, duved, path)) return base::Fail(err);
  const std::string ext = dtd::lowerExt(path);
  if (ext != ".go") {
    return base::Fail(base::NewError(fmt::format(
        "delete_symbol only supports Go files \u2014 use delete_range for {} files", ext)));
  }
  auto change = dtd::symbolChange(path, *args);
  if (!change) return base::Fail(change.error());
  // Bytes as they were read: written back unconverted, in place (permissions kept).
  if (base::Error err =
          writeFileEncoded(path, change->NewText, fileutil::encoding::Kind::Unknown)) {
    return base::Fail(base::Errorf("write {}: {}", path, err));
  }
  return change->Diff;
}

// Follows the same steps as Execute but with confinePreview, so it neither asks the user nor
// writes.
base::Result<diff::Change> deleteSymbol::Preview(std::string_view raw) const {
  auto args = dtd::decodeSymbolArgs(raw);
  if (!args) return base::Fail(args.error());
  const std::string path = resolveIn(workDir, args->Path);
  if (base::Error err = confinePreview(roots, managed, path, duved)) return base::Fail(err);
  if (dtd::lowerExt(path) != ".go") {
    return base::Fail(base::NewError("delete_symbol only supports Go files"));
  }
  return dtd::symbolChange(path, *args);
}

}  // namespace kestovan::tool::builtin
