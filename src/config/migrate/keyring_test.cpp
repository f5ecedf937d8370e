// The credentials import against a real Secret Service: a private session bus (dbus-run-session)
// with gnome-keyring-daemon serving a fresh, unlocked login keyring seeded by secret-tool.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "config/credentials/credentials.h"
#include "config/credentials/dotenv.h"
#include "config/credentials/secret_service.h"
#include "config/migrate/migrate.h"
#include "config/migrate/migrate_testing.h"

namespace {

// Runs in the session: starts the keyring daemon with the login keyring unlocked, waits until it
// owns its bus name, stores the secret and runs the import in the tree. Arguments: this test
// program, the tree's root, the account and the secret.
constexpr const char* kKeyringSessionScript = R"(
set -e
self=$1 root=$2 account=$3 secret=$4
export XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'kestovan-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill $keyring 2>/dev/null; wait $keyring 2>/dev/null || true' EXIT
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || exit 21
  sleep 0.05
done
printf '%s' "$secret" | secret-tool store --label='older credential' service kestovan account "$account" || exit 22
"$self" --kestovan-test-child=import_from_keyring "$root" "$account"
)";

}  // namespace

// dbus-run-session running the script above; args: root, account, secret.
KESTOVAN_TEST_CHILD(run_in_keyring_session) {
  if (args.size() != 3) return 2;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 3;
  self[n] = '\0';
  std::vector<std::string> argv_s = {"dbus-run-session",
                                     "--",
                                     "sh",
                                     "-c",
                                     kKeyringSessionScript,
                                     "sh",
                                     self,
                                     args[0],
                                     args[1],
                                     args[2]};
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

// The import in the tree under args[0]; prints what the keyring gives for args[1] and what the
// credentials file holds afterwards.
KESTOVAN_TEST_CHILD(import_from_keyring) {
  using namespace kestovan;
  if (args.size() != 2) return 2;
  config::testing::AccountTree tree(args[0]);
  config::LegacyMigrationOutcome out =
      config::MigrateLegacyIfNeededForRoot(base::Background(), tree.project);
  if (out.error) return 1;
  const std::string keyring = config::legacyKeyringCredentialValue(args[1]).value_or("-");
  auto file = config::readDotEnvFile(tree.home + "/.kestovan/.env");
  std::string stored = "-";
  if (file && file->values.contains(args[1])) stored = file->values.at(args[1]);
  const std::string line = "keyring=" + keyring + " stored=" + stored;
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 4;
}

namespace kestovan::config {
namespace {

class KeyringImportTest : public migratetest::MigrateTree {};

TEST_F(KeyringImportTest, SecretServiceValueReachesTheCredentialsFile) {
  const char* path = ::getenv("PATH");
  SetEnv({{"PATH", path ? path : "/usr/bin:/bin"}});
  for (const char* tool :
       {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
    if (!base::env::LookPath(tool)) GTEST_SKIP() << tool << " is not installed (no session bus)";
  }
  void* probe = ::dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) GTEST_SKIP() << kSecretLibrary << " is not installed";
  ::dlclose(probe);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild(
      "run_in_keyring_session", {dir_.path(), "ORCALUME_API_KEY", "sk-from-keyring"}, {-1, out[1]});
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  std::string output;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(out[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  EXPECT_EQ(output, "keyring=sk-from-keyring stored=sk-from-keyring");
}

}  // namespace
}  // namespace kestovan::config
