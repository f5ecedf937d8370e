// The path layer the built-in tools share: the editor-client interfaces that take over commands
// and file access, named read roots that let the read-side tools reach folders outside the
// workspace under display paths that hide the real location, the rule that turns a tool's path
// argument into a path, and the folder names recursive walks skip.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tool/builtin/pathrules.h"

namespace kestovan::tool::builtin {

// An editor client that runs shell commands itself.
class TerminalRunner {
 public:
  struct Result {
    std::string output;
    bool handled = false;  // false: the client did not run it; run it locally
    base::Error err;
  };
  virtual ~TerminalRunner() = default;
  virtual Result RunCommand(const base::Context& ctx, std::string_view command,
                            std::string_view dir, std::chrono::milliseconds timeout) = 0;
};

// An editor client's view of files (unsaved buffers included).
class FileOverlay {
 public:
  struct ReadResult {
    std::string content;
    bool found = false;  // false: the overlay does not serve the file; use the disk
  };
  struct WriteResult {
    bool handled = false;
    base::Error err;
  };
  virtual ~FileOverlay() = default;
  virtual ReadResult ReadTextFile(const base::Context& ctx, const std::string& path) = 0;
  virtual WriteResult WriteTextFile(const base::Context& ctx, const std::string& path,
                                    std::string_view content) = 0;
};

// Where a tool's path argument leads. For a path that did not come through a named root all four
// texts are the same path and External is false.
struct ResolvedPath {
  std::string Path;         // the path to open
  std::string DisplayPath;  // the path as shown to the model
  std::string Root;         // the real folder of a named root
  std::string DisplayRoot;  // the token of that root
  bool External = false;    // the path lies under a named read root
  Platform rules = HostPlatform();

  // The display form of a path found under the resolved location (listing and match lines).
  std::string DisplayFor(std::string_view path) const;
  // The error's text with the real folder replaced by its token ("" for no error).
  std::string ErrorText(const base::Error& err) const;
};

// Named read roots: token -> folder. One per runtime, shared by the read-side tools (which
// resolve) and the controller (which registers).
class PathResolver {
 public:
  explicit PathResolver(Platform rules = HostPlatform()) : rules_(rules) {}

  // Stores the folder (trimmed, cleaned) under the normalised token; an empty token is ignored.
  // A later registration of the same token replaces the folder.
  void RegisterReadRoot(std::string_view token, std::string_view folder);
  // The resolved path and whether a registered root matched.
  std::pair<ResolvedPath, bool> Resolve(std::string_view path) const;

 private:
  Platform rules_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> roots_;
};

std::shared_ptr<PathResolver> NewPathResolver(Platform rules = HostPlatform());

// Trimmed, one leading "@" removed, "\" made "/", trailing "/" removed.
std::string normalizeReadToken(std::string_view text);
// The sub-path below a token in "/" form, or none when it is not lexically local.
std::optional<std::string> cleanReadSubpath(std::string_view text, Platform rules = HostPlatform());
// The path a tool works on: base and path joined and cleaned unless the path is absolute.
std::string resolveIn(std::string_view base, std::string_view path,
                      Platform rules = HostPlatform());
// The path of a read-side tool's argument: a named root first, then the work directory.
ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path,
                                 const PathResolver* resolver);

// Folder names recursive walks never descend into (compared exactly), below the walk's root.
bool skipDirName(std::string_view name);

}  // namespace kestovan::tool::builtin
