// The plain-text form of the capability report and the notice printed before a live probe.
#include "capdiag/render.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "capdiag/capdiag.h"
#include "textutil/controls.h"

namespace kestovan::capdiag {

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

// A value as written into the text. Names, events, paths and messages come from outside (settings
// files, package manifests, server output): their control characters, line feeds included, are
// shown as placeholders, so that a value can neither move the terminal nor forge a report line.
std::string v(std::string_view value) {
  return textutil::ShowControls(value, textutil::KeepBreaks::kNone);
}

void writeIssues(std::string& out, const std::vector<Issue>& issues) {
  // The iterator holds the string itself, not a position in it, so it stays valid while the string
  // grows. That is why its returned value can be ignored and why calls through it mix freely with
  // direct appends to out.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Issues ({})\n", issues.size());
  if (issues.empty()) out += "  (none)\n";
  // One headline per issue, then up to two indented lines. An empty name, source or remediation
  // leaves no label behind, so the shortest issue reads "  [info] note: nothing else".
  for (const Issue& i : issues) {
    fmt::format_to(it, "  [{}] {}", v(i.Severity), v(i.Code));
    if (!i.Name.empty()) fmt::format_to(it, " {}", v(i.Name));
    fmt::format_to(it, ": {}\n", v(i.Message));
    if (!i.Source.empty()) fmt::format_to(it, "    source: {}\n", v(i.Source));
    if (!i.Remediation.empty()) fmt::format_to(it, "    fix: {}\n", v(i.Remediation));
  }
  out += '\n';
}

void writeInstructions(std::string& out, const InstructionsReport& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Instructions ({})\n", r.Docs.size());
  for (const InstructionDoc& d : r.Docs) {
    // The number is the document's own Order field, not a loop counter, and the lines follow the
    // order of the vector. The numbers rise only if the list comes in sorted.
    fmt::format_to(it, "  {}. [{} depth={}] {}", d.Order, v(d.Scope), d.Depth, v(d.Path));
    if (!d.Directory.empty()) fmt::format_to(it, " (applies to {})", v(d.Directory));
    out += '\n';
  }
  if (r.Docs.empty()) out += "  (none)\n";
  out += '\n';
}

void writeHooks(std::string& out, const HookReport& h) {
  auto it = std::back_inserter(out);
  // Only entries are counted here; the sources are listed without a total. Unlike most other
  // blocks this one writes no "(none)" line, so an empty report leaves just the heading.
  fmt::format_to(it, "Hooks (project_defines={} entries={})\n", flag(h.ProjectDefinesHooks),
                 h.Entries.size());
  for (const HookSource& s : h.Sources) {
    fmt::format_to(it, "  source [{}] {} status={} hooks={}\n", v(s.Scope), v(s.Path), v(s.Status),
                   s.HookCount);
  }
  for (const HookEntry& e : h.Entries) {
    // The match pattern is quoted with escapes, which show its controls already.
    fmt::format_to(it, "  - {} scope={} match={} blocking={}\n", v(e.Event), v(e.Scope),
                   base::Quote(e.Match), flag(e.Blocking));
  }
  out += '\n';
}

void writePlugins(std::string& out, const PluginPackageReport& p) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "Plugins ({})\n", p.Packages.size());
  for (const PluginPackageInfo& pkg : p.Packages) {
    // The four counts are printed whether or not the package is enabled. Its warnings are left out
    // of the text.
    fmt::format_to(it, "  - {} enabled={} status={} skills={} commands={} hooks={} mcp={}\n",
                   v(pkg.Name), flag(pkg.Enabled), v(pkg.Status), pkg.Skills, pkg.Commands,
                   pkg.Hooks, pkg.MCPServers);
    fmt::format_to(it, "    root: {}\n", v(pkg.Root));
  }
  if (p.Packages.empty()) out += "  (none)\n";
  out += '\n';
}

