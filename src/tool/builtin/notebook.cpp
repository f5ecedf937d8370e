/*
 * Edits one notebook cell by working on raw JSON text, so values outside the edit keep their
 * literal form. Execute and Preview both parse the arguments and call editNotebook, which reads
 * the file, splits it into raw members, changes the cell list in memory and serializes the result;
 * Execute then writes it, while Preview turns it into a diff. The splitting helpers assume valid
 * JSON and check nothing, so parseNotebook runs a full parse and type checks before it hands them
 * text. Cell members are held as JSON text throughout, so a new value must be encoded before it is
 * stored.
 */
#include "tool/builtin/notebook.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_scan.h"
#include "fileutil/atomic.h"
#include "tool/builtin/toolargs.h"

namespace kestovan::tool::builtin {

namespace notebook_detail {
namespace {

namespace jd = base::jsondecode;

// ---- Raw members --------------------------------------------------------------------------------

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when only white space is left, so callers test the index before reading
// there.
size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && jsonSpace(text[i])) ++i;
  return i;
}

// The end (exclusive) of the valid JSON value at text[i].
size_t valueEnd(std::string_view text, size_t i) {
  // Needs i < text.size(); callers reach this only at the start of a value or key.
  const char c = text[i];
  // The callback accepts the first position the scan offers, the closing quote, and the + 1 makes
  // the end exclusive.
  if (c == '"') return base::ScanJsonBrackets(text, i, [](char) { return true; }) + 1;
  if (c == '{' || c == '[') {
    // Counts open brackets and stops when the outermost one closes. For {"k":[1]} the depth goes
    // 1, 2, 1, 0 and the scan ends at the last brace. A brace inside a string, as in {"a":"}"},
    // does not end the value.
    int depth = 0;
    return base::ScanJsonBrackets(text, i,
                                  [&](char b) {
                                    if (b == '{' || b == '[') ++depth;
                                    if (b == '}' || b == ']') --depth;
                                    return depth == 0 && b != '"';
                                  }) +
           1;
  }
  // Numbers, true, false and null have no closing mark, so they run up to white space, a comma or
  // a closing bracket: in "1.0e2]" the value is 1.0e2.
  while (i < text.size() && !jsonSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

// The items of valid JSON text holding an array or an object, as raw texts; for an object each
// item is a member (its key decoded).
struct rawItem {
  // Stays empty for array items.
  std::string key;
  // A view into the text given to splitItems, so that text must outlive the item.
  std::string_view value;
};

// Reads text[i] without a bounds check, so the text must hold an array or object already known to
// be valid. An empty one gives no items.
std::vector<rawItem> splitItems(std::string_view text) {
  std::vector<rawItem> out;
  size_t i = skipSpace(text, 0);
  const bool object = text[i] == '{';
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}' && text[i] != ']') {
    rawItem item;
    if (object) {
      const size_t key_end = valueEnd(text, i);
      // Parsing the key resolves its escapes, so a key written with escapes is still found under
      // its plain name.
      auto key = base::ParseJson(text.substr(i, key_end - i));
      if (key && key->is_string()) item.key = key->get<std::string>();
      // The inner skip lands on the colon and the outer one on the value: in "a" : [ with its
      // quotes, the key ends at 3, the colon is at 4 and the value starts at 6.
      i = skipSpace(text, skipSpace(text, key_end) + 1);  // past ':'
    }
    const size_t end = valueEnd(text, i);
    item.value = text.substr(i, end - i);
    out.push_back(std::move(item));
    i = skipSpace(text, end);
    // Without a comma the index is already on the closing bracket, which ends the loop.
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// The members of a valid JSON object text; a repeated key keeps its last value.
std::map<std::string, std::string> splitMembers(std::string_view text) {
  std::map<std::string, std::string> out;
  // Values are copied out of the views, so the map does not depend on the text. Assigning rather
  // than inserting is what lets a repeated key keep its last value.
  for (rawItem& item : splitItems(text)) out[std::move(item.key)] = std::string(item.value);
  return out;
}

// A missing member, a value that does not parse and a value that is not a string all come back as
// nullopt.
std::optional<std::string> rawString(const std::map<std::string, std::string>& obj,
                                     const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  auto v = base::ParseJson(it->second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A cell without a string id yields "", which cannot match a request because targetIndex searches
// only for a non-empty id.
std::string cellID(const std::map<std::string, std::string>& cell) {
  return rawString(cell, "id").value_or("");
}

// Gives the quoted and escaped form that a raw member must have.
std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

// ---- Arguments ----------------------------------------------------------------------------------

struct notebookArgs {
  std::string Path;
  // Unset is different from 0: an insert then prepends, and the other modes pick the cell only if
  // the notebook has just one.
  std::optional<int64_t> CellNumber;
  std::string CellID;
  std::string NewSource;
  std::string CellType;
  std::string EditMode;
};

// Turns the raw arguments into checked ones: path is non-empty and EditMode is one of the three
// modes. Cell numbers are not checked here, since their range depends on the notebook.
base::Result<notebookArgs> parseNotebookArgs(std::string_view raw) {
  auto parsed = parseRecordJson(raw, "builtin.notebookArgs");
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  notebookArgs a;
  auto text = [&](const char* key, std::string& out) {
    return jd::DecodeString(jd::Field(*parsed, key), out, std::string("notebookArgs.") + key);
  };
  base::Error err = text("path", a.Path);
  // Each decode runs only while err is clear, so the first bad field is the one reported.
  if (!err) err = text("cell_id", a.CellID);
  if (!err) err = text("new_source", a.NewSource);
  if (!err) err = text("cell_type", a.CellType);
  if (!err) err = text("edit_mode", a.EditMode);
  // An explicit null counts as not given.
  if (const base::Json* n = jd::Field(*parsed, "cell_number"); !err && n && !n->is_null()) {
    int64_t v = 0;
    err = jd::DecodeInt(n, v, "notebookArgs.cell_number");
    a.CellNumber = v;
  }
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  // Other names for the text are tried only when new_source is missing or empty, and the first
  // non-empty string wins: content "A" with source "B" gives "A". If none is found the source
  // stays empty, and a replace then empties the cell.
  if (a.NewSource.empty()) {
    for (const char* alias : {"content", "source", "new_string"}) {
      const base::Json* v = jd::Field(*parsed, alias);
      if (v && v->is_string() && !v->get<std::string>().empty()) {
        a.NewSource = v->get<std::string>();
        break;
      }
    }
  }
  if (a.Path.empty()) return base::Fail(base::NewError("path is required"));
  if (a.EditMode.empty()) a.EditMode = "replace";
  // The comparison is exact, so "Insert" is refused.
  if (a.EditMode != "replace" && a.EditMode != "insert" && a.EditMode != "delete") {
    return base::Fail(base::NewError(fmt::format(
        "edit_mode must be replace, insert, or delete (got {})", base::Quote(a.EditMode))));
  }
  return a;
}

// ---- Edits --------------------------------------------------------------------------------------

using cellMap = std::map<std::string, std::string>;

// Picks the cell for replace and delete: cell_id first, then cell_number, then the sole cell of a
// one-cell notebook.
base::Result<size_t> targetIndex(const notebook& nb, const notebookArgs& a) {
  const auto count = static_cast<int64_t>(nb.cells.size());
  if (!a.CellID.empty()) {
    for (size_t i = 0; i < nb.cells.size(); ++i) {
      // With duplicate ids the first cell is taken.
      if (cellID(nb.cells[i]) == a.CellID) return i;
    }
    // An unknown id is an error even if cell_number is valid, so a stale id cannot lead to an edit
    // of some other cell.
    return base::Fail(base::NewError(fmt::format("no cell with id {}", base::Quote(a.CellID))));
  }
  if (a.CellNumber) {
    // count is signed so that a negative number compares as negative here instead of turning into
    // a huge index.
    if (*a.CellNumber < 0 || *a.CellNumber >= count) {
      return base::Fail(base::NewError(fmt::format(
          "cell_number {} out of range (notebook has {} cells)", *a.CellNumber, count)));
    }
    return static_cast<size_t>(*a.CellNumber);
  }
  // No guess is made among several cells, and a notebook without cells has nothing to target.
  if (count == 1) return size_t{0};
  return base::Fail(base::NewError(
      fmt::format("cell_number or cell_id is required for {} (notebook has {} cells; pass the "
                  "0-based cell_number)",
                  a.EditMode, count)));
}

cellMap newCell(const std::string& type, std::string_view source) {
  cellMap cell{
      {"cell_type", jsonString(type)}, {"metadata", "{}"}, {"source", sourceLines(source)}};
  // The notebook format expects these two members on code cells and not on others.
  if (type == "code") {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  }
  return cell;
}

struct editResult {
  // Position of the edited cell. After a delete it is where the cell used to be.
  size_t index = 0;
  std::string action;
};

// Changes nb only after the target and arguments have passed, so an error leaves it as parsed.
base::Result<editResult> applyNotebookEdit(notebook& nb, const notebookArgs& a) {
  const auto count = static_cast<int64_t>(nb.cells.size());
  if (a.EditMode == "insert") {
    if (a.CellType.empty()) return base::Fail(base::NewError("cell_type is required for insert"));
    // Insert does not look at cell_id. Without a number it uses -1, which puts the new cell at the
    // top.
    int64_t n = a.CellNumber.value_or(-1);
    // n names the cell to insert after. With 3 cells the range is -1 to 2, giving positions 0 to
    // 3; an empty notebook accepts only -1.
    if (n < -1 || n >= count) {
      return base::Fail(base::NewError(fmt::format(
          "cell_number {} out of range for insert (notebook has {} cells; use -1 to prepend)", n,
          count)));
    }
    const auto at = static_cast<size_t>(n + 1);
    nb.cells.insert(nb.cells.begin() + static_cast<ptrdiff_t>(at),
                    newCell(a.CellType, a.NewSource));
    return editResult{at, "inserted " + a.CellType + " cell"};
  }
  auto idx = targetIndex(nb, a);
  if (!idx) return base::Fail(idx.error());
  if (a.EditMode == "delete") {
    nb.cells.erase(nb.cells.begin() + static_cast<ptrdiff_t>(*idx));
    return editResult{*idx, "deleted cell"};
  }
  cellMap& cell = nb.cells[*idx];
  cell["source"] = sourceLines(a.NewSource);
  if (!a.CellType.empty()) cell["cell_type"] = jsonString(a.CellType);
  // Reads the type after a possible retype, so a markdown cell turned into code gains both members
  // and a code cell turned into markdown loses them.
  if (rawString(cell, "cell_type").value_or("") == "code") {
    // The old outputs came from the source just replaced, so they are dropped along with the run
    // count.
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  } else {
    cell.erase("outputs");
    cell.erase("execution_count");
  }
  return editResult{*idx, "replaced cell source"};
}

// ---- One call -----------------------------------------------------------------------------------

struct notebookCall {
  std::string path;
  // Kept unchanged so that Preview can compare it with the result.
  std::string before;  // the file's bytes
  std::string after;   // the notebook written back
  editResult edit;
  // Counted after the edit: deleting one of 3 cells reports 2.
  size_t cells = 0;
};

// Reads, parses and edits the notebook in memory.
base::Result<notebookCall> editNotebook(const notebookArgs& a, const std::string& path) {
  notebookCall call{.path = path};
  struct stat st {};
  // Only regular files are read: opening a FIFO would block.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("read {}: not a regular file", path)));
  }
  // A failed stat falls through to this read, which then reports the error, such as a missing
  // file.
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("read {}: {}", path, bytes.error()));
  call.before = std::move(*bytes);
  auto nb = parseNotebook(call.before);
  if (!nb) return base::Fail(base::Errorf("{}: {}", path, nb.error()));
  auto edit = applyNotebookEdit(*nb, a);
  if (!edit) return base::Fail(edit.error());
  call.edit = std::move(*edit);
  call.cells = nb->cells.size();
  call.after = marshalNotebook(*nb);
  return call;
}

}  // namespace
}  // namespace notebook_detail

