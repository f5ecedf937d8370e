// Research goals on the controller side: the evidence blocks a model reply reports findings in,
// the one-line direction summary of a goal turn, and the records the controller hands to the
// research task store of the workspace (dedozevuzere/store.h). The controller operations that
// bind a goal to its task and record every goal turn's trace live in research.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::control {

// Evidence blocks open with this tag; both closing spellings end one.
inline constexpr std::string_view kDedoZevuzereEvidenceOpen = "<autoresearch-evidence>";
inline constexpr std::string_view kDedoZevuzereEvidenceClose = "</autoresearch-evidence>";
inline constexpr std::string_view kDedoZevuzereEvidenceCloseAlt = "</dedozevuzere-evidence>";

// The longest direction summary, in bytes.
inline constexpr size_t kDedoZevuzereDirectionSummaryBytes = 160;

// The marker of a readiness failure inside a goal's continuation prompt.
inline constexpr std::string_view kDedoZevuzereReadinessFailed =
    "DedoZevuzere readiness check failed";

// One finding to record for a task.
struct DedoZevuzereEvidenceInput {
  std::string ID;
  std::string Kind;
  std::string Summary;
  std::string Source;
  std::string Command;
  std::optional<std::vector<std::string>> Paths;
  bool Accepted = false;

  bool operator==(const DedoZevuzereEvidenceInput&) const = default;
};

// One object of an evidence block ("criterion_id" and the finding's keys); every key may be
// missing.
struct dedoZevuzereEvidenceBlock {
  std::string CriterionID;
  DedoZevuzereEvidenceInput Evidence;

  bool operator==(const dedoZevuzereEvidenceBlock&) const = default;
};

// What preparing a goal's research task gives: the task (id and, when it was just created, its
// create token), the error text of a named task that could not be resumed, the notice to show.
struct dedoZevuzerePrepared {
  std::string TaskID;
  std::string CreateToken;
  std::string ResumeError;
  std::string Notice;
  bool Created = false;
};

// The blocks of text in order. A body is an array of objects or one object; a body that is
// neither is skipped; an opening tag without a closing one ends the scan.
std::vector<dedoZevuzereEvidenceBlock> parseDedoZevuzereEvidenceBlocks(std::string_view text);

// text without its evidence blocks; an unclosed block runs to the end of the text.
std::string stripDedoZevuzereEvidenceBlocks(std::string_view text);

// The first line of a reply (evidence blocks left out) that is not blank and not a goal marker,
// cut to 160 bytes; "turn completed" when there is none.
std::string dedoZevuzereDirectionSummary(std::string_view text);

}  // namespace kestovan::control
