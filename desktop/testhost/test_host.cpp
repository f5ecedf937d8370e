// The only source of the test host that includes cpp-httplib (Debian's compiled library: its
// header is read with the library's own pkg-config settings, see CMakeLists.txt).
//
// Threads: the host's own thread (the one that called RunTestHostShell) runs the lifecycle hooks
// and the close path from a small task loop; the library's workers answer requests; the bridge
// runs calls on its own pool. Every simulated window operation changes the state under mu_ and
// returns at once, so nothing that a request or a bridge call does ever waits for the loop, and
// the loop may stop the server while calls are in flight.
#include "desktop/testhost/test_host.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/testhost/media_token.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kBridgePrefix = "/__kestovan_bridge/";
constexpr std::string_view kHostPrefix = "/__kestovan_testhost/";
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// Every open event stream holds a worker: room for a page, its reloads and a test's own streams.
constexpr size_t kWorkers = 48;
constexpr size_t kMaxBody = size_t{1} << 20;
constexpr size_t kFileChunk = size_t{64} << 10;
// An idle event stream sends a comment this often: a client that went away is noticed by the
// failed write, and its stream ends.
constexpr auto kHeartbeat = std::chrono::seconds(1);
constexpr std::string_view kHeartbeatText = ": \n\n";
// A client that takes in nothing for this long is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// ---- signals: a handler that only writes a byte to a pipe the loop polls ----

int g_signalPipe[2] = {-1, -1};

extern "C" void onHostSignal(int) {
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
  errno = saved;
}

class signalWatch {
 public:
  signalWatch() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onHostSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    installed_ = true;
  }
  ~signalWatch() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;
  int fd() const { return installed_ ? g_signalPipe[0] : -1; }

 private:
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

// ---- the host's task loop ----

class hostLoop {
 public:
  hostLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~hostLoop() {
    if (wake_ >= 0) ::close(wake_);
  }
  hostLoop(const hostLoop&) = delete;
  hostLoop& operator=(const hostLoop&) = delete;
  bool ok() const { return wake_ >= 0; }

  // Tasks posted after Stop are dropped.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      tasks_.push_back(std::move(fn));
    }
    poke();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    poke();
  }
  // Runs tasks until Stop; onSignal runs on the loop for each SIGTERM/SIGINT. Tasks left at the
  // end are dropped.
  void Run(int signalFd, const std::function<void()>& onSignal) {
    runTasks(signalFd, onSignal);
    std::deque<std::function<void()>> left;
    std::lock_guard lock(mu_);
    left.swap(tasks_);
  }

 private:
  void runTasks(int signalFd, const std::function<void()>& onSignal) {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) {
        t();
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {signalFd, POLLIN, 0}};
      const int n = ::poll(fds, signalFd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t v = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &v, sizeof v);
      }
      if (signalFd >= 0 && (fds[1].revents & POLLIN)) {
        char buf[16];
        while (::read(signalFd, buf, sizeof buf) > 0) {
        }
        onSignal();
      }
    }
  }

  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  int wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

// A value another thread hands over.
template <class T>
struct pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void Set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
};

// One open event stream: batches queued for it (JSON texts of single events).
struct eventStream {
  std::vector<std::string> queue;
  bool closed = false;
  std::condition_variable cv;
};

std::string batchText(const std::vector<std::string>& events) {
  std::string out = "data: [";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += events[i];
  }
  out += "]\n\n";
  return out;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void json(httplib::Response& res, int status, const base::Json& v) {
  res.status = status;
  res.set_content(base::CompactJson(v), "application/json");
}

bool isMediaType(const std::string& header, std::string_view want) {
  return base::LowerTrimmed(header.substr(0, header.find(';'))) == want;
}

constexpr std::array<std::string_view, 8> kEdges = {"n", "ne", "e", "se", "s", "sw", "w", "nw"};

}  // namespace

