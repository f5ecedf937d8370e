/*
 * Keeps API keys and other secrets in one dotenv file and mirrors them into the process
 * environment. An edit takes the in-process token and then the file lock, scans the text into
 * items, rewrites only the affected items, reads the result back and replaces the file if nothing
 * else changed meaning. Stores then register the names with childenv before setting variables,
 * while removals unset theirs. Loading at startup goes the other way, from file to environment. A
 * one-time import gathers values from the keyring and older files without the lock, then filters
 * them again under it, so held or cleared keys win.
 */
#include "config/credentials/credentials.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "childenv/childenv.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/dotenv.h"
#include "config/credentials/secret_service.h"
#include "config/tomlfile.h"
#include "filelock/local_token.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

using namespace std::chrono_literals;

// Covers the wait for the in-process token and the file lock together: if the token takes 3
// seconds, about 2 remain for the file.
constexpr auto kCredentialLockTimeout = 5s;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

base::Error storeUnavailable() { return base::NewError("credentials store unavailable"); }

// The process-wide credential edit mutex. A token rather than a std::mutex: its holder may be
// released on another thread than the one that locked, and a waiter gives up when its context
// ends.
filelock::LocalToken& credentialEditMutex() {
  static filelock::LocalToken token;
  return token;
}

// The lines of a file's text: trailing LFs dropped, split at LF (a CR stays in its line).
StringList splitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // "A=1\r\nB=2\n\n" gives "A=1\r" and "B=2": both final LFs go before splitting, so no empty
  // lines trail. Text made only of LFs gives an empty list.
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

base::Error CheckStorableCredentialValue(std::string_view key, std::string_view value) {
  // A CR is refused as well as an LF, and both are reported as a newline. The messages name the
  // key but never include the value, which is a secret.
  if (hasLineBreak(value)) {
    return base::NewError(fmt::format("credential value for {} contains a newline", key));
  }
  if (value.find('\0') != std::string_view::npos || !base::ValidUTF8(value)) {
    return base::NewError(
        fmt::format("credential value for {} contains a NUL byte or invalid UTF-8", key));
  }
  return {};
}

namespace {

// The key of a cleared marker: a comment line "# kestovan-cleared KEY".
std::optional<std::string> clearedKeyOf(const DotEnvItem& item, std::string_view text) {
  if (item.kind != DotEnvItem::Kind::Comment) return std::nullopt;
  return credentialClearedLineKey(item.Text(text));
}

// The line ending a rewritten entry keeps: CR LF when it had one (a CR that ended the file counts
// as one), else LF.
std::string_view lineEndingOf(std::string_view item_text) {
  // An item that ends the file without any line ending gets LF, so whatever is appended later
  // starts on its own line.
  return item_text.ends_with('\r') || item_text.ends_with("\r\n") ? "\r\n" : "\n";
}

// Appends one line; a last line without a line ending (or with a lone CR) is ended first.
void appendLine(std::string& text, std::string_view line) {
  // A file holding nothing but a byte order mark has no line to end, and an LF here would leave a
  // blank first line.
  const bool bom_only = text == fileutil::encoding::kUTF8BOM;
  if (!text.empty() && !bom_only && text.back() != '\n') text += '\n';
  text += line;
  text += '\n';
}

// The text with some items replaced: replace(item) gives the new text of an item, or none to
// keep its bytes.
template <class Replace>
std::string rewriteItems(std::string_view text, const std::vector<DotEnvItem>& items,
                         Replace&& replace) {
  // Unreplaced bytes are copied in runs instead of being formatted again, which is how comments,
  // spacing and unreadable lines survive an edit. An empty replacement deletes the item, while
  // none keeps it. With "A=1\nB=2\n" and only the second item replaced, bytes 0 to 4 are copied,
  // the new text follows, and copying resumes at 8.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const DotEnvItem& item : items) {
    std::optional<std::string> with = replace(item);
    if (!with) continue;
    // Relies on items coming in ascending order without overlap. An item starting before `copied`
    // would make the unsigned length wrap around.
    out.append(text.substr(copied, item.begin - copied));
    out += *with;
    copied = item.end;
  }
  out.append(text.substr(copied));
  return out;
}

