// The file manager handlers for real: a private session bus of the test's own (no service files,
// so nothing of the machine is activated), a FileManager1 service owned by the test that records
// ShowItems, and a default application set up in a temporary XDG data and configuration folder
// whose command records what it was asked to open. GLib reads the XDG folders once per process,
// so every open and reveal runs in a child process started with that environment.
#include "desktop/file_manager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"
#include "testsupport/child.h"
#include "testsupport/spawn.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

// The child's side: "open" or "reveal" the path with the platform handlers; the error's text on
// the standard output and status 1 when it fails.
KESTOVAN_TEST_CHILD(file_manager_call) {
  if (args.size() != 2) return 2;
  const base::Error err = args[0] == "open" ? defaultOpenPath(args[1]) : defaultRevealPath(args[1]);
  if (!err) return 0;
  std::fputs(err.Message().c_str(), stdout);
  return 1;
}

void writeFile(const std::string& path, const std::string& body, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fileURI(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// dbus-daemon on a socket in dir with a configuration of the test's own; stopped by the
// destructor.
class privateBus {
 public:
  explicit privateBus(const std::string& dir) {
    if (!base::env::LookPath("dbus-daemon")) return;
    const std::string conf = dir + "/bus.conf";
    writeFile(conf,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" +
                  dir +
                  "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = testsupport::SpawnProgram(
        {*base::env::LookPath("dbus-daemon"), "--nofork", "--print-address=1",
         "--config-file=" + conf},
        base::env::Environ(), "/",
        [&](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_adddup2(a, fds[1], 1); },
        false);
    ::close(fds[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    address_ = line;
  }
  ~privateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testsupport::WaitChild(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// org.freedesktop.FileManager1 on the bus, answering ShowItems on a thread of its own and
// recording the URIs it was given.
class fileManagerService {
 public:
  explicit fileManagerService(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~fileManagerService() {
    if (loop_) {
      g_main_context_invoke(
          ctx_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ok() const { return owned_; }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
        "direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* svc = static_cast<fileManagerService*>(self);
          if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(svc->mu_);
            while (g_variant_iter_next(uris, "&s", &uri)) svc->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    bool owned = false;
    if (conn && node) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned = code == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    if (owned) loop_ = g_main_loop_new(ctx_, FALSE);
    {
      std::lock_guard lock(mu_);
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::string address_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

// A home of XDG folders whose default application for text and folders is a recorder, a private
// bus, and the environment for the children that open and reveal.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<privateBus>(dir_.path());
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    const std::string recorder = dir_ / "record.sh";
    writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened() + "\"\n", 0755);
    writeFile(dir_ / "data/applications/kestovan-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=\"" + recorder +
                  "\" %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
    writeFile(dir_ / "config/mimeapps.list",
              "[Default Applications]\ntext/plain=kestovan-recorder.desktop\n"
              "inode/directory=kestovan-recorder.desktop\n");
    env_ = {{"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_CONFIG_HOME", dir_ / "config"},
            {"XDG_CACHE_HOME", dir_ / "cache"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS",
          "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"}) {
      saved_[name] = base::env::Lookup(name);
      if (!env_.contains(name)) base::env::Unset(name);
    }
    for (const auto& [k, v] : env_) base::env::Set(k, v);
    std::filesystem::create_directories(dir_ / "work");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        base::env::Set(k, *v);
      } else {
        base::env::Unset(k);
      }
    }
  }

  std::string opened() const { return dir_ / "opened.txt"; }
  std::string work(const std::string& name) const { return dir_ / ("work/" + name); }

  // Runs open or reveal in a child; its status and output.
  std::pair<int, std::string> runChild(const std::string& op, const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe"};
    const pid_t pid = testsupport::SpawnChild("file_manager_call", {op, path}, {-1, fds[1]});
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    return {pid > 0 ? testsupport::WaitChild(pid) : -1, out};
  }

  // The lines the recorder wrote, once there are at least n (bounded wait).
  std::vector<std::string> openedLines(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      std::istringstream in(readFile(opened()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<privateBus> bus_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FileManagerTest, RevealAsksTheFileManagerToShowTheItem) {
  fileManagerService service(bus_->address());
  ASSERT_TRUE(service.ok());
  const std::string file = work("a file.txt");
  writeFile(file, "x");
  EXPECT_EQ(runChild("reveal", file), std::make_pair(0, std::string()));
  EXPECT_THAT(service.shown(), ::testing::ElementsAre(fileURI(file)));
  EXPECT_FALSE(std::filesystem::exists(opened()));
}

TEST_F(FileManagerTest, RevealWithoutAFileManagerOpensTheParentFolder) {
  const std::string file = work("b.txt");
  writeFile(file, "x");
  EXPECT_EQ(runChild("reveal", file), std::make_pair(0, std::string()));
  EXPECT_THAT(openedLines(1), ::testing::ElementsAre(dir_ / "work"));
}

// A path beneath a file (one that names no real item) never has that file opened in its place:
// its default application could run it.
TEST_F(FileManagerTest, RevealWithoutAFileManagerOpensOnlyAFolder) {
  const std::string archive = work("tool.jar");
  writeFile(archive, "PK");
  const auto [code, out] = runChild("reveal", archive + "/inner");
  EXPECT_NE(code, 0);
  EXPECT_THAT(out, ::testing::HasSubstr("is not a folder")) << out;
  EXPECT_THAT(openedLines(0), ::testing::IsEmpty());
}

TEST_F(FileManagerTest, RevealWithoutABusOpensTheParentFolder) {
  base::env::Unset("DBUS_SESSION_BUS_ADDRESS");
  const std::string file = work("c.txt");
  writeFile(file, "x");
  EXPECT_EQ(runChild("reveal", file), std::make_pair(0, std::string()));
  EXPECT_THAT(openedLines(1), ::testing::ElementsAre(dir_ / "work"));
}

TEST_F(FileManagerTest, OpenStartsTheDefaultApplicationButRevealsWhatCouldRun) {
  fileManagerService service(bus_->address());
  ASSERT_TRUE(service.ok());
  const std::string program = work("tool");
  writeFile(program,
            "\x7f"
            "ELF",
            0755);
  const std::string entry = work("launcher.desktop");
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=X\nExec=touch " + dir_ / "ran\n");
  const std::string script = work("install");
  writeFile(script, "#!/bin/sh\ntouch " + dir_ / "ran" + "\n");
  const std::string disguised = work("readme.txt");
  std::filesystem::create_symlink(entry, disguised);
  for (const std::string& runnable : {program, entry, script, disguised}) {
    EXPECT_EQ(runChild("open", runnable), std::make_pair(0, std::string())) << runnable;
  }
  EXPECT_THAT(service.shown(), ::testing::ElementsAre(fileURI(program), fileURI(entry),
                                                      fileURI(script), fileURI(disguised)));
  const std::string notes = work("notes with space.txt");
  writeFile(notes, "plain text\n");
  EXPECT_EQ(runChild("open", notes), std::make_pair(0, std::string()));
  // Only the text file reached the application (the launches before it were never made).
  EXPECT_THAT(openedLines(1), ::testing::ElementsAre(notes));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(FileManagerTest, OpenFailuresAreReported) {
  auto [status, out] = runChild("open", work("missing.txt"));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, ::testing::HasSubstr("missing.txt"));
  std::tie(status, out) = runChild("open", "relative.txt");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, ::testing::HasSubstr("relative.txt"));
}

// openWorkspacePath and revealPath call the handlers in force; a file that could run goes to the
// reveal handler whatever the open handler is.
TEST(FileManagerHandlers, OpenRoutesRunnableFilesToRevealAndScopesRestore) {
  testsupport::TempDir dir;
  const auto path = [&](const char* name) { return dir / name; };
  writeFile(path("notes.txt"), "text");
  writeFile(path("tool"), "binary", 0755);
  writeFile(path("run.SH"), "echo");
  writeFile(path("x.desktop"), "[Desktop Entry]\n");
  writeFile(path("script"), "#!/usr/bin/env python3\n");
  std::filesystem::create_directories(path("folder"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  std::vector<std::string> calls;
  scopedFileManager outer(
      [&](const std::string& p) {
        calls.push_back("open " + p);
        return base::Error{};
      },
      [&](const std::string& p) {
        calls.push_back("reveal " + p);
        return base::NewError("no file manager");
      });
  struct row {
    const char* name;
    const char* want;
  };
  for (const row& r : {row{"notes.txt", "open"}, row{"folder", "open"}, row{"tool", "reveal"},
                       row{"run.SH", "reveal"}, row{"x.desktop", "reveal"}, row{"script", "reveal"},
                       row{"pipe", "reveal"}}) {
    calls.clear();
    const base::Error err = openWorkspacePath(path(r.name));
    EXPECT_THAT(calls, ::testing::ElementsAre(std::string(r.want) + " " + path(r.name))) << r.name;
    // The reveal handler's failure is the call's failure.
    EXPECT_EQ(bool(err), std::string(r.want) == "reveal") << r.name;
  }
  {
    // An inner scope replaces only the handler it brings.
    scopedFileManager inner(nullptr, [&](const std::string& p) {
      calls.push_back("inner " + p);
      return base::Error{};
    });
    calls.clear();
    EXPECT_FALSE(revealPath("/a"));
    EXPECT_FALSE(openWorkspacePath(path("notes.txt")));
    EXPECT_THAT(calls, ::testing::ElementsAre("inner /a", "open " + path("notes.txt")));
  }
  calls.clear();
  EXPECT_EQ(revealPath("/a").Message(), "no file manager");
  EXPECT_THAT(calls, ::testing::ElementsAre("reveal /a"));
  // A NUL byte would cut the path short and name another file: no handler sees it.
  calls.clear();
  const std::string cut = path("notes.txt") + std::string(1, '\0') + "tool";
  for (const base::Error& err :
       {openWorkspacePath(cut), revealPath(cut), defaultOpenPath(cut), defaultRevealPath(cut)}) {
    EXPECT_EQ(err.Message(), "file manager: the path contains a NUL byte");
  }
  EXPECT_THAT(calls, ::testing::IsEmpty());
}

class ConfirmActionTest : public testing::AppTest {};

TEST_F(ConfirmActionTest, WithoutAShellTheAnswerIsNo) {
  auto got = app_->ConfirmAction({.Title = "Delete?"});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(shell_->ConfirmDialogs().empty());
}

TEST_F(ConfirmActionTest, TheQuestionFollowsTheRequest) {
  app_->startup(shell_);
  struct row {
    NativeConfirmRequest in;
    ConfirmDialogOptions want;
  };
  const std::vector<row> rows = {
      {{.Title = "Remove",
        .Message = "Remove the tab?",
        .Detail = "It cannot be undone.",
        .ConfirmLabel = "Remove",
        .CancelLabel = "Keep",
        .Destructive = true},
       {.type = "warning",
        .title = "Remove",
        .message = "Remove the tab?\n\nIt cannot be undone.",
        .confirmLabel = "Remove",
        .cancelLabel = "Keep",
        .cancelIsDefault = true}},
      // The message stands in for a missing title; default labels; confirm is the default.
      {{.Message = "Continue?"},
       {.type = "question",
        .title = "Continue?",
        .message = "Continue?",
        .confirmLabel = "OK",
        .cancelLabel = "Cancel",
        .cancelIsDefault = false}},
      // Only a detail: it is the text, under an empty title.
      {{.Detail = "Just this."},
       {.type = "question",
        .title = "",
        .message = "Just this.",
        .confirmLabel = "OK",
        .cancelLabel = "Cancel",
        .cancelIsDefault = false}},
  };
  for (const row& r : rows) {
    const ConfirmDialogOptions got = confirmDialogOptions(r.in);
    EXPECT_EQ(got.type, r.want.type);
    EXPECT_EQ(got.title, r.want.title);
    EXPECT_EQ(got.message, r.want.message);
    EXPECT_EQ(got.confirmLabel, r.want.confirmLabel);
    EXPECT_EQ(got.cancelLabel, r.want.cancelLabel);
    EXPECT_EQ(got.cancelIsDefault, r.want.cancelIsDefault);
  }
  // The page's call reaches the shell, whose answer is the result.
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  const auto ask = [&](const std::string& request) {
    return bridge.Dispatch("kestovan://app", R"({"op":"ConfirmAction","args":[)" + request + "]}");
  };
  // Two equal labels: the shell's answer is by button, and a cancel stays a cancel.
  const std::string same = R"({"title":"T","confirmLabel":"Yes","cancelLabel":"Yes"})";
  EXPECT_EQ(ask(same), "false");
  shell_->SetConfirmAnswer(true);
  EXPECT_EQ(ask(same), "true");
  shell_->SetConfirmAnswer(false, base::NewError("shell: the window is closed"));
  EXPECT_EQ(ask(same).error().Message(), "shell: the window is closed");
  ASSERT_EQ(shell_->ConfirmDialogs().size(), 3u);
  EXPECT_EQ(shell_->ConfirmDialogs()[0].confirmLabel, "Yes");
  EXPECT_EQ(shell_->ConfirmDialogs()[0].cancelLabel, "Yes");
  // A request of the wrong form is refused before any dialog.
  EXPECT_FALSE(ask(R"({"destructive":"yes"})"));
  EXPECT_FALSE(ask(R"("Delete?")"));
  EXPECT_EQ(shell_->ConfirmDialogs().size(), 3u);
  bridge.Close();
}

}  // namespace
}  // namespace kestovan::desktop