// The simulated window and the protocol's state of the page.
class TestHostShell final : public Shell, public std::enable_shared_from_this<TestHostShell> {
 public:
  TestHostShell(ShellOptions options, std::string token)
      : opts_(std::move(options)), token_(std::move(token)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto [stopCtx, stop] = base::WithCancel(base::Background());
    stopCtx_ = stopCtx;
    stop_ = stop;
    width_ = opts_.width;
    height_ = opts_.height;
  }

  // ---- Shell ----
  base::Context Context() const override { return ctx_; }
  void Show() override {
    std::lock_guard lock(mu_);
    record("Show");
    visible_ = true;
    minimised_ = false;
  }
  void Hide() override {
    std::lock_guard lock(mu_);
    record("Hide");
    visible_ = false;
  }
  void Minimise() override {
    std::lock_guard lock(mu_);
    record("Minimise");
    minimised_ = true;
  }
  void Unminimise() override {
    std::lock_guard lock(mu_);
    record("Unminimise");
    minimised_ = false;
  }
  void Maximise() override {
    std::lock_guard lock(mu_);
    record("Maximise");
    maximised_ = true;
  }
  void ToggleMaximise() override {
    std::lock_guard lock(mu_);
    record("ToggleMaximise");
    maximised_ = !maximised_;
  }
  bool IsMaximised() override {
    std::lock_guard lock(mu_);
    return maximised_;
  }
  void Centre() override {
    std::lock_guard lock(mu_);
    record("Centre");
    x_ = std::max(0, (kScreenWidth - width_) / 2);
    y_ = std::max(0, (kScreenHeight - height_) / 2);
  }
  void SetPosition(int x, int y) override {
    std::lock_guard lock(mu_);
    record(fmt::format("SetPosition {} {}", x, y));
    x_ = x;
    y_ = y;
  }
  base::Result<std::vector<Screen>> Screens() override {
    return std::vector<Screen>{{kScreenWidth, kScreenHeight, true, true}};
  }
  // Answers at once with the default button (else the first, else "OK").
  base::Result<std::string> MessageDialog(const DialogOptions& o) override {
    std::string answer = !o.defaultButton.empty() ? o.defaultButton
                         : o.buttons.empty()      ? std::string("OK")
                                                  : o.buttons.front();
    std::lock_guard lock(mu_);
    record("MessageDialog " + o.type);
    dialogs_.push_back(base::Json{{"type", o.type},
                                  {"title", o.title},
                                  {"message", o.message},
                                  {"buttons", o.buttons},
                                  {"defaultButton", o.defaultButton},
                                  {"answer", answer}});
    return answer;
  }
  // Answers at once with what the test set through the confirm-dialog endpoint (false: the
  // cancel button when nothing was set).
  base::Result<bool> ConfirmDialog(const ConfirmDialogOptions& o) override {
    std::lock_guard lock(mu_);
    record("ConfirmDialog " + o.type);
    confirmDialogs_.push_back(base::Json{{"type", o.type},
                                         {"title", o.title},
                                         {"message", o.message},
                                         {"confirmLabel", o.confirmLabel},
                                         {"cancelLabel", o.cancelLabel},
                                         {"cancelIsDefault", o.cancelIsDefault},
                                         {"answer", confirmAnswer_}});
    if (!confirmError_.empty()) return base::Fail(base::NewError(confirmError_));
    return confirmAnswer_;
  }
  // Answers at once with what the test set through the folder-dialog endpoint ("" cancels).
  base::Result<std::string> FolderDialog(const FolderDialogOptions& o) override {
    std::lock_guard lock(mu_);
    record("FolderDialog");
    folderDialogs_.push_back(
        base::Json{{"title", o.title}, {"defaultDirectory", o.defaultDirectory}});
    if (!folderError_.empty()) return base::Fail(base::NewError(folderError_));
    return folderAnswer_;
  }
  // Answer at once with what the test set through the open-file-dialog and save-file-dialog
  // endpoints ("" cancels).
  base::Result<std::string> OpenFileDialog(const FileDialogOptions& o) override {
    return fileDialog("OpenFileDialog", openFile_, o);
  }
  base::Result<std::string> SaveFileDialog(const FileDialogOptions& o) override {
    return fileDialog("SaveFileDialog", saveFile_, o);
  }
  // Answers with the PNG the test put through the clipboard-image endpoint; none when none.
  base::Result<std::optional<std::string>> ClipboardImage() override {
    std::lock_guard lock(mu_);
    record("ClipboardImage");
    return clipboardImage_;
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      record("Quit");
    }
    loop_.Post([self = shared_from_this()] { self->closePath(false); });
  }
  void Emit(std::string name, base::Json payload) override {
    base::Json ev = base::Json::array({name});
    if (payload.is_array()) {
      for (auto& v : payload) ev.push_back(std::move(v));
    } else if (!payload.is_null()) {
      ev.push_back(std::move(payload));
    }
    std::string text = base::CompactJson(ev);
    std::lock_guard lock(mu_);
    emitted_.push_back(ev);
    if (!pageReady_ || streams_.empty()) {
      held_.push_back(std::move(text));
      return;
    }
    for (auto& s : streams_) {
      s->queue.push_back(text);
      s->cv.notify_all();
    }
  }

  base::Error Run();

  // A path handed to the system's file manager: recorded as an operation ("OpenPath <abs>",
  // "RevealPath <abs>"), never passed on, so no test starts an application of the machine.
  base::Error RecordFileManager(std::string_view verb, const std::string& absPath) {
    std::lock_guard lock(mu_);
    record(fmt::format("{} {}", verb, absPath));
    return {};
  }

 private:
  void record(std::string op) { ops_.push_back(std::move(op)); }  // mu_ held

  // The close path: the before-close hook; the host ends when it lets the window close (always
  // for a signal). Runs on the loop; returns whether the window was kept open.
  bool closePath(bool force) {
    const bool keep = opts_.onBeforeClose ? opts_.onBeforeClose(shared_from_this()) : false;
    if (!keep || force) loop_.Stop();
    return keep;
  }

  // mu_ held: the held events go to the open streams once the page is ready.
  void flushHeldLocked() {
    if (!pageReady_ || streams_.empty() || held_.empty()) return;
    for (auto& s : streams_) {
      s->queue.insert(s->queue.end(), held_.begin(), held_.end());
      s->cv.notify_all();
    }
    held_.clear();
  }

  bool authorised(const httplib::Request& req) const {
    const std::string h = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!h.starts_with(kBearer)) return false;
    return base::ConstantTimeEqual(std::string_view(h).substr(kBearer.size()), token_);
  }
  // An Origin header, when there is one, must be ours; the call route requires one.
  bool originAllowed(const httplib::Request& req, bool required, httplib::Response& res) const {
    if (!req.has_header("Origin")) {
      if (!required) return true;
    } else if (req.get_header_value("Origin") == origin_) {
      return true;
    }
    plain(res, 403, "bridge: origin not allowed: " + req.get_header_value("Origin"));
    return false;
  }
  bool gate(const httplib::Request& req, httplib::Response& res, bool originRequired) const {
    if (!originAllowed(req, originRequired, res)) return false;
    if (!authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      plain(res, 401, "unauthorized");
      return false;
    }
    return true;
  }

  void serveCall(const httplib::Request& req, httplib::Response& res);
  base::Result<std::string> shellCall(const std::string& op, const base::Json& args);
  void serveEvents(httplib::Response& res);
  // A stream ended: its events not yet written are held again when no other stream is open.
  void endStream(const std::shared_ptr<eventStream>& stream);
  void serveState(httplib::Response& res);
  void serveClose(httplib::Response& res);
  void serveMediaToken(const httplib::Request& req, httplib::Response& res);
  void serveEmit(const httplib::Request& req, httplib::Response& res);
  void serveFolderDialog(const httplib::Request& req, httplib::Response& res);
  // One kind of file chooser: the options of each call and the answer of later ones.
  struct fileChooser {
    base::Json calls = base::Json::array();
    std::string answer;
    std::string error;
  };
  base::Result<std::string> fileDialog(const char* op, fileChooser& c, const FileDialogOptions& o);
  void serveFileDialog(fileChooser& c, const char* name, const httplib::Request& req,
                       httplib::Response& res);
  void serveClipboardImage(const httplib::Request& req, httplib::Response& res);
  void serveConfirmDialog(const httplib::Request& req, httplib::Response& res);
  void serveAsset(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res);
  // Waits for p's value unless the host stops first.
  template <class T>
  std::optional<T> await(const std::shared_ptr<pending<T>>& p);

  ShellOptions opts_;  // the App and its hooks: released when the run ends (they hold the shell)
  const std::string token_;
  std::string origin_;  // "http://127.0.0.1:<port>", set before the server runs
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context stopCtx_;  // ends when the host begins to stop: waits of requests end
  base::CancelFunc stop_;
  hostLoop loop_;

  mutable std::mutex mu_;
  bool visible_ = false;
  bool minimised_ = false;
  bool maximised_ = false;
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::string> ops_;
  base::Json dialogs_ = base::Json::array();
  base::Json folderDialogs_ = base::Json::array();   // {"title", "defaultDirectory"} of each call
  std::string folderAnswer_;                         // the folder later calls choose ("": cancel)
  std::string folderError_;                          // when set, later calls fail with it
  fileChooser openFile_, saveFile_;
  std::optional<std::string> clipboardImage_;  // what ClipboardImage answers
  base::Json confirmDialogs_ = base::Json::array();  // the options and answer of each question
  bool confirmAnswer_ = false;                       // the answer of later questions
  std::string confirmError_;                         // when set, later questions fail with it
  base::Json emitted_ = base::Json::array();
  bool pageReady_ = false;  // a "shell:ready" came
  bool domReadyPosted_ = false;
  bool stopping_ = false;  // no new streams
  std::vector<std::string> held_;
  std::list<std::shared_ptr<eventStream>> streams_;
};

