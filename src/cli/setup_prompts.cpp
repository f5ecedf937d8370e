// The console's setupIO and the provider prompts of the setup wizard: the questions that add an
// OpenAI- or Anthropic-compatible provider (typed in, or picked from the list the service
// reports), the naming rules that give a new provider its name and key variable, the repair of
// invalid key variables and the model-list probe.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cli/console.h"
#include "cli/setup.h"
#include "cli/theme.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/modellist/modellist_urls.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "installsource/classify.h"
#include "provider/openai/modellist.h"

namespace kestovan::cli {

namespace {

using Text = std::string_view i18n::Messages::*;

// What sets the two prompts apart.
struct providerPromptKind {
  std::string_view prefix;  // of the name, and the word in the list-flow messages
  // Copied into the new entry's kind. It can differ from the prefix: the custom prompts name a
  // provider "custom-…" but give it the kind "openai".
  std::string_view kind;
  std::string_view fixed_key_env;  // the default key variable, when not derived from the name
  // These are pointers to catalogue members, not strings, so the tables below can be constexpr
  // while the wording is looked up in the current catalogue at the moment of use.
  Text add_method_label, method_manual, method_url;
  Text prompt_base_url, prompt_model, prompt_key_env, prompt_api_key;
  Text added, fetching, fetch_success, select_models, fetch_failed, fetch_empty;
};

using M = i18n::Messages;
// The values are matched to the fields by position. The text fields share one type, so two of them
// swapped would still compile and only show up as the wrong question. The empty third value makes
// defaultKeyEnv derive the key variable from the provider name.
constexpr providerPromptKind kCustom{
    "custom",
    "openai",
    "",
    &M::CustomAddMethodLabel,
    &M::CustomMethodManual,
    &M::CustomMethodURL,
    &M::CustomPromptBaseURL,
    &M::CustomPromptModel,
    &M::CustomPromptKeyEnv,
    &M::CustomPromptAPIKey,
    &M::CustomAddedFmt,
    &M::FetchingModelsFmt,
    &M::FetchModelsSuccessFmt,
    &M::SelectModelsLabel,
    &M::FetchModelsFailedFmt,
    &M::CustomFetchEmpty,
};
// The fixed key variable means that two providers added here with the default accepted read their
// key from the same variable.
constexpr providerPromptKind kAnthropic{
    "anthropic",
    "anthropic",
    "ANTHROPIC_API_KEY",
    &M::AnthropicAddMethodLabel,
    &M::AnthropicMethodManual,
    &M::AnthropicMethodURL,
    &M::AnthropicPromptBaseURL,
    &M::AnthropicPromptModel,
    &M::AnthropicPromptKeyEnv,
    &M::AnthropicPromptAPIKey,
    &M::AnthropicAddedFmt,
    &M::AnthropicFetchingModelsFmt,
    &M::AnthropicFetchModelsSuccessFmt,
    &M::AnthropicSelectModelsLabel,
    &M::AnthropicFetchModelsFailedFmt,
    &M::AnthropicFetchEmpty,
};

// One budget for the whole probe: the candidate URLs tried by fetchModelListCompat share it, so a
// slow first one leaves less time for the next.
constexpr auto kModelListDeadline = std::chrono::seconds(10);
// Given to a new provider in both flows; nothing in the service's answer changes it.
constexpr int64_t kNewProviderContextWindow = 128000;

std::string_view text(Text field) { return (*i18n::Current()).*field; }

// The arguments fill the placeholders of the message in order: the added message of the custom
// prompts with "custom-h/m" reads "Added custom model: custom-h/m".
std::string fill(Text field, std::initializer_list<std::string_view> args) {
  return control::fillCatalogueText(text(field), args);
}

// The API key question: echo off on a terminal (io.askSecret); a key the credentials file
// cannot hold is refused and asked again, so no key is staged only to be dropped when saved.
std::string askAPIKey(setupIO& io, Text label) {
  // An empty key passes the check, so Enter alone or the end of input leaves the loop and the
  // provider is added without a key.
  for (;;) {
    std::string key =
        io.askSecret ? io.askSecret(text(label)) : ask(*io.in, *io.out, text(label), "");
    if (!config::CheckStorableCredentialValue("API key", key)) return key;
    *io.err << "  "
            << red("The API key holds a NUL byte, a line break or invalid UTF-8 and cannot be "
                   "stored; enter it again.")
            << "\n";
    // The next question goes to another stream; without the flush the refusal could appear after
    // it.
    io.err->flush();
  }
}

// For the custom prompts "custom-127-0-0-1-8080" gives CUSTOM_127_0_0_1_8080_API_KEY; the
// Anthropic prompts ignore the name.
std::string defaultKeyEnv(const providerPromptKind& k, std::string_view name) {
  return k.fixed_key_env.empty() ? apiKeyEnvFromProviderName(name) : std::string(k.fixed_key_env);
}

// Builds a result with exactly one provider. The entry carries only the name of the key variable;
// the key itself travels separately in the keys map.
providerPromptResult newProvider(const providerPromptKind& k, std::string_view base_url,
                                 std::string name, std::vector<std::string> models,
                                 std::string model, std::string key_env,
                                 const std::string& api_key) {
  config::ProviderEntry entry;
  entry.name = std::move(name);
  entry.kind = std::string(k.kind);
  entry.base_url = std::string(base_url);
  entry.model = std::move(model);
  entry.models = std::move(models);
  entry.api_key_env = std::move(key_env);
  entry.context_window = kNewProviderContextWindow;
  providerPromptResult result;
  // Has to come before the entry is moved into the result, which takes the variable name with it.
  // A key is staged only when both the variable and the key are known.
  if (!entry.api_key_env.empty() && !api_key.empty()) result.keys[entry.api_key_env] = api_key;
  result.providers.push_back(std::move(entry));
  return result;
}

void printAdded(setupIO& io, const providerPromptKind& k, const config::ProviderEntry& entry) {
  *io.out << "  " << green(fill(k.added, {entry.name + "/" + entry.model})) << "\n";
  io.out->flush();
}

// Asks only for what the caller leaves empty, which lets the list flow hand over the answers it
// already has. The model is asked for in both cases.
base::Result<providerPromptResult> manualWith(setupIO& io, const providerPromptKind& k,
                                              std::string base_url, std::string key_env,
                                              std::string api_key) {
  *io.out << "\n";
  if (base_url.empty()) {
    base_url = ask(*io.in, *io.out, text(k.prompt_base_url), "");
    // The end of input gives an empty answer too, so a missing URL is an error here and not a
    // question repeated without end.
    if (base_url.empty()) return base::Fail(base::NewError("base URL is required"));
  }
  // The name comes first because the default key variable offered below may be derived from it.
  std::string name = providerSlug(k.prefix, base_url);
  std::string model = ask(*io.in, *io.out, text(k.prompt_model), "");
  if (model.empty()) return base::Fail(base::NewError("model name is required"));
  if (key_env.empty()) {
    key_env = promptAPIKeyEnvName(io, text(k.prompt_key_env), defaultKeyEnv(k, name));
  } else if (!config::IsValidCredentialKey(key_env)) {
    // A name handed in by the caller is refused outright, while a typed one is asked for again by
    // promptAPIKeyEnvName.
    return base::Fail(
        base::NewError("invalid API key variable name " + base::Quote(base::Trimmed(key_env))));
  } else {
    // Surrounding blanks must not end up in the entry or in the key of the keys map.
    key_env = base::Trimmed(key_env);
  }
  // Empty stands for "not known yet": a key left empty in the list flow is asked for a second time
  // after the fallback.
  if (api_key.empty()) api_key = askAPIKey(io, k.prompt_api_key);
  providerPromptResult result =
      newProvider(k, base_url, std::move(name), {}, std::move(model), std::move(key_env), api_key);
  printAdded(io, k, result.providers.front());
  return result;
}

// Asks for the URL, the key variable and the key before going to the network, so the fallback at
// the end needs only the model name.
base::Result<providerPromptResult> fromURL(setupIO& io, const providerPromptKind& k) {
  *io.out << "\n";
  std::string base_url = ask(*io.in, *io.out, text(k.prompt_base_url), "");
  if (base_url.empty()) return base::Fail(base::NewError("base URL is required"));
  std::string name = providerSlug(k.prefix, base_url);
  std::string key_env = promptAPIKeyEnvName(io, text(k.prompt_key_env), defaultKeyEnv(k, name));
  std::string api_key = askAPIKey(io, k.prompt_api_key);

  *io.out << "  " << dim(fill(k.fetching, {k.prefix})) << "\n";
  io.out->flush();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kModelListDeadline);
  base::Result<std::vector<std::string>> models = fetchModelListCompat(ctx, base_url, api_key);
  // Releases the deadline's resources as soon as the probe is over; nothing below uses the
  // context.
  cancel();

