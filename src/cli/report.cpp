#include "cli/report.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/endpoints.h"
#include "base/unicode.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "config/accessors.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "netclient/url.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// Nothing leaves the machine for longer than this.
constexpr auto kReportUploadLimit = std::chrono::seconds(10);

// A catalogue text with its placeholders filled, and a line break.
std::string reportLine(std::string_view text, std::initializer_list<std::string_view> args = {}) {
  return control::fillCatalogueText(text, args) + "\n";
}

// The host the question names: that of the address the upload posts to.
std::string reportServiceHost() {
  const std::string base = base::CollectionServiceBase();
  auto url = netclient::ParseURL(base);
  return url && !url->host.empty() ? url->host : base;
}

int reportList(std::string_view home, std::ostream& out, std::ostream& err) {
  auto list = crashreport::List(home);
  if (!list) {
    printErrorLine(err, list.error().Message());
    return 1;
  }
  if (list->empty()) {
    out << reportLine(i18n::Current()->ReportNoPending);
    return 0;
  }
  for (const crashreport::Pending& p : *list) {
    out << p.ID << "  " << reportCaptureTime(p) << "  " << p.report.OS << '/' << p.report.Arch
        << "  " << p.report.Version << '\n';
  }
  return 0;
}

int reportDelete(std::string_view home, std::string_view id, std::ostream& out, std::ostream& err) {
  auto pending = loadCLIReport(home, id, err);
  if (!pending) return reportLoadResult(pending.error(), out);
  // Remove looks the report up again: a blank id must delete the one just named, not a newer
  // one written meanwhile. The report just loaded having vanished meanwhile is a failure too.
  if (base::Error e = crashreport::Remove(home, pending->ID)) {
    printErrorLine(err, e.Message());
    return 1;
  }
  out << reportLine(i18n::Current()->ReportDeletedFmt, {pending->ID});
  return 0;
}

// The bare command: the newest report, then the question (terminal) or the hint.
int reportPreviewAndAsk(std::string_view home, bool interactive, std::istream& in,
                        std::ostream& out, std::ostream& err) {
  auto pending = loadCLIReport(home, "", err);
  if (!pending) return reportLoadResult(pending.error(), out);
  if (int code = printCLIReport(out, err, *pending); code != 0) return code;
  const auto texts = i18n::Current();
  if (!interactive) {
    out << '\n' << reportLine(texts->ReportPreviewOnlyFmt, {pending->ID});
    return 0;
  }
  LineReader reader(in);
  const std::string question =
      "\n" + control::fillCatalogueText(texts->ReportSendPrompt, {reportServiceHost()});
  const std::optional<std::string> answer = askLine(reader, out, question, "y/N");
  if (answer && answerIsYes(*answer)) return sendPendingCLIReport(home, out, err, *pending);
  // Without a line the prompt's line is still open.
  if (!answer) out << '\n';
  out << reportLine(texts->ReportKept);
  return 0;
}

}  // namespace

std::function<bool()>& reportIsInteractive() {
  static std::function<bool()> interactive = isInteractive;
  return interactive;
}

reportUploadFunc& reportUpload() {
  static reportUploadFunc upload = crashreport::Send;
  return upload;
}

std::string reportCaptureTime(const crashreport::Pending& pending) {
  return base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(pending.CapturedAt()));
}

base::Result<crashreport::Pending> loadCLIReport(std::string_view home, std::string_view id,
                                                 std::ostream& err) {
  auto pending = crashreport::Load(home, id);
  if (!pending && !base::Is(pending.error(), crashreport::ErrNoPendingReports)) {
    printErrorLine(err, pending.error().Message());
  }
  return pending;
}

int reportLoadResult(const base::Error& load_error, std::ostream& out) {
  if (!base::Is(load_error, crashreport::ErrNoPendingReports)) return 1;
  out << reportLine(i18n::Current()->ReportNoPending);
  return 0;
}

int showCLIReport(std::string_view home, std::string_view id, std::ostream& out,
                  std::ostream& err) {
  auto pending = loadCLIReport(home, id, err);
  if (!pending) return reportLoadResult(pending.error(), out);
  return printCLIReport(out, err, *pending);
}

int printCLIReport(std::ostream& out, std::ostream& err, const crashreport::Pending& pending) {
  auto preview = crashreport::Preview(pending.report);
  if (!preview) {
    printErrorLine(err, preview.error().Message());
    return 1;
  }
  const auto texts = i18n::Current();
  out << reportLine(texts->ReportHeaderFmt, {pending.ID})
      << reportLine(texts->ReportCapturedFmt, {reportCaptureTime(pending)}) << '\n'
      << *preview << '\n';
  out.flush();
  return 0;
}

int sendPendingCLIReport(std::string_view home, std::ostream& out, std::ostream& err,
                         const crashreport::Pending& pending) {
  const auto texts = i18n::Current();
  // The user's configuration alone: a workspace's project file cannot name the proxy.
  auto cfg = loadUserConfigAlone();
  if (!cfg) {
    printErrorLine(
        err, control::fillCatalogueText(texts->ReportConfigFailedFmt, {cfg.error().Message()}));
    return 1;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kReportUploadLimit);
  base::Error sent = reportUpload()(ctx, pending.report, config::NetworkProxySpec(&*cfg));
  cancel();
  if (sent) {
    printErrorLine(err, control::fillCatalogueText(texts->ReportUploadFailedFmt, {sent.Message()}));
    return 1;
  }
  if (base::Error e = crashreport::Remove(home, pending.ID)) {
    printErrorLine(err,
                   control::fillCatalogueText(texts->ReportSentDeleteFailedFmt, {e.Message()}));
    return 1;
  }
  out << reportLine(texts->ReportSentFmt, {pending.ID});
  return 0;
}

int reportCommandWithIO(const ArgList& args, bool interactive, std::istream& in, std::ostream& out,
                        std::ostream& err) {
  const auto texts = i18n::Current();
  auto usage = [&] {
    err << texts->ReportUsageBody;
    err.flush();
    return 2;
  };
  if (args.size() > 2) return usage();
  const std::string action =
      args.empty() ? "" : base::ToLowerUnicode(base::TrimUnicodeSpace(args[0]));
  const std::string id = args.size() < 2 ? "" : std::string(base::TrimUnicodeSpace(args[1]));
  const std::string home = paths::KestovanHomeDir();

  int code = 2;
  if (action.empty()) {
    code = reportPreviewAndAsk(home, interactive, in, out, err);
  } else if (action == "list") {
    code = id.empty() ? reportList(home, out, err) : usage();
  } else if (action == "show") {
    code = showCLIReport(home, id, out, err);
  } else if (action == "send") {
    auto pending = loadCLIReport(home, id, err);
    code = pending ? sendPendingCLIReport(home, out, err, *pending)
                   : reportLoadResult(pending.error(), out);
  } else if (action == "delete") {
    code = reportDelete(home, id, out, err);
  } else {
    code = usage();
  }
  out.flush();
  err.flush();
  return code;
}

int reportCommand(const ArgList& args) {
  return reportCommandWithIO(args, reportIsInteractive()(), std::cin, std::cout, std::cerr);
}

}  // namespace kestovan::cli
