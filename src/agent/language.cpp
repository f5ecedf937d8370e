/*
 * Normalises language settings to "en", "zh" or "auto", turns them into tag blocks in front of
 * user messages, and infers Chinese reasoning from the user's own words. A response setting of
 * "auto" adds no block; a reasoning setting of "auto" is first resolved by stripping injected and
 * referenced text and counting Han characters in the rest. Both writers scan the leading blocks
 * before they prepend, so applying them again leaves the text as it is. The Seams methods run the
 * response writer first and the reasoning writer second, which puts the reasoning block on top.
 */
#include "agent/language.h"

#include <unicode/uscript.h>

#include <array>
#include <memory>
#include <optional>

#include "agent/agent.h"
#include "base/format.h"
#include "base/unicode.h"
#include "usertext/usertext.h"

namespace kestovan::agent {

namespace {

// The tag name written here has to equal usertext::kResponseLanguageTag, because
// hasLeadingInjectedBlock searches for that constant. If the two drifted apart, a second pass
// would no longer find the block and would add another.
constexpr std::string_view kResponseBlockEnglish =
    "<response-language>\nFinal answer language preference: use English for user-facing replies "
    "unless the user explicitly asks for another language. Keep code, identifiers, file paths, "
    "shell commands, and untranslated technical terms in their original form.\n"
    "</response-language>";

constexpr std::string_view kResponseBlockChinese =
    "<response-language>\nFinal answer language preference: use Simplified Chinese for "
    "user-facing replies unless the user explicitly asks for another language. Keep code, "
    "identifiers, file paths, shell commands, and untranslated technical terms in their original "
    "form.\n</response-language>";

constexpr std::string_view kReasoningBlockEnglish =
    "<reasoning-language>\nVisible reasoning/thinking text preference: use English when the "
    "provider exposes reasoning text. Keep code, identifiers, file paths, shell commands, and "
    "untranslated technical terms in their original form. This preference does not override an "
    "explicit user request for the final answer language.\n</reasoning-language>";

// Adjacent literals join without a separator, so the breaks inside the sentence add nothing to the
// text; the line breaks the model sees are the written \n.
constexpr std::string_view kReasoningBlockChinese =
    "<reasoning-language>\n"
    "必须使用简体中文书写全部可见思考/"
    "推理文本：从第一个字开始就用中文，并在整轮内保持中文，即使系统提示词、工具说明、工具输出或引用"
    "的代码是英文。代码、标识符、文件路径、shell "
    "命令和未翻译的技术术语保持原文。此要求只约束可见思考文本，不覆盖用户对最终回答语言的明确要求。"
    "\n"
    "</reasoning-language>";

// Words that make two Han characters count as a Chinese request.
constexpr std::array<std::string_view, 30> kChineseReasoningCues = {
    "你好", "请",   "帮我", "帮忙", "看看", "看下", "解释",   "说明", "总结", "分析",
    "修复", "实现", "优化", "排查", "处理", "继续", "为什么", "怎么", "是否", "能否",
    "支持", "设置", "中文", "思考", "问题", "报错", "代码",   "文件", "这个", "那个",
};

constexpr std::string_view kReferencedContextLabel = "Referenced context:";

const base::ContextKey kResponseLanguageKey{"agent.response-language"};
const base::ContextKey kReasoningLanguageKey{"agent.reasoning-language"};

// An unknown or empty setting is no error but falls through to "auto": "zh-cn" matches none of the
// comparisons and so adds no response block. The three results map to themselves, so normalising
// twice is harmless.
std::string normalizeLanguage(std::string_view setting) {
  const std::string v = base::ToLowerUnicode(base::TrimUnicodeSpace(setting));
  if (v == "en" || v == "english") return std::string(kLanguageEnglish);
  if (v == "zh" || v == "cn" || v == "chinese" || v == "中文") {
    return std::string(kLanguageChinese);
  }
  return std::string(kLanguageAuto);
}

// A plain substring search over the UTF-8 bytes, so a cue also counts in the middle of a longer
// phrase.
bool hasChineseReasoningCue(std::string_view text) {
  for (std::string_view cue : kChineseReasoningCues) {
    if (text.find(cue) != std::string_view::npos) return true;
  }
  return false;
}

// The first range holds marks such as the ideographic full stop U+3002, the second the full-width
// forms such as the comma U+FF0C. Full-width letters and digits lie in the second range too and
// count the same.
bool isCJKPunctuation(char32_t cp) {
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

// Asks ICU for the script property of the code point. Kana have scripts of their own and do not
// count, while the kanji in a Japanese text do.
bool isHan(char32_t cp) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(cp), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

struct scriptCounts {
  int han = 0;
  int punctuation = 0;
};

scriptCounts reasoningLanguageScriptCounts(std::string_view text) {
  scriptCounts out;
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(text, i, size);
    // The loop ends only if DecodeRune reports a size of at least one at each position; a zero
    // would leave i where it is.
    i += size;
    if (cp < 0x80) continue;
    // Han is tested first because the ranges overlap: U+3007, the ideographic zero, has the Han
    // script although it lies in the punctuation range.
    if (isHan(cp)) {
      out.han++;
    } else if (isCJKPunctuation(cp)) {
      out.punctuation++;
    }
  }
  return out;
}

// s past a leading reference block ("<dir", "<file", "<image" or "<resource", the name ended by a
// blank or ">", up to its closing tag); none when s does not begin with a complete one.
std::optional<std::string_view> skipReferenceBlock(std::string_view s) {
  for (std::string_view name : {"dir", "file", "image", "resource"}) {
    // The size check also covers the read of the next line: for "dir" it asks for 5 characters, so
    // index 4 exists.
    if (s.size() < name.size() + 2 || s[0] != '<' || s.substr(1, name.size()) != name) continue;
    const char end = s[name.size() + 1];
    if (end != ' ' && end != '>' && end != '\t' && end != '\r' && end != '\n') continue;
    const std::string close = "</" + std::string(name) + ">";
    const size_t at = s.find(close);
    // Without a closing tag nothing is skipped, so the caller stops and the unfinished block
    // counts as the user's words.
    if (at == std::string_view::npos) return std::nullopt;
    return s.substr(at + close.size());
  }
  return std::nullopt;
}

// The user's own words of a text: the tag blocks stripped, and after a leading "Referenced
// context:" label the reference blocks that follow it.
std::string reasoningLanguageSourceText(std::string_view text) {
  const std::string stripped = usertext::StripTransientUserBlocks(text);
  // s and the views cut from it point into stripped, so stripped must stay alive until the return
  // copies the rest.
  std::string_view s = base::TrimUnicodeSpace(stripped);
  if (!s.starts_with(kReferencedContextLabel)) return std::string(s);
  s.remove_prefix(kReferencedContextLabel.size());
  // Takes off one reference block per pass. Each pass removes at least a closing tag, so the loop
  // ends at the first text that is no complete block.
  for (;;) {
    s = base::TrimUnicodeSpace(s);
    std::optional<std::string_view> rest = skipReferenceBlock(s);
    if (!rest) break;
    s = *rest;
  }
  return std::string(base::TrimUnicodeSpace(s));
}

// s past a leading block that may stand before a language block (the language blocks, memory
// updates, background jobs, hook context with attributes) and the white space after it; none when
// s does not begin with a complete one.
std::optional<std::string_view> trimLeadingTransientBlock(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kPlain = {
      usertext::kResponseLanguageTag, usertext::kReasoningLanguageTag, usertext::kMemoryUpdateTag,
      usertext::kBackgroundJobsTag};
  std::string_view name;
  for (std::string_view tag : kPlain) {
    // These four tags match only without attributes; the hook context is handled apart below
    // because its opening tag may carry some.
    if (s.starts_with("<" + std::string(tag) + ">")) name = tag;
  }
  if (name.empty()) {
    const std::string open = "<" + std::string(usertext::kHookContextTag);
    // Text that ends right after the tag name is refused here, since the next line reads the
    // character behind it.
    if (!s.starts_with(open) || s.size() == open.size()) return std::nullopt;
    const char next = s[open.size()];
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n') {
      return std::nullopt;
    }
    name = usertext::kHookContextTag;
  }
  const std::string close = "</" + std::string(name) + ">";
  const size_t at = s.find(close);
  if (at == std::string_view::npos) return std::nullopt;
  // Trimming puts the next tag at position 0, where the starts_with tests of the following pass
  // look for it.
  return base::TrimLeftUnicodeSpace(s.substr(at + close.size()));
}

// Whether the blocks that lead text include a complete block of tag.
bool hasLeadingInjectedBlock(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::string_view s = base::TrimLeftUnicodeSpace(text);
  for (;;) {
    // The first opening tag of the wanted kind settles the answer. An unclosed one gives false, so
    // the writer still puts a complete block in front.
    if (s.starts_with(open)) return s.find(close, open.size()) != std::string_view::npos;
    std::optional<std::string_view> rest = trimLeadingTransientBlock(s);
    // A block that trimLeadingTransientBlock does not know, such as "<active-goal>", ends the
    // scan, even when the wanted block stands right behind it.
    if (!rest) return false;
    s = *rest;
  }
}

std::string prepend(std::string_view block, std::string_view text) {
  std::string out(block);
  out += "\n\n";
  out += text;
  return out;
}

std::string languageFromContext(const base::Context& ctx, const base::ContextKey& key) {
  if (auto v = base::ContextValueAs<std::string>(ctx, key)) return *v;
  return std::string(kLanguageAuto);
}

}  // namespace

