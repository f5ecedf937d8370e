/*
 * Checks notebook_edit from end to end on files in a workspace, and the parsing and line-splitting
 * functions on their own. The fixture builds a tool confined to the workspace and turns each
 * result into text, with errors marked by a prefix, so tests can compare whole messages. Many
 * tests then read the file back, either byte for byte or through parseNotebook, and some also hand
 * it to python as an independent judge. Refused edits and previews are checked to leave the file
 * as it was.
 */
#include "tool/builtin/notebook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace tt = tool::testing;

// Three cells in a layout of another writer: two-space indentation, unsorted members, a literal
// number that a round trip through a double would change, nested members in their own order.
constexpr std::string_view kNotebookThree = R"nb({
  "nbformat": 4,
  "nbformat_minor": 5,
  "metadata": {"zeta": 1, "alpha": {"y": 2.50, "x": [1, 2]}},
  "cells": [
    {"id": "md1", "cell_type": "markdown", "metadata": {}, "source": ["# Title\n", "<b>\u00e9</b>"]},
    {"source": "print(1)", "outputs": [{"output_type": "stream", "name": "stdout", "text": ["1\n"]}],
     "metadata": {"b": 1, "a": 2}, "id": "c1", "execution_count": 7, "cell_type": "code"},
    {"id": "r1", "cell_type": "raw", "metadata": {}, "source": []}
  ]
})nb";

// One cell, so a call may leave out its target. The cell has a run count to clear, and the layout
// is compact.
constexpr std::string_view kNotebookOne =
    R"({"cells":[{"cell_type":"code","execution_count":3,"metadata":{},"outputs":[],"source":["x = 1"]}],)"
    R"("metadata":{},"nbformat":4,"nbformat_minor":4})";

// A cell's members with their values compacted.
std::map<std::string, std::string> notebookCompactCell(
    const std::map<std::string, std::string>& cell) {
  // Values read back from a written file carry its indentation; compacting lets a test compare
  // them with short literals. Text that is not JSON shows up as "invalid" instead of ending the
  // test.
  std::map<std::string, std::string> out;
  for (const auto& [key, raw] : cell) out[key] = base::CompactJsonText(raw).value_or("invalid");
  return out;
}

class NotebookEditTool : public ::testing::Test {
 protected:
  // The root and the working folder are the same, so relative paths resolve inside the writable
  // area.
  notebookEdit tool() {
    writeToolBase b;
    b.roots = {ws.Root()};
    b.workDir = ws.Root();
    return notebookEdit(std::move(b));
  }

  std::string run(std::string_view args) {
    auto t = tool();
    auto r = t.Execute(base::Background(), args);
    return r ? *r : "ERROR: " + r.error().Message();
  }

