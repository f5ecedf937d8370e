/*
 * Holds the table of ready-made provider setups and decides whether an entry's current model takes
 * images. buildTable writes endpoints, defaults and switches for each preset, then lets the
 * catalogue fill in its own fields; presetTable runs it once, on first use, and keeps the result
 * constant. Lookups scan that table and return clones, which receive their preset_id and
 * preset_version on the way out. The vision functions work on any entry, from a preset or not, and
 * try explicit answers before vendor rules.
 */
#include "config/pricing/presets.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/format.h"
#include "config/pricing/catalog.h"
#include "config/pricing/pricing.h"
#include "config/tables.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// The preset table.

namespace {

namespace vh = vendorhost;

// Joins the parts as they are and adds no slash: a path has to bring its leading one, and a
// trailing one, as in "/coding/", is kept. Without a path the result is just the scheme and host.
std::string https(std::string_view host, std::string_view path = "") {
  return "https://" + std::string(host) + std::string(path);
}

const std::string kDisabled = "disabled";

// Collects presets in the order of the add calls. That order becomes the table order, which
// CuratedProviderPresetIDs returns and which settles rank ties in CuratedProviderPresets.
struct TableBuilder {
  std::vector<ProviderPreset> presets;

  // Adds a preset with its one entry and returns the entry for the further settings.
  ProviderEntry& add(std::string id, std::string label, std::string key_env,
                     std::string description, std::string kind, std::string base_url,
                     std::string default_model) {
    ProviderPreset p;
    // id and key_env each end up in two places, so they are copied into the preset here and moved
    // only at their last use, into the entry. Moving them here would leave the entry with a
    // moved-from name and key variable.
    p.ID = id;
    p.Label = std::move(label);
    p.Description = std::move(description);
    p.KeyEnv = key_env;
    ProviderEntry e;
    e.name = std::move(id);
    e.kind = std::move(kind);
    e.base_url = std::move(base_url);
    e.default_model = std::move(default_model);
    e.api_key_env = std::move(key_env);
    p.Entries.push_back(std::move(e));
    presets.push_back(std::move(p));
    // The reference points at the entry inside the table, so callers have to bind it with auto&.
    // With plain auto their further settings would go to a copy and be lost.
    return presets.back().Entries.back();
  }
};

// The pair is stored unchecked, so the caller has to pass a default that occurs in the list, such
// as "medium" with low, medium and high.
void efforts(ProviderEntry& e, StringList supported, std::string default_effort) {
  e.supported_efforts = std::move(supported);
  e.default_effort = std::move(default_effort);
}

std::string zhipuGlobal(std::string_view rest) {
  return std::string(vh::ZhipuGlobalBrand) + std::string(rest);
}

// Settings that are not per-model catalogue data: endpoints, defaults, limits and switches. The
// catalogue (CompleteCuratedPresetEntry) adds model lists, vision lists, prices, per-model
// overrides, headers and body fields afterwards.
std::vector<ProviderPreset> buildTable() {
  TableBuilder t;
  const std::string official(OfficialAPIBaseURL);

  {
    auto& e = t.add("orcalume-anthropic", "OrcaLume Anthropic", "ORCALUME_API_KEY",
                    "Optional official OrcaLume Anthropic-compatible endpoint; Chat Completions "
                    "remains the default.",
                    "anthropic", official + "/anthropic", "orcalume-v4-flash");
    e.context_window = 1000000;
    e.thinking = "enabled";
    e.balance_url = std::string(OfficialBalanceURL);
  }
  // Adds longcat-openai first and longcat-anthropic second. Both arms of the conditional return
  // ProviderEntry&, so the result is an lvalue that auto& can bind to the table's own entry, and
  // only the chosen add runs.
  for (bool anthropic : {false, true}) {
    auto& e =
        anthropic
            ? t.add("longcat-anthropic", "LongCat Anthropic", "LONGCAT_API_KEY",
                    "LongCat Platform Anthropic-compatible Messages endpoint for LongCat-2.0.",
                    "anthropic", https(vh::LongCatAPI, "/anthropic"), "LongCat-2.0")
            : t.add("longcat-openai", "LongCat OpenAI", "LONGCAT_API_KEY",
                    "LongCat Platform OpenAI-compatible endpoint for LongCat-2.0.", "openai",
                    https(vh::LongCatAPI, "/openai/v1"), "LongCat-2.0");
    e.models_url = https(vh::LongCatAPI, anthropic ? "/anthropic/v1/models" : "/openai/v1/models");
    e.auth_header = anthropic;
    e.context_window = 1048576;
    e.thinking = "enabled";
    efforts(e, {"enabled", kDisabled}, "enabled");
  }
  // The API and balance URLs are built from the same host, so the China and international presets
  // cannot mix the two. The coding plan further down differs in kind, path and default model and
  // is therefore added separately.
  auto kimi = [&](std::string id, std::string label, std::string key_env, std::string description,
                  std::string_view host) {
    auto& e = t.add(std::move(id), std::move(label), std::move(key_env), std::move(description),
                    "openai", https(host, "/v1"), "kimi-k2.7-code");
    e.context_window = 262144;
    e.reasoning_protocol = "none";
    e.balance_url = https(host, "/v1/users/me/balance");
  };
  kimi("kimi-cn", "Kimi CN API", "KIMI_API_KEY", "Moonshot Kimi China OpenAI-compatible API.",
       vh::KimiCNAPI);
  kimi("kimi-global", "Kimi Global API", "MOONSHOT_API_KEY",
       "Moonshot Kimi international OpenAI-compatible API.", vh::KimiGlobalAPI);
  {
    auto& e = t.add("kimi-coding-plan", "Kimi Coding Plan", "KIMI_CODING_API_KEY",
                    "Kimi Coding Plan via its dedicated Anthropic-compatible endpoint.",
                    "anthropic", https(vh::KimiCodingAPI, "/coding/"), "kimi-for-coding");
    e.context_window = 262144;
    e.thinking = "adaptive";
  }
  // The anthropic flag picks the kind, the URL path and adaptive thinking together, so these
  // cannot disagree. no_proxy is a separate argument because it goes with the host: true for the
  // direct and China hosts, false for Singapore and Amsterdam.
  auto mimo = [&](std::string id, std::string label, std::string key_env, std::string description,
                  std::string_view host, bool anthropic, bool no_proxy) {
    auto& e = t.add(std::move(id), std::move(label), std::move(key_env), std::move(description),
                    anthropic ? "anthropic" : "openai",
                    https(host, anthropic ? "/anthropic" : "/v1"), "mimo-v2.5-pro");
    e.context_window = 1048576;
    e.no_proxy = no_proxy;
    if (anthropic) e.thinking = "adaptive";
  };
  mimo("mimo-api", "MiMo API", "MIMO_API_KEY",
       "Xiaomi MiMo direct API with text and vision-capable models.", vh::MimoDirect, false, true);
  mimo("mimo-anthropic", "MiMo Anthropic", "MIMO_API_KEY",
       "Xiaomi MiMo direct Anthropic-compatible endpoint.", vh::MimoDirect, true, true);
  mimo("mimo-token-plan-cn", "MiMo Token Plan CN", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan China endpoint.", vh::MimoTokenPlanCN, false, true);
  mimo("mimo-token-plan-cn-anthropic", "MiMo Token Plan CN Anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan China Anthropic-compatible endpoint.", vh::MimoTokenPlanCN, true,
       true);
  mimo("mimo-token-plan-sgp", "MiMo Token Plan SGP", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan Singapore endpoint.", vh::MimoTokenPlanSGP, false, false);
  mimo("mimo-token-plan-sgp-anthropic", "MiMo Token Plan SGP Anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan Singapore Anthropic-compatible endpoint.", vh::MimoTokenPlanSGP,
       true, false);
  mimo("mimo-token-plan-ams", "MiMo Token Plan AMS", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan Amsterdam endpoint.", vh::MimoTokenPlanAMS, false, false);
  mimo("mimo-token-plan-ams-anthropic", "MiMo Token Plan AMS Anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       "Xiaomi MiMo token-plan Amsterdam Anthropic-compatible endpoint.", vh::MimoTokenPlanAMS,
       true, false);
  // Unlike mimo, this sets auth_header for the Anthropic variants and leaves the thinking mode
  // unset for both protocols.
  auto minimax = [&](std::string id, std::string label, std::string key_env,
                     std::string description, std::string_view host, bool anthropic) {
    auto& e = t.add(std::move(id), std::move(label), std::move(key_env), std::move(description),
                    anthropic ? "anthropic" : "openai",
                    https(host, anthropic ? "/anthropic" : "/v1"), "MiniMax-M3");
    e.context_window = 1048576;
    e.auth_header = anthropic;
  };
  minimax("minimax-cn-api", "MiniMax CN API", "MINIMAX_API_KEY",
          "MiniMax China OpenAI-compatible M-series API endpoint.", vh::MiniMaxCNAPI, false);
  minimax("minimax-global-api", "MiniMax Global API", "MINIMAX_API_KEY",
          "MiniMax international OpenAI-compatible M-series API endpoint.", vh::MiniMaxGlobalAPI,
          false);
  minimax("minimax-cn-anthropic", "MiniMax CN Anthropic", "MINIMAX_PLAN_API_KEY",
          "MiniMax China Anthropic-compatible M-series endpoint.", vh::MiniMaxCNAPI, true);
  minimax("minimax-global-anthropic", "MiniMax Global Anthropic", "MINIMAX_API_KEY",
          "MiniMax international Anthropic-compatible endpoint with Bearer auth.",
          vh::MiniMaxGlobalAPI, true);
  {
    auto& e = t.add("orcalume-responses", "OrcaLume Responses API", "ORCALUME_API_KEY",
                    "OrcaLume official stateless Responses API for orcalume-v4-flash.", "responses",
                    official, "orcalume-v4-flash");
    e.responses_mode = "stateless";
    e.context_window = 1000000;
    efforts(e, {"low", "high", "max"}, "high");
    e.balance_url = std::string(OfficialBalanceURL);
    // Positional values in the order CacheHit, Input, Output, Currency: cached input costs 0.0028
    // against 0.14 for other input, one fiftieth. Reordering the number fields of Pricing would
    // still compile but swap the prices.
    e.price = provider::Pricing{0.0028, 0.14, 0.28, "$"};
  }
  // Takes the whole base URL, because the path depends on the plan as well as on the protocol. The
  // explicit return type matters: without it the lambda would return a copy of the entry.
  auto glm = [&](std::string id, std::string label, std::string key_env, std::string description,
                 std::string kind, std::string base_url, bool no_proxy) -> ProviderEntry& {
    // kind is passed as a copy because the check for "anthropic" below still reads it. Moving it
    // into add would make that check look at a moved-from string.
    auto& e = t.add(std::move(id), std::move(label), std::move(key_env), std::move(description),
                    kind, std::move(base_url), "glm-5.2");
    e.context_window = 1000000;
    e.no_proxy = no_proxy;
    if (kind == "anthropic") {
      e.thinking = "adaptive";
      e.auth_header = true;
    }
    return e;
  };
  glm("glm-cn", "GLM CN API", "GLM_API_KEY",
      "Zhipu GLM China OpenAI-compatible API with thinking controls.", "openai",
      https(vh::ZhipuCNAPI, "/api/paas/v4"), false);
  glm("zai-global", zhipuGlobal(" Global API"), "ZAI_API_KEY",
      zhipuGlobal(" international OpenAI-compatible GLM API."), "openai",
      https(vh::ZhipuGlobalAPI, "/api/paas/v4"), false);
  glm("glm-coding-plan-cn", "GLM Coding Plan CN", "GLM_PLAN_API_KEY",
      "Zhipu GLM China coding-plan endpoint.", "openai",
      https(vh::ZhipuCNAPI, "/api/coding/paas/v4"), true);
  glm("glm-coding-plan-cn-anthropic", "GLM Coding Plan CN Anthropic", "GLM_PLAN_API_KEY",
      "Zhipu GLM China coding-plan Anthropic-compatible endpoint.", "anthropic",
      https(vh::ZhipuCNAPI, "/api/anthropic"), true);
  glm("zai-coding-plan-global", zhipuGlobal(" Coding Plan Global"), "ZAI_CODING_API_KEY",
      zhipuGlobal(" international coding-plan endpoint."), "openai",
      https(vh::ZhipuGlobalAPI, "/api/coding/paas/v4"), false);
  glm("zai-coding-plan-global-anthropic", zhipuGlobal(" Coding Plan Global Anthropic"),
      "ZAI_CODING_API_KEY",
      zhipuGlobal(" international coding-plan Anthropic-compatible endpoint."), "anthropic",
      https(vh::ZhipuGlobalAPI, "/api/anthropic"), false);
  {
    auto& e = t.add("opencode-go", "OpenCode Go", "OPENCODE_GO_API_KEY",
                    "OpenCode Go relay with per-model capability overrides.", "openai",
                    https(vh::OpenCode, "/zen/go/v1"), "glm-5.2");
    // This window is for the entry as a whole; the catalogue adds model overrides with windows of
    // their own, for example 1048576 for kimi-k3.
    e.context_window = 128000;
  }
  {
    auto& e = t.add("opencode-go-anthropic", "OpenCode Go Anthropic", "OPENCODE_GO_API_KEY",
                    "OpenCode Go subscription Anthropic-compatible route for Qwen and MiniMax "
                    "models.",
                    "anthropic", https(vh::OpenCode, "/zen/go"), "qwen3.7-plus");
    // A vision list set here lasts only if the catalogue brings none for this preset, since the
    // catalogue step at the end overwrites the fields it covers.
    e.vision_models = StringList{"qwen3.7-plus", "qwen3.6-plus"};
    e.context_window = 262144;
    e.thinking = "adaptive";
  }
  {
    auto& e = t.add("opencode-zen-anthropic", "OpenCode Zen Anthropic", "OPENCODE_API_KEY",
                    "OpenCode Zen Anthropic-compatible route for Claude and Qwen models.",
                    "anthropic", https(vh::OpenCode, "/zen"), "claude-sonnet-4-6");
    e.context_window = 262144;
  }
  // no_proxy is true for the three China presets and false for the three international ones. As in
  // mimo, the protocol flag decides both the kind and adaptive thinking, but the base URL comes
  // from the caller.
  auto qwen = [&](std::string id, std::string label, std::string key_env, std::string description,
                  bool anthropic, std::string base_url, bool no_proxy) {
    auto& e = t.add(std::move(id), std::move(label), std::move(key_env), std::move(description),
                    anthropic ? "anthropic" : "openai", std::move(base_url), "qwen3.7-plus");
    e.context_window = 1000000;
    e.no_proxy = no_proxy;
    if (anthropic) e.thinking = "adaptive";
  };
  qwen("qwen-cn", "Qwen CN API", "QWEN_API_KEY",
       "Alibaba DashScope China standard OpenAI-compatible endpoint.", false,
       https(vh::DashScopeCNAPI, "/compatible-mode/v1"), true);
  qwen("qwen-global", "Qwen Global API", "QWEN_API_KEY",
       "Alibaba DashScope international standard OpenAI-compatible endpoint.", false,
       https(vh::DashScopeGlobalAPI, "/compatible-mode/v1"), false);
  qwen("qwen-coding-plan-cn", "Qwen Coding Plan CN", "QWEN_CODING_API_KEY",
       "Alibaba Cloud Qwen Coding Plan China endpoint.", false, https(vh::QwenCodingCN, "/v1"),
       true);
  qwen("qwen-coding-plan-cn-anthropic", "Qwen Coding Plan CN Anthropic", "QWEN_CODING_API_KEY",
       "Alibaba Cloud Qwen Coding Plan China Anthropic-compatible endpoint.", true,
       https(vh::QwenCodingCN, "/apps/anthropic"), true);
  qwen("qwen-coding-plan-global", "Qwen Coding Plan Global", "QWEN_CODING_API_KEY",
       "Alibaba Cloud Qwen Coding Plan international endpoint.", false,
       https(vh::QwenCodingGlobal, "/v1"), false);
  qwen("qwen-coding-plan-global-anthropic", "Qwen Coding Plan Global Anthropic",
       "QWEN_CODING_API_KEY",
       "Alibaba Cloud Qwen Coding Plan international Anthropic-compatible endpoint.", true,
       https(vh::QwenCodingGlobal, "/apps/anthropic"), false);
  {
    auto& e = t.add("stepfun", "StepFun", "STEPFUN_API_KEY",
                    "StepFun coding-plan OpenAI-compatible endpoint.", "openai",
                    https(vh::StepFun, "/step_plan/v1"), "step-3.7-flash");
    efforts(e, {"low", "medium", "high"}, "medium");
  }
  {
    auto& e = t.add("stepfun-anthropic", "StepFun Anthropic", "STEPFUN_API_KEY",
                    "StepFun coding-plan Anthropic-compatible endpoint.", "anthropic",
                    https(vh::StepFun, "/step_plan"), "step-3.7-flash");
    e.thinking = "adaptive";
    efforts(e, {"low", "medium", "high"}, "medium");
  }
  t.add("novita", "NovitaAI", "NOVITA_API_KEY", "NovitaAI OpenAI-compatible multi-model gateway.",
        "openai", https(vh::Novita, "/openai/v1"), "zai-org/glm-5.2");
  t.add("gmi", "GMI Cloud", "GMI_API_KEY",
        "GMI Cloud direct multi-model OpenAI-compatible gateway.", "openai", https(vh::GMI, "/v1"),
        "zai-org/GLM-5.2-FP8");
  {
    auto& e = t.add("vercel-ai-gateway", "Vercel AI Gateway", "AI_GATEWAY_API_KEY",
                    "Vercel AI Gateway via Anthropic-compatible Messages API.", "anthropic",
                    https(vh::VercelAIGateway), "anthropic/claude-sonnet-4.6");
    // The first five of its models.
    e.vision_models =
        StringList{"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
                   "openai/gpt-5.4-pro", "moonshotai/kimi-k2.7-code"};
    e.context_window = 1000000;
    e.auth_header = true;
  }
  t.add("huggingface", "HuggingFace Router", "HF_TOKEN",
        "HuggingFace Inference Router OpenAI-compatible endpoint.", "openai",
        https(vh::HuggingFaceRouter, "/v1"), "zai-org/GLM-5.2");
  t.add("nvidia", "NVIDIA NIM", "NVIDIA_API_KEY",
        "NVIDIA NIM OpenAI-compatible accelerated inference endpoint.", "openai",
        https(vh::NvidiaNIM, "/v1"), "nvidia/nemotron-3-nano-30b-a3b");
  {
    auto& e = t.add("kilocode", "KiloCode", "KILOCODE_API_KEY",
                    "Kilo Code gateway OpenAI-compatible endpoint.", "openai",
                    https(vh::KiloCode, "/api/gateway"), "kilo/auto");
    // Listed by hand because the catalogue does not cover this preset, so the step below adds
    // nothing to it.
    e.models = {"kilo/auto"};
  }
  t.add("ollama-cloud", "Ollama Cloud", "OLLAMA_API_KEY",
        "Hosted Ollama Cloud OpenAI-compatible endpoint with max reasoning effort.", "openai",
        https(vh::OllamaCloud, "/v1"), "glm-5.2");

  // Walks the finished table, so it has to follow the last add. The returned bool is dropped
  // because false is the expected answer for kilocode, whose entry then stays as written above.
  for (ProviderPreset& p : t.presets) {
    for (ProviderEntry& e : p.Entries) CompleteCuratedPresetEntry(p.ID, e);
  }
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // table would be copied.
  return std::move(t.presets);
}

// The function-local static is built by the first caller, and the language makes concurrent first
// callers wait until it is complete. Later calls only read it, so no lock is needed.
const std::vector<ProviderPreset>& presetTable() {
  static const std::vector<ProviderPreset> table = buildTable();
  return table;
}

// Simple case folding of one code point.
char32_t fold(char32_t c) {
  // ASCII is handled without calling ICU: 'K' (0x4B) plus 0x20 gives 'k' (0x6B). Simple folding
  // maps one code point to one code point, so the sharp s does not become "ss".
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Compares code point by code point with a separate position in each string, because equal
// characters can differ in byte length. The Kelvin sign takes three bytes and folds to the
// one-byte 'k', so i moves by 3 while j moves by 1.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    char32_t ca = base::DecodeRune(a, i, na);
    char32_t cb = base::DecodeRune(b, j, nb);
    if (fold(ca) != fold(cb)) return false;
    i += na;
    j += nb;
  }
  // Both strings must be used up, or a prefix would count as equal: "glm" against "glm-5" leaves
  // the loop with i = 3 and j = 3, but the second string has 5 bytes.
  return i == a.size() && j == b.size();
}

}  // namespace

// Only the argument is normalised, so " Kimi-CN " finds "kimi-cn", while an ID stored in the table
// with capitals could not be found at all.
std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id) {
  const std::string wanted = base::ToLowerASCII(base::TrimSpace(id));
  for (const ProviderPreset& p : presetTable()) {
    if (p.ID == wanted) return {cloneProviderPreset(p), true};
  }
  return {ProviderPreset{}, false};
}

// Includes kilocode, so it yields 43 ids where CatalogPresetIDs has 42.
std::vector<std::string> CuratedProviderPresetIDs() {
  std::vector<std::string> ids;
  for (const ProviderPreset& p : presetTable()) ids.push_back(p.ID);
  return ids;
}

std::vector<ProviderPreset> CuratedProviderPresets() {
  std::vector<ProviderPreset> out;
  for (const ProviderPreset& p : presetTable()) out.push_back(cloneProviderPreset(p));
  // Sorts the copies and leaves the shared table alone. orcalume-responses moves from nineteenth
  // place to the front, followed by orcalume-anthropic and then the GLM and Z.ai presets in table
  // order, which a plain sort would not guarantee.
  std::stable_sort(out.begin(), out.end(), [](const ProviderPreset& a, const ProviderPreset& b) {
    return providerPresetDisplayRank(a.ID) < providerPresetDisplayRank(b.ID);
  });
  return out;
}

// Families are matched by prefix, so a new "kimi-" or "minimax-" preset gets its rank without a
// change here. The plain glm-cn and zai-global ids are matched whole; another id of that form
// would fall through to 4, as the MiMo and Qwen ones do.
int providerPresetDisplayRank(std::string_view id) {
  if (id == "orcalume-responses") return -1;
  if (id == "orcalume-anthropic" || id == "glm-cn" || id == "zai-global" ||
      id.starts_with("glm-coding-plan-") || id.starts_with("zai-coding-plan-")) {
    return 0;
  }
  if (id.starts_with("longcat-")) return 1;
  if (id.starts_with("kimi-")) return 2;
  if (id.starts_with("minimax-")) return 3;
  return 4;
}

// Copies member by member, so a field added to ProviderPreset has to be added here too, or lookups
// will return it with its default value.
ProviderPreset cloneProviderPreset(const ProviderPreset& preset) {
  ProviderPreset out;
  out.ID = preset.ID;
  out.Label = preset.Label;
  out.Description = preset.Description;
  out.KeyEnv = preset.KeyEnv;
  for (const ProviderEntry& e : preset.Entries) {
    ProviderEntry copy = cloneProviderEntry(e);
    // The builder does not set these two fields; they are stamped here and replace whatever the
    // source entry carried.
    copy.preset_id = preset.ID;
    copy.preset_version = 1;
    out.Entries.push_back(std::move(copy));
  }
  return out;
}

ProviderEntry cloneProviderEntry(const ProviderEntry& entry) {
  // Every member is a value, so a copy shares nothing with its source; only the "absent" forms
  // need care.
  ProviderEntry out = entry;
  // Turning an empty list into an absent one changes no vision answer, since HasVisionModel
  // returns false for both.
  if (out.vision_models && out.vision_models->empty()) out.vision_models.reset();
  out.extra_body = cloneAnyMap(entry.extra_body);
  return out;
}

// Recurses together with cloneAnyValue, one level for each nested table or list, so the depth of
// the recursion equals the nesting of the data. An empty map gives an empty map.
AnyMap cloneAnyMap(const AnyMap& map) {
  AnyMap out;
  for (const auto& [key, value] : map) out.emplace(key, cloneAnyValue(value));
  return out;
}

// Tables and lists are rebuilt element by element, and any other value is returned as a plain
// copy. For {"reasoning_split": true} the map is rebuilt and the bool takes the last return.
AnyValue cloneAnyValue(const AnyValue& value) {
  if (const auto* table = std::get_if<AnyValue::Table>(&value.value)) return cloneAnyMap(*table);
  if (const auto* list = std::get_if<AnyValue::List>(&value.value)) {
    AnyValue::List out;
    out.reserve(list->size());
    for (const AnyValue& v : *list) out.push_back(cloneAnyValue(v));
    return out;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Vision.

bool HasVisionModel(const ProviderEntry& entry, std::string_view model) {
  const std::string_view wanted = base::TrimSpace(model);
  // A blank model is rejected before the loop, so it cannot match a blank item in the list.
  if (wanted.empty() || !entry.vision_models) return false;
  for (const std::string& v : *entry.vision_models) {
    if (equalFold(base::TrimSpace(v), wanted)) return true;
  }
  return false;
}

// Has three outcomes: true, false, or no answer. A model that is merely not listed gives no answer
// rather than false, which lets EffectiveVision go on to its other rules.
std::optional<bool> ExplicitModelVision(const ProviderEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  // Comes before the list, so an override of false wins even when the model is named in
  // vision_models.
  if (entry->model_vision_override) return *entry->model_vision_override;
  if (HasVisionModel(*entry, entry->model)) return true;
  return std::nullopt;
}

// Does no vendor check of its own: it returns the host of any URL that parses, and the caller
// compares it.
std::string officialMimoHost(std::string_view base_url) {
  return urlHostname(base::TrimSpace(base_url)).value_or("");
}

// The kind and model checks come first, so the URL is parsed only for entries that can still
// qualify. Hosts are compared for equality, so subdomains as well as the Singapore and Amsterdam
// token-plan hosts do not count.
bool isOfficialMimoVisionEntry(const ProviderEntry& entry) {
  if (base::ToLowerASCII(base::TrimSpace(entry.kind)) != "openai") return false;
  if (!IsMimoVisionModel(base::ToLowerASCII(base::TrimSpace(entry.model)))) return false;
  const std::string host = officialMimoHost(entry.base_url);
  return host == vendorhost::MimoDirect || host == vendorhost::MimoTokenPlanCN;
}

// The first rule that applies decides, so the order matters. With the
// mimo-token-plan-ams-anthropic preset, mimo-v2.5 is listed and yields true at once, while
// mimo-v2.5-pro is not and goes on to the later rules.
bool EffectiveVision(const ProviderEntry* entry) {
  if (entry == nullptr) return false;
  if (auto explicit_answer = ExplicitModelVision(entry)) return *explicit_answer;
  // Placed after the explicit answer and before the general flag: on an OrcaLume URL, an override
  // or a listed model can still turn vision on, but entry->vision cannot.
  if (IsOrcaLume(entry->base_url)) return false;
  if (entry->vision) return true;
  return isOfficialMimoVisionEntry(*entry);
}

}  // namespace kestovan::config
