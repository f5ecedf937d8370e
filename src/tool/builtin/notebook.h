// notebook_edit: replaces, inserts or deletes one cell of a Jupyter notebook and writes the
// notebook back as valid JSON. Members the edit does not touch are carried through with their
// values as written (numbers keep their literal text); the file is written with one-space
// indentation, the top-level and cell members sorted by name and deeper objects in their order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/write_tools.h"

namespace kestovan::tool::builtin {

class notebookEdit final : public Tool, public Previewer, public writeToolBase {
 public:
  notebookEdit() = default;
  explicit notebookEdit(writeToolBase base) : writeToolBase(std::move(base)) {}

  std::string Name() const override { return "notebook_edit"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<diff::Change> Preview(std::string_view args) const override;
};

// A parsed notebook: each member kept as its raw JSON text.
struct notebook {
  std::map<std::string, std::string> rest;                // top-level members, "cells" included
  std::vector<std::map<std::string, std::string>> cells;  // members of each cell
};

// The notebook of a file's bytes; errors name what is wrong ("not valid notebook JSON: ...").
base::Result<notebook> parseNotebook(std::string_view bytes);
// The file's bytes: members of the top level and of cells sorted, one-space indentation, raw
// values compacted with "<", ">", "&", U+2028 and U+2029 escaped, and a final line feed.
std::string marshalNotebook(const notebook& nb);
// A cell's source as stored: the text split after each line feed (an empty text: []).
std::string sourceLines(std::string_view text);

}  // namespace kestovan::tool::builtin
