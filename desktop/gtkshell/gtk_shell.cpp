/*
 * Runs the desktop window on GTK 3 and WebKitGTK: one thread owns the window, the web view and the
 * main loop, while other threads reach them through queued tasks. Operations of the shell go
 * through post, or through call when the caller needs an answer. Asset requests and page messages
 * arrive on the GTK thread, are kept under a number while the asset pool or the bridge works on
 * them, and are finished back on the GTK thread. Events for the page gather in one list until the
 * page reports ready, then go out in batches. Run builds the window and blocks in the loop;
 * teardown first refuses new work, then joins the workers, answers what is still open and destroys
 * the window.
 */
#include "desktop/gtkshell/gtk_shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "desktop/bridge.h"
#include "desktop/gtkshell/range_stream.h"
#include "desktop/gtkshell/shell_rules.h"
#include "desktop/gtkshell/worker_pool.h"
#include "desktop/gtkshell/x11_time.h"
#include "desktop/shell_support.h"
#include "desktop/single_instance.h"

namespace kestovan::desktop {

namespace {

using gtkshell::Navigation;
using gtkshell::WorkerPool;

// Used when the options bring no logger.
std::shared_ptr<ShellLogger> stderrLogger() {
  // The line is written by its length, since a string_view need not end in a NUL.
  return newConsoleShellLogger(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

// A reply the page waits for, kept until it is answered.
struct PendingReply {
  // Both pointers are owned references, taken in scriptMessage and released once, by finishReply
  // or by teardown.
  WebKitScriptMessageReply* reply = nullptr;
  // The script context that the answer's string value is created in.
  JSCContext* js = nullptr;
};

// Has to be owned by a shared_ptr: Run, Quit and the worker tasks call shared_from_this, which
// throws otherwise. Signal handlers get a plain this instead, so the shell must outlive its
// window; Run holds a reference until after teardown.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {
    // The logger is used without a null check elsewhere, so it must be set from the start.
    if (!options_.logger) options_.logger = stderrLogger();
    // The context stays open until teardown calls cancel_, after the shutdown hook and before the
    // workers are joined.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  base::Error Run();

  // Shell.
  base::Context Context() const override { return ctx_; }
  void Show() override {
    post([this] { present(); });
  }
  void Hide() override {
    post([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  void Minimise() override {
    post([this] { gtk_window_iconify(window_); });
  }
  void Unminimise() override {
    post([this] { gtk_window_deiconify(window_); });
  }
  void Maximise() override {
    post([this] { gtk_window_maximize(window_); });
  }
  void ToggleMaximise() override {
    post([this] {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    });
  }
  // Waits for the GTK thread; answers false once the loop has ended.
  bool IsMaximised() override {
    return call<bool>([this] { return gtk_window_is_maximized(window_) != FALSE; }, false);
  }
  void Centre() override {
    post([this] { centre(); });
  }
  void SetPosition(int x, int y) override {
    post([this, x, y] { gtk_window_move(window_, x, y); });
  }
  base::Result<std::vector<Screen>> Screens() override {
    using R = base::Result<std::vector<Screen>>;
    return call<R>([this] { return screens(); }, R(tl::unexpected(closedError())));
  }
  base::Result<std::string> MessageDialog(const DialogOptions& options) override {
    using R = base::Result<std::string>;
    return call<R>([this, options] { return dialog(options); }, R(tl::unexpected(closedError())));
  }
  base::Result<bool> ConfirmDialog(const ConfirmDialogOptions& options) override {
    using R = base::Result<bool>;
    return call<R>([this, options] { return confirmDialog(options); },
                   R(tl::unexpected(closedError())));
  }
  base::Result<std::string> FolderDialog(const FolderDialogOptions& options) override {
    using R = base::Result<std::string>;
    return call<R>([this, options] { return folderDialog(options); },
                   R(tl::unexpected(closedError())));
  }
  base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) override {
    using R = base::Result<std::string>;
    return call<R>([this, options] { return fileDialog(options, false); },
                   R(tl::unexpected(closedError())));
  }
  base::Result<std::string> SaveFileDialog(const FileDialogOptions& options) override {
    using R = base::Result<std::string>;
    return call<R>([this, options] { return fileDialog(options, true); },
                   R(tl::unexpected(closedError())));
  }
  base::Result<std::optional<std::string>> ClipboardImage() override {
    // The bytes cross threads as a text, "" for no image (no PNG is empty): a Result of an
    // optional copied in its error state trips GCC's maybe-uninitialized check at -O3.
    using R = base::Result<std::string>;
    // Inside the task "" stands for no image and an error stays an error; the two checks after the
    // call turn them back into an empty optional and a failure.
    R got = call<R>(
        [] {
          auto image = clipboardImage();
          if (!image) return R(tl::unexpected(image.error()));
          return R(std::move(image->value_or(std::string())));
        },
        R(tl::unexpected(closedError())));
    if (!got) return base::Fail(got.error());
    if (got->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*got));
  }
  // Only asks for the close: the task on the worker runs the before-close hook, which may keep the
  // window open. The hook is thus free to use dialogs and other waiting operations while the GTK
  // thread goes on serving them. The captured reference keeps the shell alive until the task is
  // done.
  void Quit() override {
    auto self = shared_from_this();
    workers_.Post([self] { self->requestClose(); });
  }
  // May be called from any thread. Before the page is ready the event just waits in events_; after
  // the loop has ended it is dropped.
  void Emit(std::string name, base::Json payload) override {
    if (stopped_flag_) return;
    std::lock_guard lock(events_mu_);
    events_.push_back(gtkshell::EventOf(name, payload));
    // Called with events_mu_ held, as the name says; it takes post_mu_ itself.
    scheduleFlushLocked();
  }

 private:
  static base::Error closedError() { return base::NewError("shell: the window has closed"); }

  // Depends on gtk_thread_, which Run sets as its first step.
  bool onGtkThread() const { return std::this_thread::get_id() == gtk_thread_; }

  // Runs fn on the GTK thread: at once when called there, else queued (the GTK thread owns the
  // main context for the whole run, so g_main_context_invoke never runs it on the caller).
  // False when the loop has ended: fn is dropped.
  bool post(std::function<void()> fn) {
    // Work from the GTK thread itself runs inside post and so overtakes tasks other threads have
    // queued before it.
    if (onGtkThread()) {
      if (stopped_flag_) return false;
      fn();
      return true;
    }
    // Held while the task is queued, so that once teardown has set stopped_ no further task can
    // slip in behind its drain.
    std::lock_guard lock(post_mu_);
    if (stopped_) return false;
    // The function travels as a heap copy; the destroy callback frees it after the run, or when
    // the source is removed without running.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  // Runs fn on the GTK thread and waits for its value; fallback once the loop has ended (a call
  // queued just before the end is answered by the final drain).
  template <class T>
  T call(std::function<T()> fn, T fallback) {
    // Waiting on the future here would block the very thread that has to fill it, so the value is
    // computed directly.
    if (onGtkThread()) return stopped_flag_ ? fallback : fn();
    // Shared, because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    // The flag is looked at again when the task runs: a call queued just before the end then
    // answers with the fallback and does not touch a closing window.
    if (!post([this, promise, fn, fallback] {
          promise->set_value(stopped_flag_ ? fallback : fn());
        })) {
      return fallback;
    }
    // Blocks until the main loop reaches the task. A hook that runs on the GTK thread, such as
    // onStartup, must therefore not wait for another thread that is inside call.
    return answer.get();
  }

  // Runs the sources queued so far (bounded: a busy page may keep adding timers).
  static void drain() {
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }

  // The window is shown first: that realizes it, and the time lookup needs its GdkWindow.
  void present() {
    gtk_widget_show(GTK_WIDGET(window_));
    // A window manager that prevents focus stealing raises a window only for a recent time.
    gtk_window_present_with_time(
        window_, gtkshell::WindowServerTime(gtk_widget_get_window(GTK_WIDGET(window_))));
  }

  // Tries the monitor the window is on, then the primary one, then the first; a window not yet
  // realized has no GdkWindow and starts at the second step. Null when none of them gives a
  // monitor, so callers have to check.
  GdkMonitor* monitorOfWindow() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = nullptr;
    if (gdkWindow != nullptr) monitor = gdk_display_get_monitor_at_window(display, gdkWindow);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    return monitor;
  }

  void centre() {
    GdkMonitor* monitor = monitorOfWindow();
    if (monitor == nullptr) return;
    GdkRectangle area;
    // The work area leaves out panels and docks, and its origin need not be 0,0.
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // For a work area of 1920x1040 at 0,40 and a window of 1200x800 this gives x = 0 + 720 / 2 =
    // 360 and y = 40 + 240 / 2 = 160. A window larger than the area gets a position before the
    // area's origin.
    gtk_window_move(window_, area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
  }

  base::Result<std::vector<Screen>> screens() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    const int n = gdk_display_get_n_monitors(display);
    if (n <= 0) return tl::unexpected(base::NewError("shell: the display has no screens"));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    // Null while the window has no GdkWindow; then no screen in the list is marked as the current
    // one.
    GdkMonitor* current =
        gdkWindow != nullptr ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
    std::vector<Screen> out;
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      // GDK reports application pixels here, so on a scaled monitor the size is smaller than the
      // panel's own resolution.
      gdk_monitor_get_geometry(monitor, &geometry);
      out.push_back(Screen{geometry.width, geometry.height, gdk_monitor_is_primary(monitor) != 0,
                           monitor == current});
    }
    return out;
  }

  // Each button's response is its index in labels, so the result is found by index. gtk_dialog_run
  // spins a nested main loop: other tasks and page requests go on being served while the dialog is
  // open. A type other than the three tested here shows as information.
  base::Result<std::string> dialog(const DialogOptions& options) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.type == "warning") type = GTK_MESSAGE_WARNING;
    if (options.type == "error") type = GTK_MESSAGE_ERROR;
    if (options.type == "question") type = GTK_MESSAGE_QUESTION;
    // Only a visible window serves as parent; with the window hidden the dialog stands on its own.
    GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dlg = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), options.title.c_str());
    std::vector<std::string> labels = options.buttons;
    // Without a button the dialog would offer nothing to answer with.
    if (labels.empty()) labels.push_back("OK");
    for (size_t i = 0; i < labels.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dlg), labels[i].c_str(), static_cast<int>(i));
      // With equal labels the last match becomes the default; with no match none is set here.
      if (labels[i] == options.defaultButton) {
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
      }
    }
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // GTK's own responses are negative, for example when the dialog is closed by Escape or by the
    // window manager, so they can't be taken for an index.
    if (response < 0 || static_cast<size_t>(response) >= labels.size()) {
      return tl::unexpected(base::NewError("shell: the dialog was dismissed"));
    }
    return labels[static_cast<size_t>(response)];
  }

  // The two buttons answer with GTK's own accept and cancel responses, so the answer never
  // depends on the labels; Escape and closing the window give the cancel or delete response.
  base::Result<bool> confirmDialog(const ConfirmDialogOptions& options) {
    const GtkMessageType type =
        options.type == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION;
    GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    GtkWidget* dlg = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    // Pointers to the labels avoid copying them; Cancel is added first and so comes before the
    // confirming button.
    gtk_window_set_title(GTK_WINDOW(dlg), options.title.c_str());
    // The labels are the page's texts, shown as written (no mnemonic underscores).
    for (const auto& [label, response] : {std::pair{&options.cancelLabel, GTK_RESPONSE_CANCEL},
                                          std::pair{&options.confirmLabel, GTK_RESPONSE_ACCEPT}}) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dlg), label->c_str(), response);
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    gtk_dialog_set_default_response(
        GTK_DIALOG(dlg), options.cancelIsDefault ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    const int response = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // Any response but accept counts as no, so closing the dialog can't confirm anything.
    return response == GTK_RESPONSE_ACCEPT;
  }

  // The native chooser (a portal's when one runs, else GTK's own), in folder mode; "" on cancel.
  base::Result<std::string> folderDialog(const FolderDialogOptions& options) {
    GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!options.defaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                          options.defaultDirectory.c_str());
    }
    const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Null when the chosen folder has no local path; the result then stays "", the same as a
      // cancel. The name is GLib's allocation, copied before it is freed.
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = name;
        g_free(name);
      }
    }
    // A native chooser is no widget: destroy takes the dialog down, and the reference from its
    // creation still has to be dropped separately.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
    return chosen;
  }

  // The native chooser in open or save mode with the options' filters; "" on cancel.
  base::Result<std::string> fileDialog(const FileDialogOptions& options, bool save) {
    GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The result is a file name, so places without a local path are kept out of the choice.
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_show_hidden(fc, options.showHiddenFiles ? TRUE : FALSE);
    if (save) {
      gtk_file_chooser_set_create_folders(fc, options.canCreateDirectories ? TRUE : FALSE);
    }
    if (!options.defaultDirectory.empty()) {
      gtk_file_chooser_set_current_folder(fc, options.defaultDirectory.c_str());
    }
    // A suggested name makes sense only for a file that is still to be written; GTK allows it in
    // save mode alone.
    if (save && !options.defaultFilename.empty()) {
      gtk_file_chooser_set_current_name(fc, options.defaultFilename.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      size_t start = 0;
      // Splits the pattern at semicolons. "*.png;*.jpg" has 11 characters: the first round takes 0
      // to 5 and sets start to 6, the second finds no further semicolon, takes 6 to 11 and sets
      // start to 12, which ends the loop. An empty piece, as after a trailing semicolon, is
      // skipped.
      while (start <= f.pattern.size()) {
        size_t end = f.pattern.find(';', start);
        if (end == std::string::npos) end = f.pattern.size();
        const std::string one = f.pattern.substr(start, end - start);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(fc, filter);  // the chooser takes the reference
    }
    const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(fc)) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
    return chosen;
  }

  // The clipboard's image, encoded as PNG by gdk-pixbuf; none when it holds no image.
  static base::Result<std::optional<std::string>> clipboardImage() {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clip == nullptr) return std::optional<std::string>();
    // Runs the main loop while it waits for the clipboard's owner, so other sources may be
    // dispatched before it returns.
    GdkPixbuf* image = gtk_clipboard_wait_for_image(clip);
    if (image == nullptr) return std::optional<std::string>();
    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    // On success buf is ours to free; on failure err is set instead and there is no buffer to
    // release.
    const gboolean ok = gdk_pixbuf_save_to_buffer(image, &buf, &len, "png", &err, nullptr);
    g_object_unref(image);
    if (!ok) {
      std::string why = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return base::Fail(base::NewError("encode clipboard image: " + why));
    }
    // Copied by length, since PNG data contains NUL bytes.
    std::string png(buf, len);
    g_free(buf);
    return std::optional<std::string>(std::move(png));
  }

  // A close request (the window manager's close, Quit): the before-close hook decides, on a
  // worker; the loop ends only when it lets the window close.
  void requestClose() {
    // Runs on the thread that called requestClose, a worker in Quit's case. Without a hook the
    // window closes; true from the hook keeps it open and leaves everything as it was.
    const bool keep = options_.onBeforeClose ? options_.onBeforeClose(shared_from_this()) : false;
    if (keep) return;
    post([this] {
      // loop_ belongs to the GTK thread, hence the post. It is null outside the span from its
      // creation in Run to the end of teardown.
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    });
  }

  // Events.
  void scheduleFlushLocked() {
    // The caller holds events_mu_. One pending flush is enough for any number of events: three
    // calls of Emit before the idle source runs give one batch of three. With the page not ready
    // the events stay put, and pageReady calls this again.
    if (flush_scheduled_ || !page_ready_ || events_.empty()) return;
    // Second in the lock order, after events_mu_; as in post, it keeps a source from being added
    // once the loop has ended.
    std::lock_guard lock(post_mu_);
    if (stopped_) return;
    flush_scheduled_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<GtkShell>*>(p))->flushEvents();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<GtkShell>(shared_from_this()),
        +[](gpointer p) { delete static_cast<std::shared_ptr<GtkShell>*>(p); });
  }

  void flushEvents() {
    base::Json batch = base::Json::array();
    {
      std::lock_guard lock(events_mu_);
      // Swapped out under the lock and sent after it is released, so an Emit on another thread
      // does not wait for WebKit. Clearing the flag in the same section lets the next event
      // schedule a new flush.
      batch.swap(events_);
      flush_scheduled_ = false;
    }
    // After the end the batch is discarded, as there is no page left to read it.
    if (stopped_flag_ || batch.empty() || view_ == nullptr) return;
    const std::string script = gtkshell::EventBatchScript(batch);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void pageReady() {
    {
      std::lock_guard lock(events_mu_);
      // Set together with the scheduling under one lock, so an event that arrives meanwhile is
      // either in the list already or schedules its own flush.
      page_ready_ = true;
      scheduleFlushLocked();
    }
    // The page reports ready after every load, but the hook is for the first time only.
    if (dom_ready_called_.exchange(true)) return;
    auto self = shared_from_this();
    workers_.Post([self] {
      if (self->options_.onDomReady) self->options_.onDomReady(self);
    });
  }

  // Assets: the request is read here, answered by the asset chain on an asset worker, finished
  // here (WebKit's objects are touched on the GTK thread alone).
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->schemeRequest(request);
  }

  void schemeRequest(WebKitURISchemeRequest* request) {
    AssetRequest asset;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method counts as GET.
    asset.method = method != nullptr ? method : "GET";
    bool ours = false;
    // The ENCODED flag keeps the escapes in the parts, so the path is decoded exactly once, below:
    // "%2541" becomes "%41" and not "A". The query is passed on undecoded.
    if (GUri* uri =
            g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
      const char* host = g_uri_get_host(uri);
      const char* query = g_uri_get_query(uri);
      // A path whose escapes do not decode (or decode to a NUL) is refused.
      if (char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
        asset.path = *path != '\0' ? path : "/";
        g_free(path);
        ours = host != nullptr && g_ascii_strcasecmp(host, "app") == 0;
      }
      if (query != nullptr) asset.rawQuery = query;
      g_uri_unref(uri);
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          +[](const char* name, const char* value, gpointer out) {
            static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(
                name, value);
          },
          &asset.headers);
    }
    const uint64_t id = next_id_++;
    // The reference keeps the request alive after this handler returns. The worker is given the
    // number only, never the WebKit object.
    requests_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    if (!ours) {
      AssetResponse notFound;
      notFound.status = asset.path.empty() ? 400 : 404;
      finishRequest(id, notFound, false);
      return;
    }
    auto self = shared_from_this();
    const bool queued = asset_workers_.Post([self, id, asset = std::move(asset)] {
      auto response = std::make_shared<AssetResponse>();
      // An exception must not leave the worker's task. Whatever the handler had filled in before
      // it threw is discarded, and the page gets a bare 500.
      try {
        if (self->options_.assets) {
          self->options_.assets(asset, *response);
        } else {
          response->status = 404;
        }
      } catch (...) {
        *response = AssetResponse{};
        response->status = 500;
      }
      const bool head = asset.method == "HEAD";
      // If the loop has ended, the post is dropped and the request stays in requests_, where
      // teardown finishes it.
      self->post([self, id, response, head] { self->finishRequest(id, *response, head); });
    });
    // A task the pool did not take would never answer, so the request is finished here with 503.
    if (!queued) {
      AssetResponse closed;
      closed.status = 503;
      finishRequest(id, closed, false);
    }
  }

  // Runs on the GTK thread. Removing the entry first means a request is finished once at most; an
  // unknown number is ignored. answer is not const because its file is released to the stream.
  void finishRequest(uint64_t id, AssetResponse& answer, bool head) {
    const auto it = requests_.find(id);
    if (it == requests_.end()) return;
    WebKitURISchemeRequest* request = it->second;
    requests_.erase(it);
    GInputStream* stream = nullptr;
    gint64 length = 0;
    // The answer to HEAD carries status and headers with an empty body, even if the handler
    // supplied one.
    if (head) {
      stream = g_memory_input_stream_new();
    } else if (answer.file) {
      // A negative length is treated as an empty body.
      length = std::max<int64_t>(answer.fileLength, 0);
      stream = gtkshell::NewRangeInputStream(answer.file.Release(), answer.fileOffset, length);
    } else {
      // g_bytes_new copies the body and the stream keeps its own reference to the copy, so answer
      // may go away while WebKit is still reading.
      GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = static_cast<gint64>(answer.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    // A status outside HTTP's range is a handler's fault: reported as one.
    const int status = answer.status >= 100 && answer.status <= 599 ? answer.status : 500;
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      // A line break in a header would end the header block.
      if (name.find_first_of("\r\n:") != std::string::npos) continue;
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (auto type = answer.get("Content-Type")) {
      webkit_uri_scheme_response_set_content_type(response, type->c_str());
    }
    // Takes ownership of headers, which is why they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    // Drops the reference taken in schemeRequest.
    g_object_unref(request);
  }

  // Calls of the page.
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<GtkShell*>(data)->scriptMessage(value, reply);
    // TRUE tells WebKit that the message is handled and the reply will be given through the kept
    // object, possibly later.
    return TRUE;
  }

  void scriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    // A string is taken as it is; turning it into JSON would wrap it in quotes. Other values are
    // serialized, and one with no JSON form, such as undefined, gives null here and leaves text
    // empty.
    char* raw =
        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (raw != nullptr) text = raw;
    g_free(raw);
    const uint64_t id = next_id_++;
    // Both references are needed because the answer may come after this handler has returned.
    replies_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The shell's own operations are answered at once on this thread; every other message goes to
    // the bridge.
    if (auto call = gtkshell::ParseShellCall(text)) {
      finishReply(id, shellCall(*call));
      return;
    }
    if (!options_.bridge) {
      finishReply(id, tl::unexpected(base::NewError("bridge: closed")));
      return;
    }
    const char* uri = webkit_web_view_get_uri(view_);
    auto self = shared_from_this();
    // The bridge gets the origin of the address the view shows now, taken from WebKit and not from
    // the message. The callback may come on another thread, so it only posts; if the loop has
    // ended by then, teardown answers the page.
    options_.bridge->DispatchAsync(
        gtkshell::OriginOf(uri != nullptr ? uri : ""), std::move(text),
        [self, id](base::Result<std::string> result) {
          self->post([self, id, result] { self->finishReply(id, result); });
        });
  }

  void finishReply(uint64_t id, const base::Result<std::string>& result) {
    const auto it = replies_.find(id);
    // The entry is gone once the reply has been answered, so a second answer does nothing.
    if (it == replies_.end()) return;
    PendingReply pending = it->second;
    replies_.erase(it);
    if (result) {
      JSCValue* answer = jsc_value_new_string(pending.js, result->c_str());
      webkit_script_message_reply_return_value(pending.reply, answer);
      g_object_unref(answer);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply,
                                                       result.error().Message().c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
  }

  base::Result<std::string> shellCall(const gtkshell::ShellCall& call) {
    // The page sends this when it has subscribed to events; it opens the flow that onLoadChanged
    // closes.
    if (call.op == "shell:ready") {
      pageReady();
      return std::string("null");
    }
    if (call.op == "shell:drag") {
      // The move starts only once the pointer has moved a few pixels with the button held: the
      // window manager's move takes the pointer, so a click or the second press of a
      // double-click would never reach the page.
      move_pending_ = press_valid_ && !press_released_;
      if (move_pending_) {
        GdkDevice* pointer = gdk_seat_get_pointer(
            gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view_))));
        int x = 0, y = 0;
        // The message takes time to arrive, and the pointer may have crossed the threshold already
        // with no further motion to report it. The position is in root coordinates, like the
        // stored press.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        pointerMoved(x, y, GDK_CURRENT_TIME);
      }
      return std::string("null");
    }
    if (call.op == "shell:resize") {
      // A missing argument is treated as "" and goes through the same check as a bad one.
      const std::optional<int> edge = gtkshell::ResizeEdge(call.arg.value_or(""));
      if (!edge) {
        return tl::unexpected(
            base::NewError("bridge: shell:resize: argument 1: want one of n ne e se s sw w nw"));
      }
      if (press_valid_) {
        releasePress();
        gtk_window_begin_resize_drag(window_, static_cast<GdkWindowEdge>(*edge),
                                     static_cast<int>(press_button_), static_cast<int>(press_x_),
                                     static_cast<int>(press_y_), press_time_);
      }
      return std::string("null");
    }
    return tl::unexpected(
        base::NewError(fmt::format("bridge: unknown operation {}", base::Quote(call.op))));
  }

  // The window manager takes the pointer for a move or resize, so the page would never see the
  // button come up and would take the next click for the end of this press: it is told now.
  void releasePress() {
    // Nothing is kept once a press has been released this way, so a second call does nothing.
    if (press_event_ == nullptr) return;
    // Press and release share one event structure, so the copy needs a new type only; it keeps the
    // button and place of the press. Sending it also runs onButtonRelease, which marks the press
    // as released, so another shell:drag starts nothing until the next press.
    GdkEvent* release = gdk_event_copy(press_event_);
    release->type = GDK_BUTTON_RELEASE;
    gtk_widget_event(GTK_WIDGET(view_), release);
    gdk_event_free(release);
    gdk_event_free(press_event_);
    press_event_ = nullptr;
  }

  // A pending move begins once the pointer is past the drag threshold from the press.
  void pointerMoved(double x, double y, guint32 time) {
    // Called for every motion over the view, and once from shell:drag itself; without a pending
    // move it returns at once.
    if (!move_pending_ || press_released_) return;
    // The distance is measured per axis from the press. With a threshold of 8 and a press at
    // 100,100 the point 105,103 starts nothing, while 109,100 starts the move.
    if (!gtk_drag_check_threshold(GTK_WIDGET(view_), static_cast<int>(press_x_),
                                  static_cast<int>(press_y_), static_cast<int>(x),
                                  static_cast<int>(y))) {
      return;
    }
    // Cleared before releasePress, whose event comes back through onButtonRelease, and so that
    // this press can't start a second move.
    move_pending_ = false;
    press_valid_ = false;
    releasePress();
    // From the press: the window follows the pointer from where it was taken.
    gtk_window_begin_move_drag(window_, static_cast<int>(press_button_), static_cast<int>(press_x_),
                               static_cast<int>(press_y_),
                               time != GDK_CURRENT_TIME ? time : press_time_);
  }

  static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    static_cast<GtkShell*>(data)->pointerMoved(event->x_root, event->y_root, event->time);
    // FALSE lets the event go on to the page; the press and release handlers do the same.
    return FALSE;
  }

  static gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Letting go of another button leaves the pending move alone.
    if (event->button == self->press_button_) {
      self->press_released_ = true;
      self->move_pending_ = false;
    }
    return FALSE;
  }

  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // GTK reports a double-click as an extra event after the ordinary second press, which has been
    // recorded already.
    if (event->type == GDK_BUTTON_PRESS) {
      self->press_released_ = false;
      self->move_pending_ = false;
      if (self->press_event_ != nullptr) gdk_event_free(self->press_event_);
      // A copy, since the event belongs to GTK and ends with this handler; the previous copy is
      // freed just before.
      self->press_event_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
      self->press_valid_ = true;
      self->press_button_ = event->button;
      // Root coordinates, as the window manager's move and resize expect.
      self->press_x_ = event->x_root;
      self->press_y_ = event->y_root;
      self->press_time_ = event->time;
    }
    return FALSE;
  }

  // Navigation: the page stays in its own origin; http(s) links go to the system opener.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri != nullptr ? uri : "";
        // A request for a new window is judged together with its target. Only Allow loads in the
        // view; anything else is ignored here, even if there is no opener to hand it to.
        const Navigation verdict = gtkshell::ClassifyNavigation(
            target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, self->extra_allowed_);
        if (verdict == Navigation::Allow) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        if (verdict == Navigation::External && self->options_.openExternal) {
          // The opener and target are copied into the task, which runs on a worker so that a slow
          // opener can't stall the window.
          auto open = self->options_.openExternal;
          self->workers_.Post([open, target] { open(target); });
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // What the view cannot show would become a download: refused.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
        } else {
          webkit_policy_decision_use(decision);
        }
        return TRUE;
      default:
        webkit_policy_decision_ignore(decision);
        // A decision type not named above is refused, not left to WebKit's default.
        return TRUE;
    }
  }

  // A page that loads anew (a reload, a replaced web process) has not subscribed yet: events
  // are held again until it says "shell:ready".
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only the start of a load matters: from then on the old page's subscription is gone. Later
    // stages must not clear the flag, since the new page may have reported ready by then.
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* self = static_cast<GtkShell*>(data);
    std::lock_guard lock(self->events_mu_);
    self->page_ready_ = false;
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    {
      std::lock_guard lock(self->events_mu_);
      self->page_ready_ = false;
    }
    // The logger turns these into crash reports and failure counts.
    std::optional<std::string> line;
    // Other reasons produce no line and so are not logged as failures.
    if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
      line = gtkshell::WebProcessFailureLine(gtkshell::WebProcessEnd::Crashed);
    } else if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
      line = gtkshell::WebProcessFailureLine(gtkshell::WebProcessEnd::ExceededMemoryLimit);
    }
    if (line) self->options_.logger->Error(*line);
  }

  // Dropped files: a drag of files from another program is taken here and never reaches the web
  // view (which would load the file); drags inside the page stay the page's.
  bool externalFileDrag(GdkDragContext* context) {
    // A source widget is known only when the drag began inside this program.
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    // The list belongs to the drag context and must not be freed. Atoms are unique, so comparing
    // the pointers is enough.
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
    }
    return false;
  }

  static gboolean onDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->externalFileDrag(context)) return FALSE;
    // Without a drop handler the status carries no action, which shows the source that a drop is
    // refused; the drag is still kept from the web view.
    gdk_drag_status(context, self->options_.fileDrop ? GDK_ACTION_COPY : GdkDragAction(0), time);
    return TRUE;
  }

  static void onDragLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (static_cast<GtkShell*>(data)->externalFileDrag(context)) {
      // This signal has no return value to claim it with, so its emission has to be stopped by
      // name.
      g_signal_stop_emission_by_name(widget, "drag-leave");
    }
  }

  static gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->externalFileDrag(context)) return FALSE;
    if (!self->options_.fileDrop) {
      // The drag is ended as failed; left unfinished, the source would go on waiting for an
      // answer.
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    // Set before the data is asked for: it tells onDragDataReceived that the coming data belongs
    // to this drop and not to a drag inside the page.
    self->drop_pending_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->drop_pending_) return;
    self->drop_pending_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
      g_strfreev(list);
    }
    const std::vector<std::string> paths = gtkshell::DroppedFilePaths(uris);
    // Succeeds only if at least one local file came out of the list. The first FALSE tells the
    // source not to delete its files, as this is a copy.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    base::Json payload = base::Json::array();
    // The payload is the event's list of arguments, with the list of paths as its one element: two
    // files give an outer array of length one holding an array of length two.
    payload.push_back(base::Json(paths));
    self->Emit("shell:files-dropped", std::move(payload));
  }

  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->Quit();
    return TRUE;  // never closed here: the before-close hook decides
  }

