// The credentials file: ".env" in the program's home folder, holding API keys and the other
// secrets the configuration names by variable. The configuration files hold only the names.
//
// Edits run under one process-wide credential edit mutex and the cross-process edit lock of the
// file; the file is replaced atomically with mode 0600. An edit works on the entries as the
// dotenv reader finds them (a quoted value may span lines) and replaces or removes exactly their
// bytes: comments, blank lines, line endings and lines the reader cannot read stay as they are.
// Removing a key leaves a "# kestovan-cleared KEY" marker so one-time imports from older stores
// (the OS keyring, older credential files) do not bring it back. Every store also updates the
// process environment and registers the names for removal from child environments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/credentials/dotenv.h"
#include "config/editlock.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::config {

// The marker prefix of a removed key.
inline constexpr std::string_view CredentialClearedPrefix = "# kestovan-cleared ";

// The credentials file path for messages (UserCredentialsPath).
std::string CredentialsTargetDescription();

// ---------------------------------------------------------------------------------------------
// Line grammar.

// The key of an assignment line: trimmed, an optional "export " dropped, not empty and not a
// comment, cut at the first "=", the trimmed key valid. None otherwise.
std::optional<std::string> credentialLineKey(std::string_view line);
// The key of a cleared marker ("# kestovan-cleared KEY" with a valid key), else none.
std::optional<std::string> credentialClearedLineKey(std::string_view line);
// Whether a value may be written unquoted: empty, or free of blank, tab, CR, LF, "#", "'", '"'
// and backslash.
bool isBareDotEnvValue(std::string_view value);
// KEY=VALUE, or KEY="escaped" (\ " ! $ ` escaped with a backslash, LF as \n, CR as \r). The
// dotenv reader gives the value back unchanged.
std::string formatCredentialLine(std::string_view key, std::string_view value);
// The values of KEY=VALUE lines as the dotenv reader reads each line alone: lines with CR or LF,
// lines the reader rejects, invalid keys and values that cannot be stored (CR, LF, NUL, invalid
// UTF-8) are skipped; later lines win.
StringMap parseCredentialLines(const StringList& lines);

// ---------------------------------------------------------------------------------------------
// Edits.

// Takes the credential edit mutex, then the file's cross-process edit lock, both within ctx and 5
// seconds in total. Fails with "credentials store unavailable" without a credentials path and
// "lock credential edits: %w" when the mutex or the lock is not obtained; nothing is held then.
// The holder frees the lock and then the mutex when released or destroyed.
base::Result<base::Releaser> LockUserCredentialEdits(const base::Context& ctx);

// Whether a value can be stored and read back as it is: one line of text (no CR, LF or NUL, valid
// UTF-8), as the file and the process environment can hold it. Errors: "credential value for
// <key> contains a newline", "... contains a NUL byte or invalid UTF-8".
base::Error CheckStorableCredentialValue(std::string_view key, std::string_view value);

// Stores one credential, value verbatim (not trimmed, never reinterpreted): the key must be
// valid ("invalid credential key %q") and the value free of CR and LF ("credential value for %s
// contains a newline"), of NUL bytes and valid UTF-8 ("credential value for %s contains a NUL
// byte or invalid UTF-8"). Returns the credentials path.
base::Result<std::string> SetCredential(const base::Context& ctx, std::string_view key,
                                        std::string_view value);

// Removes a credential from the file (leaving one cleared marker at the end) and from the process
// environment. A blank or invalid key is a no-op.
base::Error RemoveCredential(const base::Context& ctx, std::string_view key);

// SetCredential and RemoveCredential for a caller that holds LockUserCredentialEdits (several
// edits under one hold of the lock). Same checks and messages; nothing is locked here.
base::Error setCredentialHoldingLock(const base::Context& ctx, std::string_view key,
                                     std::string_view value);
base::Error removeCredentialHoldingLock(const base::Context& ctx, std::string_view key);

// Stores the credentials given as KEY=VALUE lines (parseCredentialLines). Nothing to store is a
// success without touching the file. Returns the credentials path, "" on failure.
base::Result<std::string> StoreCredentialLines(const base::Context& ctx, const StringList& lines);

// Stores values as given (keys trimmed; invalid keys and values that cannot be stored skipped)
// under the edit lock, then puts them into the process environment. With only_missing, keys the
// file holds with a non-blank value or marks as cleared when the lock is held are left out
// (imports that must not overwrite a concurrent edit), and a file with a line the reader cannot
// read is refused with an error naming the line. Returns the credentials path; nothing to store
// touches nothing.
base::Result<std::string> storeCredentialValues(const base::Context& ctx, const StringMap& values,
                                                bool only_missing = false);

// The credentials file's text as edits see it: decoded from any text encoding (a missing file is
// empty), and the encoding it was read in.
struct CredentialFileText {
  std::string text;
  fileutil::encoding::Kind kind = fileutil::encoding::Kind::UTF8;
};
base::Result<CredentialFileText> readCredentialFileText(const std::string& path);

