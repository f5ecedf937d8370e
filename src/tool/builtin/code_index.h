// code_index: a lightweight symbol index built anew on every call. "outline" lists the
// declarations under a file or folder, "search" the definition candidates whose name, parent or
// signature contains a query. Go files are parsed (goparse); the other supported languages are
// scanned line by line with one list of RE2 expressions per language.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kestovan::tool::builtin {

inline constexpr size_t kCodeIndexMaxFiles = 2000;
inline constexpr int64_t kCodeIndexMaxFileBytes = 1048576;
inline constexpr size_t kCodeIndexMaxLineBytes = 64 * 1024;
inline constexpr int64_t kCodeIndexDefaultLimit = 100;
inline constexpr int64_t kCodeIndexMaxLimit = 200;

// One symbol found.
struct codeSymbol {
  std::string Name;
  std::string Kind;  // lower-case word: "func", "method", "struct", "class", "fn", ...
  std::string File;  // display path
  int64_t Line = 0;  // 1-based line of the name
  std::string Parent;
  std::string Signature;

  bool operator==(const codeSymbol&) const = default;
};

struct codeIndexArgs {
  std::string Action;
  std::string Path;
  std::string Query;
  std::string Kind;
  int64_t Limit = 0;
};

// One line matcher of a language.
struct codeIndexMatcher {
  std::string kind;  // the kind of a match; empty when it comes from kindGroup
  std::shared_ptr<const re2::RE2> re;
  int nameGroup = 1;
  int kindGroup = 0;  // 0: none

  // The symbol of one line, or none.
  std::optional<codeSymbol> match(std::string_view line, std::string_view file,
                                  int64_t line_no) const;
};

class codeIndex final : public Tool {
 public:
  // The zero value (contract only) registered at start-up.
  codeIndex() = default;
  codeIndex(std::string work_dir, std::vector<std::string> forbid_roots)
      : workDir(std::move(work_dir)), forbidRoots(std::move(forbid_roots)) {}

  std::string Name() const override { return "code_index"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  struct collected {
    std::vector<codeSymbol> symbols;
    bool truncated = false;
  };
  // The symbols of the supported files under root, at most about limit files' worth when
  // early_stop is on (limit <= 0: no limit).
  base::Result<collected> collect(const base::Context& ctx, const std::string& root, int64_t limit,
                                  bool early_stop) const;
  base::Result<std::vector<codeSymbol>> parseFile(const std::string& path) const;
  base::Result<std::vector<codeSymbol>> parseGo(const std::string& path, std::string source) const;
  base::Result<std::vector<codeSymbol>> parseText(const std::string& path,
                                                  std::string_view source) const;
  // The path as shown: relative to the work dir when it lies below it, "/" separators.
  std::string displayPath(const std::string& path) const;

 private:
  std::string workDir;
  std::vector<std::string> forbidRoots;
};

bool hasCodeSymbolFilter(const codeIndexArgs& args);
std::vector<codeSymbol> filterCodeSymbols(std::vector<codeSymbol> symbols,
                                          const codeIndexArgs& args);
std::string formatCodeSymbols(const std::vector<codeSymbol>& symbols, bool truncated);
std::string normalizeCodeIndexKind(std::string_view kind);
// The matchers of a file's extension in trial order (none for other extensions).
const std::vector<codeIndexMatcher>& codeIndexMatchers(std::string_view ext);
// The text from the last "." of path when no "/" or "\" follows it, else "".
std::string_view pathExtension(std::string_view path);
bool supportedCodeIndexFile(std::string_view path);
bool skipCodeIndexDir(std::string_view name);
std::string goFuncSignature(std::string_view name, std::string_view parent);

}  // namespace kestovan::tool::builtin
