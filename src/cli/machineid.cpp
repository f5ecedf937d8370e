/*
 * Derives stable session ids from a random key kept in the user's state folder. The key is read
 * from its file, or created under a file lock when the file is absent, and then combined with a
 * branch id through HMAC-SHA256. The same key and branch id give the same session id, so replacing
 * the key file changes the ids.
 */
#include "cli/machineid.h"

#include <cerrno>
#include <filesystem>

#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/random.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// Mixed into every machine session id: 27 printable characters and a NUL, 28 bytes. It must
// never change, because a different label changes every machine session id already handed out.
constexpr char kMachineSessionLabelText[] = "kestovan machine session v1";
// The explicit size takes in the closing NUL; built from the pointer alone, the view would end at
// 27 bytes and give different ids.
constexpr std::string_view kMachineSessionLabel(kMachineSessionLabelText,
                                                sizeof kMachineSessionLabelText);
static_assert(kMachineSessionLabel.size() == 28 && kMachineSessionLabel.back() == '\0');

constexpr auto kMachineKeyLockWait = std::chrono::seconds(5);

// Only an absent file may lead to a new key. Any other read error is returned, since replacing an
// existing key would change the ids.
bool missing(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

}  // namespace

base::Result<std::string> readMachineIdentityKey(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (data->size() != kMachineKeySize) {
    return base::Fail(base::Errorf("machine identity: invalid key length {}", data->size()));
  }
  return std::move(*data);
}

base::Result<std::string> loadMachineIdentityKeyIn(const std::string& dir, base::Clock& clock) {
  const std::string folder = base::Trimmed(dir);
  if (folder.empty()) {
    return base::Fail(base::NewError("machine identity: Kestovan state directory is unavailable"));
  }
  const std::string path = (std::filesystem::path(folder) / "machine-id.key").string();
  // The usual case, a key already on disk, is served without taking the lock.
  auto key = readMachineIdentityKey(path);
  if (key || !missing(key.error())) return key;

  if (base::Error err = fileutil::MkdirAll(folder, 0700)) {
    return base::Fail(base::Errorf("machine identity: create state directory: {}", err));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kMachineKeyLockWait, clock);
  auto lock = filelock::Acquire(ctx, path + ".lock", clock);
  // The context bounds just the wait for the lock, which stays in scope until the function
  // returns.
  cancel();
  if (!lock) return base::Fail(base::Errorf("machine identity: initialize key: {}", lock.error()));
  // Another process may have created it while this one waited.
  key = readMachineIdentityKey(path);
  if (key || !missing(key.error())) return key;
  auto random = base::RandomBytes(kMachineKeySize);
  if (!random)
    return base::Fail(base::Errorf("machine identity: generate key: {}", random.error()));
  if (base::Error err = fileutil::AtomicCreateFile(path, *random, 0600)) {
    return base::Fail(base::Errorf("machine identity: persist key: {}", err));
  }
  // Reached after the key was stored, so no id is built on a key that a later call could not read
  // back.
  return std::move(*random);
}

base::Result<std::string> loadMachineIdentityKey() {
  return loadMachineIdentityKeyIn(paths::userSupportDir());
}

std::string machineSessionIDWithKey(std::string_view branch_id, std::string_view key) {
  const std::string_view id = base::TrimSpace(branch_id);
  if (id.empty() || key.size() != kMachineKeySize) return "";
  std::string message(kMachineSessionLabel);
  message.append(id);
  const std::string mac = base::HmacSha256(key, message);
  if (mac.empty()) return "";
  // Half of the 32-byte MAC becomes 32 hex digits, so an id is 40 characters long with its prefix.
  return "session_" + base::HexEncode(std::string_view(mac).substr(0, 16));
}

}  // namespace kestovan::cli