// Works in two passes: the parsed tree serves for validation and type errors, while the content is
// cut from the raw bytes so that literals such as 2.50 stay as written.
base::Result<notebook> parseNotebook(std::string_view bytes) {
  using namespace notebook_detail;
  auto parsed = parseRecordJson(bytes, "map[string]json.RawMessage");
  if (!parsed) return base::Fail(base::Errorf("not valid notebook JSON: {}", parsed.error()));
  notebook nb;
  // If the parse accepted something other than an object, rest stays empty and the lookup below
  // reports the missing cells.
  if (parsed->is_object()) nb.rest = splitMembers(bytes);
  auto cells = nb.rest.find("cells");
  if (cells == nb.rest.end()) {
    return base::Fail(base::NewError("no \"cells\" array — not a notebook"));
  }
  const base::Json* list = &(*parsed)["cells"];
  // A null list is read as no cells and is written back as [].
  if (list->is_null()) return nb;
  if (!list->is_array()) {
    return base::Fail(
        base::Errorf("cells is not an array of objects: {}",
                     jd::TypeError(*list, "Go value", "[]map[string]json.RawMessage")));
  }
  // All items are checked before any is split, because splitMembers relies on getting an object.
  for (const base::Json& item : *list) {
    if (!item.is_object()) {
      return base::Fail(
          base::Errorf("cells is not an array of objects: {}",
                       jd::TypeError(item, "Go value", "map[string]json.RawMessage")));
    }
  }
  for (const rawItem& item : splitItems(cells->second)) {
    nb.cells.push_back(splitMembers(item.value));
  }
  return nb;
}

