// What a shell command is, judged from its text alone: a recognised project verifier (tests,
// type checks, linters), possibly behind read-only extraction steps; a command that may change
// the workspace; one that shows a file's content or reviews changes. Nothing is ever run.
// Anything that cannot be parsed or normalised is judged conservatively: no verification, may
// mutate, shows nothing, matches nothing. Pure functions, callable from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::evidence {

// Whether a command the model cites is the same as a command that ran: every segment of
// `expected` is covered by some segment of `actual`.
bool CommandMatches(std::string_view expected, std::string_view actual);
// A command parsed once for repeated matching: the words of each of its segments.
using CommandTokens = std::vector<std::vector<std::string>>;
CommandTokens ParseCommandTokens(std::string_view command);
// CommandMatches on commands parsed by ParseCommandTokens.
bool CommandTokensMatch(const CommandTokens& expected, const CommandTokens& actual);

// Every segment is a verifier or read-only, and at least one is a verifier.
bool IsDeliveryVerificationCommand(std::string_view command);
bool bashCommandIsVerification(std::string_view command);
bool bashContainsVerificationSegment(std::string_view command);
// On the static words of one segment (program name first).
bool bashSegmentIsVerification(const std::vector<std::string>& words);
// True when the command may change the workspace.
bool bashMayMutate(std::string_view command);

// Gate tests on the raw JSON arguments of a bash call ("command").
bool BashToolCallMixesMutationAndVerification(std::string_view args);
bool BashToolCallMasksVerificationExit(std::string_view args);
bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args);

// The text that tells the model which verifiers are recognised.
std::string VerificationCommandSummary();

// `path` arrives normalised, with forward slashes, lower-cased.
bool commandShowsContentForPath(std::string_view command, std::string_view path);
bool commandReviewsChanges(std::string_view command);
bool commandMentionsPaths(std::string_view command, const std::set<std::string>& paths);

// The trimmed commands of the "verification" evidence entries of complete_step arguments.
std::vector<std::string> completeStepVerificationCommands(std::string_view args);

}  // namespace kestovan::evidence
