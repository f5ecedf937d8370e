// Opening the serve URL in the user's browser. The URL carries the serve's access token, so it
// never stands on a command line (where every local user can read it): the system's handler gets
// the path of a private page that forwards to the URL, and the page is removed again after a
// minute, or when the program ends before that.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "cli/remote_connect.h"
#include "fileutil/fd.h"
#include "proc/detached.h"

namespace kestovan::cli {

namespace {

// How long a page stays for the handler (and the browser it starts) to read it.
constexpr std::chrono::seconds kBrowserPageLife{60};

// The pages handed out, each removed when its minute is over; those left when the program ends
// are removed then (the sweeper is a function-local static, destroyed at exit).
class browserPageSweeper {
 public:
  static browserPageSweeper& instance() {
    static browserPageSweeper sweeper;
    return sweeper;
  }

  void add(std::string dir, std::string file) {
    std::lock_guard lock(mu_);
    pages_.push_back(
        {std::chrono::steady_clock::now() + kBrowserPageLife, std::move(dir), std::move(file)});
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    cv_.notify_all();
  }

  ~browserPageSweeper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    for (const page& p : pages_) remove(p);
  }

 private:
  struct page {
    std::chrono::steady_clock::time_point due;
    std::string dir;
    std::string file;
  };

  static void remove(const page& p) {
    ::unlink(p.file.c_str());
    ::rmdir(p.dir.c_str());
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pages_.empty()) {
        cv_.wait(lock, stop, [this] { return !pages_.empty(); });
        continue;
      }
      const auto due = pages_.front().due;
      // Later pages are due later: only the stop ends this wait early.
      cv_.wait_until(lock, stop, due, [] { return false; });
      if (stop.stop_requested()) break;
      while (!pages_.empty() && pages_.front().due <= std::chrono::steady_clock::now()) {
        remove(pages_.front());
        pages_.pop_front();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<page> pages_;  // in the order they are due
  std::jthread thread_;
};

// The folder for the page: the user's runtime folder, else the temporary one.
std::string browserPageBase() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const std::string dir = base::env::Get(var);
    struct stat st {};
    if (!dir.empty() && dir.front() == '/' && ::stat(dir.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      return dir;
    }
  }
  return "/tmp";
}

}  // namespace

std::string browserRedirectPage(std::string_view url) {
  const std::string u = base::EscapeHTML(url);
  return "<!DOCTYPE html>\n"
         "<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         u +
         "\">\n"
         "<title>kestovan remote serve</title></head>\n"
         "<body><p><a href=\"" +
         u + "\">Open the remote serve</a></p></body></html>\n";
}

base::Error openInBrowser(const std::string& url) {
  // A fresh folder only this user can enter (mkdtemp makes it 0700), and the page in it 0600.
  std::string dir_template = browserPageBase() + "/kestovan-open-XXXXXX";
  std::vector<char> buf(dir_template.begin(), dir_template.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::ErrnoError("open browser: mkdtemp " + dir_template);
  }
  const std::string dir(buf.data());
  const std::string file = dir + "/serve.html";
  auto drop = [&] {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  };
  fileutil::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    base::Error e = base::ErrnoError("open browser: create " + file);
    drop();
    return e;
  }
  const std::string page = browserRedirectPage(url);
  if (int e = fileutil::WriteAll(fd.get(), page); e != 0 || fd.Close() != 0) {
    base::Error err = base::ErrnoError("open browser: write " + file, e != 0 ? e : errno);
    drop();
    return err;
  }
  auto started = proc::StartDetached({.Path = "xdg-open", .Args = {file}, .Dir = ""});
  if (!started) {
    drop();
    return started.error();
  }
  browserPageSweeper::instance().add(dir, file);
  return {};
}

}  // namespace kestovan::cli