#ifdef KESTOVAN_TEST_ENDPOINTS
  // WebKitWebDriver sessions drive this window (test builds only).
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options_.programName.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       // The session gets the view that is already there; no second one is created
                       // for it.
                       return static_cast<GtkShell*>(d)->view_;
                     }),
                     data);
  }
#endif

  void buildWindow();
  void teardown();

  ShellOptions options_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread::id gtk_thread_;

  std::mutex post_mu_;
  // Guards the queueing: post and scheduleFlushLocked test it under the lock in which they add a
  // source. stopped_flag_ is set along with it for checks made without the lock.
  bool stopped_ = false;  // guarded by post_mu_; the loop has ended
  std::atomic<bool> stopped_flag_{false};

  // scheduleFlushLocked takes post_mu_ while this is held, so taking them the other way round
  // could deadlock.
  std::mutex events_mu_;  // before post_mu_
  base::Json events_ = base::Json::array();
  bool page_ready_ = false;
  bool flush_scheduled_ = false;
  std::atomic<bool> dom_ready_called_{false};

  // The GTK thread's alone.
  GMainLoop* loop_ = nullptr;
  // The window and the view are null until buildWindow and again after teardown.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string start_url_{gtkshell::kAppUrl};
  // The address besides the app's own that navigation may stay on; set only in test builds.
  std::string extra_allowed_;
  bool automation_ = false;
  // Tells whether the recorded press can still start a move; cleared when a move begins.
  bool press_valid_ = false;
  bool press_released_ = false;  // the last press's button came up
  bool move_pending_ = false;    // a move asked for, waiting for the pointer to move
  guint press_button_ = 0;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  // An owned copy of the last press, freed by the next press, by releasePress or by teardown.
  GdkEvent* press_event_ = nullptr;
  bool drop_pending_ = false;
  // One counter serves requests and replies alike, so a number is in one of the two maps at most.
  // No lock is needed, as only the GTK thread uses it.
  uint64_t next_id_ = 1;
  std::map<uint64_t, WebKitURISchemeRequest*> requests_;
  std::map<uint64_t, PendingReply> replies_;

  // Last: joined first, while everything their tasks use is still there. The asset chain has
  // workers of its own, so a page loading many large images never holds up a hook and a hook
  // waiting on the window never holds up the page's images.
  WorkerPool workers_{4, WorkerPool::Queued::Run};
  // An image request not yet started when the window closes is never answered: it is finished
  // with the cancel error like every other open request.
  WorkerPool asset_workers_{4, WorkerPool::Queued::Drop};
};

