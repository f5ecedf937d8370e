// The "report" command: previews, sends (on the user's word) and deletes the local crash
// reports of kestovan-cli. Exit codes: 0 (also no report), 1 failure, 2 usage error.
//
//   kestovan report               the newest report, then "send it?" on a terminal
//   kestovan report list          every report, newest first
//   kestovan report show [ID]     one report (the newest without ID)
//   kestovan report send [ID]     uploads it and deletes it once the upload succeeded
//   kestovan report delete [ID]   deletes it unsent
//
// Results and the question go to the output, error lines (the catalogue's ErrorPrefix and the
// error) and the usage to the error output. Every sentence comes from the text catalogue.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "crashreport/crashreport.h"
#include "netclient/netclient.h"

namespace kestovan::cli {

// The words after "report" → exit code, over the process's standard streams.
int reportCommand(const ArgList& args);
// The same over given streams; interactive says whether the question may be asked.
int reportCommandWithIO(const ArgList& args, bool interactive, std::istream& in, std::ostream& out,
                        std::ostream& err);

// Whether the question may be asked: both standard input and standard output are terminals
// (isInteractive). Replaceable for tests.
std::function<bool()>& reportIsInteractive();
// The upload of one report; crashreport::Send. Replaceable for tests.
using reportUploadFunc = std::function<base::Error(const base::Context&, const crashreport::Report&,
                                                   const netclient::ProxySpec&)>;
reportUploadFunc& reportUpload();

// The report of id (the newest for a blank id) in home's "cli-crash-reports". Every error but
// crashreport::ErrNoPendingReports is printed as an error line on err.
base::Result<crashreport::Pending> loadCLIReport(std::string_view home, std::string_view id,
                                                 std::ostream& err);
// The exit code of a failed loadCLIReport: 0 after ReportNoPending on out for "no reports", else
// 1 (its line is printed already).
int reportLoadResult(const base::Error& load_error, std::ostream& out);
// Loads and previews one report.
int showCLIReport(std::string_view home, std::string_view id, std::ostream& out, std::ostream& err);
// The header, the capture time and the sanitised JSON of the report.
int printCLIReport(std::ostream& out, std::ostream& err, const crashreport::Pending& pending);
// Uploads the report with the configuration's proxy settings under a 10 s limit, then deletes
// it; a failed upload keeps it.
int sendPendingCLIReport(std::string_view home, std::ostream& out, std::ostream& err,
                         const crashreport::Pending& pending);

// The capture time of a report as the list and the preview show it: RFC 3339 in local time,
// whole seconds.
std::string reportCaptureTime(const crashreport::Pending& pending);

}  // namespace kestovan::cli