template <class T>
std::optional<T> TestHostShell::await(const std::shared_ptr<pending<T>>& p) {
  auto reg = stopCtx_.OnCancel([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->value.has_value() || stopCtx_.Done(); });
  return std::move(p->value);
}

base::Result<std::string> TestHostShell::shellCall(const std::string& op, const base::Json& args) {
  const auto arity = [&](size_t want) -> base::Error {
    if (args.size() == want) return {};
    return base::NewError(
        fmt::format("bridge: {}: want {} arguments, got {}", op, want, args.size()));
  };
  if (op == "shell:ready") {
    if (auto err = arity(0)) return base::Fail(err);
    std::lock_guard lock(mu_);
    record("shell:ready");
    pageReady_ = true;
    flushHeldLocked();
    if (!domReadyPosted_) {
      domReadyPosted_ = true;
      loop_.Post([self = shared_from_this()] {
        if (self->opts_.onDomReady) self->opts_.onDomReady(self);
      });
    }
    return std::string("null");
  }
  if (op == "shell:drag") {
    if (auto err = arity(0)) return base::Fail(err);
    std::lock_guard lock(mu_);
    record("shell:drag");
    return std::string("null");
  }
  if (op == "shell:resize") {
    if (auto err = arity(1)) return base::Fail(err);
    if (!args[0].is_string() ||
        std::find(kEdges.begin(), kEdges.end(), args[0].get<std::string>()) == kEdges.end()) {
      return base::Fail(base::NewError(
          "bridge: shell:resize: argument 1: want one of n, ne, e, se, s, sw, w, nw"));
    }
    std::lock_guard lock(mu_);
    record("shell:resize " + args[0].get<std::string>());
    return std::string("null");
  }
  return base::Fail(base::NewError(fmt::format("bridge: unknown operation {}", base::Quote(op))));
}

