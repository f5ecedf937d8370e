#include "tool/builtin/workspace.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "tool/builtin/code_index.h"
#include "tool/builtin/complete_step.h"
#include "tool/builtin/delete_tools.h"
#include "tool/builtin/glob_ls.h"
#include "tool/builtin/jobtools.h"
#include "tool/builtin/move_file.h"
#include "tool/builtin/notebook.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/todo_write.h"
#include "tool/builtin/web_fetch.h"
#include "tool/builtin/write_tools.h"

namespace kestovan::tool::builtin {

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One zero value per tool, by source file.
    RegisterBuiltin(std::make_shared<bash>());
    RegisterBuiltin(std::make_shared<bashOutput>());
    RegisterBuiltin(std::make_shared<killShell>());
    RegisterBuiltin(std::make_shared<waitJob>());
    RegisterBuiltin(std::make_shared<codeIndex>());
    RegisterBuiltin(std::make_shared<completeStep>());
    RegisterBuiltin(std::make_shared<deleteRange>());
    RegisterBuiltin(std::make_shared<deleteSymbol>());
    RegisterBuiltin(std::make_shared<editFile>());
    RegisterBuiltin(std::make_shared<globTool>());
    RegisterBuiltin(std::make_shared<grepTool>());
    RegisterBuiltin(std::make_shared<listDir>());
    RegisterBuiltin(std::make_shared<moveFile>());
    RegisterBuiltin(std::make_shared<multiEdit>());
    RegisterBuiltin(std::make_shared<notebookEdit>());
    RegisterBuiltin(std::make_shared<readFile>());
    RegisterBuiltin(std::make_shared<todoWrite>());
    RegisterBuiltin(std::make_shared<webFetch>());
    RegisterBuiltin(std::make_shared<writeFile>());
  });
}

namespace workspace_detail {

writeToolBase writerBase(std::vector<std::string> roots, const ManagedConfigPaths& managed,
                         const SessionDataDuved& guard, std::string work_dir) {
  writeToolBase base;
  base.roots = std::move(roots);
  base.duved = guard;
  base.managed = managed;
  base.workDir = std::move(work_dir);
  return base;
}

std::vector<ToolPtr> writers(const writeToolBase& base, std::shared_ptr<FileOverlay> overlay) {
  return {std::make_shared<writeFile>(base, std::move(overlay)),
          std::make_shared<editFile>(base),
          std::make_shared<multiEdit>(base),
          std::make_shared<moveFile>(base),
          std::make_shared<notebookEdit>(base),
          std::make_shared<deleteRange>(base),
          std::make_shared<deleteSymbol>(base)};
}

}  // namespace workspace_detail

std::vector<ToolPtr> Workspace::Tools(const std::vector<std::string>& names) const {
  using namespace workspace_detail;
  std::vector<std::string> write_roots = WriteRoots;
  if (write_roots.empty() && !WorkDir.empty()) write_roots = {WorkDir};
  write_roots = realRoots(write_roots);
  const std::vector<std::string> forbid = realRoots(ForbidReadRoots);

  std::map<std::string, ToolPtr, std::less<>> configured;
  auto put = [&configured](ToolPtr t) {
    std::string name = t->Name();
    configured.emplace(std::move(name), std::move(t));
  };
  for (auto& t : writers(writerBase(write_roots, Managed, Duved, WorkDir), FileOverlay)) put(t);
  auto sh = std::make_shared<bash>();
  sh->sb = Sandbox;
  sh->duved = Duved;
  sh->workDir = WorkDir;
  sh->timeout = BashTimeout;
  sh->terminal = TerminalRunner;
  put(sh);
  put(std::make_shared<readFile>(WorkDir, Paths, forbid, FileOverlay));
  put(std::make_shared<globTool>(WorkDir, Paths, forbid));
  put(std::make_shared<listDir>(WorkDir, Paths, forbid));
  put(std::make_shared<codeIndex>(WorkDir, forbid));
  put(std::make_shared<grepTool>(WorkDir, Paths, Search.RgPath, forbid, Sandbox));
  put(std::make_shared<webFetch>(Proxy));

  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  std::vector<ToolPtr> out;
  for (auto& b : Builtins()) {
    const std::string name = b->Name();
    if (!names.empty() && !wanted.contains(name)) continue;
    auto it = configured.find(name);
    out.push_back(it != configured.end() ? it->second : b);
  }
  return out;
}

std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& write_roots,
                                    const ManagedConfigPaths& managed,
                                    const SessionDataDuved& guard) {
  using namespace workspace_detail;
  return writers(writerBase(realRoots(write_roots), managed, guard, ""), nullptr);
}

std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_read_roots) {
  const std::vector<std::string> forbid = realRoots(forbid_read_roots);
  return {std::make_shared<readFile>("", nullptr, forbid),
          std::make_shared<listDir>("", nullptr, forbid),
          std::make_shared<globTool>("", nullptr, forbid), std::make_shared<codeIndex>("", forbid)};
}

ToolPtr ConfineBash(const SessionDataDuved& guard, const sandbox::Spec& spec,
                    std::optional<base::Duration> timeout) {
  auto sh = std::make_shared<bash>();
  sh->sb = spec;
  sh->shell = !spec.Shell.Path.empty() ? spec.Shell
                                       : sandbox::ResolveShell(base::Background(), "", "", nullptr);
  sh->duved = guard;
  if (timeout) sh->timeout = *timeout;
  return sh;
}

ToolPtr ConfineSearch(std::string rg_path, const sandbox::Spec& spec,
                      std::vector<std::string> forbid_read_roots) {
  return std::make_shared<grepTool>("", nullptr, std::move(rg_path), std::move(forbid_read_roots),
                                    spec);
}

ToolPtr ConfineWebFetch(const netclient::ProxySpec& proxy) {
  return std::make_shared<webFetch>(proxy);
}

std::pair<ToolPtr, bool> RebindBashWriteRoots(const ToolPtr& t,
                                              const std::vector<std::string>& roots) {
  auto* sh = dynamic_cast<const bash*>(t.get());
  if (sh == nullptr || !sh->sb.Enforce()) return {nullptr, false};
  std::vector<std::string> real = realRoots(roots);
  if (real.empty()) return {nullptr, false};
  auto copy = std::make_shared<bash>(*sh);
  copy->sb.AppContainerWriteRoots = real;
  copy->sb.WriteRoots = std::move(real);
  copy->sb.MinimalWrites = true;
  return {copy, true};
}

}  // namespace kestovan::tool::builtin
