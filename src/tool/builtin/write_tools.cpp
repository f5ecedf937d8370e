/*
 * Turns the JSON arguments of the write tools into checked calls, applies them to files and builds
 * previews as diffs. Execution decodes, resolves the path, asks confineWrite, reads, changes the
 * text in memory and writes, in that order, so a refused path is not read and a failing edit
 * writes nothing. The two edit tools share one engine, told apart by the multi flag; write_file
 * has its own route and may hand its text to the editor overlay. Previews reuse the decoding but
 * skip confinement and writing. Successful edits end with a receipt of bounded size.
 */
#include "tool/builtin/write_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

namespace kestovan::tool::builtin {

namespace enc = fileutil::encoding;

namespace {

// Of the 2048 bytes, 1792 are shared out among the shown spans; the other 256 are left for section
// headers, line markers and the omission notice.
constexpr size_t kReceiptTotalBudget = 2048;
constexpr size_t kReceiptSpanShare = 1792;
constexpr size_t kReceiptSpanMin = 128;
constexpr std::string_view kReceiptTotalMarker =
    "\n…[replacement receipt truncated; use read_file for complete current contents]…\n";

// ---- Arguments ---------------------------------------------------------------------------------

base::Result<base::Json> decodeArgObject(std::string_view args) {
  auto j = base::ParseJson(args);
  if (!j) return base::Fail(base::Errorf("invalid args: {}", j.error()));
  if (!j->is_object()) {
    return base::Fail(base::NewError("invalid args: arguments must be a JSON object"));
  }
  return j;
}

// A text member: absent or null is the empty text, any other type an error.
base::Error readText(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::NewError(fmt::format("invalid args: \"{}\" must be a string", key));
  }
  *out = it->get<std::string>();
  return {};
}

// One replacement. ReplaceAll can be set only through readSteps, so it stays false for edit_file.
struct editStep {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

// The steps of multi_edit's "edits" (absent or null: none).
base::Result<std::vector<editStep>> readSteps(const base::Json& obj) {
  std::vector<editStep> steps;
  auto it = obj.find("edits");
  if (it == obj.end() || it->is_null()) return steps;
  if (!it->is_array())
    return base::Fail(base::NewError("invalid args: \"edits\" must be an array"));
  // The first malformed element fails the whole call; no partial list of steps is returned. An
  // element without old_string passes here and is rejected later by applyEdits, which knows its
  // number.
  for (const base::Json& item : *it) {
    if (!item.is_object()) {
      return base::Fail(base::NewError("invalid args: each of \"edits\" must be an object"));
    }
    editStep step;
    if (auto err = readText(item, "old_string", &step.OldString)) return base::Fail(err);
    if (auto err = readText(item, "new_string", &step.NewString)) return base::Fail(err);
    // Absent and null both keep the default false. Strings such as "true" are refused, not
    // converted.
    if (auto ra = item.find("replace_all"); ra != item.end() && !ra->is_null()) {
      if (!ra->is_boolean()) {
        return base::Fail(base::NewError("invalid args: \"replace_all\" must be a boolean"));
      }
      step.ReplaceAll = ra->get<bool>();
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// ---- Edits -------------------------------------------------------------------------------------

// A checked edit call: the resolved path and its steps.
struct editCall {
  std::string path;
  std::vector<editStep> steps;
};

// Types are checked before required values, so {"path":1} reports a wrong type and
// {"old_string":"x"} reports the absent path. The result always holds exactly one step with a
// non-empty OldString.
base::Result<editCall> decodeEditFile(std::string_view args, const std::string& work_dir) {
  auto obj = decodeArgObject(args);
  if (!obj) return base::Fail(obj.error());
  std::string path;
  editStep step;
  if (auto err = readText(*obj, "path", &path)) return base::Fail(err);
  if (auto err = readText(*obj, "old_string", &step.OldString)) return base::Fail(err);
  if (auto err = readText(*obj, "new_string", &step.NewString)) return base::Fail(err);
  // Tested before resolveIn, because joining an empty path to the work directory could otherwise
  // yield the directory itself.
  if (path.empty()) return base::Fail(base::NewError("path is required"));
  if (step.OldString.empty()) return base::Fail(base::NewError("old_string is required"));
  return editCall{resolveIn(work_dir, path), {std::move(step)}};
}

// Guarantees a non-empty path and at least one step, but not that each step has an old_string;
// applyEdits checks that.
base::Result<editCall> decodeMultiEdit(std::string_view args, const std::string& work_dir) {
  auto obj = decodeArgObject(args);
  if (!obj) return base::Fail(obj.error());
  std::string path;
  if (auto err = readText(*obj, "path", &path)) return base::Fail(err);
  auto steps = readSteps(*obj);
  if (!steps) return base::Fail(steps.error());
  if (path.empty()) return base::Fail(base::NewError("path is required"));
  if (steps->empty()) return base::Fail(base::NewError("edits must not be empty"));
  return editCall{resolveIn(work_dir, path), std::move(*steps)};
}

// Carries both texts: file.text stays as read for the diff and file.kind for writing back, while
// updated collects the steps. replacements sums over all steps, and fuzzy is set once any step
// matched loosely.
struct editOutcome {
  EncodedText file;  // as read
  std::string updated;
  int64_t replacements = 0;
  bool fuzzy = false;
  std::vector<editReplacementReceipt> receipts;
};

// Reads the file and applies the steps in memory. multi words failures as multi_edit does (step
// numbers, replace_all offered).
base::Result<editOutcome> applyEdits(const editCall& call, bool multi) {
  auto file = readFileForEdit(call.path);
  if (!file) return base::Fail(base::Errorf("read {}: {}", call.path, file.error()));
  editOutcome out{.file = std::move(*file)};
  // A copy, not a move: previewEdits still needs the original text as the left side of its diff.
  out.updated = out.file.text;
  for (size_t i = 0; i < call.steps.size(); ++i) {
    const editStep& step = call.steps[i];
    // Only multi_edit can get here with an empty old_string, hence the step number in the message.
    // Numbers count from 1.
    if (step.OldString.empty()) {
      return base::Fail(base::NewError(fmt::format("edit {}: old_string is required", i + 1)));
    }
    // Each step searches the result of the one before. With "a b", replacing a by b gives "b b"; a
    // second step replacing every b by c then counts two, three in total.
    oldStringEditResult r =
        applyOldStringEdit(out.updated, step.OldString, step.NewString, step.ReplaceAll);
    // Zero replacements is a failure for both tools. edit_file also insists on exactly one,
    // whereas multi_edit accepts several, as replace_all produces. Matches then tells an ambiguous
    // old_string from one that does not occur. Returning here drops the work of earlier steps,
    // which existed only in memory.
    if (r.Replaced == 0 || (!multi && r.Replaced != 1)) {
      base::Error err =
          r.Matches > 0
              ? oldStringNotUniqueError(call.path, step.OldString, out.updated, r.Matches, multi)
              : oldStringNotFoundError(call.path, step.OldString, out.updated);
      if (multi) return base::Fail(base::Errorf("edit {}: {}", i + 1, err));
      return base::Fail(err);
    }
    // Taken over only after the check above, so the error texts are built from the content the
    // failing step actually searched.
    out.updated = std::move(r.Updated);
    out.replacements += r.Replaced;
    out.fuzzy = out.fuzzy || r.Fuzzy;
    out.receipts.push_back(std::move(r.EditReceipt));
  }
  return out;
}

// Shared by edit_file and multi_edit. The file is written once, after the last step, so a failure
// in step 3 of 5 leaves it as it was.
base::Result<std::string> executeEdits(const base::Context& ctx, const writeToolBase& tool,
                                       const editCall& call, bool multi) {
  // Comes before the read, so that a refused path does not reveal through a "not found" or "not
  // unique" message what the file contains.
  if (auto err = confineWrite(ctx, tool.roots, tool.managed, tool.duved, call.path)) {
    return base::Fail(err);
  }
  auto out = applyEdits(call, multi);
  if (!out) return base::Fail(out.error());
  // Writes back in the encoding found when reading; passing another kind would convert, say, a
  // UTF-16 file.
  if (auto err = writeFileEncoded(call.path, out->updated, out->file.kind)) {
    return base::Fail(base::Errorf("write {}: {}", call.path, err));
  }
  std::string result = multi
                           ? fmt::format("multi_edit {}: {} edits applied ({} total replacements)",
                                         call.path, call.steps.size(), out->replacements)
                           : fmt::format("edited {}", call.path);
  if (out->fuzzy) result += " (fuzzy match)";
  return withActualPostWriteReceipts(std::move(result), out->receipts);
}

// Runs the same matching as the real edit, so an edit that would fail to match also fails in the
// preview.
base::Result<diff::Change> previewEdits(const editCall& call, bool multi) {
  auto out = applyEdits(call, multi);
  if (!out) return base::Fail(out.error());
  return diff::Build(call.path, out->file.text, out->updated, "modify");
}

// ---- Receipts ----------------------------------------------------------------------------------

void appendReceiptSpan(std::string& out, char marker, std::string_view text, size_t budget) {
  std::string clipped;
  if (text.size() > budget) {
    // clipped owns the shortened bytes that text then views, so it has to live until the loop
    // ends.
    clipped = clipUTF8HeadTail(text, budget, kReplacementSpanMarker);
    text = clipped;
  }
  // Keeps an empty span apart from a blank line: "" prints "-<empty>", whereas "\n" prints a bare
  // "-".
  if (text.empty()) {
    out += marker;
    out += "<empty>\n";
    return;
  }
  if (text.back() == '\n') text.remove_suffix(1);  // a final "\n" opens no extra line
  while (true) {
    // On the last line nl is npos, and substr(0, npos) yields all that remains. "a\nb\n" thus
    // prints "-a" and "-b".
    size_t nl = text.find('\n');
    out += marker;
    out.append(text.substr(0, nl));
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts) {
  const size_t n = receipts.size();
  if (n == 0) return {};
  std::vector<size_t> shown;
  if (n <= 2) {
    for (size_t i = 0; i < n; ++i) shown.push_back(i);
  } else {
    // First and last are kept, so the output does not grow with the number of edits.
    shown = {0, n - 1};
  }
  // Every shown receipt has two spans, the old and the new text. One receipt gives 1792 / 2 = 896
  // bytes per span, two give 1792 / 4 = 448.
  const size_t budget = std::max(kReceiptSpanMin, kReceiptSpanShare / (2 * shown.size()));
  std::string out;
  for (size_t k = 0; k < shown.size(); ++k) {
    if (k > 0) out += '\n';
    // Placed right before the last section; five receipts give "3 intermediate".
    if (n > 2 && k == shown.size() - 1) {
      out += fmt::format("…[{} intermediate replacement receipt(s) omitted]…\n\n", n - 2);
    }
    const editReplacementReceipt& r = receipts[shown[k]];
    std::string suffix;
    // With several loose matches the matched texts may differ from each other, so the label says
    // that only the first is shown.
    if (r.fuzzy)
      suffix = r.occurrences > 1 ? ", fuzzy match, first matched sample shown" : ", fuzzy match";
    // Numbers refer to the full list, so the last of five reads "5 of 5" even as the second
    // section shown. A count of 0 is printed as 1.
    out += fmt::format("@@ replacement {} of {} ({} occurrence(s){}) @@\n", shown[k] + 1, n,
                       std::max<int64_t>(1, r.occurrences), suffix);
    appendReceiptSpan(out, '-', r.matched, budget);
    appendReceiptSpan(out, '+', r.replacement, budget);
  }
  // The span budgets do not count the marker added to each line. Text made of very short lines can
  // nearly double in size, so the total is limited once more.
  if (out.size() > kReceiptTotalBudget) {
    return clipUTF8HeadTail(out, kReceiptTotalBudget, kReceiptTotalMarker);
  }
  return out;
}

std::string withActualPostWriteReceipts(std::string result,
                                        const std::vector<editReplacementReceipt>& receipts) {
  // Both checks return result unchanged, so the heading never appears without a receipt under it.
  if (receipts.empty()) return result;
  std::string rendering = renderPostWriteReceipts(receipts);
  if (base::TrimSpace(rendering).empty()) return result;
  result += "\nActual replacement receipt after write:\n";
  result += rendering;
  return result;
}

// ---- write_file --------------------------------------------------------------------------------

std::string writeFile::Description() const {
  return "Write content to a file at the given path (overwriting existing content). Creates "
         "parent directories as needed.";
}

std::string writeFile::Schema() const {
  return R"j({"type":"object","properties":{"path":{"type":"string","description":"File path"},)j"
         R"j("content":{"type":"string","description":"Full content to write"}},)j"
         R"j("required":["path","content"]})j";
}

namespace {

struct writeCall {
  std::string path;
  std::string content;
};

// content is not required: if it is absent or null, the call writes an empty file. Only the path
// must be given.
base::Result<writeCall> decodeWriteFile(std::string_view args, const std::string& work_dir) {
  auto obj = decodeArgObject(args);
  if (!obj) return base::Fail(obj.error());
  writeCall call;
  if (auto err = readText(*obj, "path", &call.path)) return base::Fail(err);
  if (auto err = readText(*obj, "content", &call.content)) return base::Fail(err);
  if (call.path.empty()) return base::Fail(base::NewError("path is required"));
  call.path = resolveIn(work_dir, call.path);
  return call;
}

}  // namespace

// Works in stages: confinement, comparison with the current text, the overlay, then the disk. Each
// stage may end the call, and the parent folders are created only when the disk is really used.
base::Result<std::string> writeFile::Execute(const base::Context& ctx, std::string_view args) {
  auto call = decodeWriteFile(args, workDir);
  if (!call) return base::Fail(call.error());
  const std::string& path = call->path;
  if (auto err = confineWrite(ctx, roots, managed, duved, path)) return base::Fail(err);

  // A failed read leaves current empty, and the path is then treated as a new file. The comparison
  // is made on decoded text, so a UTF-16 file with the same characters counts as equal and keeps
  // its modification time.
  auto current = readFileEncoded(path);
  if (current && current->text == call->content) {
    return fmt::format("{} already contains the exact content; no changes made", path);
  }
  // Counts the bytes of the UTF-8 content passed in, not those on disk: "neu\n" is reported as 4
  // bytes even if the file is stored as UTF-16.
  const std::string wrote = fmt::format("wrote {} bytes to {}", call->content.size(), path);
  // The editor client takes new and plain UTF-8 files; other encodings go to disk so that the
  // file keeps its encoding.
  if (overlay && paths::IsAbs(path) && (!current || current->kind == enc::Kind::UTF8)) {
    FileOverlay::WriteResult r = overlay->WriteTextFile(ctx, path, call->content);
    // If the client did not handle the write, control falls through to the disk. If it did, its
    // error is final and there is no second attempt on disk.
    if (r.handled) {
      if (r.err) return base::Fail(base::Errorf("write {}: {}", path, r.err));
      return wrote;
    }
  }
  std::string dir = paths::Dir(path);
  // A bare file name has no folder to create.
  if (!dir.empty() && dir != ".") {
    if (auto err = fileutil::MkdirAll(dir, 0755)) {
      return base::Fail(base::Errorf("mkdir {}: {}", dir, err));
    }
  }
  // An existing file keeps its encoding; a new one becomes plain UTF-8.
  enc::Kind kind = current ? current->kind : enc::Kind::UTF8;
  if (auto err = writeFileEncoded(path, call->content, kind)) {
    return base::Fail(base::Errorf("write {}: {}", path, err));
  }
  return wrote;
}

// Compares with the file on disk and does not ask the overlay. Content equal to the file is not
// treated specially here.
base::Result<diff::Change> writeFile::Preview(std::string_view args) const {
  auto call = decodeWriteFile(args, workDir);
  if (!call) return base::Fail(call.error());
  auto bytes = fileutil::ReadFile(call->path);
  if (!bytes) {
    // Only "no such file" means creation. Other failures, such as denied permission, are reported,
    // because a "create" diff would hide that something already exists there.
    if (base::ErrnoOf(bytes.error()) == ENOENT) {
      return diff::Build(call->path, "", call->content, "create");
    }
    return base::Fail(base::Errorf("read {}: {}", call->path, bytes.error()));
  }
  return diff::Build(call->path, enc::DecodeToUTF8(*bytes), call->content, "modify");
}

// ---- edit_file ---------------------------------------------------------------------------------

std::string editFile::Description() const {
  return "Replace an exact string in a file with another. old_string must occur exactly once; add "
         "surrounding context to disambiguate. Use for targeted edits instead of rewriting the "
         "whole file.";
}

std::string editFile::Schema() const {
  // The delimiter j is needed: the text contains a closing parenthesis directly followed by a
  // quote, which would end a plain raw literal early. The adjacent pieces join into one JSON
  // document.
  return R"j({"type":"object","properties":{"path":{"type":"string","description":"File path"},)j"
         R"j("old_string":{"type":"string","description":"Exact text to replace (must be unique in the file)"},)j"
         R"j("new_string":{"type":"string","description":"Replacement text (may be empty to delete)"}},)j"
         R"j("required":["path","old_string","new_string"]})j";
}

base::Result<std::string> editFile::Execute(const base::Context& ctx, std::string_view args) {
  auto call = decodeEditFile(args, workDir);
  if (!call) return base::Fail(call.error());
  // false selects the edit_file rules: exactly one replacement and messages without step numbers.
  return executeEdits(ctx, *this, *call, false);
}

base::Result<diff::Change> editFile::Preview(std::string_view args) const {
  auto call = decodeEditFile(args, workDir);
  if (!call) return base::Fail(call.error());
  return previewEdits(*call, false);
}

// ---- multi_edit --------------------------------------------------------------------------------

std::string multiEdit::Description() const {
  return "Apply a list of edits to a single file atomically: each edit runs against the result of "
         "the previous one, all in memory; the file is rewritten only if every edit succeeds. "
         "Cheaper and safer than chaining edit_file calls — a failure in step 3 leaves the file "
         "untouched instead of half-edited.";
}

std::string multiEdit::Schema() const {
  // minItems tells the model what decodeMultiEdit enforces itself; a call that ignores the schema
  // still gets an error for an empty list.
  return R"j({"type":"object","properties":{"path":{"type":"string","description":"File path"},)j"
         R"j("edits":{"type":"array","minItems":1,"description":"Ordered edits. Each step sees the file as left by the previous step.",)j"
         R"j("items":{"type":"object","properties":{)j"
         R"j("old_string":{"type":"string","description":"Exact text to find. Without replace_all, must match exactly once."},)j"
         R"j("new_string":{"type":"string","description":"Replacement text (empty deletes)."},)j"
         R"j("replace_all":{"type":"boolean","description":"Replace every occurrence instead of requiring uniqueness."}},)j"
         R"j("required":["old_string","new_string"]}}},)j"
         R"j("required":["path","edits"]})j";
}

base::Result<std::string> multiEdit::Execute(const base::Context& ctx, std::string_view args) {
  auto call = decodeMultiEdit(args, workDir);
  if (!call) return base::Fail(call.error());
  return executeEdits(ctx, *this, *call, true);
}

base::Result<diff::Change> multiEdit::Preview(std::string_view args) const {
  auto call = decodeMultiEdit(args, workDir);
  if (!call) return base::Fail(call.error());
  return previewEdits(*call, true);
}

}  // namespace kestovan::tool::builtin
