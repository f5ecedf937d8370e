// The session tools: `list_sessions`, a Markdown table of the saved sessions of one session folder
// (newest activity first, times in the local zone), and `read_session`, one of those sessions as a
// bounded Markdown transcript.
//
//   registry.Register(std::make_shared<ListSessionsTool>(dir));
//   registry.Register(std::make_shared<ReadSessionTool>(dir));
//
// read_session never shows reasoning, system prompts, images or tool call ids, cuts every message
// and shows tool results only when asked; its whole answer passes through secret redaction. The
// session it reads must lie inside the folder by a lexical test, and its transcript and event log
// must be regular files, not symbolic links (the transcript is opened with O_NOFOLLOW). A listed
// transcript that is not a regular file gets its row in list_sessions but is never read.
//
// Both tools keep nothing but their folder: every call reads the folder and the transcript afresh,
// through the session loader, so calls may run concurrently with each other and with saves.
#pragma once

#include <string>
#include <string_view>

#include "tool/tool.h"

namespace kestovan::sessiontool {

class ListSessionsTool final : public tool::Tool {
 public:
  explicit ListSessionsTool(std::string sessionDir) : sessionDir_(std::move(sessionDir)) {}

  std::string Name() const override { return "list_sessions"; }
  std::string Description() const override;
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  // The arguments are ignored.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::string sessionDir_;
};

class ReadSessionTool final : public tool::Tool {
 public:
  explicit ReadSessionTool(std::string sessionDir) : sessionDir_(std::move(sessionDir)) {}

  std::string Name() const override { return "read_session"; }
  std::string Description() const override;
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::string sessionDir_;
};

// The text trimmed, then cut to its first n grapheme clusters with "..." appended when anything
// was cut.
std::string truncateRunes(std::string_view text, long n);

// The model label of a session file: the file name without ".jsonl"; "(unknown)" without any
// "-"; else the text after the first "-", or, when that holds another "-", the text after that
// one ("20260618-231556.000000000-gpt-4.jsonl" gives "gpt-4").
std::string modelFromPath(std::string_view path);

}  // namespace kestovan::sessiontool
