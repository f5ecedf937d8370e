// Reasoning and response language: the user's wish for the language of the final answer and,
// separately, of the model's visible reasoning (English or Simplified Chinese) reaches the model
// as a tag block at the start of a user message; the system prompt never changes. The reasoning
// setting "auto" infers Chinese from the user's own words.
//
//   WithResponseLanguage("Fix it", "zh")            // "<response-language>\n...\n\nFix it"
//   ResolveReasoningLanguage("auto", "请修复这个")    // "zh"
//
// Both writers skip a text whose leading blocks already hold their block, so a message never
// gets two. The settings also travel with a context into tool calls, so that child agents
// inherit them. Everything here is a pure function of its arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace kestovan::agent {

// Language values after normalisation.
inline constexpr std::string_view kLanguageEnglish = "en";
inline constexpr std::string_view kLanguageChinese = "zh";
inline constexpr std::string_view kLanguageAuto = "auto";

// Trimmed and lower-cased: "en"/"english" give "en"; "zh"/"cn"/"chinese"/"中文" give "zh";
// anything else "auto".
std::string NormalizeResponseLanguage(std::string_view setting);
std::string NormalizeReasoningLanguage(std::string_view setting);

// The reasoning setting, with "auto" inferred from the user's words in source.
std::string ResolveReasoningLanguage(std::string_view setting, std::string_view source);

// "zh" when the user's words in text are Chinese (at least 4 Han characters, or 2 with a CJK
// punctuation mark or a Chinese cue word), else "auto"; never "en". Tag blocks are skipped, and
// so are the reference blocks after a leading "Referenced context:".
std::string InferReasoningLanguageFromText(std::string_view text);

// The block of a setting after normalisation; "" for "auto".
std::string ResponseLanguageBlock(std::string_view setting);
std::string ReasoningLanguageBlock(std::string_view setting);

// text with the response block and a blank line in front; text unchanged for "auto" or when its
// leading blocks already include a response-language block.
std::string WithResponseLanguage(std::string_view text, std::string_view setting);
// text with the reasoning block (setting resolved against source) and a blank line in front;
// unchanged when none is due or its leading blocks already include one.
std::string WithReasoningLanguageForSource(std::string_view text, std::string_view setting,
                                           std::string_view source);
// The same with text as its own source.
std::string WithReasoningLanguage(std::string_view text, std::string_view setting);

// A context carrying the normalised setting.
base::Context WithResponseLanguagePreference(const base::Context& ctx, std::string_view setting);
base::Context WithReasoningLanguagePreference(const base::Context& ctx, std::string_view setting);
// The carried setting; "auto" when ctx carries none.
std::string ResponseLanguageFromContext(const base::Context& ctx);
std::string ReasoningLanguageFromContext(const base::Context& ctx);

}  // namespace kestovan::agent