  // The probe has three outcomes: ids to choose from, an empty list, or an error. The last two end
  // in the manual questions.
  if (models && !models->empty()) {
    const std::string count = std::to_string(models->size());
    *io.out << "  " << green(fill(k.fetch_success, {count, k.prefix})) << "\n";
    std::vector<menuItem> rows;
    rows.reserve(models->size());
    for (const auto& id : *models) rows.push_back({id, ""});
    // The answer holds positions in rows, which has the same order as the fetched ids, so they
    // index both alike.
    base::Result<std::vector<size_t>> picked =
        io.selectMany(fill(k.select_models, {k.prefix}), rows);
    // A cancelled menu and an empty choice give the same error, and neither falls back to the
    // manual questions.
    if (!picked || picked->empty()) return base::Fail(base::NewError("no models selected"));
    std::vector<std::string> chosen;
    for (size_t i : *picked) chosen.push_back((*models)[i]);
    // The first chosen id becomes the default model. It is copied out beforehand because the list
    // is moved away in the call below, where the order of the arguments is not fixed.
    std::string first = chosen.front();
    providerPromptResult result = newProvider(k, base_url, std::move(name), std::move(chosen),
                                              std::move(first), std::move(key_env), api_key);
    printAdded(io, k, result.providers.front());
    return result;
  }
  // An empty list is not an error value, so it gets its own message without error text.
  if (models) {
    *io.err << "  " << dim(text(k.fetch_empty)) << "\n";
  } else {
    *io.err << "  " << dim(fill(k.fetch_failed, {k.prefix, models.error().Message()})) << "\n";
  }
  io.err->flush();
  // The name is not passed on: manualWith derives it again from the same URL and gets the same
  // result.
  return manualWith(io, k, std::move(base_url), std::move(key_env), std::move(api_key));
}

// The order of the two rows decides the flow: position 0 is the manual one, the other the list.
base::Result<providerPromptResult> promptProvider(setupIO& io, const providerPromptKind& k) {
  const std::vector<menuItem> methods = {{std::string(text(k.method_manual)), ""},
                                         {std::string(text(k.method_url)), ""}};
  base::Result<size_t> method = io.selectOne(text(k.add_method_label), methods);
  // The menu's error goes back unchanged, so the caller can tell a cancel from a failed question.
  if (!method) return base::Fail(method.error());
  if (*method == 0) return manualWith(io, k, "", "", "");
  return fromURL(io, k);
}

// The first four bytes of the SHA-1 as eight hex digits, used only to tell names apart:
// "localhost:11434" gives 1c4901f1. A failing digest gives eight zeros, so the name keeps its
// shape.
std::string sha1Hex4(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 4) {
    return "00000000";
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

// The upper case of a code point when it is an ASCII letter or digit in upper case; 0 for
// anything else. The two letters outside ASCII whose upper case is an ASCII letter count too.
char upperASCII(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp - 'a' + 'A');
  if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return static_cast<char>(cp);
  if (cp == U'\u0131') return 'I';  // dotless i
  if (cp == U'\u017f') return 'S';  // long s
  return 0;
}

// The console's secret question: ask's label, echo off while standard input is a terminal (put
// back on every way out, a fatal signal included) and the line feed the hidden Enter did not
// print.
std::string askConsoleSecret(LineReader& in, std::ostream& out, std::string_view label) {
  std::cerr.flush();
  // Piped input is not echoed by a terminal, so the plain question is enough.
  if (!isTTY(STDIN_FILENO)) return ask(in, out, label, "");
  // Only ECHO is cleared; the terminal's line editing stays as it was, and ask still gets a
  // finished line.
  auto quiet = TerminalModeGuard::Apply(STDIN_FILENO, [](termios& t) { t.c_lflag &= ~ECHO; });
  if (!quiet) {
    // Never read a key that the terminal would show.
    out << label << ": \n";
    out.flush();
    std::cerr << "  " << red("cannot hide the typed key: " + quiet.error().Message()) << "\n";
    // The empty answer is accepted by askAPIKey, so the wizard goes on without a key and does not
    // ask in a loop.
    return "";
  }
  std::string answer = ask(in, out, label, "");
  (void)quiet->Restore();
  out << "\n";
  out.flush();
  return answer;
}

}  // namespace

