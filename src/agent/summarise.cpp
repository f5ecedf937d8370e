#include "agent/summarise.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"

namespace kestovan::agent {

namespace {

// The wording promises the model that user turns and the recent tail stay beside the summary, so
// it has to change if the caller stops keeping them.
constexpr std::string_view kSummarizerPrompt =
    "You are compacting the earlier part of a coding agent's conversation to save context. The "
    "agent keeps your summary alongside the user's own turns (kept verbatim) and the recent tail; "
    "your job is to fold the assistant/tool work into a briefing it can resume from.\n"
    "\n"
    "Write under these exact headings, omitting a heading only if it has no content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work (names, paths, IDs, versions, tokens, "
    "preferences, hard \"never do X\" rules), in their own words. Be exhaustive; this is the "
    "durable contract, so prefer over- to under-including.\n"
    "\n"
    "## Goal\n"
    "The user's request and intent.\n"
    "\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why, so they are not re-litigated or reversed.\n"
    "\n"
    "## Files & code\n"
    "Files read or modified, with the facts that matter: signatures, line locations, data shapes "
    "and the exact edits applied.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their relevant results: what passed, what failed, the "
    "error text that matters.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems hit and how they were resolved (or not), so dead ends are not repeated.\n"
    "\n"
    "## Pending & next step\n"
    "What is still in progress or unstarted, and the single most concrete next action to take.\n"
    "\n"
    "Rules: be terse — bullet points and fragments, not prose. Preserve identifiers, paths, and "
    "numbers exactly. Do NOT invent anything not present in the messages; if something is "
    "unknown, leave it out rather than guessing.";

// Bounds the search for a free file name: the plain name first, then suffixes -1 to -999.
constexpr int kArchiveNameAttempts = 1000;

}  // namespace

std::string summarizerPrompt(std::string_view instructions) {
  std::string out(kSummarizerPrompt);
  std::string_view focus = base::TrimSpace(instructions);
  if (!focus.empty()) {
    out.append("\n\nAdditional focus for this compaction (prioritize keeping this):\n");
    out.append(focus);
  }
  return out;
}

// Tool results go in whole, while the arguments of a call shrink to their key names. A message
// whose role is none of the four tested adds nothing.
std::string renderTranscript(std::span<const provider::Message> msgs) {
  std::string out;
  for (const provider::Message& m : msgs) {
    if (m.LocalOnly) continue;
    if (m.Role == provider::RoleUser || m.Role == provider::RoleSystem) {
      out.append("[").append(m.Role).append("]\n").append(m.Content).append("\n\n");
    } else if (m.Role == provider::RoleTool) {
      out.append("[tool ").append(m.Name).append(" result]\n").append(m.Content).append("\n\n");
    } else if (m.Role == provider::RoleAssistant) {
      // An assistant turn may consist of tool calls alone, in which case the heading is skipped.
      // The blank line that closes the turn is added after the calls, so text and calls stay
      // together.
      if (!m.Content.empty()) out.append("[assistant]\n").append(m.Content).append("\n");
      for (const provider::ToolCall& c : m.ToolCalls) {
        out.append("[assistant calls ")
            .append(c.Name)
            .append("] ")
            .append(summarizeToolArgs(c.Arguments))
            .append("\n");
      }
      out.append("\n");
    }
  }
  return out;
}

// Shows which arguments were passed without their values, which keeps large ones out of the
// prompt. For example, {"path":"a","cmd":"b"} becomes "{cmd, path} (2 keys)".
std::string summarizeToolArgs(std::string_view args) {
  if (args.empty()) return "(no arguments)";
  base::Result<base::Json> parsed = base::ParseJson(args);
  // A JSON null counts as an object without keys and gives "{} (0 keys)"; arrays, scalars and
  // unparsable text give only their size.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return fmt::format("({} bytes)", args.size());
  }
  std::vector<std::string> keys;
  if (parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  }
  // Sorting makes the output independent of key order, and std::unique needs it because it drops
  // only adjacent duplicates.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return fmt::format("{{{}}} ({} keys)", fmt::join(keys, ", "), keys.size());
}

std::string mechanicalFoldDigest(int64_t folded, std::string_view archive_path) {
  // Either form ends the sentence, so the closing advice reads correctly with or without a path.
  std::string where = archive_path.empty() ? "." : fmt::format(" (archived to {}).", archive_path);
  return fmt::format(
      "{} earlier message(s) were folded here to free context, but the automatic summary was "
      "unavailable{} Ask the user if you need details from before this point.",
      folded, where);
}

