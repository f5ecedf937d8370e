// The desktop's own crash reports, as far as the shell support needs them: the report record (the
// crash report package's, which the desktop's reports extend with the device, a fingerprint hint
// and the release channel), the pending queue they are written to, the device description and the
// text scrubbing.
//
// Reports about the desktop are never sent from where they arise: they are queued as files in
// "crash-pending" of the state folder and uploaded by a later start.
#pragma once

#include <string>
#include <string_view>

#include "crashreport/crashreport.h"
#include "desktop/version.h"

namespace kestovan::desktop {

using crashReport = crashreport::Report;
using deviceInfo = crashreport::DeviceInfo;

// The queue folder: "crash-pending" in the state folder (KESTOVAN_STATE_HOME, else the home
// folder).
std::string pendingCrashDir();

// Queues the report as a new file "<unix ns>-<pid>-<seq>.json" (compact JSON, mode 0600) in the
// queue folder (made with mode 0700) and keeps the 10 newest queue files. False when it could not
// be written; nothing half-written stays behind.
bool writePendingReport(const crashReport& report);
// The same in a given queue folder.
bool writePendingReportTo(const std::string& dir, const crashReport& report);

// This machine: the kernel name and release, the processor's model name, the logical processors
// available to the process and the memory in whole gibibytes (rounded half up). Parts that cannot
// be read stay empty (or 0).
deviceInfo collectDeviceInfo();

// The text with user names in home paths, e-mail addresses, keys, tokens and other secret-looking
// runs scrubbed, trimmed and cut to at most limit bytes (on a character boundary).
std::string sanitizeCrashText(std::string_view text, size_t limit);

}  // namespace kestovan::desktop
