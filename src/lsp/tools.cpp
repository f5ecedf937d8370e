/*
 * Turns JSON arguments from the model into calls on the language-server Manager. The raw text is
 * parsed to an object, its fields are decoded into typed values, and these are checked before the
 * Manager is asked, so a malformed request does not reach it. Three tools share one class and
 * differ by name, description and the Manager method they call; the diagnostics tool has its own
 * because it needs just a file. The tools hold no state of their own beyond shared ownership of
 * the Manager.
 */
#include "lsp/tools.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"

namespace kestovan::lsp {

namespace tools_detail {

namespace jd = base::jsondecode;

constexpr std::string_view kFileDescription =
    "Path to the source file, relative to the workspace root or absolute.";

base::Json fileProperty() { return {{"type", "string"}, {"description", kFileDescription}}; }

// The tests compare this text exactly, so key order and wording are part of the contract. The
// schema only informs the caller; Execute checks the arguments again itself.
std::string positionSchema() {
  return base::CompactJson(base::Json{
      {"type", "object"},
      {"properties",
       {{"file", fileProperty()},
        {"line",
         {{"type", "integer"}, {"description", "1-based line number the symbol appears on."}}},
        {"symbol",
         {{"type", "string"},
          {"description",
           "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the "
           "column."}}}}},
      {"required", base::Json::array({"file", "line", "symbol"})}});
}

std::string diagnosticsSchema() {
  return base::CompactJson(base::Json{{"type", "object"},
                                      {"properties", {{"file", fileProperty()}}},
                                      {"required", base::Json::array({"file"})}});
}

// The defaults double as "not given": an absent line stays 0 and an absent text stays empty, which
// lets Execute reject missing and blank arguments with one check.
struct posArgs {
  std::string File;
  int64_t Line = 0;
  std::string Symbol;
};

// The arguments as a JSON object (null counts as an empty one); other keys are ignored.
base::Result<base::Json> argsObject(std::string_view raw, std::string_view type) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  // With null taken as an empty object, the caller learns which arguments are required instead of
  // getting a type error. An empty string, in contrast, is not JSON and fails in the parse above.
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("invalid args: {}", jd::TypeError(*parsed, "Go value", type)));
  }
  return std::move(*parsed);
}

base::Result<posArgs> decodePosArgs(std::string_view raw) {
  auto obj = argsObject(raw, "lsp.posArgs");
  if (!obj) return base::Fail(obj.error());
  posArgs a;
  // The chain below stops at the first assignment that yields an error, so the order file, line,
  // symbol decides which one is reported: if file and line both have the wrong type, the message
  // is about file.
  base::Error err;
  (err = jd::DecodeString(jd::Field(*obj, "file"), a.File, "Go struct field posArgs.file")) ||
      (err = jd::DecodeInt(jd::Field(*obj, "line"), a.Line, "Go struct field posArgs.line")) ||
      (err =
           jd::DecodeString(jd::Field(*obj, "symbol"), a.Symbol, "Go struct field posArgs.symbol"));
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  return a;
}

// Joins the tool interface with the separate hint interface, which a holder of a plain tool
// pointer reaches by dynamic_cast.
class lspTool : public tool::Tool, public tool::SnipHinter {
 public:
  bool ReadOnly() const override { return true; }
  tool::SnipHint SnipHint() const override { return kToolSnipHint; }
};

using PositionFn = base::Result<std::string> (Manager::*)(const base::Context&, std::string_view,
                                                          int64_t, std::string_view);

// Serves definition, references and hover. The Manager method is passed as a member pointer, so
// another query with the same parameters needs no new class.
class posTool final : public lspTool {
 public:
  posTool(std::shared_ptr<Manager> m, std::string name, std::string desc, PositionFn fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(fn) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  std::string Schema() const override {
    // Built on the first call and shared by all objects of this class; initialisation of a local
    // static is thread-safe.
    static const std::string schema = positionSchema();
    return schema;
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto a = decodePosArgs(args);
    if (!a) return base::Fail(a.error());
    // Line numbers are 1-based here, so 0 is refused whether it was sent or is the default of a
    // missing field.
    if (a->File.empty() || a->Symbol.empty() || a->Line < 1) {
      return base::Fail(base::NewError("file, line (>=1) and symbol are required"));
    }
    // Dereferences m_, so the tools must be created with a Manager that is not null.
    return std::invoke(fn_, *m_, ctx, a->File, a->Line, a->Symbol);
  }

 private:
  // Shared, so the Manager lives at least as long as any tool that refers to it.
  std::shared_ptr<Manager> m_;
  std::string name_;
  std::string desc_;
  PositionFn fn_;
};

class diagTool final : public lspTool {
 public:
  explicit diagTool(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  std::string Name() const override { return "lsp_diagnostics"; }
  std::string Description() const override {
    return "Report compiler/linter diagnostics (errors, warnings) for a file from its language "
           "server. Use after editing to check the change compiles.";
  }
  std::string Schema() const override {
    static const std::string schema = diagnosticsSchema();
    return schema;
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto obj = argsObject(args, "lsp.diagArgs");
    if (!obj) return base::Fail(obj.error());
    std::string file;
    // A wrong type is an "invalid args" error, while an absent key leaves file empty and is caught
    // by the check that follows.
    if (base::Error err =
            jd::DecodeString(jd::Field(*obj, "file"), file, "Go struct field diagArgs.file")) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
    if (file.empty()) return base::Fail(base::NewError("file is required"));
    return m_->Diagnostics(ctx, file);
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace tools_detail

using namespace tools_detail;

// Each tool gets its own copy of the pointer. Keep the order: it is promised in the header, and
// the tests pick tools by index.
std::vector<tool::ToolPtr> NewTools(std::shared_ptr<Manager> m) {
  return {
      std::make_shared<posTool>(m, "lsp_definition",
                                "Jump to where a symbol is defined. Give the file, the 1-based "
                                "line the symbol appears on, and the symbol text itself.",
                                &Manager::Definition),
      std::make_shared<posTool>(m, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the "
                                "file, the 1-based line, and the symbol text.",
                                &Manager::References),
      std::make_shared<posTool>(m, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give the "
                                "file, the 1-based line, and the symbol text.",
                                &Manager::Hover),
      std::make_shared<diagTool>(m),
  };
}

}  // namespace kestovan::lsp
