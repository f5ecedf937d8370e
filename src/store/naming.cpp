/*
 * Derives file names from two kinds of key, a transcript path and a remote workspace path.
 * Transcript side files either append to the whole path or replace its extension, so "a.jsonl"
 * leads to "a.jsonl.meta" but "a.events.jsonl". For a remote workspace, RemoteWorkspaceSlug first
 * turns the path into one bounded component, and the serve names then wrap that slug. Since the
 * names are the only tie between a key and its files, changing a suffix or a slug step cuts off
 * files already on disk.
 */
#include "store/naming.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/digest.h"
#include "base/format.h"

namespace kestovan::store {

namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";
// A slug adds "-" and 16 digits to this, so it has at most 197 bytes. "serve-" and ".token" bring
// the longest serve name to 209, within the 255 bytes that common file systems allow for a name.
constexpr size_t kRemoteComponentLimit = 180;

std::string withSuffix(std::string_view path, std::string_view suffix) {
  if (path.empty()) return "";
  std::string out(path);
  out += suffix;
  return out;
}

std::string stemWithSuffix(std::string_view transcript, std::string_view suffix) {
  if (transcript.empty()) return "";
  return sessionStem(transcript) + std::string(suffix);
}

// The zero padding gives every hash the same width, which kHashPart in boundRemoteComponent counts
// on.
std::string hex16(uint64_t v) { return fmt::format("{:016x}", v); }

std::string serveName(std::string_view slug, std::string_view ext) {
  return fmt::format("serve-{}{}", slug, ext);
}

}  // namespace

std::string sessionStem(std::string_view transcript) {
  // One extension at most is removed, so "a.jsonl.jsonl" has the stem "a.jsonl".
  if (transcript.ends_with(kTranscriptExt)) transcript.remove_suffix(kTranscriptExt.size());
  return std::string(transcript);
}

std::string SessionMeta(std::string_view transcript) { return withSuffix(transcript, ".meta"); }
std::string SessionGoalState(std::string_view transcript) {
  return stemWithSuffix(transcript, ".goal-state.json");
}
std::string SessionEventLog(std::string_view transcript) {
  return stemWithSuffix(transcript, ".events.jsonl");
}
std::string SessionEventLogDamaged(std::string_view transcript) {
  return stemWithSuffix(transcript, ".events.jsonl.damaged");
}
std::string SessionEventIndex(std::string_view transcript) {
  return stemWithSuffix(transcript, ".event-index.json");
}
std::string SessionConflictLog(std::string_view transcript) {
  return stemWithSuffix(transcript, ".conflicts.jsonl");
}
std::string SessionGuardianLog(std::string_view transcript) {
  return stemWithSuffix(transcript, ".guardian.jsonl");
}
std::string SessionCheckpointDir(std::string_view transcript) {
  return stemWithSuffix(transcript, ".ckpt");
}
std::string SessionRecoveryState(std::string_view transcript) {
  // Trimming comes before the empty test in stemWithSuffix, so a blank path gives "" and not a
  // name made of spaces and the suffix. It also lets sessionStem find the extension when white
  // space follows it.
  return stemWithSuffix(base::TrimSpace(transcript), ".recovery.json");
}
std::string SessionJobsDir(std::string_view transcript) {
  return stemWithSuffix(base::TrimSpace(transcript), ".jobs");
}
std::string SessionCleanupPending(std::string_view transcript) {
  return stemWithSuffix(base::TrimSpace(transcript), ".cleanup-pending.json");
}
std::string SessionLeaseInfo(std::string_view transcript) {
  return withSuffix(transcript, ".lease.json");
}
std::string SessionLeaseLock(std::string_view transcript) {
  return withSuffix(transcript, ".lease.lock");
}
std::string SessionLockFile(std::string_view transcript) { return withSuffix(transcript, ".lock"); }

std::vector<std::string> SessionSidecarFiles(std::string_view transcript) {
  // Trimming once here gives all the names the same base, although most of the functions called
  // below do not trim for themselves.
  std::string_view path = base::TrimSpace(transcript);
  if (path.empty()) return {};
  return {SessionMeta(path),         SessionGoalState(path),
          SessionEventLog(path),     SessionEventLogDamaged(path),
          SessionEventIndex(path),   SessionConflictLog(path),
          SessionRecoveryState(path)};
}

bool IsSessionTranscriptName(std::string_view name) {
  name = base::TrimSpace(name);
  if (!name.ends_with(kTranscriptExt)) return false;
  // These side files end in ".jsonl" too, so the test above lets them through: "a.events.jsonl" is
  // turned down only here. A new kind of side file with that ending must be added to this list, or
  // it will be taken for a transcript.
  for (std::string_view side : {".events.jsonl", ".conflicts.jsonl", ".guardian.jsonl"}) {
    if (name.ends_with(side)) return false;
  }
  return true;
}

std::string boundRemoteComponent(std::string_view component, size_t limit) {
  if (component.size() <= limit) return std::string(component);
  constexpr size_t kHashPart = 17;  // "-" and 16 hex digits
  // With a limit of 180, keep is 163, and the 17 bytes of the hash part fill the rest. The
  // comparison stops the unsigned subtraction from wrapping round for a small limit.
  size_t keep = limit > kHashPart ? limit - kHashPart : 0;
  // Never cut a multi-byte character in two.
  while (keep > 0 && !base::ValidUTF8(component.substr(0, keep))) --keep;
  return fmt::format("{}-{}", component.substr(0, keep), hex16(base::Fnv1a64(component)));
}

std::string RemoteWorkspaceSlug(std::string_view workspace) {
  // With one closing slash dropped before anything is derived, "/srv/app/" and "/srv/app" share a
  // slug. "/" becomes empty here and takes the "root" branch below.
  if (workspace.ends_with('/')) workspace.remove_suffix(1);
  std::string component(workspace);
  for (char& c : component) {
    if (c == '/' || c == ':') c = '-';
  }
  size_t begin = component.find_first_not_of('-');
  if (begin == std::string::npos) {
    component = "root";
  } else {
    // Dashes left by outer separators are cut off: "/srv/a:b" became "-srv-a-b" and now gives
    // "srv-a-b". The last search cannot fail, because begin has already found a character other
    // than '-'.
    component = component.substr(begin, component.find_last_not_of('-') - begin + 1);
  }
  // The hash is taken from the path and not from the flattened component, because "/a/b" and
  // "/a:b" both flatten to "a-b" and only the hash tells them apart.
  return fmt::format("{}-{}", boundRemoteComponent(component, kRemoteComponentLimit),
                     hex16(base::Fnv1a64(workspace)));
}

std::string RemoteServeStateName(std::string_view slug) { return serveName(slug, ".json"); }
std::string RemoteServeTokenName(std::string_view slug) { return serveName(slug, ".token"); }
std::string RemoteServeLogName(std::string_view slug) { return serveName(slug, ".log"); }
std::string RemoteServePortName(std::string_view slug) { return serveName(slug, ".port"); }
std::string RemoteServePidName(std::string_view slug) { return serveName(slug, ".pid"); }
std::string RemoteServeLockName(std::string_view slug) { return serveName(slug, ".lock"); }

}  // namespace kestovan::store