void TestHostShell::serveCall(const httplib::Request& req, httplib::Response& res) {
  if (!gate(req, res, true)) return;
  if (!isMediaType(req.get_header_value("Content-Type"), "application/json")) {
    plain(res, 415, "Content-Type must be application/json");
    return;
  }
  // The shell's own operations; everything else (a malformed call too) is the bridge's.
  if (auto call = base::ParseJson(req.body); call && call->is_object()) {
    const auto op = call->find("op");
    const auto args = call->find("args");
    if (op != call->end() && op->is_string() && op->get<std::string>().starts_with("shell:") &&
        (args == call->end() || args->is_array())) {
      auto r = shellCall(op->get<std::string>(), args == call->end() ? base::Json::array() : *args);
      if (r) {
        res.status = 200;
        res.set_content(*r, "application/json");
      } else {
        plain(res, 422, r.error().Message());
      }
      return;
    }
  }
  if (!opts_.bridge) {
    plain(res, 422, "bridge: closed");
    return;
  }
  auto reply = std::make_shared<pending<base::Result<std::string>>>();
  opts_.bridge->DispatchAsync(origin_, req.body,
                              [reply](base::Result<std::string> r) { reply->Set(std::move(r)); });
  auto r = await(reply);
  if (!r) {
    plain(res, 503, "test host: stopping");
  } else if (*r) {
    res.status = 200;
    res.set_content(**r, "application/json");
  } else {
    plain(res, 422, r->error().Message());
  }
}