std::string NormalizeResponseLanguage(std::string_view setting) {
  return normalizeLanguage(setting);
}

std::string NormalizeReasoningLanguage(std::string_view setting) {
  return normalizeLanguage(setting);
}

std::string InferReasoningLanguageFromText(std::string_view text) {
  const std::string source = reasoningLanguageSourceText(text);
  if (source.empty()) return std::string(kLanguageAuto);
  const scriptCounts n = reasoningLanguageScriptCounts(source);
  // "请修复" has three Han characters and the cue "请", so it gives "zh"; "中国" has two and neither
  // mark nor cue, so it stays "auto". The cue list is searched only for two or three Han
  // characters without punctuation.
  if (n.han >= 4 || (n.han >= 2 && (n.punctuation > 0 || hasChineseReasoningCue(source)))) {
    return std::string(kLanguageChinese);
  }
  return std::string(kLanguageAuto);
}

std::string ResolveReasoningLanguage(std::string_view setting, std::string_view source) {
  std::string v = NormalizeReasoningLanguage(setting);
  // An explicit setting wins whatever the source says. The inference can itself return "auto", for
  // which ReasoningLanguageBlock then yields no block.
  if (v == kLanguageAuto) return InferReasoningLanguageFromText(source);
  return v;
}

std::string ResponseLanguageBlock(std::string_view setting) {
  const std::string v = NormalizeResponseLanguage(setting);
  if (v == kLanguageEnglish) return std::string(kResponseBlockEnglish);
  if (v == kLanguageChinese) return std::string(kResponseBlockChinese);
  return {};
}

