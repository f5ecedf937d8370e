// A shell without a display for the core's tests: it records every call in order ("Show",
// "SetPosition 10 20", ...), keeps the emitted events and the dialogs shown, answers
// IsMaximised from its own state and Screens from the screens a test gives it. End() ends its
// context as a closed window would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "desktop/shell.h"

namespace kestovan::desktop::testing {

class FakeShell final : public Shell {
 public:
  FakeShell() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  base::Context Context() const override { return ctx_; }
  void Show() override { record("Show"); }
  void Hide() override { record("Hide"); }
  void Minimise() override { record("Minimise"); }
  void Unminimise() override { record("Unminimise"); }
  void Maximise() override {
    record("Maximise", [this] { maximised_ = true; });
  }
  void ToggleMaximise() override {
    record("ToggleMaximise", [this] { maximised_ = !maximised_; });
  }
  bool IsMaximised() override {
    std::lock_guard lock(mu_);
    return maximised_;
  }
  void Centre() override { record("Centre"); }
  void SetPosition(int x, int y) override {
    record("SetPosition " + std::to_string(x) + " " + std::to_string(y));
  }
  base::Result<std::vector<Screen>> Screens() override {
    std::lock_guard lock(mu_);
    if (screensErr_) return base::Fail(screensErr_);
    return screens_;
  }
  base::Result<std::string> MessageDialog(const DialogOptions& options) override {
    record("MessageDialog", [&] { dialogs_.push_back(options); });
    return options.defaultButton.empty() ? std::string("OK") : options.defaultButton;
  }
  // Answers with the answer (or error) the test set; false (cancelled) when none was set.
  base::Result<bool> ConfirmDialog(const ConfirmDialogOptions& options) override {
    std::lock_guard lock(mu_);
    confirmDialogs_.push_back(options);
    calls_.push_back("ConfirmDialog");
    cv_.notify_all();
    if (confirmErr_) return base::Fail(confirmErr_);
    return confirmAnswer_;
  }
  // Answers with the folder (or error) the test set; "" (cancelled) when none was set.
  base::Result<std::string> FolderDialog(const FolderDialogOptions& options) override {
    std::lock_guard lock(mu_);
    folderDialogs_.push_back(options);
    calls_.push_back("FolderDialog");
    cv_.notify_all();
    if (folderErr_) return base::Fail(folderErr_);
    return folderAnswer_;
  }
  // Answers with the path (or error) the test set for that kind of chooser; "" when none was set.
  // A chooser whose title is held (HoldFileDialogs) is recorded, then waits until released and
  // answers with what was set by then, as a user's answer comes later.
  base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) override {
    std::unique_lock lock(mu_);
    openDialogs_.push_back(options);
    calls_.push_back("OpenFileDialog");
    cv_.notify_all();
    cv_.wait(lock, [&] { return heldTitle_.empty() || heldTitle_ != options.title; });
    if (openErr_) return base::Fail(openErr_);
    return openAnswer_;
  }
  base::Result<std::string> SaveFileDialog(const FileDialogOptions& options) override {
    std::unique_lock lock(mu_);
    saveDialogs_.push_back(options);
    calls_.push_back("SaveFileDialog");
    cv_.notify_all();
    cv_.wait(lock, [&] { return heldTitle_.empty() || heldTitle_ != options.title; });
    if (saveErr_) return base::Fail(saveErr_);
    return saveAnswer_;
  }
  // Answers with the image (or error) the test set; none when none was set.
  base::Result<std::optional<std::string>> ClipboardImage() override {
    std::lock_guard lock(mu_);
    calls_.push_back("ClipboardImage");
    cv_.notify_all();
    if (clipboardErr_) return base::Fail(clipboardErr_);
    return clipboardImage_;
  }
  void Quit() override { record("Quit"); }
  void Emit(std::string name, base::Json payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), std::move(payload));
    cv_.notify_all();
  }

  // ---- test side ----
  void End() { cancel_(); }
  void SetScreens(std::vector<Screen> screens, base::Error err = {}) {
    std::lock_guard lock(mu_);
    screens_ = std::move(screens);
    screensErr_ = std::move(err);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<DialogOptions> Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // The answer of every later FolderDialog: the folder chosen ("" cancels) or a failure.
  void SetFolderAnswer(std::string folder, base::Error err = {}) {
    std::lock_guard lock(mu_);
    folderAnswer_ = std::move(folder);
    folderErr_ = std::move(err);
  }
  // The answer of every later OpenFileDialog / SaveFileDialog: the path ("" cancels) or a failure.
  void SetOpenFileAnswer(std::string path, base::Error err = {}) {
    std::lock_guard lock(mu_);
    openAnswer_ = std::move(path);
    openErr_ = std::move(err);
  }
  void SetSaveFileAnswer(std::string path, base::Error err = {}) {
    std::lock_guard lock(mu_);
    saveAnswer_ = std::move(path);
    saveErr_ = std::move(err);
  }
  // Every later file chooser titled title waits for ReleaseFileDialogs.
  void HoldFileDialogs(std::string title) {
    std::lock_guard lock(mu_);
    heldTitle_ = std::move(title);
  }
  void ReleaseFileDialogs() {
    std::lock_guard lock(mu_);
    heldTitle_.clear();
    cv_.notify_all();
  }
  std::vector<FileDialogOptions> OpenFileDialogs() const {
    std::lock_guard lock(mu_);
    return openDialogs_;
  }
  std::vector<FileDialogOptions> SaveFileDialogs() const {
    std::lock_guard lock(mu_);
    return saveDialogs_;
  }
  // What every later ClipboardImage answers: PNG bytes, none, or a failure.
  void SetClipboardImage(std::optional<std::string> png, base::Error err = {}) {
    std::lock_guard lock(mu_);
    clipboardImage_ = std::move(png);
    clipboardErr_ = std::move(err);
  }
  // The answer of every later ConfirmDialog: confirmed or not, or a failure.
  void SetConfirmAnswer(bool confirmed, base::Error err = {}) {
    std::lock_guard lock(mu_);
    confirmAnswer_ = confirmed;
    confirmErr_ = std::move(err);
  }
  std::vector<ConfirmDialogOptions> ConfirmDialogs() const {
    std::lock_guard lock(mu_);
    return confirmDialogs_;
  }
  std::vector<FolderDialogOptions> FolderDialogs() const {
    std::lock_guard lock(mu_);
    return folderDialogs_;
  }
  std::vector<std::pair<std::string, base::Json>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (for real, bounded) until at least n events were emitted.
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Waits (for real, bounded) until the recorded calls satisfy pred.
  bool WaitForCalls(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(calls_); });
  }

 private:
  void record(std::string call, const std::function<void()>& effect = {}) {
    std::lock_guard lock(mu_);
    if (effect) effect();
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<DialogOptions> dialogs_;
  std::vector<FolderDialogOptions> folderDialogs_;
  std::vector<ConfirmDialogOptions> confirmDialogs_;
  bool confirmAnswer_ = false;
  base::Error confirmErr_;
  std::string folderAnswer_;
  base::Error folderErr_;
  std::vector<FileDialogOptions> openDialogs_, saveDialogs_;
  std::string openAnswer_, saveAnswer_;
  std::string heldTitle_;
  base::Error openErr_, saveErr_;
  std::optional<std::string> clipboardImage_;
  base::Error clipboardErr_;
  std::vector<std::pair<std::string, base::Json>> events_;
  std::vector<Screen> screens_;
  base::Error screensErr_;
  bool maximised_ = false;
};

}  // namespace kestovan::desktop::testing
