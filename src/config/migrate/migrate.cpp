// The one-time migration of older configuration layouts into the user configuration file.
#include "config/migrate/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/hosts.h"
#include "config/load/apply.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

namespace {

// Writes cfg as the whole user file, its folder made first.
base::Error writeUserFile(const base::Context& ctx, const Config& cfg, const std::string& path) {
  // Each step adds its own prefix, so the message tells a folder that could not be made from a
  // file that could not be written.
  if (base::Error err = fileutil::MkdirAll(paths::Dir(path), 0755)) {
    return base::Errorf("create config dir: {}", err);
  }
  if (base::Error err = SaveTo(ctx, &cfg, path)) return base::Errorf("write {}: {}", path, err);
  return {};
}

// False for any stat failure, not just a missing file. Links are followed, so a link whose target
// is gone counts as absent.
bool statable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The legacy JSON configuration in the user's home folder migrated into a new user file.
LegacyMigrationOutcome migrateLegacyJSON(const base::Context& ctx, const std::string& user_path,
                                         const std::string& user_home) {
  const std::string legacy_path = paths::Join({user_home, ".kestovan", "config.json"});
  auto text = fileutil::encoding::ReadFileUTF8(legacy_path);
  // A file that cannot be read counts as nothing to migrate, with neither result nor error. One
  // that can be read but not decoded is reported below.
  if (!text) return {};
  auto legacy = decodeLegacyConfig(*text);
  if (!legacy) {
    return {std::nullopt, base::Errorf("parse legacy config {}: {}", legacy_path, legacy.error())};
  }

  // Starts from the defaults, so whatever the legacy file leaves out has its current default in
  // the new file.
  Config cfg = Default();
  LegacyMigrationResult res;
  res.from = legacy_path;
  res.to = user_path;
  if (!legacy->lang.empty()) {
    cfg.language = legacy->lang;
    (void)SetDesktopLanguage(cfg, legacy->lang);  // only "auto", "en" and "zh" reach the desktop
  }
  if (!legacy->model.empty()) {
    // A model that resolves is stored as provider/model: provider p with model m gives "p/m". One
    // that does not is kept as written, so the user's choice is not lost.
    if (auto entry = ResolveModel(&cfg, legacy->model)) {
      cfg.default_model = entry->name + "/" + entry->model;
    } else {
      cfg.default_model = legacy->model;
    }
  }
  migrateLegacyBaseURL(cfg, legacy->base_url);
  cfg.plugins = legacyPlugins(*legacy);
  // Counted after same-named entries were merged, so the notice gives the number of servers
  // actually written.
  res.plugins = static_cast<int>(cfg.plugins.size());

  StringList lines;
  const std::string api_key = base::Trimmed(legacy->api_key);
  if (!api_key.empty()) {
    // The key is not put into cfg. It travels as a credential line under the variable name that
    // migrateLegacyBaseURL looks for in the providers.
    lines.push_back("ORCALUME_API_KEY=" + api_key);
    res.key_to_env = true;
    const std::string base_url = base::Trimmed(legacy->base_url);
    // A plain substring test on the address. It sits inside the key branch, so a custom base URL
    // without a key is applied but gives no warning.
    if (!base_url.empty() && base_url.find(vendorhost::OrcaLumeDomain) == std::string::npos) {
      res.warnings.push_back("your previous base_url was " + base_url +
                             " — it was applied to the built-in OrcaLume providers; verify models "
                             "if this endpoint is not OrcaLume-compatible");
    }
  }
  if (const std::string secret = base::Trimmed(legacy->qq.app_secret); !secret.empty()) {
    lines.push_back("QQ_BOT_APP_SECRET=" + secret);
    res.warnings.push_back(
        "your previous QQ Bot App Secret was saved to kestovan's credentials store");
  }
  migrateLegacyQQConfig(cfg, legacy->qq);

  // The configuration goes first, so a failure here leaves the credentials store untouched. If
  // storing the credentials fails afterwards, the result is returned along with the error, because
  // the user file has already been written.
  if (base::Error err = writeUserFile(ctx, cfg, user_path)) return {std::nullopt, err};
  if (!lines.empty()) {
    if (base::Error err = writeCredentialsEnv(ctx, user_home, lines)) {
      return {std::move(res), base::Errorf("write credentials: {}", err)};
    }
  }
  return {std::move(res), {}};
}

// Closes the descriptor on every way out; close failures of a written file are reported by the
// caller through Close.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  base::Error Close(std::string_view what) {
    // Clears fd before closing, so the destructor cannot close the same number again. That matters
    // even when close reports an error: Linux has released the descriptor by then, and another
    // thread may already have been given the number. A second call does nothing and returns no
    // error.
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0) return base::ErrnoError(what);
    return {};
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The notice.