// The last block: nothing follows it, not even an empty line.
void writeMCP(std::string& out, const MCPReport& m) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "MCP ({})\n", m.Servers.size());
  for (const MCPServerInfo& s : m.Servers) {
    // The line stays open here so that the runtime status and tool count can join it; the line
    // feed below closes it in each case.
    fmt::format_to(it, "  - {} transport={} intent={} source={} effective={}", v(s.Name),
                   v(s.Transport), v(s.StartIntent), v(s.Source), flag(s.Effective));
    if (!s.RuntimeStatus.empty()) fmt::format_to(it, " runtime={}", v(s.RuntimeStatus));
    // A zero count is left out, so the text does not tell a server without tools from one whose
    // tools were not counted.
    if (s.ToolCount > 0) fmt::format_to(it, " tools={}", s.ToolCount);
    out += '\n';
    if (!s.SourcePath.empty()) fmt::format_to(it, "    source_path: {}\n", v(s.SourcePath));
    // The elapsed time depends on the stage: "initialize" with 1250 gives "startup:
    // stage=initialize elapsed_ms=1250", while a time without a stage is not written.
    if (!s.StartupStage.empty()) {
      fmt::format_to(it, "    startup: stage={} elapsed_ms={}\n", v(s.StartupStage),
                     s.StartupElapsedMS);
    }
    if (!s.Error.empty()) fmt::format_to(it, "    error: {}\n", v(s.Error));
    if (!s.Stderr.empty()) fmt::format_to(it, "    stderr: {}\n", v(s.Stderr));
  }
  if (m.Servers.empty()) out += "  (none)\n";
}

}  // namespace

// Stands outside the unnamed namespace because the tests call it directly. The counts come from
// the report's counters and are not derived from Entries, so whoever fills the report must keep
// the two in step.
void writeAsset(std::string& out, std::string_view title, const AssetReport& a) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{} (winners={} shadowed={}", v(title), a.Winners, a.Shadowed);
  if (a.Disabled > 0) fmt::format_to(it, " disabled={}", a.Disabled);
  if (a.ParseErrors > 0) fmt::format_to(it, " errors={}", a.ParseErrors);
  // Closes the bracket opened in the first write, after the optional counts, as in "Commands
  // (winners=1 shadowed=0 errors=1)".
  out += ")\n";
  for (const RootInfo& r : a.Roots) {
    fmt::format_to(it, "  root {} status={}", v(r.Path), v(r.Status));
    if (!r.Scope.empty()) fmt::format_to(it, " scope={}", v(r.Scope));
    out += '\n';
  }
  for (const AssetEntry& e : a.Entries) {
    // Compares the raw status exactly, before it is made printable. An entry with a status other
    // than these two gets no line.
    if (e.Status == "winner" || e.Status == "error") {
      fmt::format_to(it, "  - {} [{}] {}\n", v(e.Name), v(e.Status), v(e.Path));
    }
  }
  out += '\n';
}

// The order of the calls is the layout that the tests pin. Each block before the last ends with
// its own empty line, so a block added after writeMCP would follow it without a gap.
std::string RenderText(const Report& r) {
  std::string out;
  auto it = std::back_inserter(out);
  out += "kestovan doctor capabilities\n";
  fmt::format_to(it, "root: {}  live: {}  schema: {}\n\n", v(r.Root), flag(r.Live),
                 r.SchemaVersion);
  // The totals are copied from the report's summary, not recounted from the blocks below.
  const Summary& s = r.Summary;
  fmt::format_to(it, "Summary\n  errors={} warnings={} infos={}\n", s.Errors, s.Warnings, s.Infos);
  fmt::format_to(it, "  instructions={} skills={} commands={} hooks={} plugins={} mcp={}\n\n",
                 s.Instructions, s.Skills, s.Commands, s.Hooks, s.Plugins, s.MCPServers);
  writeIssues(out, r.Issues);
  writeInstructions(out, r.Instructions);
  writeAsset(out, "Skills", r.Skills);
  writeAsset(out, "Commands", r.Commands);
  writeHooks(out, r.Hooks);
  writePlugins(out, r.Plugins);
  writeMCP(out, r.MCP);
  return out;
}

std::string LiveWarningMessage() {
  // The servers run as ordinary child processes of the probe's own host (no confinement), so the
  // notice says "separate", not "isolated".
  return "warning: --live will start third-party MCP servers in a separate process.\n"
         "They may access the network and receive configured environment variables and "
         "headers.\n"
         "Tools are not registered into the agent registry. Startup stats/schema cache writes are "
         "disabled.\n"
         "Host is always closed after the probe.";
}

}  // namespace kestovan::capdiag
