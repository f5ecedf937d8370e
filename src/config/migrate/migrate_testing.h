// Test tree for the start-up migrations: a temporary account and user home (the program's home is
// "~/.kestovan", the legacy folders "~/.config/kestovan"), a project folder, a fake legacy
// keyring, and a child process holding a configuration file's edit lock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "config/credentials/credentials.h"
#include "config/credentials_test_fixture.h"
#include "config/editlock.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config::migratetest {

// The legacy keyring as a map from account to secret (service "kestovan" only).
class MapKeyring : public CredentialKeyring {
 public:
  explicit MapKeyring(std::map<std::string, std::string> secrets) : secrets_(std::move(secrets)) {}
  std::optional<std::string> Lookup(std::string_view service, std::string_view account) override {
    if (service != "kestovan") return std::nullopt;
    auto it = secrets_.find(std::string(account));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> secrets_;
};

// The bytes and modification time of a file ("" and 0 when it is missing).
struct FileState {
  std::string bytes;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

class MigrateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.emplace(dir_.path());
    home_ = tree_->home;
    project_ = tree_->project;
    TrackedCredentialSources().Clear();
  }
  void TearDown() override {
    keyring_.reset();
    TrackedCredentialSources().Clear();
    tree_.reset();
  }

  // Sets the environment facade to HOME plus extra.
  void SetEnv(std::map<std::string, std::string> extra) {
    extra["HOME"] = home_;
    tree_->env.reset();
    tree_->env.emplace(std::move(extra));
  }
  void UseKeyring(std::map<std::string, std::string> secrets) {
    keyring_.emplace(std::make_shared<MapKeyring>(std::move(secrets)));
  }

  std::string ProgramHome() const { return home_ + "/.kestovan"; }
  std::string UserFile() const { return ProgramHome() + "/config.toml"; }
  std::string CredFile() const { return ProgramHome() + "/.env"; }
  std::string LegacyDir() const { return home_ + "/.config/kestovan"; }
  std::string LegacyJSON() const { return ProgramHome() + "/config.json"; }
  std::string Marker() const { return ProgramHome() + "/mcp-global-migration-v1"; }

  static std::string Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static FileState State(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {Read(path), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  // A context that gives up a lock wait after a short while.
  static std::pair<base::Context, base::CancelFunc> ShortContext() {
    return base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  }

  testsupport::TempDir dir_{"kestovan-migrate-"};
  std::optional<testing::AccountTree> tree_;
  std::optional<ScopedCredentialKeyring> keyring_;
  std::string home_, project_;
};

// Another process holding the edit lock file of a configuration file (the child role
// "hold_config_edit_lock" of migrate_test.cpp) until this object goes.
class HeldEditLock {
 public:
  explicit HeldEditLock(const std::string& config_path) {
    auto resolved = resolveConfigReadPath(config_path);
    if (!resolved) return;
    auto lock_path = configFileEditLockPathResolved(*resolved);
    if (!lock_path) return;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = testsupport::SpawnChild("hold_config_edit_lock", {*lock_path},
                                   {to_child[0], from_child[1]});
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_fd_ = to_child[1];
    char c = 0;
    held_ = pid_ > 0 && ::read(from_child[0], &c, 1) == 1 && c == 'L';
    ::close(from_child[0]);
  }
  ~HeldEditLock() {
    if (release_fd_ >= 0) ::close(release_fd_);
    if (pid_ > 0) testsupport::WaitChild(pid_);
  }
  HeldEditLock(const HeldEditLock&) = delete;
  HeldEditLock& operator=(const HeldEditLock&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace kestovan::config::migratetest