// Builds from the inside out: the web context with its scheme, the message handler and settings,
// then the view that takes all three, and last the window around it. The signals are connected
// before Run loads the page, so no request or message can come too early.
void GtkShell::buildWindow() {
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "kestovan", &GtkShell::onSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Pages under the scheme count as a secure context, which some web features require; the next
  // call lets the scheme take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestovan");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestovan");
#ifdef KESTOVAN_TEST_ENDPOINTS
  if (automation_) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&GtkShell::onAutomationStarted), this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that a message can't arrive with nobody
  // listening.
  g_signal_connect(content, "script-message-with-reply-received::kestovan",
                   G_CALLBACK(&GtkShell::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestovan",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Either setting alone turns the GPU off: gpuDisabled wins even over the policy Always. With
  // neither, a policy other than Always means on demand.
  const bool noGpu = options_.gpuDisabled || options_.linuxGpuPolicy == WebviewGpuPolicy::Never;
  webkit_settings_set_hardware_acceleration_policy(
      settings, noGpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                      : (options_.linuxGpuPolicy == WebviewGpuPolicy::Always
                             ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context and the content manager can be given only at construction, hence g_object_new and
  // its property list. The view keeps its own references, so ours are dropped right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);

  const auto& c = options_.background;
  // GdkRGBA wants channels from 0 to 1: a stored 51 becomes 0.2.
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  // Zero or a negative factor means no zoom was given.
  webkit_web_view_set_zoom_level(view_, options_.zoomFactor > 0 ? options_.zoomFactor : 1.0);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_decorated(window_, options_.frameless ? FALSE : TRUE);
  gtk_window_set_default_size(window_, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS takes the colours from 0 to 255 but the alpha from 0 to 1, so only the alpha is divided.
  // The window has the view's colour, so no other colour shows where the view has not painted yet.
  const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", c.r,
                                       c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::onDeleteEvent), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::onButtonPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkShell::onButtonRelease), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&GtkShell::onMotion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessTerminated),
                   this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::onDragMotion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::onDragLeave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::onDragDrop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::onDragDataReceived), this);
}

