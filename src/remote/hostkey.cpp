/*
 * Decides whether an SSH server's presented key is accepted, and which key algorithms to ask that
 * server for. Both paths begin in loadCallback, which gathers the known_hosts files and makes sure
 * the managed one exists. A check then ends in one of three ways: a recorded key passes, a host
 * recorded with other keys fails with a mismatch, and an unrecorded host goes to the prompt and,
 * if accepted, into the managed file. HostKeyAlgorithms runs the same lookup with a probe key and
 * reads the recorded keys out of the resulting error. Copies of a policy share one mutex, which
 * guards the append.
 */
#include "remote/hostkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "remote/knownhosts.h"
#include "remote/target.h"

namespace kestovan::remote {
namespace {

constexpr std::string_view kProbeName = "kestovan-host-key-lookup-probe";

std::string cert(std::string_view base) { return std::string(base) + "-cert-v01@openssh.com"; }

// Follows symbolic links and counts anything but a directory as a file. A path that cannot be
// examined for any reason counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A configured list replaces the home directory defaults entirely, even when none of its entries
// exist. Missing files are dropped here, so they never reach the loader.
std::vector<std::string> systemFiles(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  if (!configured.empty()) {
    for (const std::string& entry : configured) {
      std::string path = expandHome(entry);
      if (fileExists(path)) out.push_back(path);
    }
    return out;
  }
  std::string home = paths::userHomeDir();
  if (home.empty()) return out;
  for (const char* name : {"/.ssh/known_hosts", "/.ssh/known_hosts2"}) {
    std::string path = home + name;
    if (fileExists(path)) out.push_back(path);
  }
  return out;
}

const KnownHostsKeyError* asKeyError(const base::Error& err) {
  return base::As<KnownHostsKeyError>(err);
}

// Whether a normalised address can stand as a plain host pattern of a record: a wildcard, a list
// separator, a negation, a hash, a marker, a comment or any space or control character would
// make the record match other hosts or split into other records.
bool writablePattern(std::string_view pattern) {
  // For "[example.com]:2222" the first-character test looks at "example.com", since the bracket
  // would otherwise hide a leading "!" or "@". The loop below still scans the whole pattern, port
  // included.
  std::string_view host = pattern;
  if (host.starts_with('[')) host = host.substr(1, host.find(']') - 1);
  if (host.empty() || host.find_first_of("!|@#") == 0) return false;
  // Read as unsigned so that bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : pattern) {
    if (c <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?') return false;
  }
  return true;
}

}  // namespace

std::string HostKeyMismatchError::Message() const {
  std::string out = fmt::format("{} for {}: presented {}; known_hosts records a different key",
                                ErrHostKeyMismatch.Message(), Host, PresentedFingerprint);
  for (const KnownHostLocation& loc : Locations) {
    if (!loc.Filename.empty()) out += fmt::format(" ({}:{})", loc.Filename, loc.Line);
  }
  return out;
}

HostKey hostKeyLookupProbe() { return HostKey{std::string(kProbeName), std::string(kProbeName)}; }

// The SSH layer offers no DSA keys and no DSA certificates, so neither is listed.
const std::vector<std::string>& hostKeyAlgorithmCandidates() {
  // The order matters: HostKeyAlgorithms returns its entries in this sequence within each of its
  // two groups.
  static const std::vector<std::string> candidates = {
      cert("rsa-sha2-256"),
      cert("rsa-sha2-512"),
      cert("ecdsa-sha2-nistp256"),
      cert("ecdsa-sha2-nistp384"),
      cert("ecdsa-sha2-nistp521"),
      cert("ssh-ed25519"),
      "rsa-sha2-256",
      "rsa-sha2-512",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "ssh-ed25519",
      "ssh-rsa",
      cert("ssh-rsa"),
  };
  return candidates;
}

// Leaves checker unset when there is no file to read, and managed empty when no path is known.
// checkLoaded and tofu rely on both states.
base::Result<HostKeyPolicy::Loaded> HostKeyPolicy::loadCallback() {
  std::vector<std::string> files = systemFiles(SystemKnownHosts);
  Loaded loaded;
  loaded.managed = ManagedPath.empty() ? paths::RemoteKnownHostsPath() : ManagedPath;
  if (!loaded.managed.empty()) {
    std::string dir = loaded.managed;
    size_t slash = dir.rfind('/');
    // "/a/known_hosts" gives "/a", "/known_hosts" gives "/" because at least one character is
    // kept, and a bare "known_hosts" gives ".".
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, std::max<size_t>(slash, 1));
    if (base::Error err = fileutil::MkdirAll(dir, 0700)) return base::Fail(err);
    if (!fileExists(loaded.managed)) {
      // Without O_EXCL, a file that another process creates after the test above is simply opened.
      // O_NOFOLLOW makes a dangling symbolic link an error instead of creating its target.
      fileutil::Fd fd(
          ::open(loaded.managed.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + loaded.managed));
    }
    files.push_back(loaded.managed);
  }
  if (files.empty()) return loaded;
  auto checker = KnownHostsChecker::Load(files);
  if (!checker) return base::Fail(base::Errorf("load known_hosts: {}", checker.error()));
  loaded.checker = std::move(*checker);
  return loaded;
}

