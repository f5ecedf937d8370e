/*
 * Turns a file, a line and a symbol into a request to a language server and the reply into a short
 * text. A query makes the path absolute, picks the server by extension, starts and handshakes it
 * if none runs, sends the file if it changed on disk, and then asks about the symbol's position.
 * The manager keeps one client per server name; each client keeps its process, its connection and
 * what the server knows and has published. Calls run on the callers' threads, while published
 * diagnostics and server requests arrive on the connection's reader, so the tables they share are
 * locked.
 */
#include "lsp/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "childenv/childenv.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "lsp/positions.h"
#include "lsp/wire.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "proc/tree.h"

namespace kestovan::lsp {

namespace manager_detail {

// -32801: the protocol's "content modified", which servers also answer while they index.
constexpr int64_t kContentModified = -32801;

// Puts the operation before the path, so a failed stat of b.x reads "stat /work/ws/b.x" ahead of
// the system's reason.
base::Error fileError(std::string_view what, const std::string& path) {
  return base::ErrnoError(fmt::format("{} {}", what, path));
}

// What the server was last told about one document.
struct docState {
  // Zero stands for "not opened yet"; the first didOpen carries 1 and each didChange one more.
  int64_t version = 0;
  // Size and modification time together decide whether the file has to be sent again.
  int64_t size = 0;
  struct timespec mod {};
};

// Nanoseconds count too: two writes of equal length within one second would otherwise look like
// the same file.
bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace manager_detail

using namespace manager_detail;

// ---- The server table --------------------------------------------------------------------------

SpecTable DefaultSpecs() {
  // The fields of a row follow ServerSpec: command, arguments, environment, language id,
  // extensions, install hint. The table's key and the language id may differ, as for "bash", whose
  // documents are opened as "shellscript".
  return {
      {"go", {"gopls", {}, {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest"}},
      {"rust", {"rust-analyzer", {}, {}, "rust", {".rs"}, "rustup component add rust-analyzer"}},
      {"typescript",
       {"typescript-language-server",
        {"--stdio"},
        {},
        "typescript",
        {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
        "npm i -g typescript-language-server typescript"}},
      {"python",
       {"pyright-langserver", {"--stdio"}, {}, "python", {".py", ".pyi"}, "npm i -g pyright"}},
      {"cpp",
       {"clangd",
        {},
        {},
        "cpp",
        {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
        "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm"}},
      {"csharp",
       {"csharp-ls", {}, {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls"}},
      {"java",
       {"jdtls",
        {},
        {},
        "java",
        {".java"},
        "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases"}},
      {"ruby", {"ruby-lsp", {}, {}, "ruby", {".rb"}, "gem install ruby-lsp"}},
      {"php", {"intelephense", {"--stdio"}, {}, "php", {".php"}, "npm i -g intelephense"}},
      {"lua",
       {"lua-language-server",
        {},
        {},
        "lua",
        {".lua"},
        "install lua-language-server: brew install lua-language-server / scoop install "
        "lua-language-server"}},
      {"bash",
       {"bash-language-server",
        {"start"},
        {},
        "shellscript",
        {".sh", ".bash"},
        "npm i -g bash-language-server"}},
      {"zig",
       {"zls", {}, {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version"}},
      {"kotlin",
       {"kotlin-language-server",
        {},
        {},
        "kotlin",
        {".kt", ".kts"},
        "install kotlin-language-server: brew install kotlin-language-server"}},
      {"swift",
       {"sourcekit-lsp",
        {},
        {},
        "swift",
        {".swift"},
        "ships with the Swift toolchain (https://www.swift.org/download/)"}},
      {"haskell",
       {"haskell-language-server-wrapper",
        {"--lsp"},
        {},
        "haskell",
        {".hs"},
        "install via ghcup: ghcup install hls"}},
  };
}

// Lays the configuration over a fresh copy of the built-in table, field by field, so an entry that
// sets one field keeps the other built-in ones.
SpecTable ConfiguredSpecs(const config::LSPConfig& cfg) {
  SpecTable specs = DefaultSpecs();
  for (const auto& [name, s] : cfg.servers) {
    // For an unknown name this inserts an empty spec. If the configuration then gives it no
    // command, the entry stays in the table and resolve refuses its files.
    ServerSpec& spec = specs[name];
    if (!s.command.empty()) spec.Command = s.command;
    // Lists are replaced whole, not extended: args = ["--log=error"] for a server that has
    // "--stdio" built in drops "--stdio".
    if (!s.args.empty()) spec.Args = s.args;
    if (!s.env.empty()) spec.Env = {s.env.begin(), s.env.end()};
    if (!s.language_id.empty()) spec.LanguageID = s.language_id;
    if (!s.extensions.empty()) spec.Extensions = s.extensions;
    if (!s.install_hint.empty()) spec.InstallHint = s.install_hint;
    // Must follow the overrides, since a configured id takes precedence over the name.
    if (spec.LanguageID.empty()) spec.LanguageID = name;
  }
  return specs;
}

// The command is quoted, so that an odd name with blanks stays readable in the sentence.
std::string notInstalledError::Message() const {
  return fmt::format("language server {} not found on PATH. Install it: {}", base::Quote(command),
                     hint);
}

// ---- Helpers -----------------------------------------------------------------------------------

std::string extensionOf(std::string_view path) {
  // The last element is cut off first, because a dot in a folder name must not count:
  // "/src.d/Makefile" has no extension, while "/home/.bashrc" gives ".bashrc".
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

std::string findProgram(std::string_view command, std::string_view root) {
  // A relative command with a slash is anchored at root, as the server runs there and this process
  // may have another working folder. "./tools/clangd" below "/work/ws" is looked up as
  // "/work/ws/tools/clangd".
  if (command.find('/') != std::string_view::npos && !paths::IsAbs(command)) {
    return base::env::LookPath(paths::Join({root, command})).value_or("");
  }
  return base::env::LookPath(command).value_or("");
}

std::vector<std::string> serverEnv(std::vector<std::string> inherited,
                                   const std::map<std::string, std::string>& env) {
  if (env.empty()) return inherited;
  // Names are compared whole: an override of GOFLAGS removes "GOFLAGS=-v" but leaves "GOFLAGSX=1".
  // An entry without "=" is taken as a name in full, since substr then runs to its end.
  std::erase_if(inherited, [&](const std::string& entry) {
    const size_t eq = entry.find('=');
    return env.contains(entry.substr(0, eq));
  });
  for (const auto& [name, value] : env) inherited.push_back(name + "=" + value);
  return inherited;
}

// ---- client ------------------------------------------------------------------------------------

// The dialogue with one running server.
class client {
 public:
  client(std::string root, std::string langID)
      : root_(std::move(root)), langID_(std::move(langID)) {}
  // Kills without the shutdown dialogue; after close this does nothing, because stop runs its body
  // once.
  ~client() { stop(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Starts the program with the pipes and the connection; nothing is sent yet.
  base::Error start(const base::Context& lifetime, const std::string& program,
                    const ServerSpec& spec);
  // "initialize", the position encoding of the answer, "initialized".
  base::Error initialize(const base::Context& ctx);
  // Makes the server's copy of the file match the disk; call it before a query about that file, as
  // positions refer to the text the server holds.
  base::Error ensureSynced(const std::string& uri, const std::string& path);
  // The version last sent for the document, 0 when it was not opened.
  int64_t docVersion(const std::string& uri);
  std::vector<Diagnostic> waitDiagnostics(const base::Context& ctx, const std::string& uri,
                                          int64_t version, base::Duration budget);
  base::Result<std::string> callRetry(const base::Context& ctx, std::string_view method,
                                      base::Json params);
  base::Result<std::string> query(const base::Context& ctx, std::string_view method,
                                  const std::string& uri, int64_t line, int64_t col);
  base::Result<std::string> references(const base::Context& ctx, const std::string& uri,
                                       int64_t line, int64_t col);
  // "shutdown" under its own 2 s, "exit", then the kill; waits until the process has ended.
  void close();

  // Meaningful after initialize; columns sent to this server are counted in this unit.
  const std::string& posEnc() const { return posEnc_; }
  int pid() const { return cmd_ ? cmd_->Pid() : 0; }

 private:
  // Both handlers run on the connection's reader, so while they block no further message is read.
  void handleNotify(std::string_view method, std::string_view params);
  void handleRequest(int64_t id, std::string_view method, std::string_view params);
  // Kills the process (when started), waits for it and stops the connection's reader.
  void stop();

  const std::string root_;
  const std::string langID_;
  std::string posEnc_ = "utf-16";  // written once, before the client is shared

  std::unique_ptr<proc::Command> cmd_;
  // Handed over to KillTracked by stop, which therefore must not run twice.
  proc::Job job_;
  // Uses the command through a plain pointer, so it is declared after cmd_ and thus joined before
  // cmd_ is destroyed.
  std::jthread waiter_;  // reaps the process
  std::once_flag stopOnce_;

  std::mutex syncMu_;  // orders ensureSynced; never held while waiting for an answer
  std::mutex mu_;      // docs_, diags_, diagVer_
  std::map<std::string, docState> docs_;
  // Keyed by the URI as the server spells it. A server that writes the same file's URI differently
  // fills an entry that waitDiagnostics does not look at.
  std::map<std::string, std::vector<Diagnostic>> diags_;
  // The document version the list in diags_ belongs to; waitDiagnostics compares it with the
  // version last sent.
  std::map<std::string, int64_t> diagVer_;

  // conn_ for the request handler, which runs on the connection's reader and may run before
  // newConn has returned.
  std::atomic<conn*> answerer_{nullptr};
  // Last: destroyed first, so its reader (which runs the handlers) ends before the tables go.
  std::unique_ptr<conn> conn_;
};

// Builds the process first and the connection second. When the process cannot be started, cmd_ and
// conn_ stay null, and close and stop then have nothing to do.
base::Error client::start(const base::Context& lifetime, const std::string& program,
                          const ServerSpec& spec) {
  // The process is bound to the lifetime context, not to the handshake's shorter one, because it
  // has to outlive the handshake.
  auto cmd = std::make_unique<proc::Command>(lifetime, program, spec.Args);
  cmd->Dir = root_;
  cmd->Env = serverEnv(childenv::ProcessEnv(), spec.Env);
  proc::HideWindow(cmd.get());
  cmd->Stdin = proc::Stdio::Pipe();
  cmd->Stdout = proc::Stdio::Pipe();
  // Nobody reads the server's error output; a pipe left unread could fill up and block the server.
  cmd->Stderr = proc::Stdio::Null();
  auto job = proc::StartTracked(cmd.get());
  if (!job) return job.error();
  job_ = std::move(*job);
  // The pipe ends are taken out here and move into the connection, which owns them from then on.
  fileutil::Fd to_server = cmd->TakeStdinPipe();
  fileutil::Fd from_server = cmd->TakeStdoutPipe();
  cmd_ = std::move(cmd);
  // A thread of its own waits for the process, so a server that ends by itself is reaped without a
  // call to stop.
  waiter_ = std::jthread([c = cmd_.get()] { (void)c->Wait(); });
  conn_ = newConn(
      std::move(to_server), std::move(from_server),
      [this](std::string_view method, std::string_view params) { handleNotify(method, params); },
      [this](int64_t id, std::string_view method, std::string_view params) {
        handleRequest(id, method, params);
      });
  // Wakes a handleRequest that ran on the reader before this line and is blocked on the null
  // pointer.
  answerer_.store(conn_.get());
  answerer_.notify_all();
  return {};
}

// Has to succeed before any other request is sent. The client is not yet shared between callers at
// this point, which is why posEnc_ can be written without a lock.
base::Error client::initialize(const base::Context& ctx) {
  // Offers both encodings the position code can be asked for, and versionSupport so that servers
  // name the document version in their diagnostics.
  base::Json params = {
      {"processId", static_cast<int64_t>(::getpid())},
      {"rootUri", pathToURI(root_)},
      {"capabilities",
       {{"general", {{"positionEncodings", base::Json::array({"utf-8", "utf-16"})}}},
        {"textDocument",
         {{"publishDiagnostics", {{"versionSupport", true}}},
          {"hover", {{"contentFormat", base::Json::array({"plaintext", "markdown"})}}}}}}},
  };
  auto answer = conn_->call(ctx, "initialize", std::move(params));
  if (!answer) return answer.error();
  // A reply without a usable "positionEncoding" is no error: the protocol's default, UTF-16, stays
  // in place.
  if (auto parsed = base::ParseJsonKeepNumbers(*answer); parsed && parsed->is_object()) {
    const base::Json* caps = base::jsondecode::Field(*parsed, "capabilities");
    const base::Json* enc = caps ? base::jsondecode::Field(*caps, "positionEncoding") : nullptr;
    if (enc != nullptr && enc->is_string() && !enc->get<std::string>().empty()) {
      posEnc_ = enc->get<std::string>();
    }
  }
  return conn_->notify("initialized", base::Json::object());
}

// Stores the newest diagnostics of a document. Each publication replaces the whole list, so an
// empty one clears earlier errors.
void client::handleNotify(std::string_view method, std::string_view params) {
  if (method != "textDocument/publishDiagnostics") return;
  auto published = parsePublishDiagnostics(params);
  if (!published) return;
  std::lock_guard lock(mu_);
  diags_[published->URI] = std::move(published->Diagnostics);
  if (published->Version) {
    // Without a version in the message, the list is credited to the version last recorded for the
    // document. A URI this client has not opened gets a list but no version.
    diagVer_[published->URI] = *published->Version;
  } else if (auto doc = docs_.find(published->URI); doc != docs_.end()) {
    diagVer_[published->URI] = doc->second.version;
  }
}

// Answers every request, since a server may wait for the reply before it goes on. Other methods
// than workspace/configuration get null.
void client::handleRequest(int64_t id, std::string_view method, std::string_view params) {
  base::Json result = nullptr;
  if (method == "workspace/configuration") {
    result = base::Json::array();
    auto parsed = base::ParseJsonKeepNumbers(params);
    if (parsed && parsed->is_object()) {
      const base::Json* items = base::jsondecode::Field(*parsed, "items");
      if (items != nullptr && items->is_array()) {
        // The protocol wants one value per requested item, in order; null means "no setting". Two
        // items give [null,null], and unreadable parameters give an empty array.
        for (size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
      }
    }
  }
  // The reader may hand over a request before start has stored the connection.
  answerer_.wait(nullptr);
  (void)answerer_.load()->reply(id, optJson(std::move(result)));
}

// Compares the file's size and time with the last ones sent and sends the whole text when they
// differ. Takes syncMu_ first and mu_ briefly inside it; code that takes both must keep that
// order.
base::Error client::ensureSynced(const std::string& uri, const std::string& path) {
  std::lock_guard sync(syncMu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path);
  std::optional<docState> known;
  {
    // mu_ is released before the file is read and sent, because the reader needs it to store
    // diagnostics.
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(uri); it != docs_.end()) known = it->second;
  }
  // An unchanged file costs one stat and no message, so repeated queries open a document once.
  if (known && known->size == st.st_size && sameTime(known->mod, st.st_mtim)) return {};
  auto text = fileutil::ReadFile(path);
  if (!text) return text.error();
  // The size and time come from the stat made before the read. If the file is rewritten between
  // the two, the stamp is older than the text and the next call sees a difference and sends again.
  docState next{.version = known ? known->version + 1 : 1, .size = st.st_size, .mod = st.st_mtim};
  base::Error err;
  if (known) {
    // A change entry with "text" and no range replaces the whole document. didOpen may be sent
    // once per document, hence the two branches.
    err = conn_->notify("textDocument/didChange",
                        base::Json{{"textDocument", {{"uri", uri}, {"version", next.version}}},
                                   {"contentChanges", base::Json::array({{{"text", *text}}})}});
  } else {
    err = conn_->notify(
        "textDocument/didOpen",
        base::Json{
            {"textDocument",
             {{"uri", uri}, {"languageId", langID_}, {"version", next.version}, {"text", *text}}}});
  }
  std::lock_guard lock(mu_);
  docs_[uri] = next;
  return err;
}

int64_t client::docVersion(const std::string& uri) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(uri);
  return it == docs_.end() ? 0 : it->second.version;
}

// Polls until the diagnostics belong to at least the given version. When the budget or the context
// ends first, it returns what is stored, which may be an older version's list or empty; the caller
// can't tell these apart from a fresh list.
std::vector<Diagnostic> client::waitDiagnostics(const base::Context& ctx, const std::string& uri,
                                                int64_t version, base::Duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    std::vector<Diagnostic> list;
    // A document without a recorded version counts as 0, below the 1 of its first didOpen, so the
    // wait does not end on it.
    int64_t have = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = diagVer_.find(uri); it != diagVer_.end()) have = it->second;
      if (auto it = diags_.find(uri); it != diags_.end()) list = it->second;
    }
    if (have >= version || std::chrono::steady_clock::now() >= deadline) return list;
    if (ctx.WaitFor(kDiagnosticsPoll)) return list;
  }
}

// Sends the request again while the server answers "content modified". With six attempts and 400
// ms between them, a server that keeps refusing is given up after about 2 s of pauses.
base::Result<std::string> client::callRetry(const base::Context& ctx, std::string_view method,
                                            base::Json params) {
  for (int attempt = 1;; ++attempt) {
    // params is passed without a move, since a later attempt needs it again.
    auto answer = conn_->call(ctx, method, params);
    // The last attempt returns its refusal unchanged; indexingOr recognises it by its code.
    if (answer || attempt == kMaxAttempts) return answer;
    const rpcError* rpc = base::As<rpcError>(answer.error());
    // Connection and context errors are not an rpcError and end the loop at once, as does any
    // other error code.
    if (rpc == nullptr || rpc->Code != kContentModified) return answer;
    if (ctx.WaitFor(kRetryPause)) return base::Fail(ctx.Err());
  }
}

// Line and column are zero-based here, as locate produces them, with the column in posEnc's unit.
base::Result<std::string> client::query(const base::Context& ctx, std::string_view method,
                                        const std::string& uri, int64_t line, int64_t col) {
  return callRetry(
      ctx, method,
      {{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", col}}}});
}

// Apart from query because this method needs a "context" object; with includeDeclaration the
// symbol's own declaration is listed among the references.
base::Result<std::string> client::references(const base::Context& ctx, const std::string& uri,
                                             int64_t line, int64_t col) {
  return callRetry(ctx, "textDocument/references",
                   {{"textDocument", {{"uri", uri}}},
                    {"position", {{"line", line}, {"character", col}}},
                    {"context", {{"includeDeclaration", true}}}});
}

// The polite end. conn_ is null when start failed, and then there is nobody to talk to.
void client::close() {
  if (conn_) {
    // Hangs on the background context, because the manager's own may already be cancelled when a
    // late or failed start is closed.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
    (void)conn_->call(ctx, "shutdown");
    cancel();
    (void)conn_->notify("exit");
  }
  stop();
}

// call_once lets close and the destructor both come here; a second caller waits until the first is
// through.
void client::stop() {
  std::call_once(stopOnce_, [&] {
    if (cmd_) {
      // The kill comes before the join, since the waiter returns when the process ends. The
      // connection goes last, after the process at the other end of its pipes is gone.
      proc::KillTracked(cmd_.get(), std::move(job_));
      if (waiter_.joinable()) waiter_.join();
    }
    conn_.reset();
  });
}

// ---- Manager -----------------------------------------------------------------------------------

Manager::Manager(std::string wsRoot, SpecTable specs)
    : wsRoot_(std::move(wsRoot)), specs_(std::move(specs)) {
  // The context every start and every server process hangs on; Close cancels it.
  std::tie(root_, cancel_) = base::WithCancel(base::Background());
  for (const auto& [name, spec] : specs_) {
    // Servers are visited in name order and a later one overwrites: if "cpp" and "objc" both list
    // ".h", such files go to "objc". The index does not change afterwards, so resolve reads it
    // without the lock.
    for (const std::string& ext : spec.Extensions) extIndex_[base::ToLowerASCII(ext)] = name;
  }
}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(std::string wsRoot, SpecTable specs) {
  return std::make_shared<Manager>(std::move(wsRoot), std::move(specs));
}

// Both branches clean the path, so "./a.x", "a.x" and the absolute form lead to one URI and one
// open document.
std::string Manager::abs(std::string_view file) const {
  if (paths::IsAbs(file)) return paths::CleanPath(file);
  return paths::Join({wsRoot_, file});
}

int Manager::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

int Manager::serverPid(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? 0 : it->second->pid();
}

// Gives the running client or starts it, one start per server name at a time. The file itself is
// not looked at, so a missing file still gets its server.
base::Result<std::shared_ptr<client>> Manager::resolve(std::string_view path) {
  const std::string ext = extensionOf(path);
  auto name_it = extIndex_.find(base::ToLowerASCII(ext));
  if (name_it == extIndex_.end()) {
    return base::Fail(base::NewError(fmt::format("no language server configured for {}", ext)));
  }
  const std::string& name = name_it->second;
  auto spec = specs_.find(name);
  // Reached by an entry from the configuration that names extensions but no command.
  if (spec == specs_.end() || spec->second.Command.empty()) {
    return base::Fail(
        base::NewError(fmt::format("no language server configured for {} files", name)));
  }
  // A caller leaves the loop with a client or with the outcome of its own start. One that waited
  // goes round again: after a success it finds the client, after a failure it finds no entry and
  // makes an attempt itself.
  while (true) {
    base::ChanPtr<bool> signal;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(name); it != clients_.end()) return it->second;
      if (auto it = starting_.find(name); it != starting_.end()) {
        signal = it->second;
      } else {
        signal = base::MakeChan<bool>();
        // Claims the start under the same lock as the lookup, so two callers can't both find the
        // name free.
        starting_[name] = signal;
        // Ours to start: below.
        signal = nullptr;
      }
    }
    if (signal) {
      // Another request starts this server; its outcome decides (not our context: the start is
      // bounded by its own handshake limit).
      (void)signal->Recv(base::Background());
      continue;
    }
    // Runs without mu_: a handshake can take 30 s, and requests to other servers must not wait for
    // it.
    auto started = spawn(spec->second);
    std::shared_ptr<client> late;
    {
      std::lock_guard lock(mu_);
      // The entry is removed and the client stored in one locked step, before the signal closes,
      // so a woken caller sees either the client or a free name.
      signal = starting_[name];
      starting_.erase(name);
      if (started && closed_) {
        late = *started;  // the Manager closed meanwhile: this server is not kept
      } else if (started) {
        clients_[name] = *started;
      }
    }
    signal->Close();
    if (late) {
      // Close has already emptied the table and would not find this client, so the starter ends
      // it.
      late->close();
      return base::Fail(root_.Err() ? root_.Err() : base::Canceled);
    }
    return started;
  }
}

// Looks the program up anew for each attempt, so a server installed after a failure is found by
// the next request.
base::Result<std::shared_ptr<client>> Manager::spawn(const ServerSpec& spec) {
  const std::string program = findProgram(spec.Command, wsRoot_);
  if (program.empty()) {
    return base::Fail(base::MakeError<notInstalledError>(spec.Command, spec.InstallHint));
  }
  auto c = std::make_shared<client>(wsRoot_, spec.LanguageID);
  if (base::Error err = c->start(root_, program, spec)) return base::Fail(err);
  {
    std::lock_guard lock(mu_);
    // Counts processes, not usable servers: a start whose handshake fails is included.
    ++starts_;
  }
  auto [ctx, cancel] = base::WithTimeout(root_, kHandshakeTimeout);
  base::Error err = c->initialize(ctx);
  cancel();
  if (err) {
    // The process runs already, so it has to be ended here; dropping the error path's close would
    // leave that to the destructor, without the dialogue.
    c->close();
    // Close cancels the manager's context, which also ends the child: the handshake can see the
    // server's output end before it sees its context end. Either way Close cut the start.
    if (base::Error closed = root_.Err()) return base::Fail(closed);
    return base::Fail(err);
  }
  return c;
}

// Everything a positional query needs. It takes no context, because a start may be shared by
// several callers and one caller's deadline must not end it.
base::Result<Manager::prepared> Manager::prepare(std::string_view file, int64_t line,
                                                 std::string_view symbol) {
  const std::string path = abs(file);
  auto c = resolve(path);
  if (!c) return base::Fail(c.error());
  prepared p{.c = *c, .uri = pathToURI(path)};
  if (base::Error err = p.c->ensureSynced(p.uri, path)) return base::Fail(err);
  auto text = fileutil::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto pos = locate(*text, line, symbol, p.c->posEnc());
  if (!pos) return base::Fail(pos.error());
  p.line = pos->first;
  p.col = pos->second;
  return p;
}

namespace {

// A query error: a refusal still there after every retry is the answer that the server indexes.
base::Result<std::string> indexingOr(const base::Error& err) {
  const rpcError* rpc = base::As<rpcError>(err);
  // Returned as an answer, not an error, so that the model reads it as advice to ask again.
  if (rpc != nullptr && rpc->Code == kContentModified) return std::string(kStillIndexing);
  return base::Fail(err);
}

}  // namespace

base::Result<std::string> Manager::Definition(const base::Context& ctx, std::string_view file,
                                              int64_t line, std::string_view symbol) {
  auto p = prepare(file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->c->query(ctx, "textDocument/definition", p->uri, p->line, p->col);
  if (!raw) return indexingOr(raw.error());
  return formatLocations(wsRoot_, "definition", parseLocations(*raw));
}

base::Result<std::string> Manager::References(const base::Context& ctx, std::string_view file,
                                              int64_t line, std::string_view symbol) {
  auto p = prepare(file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->c->references(ctx, p->uri, p->line, p->col);
  if (!raw) return indexingOr(raw.error());
  return formatLocations(wsRoot_, "reference", parseLocations(*raw));
}

// The reply may be null or without text; parseHover then gives "", which is replaced by a
// sentence.
base::Result<std::string> Manager::Hover(const base::Context& ctx, std::string_view file,
                                         int64_t line, std::string_view symbol) {
  auto p = prepare(file, line, symbol);
  if (!p) return base::Fail(p.error());
  auto raw = p->c->query(ctx, "textDocument/hover", p->uri, p->line, p->col);
  if (!raw) return indexingOr(raw.error());
  std::string text = parseHover(*raw);
  if (text.empty()) return std::string("no hover information");
  return text;
}

// Needs no symbol, so it skips prepare. The file is synchronised first, and the wait then asks for
// the version that was just sent or is current.
base::Result<std::string> Manager::Diagnostics(const base::Context& ctx, std::string_view file) {
  const std::string path = abs(file);
  auto c = resolve(path);
  if (!c) return base::Fail(c.error());
  const std::string uri = pathToURI(path);
  if (base::Error err = (*c)->ensureSynced(uri, path)) return base::Fail(err);
  auto list = (*c)->waitDiagnostics(ctx, uri, (*c)->docVersion(uri), kDiagnosticsWait);
  return formatDiagnostics(relPath(wsRoot_, path), list);
}

// Can be called again, as the destructor does: the table is empty then. closed_ is set first, so a
// start that ends from now on is not stored.
void Manager::Close() {
  std::map<std::string, std::shared_ptr<client>> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out of the table so that the closes, up to 2 s each, run without the lock.
    running.swap(clients_);
  }
  for (auto& [name, c] : running) c->close();
  // Comes last because the context also ends the children; cancelled earlier, it would cut off
  // their shutdown dialogue.
  cancel_();
}

}  // namespace kestovan::lsp
