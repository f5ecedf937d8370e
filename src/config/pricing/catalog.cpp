#include "config/pricing/catalog.h"

#include <functional>
#include <vector>

#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

using provider::Pricing;

ProviderModelOverride Override(std::string protocol, StringList efforts, std::string default_effort,
                               int64_t context_window = 0) {
  ProviderModelOverride o;
  o.reasoning_protocol = std::move(protocol);
  o.supported_efforts = std::move(efforts);
  o.default_effort = std::move(default_effort);
  o.context_window = context_window;
  return o;
}

ProviderModelOverride ContextOnly(int64_t context_window) {
  ProviderModelOverride o;
  o.context_window = context_window;
  return o;
}

std::map<std::string, ProviderModelOverride> QwenContextTable() {
  return {
      {"qwen3-max-2026-01-23", ContextOnly(262144)},
      {"qwen3-coder-next", ContextOnly(262144)},
      {"MiniMax-M2.5", ContextOnly(196608)},
      {"glm-5", ContextOnly(202752)},
      {"glm-4.7", ContextOnly(202752)},
      {"kimi-k2.5", ContextOnly(262144)},
  };
}

struct CatalogRow {
  StringList ids;
  std::function<void(ProviderEntry&)> complete;
};

const std::vector<CatalogRow>& Catalog() {
  static const std::vector<CatalogRow> rows = [] {
    const StringList kimi = {"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                             "kimi-k2.5"};
    const StringList mimo = {"mimo-v2.5-pro", "mimo-v2.5"};
    const StringList minimax = {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"};
    const StringList glm = {"glm-5.2",      "glm-5.1", "glm-5",         "glm-5-turbo",
                            "glm-5v-turbo", "glm-4.7", "glm-4.7-flash", "glm-4.7-flashx",
                            "glm-4.6",      "glm-4.5", "glm-4.5-air",   "glm-4.5-flash"};
    const StringList qwen = {"qwen3.7-plus",
                             "qwen3.7-max",
                             "qwen3.6-plus",
                             "qwen3.5-plus",
                             "qwen3-max-2026-01-23",
                             "qwen3-coder-next",
                             "qwen3-coder-plus",
                             "MiniMax-M2.5",
                             "glm-5",
                             "glm-4.7",
                             "kimi-k2.5"};
    const StringList qwen_plan = {"qwen3.7-plus",
                                  "qwen3.6-plus",
                                  "kimi-k2.5",
                                  "glm-5",
                                  "MiniMax-M2.5",
                                  "qwen3.5-plus",
                                  "qwen3-max-2026-01-23",
                                  "qwen3-coder-next",
                                  "qwen3-coder-plus",
                                  "glm-4.7"};
    const StringList qwen_vision = {"qwen3.7-plus", "qwen3.6-plus", "qwen3.5-plus", "kimi-k2.5"};

    std::vector<CatalogRow> r;
    r.push_back(
        {{"orcalume-anthropic"}, [](ProviderEntry& e) {
           e.models = {"orcalume-v4-flash", "orcalume-v4-pro"};
           e.prices = {
               {"orcalume-v4-flash",
                Pricing{.CacheHit = 0.0028, .Input = 0.14, .Output = 0.28, .Currency = "$"}},
               {"orcalume-v4-pro",
                Pricing{.CacheHit = 0.003625, .Input = 0.435, .Output = 0.87, .Currency = "$"}},
           };
           e.model_overrides = {
               {"orcalume-v4-flash", Override("", {"disabled", "low", "high", "max"}, "high")},
               {"orcalume-v4-pro", Override("", {"disabled", "high", "max"}, "high")},
           };
         }});
    r.push_back(
        {{"orcalume-responses"}, [](ProviderEntry& e) { e.models = {"orcalume-v4-flash"}; }});
    r.push_back({{"longcat-openai", "longcat-anthropic"}, [](ProviderEntry& e) {
                   e.models = {"LongCat-2.0"};
                   e.prices = longCat20Prices(e.models);
                 }});
    r.push_back({{"kimi-cn", "kimi-global"}, [kimi](ProviderEntry& e) {
                   e.models = kimi;
                   e.vision_models = kimi;
                   e.model_overrides = {
                       {"kimi-k3", Override("openai", {"low", "high", "max"}, "max", 1048576)},
                   };
                 }});
    r.push_back({{"kimi-coding-plan"}, [](ProviderEntry& e) {
                   e.models = {"kimi-for-coding"};
                   e.vision_models = StringList{"kimi-for-coding"};
                   e.headers = {{"User-Agent", "claude-code/0.1.0"}};
                 }});
    r.push_back(
        {{"mimo-api", "mimo-anthropic", "mimo-token-plan-cn", "mimo-token-plan-cn-anthropic",
          "mimo-token-plan-sgp", "mimo-token-plan-sgp-anthropic", "mimo-token-plan-ams",
          "mimo-token-plan-ams-anthropic"},
         [mimo](ProviderEntry& e) {
           e.models = mimo;
           e.vision_models = StringList{"mimo-v2.5"};
           e.prices = mimoDomesticPrices(e.models);
         }});
    r.push_back({{"minimax-cn-api", "minimax-global-api"}, [minimax](ProviderEntry& e) {
                   e.models = minimax;
                   e.vision_models = StringList{"MiniMax-M3"};
                   e.extra_body = {{"reasoning_split", true}};
                 }});
    r.push_back({{"minimax-cn-anthropic", "minimax-global-anthropic"}, [minimax](ProviderEntry& e) {
                   e.models = minimax;
                   e.vision_models = StringList{"MiniMax-M3"};
                 }});
    r.push_back({{"glm-cn", "zai-global"}, [glm](ProviderEntry& e) {
                   e.models = glm;
                   e.vision_models = StringList{"glm-5v-turbo"};
                 }});
    r.push_back({{"glm-coding-plan-cn", "zai-coding-plan-global"}, [](ProviderEntry& e) {
                   e.models = {"glm-5.2", "glm-5.1", "glm-5", "glm-4.7"};
                 }});
    r.push_back({{"glm-coding-plan-cn-anthropic", "zai-coding-plan-global-anthropic"},
                 [](ProviderEntry& e) {
                   e.models = {"glm-5.2[1m]", "glm-5.2", "glm-5.1",
                               "glm-5",       "glm-4.7", "glm-4.5-air"};
                 }});
    r.push_back(
        {{"opencode-go"}, [](ProviderEntry& e) {
           e.models = {"glm-5.2",           "glm-5.1",       "kimi-k3",
                       "kimi-k2.7-code",    "kimi-k2.6",     "orcalume-v4-pro",
                       "orcalume-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"};
           e.vision_models = StringList{"kimi-k3"};
           e.model_overrides = {
               {"orcalume-v4-flash", Override("orcalume", {"disabled", "high", "max"}, "high")},
               {"orcalume-v4-pro", Override("orcalume", {"disabled", "high", "max"}, "high")},
               {"kimi-k2.6", Override("openai", {"low", "medium", "high"}, "high")},
               {"kimi-k2.7-code", Override("openai", {"low", "medium", "high"}, "high")},
               {"kimi-k3", Override("openai", {"high", "max"}, "max", 1048576)},
           };
         }});
    r.push_back({{"opencode-go-anthropic"}, [](ProviderEntry& e) {
                   e.models = {"qwen3.7-plus", "qwen3.7-max",  "qwen3.6-plus",
                               "minimax-m3",   "minimax-m2.7", "minimax-m2.5"};
                 }});
    r.push_back(
        {{"opencode-zen-anthropic"}, [](ProviderEntry& e) {
           e.models = {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5",
                       "qwen3.6-plus",      "qwen3.5-plus",    "qwen3.6-plus-free"};
           e.vision_models = StringList{"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5"};
         }});
    r.push_back({{"qwen-cn", "qwen-global"}, [qwen, qwen_vision](ProviderEntry& e) {
                   e.models = qwen;
                   e.vision_models = qwen_vision;
                   e.model_overrides = QwenContextTable();
                 }});
    r.push_back({{"qwen-coding-plan-cn", "qwen-coding-plan-cn-anthropic", "qwen-coding-plan-global",
                  "qwen-coding-plan-global-anthropic"},
                 [qwen_plan, qwen_vision](ProviderEntry& e) {
                   e.models = qwen_plan;
                   e.vision_models = qwen_vision;
                   e.model_overrides = QwenContextTable();
                 }});
    r.push_back({{"stepfun", "stepfun-anthropic"}, [](ProviderEntry& e) {
                   e.models = {"step-3.7-flash", "step-3.5-flash", "step-3.5-flash-2603"};
                 }});
    r.push_back(
        {{"novita"}, [](ProviderEntry& e) {
           e.models = {
               "zai-org/glm-5.2",          "moonshotai/kimi-k2.7-code",  "minimax/minimax-m3",
               "orcalume/orcalume-v4-pro", "orcalume/orcalume-v4-flash", "qwen/qwen3.7-max",
               "qwen/qwen3.6-plus",        "zai-org/glm-5v-turbo"};
         }});
    r.push_back({{"gmi"}, [](ProviderEntry& e) {
                   e.models = {"zai-org/GLM-5.2-FP8",           "orcalume-ai/OrcaLume-V4-Pro",
                               "orcalume-ai/OrcaLume-V4-Flash", "moonshotai/Kimi-K2.7-Code",
                               "anthropic/claude-sonnet-4.6",   "openai/gpt-5.5"};
                   e.headers = {{"User-Agent", "Kestovan"}};
                 }});
    r.push_back({{"vercel-ai-gateway"}, [](ProviderEntry& e) {
                   e.models = {
                       "anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
                       "openai/gpt-5.4-pro",          "moonshotai/kimi-k2.7-code", "zai/glm-5.2",
                       "orcalume/orcalume-v4-pro"};
                 }});
    r.push_back(
        {{"huggingface"}, [](ProviderEntry& e) {
           e.models = {"zai-org/GLM-5.2", "orcalume-ai/OrcaLume-V3.2", "Qwen/Qwen3.5-72B-Instruct"};
         }});
    r.push_back({{"nvidia"}, [](ProviderEntry& e) {
                   e.models = {"nvidia/nemotron-3-nano-30b-a3b",
                               "nvidia/nemotron-3-super-120b-a12b",
                               "nvidia/nemotron-3-ultra-550b-a55b", "orcalume-ai/orcalume-v4-pro",
                               "qwen/qwen3.5-397b-a17b"};
                 }});
    r.push_back({{"ollama-cloud"}, [](ProviderEntry& e) {
                   e.models = {"glm-5.2",           "kimi-k2.7-code", "orcalume-v4-pro",
                               "orcalume-v4-flash", "minimax-m3",     "nemotron-3-nano:30b",
                               "qwen3-coder-next"};
                 }});
    return r;
  }();
  return rows;
}

}  // namespace

bool CompleteCuratedPresetEntry(std::string_view preset_id, ProviderEntry& entry) {
  for (const CatalogRow& row : Catalog()) {
    for (const std::string& id : row.ids) {
      if (id == preset_id) {
        row.complete(entry);
        return true;
      }
    }
  }
  return false;
}

const StringList& CatalogPresetIDs() {
  static const StringList ids = [] {
    StringList out;
    for (const CatalogRow& row : Catalog()) out.insert(out.end(), row.ids.begin(), row.ids.end());
    return out;
  }();
  return ids;
}

}  // namespace kestovan::config