// The files are read once, here, so load failures surface before any key is presented, and the
// returned check does not see records appended later.
base::Result<HostKeyCheck> HostKeyPolicy::Callback(const base::Context& ctx,
                                                   const std::string& label) {
  auto loaded = loadCallback();
  if (!loaded) return base::Fail(loaded.error());
  auto state = std::make_shared<Loaded>(std::move(*loaded));
  // The check keeps its own copy of the policy (sharing the append lock), so it stays sound
  // whatever becomes of the value it came from.
  auto self = std::make_shared<HostKeyPolicy>(*this);
  return HostKeyCheck([self, ctx, label, state](std::string_view dial_addr,
                                                std::string_view remote_addr,
                                                const HostKey& key) -> base::Error {
    return self->checkLoaded(*state, ctx, label, dial_addr, remote_addr, key);
  });
}

base::Error HostKeyPolicy::checkLoaded(const Loaded& state, const base::Context& ctx,
                                       const std::string& label, std::string_view dial_addr,
                                       std::string_view remote_addr, const HostKey& key) {
  if (state.checker) {
    base::Error err = state.checker->Check(dial_addr, remote_addr, key);
    if (!err) {
      notifyVerified(label, dial_addr, remote_addr, key);
      return {};
    }
    const KnownHostsKeyError* key_err = asKeyError(err);
    // An error of any other kind is final: it is returned unchanged and never leads to the prompt.
    if (key_err == nullptr) return err;
    // Recorded keys that differ from the presented one mean a mismatch, which the user is not
    // asked about. An empty list means the host is unknown and falls through to tofu.
    if (!key_err->Want().empty()) {
      std::vector<KnownHostLocation> locations;
      for (const KnownKey& known : key_err->Want()) {
        locations.push_back(KnownHostLocation{known.Filename, known.Line});
      }
      return base::MakeError<HostKeyMismatchError>(label, KeyFingerprint(key.Blob),
                                                   std::move(locations));
    }
  }
  // An append failure refuses the key even though the user accepted it, and Verified is then not
  // called.
  if (base::Error err = tofu(ctx, label, state.managed, dial_addr, remote_addr, key)) {
    return err;
  }
  notifyVerified(label, dial_addr, remote_addr, key);
  return {};
}

base::Error HostKeyPolicy::CheckHostKey(const base::Context& ctx, const std::string& label,
                                        std::string_view dial_addr, std::string_view remote_addr,
                                        const HostKey& key) {
  auto check = Callback(ctx, label);
  if (!check) return check.error();
  return (*check)(dial_addr, remote_addr, key);
}

base::Error HostKeyPolicy::tofu(const base::Context& ctx, const std::string& label,
                                const std::string& managed, std::string_view dial_addr,
                                std::string_view remote_addr, const HostKey& key) {
  std::string fingerprint = KeyFingerprint(key.Blob);
  if (!Prompt) {
    return base::Errorf("{} for {}: unknown host key {} (no confirmation available)",
                        ErrHostKeyRejected, label, fingerprint);
  }
  auto answer =
      Prompt(ctx, HostKeyQuestion{label, std::string(remote_addr), key.Type, fingerprint});
  if (!answer) return answer.error();
  if (!*answer) return base::Errorf("{} for {}", ErrHostKeyRejected, label);
  // With nowhere to record it, the key is accepted for this check only.
  if (managed.empty()) return {};
  return appendManaged(managed, dial_addr, remote_addr, key);
}

