// "doctor repair": the configuration check and repair. It runs before any configuration is
// loaded (the dispatcher skips the load for it), so a file that no longer loads can be repaired.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cli/doctor.h"
#include "cli/flagset.h"
#include "repair/config_repair.h"

namespace kestovan::cli {

namespace {

constexpr char kRepairUsage[] =
    "usage: kestovan doctor repair [--root PATH] [--apply] [--project] [--json]\n";

std::string repairReportText(const repair::ConfigReport& report, bool apply) {
  std::string out = "Kestovan repair report\n";
  for (const repair::ConfigCheck& check : report.Checks) {
    // A path that could not even be examined is not missing: its error is shown.
    const std::string state = !check.Valid    ? "invalid: " + check.Error
                              : !check.Exists ? "missing (defaults apply)"
                                              : "ok";
    out += fmt::format("  {:<8} {}\n             {}\n", check.Scope, state, check.Path);
  }
  for (const std::string& line : report.Applied) out += "  applied: " + line + "\n";
  if (!apply) out += "  dry run; pass --apply to repair the global config\n";
  return out;
}

}  // namespace

int doctorRepairCommand(const doctorIO& io, const ArgList& args) {
  flagSet fs("doctor repair");
  fs.SetOutput(io.err);
  std::string* root = fs.String("root", ".", "project root to inspect");
  bool* apply = fs.Bool(
      "apply", false, "quarantine invalid config and restore the last-known-good global snapshot");
  bool* project =
      fs.Bool("project", false, "allow --apply to quarantine an invalid project kestovan.toml");
  bool* json = fs.Bool("json", false, "print result as JSON");
  if (fs.Parse(args)) return 2;
  if (!fs.Args().empty()) {
    std::fputs(kRepairUsage, io.err);
    return 2;
  }

  const repair::ConfigRepairResult result =
      repair::InspectAndRepairConfig({.Root = *root, .Apply = *apply, .AllowProject = *project});
  if (result.Err) {
    std::fprintf(io.err, "error: %s\n", result.Err.Message().c_str());
    return 1;
  }

  const std::string text =
      *json ? repair::configReportJsonText(result.Report) : repairReportText(result.Report, *apply);
  if (std::string failure = writeDoctorOutput(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write repair report: %s\n", failure.c_str());
    return 1;
  }

  for (const repair::ConfigCheck& check : result.Report.Checks) {
    if (check.Exists && !check.Valid) return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