// The cells vector is what gets written. The "cells" text inside rest dates from parsing and is
// ignored, so edits belong in the vector.
std::string marshalNotebook(const notebook& nb) {
  base::Json cells = base::Json::array();
  for (const auto& cell : nb.cells) {
    base::Json obj = base::Json::object();
    // Iterating the map gives the sorted member order, and RawJson passes the stored text on as a
    // value without encoding it a second time.
    for (const auto& [key, raw] : cell) obj[key] = base::RawJson(raw);
    cells.push_back(std::move(obj));
  }
  base::Json top = base::Json::object();
  for (const auto& [key, raw] : nb.rest) {
    if (key == "cells") {
      top[key] = cells;
    } else {
      top[key] = base::RawJson(raw);
    }
  }
  // Covers a notebook built without parseNotebook, which itself always leaves a "cells" entry in
  // rest.
  if (!nb.rest.contains("cells")) top["cells"] = std::move(cells);
  return base::WriteJson(top, {.indent = " ", .escape_html = true, .trailing_newline = true});
}

// Each piece keeps its line feed, so joining the pieces gives the text back. For "a\nb" the first
// end is 2 and the second is 3, the text's size. A text ending in a line feed gets no empty last
// item, because start has then reached the end.
std::string sourceLines(std::string_view text) {
  base::Json lines = base::Json::array();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(std::string(text.substr(start, end - start)));
    start = end;
  }
  return base::WriteJson(lines);
}