std::string LegacyMigrationResult::Notice() const {
  std::string out = fmt::format("migrated your previous configuration: {} → {}", from, to);
  // Optional parts appear only when they apply, so with no servers and no key the text runs
  // straight from the paths to the closing sentence.
  if (plugins > 0) out += fmt::format(" ({} MCP server(s))", plugins);
  if (key_to_env) out += "; API key saved to kestovan's credentials store";
  out += ". The old files were left untouched.";
  for (const std::string& w : warnings) {
    out += "\n  note: ";
    out += w;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The configuration migration.

LegacyMigrationOutcome MigrateLegacyIfNeeded(const base::Context& ctx) {
  // The root is used only for the credentials step; the configuration sources do not depend on it.
  return MigrateLegacyIfNeededForRoot(ctx, ".");
}

// Tries the sources in a fixed order: credentials, then older TOML files, then the legacy JSON,
// stopping at the first that gives a result or an error. A credentials failure does not stop the
// rest. It is carried in cred_err and returned when no later error takes its place; a lock failure
// is joined with it.
LegacyMigrationOutcome MigrateLegacyIfNeededForRoot(const base::Context& ctx,
                                                    std::string_view workspace_root) {
  // An isolated home is a world of its own: nothing of the user's older layouts comes in.
  if (!paths::IsolatedHomeDir().empty()) return {};
  // Credentials first, under the credentials store's own lock: the configuration lock below is
  // not held while the keyring is asked.
  base::Error cred_err = migrateLegacyCredentialsIfNeededForRoot(ctx, workspace_root);

  const std::string user_path = paths::UserConfigPath();
  if (user_path.empty()) return {std::nullopt, cred_err};
  auto lock = LockConfigFileEdits(ctx, user_path);
  if (!lock) return {std::nullopt, base::Join(cred_err, lock.error())};
  // An existing user file ends the migration, so older settings never overwrite current ones. The
  // check comes after the lock, so a file that another process has just created is seen.
  if (statable(user_path)) return {std::nullopt, cred_err};
  const std::string user_home = paths::userHomeDir();
  if (user_home.empty()) return {std::nullopt, cred_err};

  LegacyMigrationOutcome toml = migrateLegacyTOMLIfNeeded(ctx, user_path, user_home);
  // Only an outcome with neither result nor error means that no older TOML file was found. A
  // broken one ends here too, without falling back to the JSON.
  if (toml.result || toml.error) {
    if (!toml.error) toml.error = cred_err;
    return toml;
  }
  LegacyMigrationOutcome json = migrateLegacyJSON(ctx, user_path, user_home);
  if (!json.error) json.error = cred_err;
  return json;
}

// Stores the lines in the credentials store. The fallback, a .env file in the user's home, is used
// only if storing failed, there is no credentials path and the home is known. In every other case
// the store's own error is returned.
base::Error writeCredentialsEnv(const base::Context& ctx, std::string_view user_home,
                                const StringList& lines) {
  auto stored = StoreCredentialLines(ctx, lines);
  if (stored) return {};
  if (!paths::UserCredentialsPath().empty() || base::TrimSpace(user_home).empty()) {
    return stored.error();
  }
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  // Mode 0600 because the lines hold secrets: only the owner may read the file.
  return fileutil::AtomicWriteFile(ctx, paths::Join({user_home, ".env"}), text, 0600);
}

// ---------------------------------------------------------------------------------------------
// Older TOML layouts.

StringList legacyTOMLPaths(std::string_view user_config_path, std::string_view user_home) {
  // The order sets the priority, since migrateLegacyTOMLIfNeeded takes the first candidate that
  // exists. The MCP move reads all of them in the same order. Duplicates are dropped so that one
  // file is not offered twice.
  StringList out;
  paths::appendUniquePath(out, paths::legacyUserConfigPath());
  for (const std::string& xdg : paths::legacyXDGConfigPaths()) {
    paths::appendUniquePath(out, xdg);
    // Each XDG location also stands for a kestovan.toml in the same folder: /x/config.toml adds
    // /x/kestovan.toml.
    paths::appendUniquePath(out, paths::Join({paths::Dir(xdg), "kestovan.toml"}));
  }
  if (!base::TrimSpace(user_config_path).empty()) {
    paths::appendUniquePath(out, paths::Join({paths::Dir(user_config_path), "kestovan.toml"}));
  }
  if (!base::TrimSpace(user_home).empty()) {
    paths::appendUniquePath(out, paths::Join({user_home, ".kestovan", "kestovan.toml"}));
  }
  return out;
}

// Migrates one file only, the first candidate that exists, and ignores the others. If that one
// does not parse, the search ends with an error, so an even older file cannot quietly take its
// place. An empty outcome means that no candidate existed.
LegacyMigrationOutcome migrateLegacyTOMLIfNeeded(const base::Context& ctx,
                                                 std::string_view user_config_path,
                                                 std::string_view user_home) {
  const std::string user = paths::CleanPath(user_config_path);
  for (const std::string& candidate : legacyTOMLPaths(user_config_path, user_home)) {
    if (paths::CleanPath(candidate) == user || !statable(candidate)) continue;

    Config cfg = Default();
    if (base::Error err = mergeFile(cfg, candidate)) {
      return {std::nullopt, base::Errorf("parse legacy config {}: {}", candidate, err)};
    }
    // Merging may bring in the version number of the old file. It is set back so that the saved
    // file carries the current one.
    cfg.config_version = Default().config_version;
    // Carries a close behavior set only in the ui section over to the desktop section. A value
    // already set there is kept.
    if (base::TrimSpace(cfg.desktop.close_behavior).empty() &&
        !base::TrimSpace(cfg.ui.close_behavior).empty()) {
      cfg.desktop.close_behavior = DesktopCloseBehavior(&cfg);
    }
    if (base::Error err = writeUserFile(ctx, cfg, user)) return {std::nullopt, err};

    LegacyMigrationResult res;
    res.from = candidate;
    res.to = user;
    res.plugins = static_cast<int>(cfg.plugins.size());
    const std::string from_dir = paths::Dir(candidate);
    const std::string to_dir = paths::Dir(user);
    // Must be skipped when both folders are the same: source and target would be one file, and
    // copyFile would truncate it before reading. The list also contains success messages, so
    // warnings here does not mean that something failed.
    if (!paths::samePath(from_dir, to_dir)) res.warnings = migrateSupportData(from_dir, to_dir);
    return {std::move(res), {}};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Support data beside an older configuration.

StringList migrateSupportData(std::string_view from_dir, std::string_view to_dir) {
  // Returns one message for each item found, success or failure, and none for an absent one. A
  // failed item does not stop the next, and the migration itself still counts as done.
  StringList messages;
  for (std::string_view item : {"sessions", "projects", "skills", "archive", "hooks.json"}) {
    const std::string source = paths::Join({from_dir, item});
    const std::string target = paths::Join({to_dir, item});
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      // Saved at once, because later calls may change errno before the message is built.
      const int err = errno;
      if (err != ENOENT) {
        messages.push_back(fmt::format("failed to read legacy item {}: {}", item,
                                       base::ErrnoError("stat " + source, err)));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      base::Error err = copyDir(source, target);
      messages.push_back(err ? fmt::format("failed to migrate directory {}: {}", item, err)
                             : fmt::format("successfully migrated directory {}", item));
    } else {
      base::Error err = copyFile(source, target);
      messages.push_back(err ? fmt::format("failed to migrate file {}: {}", item, err)
                             : fmt::format("successfully migrated file {}", item));
    }
  }
  return messages;
}

// Copies the contents and the permission bits, but not owner or times. An existing target is
// overwritten, and a link is copied as the file it points to.
base::Error copyFile(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return base::ErrnoError("stat " + source);
  OwnedFd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::ErrnoError("open " + source);
  const mode_t bits = st.st_mode & 0777;
  // The folder follows the privacy of the file: 0600 has no group or other bits and asks for a
  // 0700 folder, while 0644 asks for 0755.
  if (base::Error err = fileutil::MkdirAll(paths::Dir(target), (bits & 0077) ? 0755 : 0700)) {
    return err;
  }
  // A source without any permission bits would give a copy that even its owner could not open, so
  // it gets 0600.
  const mode_t perm = bits == 0 ? 0600 : bits;
  OwnedFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm)};
  if (out.fd < 0) return base::ErrnoError("open " + target);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is repeated. The write below does the same.
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + source);
    }
    if (n == 0) break;
    // write may accept fewer bytes than offered, so the loop goes on from where it stopped until
    // the whole block is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write " + target);
      }
      done += w;
    }
  }
  // Some write errors only show up at sync or close. Both are checked, so success is not reported
  // for data that never reached the disk.
  if (::fsync(out.fd) != 0) return base::ErrnoError("sync " + target);
  if (base::Error err = out.Close("close " + target)) return err;
  if (base::Error err = in.Close("close " + source)) return err;
  // The mode given to open applies only to a new file and is reduced by the umask: 0666 under
  // umask 022 becomes 0644. This sets the exact bits in both cases.
  if (::chmod(target.c_str(), perm) != 0) return base::ErrnoError("chmod " + target);
  return {};
}