// What the readers make of credentials text: the value of every key (the last entry wins), the
// keys of the cleared markers, and the lines they skip, in order, each without its line ending.
struct CredentialReading {
  StringMap values;
  std::set<std::string, std::less<>> cleared;
  std::vector<std::string> bad_lines;
  // Kept whole for its line number and reason, which the error messages of refused edits and
  // imports quote.
  std::optional<DotEnvItem> first_bad;
};

CredentialReading readingOf(std::string_view text) {
  CredentialReading out;
  for (DotEnvItem& item : ScanDotEnv(text)) {
    if (item.kind == DotEnvItem::Kind::Entry) {
      // Overwriting gives the last entry of a repeated key, so "A=1" followed by "A=2" reads as 2.
      // A key can end up both here and in `cleared` when the file has an entry and a marker for
      // it.
      out.values.insert_or_assign(std::move(item.key), std::move(item.value));
    } else if (auto key = clearedKeyOf(item, text)) {
      out.cleared.insert(std::move(*key));
    } else if (item.kind == DotEnvItem::Kind::Bad) {
      std::string_view line = item.Text(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      out.bad_lines.emplace_back(line);
      // The item is moved only after its text has been copied into `bad_lines`, as nothing else
      // needs it by then.
      if (!out.first_bad) out.first_bad = std::move(item);
    }
  }
  return out;
}

// The bytes of the file: UTF-8, except that a file that was not text at all is written back byte
// for byte.
std::string credentialFileBytes(std::string_view text, fileutil::encoding::Kind kind) {
  namespace enc = fileutil::encoding;
  return kind == enc::Kind::UTF8Escaped ? enc::Encode(text, kind) : std::string(text);
}

// Writes the edited text after checking that the file will read as expected: every value as in
// `expected` and the same bad lines as `old`, the reading of the text before the edit. A malformed
// line that opened a quote can take in what an edit writes after it; such an edit is refused and
// the file left alone.
base::Error writeCheckedCredentialFile(const base::Context& ctx, const std::string& path,
                                       fileutil::encoding::Kind kind, std::string_view text,
                                       const CredentialReading& old, const StringMap& expected) {
  // The check reads back the encoded bytes that go to disk, not the edited text, so a change
  // caused by the encoding step is caught too.
  const std::string bytes = credentialFileBytes(text, kind);
  const CredentialReading now = readingOf(fileutil::encoding::DecodeToUTF8(bytes));
  // Bad lines are compared by text, without position or line ending. Shifting them down or ending
  // an unfinished last line therefore passes, while one that swallows a new entry or vanishes does
  // not.
  if (now.values != expected || now.bad_lines != old.bad_lines) {
    // When the file already had an unreadable line, that line is the likely cause, so the message
    // points the user to it. Otherwise only the general refusal can be given.
    if (old.first_bad) {
      return base::NewError(fmt::format(
          "credentials file {}: line {} cannot be read ({}) and the edit would change how the "
          "file reads; fix or remove that line first",
          path, old.first_bad->line, old.first_bad->error));
    }
    return base::NewError(
        fmt::format("credentials file {}: the edit would change how the file reads", path));
  }
  return fileutil::AtomicWriteFile(ctx, path, bytes, 0600);
}

}  // namespace

std::string CredentialsTargetDescription() { return paths::UserCredentialsPath(); }

// ---------------------------------------------------------------------------------------------
// Line grammar.

std::optional<std::string> credentialLineKey(std::string_view line) {
  std::string_view rest = base::TrimSpace(line);
  // Only "export" followed by a blank is dropped. For "export API_KEY = a=b" the text before the
  // first "=" is " API_KEY ", trimmed to API_KEY, and the second "=" belongs to the value.
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  if (rest.empty() || rest.front() == '#') return std::nullopt;
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = base::Trimmed(rest.substr(0, eq));
  if (!isCredentialKey(key)) return std::nullopt;
  return key;
}

std::optional<std::string> credentialClearedLineKey(std::string_view line) {
  std::string_view rest = base::TrimSpace(line);
  // The prefix ends in a blank that trimming removes from a marker without a key, so such a line
  // fails here and counts as an ordinary comment.
  if (!rest.starts_with(CredentialClearedPrefix)) return std::nullopt;
  std::string key = base::Trimmed(rest.substr(CredentialClearedPrefix.size()));
  if (!isCredentialKey(key)) return std::nullopt;
  return key;
}