void TestHostShell::serveEvents(httplib::Response& res) {
  auto stream = std::make_shared<eventStream>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      plain(res, 503, "test host: stopping");
      return;
    }
    streams_.push_back(stream);
    flushHeldLocked();
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto self = shared_from_this();
  res.set_chunked_content_provider(
      "text/event-stream",
      [self, stream](size_t, httplib::DataSink& sink) {
        std::vector<std::string> batch;
        {
          std::unique_lock lock(self->mu_);
          stream->cv.wait_for(lock, kHeartbeat,
                              [&] { return stream->closed || !stream->queue.empty(); });
          if (stream->queue.empty()) {
            lock.unlock();
            if (stream->closed) {
              sink.done();
              return true;
            }
            return sink.write(kHeartbeatText.data(), kHeartbeatText.size());
          }
          batch.swap(stream->queue);
        }
        // A write into a connection its client has closed succeeds once: a comment goes first
        // so that the batch's own write is the one that fails.
        const std::string text = batchText(batch);
        if (sink.write(kHeartbeatText.data(), kHeartbeatText.size()) &&
            sink.write(text.data(), text.size())) {
          return true;
        }
        std::lock_guard lock(self->mu_);
        stream->queue.insert(stream->queue.begin(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
        return false;
      },
      [self, stream](bool) { self->endStream(stream); });
}

void TestHostShell::endStream(const std::shared_ptr<eventStream>& stream) {
  std::lock_guard lock(mu_);
  streams_.remove(stream);
  if (streams_.empty() && !stream->queue.empty()) {
    held_.insert(held_.begin(), std::make_move_iterator(stream->queue.begin()),
                 std::make_move_iterator(stream->queue.end()));
  }
  stream->queue.clear();
}

void TestHostShell::serveState(httplib::Response& res) {
  std::lock_guard lock(mu_);
  json(res, 200,
       base::Json{{"visible", visible_},
                  {"minimised", minimised_},
                  {"maximised", maximised_},
                  {"x", x_},
                  {"y", y_},
                  {"width", width_},
                  {"height", height_},
                  {"screens", base::Json::array({base::Json{{"width", kScreenWidth},
                                                            {"height", kScreenHeight},
                                                            {"primary", true},
                                                            {"current", true}}})},
                  {"pageReady", pageReady_},
                  {"streams", streams_.size()},
                  {"operations", ops_},
                  {"dialogs", dialogs_},
                  {"folderDialogs", folderDialogs_},
                  {"openFileDialogs", openFile_.calls},
                  {"saveFileDialogs", saveFile_.calls},
                  {"confirmDialogs", confirmDialogs_},
                  {"events", emitted_}});
}

void TestHostShell::serveClose(httplib::Response& res) {
  auto kept = std::make_shared<pending<bool>>();
  loop_.Post([self = shared_from_this(), kept] { kept->Set(self->closePath(false)); });
  auto r = await(kept);
  if (!r) {
    // The host was stopping already.
    json(res, 200, base::Json{{"keptOpen", false}});
    return;
  }
  json(res, 200, base::Json{{"keptOpen", *r}});
}

void TestHostShell::serveMediaToken(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
    plain(res, 400, "media token: want {\"path\": \"<absolute path>\"}");
    return;
  }
  if (!opts_.app) {
    plain(res, 500, "media token: no application");
    return;
  }
  const auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto made = CreateMediaTokenURL(*opts_.app, (*body)["path"].get<std::string>(), text("mime"),
                                  text("kind"));
  if (!made) {
    plain(res, 400, made.error().Message());
    return;
  }
  json(res, 200, base::Json{{"token", made->token}, {"url", made->url}});
}

