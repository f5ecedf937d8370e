// Crash reports of kestovan-cli. When a failure escapes the top-level run, the crash capture
// stores one sanitised report in "cli-crash-reports" of the program's home folder; nothing is sent
// on its own. List, Load, Preview, Send (on the user's word) and Remove serve the `report` command
// (src/cli/report.cpp).
//
// Privacy first: a report never holds the failure's text, only its type name, and every text field
// passes the redaction rules of sanitizeText and a length limit when it is written and again
// whenever it is read, previewed or sent.
//
// Files: one report per file, compact JSON, mode 0600, written atomically under the name
// "<unix ns, 20 digits>-<pid>-<16 hex digits>.json" (byte order = time order); at most the 10
// newest valid reports are kept. A fatal signal leaves a raw stack file instead (signal_stack.h),
// which List turns into a report (and ConvertSignalStacks, which the crash capture runs at every
// start). Within a process
// one lock serialises writing and pruning; across processes the names are unique and each file
// appears whole, so readers skip what they cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netclient/http.h"
#include "netclient/netclient.h"

namespace kestovan::crashreport {

// The folder of the reports inside the home folder.
inline constexpr std::string_view kReportFolder = "cli-crash-reports";
// "<home>/cli-crash-reports".
std::string ReportDir(std::string_view home);

// The machine a report comes from (the desktop's reports carry it; the CLI's do not).
struct DeviceInfo {
  std::string OSVersion;  // "osVersion" (omitted when empty): the kernel name and release
  std::string CPU;        // "cpu" (omitted when empty): the processor's model name
  int64_t Cores = 0;      // "cores": logical processors available to the process
  int64_t RAMGb = 0;      // "ramGb" (omitted when 0): memory in whole gibibytes, half up

  base::Json ToJson() const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One crash report. JSON keys in field order; those marked are left out when zero or empty.
// Device, FingerprintHint and Channel are filled by the desktop's reports only.
struct Report {
  std::string Kind;                  // "kind": always "crash"
  std::string Version;               // "version"
  std::string OS;                    // "os"
  std::string Arch;                  // "arch"
  std::string Message;               // "message": fixed text
  std::optional<DeviceInfo> Device;  // "device" (omitted when absent)
  int64_t SchemaVersion = 0;         // "schemaVersion" (omitted when 0): always 2
  std::string Source;                // "source" (omitted when empty): "cli" for the CLI's
  std::string Label;                 // "label" (omitted when empty): "panic" for the CLI's
  std::string ErrorType;             // "errorType" (omitted when empty): the failure's type name
  std::string ErrorMessage;          // "errorMessage" (omitted when empty): fixed text
  std::string Stack;                 // "stack" (omitted when empty)
  std::string TopFrame;              // "topFrame" (omitted when empty)
  std::string FingerprintHint;       // "fingerprintHint" (omitted when empty)
  std::string Channel;               // "channel" (omitted when empty): the build's release channel
  std::string OccurredAt;            // "occurredAt" (omitted when empty): RFC 3339 UTC

  base::Json ToJson() const;
  // Keys match without regard to letter case, unknown keys are ignored, a wrong type fails.
  static base::Result<Report> FromJson(const base::Json& v);
  friend bool operator==(const Report&, const Report&) = default;
};

// One stored report: its ID is the file name without ".json".
struct Pending {
  std::string ID;
  Report report;

  // The capture time encoded in the ID (parseIDTime).
  base::Time CapturedAt() const;
};

// The name reports give a failure's type: demangled ("std::runtime_error").
std::string TypeName(const std::type_info& type);

// Stores a report of a failure of the given type with the stack text (see CaptureStack). The
// failure's own text is never recorded. Errors: "crash report: empty Kestovan home" for a blank
// home, else the folder, random-source or write error; the caller goes on failing either way.
base::Error CapturePanic(std::string_view home, std::string_view version,
                         const std::type_info& failure, std::string_view stack);
// The same for any failure value: its dynamic type names it.
template <typename T>
requires(!std::is_same_v<std::remove_cvref_t<T>, std::type_info>) base::Error
    CapturePanic(std::string_view home, std::string_view version, const T& failure,
                 std::string_view stack) {
  return CapturePanic(home, version, typeid(failure), stack);
}

// The valid stored reports, newest first, each sanitised again. A missing folder gives an empty
// list. Raw signal stack files are turned into reports first.
base::Result<std::vector<Pending>> List(std::string_view home);
// Only the first step of List: every complete raw signal stack becomes a report (and the reports
// are pruned); stored reports are not read. The crash capture runs it at every start.
void ConvertSignalStacks(std::string_view home);
// "no pending CLI crash reports": Load and Remove return this very value when nothing is stored,
// which the report command shows as nothing to do rather than as a failure.
inline const base::Error ErrNoPendingReports = base::NewError("no pending CLI crash reports");
// The report of id, or the newest for a blank id. Errors: ErrNoPendingReports,
// "CLI crash report \"<id>\" not found".
base::Result<Pending> Load(std::string_view home, std::string_view id);
// Deletes the report Load finds for id.
base::Error Remove(std::string_view home, std::string_view id);
// What the user sees before sending: two-space indented JSON of the sanitised report, "<", ">" and
// "&" written as they are, no final line feed.
base::Result<std::string> Preview(const Report& report);
// Posts the sanitised report to the collection service's "/report" through the proxy settings.
base::Error Send(const base::Context& ctx, const Report& report, const netclient::ProxySpec& proxy);

// ---- The parts of the above, for the tests ----

// A copy with the fixed fields set and every text sanitised to its limit (the device's texts too).
// The source and label stay when given (else "cli" and "panic"); the top frame comes from the
// sanitised stack, or, for a report without a stack, is its own one sanitised.
Report sanitizeReport(const Report& r);
bool valid(const Report& r);
// The ten redaction rules in order, then trimmed and cut to limit bytes.
std::string sanitizeText(std::string_view text, size_t limit);
// sanitizeText, then each frame line reduced: a source reference to "\t<path>/<file>:<line>",
// other lines with "(" to "<text before it>(...)"; at most 8,192 bytes.
std::string sanitizeStack(std::string_view stack);
// The first file line of the program's own code, prefixed with its function; else the first
// capture frame's; at most 300 bytes.
std::string topFrame(std::string_view sanitized_stack);
// Frames that belong to taking the failure down rather than to its cause: the stack capture, the
// crash handlers, the run time and the standard library raising and unwinding the failure.
bool isCrashCaptureFrame(std::string_view function);
// The longest valid UTF-8 prefix of at most limit bytes (text unchanged when it fits).
std::string clip(std::string_view text, size_t limit);
// The part of id before its first "-" as Unix nanoseconds (0 when it does not parse).
base::Time parseIDTime(std::string_view id);
// Send over a given client to a given endpoint URL.
base::Error sendWithClient(const base::Context& ctx, const netclient::HTTPClient& client,
                           const std::string& endpoint, const Report& report);

}  // namespace kestovan::crashreport
