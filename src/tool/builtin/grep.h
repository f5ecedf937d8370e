// grep: lines matching a regular expression in one file or in a folder tree, as path:line:text,
// at most 200 of them and within a per-call time limit. Two engines with the same output form:
// the native one walks the tree with git's ignore rules (ignorewalk.h), skips binary files and
// converts UTF-16 (with a byte-order mark) and GB18030 to UTF-8; the ripgrep engine runs a
// ripgrep executable and relays its lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sandbox/shell.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// The search engine handed to the workspace tools: the ripgrep executable, empty for the native
// engine.
struct SearchSpec {
  std::string RgPath;
};

// The [tools.search] settings of a session.
struct SearchSetting {
  std::string engine;   // "rg", "native", or anything else for "ripgrep when found"
  std::string rg_path;  // the configured ripgrep executable; empty: look on PATH
  sandbox::SettingOrigin rg_path_origin = sandbox::SettingOrigin::kUser;
  // The workspace root; an rg_path from the project configuration must lie outside it.
  std::string workspace_root;
};

// The ripgrep executable to use, "" for the native engine. Warnings (a line each) go to warnings
// when it is not null: engine "rg" without a ripgrep found, and an rg_path of the project
// configuration that is not absolute or lies inside the workspace (then ignored: native engine).
std::string ResolveSearch(const SearchSetting& setting, std::ostream* warnings);
// The same with an rg_path from the user's configuration.
std::string ResolveSearch(std::string_view engine, std::string_view rg_path,
                          std::ostream* warnings);

class grepTool final : public Tool, public SnipHinter {
 public:
  // The zero value (contract only) registered at start-up.
  grepTool() = default;
  grepTool(std::string work_dir, std::shared_ptr<PathResolver> paths, std::string rg,
           std::vector<std::string> forbid_roots, sandbox::Spec sb = {})
      : workDir(std::move(work_dir)),
        paths(std::move(paths)),
        rg(std::move(rg)),
        forbidRoots(std::move(forbid_roots)),
        sb(std::move(sb)) {}

  std::string Name() const override { return "grep"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  tool::SnipHint SnipHint() const override { return {80, 8, 10000, 1000}; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::string workDir;
  std::shared_ptr<PathResolver> paths;
  std::string rg;
  std::vector<std::string> forbidRoots;
  sandbox::Spec sb;  // kept with the tool; the search does not consult it
};

inline constexpr size_t kGrepMaxMatches = 200;
inline constexpr int64_t kGrepDefaultTimeoutSeconds = 30;
inline constexpr int64_t kGrepMaxTimeoutSeconds = 300;
inline constexpr size_t kGrepHeadBytes = 8192;

namespace grep_detail {

// The lines found and whether the cap ended the search.
struct grepOutcome {
  std::vector<std::string> lines;
  bool capped = false;
};

// The time limit of a call: seconds above 0 (at most 300), else 30 s.
base::Duration grepTimeout(int64_t seconds);

// The native engine over rp.Path (a folder when is_dir). The walk stops when ctx ends. on_file,
// when set, sees the path of every file about to be searched. Fails only on an invalid pattern.
base::Result<grepOutcome> runNative(const base::Context& ctx, const ResolvedPath& rp, bool is_dir,
                                    std::string_view pattern,
                                    const std::vector<std::string>& forbid_roots,
                                    const std::function<void(const std::string&)>& on_file = {});

// The ripgrep engine: rg over rp.Path under ctx. Fails when the child cannot be started, or with
// ripgrep's complaint when it printed no line and ctx's deadline has not passed.
base::Result<grepOutcome> runRipgrep(const base::Context& ctx, const std::string& rg,
                                     const ResolvedPath& rp, std::string_view pattern);

// A ripgrep line with the path under an external root in its display form.
std::string displayRipgrepLine(const ResolvedPath& rp, std::string_view line);

// The result text of a search.
std::string formatGrep(const std::vector<std::string>& lines, bool capped, bool timed_out,
                       base::Duration timeout);

}  // namespace grep_detail

}  // namespace kestovan::tool::builtin