  // The JSON module of python and nbformat both accept the file.
  void expectValid(std::string_view rel) {
    // The path goes into a shell command unquoted, so it must hold no spaces or shell characters.
    // The machine needs python3 at this place with nbformat installed, or the check fails.
    std::string path = ws.Path(rel);
    EXPECT_EQ(std::system(("/usr/bin/python3 -m json.tool " + path + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("/usr/bin/python3 -W ignore -c 'import nbformat,sys; "
                           "nbformat.validate(nbformat.read(sys.argv[1], as_version=4))' " +
                           path)
                              .c_str()),
              0)
        << *ws.Read(rel);
  }

  tt::Workspace ws;
};

TEST_F(NotebookEditTool, ReplaceWritesSortedOneSpaceLayout) {
  ws.Write("nb.ipynb", kNotebookThree);
  ::chmod(ws.Path("nb.ipynb").c_str(), 0600);
  // The raw string passes \n as a JSON escape, so the tool receives two lines, each ending in a
  // line feed.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","cell_number":1,"new_source":"if a < b && c:\n  go()\n"})"),
            fmt::format("replaced cell source in {} (cell 1; 3 cells total)", ws.Path("nb.ipynb")));
  // Members of the top level and of the cells are sorted, while nested ones keep their order: zeta
  // stays before alpha, and b before a. 2.50 keeps its zero, which a round trip through a double
  // would drop. The edited code cell loses its output, and its count of 7 becomes null.
  EXPECT_EQ(*ws.Read("nb.ipynb"), R"({
 "cells": [
  {
   "cell_type": "markdown",
   "id": "md1",
   "metadata": {},
   "source": [
    "# Title\n",
    "\u003cb\u003e\u00e9\u003c/b\u003e"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c1",
   "metadata": {
    "b": 1,
    "a": 2
   },
   "outputs": [],
   "source": [
    "if a \u003c b \u0026\u0026 c:\n",
    "  go()\n"
   ]
  },
  {
   "cell_type": "raw",
   "id": "r1",
   "metadata": {},
   "source": []
  }
 ],
 "metadata": {
  "zeta": 1,
  "alpha": {
   "y": 2.50,
   "x": [
    1,
    2
   ]
  }
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("nb.ipynb").c_str(), &st), 0);
  // Rewriting the file must not widen its permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  expectValid("nb.ipynb");
}

TEST_F(NotebookEditTool, TargetsAndReplaceRules) {
  ws.Write("one.ipynb", kNotebookOne);
  // Only a path on a one-cell notebook: cell 0, emptied.
  EXPECT_EQ(
      run(R"({"path":"one.ipynb"})"),
      fmt::format("replaced cell source in {} (cell 0; 1 cells total)", ws.Path("one.ipynb")));
  // Without any source text the replace stores an empty list.
  EXPECT_NE(ws.Read("one.ipynb")->find("\"source\": []"), std::string::npos);
  expectValid("one.ipynb");

  ws.Write("nb.ipynb", kNotebookThree);
  EXPECT_EQ(run(R"({"path":"nb.ipynb"})"),
            "ERROR: cell_number or cell_id is required for replace (notebook has 3 cells; pass "
            "the 0-based cell_number)");
  // With three cells the last valid index is 2.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","cell_number":3,"edit_mode":"delete"})"),
            "ERROR: cell_number 3 out of range (notebook has 3 cells)");
  // Cell 0 exists, but the unknown id must fail rather than fall back to the number.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","cell_id":"nope","cell_number":0})"),
            "ERROR: no cell with id \"nope\"");
  EXPECT_EQ(run(R"({"path":"nb.ipynb","edit_mode":"Insert"})"),
            "ERROR: edit_mode must be replace, insert, or delete (got \"Insert\")");
  // Equal to the original bytes, so none of the refused calls even reformatted the file.
  EXPECT_EQ(*ws.Read("nb.ipynb"), kNotebookThree);

  // cell_id wins over cell_number; retyping a code cell to markdown drops outputs and count.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","cell_id":"c1","cell_number":0,"cell_type":"markdown",)"
                R"("content":"A","source":"B","new_string":"C"})"),
            fmt::format("replaced cell source in {} (cell 1; 3 cells total)", ws.Path("nb.ipynb")));
  auto parsed = parseNotebook(*ws.Read("nb.ipynb"));
  ASSERT_TRUE(parsed);
  // Index 1 is the cell with id c1, although the call also passed cell_number 0.
  const auto cell = notebookCompactCell(parsed->cells[1]);
  EXPECT_EQ(cell.at("cell_type"), R"("markdown")");
  // content comes first among the other names for new_source, so "A" wins over "B" and "C".
  EXPECT_EQ(cell.at("source"), R"(["A"])");
  EXPECT_FALSE(cell.contains("outputs") || cell.contains("execution_count"));
  // A raw cell stays without both.
  EXPECT_TRUE(run(R"({"path":"nb.ipynb","cell_id":"r1","source":"raw"})").starts_with("replaced"));
  parsed = parseNotebook(*ws.Read("nb.ipynb"));
  // The cell's type, id and metadata survive, and a replace adds no outputs or count to a cell
  // that is not code.
  EXPECT_EQ(notebookCompactCell(parsed->cells[2]),
            (std::map<std::string, std::string>{{"cell_type", R"("raw")"},
                                                {"id", R"("r1")"},
                                                {"metadata", "{}"},
                                                {"source", R"(["raw"])"}}));
  expectValid("nb.ipynb");
}