// Callers share one instance, built on the first call. The statics are set up in the order in
// which they depend on each other: the reader uses the byte stream, and the callbacks use the
// reader.
setupIO& setupIO::Console() {
  // Byte by byte, so that bytes typed ahead stay in the descriptor for a menu's raw reads.
  static FdByteStream stdin_bytes(STDIN_FILENO);
  static LineReader reader(stdin_bytes);
  static setupIO io{
      &reader,
      &std::cout,
      &std::cerr,
      [](std::string_view title, const std::vector<menuItem>& items) {
        // Buffered text has to be on the screen before the menu draws, or it would come out in the
        // middle of it or after it.
        std::cout.flush();
        std::cerr.flush();
        // The qualification is needed: inside this member function the bare name would find the
        // callback field of setupIO.
        return cli::selectOne(title, items);
      },
      [](std::string_view title, const std::vector<menuItem>& items) {
        std::cout.flush();
        std::cerr.flush();
        return cli::selectMany(title, items);
      },
      [](std::string_view label) { return askConsoleSecret(reader, std::cout, label); }};
  return io;
}

base::Result<providerPromptResult> promptCustomProvider(setupIO& io) {
  return promptProvider(io, kCustom);
}

base::Result<providerPromptResult> promptAnthropicProvider(setupIO& io) {
  return promptProvider(io, kAnthropic);
}