void TestHostShell::serveEmit(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
    plain(res, 400, "emit: want {\"name\": \"...\", \"payload\": [...]}");
    return;
  }
  base::Json payload = body->value("payload", base::Json::array());
  Emit((*body)["name"].get<std::string>(), std::move(payload));
  json(res, 200, nullptr);
}

void TestHostShell::serveFolderDialog(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  const auto stringOrAbsent = [&](const char* key) {
    auto it = body->find(key);
    return it == body->end() || it->is_string() || it->is_null();
  };
  if (!body || !body->is_object() || !body->contains("answer") || !(*body)["answer"].is_string() ||
      !stringOrAbsent("error")) {
    plain(res, 400, "folder dialog: want {\"answer\": \"<path>\" | \"\", \"error\": \"<text>\"}");
    return;
  }
  auto err = body->find("error");
  std::lock_guard lock(mu_);
  folderAnswer_ = (*body)["answer"].get<std::string>();
  folderError_ = err != body->end() && err->is_string() ? err->get<std::string>() : std::string();
  json(res, 200, nullptr);
}

base::Result<std::string> TestHostShell::fileDialog(const char* op, fileChooser& c,
                                                    const FileDialogOptions& o) {
  std::lock_guard lock(mu_);
  record(op);
  base::Json filters = base::Json::array();
  for (const FileFilter& f : o.filters) {
    filters.push_back(base::Json{{"displayName", f.displayName}, {"pattern", f.pattern}});
  }
  c.calls.push_back(base::Json{{"title", o.title},
                               {"defaultDirectory", o.defaultDirectory},
                               {"defaultFilename", o.defaultFilename},
                               {"filters", std::move(filters)},
                               {"canCreateDirectories", o.canCreateDirectories},
                               {"showHiddenFiles", o.showHiddenFiles}});
  if (!c.error.empty()) return base::Fail(base::NewError(c.error));
  return c.answer;
}

void TestHostShell::serveFileDialog(fileChooser& c, const char* name, const httplib::Request& req,
                                    httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  const auto stringOrAbsent = [&](const char* key) {
    auto it = body->find(key);
    return it == body->end() || it->is_string() || it->is_null();
  };
  if (!body || !body->is_object() || !body->contains("answer") || !(*body)["answer"].is_string() ||
      !stringOrAbsent("error")) {
    plain(res, 400,
          fmt::format("{}: want {{\"answer\": \"<path>\" | \"\", \"error\": \"<text>\"}}", name));
    return;
  }
  auto err = body->find("error");
  std::lock_guard lock(mu_);
  c.answer = (*body)["answer"].get<std::string>();
  c.error = err != body->end() && err->is_string() ? err->get<std::string>() : std::string();
  json(res, 200, nullptr);
}

void TestHostShell::serveClipboardImage(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("png") ||
      !((*body)["png"].is_string() || (*body)["png"].is_null())) {
    plain(res, 400, "clipboard image: want {\"png\": \"<base64>\" | null}");
    return;
  }
  std::optional<std::string> png;
  if ((*body)["png"].is_string()) {
    auto bytes = base::Base64Decode((*body)["png"].get<std::string>());
    if (!bytes) {
      plain(res, 400, "clipboard image: png is not base64");
      return;
    }
    png = std::move(*bytes);
  }
  std::lock_guard lock(mu_);
  clipboardImage_ = std::move(png);
  json(res, 200, nullptr);
}