// Blocks on the calling thread, which becomes the GTK thread, until the window has closed. An
// empty error means a normal end, including a start that was handed to the running instance.
base::Error GtkShell::Run() {
  gtk_thread_ = std::this_thread::get_id();
  // Owned for the whole run, so work posted from other threads always waits for this one.
  if (!g_main_context_acquire(nullptr)) {
    return base::NewError("gtk shell: the main context belongs to another thread");
  }
  struct Release {
    // Gives the context back on every way out, the early returns included.
    ~Release() { g_main_context_release(nullptr); }
  } release;

#ifdef KESTOVAN_TEST_ENDPOINTS
  if (auto url = base::env::Lookup("KESTOVAN_DESKTOP_TEST_START_URL"); url && !url->empty()) {
    start_url_ = *url;
    extra_allowed_ = *url;
  }
  automation_ = base::env::Get("KESTOVAN_DESKTOP_AUTOMATION") == "1";
#endif

  SingleInstanceResult held;  // the lock, while this process holds it
  if (options_.singleInstance) {
    SingleInstanceLock lock = *options_.singleInstance;
    auto appCallback = lock.onSecondInstance;
    // Weak, so the lock's callback does not keep the shell alive; a late second start finds
    // nothing and is ignored.
    std::weak_ptr<GtkShell> weak = weak_from_this();
    lock.onSecondInstance = [weak, appCallback](std::vector<std::string> args,
                                                std::string workingDir) {
      auto self = weak.lock();
      if (!self) return;
      if (appCallback) {
        // The App raises the window through its operations, which are posted here.
        self->workers_.Post([appCallback, args, workingDir] { appCallback(args, workingDir); });
      } else {
        // Show posts to the GTK thread, so this callback may come from any thread.
        self->Show();
      }
    };
    auto acquired = AcquireSingleInstance(lock, {});
    if (!acquired) {
      // Failing to get the lock is no reason not to start: the program runs on without it.
      options_.logger->Warning("single instance: " + acquired.error().Message());
    } else if (acquired->handedOver) {
      // Another instance has taken over the arguments, so this one ends before GTK is touched.
      return {};
    } else {
      held = std::move(*acquired);
    }
  }

  if (!options_.programName.empty()) {
    g_set_prgname(options_.programName.c_str());
    gdk_set_program_class(options_.programName.c_str());
  }
  if (!options_.title.empty()) g_set_application_name(options_.title.c_str());
  // Reports a missing display through its result, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::NewError("gtk shell: cannot open the display");
  }
  buildWindow();
  loop_ = g_main_loop_new(nullptr, FALSE);
  auto self = shared_from_this();
  // The window exists but is neither shown nor loading yet. This runs on the GTK thread before the
  // loop, so the shell's operations work directly in it.
  if (options_.onStartup) options_.onStartup(self);
  webkit_web_view_load_uri(view_, start_url_.c_str());
  // A hidden start still loads the page, so it is ready when Show comes.
  if (!options_.startHidden) present();
  g_main_loop_run(loop_);
  teardown();
  // The lock is let go only after teardown, so a new instance can't take it while this window
  // still exists.
  held = SingleInstanceResult();
  // The hooks, the bridge, the assets and the application itself may hold this shell (the App
  // keeps its context): dropped now, so nothing here keeps them alive once the run is over.
  // Nothing reads them any more: the workers are joined and the window is gone.
  options_ = ShellOptions{};
  // Puts a logger back, since the emptied options have none and the shell relies on having one.
  options_.logger = stderrLogger();
  return {};
}

