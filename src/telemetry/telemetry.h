// Anonymous usage telemetry of the command line: the policy that decides whether this process
// reports, the removal of stored counters when it is switched off, and the reporter that turns
// agent events and recovery metrics into counter batches. The batches wait in the pending store
// of the home folder; the background upload started with the reporter sends them, after the
// daily ping.
//
//   auto reporter = telemetry::Start(opts);         // null when telemetry is off
//   sink = telemetry::Wrap(reporter, sink);         // counts every event on its way through
//   ...run...
//   telemetry::RecordRecovery(reporter, ctl.DrainRecoveryMetrics());
//
// Nothing sent holds text of the user's work: only fixed signal and bucket words with counts,
// and a ping with a random installation identifier, version, OS, architecture and surface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "netclient/netclient.h"

namespace kestovan::recovery {
struct Metrics;
}

namespace kestovan::telemetry {

// One aggregated count. JSON: {"signal", "bucket", "count"}.
struct Counter {
  std::string Signal;
  std::string Bucket;
  int64_t Count = 0;

  bool operator==(const Counter&) const = default;
};

// Whether telemetry runs for this process. setting is telemetry.cli_metrics ("on", "off" or
// "auto"); default_on is the caller's answer for "auto". Never for "off", a development version,
// an environment that opts out (DO_NOT_TRACK, KESTOVAN_TELEMETRY=0/no/off/false) or a
// continuous-integration environment; then always for "on", else default_on.
bool Enabled(std::string_view setting, std::string_view version, bool default_on);

// Whether this build reports at all: a release build, or a test build (whose collection address
// is a loopback fake). A developer's build carries the release version but never starts a
// reporter, so it never asks for consent either.
bool BuildReports();

// Removes the pending counter folder of home with everything in it. A blank home does nothing and
// a missing folder is no error; the installation identifier and the ping claims stay.
base::Error Cleanup(std::string_view home);

// Whether version, trimmed, is a release: "v1.2.3", "1.2.3", "v1.2.3-rc.1", "1.2.3+build.5".
bool IsReleaseVersion(std::string_view version);

// What Start needs, filled by the command-line start-up.
struct StartOptions {
  std::string Setting;  // telemetry.cli_metrics: "on", "off" or "auto"
  std::string Version;
  std::string Home;  // the program's home folder
  bool DefaultOn = false;
  netclient::ProxySpec Proxy;
  std::string Mode;  // "run" or "tui"
  std::string Profile;
  std::string PermissionMode;
  std::string SessionMode;  // "fresh", "resume", "continue" or "copy"
  std::string Language;
  // The background upload's deadline; zero or less means one second (tests on a loaded machine
  // give more).
  base::Duration FlushDeadline{0};
};

struct Client;

// The reporter of one process. Made by Start; the free functions Wrap and RecordRecovery below
// also take an absent (null) reporter, which does nothing.
class Reporter {
 public:
  Reporter(std::shared_ptr<Client> client, std::string version, std::string home,
           std::vector<Counter> static_counters);
  // Stops the background upload if it still runs (its claims are given back) and waits for it.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A sink that counts every event, then passes it on to inner. Each wrapped sink stores one batch
  // per finished turn; its first batch also carries the static counters. The sink takes one event
  // at a time (a lock of its own), so it may be fed from any thread.
  std::shared_ptr<event::Sink> Wrap(std::shared_ptr<event::Sink> inner) const;
  // Stores the recovery gate's counters of a run as a batch of their own.
  void RecordRecovery(const recovery::Metrics& metrics) const;

  const std::vector<Counter>& StaticCounters() const { return static_; }
  // Starts the daily ping and the upload of stored batches on the reporter's own task (once).
  void StartBackgroundFlush();

 private:
  std::shared_ptr<Client> client_;
  std::string version_;
  std::string home_;
  std::vector<Counter> static_;
  base::CancelFunc cancel_;
  std::jthread flush_;
};

// The reporter for opts, or null when telemetry is off by policy (deleting the stored batches
// when the setting is "off" or the environment opts out) or when the client cannot be made.
// Never fails; returns at once.
std::shared_ptr<Reporter> Start(const StartOptions& opts);

// One installation identifier file: dir/name, made with dirMode and fileMode; parse gives the
// identifier a file's content holds, or none when it is damaged.
struct installIDFile {
  std::string dir;
  std::string name;
  mode_t dirMode = 0700;
  mode_t fileMode = 0600;
  std::function<std::optional<std::string>(std::string_view content)> parse;
  // A file that exists but cannot be read (EACCES, EISDIR, ...) is replaced like a damaged one
  // rather than failing every call; the replacement's error is returned when that fails too.
  bool replaceUnreadable = false;
};
// The identifier of file, created on first use (16 random bytes as 32 lower-case hex digits and a
// line feed) by an exclusive create with a re-read when another writer won, so every racing
// caller agrees on one; a damaged file is replaced (and an unreadable one, with
// replaceUnreadable). Fails with the folder's, the read's, the random source's or the write's
// error.
base::Result<std::string> installIDAt(const installIDFile& file);

// reporter->Wrap(inner), or inner itself for an absent reporter.
std::shared_ptr<event::Sink> Wrap(const std::shared_ptr<Reporter>& reporter,
                                  std::shared_ptr<event::Sink> inner);
// Ends the open turn of a sink made by Wrap as its "turn_done" event would (the turn's batch is
// stored), without passing anything on. For a front end whose run emits no "turn_done" of its own
// (the one-shot run), with the event it would carry. Nothing for any other sink, or when no turn
// is open (the turn's own "turn_done" came).
void EndTurn(const std::shared_ptr<event::Sink>& sink, const event::Event& done);
// reporter->RecordRecovery(metrics); nothing for an absent reporter.
void RecordRecovery(const std::shared_ptr<Reporter>& reporter, const recovery::Metrics& metrics);

}  // namespace kestovan::telemetry
