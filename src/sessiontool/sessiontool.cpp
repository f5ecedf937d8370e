/*
 * Lists saved sessions as a Markdown table and renders one of them as a bounded transcript.
 * Listing follows the order given by the session code and opens only regular files for a preview.
 * Reading goes through fixed steps: decode the arguments, test the path against the folder, look
 * for a cleanup mark, check the file kinds, load, check the kinds again, then render. Message
 * contents and tool arguments are redacted before they are cut. Cancellation errors are returned
 * as they are; other failures carry the tool's name in front.
 */
#include "sessiontool/sessiontool.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "paths/paths.h"
#include "secrets/redact.h"
#include "session/list.h"
#include "session/load.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "textutil/grapheme.h"

namespace kestovan::sessiontool {

namespace jd = base::jsondecode;

namespace {

// Both limits count grapheme clusters after trimming, and the "..." of a cut comes on top of them.
constexpr long kMessageLimit = 2000;
constexpr long kToolArgsLimit = 1200;
constexpr int64_t kDefaultMaxTurns = 50;

// A regular file itself, not a link to one: a link could lead out of the folder, and a pipe would
// block the reader.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report its target. A file that has vanished
  // since the listing also gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Error linkError(std::string_view arg) {
  return base::Errorf("read_session: session {} is a symbolic link", base::Quote(arg));
}

// A folder, a pipe or another special file.
base::Error notFileError(std::string_view arg) {
  return base::Errorf("read_session: session {} is not a regular file", base::Quote(arg));
}

// The files the loader reads of a session must be regular files, not links: the transcript is
// opened without following a final link, and its event log, when present, must not be one either.
// Checked before and after the load, so that a link swapped in meanwhile is noticed too; the
// files may be replaced by saves in between, which is fine.
base::Error checkSessionFiles(const std::string& path, std::string_view arg) {
  // The transcript comes first, so a missing or unsuitable transcript is reported before anything
  // about its event log.
  for (const std::string& file : {path, store::SessionEventLog(path)}) {
    auto kind = session::ProbeSessionFile(file);
    if (!kind) return base::Errorf("read_session: {}", kind.error());
    switch (*kind) {
      case session::SessionFileKind::Regular:
        break;
      case session::SessionFileKind::Missing:
        // The transcript is required; its event log is optional.
        if (file == path) {
          // The probe reports a missing file as a kind and not as an error, so the text of a
          // failed open is made here, as in "open /s/nope.jsonl: no such file or directory".
          return base::Errorf("read_session: {}", base::ErrnoError("open " + path, ENOENT));
        }
        break;
      case session::SessionFileKind::Link:
        // Names the argument and not the file at fault, so a linked event log is reported under
        // its session.
        return linkError(arg);
      case session::SessionFileKind::NotRegular:
        return notFileError(arg);
    }
  }
  return {};
}

struct readArgs {
  std::string Session;
  // -1 marks an argument that was not given; 0 could not, since it asks for no limit.
  int64_t MaxTurns = -1;
  bool ShowToolResults = false;
};

base::Result<readArgs> decodeReadArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  readArgs a;
  // JSON null counts as no arguments at all; Execute then refuses the call because Session is
  // empty.
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", "sessiontool.readSessionArgs"));
  }
  // The fields are decoded in turn and the first error ends the chain. An absent field keeps the
  // default set in readArgs.
  base::Error err;
  (err = jd::DecodeString(jd::Field(*parsed, "session"), a.Session,
                          "Go struct field readSessionArgs.session")) ||
      (err = jd::DecodeInt(jd::Field(*parsed, "max_turns"), a.MaxTurns,
                           "Go struct field readSessionArgs.max_turns")) ||
      (err = jd::DecodeBool(jd::Field(*parsed, "show_tool_results"), a.ShowToolResults,
                            "Go struct field readSessionArgs.show_tool_results"));
  if (err) return base::Fail(err);
  return a;
}

// Redacted before the cut, so that a cut never splits a secret into a shape the redaction no
// longer recognises.
std::string shown(std::string_view text, long n) { return truncateRunes(secrets::Redact(text), n); }

}  // namespace