// Goes past the method menu. Empty arguments are asked for, the others are taken as given.
base::Result<providerPromptResult> promptCustomProviderManualWith(setupIO& io, std::string base_url,
                                                                  std::string key_env,
                                                                  std::string api_key) {
  return manualWith(io, kCustom, std::move(base_url), std::move(key_env), std::move(api_key));
}

base::Result<providerPromptResult> promptAnthropicProviderManualWith(setupIO& io,
                                                                     std::string base_url,
                                                                     std::string key_env,
                                                                     std::string api_key) {
  return manualWith(io, kAnthropic, std::move(base_url), std::move(key_env), std::move(api_key));
}

base::Result<providerPromptResult> promptCustomProviderFromURL(setupIO& io) {
  return fromURL(io, kCustom);
}

base::Result<providerPromptResult> promptAnthropicProviderFromURL(setupIO& io) {
  return fromURL(io, kAnthropic);
}

// Tries the candidate URLs in order and returns the first answer that is not an error. A later
// success outweighs an earlier failure, and a real failure outweighs the misses: 401 followed by
// 404 reports the 401, while misses alone give an empty list.
base::Result<std::vector<std::string>> fetchModelListCompat(const base::Context& ctx,
                                                            std::string_view base_url,
                                                            std::string_view api_key) {
  base::Result<config::StringList> urls = config::BuildModelFetchURLs(base_url, "");
  if (!urls) return base::Fail(urls.error());
  base::Error first_failure;
  base::Error last_miss;
  for (const auto& url : *urls) {
    auto ids = provider::openai::FetchModelsWithOptions(ctx, url, api_key, nullptr, "");
    if (ids) return ids;
    // A miss only says that this URL has no model list, so it must not hide a failure that tells
    // the user more, such as a refused key.
    if (provider::openai::IsModelFetchEndpointMiss(ids.error())) {
      last_miss = ids.error();
    } else if (!first_failure) {
      first_failure = ids.error();
    }
  }
  if (first_failure) return base::Fail(first_failure);
  base::log::Debug("model-list probe: all candidates missed",
                   {{"base_url", base_url}, {"err", last_miss}});
  return std::vector<std::string>{};
}

