// The language servers of one workspace: the server table, one server process per name started on
// the first request for one of its files, and the four questions the tools ask (definition,
// references, hover, diagnostics), answered as short texts for the model.
//
// Time limits: the handshake 30 s from the Manager's own context (a caller's shorter deadline does
// not cut a start that other callers may share); "shutdown" 2 s per server, then a kill;
// diagnostics 2 s, polled every 40 ms; a request refused with -32801 (content modified, also sent
// while a server indexes) is sent again after up to five pauses of 400 ms. Every other wait for a
// server ends only with the caller's context.
//
// Locks: the Manager's mu_ guards its client and start tables; a client's mu_ guards its document
// and diagnostics tables; a client's syncMu_ orders the synchronisation of documents, so that two
// queries of a changed file send one notification. None is held while another is taken, and none
// while a request waits for its answer or a start runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::lsp {

// How to start one server.
struct ServerSpec {
  std::string Command;  // the program's name or path
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to the child environment, replacing
  std::string LanguageID;                  // sent with every document the server opens
  std::vector<std::string> Extensions;     // with the leading dot; matched ignoring case
  std::string InstallHint;                 // shown when the command is not found

  bool operator==(const ServerSpec&) const = default;
};

using SpecTable = std::map<std::string, ServerSpec>;

// The built-in table of 15 servers; a new table on every call.
SpecTable DefaultSpecs();

// DefaultSpecs with every configured server laid over the built-in one of its name: a non-empty
// command, language id or install hint and a non-empty argument list, environment or extension
// list replace the built-in field (the configuration record keeps no difference between a list it
// did not read and an empty one); a new name adds a server; a server left without a language id
// uses its name. The configuration is the one the workspace's trust allows (trust::
// ApplyWorkspaceTrust): an untrusted project cannot choose the program, its arguments or its
// environment.
SpecTable ConfiguredSpecs(const config::LSPConfig& cfg);

// A server whose command is not found: "language server <quoted command> not found on PATH.
// Install it: <hint>".
class notInstalledError final : public base::ErrorObject {
 public:
  notInstalledError(std::string command, std::string hint)
      : command(std::move(command)), hint(std::move(hint)) {}
  std::string Message() const override;

  std::string command;
  std::string hint;
};

// The answer for a query the server still refuses after every retry.
inline constexpr std::string_view kStillIndexing =
    "the language server is still indexing this workspace \u2014 run the query again in a few "
    "seconds";

inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::chrono::seconds kShutdownTimeout{2};
inline constexpr std::chrono::seconds kDiagnosticsWait{2};
inline constexpr std::chrono::milliseconds kDiagnosticsPoll{40};
inline constexpr std::chrono::milliseconds kRetryPause{400};
inline constexpr int kMaxAttempts = 6;

class client;

class Manager {
 public:
  // Starts nothing. wsRoot is the working folder of every server and the base of relative paths.
  Manager(std::string wsRoot, SpecTable specs);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // file: relative to the workspace root or absolute; line: 1-based; symbol: the exact text on
  // that line. Each answers a text for the model or an error.
  base::Result<std::string> Definition(const base::Context& ctx, std::string_view file,
                                       int64_t line, std::string_view symbol);
  base::Result<std::string> References(const base::Context& ctx, std::string_view file,
                                       int64_t line, std::string_view symbol);
  base::Result<std::string> Hover(const base::Context& ctx, std::string_view file, int64_t line,
                                  std::string_view symbol);
  base::Result<std::string> Diagnostics(const base::Context& ctx, std::string_view file);

  // Closes every server one after another, then ends every start still running. Later requests
  // fail.
  void Close();

  // ---- Internals, exposed for the tests ----
  std::string abs(std::string_view file) const;
  // The running client for the file's server, started when needed.
  base::Result<std::shared_ptr<client>> resolve(std::string_view path);
  // The server processes started so far.
  int starts() const;
  // The process id of the running server of that name; 0 when none runs.
  int serverPid(const std::string& name) const;

 private:
  struct prepared {
    std::shared_ptr<client> c;
    std::string uri;
    int64_t line = 0;
    int64_t col = 0;
  };
  base::Result<prepared> prepare(std::string_view file, int64_t line, std::string_view symbol);
  base::Result<std::shared_ptr<client>> spawn(const ServerSpec& spec);

  base::Context root_;
  base::CancelFunc cancel_;
  const std::string wsRoot_;
  const SpecTable specs_;
  std::map<std::string, std::string> extIndex_;  // lower-cased extension to server name

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<client>> clients_;
  // Closed when the start of that name ends, whether it succeeded or not.
  std::map<std::string, base::ChanPtr<bool>> starting_;
  bool closed_ = false;
  int starts_ = 0;
};

std::shared_ptr<Manager> NewManager(std::string wsRoot, SpecTable specs);

// ---- Helpers, exposed for the tests ----

// The last path element's text from its last "." on ("/" and "\" end an element); "" for none.
std::string extensionOf(std::string_view path);
// The program a command names, as execvp finds it: a command with a "/" is taken at that path
// (relative ones below root); any other is the first executable regular file of that name in the
// absolute folders of PATH. Empty when there is none.
std::string findProgram(std::string_view command, std::string_view root);
// The child environment followed by env's entries, an entry of env replacing an inherited one of
// the same name (the C library reads the first of two, so the inherited one is dropped).
std::vector<std::string> serverEnv(std::vector<std::string> inherited,
                                   const std::map<std::string, std::string>& env);

}  // namespace kestovan::lsp