std::string truncateRunes(std::string_view text, long n) {
  return textutil::TruncateGraphemes(base::TrimSpace(text), n, "...");
}

std::string modelFromPath(std::string_view path) {
  std::string name = paths::Base(path);
  // 6 is the length of ".jsonl".
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  const size_t first = name.find('-');
  if (first == std::string::npos) return "(unknown)";
  std::string rest = name.substr(first + 1);
  // The time stamp in a usual file name holds one hyphen itself, so the model starts after the
  // second. Later hyphens stay: "a-b-c-d" gives "c-d", while "single-name" has only one and gives
  // "name".
  if (const size_t second = rest.find('-'); second != std::string::npos) {
    return rest.substr(second + 1);
  }
  return rest;
}

// ---- list_sessions -----------------------------------------------------------------------------

std::string ListSessionsTool::Description() const {
  return "List saved AI conversation sessions. Returns timestamp, model, turn count, preview, and "
         "file for each visible session, newest first. Uses session metadata (branch sidecar "
         "timestamps). Use read_session to view a session's conversation.";
}

std::string ListSessionsTool::Schema() const {
  return R"({"type":"object","properties":{},"required":[]})";
}

base::Result<std::string> ListSessionsTool::Execute(const base::Context& ctx, std::string_view) {
  auto sessions = session::ListSessionOrder(sessionDir_);
  if (!sessions) return base::Fail(base::Errorf("list_sessions: {}", sessions.error()));
  // Having no sessions is a normal answer, not an error.
  if (sessions->empty()) return std::string("No sessions found.\n");

  std::string out = fmt::format("# Saved Sessions ({} total)\n\n", sessions->size());
  out += "| # | Timestamp | Model | Turns | Preview | File\n";
  out += "|---|-----------|-------|-------|-----------------|-----\n";
  size_t n = 0;
  for (const session::SessionOrderInfo& s : *sessions) {
    // Asked before every row, because each one may read a file. A cancelled call returns the error
    // and drops the rows made so far.
    if (auto err = ctx.Err()) return base::Fail(err);
    // A transcript that is a link or a special file gets its row but is not read.
    session::SessionPreviewText preview;
    // When the file is skipped, the default preview prints as 0 turns and an empty cell.
    if (isRegularFile(s.Path)) preview = session::SessionPreview(s.Path);
    // Only the base name is printed; read_session joins such a bare name to its own folder.
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | {} | {} | `{}`\n", ++n,
                   base::FormatLocalTime(s.LastActivityAt, "%Y-%m-%d %H:%M"), modelFromPath(s.Path),
                   preview.Turns, secrets::Redact(preview.Preview), paths::Base(s.Path));
  }
  out += "\nUse `read_session` with the filename under \"File\" to view the session.\n";
  return out;
}

// ---- read_session ------------------------------------------------------------------------------

std::string ReadSessionTool::Description() const {
  return "Read a saved AI conversation session by file name (e.g. "
         "\"20260618-231556.000000000-gpt-4.jsonl\"). Returns a bounded, privacy-safe view: each "
         "message truncated to 2000 runes, no reasoning content, no system prompts, no tool result "
         "content (opt-in via show_tool_results). Use list_sessions to discover available "
         "sessions.";
}

std::string ReadSessionTool::Schema() const {
  // Built on the first call; callers get a copy.
  static const std::string schema = base::CompactJson(base::Json{
      {"type", "object"},
      {"properties",
       {{"session",
         {{"type", "string"},
          {"description",
           "Session file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\") or full path. Use "
           "list_sessions to see available sessions."}}},
        {"max_turns",
         {{"type", "integer"},
          {"description", "Maximum user-assistant turns to return (default 50). 0 = no limit."}}},
        {"show_tool_results",
         {{"type", "boolean"},
          {"description",
           "Include tool result content (default false). Tool results may contain secrets, "
           "command output, environment data, or private file contents."}}}}},
      {"required", base::Json::array({"session"})}});
  return schema;
}