bool isBareDotEnvValue(std::string_view value) {
  // An empty value has no match and is bare, so it is written as "KEY=". "$", "!" and the
  // backquote are not in this set and do not force quotes by themselves.
  return value.find_first_of(" \t\r\n#'\"\\") == std::string_view::npos;
}

std::string formatCredentialLine(std::string_view key, std::string_view value) {
  // Escaping applies only once quotes are needed: the value p$q is written as it is, while "a $b"
  // with its blank becomes "a \$b" inside double quotes. This must stay in step with the dotenv
  // reader, because every edit is read back and compared with the values asked for.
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

StringMap parseCredentialLines(const StringList& lines) {
  StringMap out;
  for (const std::string& line : lines) {
    // Each element must be a single line. With a line break inside, the reader could find several
    // assignments in it.
    if (hasLineBreak(line)) continue;
    auto values = ParseDotEnv(line);
    if (!values) continue;
    for (auto& [key, value] : *values) {
      std::string k = base::Trimmed(key);
      // The value is checked after parsing because a quoted "\n" escape turns into a real line
      // break, which the file text alone would not show.
      if (!isCredentialKey(k) || CheckStorableCredentialValue(k, value)) continue;
      out.insert_or_assign(std::move(k), value);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// File operations.

base::Result<CredentialFileText> readCredentialFileText(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) {
    // Only a missing file counts as empty. Any other read error is passed on, or an edit would
    // take an unreadable file for an empty one and replace its contents.
    if (base::ErrnoOf(data.error()) == ENOENT) return CredentialFileText{};
    return base::Fail(data.error());
  }
  auto [kind, bytes] = fileutil::encoding::Detect(*data);
  return CredentialFileText{fileutil::encoding::Decode(bytes, kind), kind};
}

// Storing B=3 and C=4 into "A=1\nB=2\n" rewrites B where it stands and appends C, giving
// "A=1\nB=3\nC=4\n". The caller must hold the edit lock, since the file is read, changed and
// replaced in separate steps. Keys and values are taken as already checked.
base::Error storeCredentialsInFile(const base::Context& ctx, const std::string& path,
                                   const StringMap& values) {
  if (base::TrimSpace(path).empty()) return storeUnavailable();
  auto file = readCredentialFileText(path);
  if (!file) return file.error();
  std::set<std::string, std::less<>> written;
  std::string text =
      rewriteItems(file->text, ScanDotEnv(file->text),
                   [&](const DotEnvItem& item) -> std::optional<std::string> {
                     // A stored key must lose its marker, or the file would hold a value and still
                     // call the key cleared.
                     if (auto key = clearedKeyOf(item, file->text); key && values.contains(*key))
                       return "";
                     if (item.kind != DotEnvItem::Kind::Entry) return std::nullopt;
                     auto it = values.find(item.key);
                     if (it == values.end()) return std::nullopt;
                     // Repeated entries of a key are all rewritten with the new value, and the set
                     // keeps the loop below from appending the key once more.
                     written.insert(it->first);
                     return formatCredentialLine(it->first, it->second) +
                            std::string(lineEndingOf(item.Text(file->text)));
                   });
  for (const auto& [key, value] : values) {
    if (!written.contains(key)) appendLine(text, formatCredentialLine(key, value));
  }
  const CredentialReading old = readingOf(file->text);
  // The expected reading starts from the old values, so a change to any key outside the edit makes
  // the check fail.
  StringMap expected = old.values;
  for (const auto& [key, value] : values) expected.insert_or_assign(key, value);
  return writeCheckedCredentialFile(ctx, path, file->kind, text, old, expected);
}

base::Error removeCredentialFromFile(const base::Context& ctx, const std::string& path,
                                     std::string_view key) {
  if (base::TrimSpace(path).empty()) return storeUnavailable();
  auto file = readCredentialFileText(path);
  if (!file) return file.error();
  std::string text = rewriteItems(file->text, ScanDotEnv(file->text),
                                  [&](const DotEnvItem& item) -> std::optional<std::string> {
                                    const bool entry =
                                        item.kind == DotEnvItem::Kind::Entry && item.key == key;
                                    // An item that is no marker yields none, which never equals
                                    // the key, so ordinary comments and other entries are kept.
                                    if (entry || clearedKeyOf(item, file->text) == key) return "";
                                    return std::nullopt;
                                  });
  // The marker is written even if the key had no entry, so removing a key from a missing file
  // creates one that holds just the marker. Dropping older markers first keeps repeated removals
  // from piling them up.
  appendLine(text, fmt::format("{}{}", CredentialClearedPrefix, key));
  const CredentialReading old = readingOf(file->text);
  StringMap expected = old.values;
  expected.erase(std::string(key));
  return writeCheckedCredentialFile(ctx, path, file->kind, text, old, expected);
}

bool envFileHasValue(const std::string& path, std::string_view key) {
  const std::string k = base::Trimmed(key);
  if (base::TrimSpace(path).empty() || k.empty()) return false;
  std::optional<std::string> value = envFileValue(path, k);
  // A key present with a blank value counts as not set, so an import may still fill it.
  return value && !base::TrimSpace(*value).empty();
}

bool envFileHasClearedKey(const std::string& path, std::string_view key) {
  if (base::TrimSpace(path).empty()) return false;
  const std::string k = base::Trimmed(key);
  auto file = readCredentialFileText(path);
  // A read failure gives false, the same answer as a file without the marker.
  return file && readingOf(file->text).cleared.contains(k);
}

void pinCredentialAssignments(const std::string& path, const StringMap& values) {
  // Registered before the values enter the environment, so no child started in between sees them.
  StringList names;
  // Both callers get here only after the file was written, so a failed write leaves the
  // environment as it was.
  for (const auto& [key, value] : values) names.push_back(key);
  childenv::RegisterCredentialEnvKeys(names);
  for (const auto& [key, value] : values) {
    base::env::Set(key, value);
    recordCredentialSource(key, value, CredentialSourceCredentials, path,
                           CredentialsFileSourceLabel);
  }
}

// ---------------------------------------------------------------------------------------------
// Edits.

base::Result<base::Releaser> LockUserCredentialEdits(const base::Context& ctx) {
  // One deadline for the mutex and the lock file.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kCredentialLockTimeout);
  // Stops the deadline on every way out, including success, so no timer outlives this call.
  base::Releaser stop_timer([cancel = cancel] { cancel(); });
  if (base::Error err = credentialEditMutex().Take(lock_ctx)) {
    return base::Fail(base::Errorf("lock credential edits: {}", err));
  }
  // From here on, each early return gives the token back through this guard. On success it moves
  // into the returned releaser.
  base::Releaser mutex([] { credentialEditMutex().Give(); });
  const std::string path = paths::UserCredentialsPath();
  if (base::TrimSpace(path).empty()) return base::Fail(storeUnavailable());
  auto file = acquireConfigFileEditLockWithTimeout(lock_ctx, path, kCredentialLockTimeout);
  if (!file) return base::Fail(base::Errorf("lock credential edits: {}", file.error()));
  // The file lock goes first. If the token went first, the next thread in this process could take
  // it and then wait for a file lock still held here.
  return base::InOrder(std::move(*file), std::move(mutex));
}

namespace {

// Under the edit lock: the values an import may add, those the file neither holds with a
// non-blank value nor marks as cleared. A file with a line that cannot be read is refused: what
// that line would hold is unknown, and an import must never write over a current key.
base::Result<StringMap> missingCredentialValues(const std::string& path, StringMap values) {
  auto file = readCredentialFileText(path);
  if (!file) return base::Fail(file.error());
  const CredentialReading reading = readingOf(file->text);
  if (reading.first_bad) {
    return base::Fail(base::NewError(
        fmt::format("credentials file {}: line {} cannot be read ({}); older credentials are not "
                    "imported until it is fixed",
                    path, reading.first_bad->line, reading.first_bad->error)));
  }
  // An entry "A=" may be filled by an import, but not if A also has a marker: a removal outranks a
  // blank value.
  std::erase_if(values, [&](const auto& kv) {
    auto it = reading.values.find(kv.first);
    const bool held = it != reading.values.end() && !base::TrimSpace(it->second).empty();
    return held || reading.cleared.contains(kv.first);
  });
  return values;
}

}  // namespace

base::Result<std::string> storeCredentialValues(const base::Context& ctx, const StringMap& values,
                                                bool only_missing) {
  StringMap clean;
  for (const auto& [key, value] : values) {
    std::string k = base::Trimmed(key);
    // Values that cannot be stored are skipped without an error. A caller that must report them
    // has to check beforehand, as SetCredential does.
    if (!isCredentialKey(k) || CheckStorableCredentialValue(k, value)) continue;
    clean.insert_or_assign(std::move(k), value);
  }
  // Returns before locking, so a call with nothing to store neither waits nor fails on a busy
  // lock.
  if (clean.empty()) return paths::UserCredentialsPath();

  auto lock = LockUserCredentialEdits(ctx);
  if (!lock) return base::Fail(lock.error());
  const std::string path = paths::UserCredentialsPath();
  base::Error err;
  if (only_missing) {
    // The file is read again under the lock, because what the caller saw earlier may be out of
    // date.
    if (auto missing = missingCredentialValues(path, std::move(clean))) {
      clean = std::move(*missing);
    } else {
      // Emptying the set skips the write below, which would otherwise replace this error with its
      // own result.
      clean.clear();
      err = missing.error();
    }
  }
  if (!clean.empty()) {
    err = storeCredentialsInFile(ctx, path, clean);
    // Done before the lock is released, so two concurrent stores of one key update the file and
    // the environment in the same order and end with the same value.
    if (!err) pinCredentialAssignments(path, clean);
  }
  lock->Release();
  if (err) return base::Fail(err);
  return path;
}

namespace {

base::Error checkSettableCredential(std::string_view k, std::string_view value) {
  if (!isCredentialKey(k))
    return base::NewError(fmt::format("invalid credential key {}", base::Quote(k)));
  return CheckStorableCredentialValue(k, value);
}

}  // namespace

base::Result<std::string> SetCredential(const base::Context& ctx, std::string_view key,
                                        std::string_view value) {
  const std::string k = base::Trimmed(key);
  // Without this check a bad key or value would be skipped further down and the call would report
  // success.
  if (base::Error err = checkSettableCredential(k, value)) return base::Fail(err);
  // Stored as given: the written form quotes and escapes whatever a reader would interpret.
  return storeCredentialValues(ctx, StringMap{{k, std::string(value)}});
}

base::Error RemoveCredential(const base::Context& ctx, std::string_view key) {
  if (!isCredentialKey(key)) return {};
  auto lock = LockUserCredentialEdits(ctx);
  if (!lock) return lock.error();
  // The lock is held by the local variable and freed when this function returns, after the
  // variable has been unset.
  return removeCredentialHoldingLock(ctx, key);
}

base::Error setCredentialHoldingLock(const base::Context& ctx, std::string_view key,
                                     std::string_view value) {
  const std::string k = base::Trimmed(key);
  if (base::Error err = checkSettableCredential(k, value)) return err;
  const std::string path = paths::UserCredentialsPath();
  StringMap values{{k, std::string(value)}};
  // The file comes first: if it cannot be written, the environment keeps its former value.
  if (base::Error err = storeCredentialsInFile(ctx, path, values)) return err;
  pinCredentialAssignments(path, values);
  return {};
}

base::Error removeCredentialHoldingLock(const base::Context& ctx, std::string_view key) {
  const std::string k = base::Trimmed(key);
  if (!isCredentialKey(k)) return {};
  // Without a credentials path there is no file to edit, but the variable is still unset. If the
  // file edit fails, the variable stays.
  if (const std::string path = paths::UserCredentialsPath(); !path.empty()) {
    if (base::Error err = removeCredentialFromFile(ctx, path, k)) return err;
  }
  base::env::Unset(k);
  return {};
}

base::Result<std::string> StoreCredentialLines(const base::Context& ctx, const StringList& lines) {
  // Existing entries are overwritten, as `only_missing` keeps its default of false.
  return storeCredentialValues(ctx, parseCredentialLines(lines));
}

// ---------------------------------------------------------------------------------------------
// Queries.

std::string CredentialStoreRevision() {
  const std::string path = paths::UserCredentialsPath();
  if (path.empty()) return "unavailable";
  auto bytes = fileutil::ReadRegularFile(path);
  if (!bytes) return base::ErrnoOf(bytes.error()) == ENOENT ? "missing" : "unreadable";
  // Hashes the raw bytes, so changing a comment or a line ending gives a new revision even though
  // every value stays the same.
  return "sha256:" + base::Sha256Hex(*bytes);
}

bool CredentialIsSet(std::string_view key) {
  return envFileHasValue(paths::UserCredentialsPath(), key);
}
bool CredentialStored(std::string_view key) { return CredentialIsSet(key); }
bool credentialCurrentStoreHasKey(std::string_view key) { return CredentialIsSet(key); }
bool credentialCurrentStoreClearedKey(std::string_view key) {
  return envFileHasClearedKey(paths::UserCredentialsPath(), key);
}

// ---------------------------------------------------------------------------------------------
// Store mode.

std::string normalizeCredentialsStore(std::string_view mode) {
  // " File " gives "file", while an empty or unknown mode such as "vault" gives "auto".
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "file" || m == "keyring") return m;
  return "auto";
}

namespace {

// The top-level `credentials_store` of the user configuration file, "" when it cannot be read.
std::string userFileCredentialsStore() {
  // Every failure on the way, from a missing path to a TOML error, ends in an empty string, which
  // the caller normalises to "auto". A broken configuration file thus raises no error here.
  const std::string path = paths::userConfigLoadPath();
  if (path.empty()) return "";
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return "";
  auto text = ReadConfigFileUTF8(*resolved);
  if (!text) return "";
  auto doc = ParseTOML(*text);
  if (!doc) return "";
  return doc->TopLevelString("credentials_store").value_or("");
}

// KESTOVAN_CREDENTIALS_STORE when not blank.
std::optional<std::string> credentialsStoreFromEnv() {
  const std::string env = base::env::Get("KESTOVAN_CREDENTIALS_STORE");
  // A blank variable defers to the configuration file. An unknown word does not: it normalises to
  // "auto" and still overrides what the file says.
  if (base::TrimSpace(env).empty()) return std::nullopt;
  return normalizeCredentialsStore(env);
}

}  // namespace

std::string credentialsStoreMode() {
  if (auto env = credentialsStoreFromEnv()) return *env;
  return normalizeCredentialsStore(userFileCredentialsStore());
}

std::string credentialsStoreModeFor(std::string_view user_file_value) {
  if (auto env = credentialsStoreFromEnv()) return *env;
  return normalizeCredentialsStore(user_file_value);
}

// ---------------------------------------------------------------------------------------------
// Loading into the process environment.

StringList loadDotEnvFileAs(const std::string& dotenv_path, std::string_view kind,
                            std::string_view source_path, std::string_view label,
                            DotEnvFiles* files) {
  const bool credentials = kind == CredentialSourceCredentials;
  auto file = readDotEnvFileThrough(files, dotenv_path, credentials);
  if (!file) return {};
  StringList warnings;
  for (const DotEnvBadLine& bad : file->bad_lines) {
    warnings.push_back(fmt::format("credentials file {} line {}: {}; the line is ignored",
                                   dotenv_path, bad.line, bad.error));
  }
  // A separate pass over all keys, because registering each one alongside its value would let a
  // child started midway inherit names not yet registered.
  if (credentials) {
    StringList names;
    for (const auto& [key, value] : file->values) {
      if (std::string k = base::Trimmed(key); !k.empty()) names.push_back(std::move(k));
    }
    childenv::RegisterCredentialEnvKeys(names);
  }
  for (const auto& [key, value] : file->values) {
    const std::string k = base::Trimmed(key);
    if (k.empty()) continue;
    // For other kinds the environment wins: the file's value is dropped and only the origin of the
    // existing one is recorded.
    if (!credentials && base::env::Lookup(k)) {
      recordExistingCredentialSource(k);
      continue;
    }
    base::env::Set(k, value);
    // With an empty kind the variable is set but no source is recorded for it.
    if (!kind.empty()) recordCredentialSource(k, value, kind, source_path, label);
  }
  return warnings;
}

StringList loadCredentialsFileIntoEnv(DotEnvFiles* files) {
  const std::string path = paths::UserCredentialsPath();
  if (path.empty()) return {};
  return loadDotEnvFileAs(path, CredentialSourceCredentials, path, CredentialsFileSourceLabel,
                          files);
}

// ---------------------------------------------------------------------------------------------
// Keyring.

namespace {

// Guards the slot below. Whoever calls keyringSlot must hold it, since the function hands out a
// reference and does no locking.
std::mutex keyring_mu;
std::shared_ptr<CredentialKeyring>& keyringSlot() {
  static std::shared_ptr<CredentialKeyring> slot = HostCredentialKeyring();
  return slot;
}

}  // namespace

std::shared_ptr<CredentialKeyring> HostCredentialKeyring() {
  static const std::shared_ptr<CredentialKeyring> host = std::make_shared<SecretServiceKeyring>();
  return host;
}

std::shared_ptr<CredentialKeyring> CurrentCredentialKeyring() {
  std::lock_guard lock(keyring_mu);
  // Returns a shared copy, so the keyring stays alive for the caller even if the slot is changed
  // right afterwards.
  return keyringSlot();
}

ScopedCredentialKeyring::ScopedCredentialKeyring(std::shared_ptr<CredentialKeyring> keyring) {
  std::lock_guard lock(keyring_mu);
  // Nested scopes must end in reverse order, as each puts back what it found. A null keyring is
  // allowed and makes lookups find nothing.
  saved_ = std::exchange(keyringSlot(), std::move(keyring));
}

ScopedCredentialKeyring::~ScopedCredentialKeyring() {
  std::lock_guard lock(keyring_mu);
  keyringSlot() = std::move(saved_);
}

std::optional<std::string> legacyKeyringCredentialValue(std::string_view key) {
  const std::string k = base::Trimmed(key);
  if (k.empty()) return std::nullopt;
  std::shared_ptr<CredentialKeyring> keyring = CurrentCredentialKeyring();
  if (!keyring) return std::nullopt;
  // The lookup runs after the slot's mutex has been released, so a slow keyring does not hold up
  // other users of the slot.
  std::optional<std::string> value = keyring->Lookup("kestovan", k);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

base::Error migrateLegacyCredentials(const base::Context& ctx, const StringList& declared_names) {
  // Only a first filter, made without the edit lock. It spares lookups for keys that are already
  // settled.
  auto wanted = [](const std::string& key) {
    return !credentialCurrentStoreHasKey(key) && !credentialCurrentStoreClearedKey(key);
  };
  // The first source to supply a key wins: the keyring before the files, and an earlier file
  // before a later one. Within one file the last line wins.
  StringMap found;
  for (const std::string& name : declared_names) {
    const std::string key = base::Trimmed(name);
    // The keyring is asked last, so names that are invalid, repeated, held or cleared cause no
    // lookup.
    if (!isCredentialKey(key) || found.contains(key) || !wanted(key)) continue;
    if (auto value = legacyKeyringCredentialValue(key)) found.emplace(key, std::move(*value));
  }
  for (const std::string& path : legacyCredentialsPaths()) {
    auto text = fileutil::encoding::ReadFileUTF8(path);
    // An older file that is missing or cannot be read is passed over, and the import goes on with
    // the rest.
    if (!text) continue;
    // Older files may have been written with CR LF line ends.
    StringList lines = splitLines(*text);
    for (std::string& line : lines) {
      // parseCredentialLines skips any line with a CR in it, so without this step every entry of a
      // CR LF file would be lost.
      if (line.ends_with('\r')) line.pop_back();
    }
    for (auto& [key, value] : parseCredentialLines(lines)) {
      if (found.contains(key) || !wanted(key)) continue;
      found.emplace(key, std::move(value));
    }
  }
  // Returning here keeps a run with nothing to import from taking the edit lock.
  if (found.empty()) return {};
  // Checked again under the lock: an edit that ran meanwhile is never overwritten.
  auto stored = storeCredentialValues(ctx, found, /*only_missing=*/true);
  if (!stored) return stored.error();
  return {};
}

}  // namespace kestovan::config