// The order matters: no new work, then answers for waiting callers, then the hook, then the
// workers, and only then the objects their tasks might refer to. Joining the workers before the
// first drain could wait for ever on one that sits in call.
void GtkShell::teardown() {
  {
    std::lock_guard lock(post_mu_);
    stopped_ = true;
    stopped_flag_ = true;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  drain();  // answers calls queued before the end with their fallbacks
  // Runs on the GTK thread with the loop ended, so window operations called from it do nothing or
  // give their fallbacks.
  if (options_.onShutdown) options_.onShutdown(shared_from_this());
  // Cancelled before the join, so tasks that watch Context() can stop and do not hold up the
  // close.
  cancel_();
  workers_.Close();
  // Requests not started are dropped unread and the running ones' answers find the loop ended:
  // all of them are finished below.
  asset_workers_.Close();
  // No worker runs any more, so nothing can add to this map or answer an entry a second time. The
  // page gets an error for each request, and the reference from schemeRequest is released.
  for (auto& [id, request] : requests_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window has closed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
  requests_.clear();
  // Calls whose bridge answer came too late, or not at all, are rejected so that the page's wait
  // ends.
  for (auto& [id, pending] : replies_) {
    webkit_script_message_reply_return_error_message(pending.reply, "shell: the window has closed");
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
  }
  replies_.clear();
  if (press_event_ != nullptr) gdk_event_free(press_event_);
  press_event_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  // Lets sources queued by the destruction run while the main context is still held.
  drain();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

}  // namespace

// The shell is created in a shared_ptr because Run hands out references to it. The one held here
// keeps it alive until Run has returned.
base::Error RunGtkShell(ShellOptions options) {
  auto shell = std::make_shared<GtkShell>(std::move(options));
  return shell->Run();
}

}  // namespace kestovan::desktop
