/*
 * Keeps credentials as key=value lines in one per-user file and mirrors them into the process
 * environment. Setting, storing or removing a credential takes LockUserCredentialEdits first,
 * rewrites the file from its lines, and changes the environment only after the write has
 * succeeded. A removed key leaves a marker line behind; migration from the keyring and from older
 * files reads that marker so that it does not bring the key back. At load time the file's names
 * are registered with the secrets module before the variables are set. The keyring is a
 * process-wide slot under its own mutex, which a scoped object can swap for a while.
 */
#include "config/credentials.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "config/credential_sources.h"
#include "config/dotenv.h"
#include "config/load.h"
#include "config/locations.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "secrets/env.h"

namespace kestovan::config {
namespace {

using namespace std::chrono_literals;

// Bounds only the wait for the lock on the file. The wait for the in-process EditMutex has no time
// limit.
constexpr auto kCredentialLockTimeout = 5s;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The file holds one credential per line, so a value with a CR or LF is refused or skipped by the
// callers.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

base::Error storeUnavailable() { return base::NewError("credentials store unavailable"); }

// The process-wide credential edit mutex. A flag under a condition variable rather than a
// std::mutex, because the release function may run on another thread than the one that locked.
class EditMutex {
 public:
  // Waits until the flag is clear and then claims it. It is not reentrant: a thread that locks
  // twice waits for a release it can no longer make itself.
  void Lock() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  // The flag is cleared under mu_ so that a thread about to wait cannot miss the change. The
  // notify comes after mu_ is free, so the woken thread does not block on it at once. Nothing
  // checks that the caller holds the lock, so it must be called once per Lock.
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A function-local static is built on first use, also when threads race for it, and lives until
// process exit, so release functions may keep a reference to it.
EditMutex& credentialEditMutex() {
  static EditMutex mu;
  return mu;
}

// The lines of a file's text: trailing LFs dropped, split at LF (a CR stays in its line).
StringList splitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // "A=1\n\nB=2\n\n" gives "A=1", "", "B=2": blank lines inside are kept, those at the end are
  // lost. A text of LFs only gives an empty list.
  StringList out;
  if (text.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

std::string CredentialsTargetDescription() { return UserCredentialsPath(); }

// ---------------------------------------------------------------------------------------------
// Line grammar.

std::optional<std::string> credentialLineKey(std::string_view line) {
  // "  export API_KEY = x" gives "API_KEY": outer blanks go, then the export word, then the blanks
  // before the equals sign. Comments, lines without an equals sign and invalid names give none, so
  // the editing functions copy such lines through unchanged.
  std::string_view rest = base::TrimSpace(line);
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  if (rest.empty() || rest.front() == '#') return std::nullopt;
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = trimmed(rest.substr(0, eq));
  if (!isCredentialKey(key)) return std::nullopt;
  return key;
}

// The whole rest of the line after the prefix must be a valid key. Further words after the key put
// a space into it, and the line then does not count as a marker.
std::optional<std::string> credentialClearedLineKey(std::string_view line) {
  std::string_view rest = base::TrimSpace(line);
  if (!rest.starts_with(CredentialClearedPrefix)) return std::nullopt;
  std::string key = trimmed(rest.substr(CredentialClearedPrefix.size()));
  if (!isCredentialKey(key)) return std::nullopt;
  return key;
}

// An empty value is bare too and is written as the key and an equals sign with nothing after it.
bool isBareDotEnvValue(std::string_view value) {
  return value.find_first_of(" \t\r\n#'\"\\") == std::string_view::npos;
}

std::string formatCredentialLine(std::string_view key, std::string_view value) {
  // The value abc stays bare, KEY=abc. The value a b"c has a space and a quote, so it is written
  // as KEY="a b\"c".
  if (isBareDotEnvValue(value)) return fmt::format("{}={}", key, value);
  std::string out(key);
  out += "=\"";
  for (char c : value) {
    switch (c) {
      case '\\':
      case '"':
      case '!':
      case '$':
      case '`':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Each line is parsed alone, so a malformed one drops only itself. When a key repeats, the later
// line wins: K=1 followed by K=2 gives 2.
StringMap parseCredentialLines(const StringList& lines) {
  StringMap out;
  for (const std::string& line : lines) {
    // A CR kept by splitLines also ends up here, which is why the migration strips it from its
    // lines before calling.
    if (hasLineBreak(line)) continue;
    auto values = ParseDotEnv(line);
    if (!values) continue;
    for (auto& [key, value] : *values) {
      std::string k = trimmed(key);
      if (!isCredentialKey(k) || hasLineBreak(value)) continue;
      out.insert_or_assign(std::move(k), value);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// File operations.

base::Result<StringList> readCredentialFileLines(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    // A missing file reads as no lines, so the first store can create it. Other read errors are
    // passed on; treating them as empty would make the next edit replace the file's content with
    // the new keys alone.
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return StringList{};
    return base::Fail(text.error());
  }
  return splitLines(*text);
}

// Replaces the whole file, so the caller must pass every line it wants to keep and hold the edit
// lock from the read to this write.
base::Error writeCredentialFileLines(const std::string& path, const StringList& lines) {
  if (base::TrimSpace(path).empty()) return storeUnavailable();
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  // The mode 0600 lets only the owner read and write the file.
  return fileutil::AtomicWriteFile(path, content, 0600);
}

// Rewrites known keys in place and appends new ones. With the lines "# note", "A=1", "B=2" and the
// values A=9, C=3 the file becomes "# note", "A=9", "B=2", "C=3". The caller holds the edit lock.
base::Error storeCredentialsInFile(const std::string& path, const StringMap& values) {
  if (base::TrimSpace(path).empty()) return storeUnavailable();
  auto lines = readCredentialFileLines(path);
  if (!lines) return lines.error();
  StringList out;
  out.reserve(lines->size() + values.size());
  std::set<std::string, std::less<>> written;
  for (std::string& line : *lines) {
    // Storing a key takes back its removal, so its marker goes; otherwise the key would count as
    // stored and cleared at once.
    if (auto key = credentialClearedLineKey(line); key && values.contains(*key)) continue;
    if (auto key = credentialLineKey(line)) {
      if (auto it = values.find(*key); it != values.end()) {
        out.push_back(formatCredentialLine(it->first, it->second));
        // If a key has several lines, each is rewritten with the new value, so it does not matter
        // which one a reader picks. The set keeps the key from being appended once more.
        written.insert(*key);
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  for (const auto& [key, value] : values) {
    if (!written.contains(key)) out.push_back(formatCredentialLine(key, value));
  }
  return writeCredentialFileLines(path, out);
}

// Drops every line and every old marker of the key and then appends one marker, so repeated
// removals do not pile up. The key must already be trimmed, because it is compared exactly.
base::Error removeCredentialFromFile(const std::string& path, std::string_view key) {
  auto lines = readCredentialFileLines(path);
  if (!lines) return lines.error();
  StringList out;
  out.reserve(lines->size() + 1);
  for (std::string& line : *lines) {
    // An empty optional never equals a key, so comments and foreign lines are kept.
    if (credentialLineKey(line) == key || credentialClearedLineKey(line) == key) continue;
    out.push_back(std::move(line));
  }
  out.push_back(fmt::format("{}{}", CredentialClearedPrefix, key));
  return writeCredentialFileLines(path, out);
}

// A value of blanks only counts as no value, so migration may still fill such a key.
bool envFileHasValue(const std::string& path, std::string_view key) {
  const std::string k = trimmed(key);
  if (base::TrimSpace(path).empty() || k.empty()) return false;
  std::optional<std::string> value = envFileValue(path, k);
  return value && !base::TrimSpace(*value).empty();
}

bool envFileHasClearedKey(const std::string& path, std::string_view key) {
  if (base::TrimSpace(path).empty()) return false;
  const std::string k = trimmed(key);
  auto lines = readCredentialFileLines(path);
  // An unreadable file counts as holding no marker. A missing one gives no lines and ends in false
  // as well.
  if (!lines) return false;
  for (const std::string& line : *lines) {
    if (credentialClearedLineKey(line) == k) return true;
  }
  return false;
}

void pinCredentialAssignments(const std::string& path, const StringMap& values) {
  // Registered before the values enter the environment, so no child started in between sees them.
  StringList names;
  for (const auto& [key, value] : values) names.push_back(key);
  secrets::RegisterCredentialEnvKeys(names);
  for (const auto& [key, value] : values) {
    base::env::Set(key, value);
    // The value is recorded along with its source, so that a later change of the variable can be
    // told from the stored credential.
    recordCredentialSource(key, value, CredentialSourceCredentials, path,
                           CredentialsFileSourceLabel);
  }
}

// ---------------------------------------------------------------------------------------------
// Edits.

base::Result<ReleaseFunc> LockUserCredentialEdits() {
  // Takes the in-process mutex first and the file lock second, so threads of this process queue
  // here and only one at a time waits for other processes. The caller must call the returned
  // function on every path.
  EditMutex& mu = credentialEditMutex();
  mu.Lock();
  const std::string path = UserCredentialsPath();
  if (base::TrimSpace(path).empty()) {
    // The mutex has no guard object, so each failure exit has to unlock it by hand, or later edits
    // would wait forever.
    mu.Unlock();
    return base::Fail(storeUnavailable());
  }
  auto file_lock = acquireConfigFileEditLockWithTimeout(path, kCredentialLockTimeout);
  if (!file_lock) {
    mu.Unlock();
    return base::Fail(base::Errorf("lock credential edits: {}", file_lock.error()));
  }
  // The flag is shared by all copies of the release function, so only the first call acts. A
  // second Unlock could end the hold of another thread that has locked since.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([done, release = std::move(*file_lock), &mu] {
    if (done->exchange(true)) return;
    // The file lock goes first, so the next thread let in by the mutex does not run into this
    // thread's own file lock.
    release();
    mu.Unlock();
  });
}

// Common path of the storing functions. Invalid keys and multi-line values are skipped silently
// here; SetCredential checks them beforehand in order to report them. The file's path is returned
// even if nothing had to be written.
base::Result<std::string> storeCredentialValues(const StringMap& values, bool only_missing) {
  StringMap clean;
  for (const auto& [key, value] : values) {
    std::string k = trimmed(key);
    if (!isCredentialKey(k) || hasLineBreak(value)) continue;
    clean.insert_or_assign(std::move(k), value);
  }
  // With nothing valid to store, neither lock is taken.
  if (clean.empty()) return UserCredentialsPath();

  auto release = LockUserCredentialEdits();
  if (!release) return base::Fail(release.error());
  const std::string path = UserCredentialsPath();
  // The file is looked at under the lock, so a key stored or removed by another process just
  // before is respected.
  if (only_missing) {
    std::erase_if(clean, [&](const auto& kv) {
      return envFileHasValue(path, kv.first) || envFileHasClearedKey(path, kv.first);
    });
  }
  if (!clean.empty()) {
    if (base::Error err = storeCredentialsInFile(path, clean)) {
      (*release)();
      return base::Fail(err);
    }
    // Runs after the write succeeded and before the release, so the environment does not get a
    // value the file lacks, and concurrent edits in this process reach file and environment in the
    // same order.
    pinCredentialAssignments(path, clean);
  }
  (*release)();
  return path;
}

base::Result<std::string> SetCredential(std::string_view key, std::string_view value) {
  const std::string k = trimmed(key);
  if (!isCredentialKey(k)) {
    return base::Fail(base::NewError(fmt::format("invalid credential key {}", base::Quote(k))));
  }
  if (hasLineBreak(value)) {
    return base::Fail(base::NewError(fmt::format("credential value for {} contains a newline", k)));
  }
  // Stored as given: the written form quotes and escapes whatever a reader would interpret.
  return storeCredentialValues(StringMap{{k, std::string(value)}});
}

base::Error RemoveCredential(std::string_view key) {
  const std::string k = trimmed(key);
  // An invalid name cannot have been stored, so there is nothing to remove and the call succeeds.
  if (!isCredentialKey(k)) return {};
  auto release = LockUserCredentialEdits();
  if (!release) return release.error();
  if (const std::string path = UserCredentialsPath(); !path.empty()) {
    if (base::Error err = removeCredentialFromFile(path, k)) {
      (*release)();
      return err;
    }
  }
  // Reached only when the file was rewritten; after a failed write the variable keeps its value.
  // Only this process's environment changes.
  base::env::Unset(k);
  (*release)();
  return {};
}

// Lines that do not parse are dropped without an error; if none is left, the call still succeeds
// and returns the path.
base::Result<std::string> StoreCredentialLines(const StringList& lines) {
  return storeCredentialValues(parseCredentialLines(lines));
}

// ---------------------------------------------------------------------------------------------
// Queries.

bool CredentialIsSet(std::string_view key) { return envFileHasValue(UserCredentialsPath(), key); }
bool CredentialStored(std::string_view key) { return CredentialIsSet(key); }
bool credentialCurrentStoreHasKey(std::string_view key) { return CredentialIsSet(key); }
bool credentialCurrentStoreClearedKey(std::string_view key) {
  return envFileHasClearedKey(UserCredentialsPath(), key);
}

// ---------------------------------------------------------------------------------------------
// Store mode.

std::string normalizeCredentialsStore(std::string_view mode) {
  // " Keyring " becomes "keyring"; an empty or unknown mode becomes "auto".
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "file" || m == "keyring") return m;
  return "auto";
}

namespace {

// The top-level `credentials_store` of the user configuration file, "" when it cannot be read.
std::string userFileCredentialsStore() {
  const std::string path = userConfigLoadPath();
  if (path.empty()) return "";
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return "";
  auto text = fileutil::encoding::ReadFileUTF8(*resolved);
  if (!text) return "";
  try {
    toml::table doc = toml::parse(*text);
    // A missing or non-string entry gives "", which the caller normalizes to "auto", as it does
    // for a file that does not parse.
    return doc["credentials_store"].value<std::string>().value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// A non-blank environment variable wins over the configuration file, even when its text is unknown
// and therefore means "auto".
std::string credentialsStoreMode() {
  const std::string env = base::env::Get("KESTOVAN_CREDENTIALS_STORE");
  if (!base::TrimSpace(env).empty()) return normalizeCredentialsStore(env);
  return normalizeCredentialsStore(userFileCredentialsStore());
}

// ---------------------------------------------------------------------------------------------
// Loading into the process environment.

void loadDotEnvFileAs(const std::string& dotenv_path, std::string_view kind,
                      std::string_view source_path, std::string_view label) {
  auto file = readDotEnvFile(dotenv_path);
  if (!file) return;
  // The credentials file overwrites variables that are already set; other files only fill in names
  // the environment lacks.
  const bool credentials = kind == CredentialSourceCredentials;
  if (credentials) {
    StringList names;
    for (const auto& [key, value] : file->values) {
      if (std::string k = trimmed(key); !k.empty()) names.push_back(std::move(k));
    }
    secrets::RegisterCredentialEnvKeys(names);
  }
  for (const auto& [key, value] : file->values) {
    const std::string k = trimmed(key);
    if (k.empty()) continue;
    if (!credentials && base::env::Lookup(k)) {
      // The variable keeps its value, and its source is noted as the environment unless a source
      // is already on record.
      recordExistingCredentialSource(k);
      continue;
    }
    base::env::Set(k, value);
    if (!kind.empty()) recordCredentialSource(k, value, kind, source_path, label);
  }
}

void loadCredentialsFileIntoEnv() {
  const std::string path = UserCredentialsPath();
  if (path.empty()) return;
  loadDotEnvFileAs(path, CredentialSourceCredentials, path, CredentialsFileSourceLabel);
}

// ---------------------------------------------------------------------------------------------
// Keyring.

namespace {

// No OS secret store is linked into the Linux build: nothing is ever found.
class NoKeyring : public CredentialKeyring {
 public:
  std::optional<std::string> Lookup(std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

std::mutex keyring_mu;
// Hold keyring_mu when calling this and while using the reference, because the slot can be swapped
// by another thread.
std::shared_ptr<CredentialKeyring>& keyringSlot() {
  static std::shared_ptr<CredentialKeyring> slot = HostCredentialKeyring();
  return slot;
}

}  // namespace

std::shared_ptr<CredentialKeyring> HostCredentialKeyring() {
  static const std::shared_ptr<CredentialKeyring> host = std::make_shared<NoKeyring>();
  return host;
}

// Returns a shared owner, so the lookup runs without the mutex and the keyring stays alive even if
// the slot is swapped meanwhile.
std::shared_ptr<CredentialKeyring> CurrentCredentialKeyring() {
  std::lock_guard lock(keyring_mu);
  return keyringSlot();
}

// Installs the given keyring, which may be null, and keeps the former one for the destructor.
// Nested scopes must end in reverse order, or an older keyring is put back too early.
ScopedCredentialKeyring::ScopedCredentialKeyring(std::shared_ptr<CredentialKeyring> keyring) {
  std::lock_guard lock(keyring_mu);
  saved_ = std::exchange(keyringSlot(), std::move(keyring));
}

ScopedCredentialKeyring::~ScopedCredentialKeyring() {
  std::lock_guard lock(keyring_mu);
  keyringSlot() = std::move(saved_);
}

std::optional<std::string> legacyKeyringCredentialValue(std::string_view key) {
  const std::string k = trimmed(key);
  if (k.empty()) return std::nullopt;
  std::shared_ptr<CredentialKeyring> keyring = CurrentCredentialKeyring();
  if (!keyring) return std::nullopt;
  std::optional<std::string> value = keyring->Lookup("kestovan", k);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Collects values for keys the current file neither holds nor marks as cleared, then stores them
// in one edit. The keyring is asked first and for declared names only; then come the older files
// in list order. The first source that has a key wins, while within one file the last line wins.
base::Error migrateLegacyCredentials(const StringList& declared_names) {
  auto wanted = [](const std::string& key) {
    return !credentialCurrentStoreHasKey(key) && !credentialCurrentStoreClearedKey(key);
  };
  StringMap found;
  for (const std::string& name : declared_names) {
    const std::string key = trimmed(name);
    if (!isCredentialKey(key) || found.contains(key) || !wanted(key)) continue;
    if (auto value = legacyKeyringCredentialValue(key)) found.emplace(key, std::move(*value));
  }
  for (const std::string& path : legacyCredentialsPaths()) {
    auto text = fileutil::encoding::ReadFileUTF8(path);
    if (!text) continue;
    // Older files may have been written with CR LF line ends.
    StringList lines = splitLines(*text);
    for (std::string& line : lines) {
      if (line.ends_with('\r')) line.pop_back();
    }
    for (auto& [key, value] : parseCredentialLines(lines)) {
      if (found.contains(key) || !wanted(key)) continue;
      found.emplace(key, std::move(value));
    }
  }
  if (found.empty()) return {};
  // Checked again under the lock: an edit that ran meanwhile is never overwritten.
  auto stored = storeCredentialValues(found, /*only_missing=*/true);
  if (!stored) return stored.error();
  return {};
}

base::Error migrateLegacyCredentialsIfNeededForRoot(std::string_view root) {
  return migrateLegacyCredentials(credentialEnvNamesForRoot(root));
}

}  // namespace kestovan::config