std::string ReasoningLanguageBlock(std::string_view setting) {
  const std::string v = NormalizeReasoningLanguage(setting);
  if (v == kLanguageEnglish) return std::string(kReasoningBlockEnglish);
  if (v == kLanguageChinese) return std::string(kReasoningBlockChinese);
  return {};
}

std::string WithResponseLanguage(std::string_view text, std::string_view setting) {
  const std::string block = ResponseLanguageBlock(setting);
  if (block.empty() || hasLeadingInjectedBlock(text, usertext::kResponseLanguageTag)) {
    return std::string(text);
  }
  return prepend(block, text);
}

std::string WithReasoningLanguageForSource(std::string_view text, std::string_view setting,
                                           std::string_view source) {
  const std::string block = ReasoningLanguageBlock(ResolveReasoningLanguage(setting, source));
  if (block.empty() || hasLeadingInjectedBlock(text, usertext::kReasoningLanguageTag)) {
    return std::string(text);
  }
  return prepend(block, text);
}

std::string WithReasoningLanguage(std::string_view text, std::string_view setting) {
  return WithReasoningLanguageForSource(text, setting, text);
}

base::Context WithResponseLanguagePreference(const base::Context& ctx, std::string_view setting) {
  return base::WithValue(ctx, kResponseLanguageKey,
                         std::make_shared<const std::string>(NormalizeResponseLanguage(setting)));
}

base::Context WithReasoningLanguagePreference(const base::Context& ctx, std::string_view setting) {
  return base::WithValue(ctx, kReasoningLanguageKey,
                         std::make_shared<const std::string>(NormalizeReasoningLanguage(setting)));
}

std::string ResponseLanguageFromContext(const base::Context& ctx) {
  return languageFromContext(ctx, kResponseLanguageKey);
}

std::string ReasoningLanguageFromContext(const base::Context& ctx) {
  return languageFromContext(ctx, kReasoningLanguageKey);
}

// ---- Seams: the agent's turn preferences --------------------------------------------------------

std::string Seams::NormalizeResponseLanguage(std::string_view v) {
  return agent::NormalizeResponseLanguage(v);
}

std::string Seams::NormalizeReasoningLanguage(std::string_view v) {
  return agent::NormalizeReasoningLanguage(v);
}

// With both blocks due, "check it" becomes the reasoning block, the response block, then "check
// it". A reasoning setting of "auto" is inferred from this message alone, not from earlier ones.
std::string Seams::WithTurnPreferences(Agent& a, std::string content) {
  // Each setting is read once per message: the controller may change it while a turn runs.
  std::string out = WithResponseLanguage(content, a.ResponseLanguage());
  out = WithReasoningLanguage(out, a.ReasoningLanguage());
  // The tag is looked for anywhere in the text, not just at its end. White space around the
  // message is trimmed only when the delivery block is appended; otherwise it stays.
  if (a.delivery_profile_ && out.find("<delivery-runtime>") == std::string::npos) {
    std::string trimmed(base::TrimUnicodeSpace(out));
    trimmed += "\n\n";
    trimmed += usertext::kDeliveryRuntimeBlock;
    return trimmed;
  }
  return out;
}

// The settings are stored as normalised, without inference, so a reader of the context can get
// "auto" for reasoning even while the current message carries a Chinese reasoning block.
base::Context Seams::WithLanguagePreferences(Agent& a, const base::Context& ctx) {
  return WithReasoningLanguagePreference(WithResponseLanguagePreference(ctx, a.ResponseLanguage()),
                                         a.ReasoningLanguage());
}

}  // namespace kestovan::agent