// The inner edits (a blank path fails "credentials store unavailable"). Each rewrites the text
// item by item and replaces the file atomically with mode 0600, as UTF-8 (bytes that were not
// text at all are written back as they were). A new line goes after everything else; a last line
// without a line ending, or ending in a lone CR, is ended first. Before writing, the new text is
// read back: when any value other than the edited keys' would change, or a line the reader cannot
// read would be read differently (a malformed line that opened a quote can take in what an edit
// writes after it), the edit fails and the file is left alone.
//
// Drops cleared markers of the stored keys, replaces every entry of a stored key in place (its
// line ending kept; a lone CR that ended the file becomes CR LF), appends the other keys sorted.
base::Error storeCredentialsInFile(const base::Context& ctx, const std::string& path,
                                   const StringMap& values);
// Drops the key's entries and markers and appends one marker.
base::Error removeCredentialFromFile(const base::Context& ctx, const std::string& path,
                                     std::string_view key);
bool envFileHasValue(const std::string& path, std::string_view key);
bool envFileHasClearedKey(const std::string& path, std::string_view key);
// Registers the keys for removal from child environments, sets them in the process environment
// and records the credentials file as their source.
void pinCredentialAssignments(const std::string& path, const StringMap& values);

// ---------------------------------------------------------------------------------------------
// Queries.

// A text that changes whenever the credentials file does: "sha256:" and the lower-case hex
// SHA-256 of its bytes; "missing" when it does not exist, "unreadable" when it cannot be read
// for another reason, "unavailable" without a home folder.
std::string CredentialStoreRevision();
// Whether the credentials file holds a non-blank value for the trimmed key.
bool CredentialIsSet(std::string_view key);
bool CredentialStored(std::string_view key);
bool credentialCurrentStoreHasKey(std::string_view key);
// Whether the credentials file holds a cleared marker for the key (an unreadable file: no).
bool credentialCurrentStoreClearedKey(std::string_view key);

// ---------------------------------------------------------------------------------------------
// Store mode ("file", "keyring", "auto"). Whatever the mode, credentials live in the file.

std::string normalizeCredentialsStore(std::string_view mode);
// KESTOVAN_CREDENTIALS_STORE when not blank, else `credentials_store` of the user configuration
// file the loader reads; normalised.
std::string credentialsStoreMode();
// The same with the user file's `credentials_store` already read ("" when it has none or could
// not be read).
std::string credentialsStoreModeFor(std::string_view user_file_value);

// ---------------------------------------------------------------------------------------------
// Loading into the process environment.

// Loads a dotenv file into the process environment. Kind "credentials" replaces variables the
// environment already holds and registers every key of the file for removal from child
// environments before any value is set; other kinds only fill missing variables (an existing one
// is recorded with recordExistingCredentialSource). Values set under a non-empty kind are recorded
// as tracked sources. An unreadable file loads nothing; so does a malformed one, except for kind
// "credentials", whose bad lines are skipped. Returns one load warning for each skipped line
// ("credentials file PATH line N: WHY; the line is ignored").
StringList loadDotEnvFileAs(const std::string& dotenv_path, std::string_view kind,
                            std::string_view source_path, std::string_view label,
                            DotEnvFiles* files = nullptr);
// loadDotEnvFileAs of the credentials file as "credentials" with CredentialsFileSourceLabel; no
// effect when its path is unknown. The configuration load adds the warnings to its own.
StringList loadCredentialsFileIntoEnv(DotEnvFiles* files = nullptr);

// ---------------------------------------------------------------------------------------------
// Legacy OS keyring and the one-time import.

// The operating system's secret store, as far as the one-time import reads it.
class CredentialKeyring {
 public:
  virtual ~CredentialKeyring() = default;
  // The secret stored under service and account; none when absent or the store is unreachable.
  virtual std::optional<std::string> Lookup(std::string_view service, std::string_view account) = 0;
};

// The host's keyring: the Secret Service on the session bus (secret_service.h).
std::shared_ptr<CredentialKeyring> HostCredentialKeyring();
// The keyring in force (the host's unless a test replaced it).
std::shared_ptr<CredentialKeyring> CurrentCredentialKeyring();
// Replaces the keyring for its lifetime (tests).
class ScopedCredentialKeyring {
 public:
  explicit ScopedCredentialKeyring(std::shared_ptr<CredentialKeyring> keyring);
  ~ScopedCredentialKeyring();
  ScopedCredentialKeyring(const ScopedCredentialKeyring&) = delete;
  ScopedCredentialKeyring& operator=(const ScopedCredentialKeyring&) = delete;

 private:
  std::shared_ptr<CredentialKeyring> saved_;
};

// The keyring secret of service "kestovan", account key; found only when non-empty. A blank key
// reads nothing.
std::optional<std::string> legacyKeyringCredentialValue(std::string_view key);

// The one-time import of credentials from older stores: for every declared name the file neither
// holds nor marks as cleared, the keyring's value; then, from each legacy credentials file that
// exists, every further key the file neither holds nor marks as cleared. Values are stored
// verbatim; nothing found writes nothing.
base::Error migrateLegacyCredentials(const base::Context& ctx, const StringList& declared_names);

}  // namespace kestovan::config