// Copies a tree by calling itself for subfolders and copyFile for the rest. It merges into an
// existing target, where entries that the source lacks stay. The first error ends the copy, and
// what was already copied remains.
base::Error copyDir(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return base::ErrnoError("stat " + source);
  struct dirent** entries = nullptr;
  // Without a compare function the entries come unsorted. scandir allocates each entry and the
  // array, so the names are copied out and everything is freed before any later return.
  const int n = ::scandir(source.c_str(), &entries, nullptr, nullptr);
  if (n < 0) return base::ErrnoError("open " + source);
  StringList names;
  for (int i = 0; i < n; ++i) {
    // The entries for the folder itself and its parent must be left out, or the recursion would
    // never end.
    std::string_view name = entries[i]->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    ::free(entries[i]);
  }
  ::free(entries);
  std::sort(names.begin(), names.end());  // byte order, whatever the locale

  const mode_t bits = st.st_mode & 0777;
  const mode_t perm = bits == 0 ? 0700 : bits;
  if (base::Error err = fileutil::MkdirAll(target, perm)) return err;
  // Sets the exact bits, since a mode used to create a folder is subject to the umask.
  if (::chmod(target.c_str(), perm) != 0) return base::ErrnoError("chmod " + target);
  for (const std::string& name : names) {
    const std::string from = paths::Join({source, name});
    const std::string to = paths::Join({target, name});
    struct stat est {};
    // Follows links, so a linked folder is copied as a real folder with its contents.
    if (::stat(from.c_str(), &est) != 0) return base::ErrnoError("stat " + from);
    base::Error err = S_ISDIR(est.st_mode) ? copyDir(from, to) : copyFile(from, to);
    if (err) return err;
  }
  return {};
}

}  // namespace kestovan::config