void TestHostShell::serveConfirmDialog(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJson(req.body);
  const auto stringOrAbsent = [&](const char* key) {
    auto it = body->find(key);
    return it == body->end() || it->is_string() || it->is_null();
  };
  if (!body || !body->is_object() || !body->contains("answer") || !(*body)["answer"].is_boolean() ||
      !stringOrAbsent("error")) {
    plain(res, 400, "confirm dialog: want {\"answer\": true | false, \"error\": \"<text>\"}");
    return;
  }
  auto err = body->find("error");
  std::lock_guard lock(mu_);
  confirmAnswer_ = (*body)["answer"].get<bool>();
  confirmError_ = err != body->end() && err->is_string() ? err->get<std::string>() : std::string();
  json(res, 200, nullptr);
}

void TestHostShell::serveAsset(const httplib::Request& req, httplib::Response& res) {
  if (!opts_.assets) {
    plain(res, 404, "Not Found");
    return;
  }
  // A path whose escapes decode to a NUL names no file: refused as the window shell does.
  if (req.path.find('\0') != std::string::npos) {
    plain(res, 400, "Bad Request");
    return;
  }
  AssetRequest in;
  in.method = req.method;
  in.path = req.path;
  if (const size_t q = req.target.find('?'); q != std::string::npos) {
    in.rawQuery = req.target.substr(q + 1);
  }
  for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
  AssetResponse out;
  opts_.assets(in, out);
  res.status = out.status;
  std::string type;
  for (const auto& [k, v] : out.headers) {
    const std::string name = base::ToLowerASCII(k);
    if (name == "content-type") {
      type = v;
    } else if (name != "content-length" && name != "transfer-encoding") {
      res.set_header(k, v);
    }
  }
  if (out.file && out.fileLength > 0) {
    auto fd = std::make_shared<fileutil::Fd>(std::move(out.file));
    const int64_t base = out.fileOffset;
    res.set_content_provider(
        static_cast<size_t>(out.fileLength), type.empty() ? "application/octet-stream" : type,
        [fd, base](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string buf(std::min(length, kFileChunk), '\0');
          ssize_t n;
          do {
            n = ::pread(fd->get(), buf.data(), buf.size(), base + static_cast<int64_t>(offset));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return false;  // the file shrank or failed: the answer is cut short
          return sink.write(buf.data(), static_cast<size_t>(n));
        });
  } else if (!out.body.empty() || !type.empty()) {
    res.set_content(out.body, type.empty() ? "application/octet-stream" : type);
  }
}

void TestHostShell::route(const httplib::Request& req, httplib::Response& res) {
  // Byte ranges are the asset chain's to answer (the media middleware): the library, which parsed
  // them from the request it owns, must not cut any answer again.
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::string& p = req.path;
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (p.starts_with(kBridgePrefix)) {
    if (p == "/__kestovan_bridge/call" && post) return serveCall(req, res);
    if (p == "/__kestovan_bridge/events" && get) {
      if (!gate(req, res, false)) return;
      // HEAD opens no stream: one never written would take the held events with it.
      if (req.method == "HEAD") {
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Content-Type", "text/event-stream");
        return;
      }
      serveEvents(res);
      return;
    }
    return plain(res,
                 p == "/__kestovan_bridge/call" || p == "/__kestovan_bridge/events" ? 405 : 404,
                 "Not Found");
  }
  if (p.starts_with(kHostPrefix)) {
    const std::string_view name = std::string_view(p).substr(kHostPrefix.size());
    if (!gate(req, res, false)) return;
    if (name == "state" && get) return serveState(res);
    if (name == "close" && post) return serveClose(res);
    if (name == "media-token" && post) return serveMediaToken(req, res);
    if (name == "emit" && post) return serveEmit(req, res);
    if (name == "folder-dialog" && post) return serveFolderDialog(req, res);
    if (name == "confirm-dialog" && post) return serveConfirmDialog(req, res);
    if (name == "open-file-dialog" && post) {
      return serveFileDialog(openFile_, "open file dialog", req, res);
    }
    if (name == "save-file-dialog" && post) {
      return serveFileDialog(saveFile_, "save file dialog", req, res);
    }
    if (name == "clipboard-image" && post) return serveClipboardImage(req, res);
    return plain(res, 404, "Not Found");
  }
  serveAsset(req, res);
}

base::Error TestHostShell::Run() {
  if (!loop_.ok()) return base::ErrnoError("test host: eventfd");
  std::signal(SIGPIPE, SIG_IGN);
  signalWatch signals;
  httplib::Server http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_payload_max_length(kMaxBody);
  // Idle keep-alive connections hold the stop for up to this long.
  http.set_keep_alive_timeout(1);
  http.set_keep_alive_max_count(1000);
  http.set_write_timeout(kWriteTimeout);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    route(req, res);
  };
  // "[\s\S]" and not ".": a decoded path may hold a line feed.
  const std::string any = "[\\s\\S]*";
  http.Get(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Patch(any, handler);
  http.Delete(any, handler);
  http.Options(any, handler);
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        res.headers.clear();
        plain(res, 500, "internal error: " + what);
      });

  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::NewError("test host: listen tcp 127.0.0.1:0: cannot bind");
  origin_ = fmt::format("http://127.0.0.1:{}", port);
  if (opts_.bridge) opts_.bridge->SetAllowedOrigin(origin_);

  // The start-up hook runs before the page can load.
  if (opts_.onStartup) opts_.onStartup(shared_from_this());

  std::thread serving([&http] { http.listen_after_bind(); });
  // stop() is lost before the server runs: wait for that (the socket already queues clients).
  for (int i = 0; i < 10000 && !http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http.is_running()) {
    http.stop();
    serving.join();
    if (opts_.bridge) opts_.bridge->Close();
    if (opts_.onShutdown) opts_.onShutdown(shared_from_this());
    cancel_();
    opts_ = ShellOptions();
    return base::NewError("test host: the server did not start serving within 10 seconds");
  }
  std::printf("kestovan-desktop-testhost: listening %s/#token=%s\n", origin_.c_str(),
              token_.c_str());
  std::fflush(stdout);

  loop_.Run(signals.fd(), [this] {
    {
      std::lock_guard lock(mu_);
      record("signal");
    }
    closePath(true);
  });

  // Open streams end first: each holds a worker that the server's stop would wait for.
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : streams_) {
      s->closed = true;
      s->cv.notify_all();
    }
  }
  // Calls already taken finish and are answered (one of them may be what ended the host); later
  // ones are refused with "bridge: closed". The server's stop ends the waits of what is left.
  if (opts_.bridge) opts_.bridge->Close();
  stop_();
  http.stop();
  serving.join();
  if (opts_.onShutdown) opts_.onShutdown(shared_from_this());
  cancel_();
  // The App keeps its shell context: what the options hold of the App is let go here, or the two
  // would keep each other alive.
  opts_ = ShellOptions();
  return {};
}

base::Error RunTestHostShell(ShellOptions options) {
  auto token = base::RandomHex(32);
  if (!token) return base::Errorf("test host: token: {}", token.error());
  auto shell = std::make_shared<TestHostShell>(std::move(options), std::move(*token));
  std::weak_ptr<TestHostShell> weak = shell;
  auto recorder = [weak](std::string_view verb) {
    return [weak, verb](const std::string& absPath) -> base::Error {
      if (auto s = weak.lock()) return s->RecordFileManager(verb, absPath);
      return {};
    };
  };
  scopedFileManager fileManager(recorder("OpenPath"), recorder("RevealPath"));
  return shell->Run();
}

}  // namespace kestovan::desktop
