// A minimal launch environment: PATH search in the child's environment, the working folder rule
// and the code-graph slot counter.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "mcp/launchenv.h"

namespace kestovan::mcp {

namespace launchenv_interim_detail {

// The upper-cased name of an entry, so "Path=/bin" gives "PATH"; an entry without "=" gives an
// empty name.
std::string envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string() : base::ToUpperASCII(entry.substr(0, eq));
}

// Searches from the back, so the last of several entries wins: of "PATH=/a" and "Path=/b" it
// returns "/b". A missing name and an empty value both give "".
std::string envGet(const EnvList& env, std::string_view key) {
  const std::string want = base::ToUpperASCII(key);
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (envName(*it) == want) return it->substr(it->find('=') + 1);
  }
  return "";
}

std::atomic<int32_t> codeGraphCount{0};
constexpr int32_t kCodeGraphCap = 4;

}  // namespace launchenv_interim_detail

using namespace launchenv_interim_detail;

// Each override takes the place of the first entry with its name, in any letter case, and later
// duplicates are dropped; a new name goes to the end. Setting PATH to "/c" in "Path=/a", "X=1",
// "PATH=/b" leaves "PATH=/c", "X=1".
EnvList mergeEnv(const EnvList& base, const std::map<std::string, std::string>& overrides) {
  EnvList out = base;
  for (const auto& [key, value] : overrides) {
    const std::string want = base::ToUpperASCII(key);
    bool replaced = false;
    EnvList next;
    for (auto& entry : out) {
      if (!entry.empty() && envName(entry) == want) {
        if (!replaced) next.push_back(key + "=" + value);
        replaced = true;
        continue;
      }
      // Moving is fine here because out is replaced by next after the loop.
      next.push_back(std::move(entry));
    }
    if (!replaced) next.push_back(key + "=" + value);
    out = std::move(next);
  }
  return out;
}

std::string stdioWorkingDir(const Spec& spec) {
  if (!spec.Dir.empty()) return spec.Dir;
  if (spec.RequireLaunchApproval) return spec.WorkspaceRoot;
  return "";
}

base::Result<StdioExecutable> resolveStdioExecutable(const base::Context&, EnvList env,
                                                     const Spec& spec) {
  const std::string& command = spec.Command;
  if (command.find('/') == std::string::npos) {
    const std::string path = envGet(env, "PATH");
    size_t pos = 0;
    // For "/a:/b" pos goes 0, 3, 6 and the loop stops past the size of 5. An empty PATH gives one
    // empty entry, which is skipped.
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      if (colon == std::string::npos) colon = path.size();
      const std::string dir = path.substr(pos, colon - pos);
      pos = colon + 1;
      // Empty and relative entries would depend on the current folder, so only absolute ones are
      // searched.
      if (dir.empty() || dir[0] != '/') continue;
      const std::string candidate = dir + "/" + command;
      struct stat st {};
      // The file type is tested as well because a folder can also pass the X_OK check. This also
      // rules out an empty command, whose candidate is the folder itself.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return StdioExecutable{candidate, std::move(env)};
      }
    }
    return base::Fail(base::Errorf(
        "stdio plugin {}: command {} not found on PATH; GUI launches and non-interactive "
        "sessions may not inherit your shell PATH. Use an absolute command path or set PATH in "
        "the MCP server env. PATH={}",
        base::Quote(spec.Name), base::Quote(command), base::Quote(path)));
  }
  // The command holds a "/" by now, so it has a first character.
  if (command[0] == '/') return StdioExecutable{command, std::move(env)};
  std::filesystem::path p(command);
  const std::string dir = stdioWorkingDir(spec);
  if (!dir.empty()) p = std::filesystem::path(dir) / p;
  // With an error code, absolute reports failure through ec instead of throwing.
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) {
    return base::Fail(base::Errorf("stdio plugin {}: resolve command {}: {}",
                                   base::Quote(spec.Name), base::Quote(command),
                                   base::ErrnoError("abs", ec.value())));
  }
  // Normalising works on the text alone: "/ws/bin/../srv" becomes "/ws/srv" without looking at
  // symbolic links.
  return StdioExecutable{abs.lexically_normal().string(), std::move(env)};
}

base::Result<EnvList> prepareMCPPrivateState(EnvList env, const Spec&) { return env; }

bool isCodeGraphSpecName(std::string_view name) { return base::LowerTrimmed(name) == "codegraph"; }

base::Result<std::function<void()>> acquireCodeGraphSlot() {
  const int32_t now = codeGraphCount.fetch_add(1) + 1;
  if (now > kCodeGraphCap) {
    // fetch_sub returns the value before the subtraction, so one less is the count after this
    // attempt is undone: with four held, now is 5 and before is 4.
    const int32_t before = codeGraphCount.fetch_sub(1) - 1;
    return base::Fail(base::Errorf(
        "codegraph: {} instances already running (cap {}); not starting another to avoid "
        "file-descriptor exhaustion — close some tabs/sessions or set codegraph off for this one",
        before, kCodeGraphCap));
  }
  // Shared by all copies of the release function, so the first call on any of them gives the slot
  // back and later ones do nothing.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([released] {
    if (!released->exchange(true)) codeGraphCount.fetch_sub(1);
  });
}

}  // namespace kestovan::mcp
