// What compaction and stale-result maintenance write about what they remove: a model-written
// summary of a list of messages (one tool-less request on the agent's own provider), a plain
// fallback text when no summary can be had, and an archive file that keeps the removed messages.
//
// Archive files hold whole tool outputs, so the folder is created 0700 and each file 0600 with
// O_CREAT|O_EXCL; a second file in the same millisecond gets a numbered suffix instead of
// replacing the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::agent {

// The limit of one summariser request, derived from the caller's context.
inline constexpr base::Duration kSummarizeTimeout = std::chrono::seconds(90);

// An answer of only white space.
inline const base::Error ErrSummarizerEmpty = base::NewError("summarizer returned empty output");

// The system message of a summariser request, with the focus section when instructions (trimmed)
// are not empty.
std::string summarizerPrompt(std::string_view instructions);
// The messages as "[role]" sections (local-only messages, reasoning and images left out).
std::string renderTranscript(std::span<const provider::Message> msgs);
// "(no arguments)", "(N bytes)" for text that is no JSON object, else "{k1, k2} (N keys)".
std::string summarizeToolArgs(std::string_view args);
// The text that stands in for a summary that could not be had.
std::string mechanicalFoldDigest(int64_t folded, std::string_view archive_path);

// "YYYYMMDD-HHMMSS.mmm" in local time (the archive file name without its extension).
std::string archiveStamp(base::Time t);
// Writes the messages as transcript lines into a new file of dir named by the local time t;
// returns its path. A partly written file stays.
base::Result<std::string> archiveMessages(const std::string& dir,
                                          std::span<const provider::Message> msgs, base::Time t);

// One summariser: the agent's provider, clock (the deadline runs on it), temperature and the
// sink and pricing its usage is reported with.
struct Summarizer {
  provider::Provider* prov = nullptr;
  base::Clock* clock = nullptr;
  double temperature = 0;
  event::Sink* sink = nullptr;
  std::shared_ptr<const provider::Pricing> pricing;

  // One request under kSummarizeTimeout; provider errors, error chunks, the deadline and
  // cancellation end it with that error, an empty answer with ErrSummarizerEmpty.
  base::Result<std::string> summarize(const base::Context& ctx,
                                      std::span<const provider::Message> msgs,
                                      std::string_view instructions) const;
  // summarize, once more after a failure that is neither a deadline nor a cancellation.
  base::Result<std::string> summarizeWithRetry(const base::Context& ctx,
                                               std::span<const provider::Message> msgs,
                                               std::string_view instructions) const;
};

}  // namespace kestovan::agent