base::Error HostKeyPolicy::appendManaged(const std::string& managed, std::string_view dial_addr,
                                         std::string_view remote_addr, const HostKey& key) {
  // Held from before the last byte is read until the write is done, so two threads cannot both see
  // a missing line feed and both add one.
  std::lock_guard lock(*mu_);
  std::vector<std::string> patterns{NormalizeKnownHostsAddress(dial_addr)};
  if (!remote_addr.empty()) {
    std::string remote = NormalizeKnownHostsAddress(remote_addr);
    if (remote != patterns.front()) patterns.push_back(std::move(remote));
  }
  // Every pattern is tested before the file is opened, so a refused host leaves the file
  // untouched.
  for (const std::string& pattern : patterns) {
    if (!writablePattern(pattern)) {
      return base::Errorf("{}: host {} cannot be recorded in {}", ErrHostKeyRejected,
                          base::Quote(pattern), managed);
    }
  }
  const std::string record = FormatKnownHostsLine(patterns, key);
  // O_RDWR because the last byte is read back below, and O_CREAT in case the file was removed
  // since it was loaded.
  fileutil::Fd fd(
      ::open(managed.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::ErrnoError("open " + managed);
  // A last line without its line feed (an edit by hand) gets one first, in the same write, so the
  // new record is not fused onto it.
  std::string line;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.push_back('\n');
  }
  line += record;
  // One write of the whole line: appends from other processes never interleave inside it.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::ErrnoError("write " + managed);
  if (static_cast<size_t>(n) != line.size()) {
    return base::Errorf("write {}: short write ({} of {} bytes)", managed, n, line.size());
  }
  if (fd.Close() != 0) return base::ErrnoError("close " + managed);
  return {};
}

void HostKeyPolicy::notifyVerified(const std::string& label, std::string_view dial_addr,
                                   std::string_view remote_addr, const HostKey& key) const {
  if (!Verified || !key.Present()) return;
  std::string address(remote_addr);
  // A blank remote address is replaced by the dial address, so the callback still has something to
  // show.
  if (address.find_first_not_of(" \t\r\n") == std::string::npos) address = std::string(dial_addr);
  Verified(HostKeyQuestion{label, address, key.Type, KeyFingerprint(key.Blob)});
}

base::Result<std::vector<std::string>> HostKeyPolicy::HostKeyAlgorithms(
    std::string_view dial_addr, std::string_view remote_addr) {
  auto loaded = loadCallback();
  if (!loaded) return base::Fail(loaded.error());
  std::vector<std::string> result;
  if (!loaded->checker) return result;
  // The probe matches no real key, so for a recorded host the check fails and the error's Want
  // lists that host's keys.
  base::Error err = loaded->checker->Check(dial_addr, remote_addr, hostKeyLookupProbe());
  if (!err) return result;
  const KnownHostsKeyError* key_err = asKeyError(err);
  if (key_err == nullptr) return base::Fail(err);
  std::set<std::string> known;
  for (const KnownKey& k : key_err->Want()) {
    if (!k.Key.Present()) continue;
    auto marker = knownHostMarker(k.Key, k.Filename, k.Line);
    if (!marker) return base::Fail(marker.error());
    // Records that carry a marker do not count as known host keys here.
    if (!marker->empty()) continue;
    known.insert(k.Key.Type);
    // An RSA key is recorded as "ssh-rsa" whichever signature hash is negotiated, so one record
    // makes all three names known. The result then starts "rsa-sha2-256", "rsa-sha2-512",
    // "ssh-rsa", followed by the other eleven candidates.
    if (k.Key.Type == "ssh-rsa") {
      known.insert("rsa-sha2-512");
      known.insert("rsa-sha2-256");
    } else if (k.Key.Type == cert("ssh-rsa")) {
      known.insert(cert("rsa-sha2-512"));
      known.insert(cert("rsa-sha2-256"));
    }
  }
  const auto& candidates = hostKeyAlgorithmCandidates();
  for (const std::string& c : candidates) {
    if (known.contains(c)) result.push_back(c);
  }
  // Must come before the second loop, which would otherwise return the full list instead of the
  // empty one that selects the client's defaults.
  if (result.empty()) return result;
  // Known types go first so that a server holding several keys presents the recorded one, rather
  // than another type that checkLoaded would report as a mismatch. The rest still follow, so
  // negotiation can succeed without a recorded type.
  for (const std::string& c : candidates) {
    if (!known.contains(c)) result.push_back(c);
  }
  return result;
}

}  // namespace kestovan::remote