std::string notebookEdit::Description() const {
  return "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or "
         "cell_id). edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a "
         "new cell after cell_number (use -1 to prepend at the top), taking cell_type and "
         "new_source; \"delete\" removes the cell. cell_type is \"code\" or \"markdown\" "
         "(required for insert). Editing a code cell clears its outputs. Prefer this over "
         "edit_file for notebooks — it keeps the JSON valid.";
}

// parseNotebookArgs also accepts content, source and new_string for the cell text; they are not
// listed here.
std::string notebookEdit::Schema() const {
  return R"j({"type":"object","properties":{)j"
         R"j("path":{"type":"string","description":"Path to the .ipynb notebook."},)j"
         R"j("cell_number":{"type":"integer","description":"0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."},)j"
         R"j("cell_id":{"type":"string","description":"Target the cell by its id instead of cell_number (replace/delete)."},)j"
         R"j("new_source":{"type":"string","description":"The cell's new source text (replace/insert)."},)j"
         R"j("cell_type":{"type":"string","description":"Cell type for insert (and optional retype on replace).","enum":["code","markdown"]},)j"
         R"j("edit_mode":{"type":"string","description":"replace (default), insert, or delete.","enum":["replace","insert","delete"]}},)j"
         R"j("required":["path"]})j";
}

base::Result<std::string> notebookEdit::Execute(const base::Context& ctx, std::string_view args) {
  using namespace notebook_detail;
  auto a = parseNotebookArgs(args);
  if (!a) return base::Fail(a.error());
  const std::string path = resolveIn(workDir, a->Path);
  // Runs before the file is opened, so a path outside the writable roots is refused without being
  // read.
  if (auto err = confineWrite(ctx, roots, managed, duved, path)) return base::Fail(err);
  auto call = editNotebook(*a, path);
  if (!call) return base::Fail(call.error());
  // The only write comes after all parsing and editing has succeeded, so a refused edit leaves the
  // file's bytes as they were.
  if (auto err = writeFileEncoded(path, call->after, fileutil::encoding::Kind::UTF8)) {
    return base::Fail(base::Errorf("write {}: {}", path, err));
  }
  return fmt::format("{} in {} (cell {}; {} cells total)", call->edit.action, path,
                     call->edit.index, call->cells);
}

// Takes the same steps as Execute up to the write. Since the result is laid out anew, the diff of
// a notebook in another layout also shows lines outside the edited cell.
base::Result<diff::Change> notebookEdit::Preview(std::string_view args) const {
  using namespace notebook_detail;
  auto a = parseNotebookArgs(args);
  if (!a) return base::Fail(a.error());
  auto call = editNotebook(*a, resolveIn(workDir, a->Path));
  if (!call) return base::Fail(call.error());
  return diff::Build(call->path, call->before, call->after, "modify");
}

}  // namespace kestovan::tool::builtin