base::Result<std::string> ReadSessionTool::Execute(const base::Context& ctx,
                                                   std::string_view rawArgs) {
  auto args = decodeReadArgs(rawArgs);
  if (!args) return base::Fail(base::Errorf("read_session: invalid args: {}", args.error()));
  // Covers an absent field, an empty string and null arguments alike, as all three leave Session
  // empty.
  if (args->Session.empty()) {
    return base::Fail(base::Errorf("read_session: 'session' argument is required"));
  }

  // A backslash also counts as a separator, so "..\x" is not joined to the folder but judged as a
  // path, and fails the prefix test. A bare ".." is joined, then cleaned to the parent folder, and
  // fails too.
  const bool bareName = args->Session.find_first_of("/\\") == std::string::npos;
  const std::string path =
      paths::CleanPath(bareName ? sessionDir_ + "/" + args->Session : args->Session);
  const std::string dir = paths::CleanPath(sessionDir_);
  // Without the closing slash a folder "/s" would also accept "/sx/a.jsonl". A folder "/" already
  // ends in one and must not get a second.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  // The folder itself passes this test; checkSessionFiles refuses it later, as it accepts only
  // regular files.
  if (path != dir && !path.starts_with(prefix)) {
    return base::Fail(base::Errorf("read_session: path {} is outside the session directory",
                                   base::Quote(args->Session)));
  }
  const std::string name = paths::Base(path);
  if (session::IsCleanupPending(path)) {
    return base::Fail(
        base::Errorf("read_session: session {} is pending cleanup", base::Quote(name)));
  }

  if (auto err = checkSessionFiles(path, args->Session)) return base::Fail(err);
  auto loaded = session::LoadSession(path);
  if (!loaded) return base::Fail(base::Errorf("read_session: {}", loaded.error()));
  if (auto err = checkSessionFiles(path, args->Session)) return base::Fail(err);
  // LoadSession takes no context, so a cancellation during the load is noticed only here.
  if (auto err = ctx.Err()) return base::Fail(err);

  const auto msgs = (*loaded)->Snapshot();
  // Only a session without any message counts as empty. One that holds just a system prompt yields
  // the title line alone.
  if (msgs.empty()) return std::string("Session is empty.\n");

  // Any negative number means the default: -5 gives 50 turns, as leaving the argument out does. 0
  // stays 0 and switches the limit off below.
  const int64_t limit = args->MaxTurns < 0 ? kDefaultMaxTurns : args->MaxTurns;
  std::string out = fmt::format("# Session: {}\n", name);
  auto add = std::back_inserter(out);
  int64_t turn = 0;
  // Roles other than the three handled here, such as "system", match no branch and leave no trace
  // in the output.
  for (const provider::Message& m : msgs) {
    if (m.Role == "user") {
      ++turn;
      // The cut falls at the first user message past the limit, so the last turn shown keeps all
      // its replies and tool calls. With a limit of 1, the second user message makes turn 2 and
      // ends the loop.
      if (limit != 0 && turn > limit) {
        out += "... (truncated, use max_turns to increase limit)\n";
        break;
      }
      fmt::format_to(add, "## User (turn {})\n{}\n\n", turn, shown(m.Content, kMessageLimit));
    } else if (m.Role == "assistant") {
      if (!m.Content.empty()) {
        // A reply that comes before any user message is labelled turn 1, not 0.
        fmt::format_to(add, "## Assistant (turn {})\n{}\n\n", turn == 0 ? 1 : turn,
                       shown(m.Content, kMessageLimit));
      }
      // Outside the content check, because a message may hold tool calls and no text; it then gets
      // this heading without an assistant heading.
      if (!m.ToolCalls.empty()) {
        out += "### Tool Calls\n\n";
        for (const provider::ToolCall& c : m.ToolCalls) {
          fmt::format_to(add, "- `{}({})`\n", c.Name, shown(c.Arguments, kToolArgsLimit));
        }
        out += "\n";
      }
    } else if (m.Role == "tool") {
      // The heading is written even when the content is withheld, so the reader still sees that
      // the tool answered.
      fmt::format_to(add, "### Tool Result: {}\n\n", m.Name);
      if (args->ShowToolResults && !m.Content.empty()) {
        fmt::format_to(add, "{}\n\n", shown(m.Content, kMessageLimit));
      }
    }
  }
  // The pieces were redacted one by one; this pass also covers names and secrets that span them.
  return secrets::Redact(out);
}

}  // namespace kestovan::sessiontool
