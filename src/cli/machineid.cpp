#include "cli/machineid.h"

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

constexpr std::string_view kMachineSessionLabel = "kestovan machine session id v1";

base::Result<std::string> machineReadKey(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) return tl::unexpected(data.error());
  if (data->size() != kMachineKeySize) {
    return tl::unexpected(base::Errorf("machine identity key {}: expected {} bytes, found {}", path,
                                       kMachineKeySize, data->size()));
  }
  return *data;
}

}  // namespace

base::Result<std::string> loadMachineIdentityKeyIn(const std::string& dir) {
  if (dir.empty()) return tl::unexpected(base::NewError("machine identity key: no support folder"));
  if (auto err = fileutil::MkdirAll(dir, 0700)) return tl::unexpected(err);
  const std::string path = (std::filesystem::path(dir) / "machine-id.key").string();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto lock = filelock::Acquire(ctx, path + ".lock");
  if (!lock) return tl::unexpected(lock.error());
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return machineReadKey(path);
  auto random = base::RandomBytes(kMachineKeySize);
  if (!random) return tl::unexpected(base::NewError("machine identity key: no random bytes"));
  const std::string& key = *random;
  if (auto err = fileutil::AtomicCreateFile(path, key, 0600)) return tl::unexpected(err);
  return key;
}

base::Result<std::string> loadMachineIdentityKey() {
  return loadMachineIdentityKeyIn(paths::userSupportDir());
}

std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key) {
  std::string_view id = base::TrimSpace(session_id);
  if (id.empty() || key.size() != kMachineKeySize) return "";
  std::string message(kMachineSessionLabel);
  message.push_back('\0');
  message.append(id);
  const std::string mac = base::HmacSha256(key, message);
  if (mac.empty()) return "";
  return "session_" + base::HexEncode(std::string_view(mac).substr(0, 16));
}

}  // namespace kestovan::cli
