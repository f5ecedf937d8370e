// The "/memory" command's parsing, dispatch and reports.
#include "control/memorycmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "memory/recall.h"

namespace kestovan::control {

namespace {

// These errors reach direct callers of the parsers. MemoryCommandText drops them and answers with
// the usage line of the subcommand instead.
const base::Error errMemcmdMissingArgument = base::NewError("missing argument");
const base::Error errMemcmdRestoreFields = base::NewError("expected reference and revision");
const base::Error errMemcmdRevisionNotPositive = base::NewError("revision must be positive");

// The whole text with its trailing line breaks removed.
std::string memcmdFinish(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Returns a copy because the catalogue is held only by a temporary shared pointer, which is gone
// once the statement ends.
std::string memcmdNone() { return std::string(i18n::Current()->ListMemoryNone); }

// The normalized scope, type and freshness of m, as the reports print them.
std::string memcmdScope(const memory::Memory& m) { return memory::NormalizeFactScope(m.Scope); }
std::string memcmdType(const memory::Memory& m) { return memory::NormalizeType(m.Type); }

bool memcmdBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The document lines shared by the overview and the instructions report; with_source adds the
// importing file to each import line.
void memcmdAppendDocs(std::string& out, const std::vector<instruction::Document>& docs,
                      bool with_source) {
  out += "instructions (low -> high precedence)\n";
  // The number printed is the position in the list, counted from 1, not a stored value. It agrees
  // with the header only while docs is ordered from lowest to highest precedence.
  int n = 0;
  for (const instruction::Document& d : docs) {
    out += fmt::format("  precedence={} scope={} path={}\n", ++n, d.Scope, d.Path);
    if (!memcmdBlank(d.Directory)) out += fmt::format("    directory={}\n", d.Directory);
    for (const instruction::Import& imp : d.Imports) {
      out += with_source ? fmt::format("    import={} source={}\n", imp.Path, imp.SourcePath)
                         : fmt::format("    import={}\n", imp.Path);
    }
  }
}

// The current time when now is the zero time.
base::Time memcmdNow(base::Time now) {
  // Lets a caller pass a default-constructed time to mean the present, while a fixed time gives a
  // repeatable report.
  return now == base::Time{} ? std::chrono::system_clock::now() : now;
}

// The archive report of a list of archived memories.
std::string memcmdArchiveReport(const std::vector<memory::ArchivedMemory>& archived) {
  // This line and the closing recover hint end without a line break, so a caller that appends more
  // text has to add its own.
  if (archived.empty()) return "archived memories: none";
  std::string out(i18n::Current()->ListMemoryArchived);
  out += "\n";
  for (const memory::ArchivedMemory& a : archived) {
    out += fmt::format("  [{}]({})\n", memory::displayTitle(a.Title, a.Name), a.Path);
    out += fmt::format("    id={}\n", a.ID);
    out += fmt::format("    revision={} scope={} type={} archived={}\n", a.Revision, memcmdScope(a),
                       memcmdType(a), formatMemoryTime(a.ArchivedAt));
    const std::string desc = memory::oneLine(a.Description);
    if (!desc.empty()) out += fmt::format("    description={}\n", desc);
  }
  out += "recover with /memory recover <archive-path>";
  return out;
}

}  // namespace

// ---- Display rules --------------------------------------------------------------------------

std::string formatMemoryTime(base::Time t) {
  // A zero time means that no time was recorded, and printing it would show a misleading date.
  if (t == base::Time{}) return "unknown";
  // Rounds down to whole seconds so that no fraction is printed: 12:00:00.9 becomes 12:00:00.
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The result keeps the order dir, then global_dir. Blank values are dropped, and equality is
// judged on the trimmed text alone: "/a" and " /a " give one entry, while "/a" and "/a/" give two.
std::vector<std::string> memoryStoreDirs(std::string_view dir, std::string_view global_dir) {
  std::vector<std::string> out;
  for (std::string_view d : {dir, global_dir}) {
    std::string t(base::TrimUnicodeSpace(d));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// ---- Parsing --------------------------------------------------------------------------------

memoryCommand parseMemoryCommand(std::string_view text) {
  // The leading "/memory" is optional. "/memory Restore  m1 3" gives sub "restore" and arg "m1 3":
  // only the subcommand is lower-cased, since references and paths may depend on case.
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.starts_with("/memory")) t = base::TrimUnicodeSpace(t.substr(7));
  // Both fields stay empty, which MemoryCommandText answers with the summary.
  if (t.empty()) return {};
  const size_t cut = t.find_first_of(" \t");
  if (cut == std::string_view::npos) return {.sub = base::ToLowerUnicode(t), .arg = ""};
  // Only the first blank or tab separates. Everything after it stays one string, and each
  // subcommand decides how to split it further.
  return {.sub = base::ToLowerUnicode(t.substr(0, cut)),
          .arg = std::string(base::TrimUnicodeSpace(t.substr(cut + 1)))};
}

// Takes the whole rest of the line as one value, so a path with blanks works with or without
// quotes. One matching outer pair is removed: "my note" in quotes gives my note, while a value
// with different quotes at its ends is kept as it is.
base::Result<std::string> singleMemoryArgument(std::string_view arg) {
  std::string_view t = base::TrimUnicodeSpace(arg);
  // The length check matters for a lone quote, which is its own first and last character and would
  // otherwise pass as a pair.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = base::TrimUnicodeSpace(t.substr(1, t.size() - 2));
  }
  // Checked after the quotes are removed, so a quoted empty or blank value also counts as missing.
  if (t.empty()) return base::Fail(errMemcmdMissingArgument);
  return std::string(t);
}

// Splits on white space and wants exactly two fields, so the reference cannot contain blanks, and
// quotes are not removed here. "m1 3" is accepted; "m1", "m1 3 x" and "m1 0" are refused.
base::Result<memoryRestoreArg> parseMemoryRestore(std::string_view arg) {
  const std::vector<std::string> fields = base::UnicodeFields(arg);
  if (fields.size() != 2) return base::Fail(errMemcmdRestoreFields);
  auto revision = base::Atoi(fields[1]);
  // The parse result is tested first because the value may be read only when parsing succeeded.
  if (!revision || *revision <= 0) return base::Fail(errMemcmdRevisionNotPositive);
  return memoryRestoreArg{.reference = fields[0], .revision = *revision};
}

// ---- Reports --------------------------------------------------------------------------------

std::string renderMemoryRecall(const memory::RecallResult& r) {
  // A recall that ran but found nothing still has its query, and a suppressed one has its reason,
  // so either gets a full report. Only when all three are missing is there nothing to show.
  if (memcmdBlank(r.Query) && r.Hits.empty() && r.Suppressed.empty()) {
    return "last memory recall: none";
  }
  std::string out = "last memory recall\n";
  out += fmt::format("  query={}\n", memory::oneLine(r.Query));
  out += fmt::format("  budget={}/{} omitted={}", r.UsedChars, r.CharBudget, r.Omitted);
  // Belongs to the budget line, which is why that line's break is added only afterwards.
  if (!r.Suppressed.empty()) out += " suppressed=" + memory::oneLine(r.Suppressed);
  out += "\n";
  for (const memory::RecallHit& h : r.Hits) {
    out += fmt::format("  id={} revision={} scope={} type={} freshness={} score={:.3f}\n",
                       h.Memory.ID, h.Memory.Revision, memcmdScope(h.Memory), memcmdType(h.Memory),
                       h.Freshness, h.Score);
    out += fmt::format("    name={} reason={}\n", h.Memory.Name, memory::oneLine(h.Reason));
  }
  return memcmdFinish(std::move(out));
}

std::string renderMemoryRevisions(MemoryControl& control, std::string_view reference) {
  // Holding the shared pointer keeps this set alive for the whole report, even if the controller
  // moves on to another one meanwhile.
  const std::shared_ptr<const memory::Set> set = control.Memory();
  if (!set) return memcmdNone();
  // The reference may be an ID or a name. The history is then fetched by the ID of the memory
  // found, so both forms lead to the same list.
  const std::optional<memory::Memory> active = set->Store.Read(reference);
  if (!active) return fmt::format("memory revisions: memory {} not found", base::Quote(reference));
  std::vector<memory::Memory> list{*active};
  for (memory::Memory& m : control.MemoryRevisions(active->ID)) list.push_back(std::move(m));
  // Newest revision first. The active memory was put in front and the sort is stable, so it stays
  // ahead of a history entry with the same revision number.
  std::stable_sort(list.begin(), list.end(), [](const memory::Memory& a, const memory::Memory& b) {
    return a.Revision > b.Revision;
  });
  std::string out = fmt::format("memory revisions id={} name={}\n", active->ID, active->Name);
  for (size_t i = 0; i < list.size(); i++) {
    const memory::Memory& m = list[i];
    // The position is tested as well as the number so that at most one row is marked. With an
    // active revision 3 and history entries 3 and 2, the first row is active and the second 3 is
    // history.
    const bool is_active = i == 0 && m.Revision == active->Revision;
    out += fmt::format("  revision={} {} updated={} scope={} type={} description={}\n", m.Revision,
                       is_active ? "active" : "history", formatMemoryTime(m.UpdatedAt),
                       memcmdScope(m), memcmdType(m), memory::oneLine(m.Description));
  }
  return memcmdFinish(std::move(out));
}

std::string renderMemoryArchives(const memory::Set* set) {
  if (!set) return memcmdNone();
  return memcmdArchiveReport(set->Store.ListArchived());
}

std::string renderMemoryInstructions(const memory::Set* set) {
  // Diagnostics count on their own, because a set whose documents all failed to load still has
  // something to report.
  if (!set || (set->Docs.empty() && set->InstructionDiagnostics.empty())) {
    return "instructions: none";
  }
  std::string out;
  // The header stands even without documents, so diagnostics have their context.
  memcmdAppendDocs(out, set->Docs, /*with_source=*/true);
  if (!set->InstructionDiagnostics.empty()) {
    out += "diagnostics\n";
    for (const instruction::Diagnostic& d : set->InstructionDiagnostics) {
      // The source path is preferred when there is one, otherwise the diagnostic's own path is
      // used. A line number is added only when it is positive, as in notes.md:12.
      std::string source = d.SourcePath.empty() ? d.Path : d.SourcePath;
      if (d.Line > 0) source += fmt::format(":{}", d.Line);
      out += fmt::format("  code={} source={} path={} message={}\n", d.Code, source, d.Path,
                         memory::oneLine(d.Message));
    }
  }
  return memcmdFinish(std::move(out));
}

std::string RenderMemorySummary(const memory::Set* set, base::Time now) {
  if (!set) return memcmdNone();
  // Both lists are read once and used for the emptiness check and for the printing, so the two
  // cannot disagree within one report.
  const std::vector<memory::Memory> active = set->Store.ListAll();
  const std::vector<memory::ArchivedMemory> archived = set->Store.ListArchived();
  // Instruction diagnostics do not count here; the instructions report shows them.
  if (set->Docs.empty() && active.empty() && archived.empty()) return memcmdNone();
  // Kept for the rest of the function so that the texts taken from this catalogue stay valid.
  const std::shared_ptr<const i18n::Messages> msg = i18n::Current();
  // Settled once before the loop, so the freshness of each memory is judged against the same
  // moment.
  now = memcmdNow(now);

  std::string out = "memory\n";
  if (!set->Docs.empty()) {
    out += "\n";
    memcmdAppendDocs(out, set->Docs, /*with_source=*/false);
  }
  if (!active.empty()) {
    out += "\n";
    out += msg->ListMemorySaved;
    out += "\n";
    for (const memory::Memory& m : active) {
      out += fmt::format("  [{}]({}.md)\n", memory::displayTitle(m.Title, m.Name), m.Name);
      out += fmt::format("    id={}\n", m.ID);
      out += fmt::format("    revision={} scope={} type={} freshness={}\n", m.Revision,
                         memcmdScope(m), memcmdType(m), memory::FreshnessFor(m, now));
      const std::string desc = memory::oneLine(m.Description);
      if (!desc.empty()) out += fmt::format("    description={}\n", desc);
    }
  }
  // The archive report ends without a line break, so one is added to keep the directory lines
  // apart from it.
  if (!archived.empty()) out += "\n" + memcmdArchiveReport(archived) + "\n";
  // The directories explain where the entries above are stored, so they are left out when only
  // instruction documents were listed.
  if (!active.empty() || !archived.empty()) {
    for (const std::string& dir : memoryStoreDirs(set->Store.Dir, set->Store.GlobalDir)) {
      out += fmt::format("  stored under {}\n", dir);
    }
  }
  out += "\n";
  // Trimmed so that exactly one line break stands between the hint and the usage text, whatever
  // the catalogue entry ends with.
  out += base::TrimUnicodeSpace(msg->MemoryEditHint);
  out += "\n";
  out += kMemoryUsage;
  return memcmdFinish(std::move(out));
}

MemoryCompletion MemoryCompletionData(const memory::Set* set) {
  MemoryCompletion out;
  if (!set) return out;
  // Adds a trimmed value once and keeps the order of first appearance, so a memory whose name
  // equals its ID is offered a single time.
  auto take = [&](std::string_view value) {
    std::string v(base::TrimUnicodeSpace(value));
    if (v.empty() || std::find(out.Refs.begin(), out.Refs.end(), v) != out.Refs.end()) return;
    out.Refs.push_back(std::move(v));
  };
  for (const memory::Memory& m : set->Store.ListAll()) {
    take(m.ID);
    take(m.Name);
  }
  for (const memory::ArchivedMemory& a : set->Store.ListArchived()) {
    // Archived memories are offered by path only, because the recover subcommand takes an archive
    // path and not an ID or name.
    std::string p(base::TrimUnicodeSpace(a.Path));
    if (!p.empty()) out.Archives.push_back(std::move(p));
  }
  return out;
}

// ---- Dispatch -------------------------------------------------------------------------------

std::string MemoryCommandText(MemoryControl* control, std::string_view text) {
  if (!control) return memcmdNone();
  const memoryCommand cmd = parseMemoryCommand(text);
  const std::string& sub = cmd.sub;
  if (sub.empty() || sub == "list" || sub == "summary") {
    // The temporary shared pointer lives until the end of the whole expression, so the raw pointer
    // stays valid while the report is built. The other reports that take a raw pointer below rely
    // on the same rule.
    return RenderMemorySummary(control->Memory().get(), std::chrono::system_clock::now());
  }
  if (sub == "recall") {
    if (!cmd.arg.empty()) return "usage: /memory recall";
    return renderMemoryRecall(control->LastMemoryRecall());
  }
  if (sub == "revisions") {
    auto ref = singleMemoryArgument(cmd.arg);
    if (!ref) return "usage: /memory revisions <id-or-name>";
    return renderMemoryRevisions(*control, *ref);
  }
  if (sub == "restore") {
    auto parsed = parseMemoryRestore(cmd.arg);
    if (!parsed) return "usage: /memory restore <id-or-name> <revision>";
    auto restored = control->RestoreMemory(parsed->reference, parsed->revision);
    if (!restored) return "memory restore: " + restored.error().Message();
    // Prints the revision of the memory that the control returned, not the number the user typed.
    return fmt::format("restored {} as revision={} id={} scope={}", restored->Name,
                       restored->Revision, restored->ID, memcmdScope(*restored));
  }
  if (sub == "archived" || sub == "archives") {
    if (!cmd.arg.empty()) return "usage: /memory archived";
    return renderMemoryArchives(control->Memory().get());
  }
  if (sub == "recover") {
    auto path = singleMemoryArgument(cmd.arg);
    if (!path) return "usage: /memory recover <archive-path>";
    auto recovered = control->RestoreArchivedMemory(*path);
    // A refusal by the control is shown with its own message, whereas a malformed argument gets
    // only the usage line.
    if (!recovered) return "memory recover: " + recovered.error().Message();
    return fmt::format("recovered {} as revision={} id={} scope={}", recovered->Name,
                       recovered->Revision, recovered->ID, memcmdScope(*recovered));
  }
  if (sub == "instructions") {
    if (!cmd.arg.empty()) return "usage: /memory instructions";
    return renderMemoryInstructions(control->Memory().get());
  }
  // The subcommand appears in lower case here, as the parser returned it, followed by the full
  // usage.
  return fmt::format("unknown /memory subcommand {}\n{}", sub, kMemoryUsage);
}

}  // namespace kestovan::control
