// The session mirror: a local copy of a session that runs on a remote workbench. Each apply
// writes one checkpoint (named artifacts such as "session.jsonl" and the manifest
// "checkpoint.json") into the session's folder, replacing the previous checkpoint as a whole.
// Every artifact is verified against SHA-256 digests before anything is written; the new folder
// is assembled in a temporary sibling and exchanged with the old one atomically, so a failed
// apply leaves the previous mirror whole and the temporary folder never survives.
//
//   <state>/remote-mirrors/<shortHash(peer key)>/<shortHash(workspace)>/sessions/<session id>/
//
// Nothing here reads a mirror back, logs, or takes a lock: concurrent applies work in their own
// temporary folders, and of two applies of one session finishing together the later swap wins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::remote::workbench::mirror {

inline constexpr std::string_view kRootName = "remote-mirrors";
inline constexpr std::string_view kManifestName = "checkpoint.json";
inline constexpr std::string_view kTranscriptName = "session.jsonl";

// Artifact name (a relative slash path) -> content.
using Artifacts = std::map<std::string, std::string>;

struct Manifest {
  std::string SessionID;                           // "sessionId", required
  int64_t Revision = 0;                            // "revision"
  std::string Digest;                              // "digest": DigestArtifacts
  std::string ModelRef;                            // "modelRef", left out when empty
  std::string Label;                               // "label", left out when empty
  std::string CreatedAt;                           // "createdAt", left out when empty
  std::map<std::string, std::string> ArtifactSHA;  // "artifactSha", left out when empty

  bool operator==(const Manifest&) const = default;
};

base::Json ToJson(const Manifest& m);

// The default root: the state directory (KESTOVAN_STATE_HOME, else the program's home) joined
// with kRootName; empty when the state directory is unknown.
std::string Root();

// The first 8 bytes of the SHA-256 of s as 16 lower-case hex digits.
std::string shortHash(std::string_view s);

// The checkpoint digest: one SHA-256 over, per name in byte order, the name, a zero byte and the
// 32-byte SHA-256 of the content; 64 lower-case hex digits, empty for no artifacts.
std::string DigestArtifacts(const Artifacts& artifacts);

class Store {
 public:
  // base: the root folder; empty or blank means Root(). clock: the time of "createdAt" (the
  // real clock when null).
  explicit Store(std::string base = {}, base::Clock* clock = nullptr);

  // The base folder when it is not blank (untrimmed), else Root().
  std::string root() const;

  // root/shortHash(peerKey)/shortHash(workspace)/"sessions"/<id bounded to 200 bytes>; empty
  // when there is no root or the bounded id is not one plain folder name ("." and ".." refused,
  // as is any "/", "\" or NUL byte).
  std::string SessionDir(std::string_view peerKey, std::string_view workspace,
                         std::string_view sessionID) const;

  // Verifies the checkpoint and swaps it in as the session's mirror folder. Errors, in the order
  // checked: "checkpoint missing sessionId", "checkpoint digest mismatch", "missing artifact %q",
  // "artifact sha mismatch for %q", "checkpoint missing session.jsonl", "mirror path
  // unavailable", "invalid artifact path %q" (the cleaned name), or the file system's error.
  base::Error ApplyCheckpoint(std::string_view peerKey, std::string_view workspace,
                              const Artifacts& artifacts, Manifest manifest) const;

 private:
  std::string base_;
  base::Clock* clock_;
};

namespace detail {

// The last step of an apply: moves the finished folder `staged` to `dest`. When dest exists the
// two are exchanged atomically (renameat2 RENAME_EXCHANGE), leaving the previous mirror at
// `staged` for the caller to remove; where the file system cannot exchange, the old folder steps
// aside first and is put back when the new one cannot be moved in. `exchange` returns 0 or the
// errno (tests replace it); null means the system call.
using ExchangeFn = int (*)(const char* a, const char* b);
base::Error swapInto(const std::string& staged, const std::string& dest,
                     ExchangeFn exchange = nullptr);

}  // namespace detail

}  // namespace kestovan::remote::workbench::mirror