std::string archiveStamp(base::Time t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  int64_t milli = ms.count() % 1000;
  std::tm tm{};
  std::time_t s = secs;
  // Division and remainder truncate toward zero, so a time before the epoch needs a borrow: -1 ms
  // gives 0 s and -1 ms, which becomes -1 s and 999 ms.
  if (milli < 0) {
    milli += 1000;
    s--;
  }
  localtime_r(&s, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

base::Result<std::string> archiveMessages(const std::string& dir,
                                          std::span<const provider::Message> msgs, base::Time t) {
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return base::Fail(err);
  const std::string stamp = archiveStamp(t);
  std::string path;
  fileutil::Fd fd;
  // O_EXCL makes the existence check and the creation one step, so two writers cannot get the same
  // file. Only EEXIST moves on to the next suffix; any other error would not be cured by a new
  // name.
  for (int n = 0; n < kArchiveNameAttempts; n++) {
    path = dir + "/" + stamp + (n == 0 ? std::string() : fmt::format("-{}", n)) + ".jsonl";
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST) return base::Fail(base::ErrnoError("open " + path));
  }
  if (!fd) return base::Fail(base::ErrnoError("open " + path, EEXIST));

  std::string data;
  // Unlike the rendered transcript, the archive also takes local-only messages.
  for (const provider::Message& m : msgs) {
    provider::AppendMessage(data, m);
    data.push_back('\n');
  }
  if (const int err = fileutil::WriteAll(fd.get(), data); err != 0) {
    return base::Fail(base::ErrnoError("write " + path, err));
  }
  // Closing is checked because a file system may report a delayed write error only at this point.
  if (fd.Close() != 0) return base::Fail(base::ErrnoError("close " + path));
  return path;
}

// prov and clock must be set, as both are dereferenced unchecked; sink may be null, and then no
// usage is reported.
base::Result<std::string> Summarizer::summarize(const base::Context& ctx,
                                                std::span<const provider::Message> msgs,
                                                std::string_view instructions) const {
  // The derived context ends on every way out, which also stops a stream still running.
  auto [sctx, cancel] = base::WithTimeout(ctx, kSummarizeTimeout, *clock);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  provider::Message sys;
  sys.Role = std::string(provider::RoleSystem);
  sys.Content = summarizerPrompt(instructions);
  provider::Message user;
  user.Role = std::string(provider::RoleUser);
  user.Content = renderTranscript(msgs);
  provider::Request req;
  req.Messages = provider::SharedMessages({std::move(sys), std::move(user)});
  req.Temperature = provider::OptionalTemperature(temperature);

  auto started = prov->Stream(sctx, req);
  // The context's own error takes precedence, so that summarizeWithRetry recognises a deadline or
  // cancellation even if the provider reports it differently.
  if (!started) return base::Fail(sctx.Done() ? sctx.Err() : started.error());
  std::shared_ptr<base::Chan<provider::Chunk>> chunks = *started;

  std::string text;
  std::shared_ptr<provider::Usage> usage;
  for (;;) {
    std::optional<provider::Chunk> next = chunks->Recv(sctx);
    // Tested before the end-of-stream check; otherwise text cut short by an ended context could be
    // returned as a complete summary.
    if (sctx.Done()) return base::Fail(sctx.Err());
    if (!next) break;
    switch (next->Type) {
      case provider::ChunkText:
        text.append(next->Text);
        break;
      case provider::ChunkUsage:
        // A later usage chunk replaces the earlier one; the counts are not added up.
        if (next->Usage) usage = next->Usage;
        break;
      case provider::ChunkError:
        if (sctx.Done()) return base::Fail(sctx.Err());
        return base::Fail(next->Err ? next->Err : base::NewError("model stream failed"));
      default:
        break;
    }
  }
  // Reported before the empty check, so an answer without text still has its tokens counted.
  // Attempts that end in an error return earlier and emit nothing.
  if (usage && usage->TotalTokens > 0 && sink) {
    event::Event e;
    e.Kind = event::Kind::Usage;
    e.Usage = usage;
    e.Pricing = pricing;
    e.UsageSource = "compaction";
    sink->Emit(std::move(e));
  }
  std::string summary = base::Trimmed(text);
  if (summary.empty()) return base::Fail(ErrSummarizerEmpty);
  return summary;
}

// Each attempt gets its own 90-second limit: a first one failing after 80 seconds can still be
// followed by a full second one, about 170 seconds in total. The second result is returned
// whatever it is, and an empty answer counts as a failure worth repeating.
base::Result<std::string> Summarizer::summarizeWithRetry(const base::Context& ctx,
                                                         std::span<const provider::Message> msgs,
                                                         std::string_view instructions) const {
  base::Result<std::string> first = summarize(ctx, msgs, instructions);
  if (first || base::Is(first.error(), base::DeadlineExceeded) ||
      base::Is(first.error(), base::Canceled)) {
    return first;
  }
  return summarize(ctx, msgs, instructions);
}

}  // namespace kestovan::agent