std::string providerSlug(std::string_view prefix, std::string_view base_url) {
  std::string host;
  if (auto url = installsource::parseURL(base_url); url && !url->Host.empty()) {
    std::string_view h = url->Host;
    if (h.starts_with("www.")) h.remove_prefix(4);
    host = base::ToLowerUnicode(h);
  }
  std::string slug;
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      // Every byte of a character outside the set lands here, and they merge into one "-".
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The digest covers the whole base URL, not the host, which may be empty here.
  if (slug.empty()) slug = sha1Hex4(base_url);
  return std::string(prefix) + "-" + slug;
}

// "3rd party" becomes "3RD_PARTY", gets "CUSTOM_" in front because a variable name must not begin
// with a digit, and ends as CUSTOM_3RD_PARTY_API_KEY.
std::string apiKeyEnvFromProviderName(std::string_view name) {
  std::string_view trimmed = base::TrimUnicodeSpace(name);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(trimmed, i, size);
    i += size;
    const char c = upperASCII(cp);
    out += c != 0 ? c : '_';  // one per character: runs are not merged
  }
  const size_t begin = out.find_first_not_of('_');
  // Nothing usable is left, so a hash keeps such names apart: "中文" gives CUSTOM_5132b5ad_API_KEY.
  if (begin == std::string::npos) return "CUSTOM_" + fnv1a32Hex(name) + "_API_KEY";
  // Only the outer underscores go: "--x--" turns into "__X__" and then "X", while "a--b" keeps
  // both inner ones.
  out = out.substr(begin, out.find_last_not_of('_') - begin + 1);
  if (out.front() >= '0' && out.front() <= '9') out.insert(0, "CUSTOM_");
  return out + "_API_KEY";
}

// 32-bit FNV-1a that mixes in whole UTF-16 units, not bytes, so text outside ASCII hashes
// differently from its UTF-8 form. Surrounding space does not count.
std::string fnv1a32Hex(std::string_view text) {
  std::string_view trimmed = base::TrimUnicodeSpace(text);
  uint32_t h = base::kFnv1a32Offset;
  auto mix = [&h](uint32_t unit) {
    // FNV-1a needs the XOR before the multiplication; the product wraps modulo 2^32, which
    // unsigned arithmetic guarantees.
    h ^= unit;
    h *= 16777619u;
  };
  for (size_t i = 0; i < trimmed.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(trimmed, i, size);
    i += size;
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 gives v = 0xF600, hence 0xD83D and
      // 0xDE00.
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      mix(0xD800 + (v >> 10));
      mix(0xDC00 + (v & 0x3FF));
    } else {
      mix(static_cast<uint32_t>(cp));
    }
  }
  return fmt::format("{:08x}", h);
}

// Asks until the name is valid, with one exception: an answer equal to the default is returned
// even if invalid. The result is therefore only as valid as the default passed in.
std::string promptAPIKeyEnvName(setupIO& io, std::string_view label, std::string_view def,
                                bool allow_empty) {
  for (;;) {
    std::string answer = ask(*io.in, *io.out, label, def);
    if ((allow_empty && answer.empty()) || config::IsValidCredentialKey(answer)) return answer;
    *io.out << control::fillCatalogueText(i18n::Current()->InvalidAPIKeyEnvFmt, {answer}) << "\n";
    // An invalid default would come back for ever once the input has ended.
    if (answer == def) return answer;
  }
}

// Works on a copy and returns it in the same order, together with one record for each entry that
// was changed.
std::pair<std::vector<config::ProviderEntry>, std::vector<providerKeyEnvRepair>>
repairInvalidProviderKeyEnvs(const std::vector<config::ProviderEntry>& providers) {
  std::vector<config::ProviderEntry> repaired = providers;
  std::vector<providerKeyEnvRepair> repairs;
  for (auto& entry : repaired) {
    std::string old_name = base::Trimmed(entry.api_key_env);
    // An empty variable means a provider without a key and is left alone. A name that is valid
    // once trimmed is skipped as well, and the entry keeps its text.
    if (old_name.empty() || config::IsValidCredentialKey(old_name)) continue;
    entry.api_key_env = apiKeyEnvFromProviderName(entry.name);
    // The entry already holds the new name here, so the record shows the trimmed old name next to
    // its replacement.
    repairs.push_back({entry.name, std::move(old_name), entry.api_key_env});
  }
  return {std::move(repaired), std::move(repairs)};
}

}  // namespace kestovan::cli