TEST_F(NotebookEditTool, InsertAndDelete) {
  ws.Write("nb.ipynb", kNotebookOne);
  // The type is demanded before anything is inserted, so the steps below still start from one
  // cell.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","edit_mode":"insert","new_source":"t"})"),
            "ERROR: cell_type is required for insert");
  EXPECT_EQ(
      run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"markdown","new_source":"top"})"),
      fmt::format("inserted markdown cell in {} (cell 0; 2 cells total)", ws.Path("nb.ipynb")));
  // The new cell goes after number 1, which makes it cell 2 of 3.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":1,)"
                R"("new_source":"a\nb"})"),
            fmt::format("inserted code cell in {} (cell 2; 3 cells total)", ws.Path("nb.ipynb")));
  // The valid numbers are -1 to 2: 3 would mean inserting after a cell that does not exist.
  EXPECT_EQ(
      run(R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"code","cell_number":3})"),
      "ERROR: cell_number 3 out of range for insert (notebook has 3 cells; use -1 to prepend)");
  auto nb = parseNotebook(*ws.Read("nb.ipynb"));
  ASSERT_TRUE(nb);
  ASSERT_EQ(nb->cells.size(), 3u);
  // This insert gave no cell_number and so landed at the top.
  EXPECT_EQ(notebookCompactCell(nb->cells[0]),
            (std::map<std::string, std::string>{
                {"cell_type", R"("markdown")"}, {"metadata", "{}"}, {"source", R"(["top"])"}}));
  // A new code cell starts with empty outputs and a null count, and its two source lines are split
  // after the line feed.
  EXPECT_EQ(notebookCompactCell(nb->cells[2]),
            (std::map<std::string, std::string>{{"cell_type", R"("code")"},
                                                {"execution_count", "null"},
                                                {"metadata", "{}"},
                                                {"outputs", "[]"},
                                                {"source", R"(["a\n","b"])"}}));
  expectValid("nb.ipynb");
  // The message gives the index the cell had and the total that remains.
  EXPECT_EQ(run(R"({"path":"nb.ipynb","edit_mode":"delete","cell_number":0})"),
            fmt::format("deleted cell in {} (cell 0; 2 cells total)", ws.Path("nb.ipynb")));
  expectValid("nb.ipynb");
}

TEST_F(NotebookEditTool, RefusesWhatIsNotANotebook) {
  // Each file fails at a different stage: the JSON syntax, the missing cells, the type of a cell,
  // and the type of the whole document.
  ws.WriteAll({{"plain.txt", "hello"},
               {"nocells.ipynb", R"({"metadata":{}})"},
               {"badcells.ipynb", R"({"cells":[1]})"},
               {"array.ipynb", "[]"}});
  const std::string root = ws.Root();
  // Only the start is compared, which leaves the wording of the parser's detail free.
  EXPECT_TRUE(
      run(R"({"path":"plain.txt"})")
          .starts_with(fmt::format("ERROR: {}/plain.txt: not valid notebook JSON: json: ", root)));
  EXPECT_EQ(run(R"({"path":"nocells.ipynb"})"),
            fmt::format("ERROR: {}/nocells.ipynb: no \"cells\" array — not a notebook", root));
  EXPECT_EQ(run(R"({"path":"badcells.ipynb"})"),
            fmt::format("ERROR: {}/badcells.ipynb: cells is not an array of objects: json: cannot "
                        "unmarshal number into Go value of type map[string]json.RawMessage",
                        root));
  EXPECT_EQ(run(R"({"path":"array.ipynb"})"),
            fmt::format("ERROR: {}/array.ipynb: not valid notebook JSON: json: cannot unmarshal "
                        "array into Go value of type map[string]json.RawMessage",
                        root));
  EXPECT_EQ(
      run(R"({"path":"none.ipynb"})"),
      fmt::format("ERROR: read {0}/none.ipynb: open {0}/none.ipynb: no such file or directory",
                  root));
  // The path is required before any file is touched, so this fails without a notebook.
  EXPECT_EQ(run(R"({"cell_number":0})"), "ERROR: path is required");
  // A number in quotes is not converted, and the call fails while its arguments are decoded,
  // before x is looked for.
  EXPECT_TRUE(run(R"({"path":"x","cell_number":"1"})").starts_with("ERROR: invalid args: "));
  // Outside the writable roots nothing is read or written.
  tt::Workspace outside;
  outside.Write("nb.ipynb", kNotebookOne);
  std::string outside_args = fmt::format(R"({{"path":"{}"}})", outside.Path("nb.ipynb"));
  // The file is a valid notebook, so its location is the only reason to refuse it.
  EXPECT_TRUE(run(outside_args).starts_with("ERROR: "));
  EXPECT_EQ(*outside.Read("nb.ipynb"), kNotebookOne);
}

TEST_F(NotebookEditTool, PreviewShowsTheChangeWithoutWriting) {
  ws.Write("nb.ipynb", kNotebookOne);
  auto t = tool();
  auto change = t.Preview(R"({"path":"nb.ipynb","new_source":"y = 2"})");
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(change->Path, ws.Path("nb.ipynb"));
  EXPECT_EQ(change->Kind, "modify");
  // The four spaces are the nesting depth at one space each: top level, cell list, cell, source
  // list.
  EXPECT_NE(change->Diff.find("+    \"y = 2\""), std::string::npos) << change->Diff;
  // The preview has built the whole result by now, yet the file still holds its first bytes.
  EXPECT_EQ(*ws.Read("nb.ipynb"), kNotebookOne);
}

TEST(NotebookParse, KeepsRawValuesThroughBracketsAndEscapes) {
  // The inputs are chosen to mislead a scanner that counts brackets or quotes without following
  // strings: an escaped quote followed by brackets, a brace inside a nested string, and a
  // backslash pair right before an escaped quote.
  constexpr std::string_view text =
      R"nb({"z":"\\\"","cells":[{"source":"x\"]}{","metadata":{"k":[{"a":"}"},1.0e2]}},{}],)nb"
      R"nb("a" : [ [] , {} ]})nb";
  auto nb = parseNotebook(text);
  ASSERT_TRUE(nb) << nb.error().Message();
  ASSERT_EQ(nb->cells.size(), 2u);
  EXPECT_EQ(nb->cells[0].at("source"), R"("x\"]}{")");
  // 1.0e2 stays as written instead of becoming 100.
  EXPECT_EQ(nb->cells[0].at("metadata"), R"({"k":[{"a":"}"},1.0e2]})");
  // An object without members is still a cell and keeps its place in the list.
  EXPECT_TRUE(nb->cells[1].empty());
  EXPECT_EQ(nb->rest.at("z"), R"("\\\"")");
  // Parsing keeps the spaces inside a value; they go only when the notebook is written.
  EXPECT_EQ(nb->rest.at("a"), "[ [] , {} ]");
  auto again = parseNotebook(marshalNotebook(*nb));
  ASSERT_TRUE(again);
  // Writing is stable: parsing the output and writing it again gives the same bytes, so a second
  // edit adds no changes of layout.
  EXPECT_EQ(marshalNotebook(*again), marshalNotebook(*nb));
  // The top level is now ordered a, cells, z and the first cell metadata, source, while all the
  // values are unchanged.
  EXPECT_EQ(
      *base::CompactJsonText(marshalNotebook(*nb)),
      R"nb({"a":[[],{}],"cells":[{"metadata":{"k":[{"a":"}"},1.0e2]},"source":"x\"]}{"},{}],"z":"\\\""})nb");

  // A null cell list reads as none.
  auto empty = parseNotebook(R"({"cells":null,"nbformat":4})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->cells.empty());
  // The null from the file is replaced by an empty list, since the cell vector decides what is
  // written.
  EXPECT_EQ(marshalNotebook(*empty), "{\n \"cells\": [],\n \"nbformat\": 4\n}\n");
}

TEST(NotebookSourceLines, SplitsAfterLineFeeds) {
  EXPECT_EQ(sourceLines(""), "[]");
  // The last line has no line feed in the text and gets none in the list.
  EXPECT_EQ(sourceLines("a\nb"), R"(["a\n","b"])");
  // A final line feed belongs to the line before it and opens no empty item.
  EXPECT_EQ(sourceLines("a\nb\n"), R"(["a\n","b\n"])");
  // Each blank line is an item of its own.
  EXPECT_EQ(sourceLines("\n\n"), R"(["\n","\n"])");
  // U+2028 is a line separator in Unicode but does not split the text here; it is only escaped.
  // The input holds the character itself, while the raw string on the right spells out the escape.
  EXPECT_EQ(sourceLines("<\u2028>"), R"(["\u003c\u2028\u003e"])");
}

}  // namespace
}  // namespace kestovan::tool::builtin
