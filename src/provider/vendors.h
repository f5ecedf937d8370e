// Model vendors recognised by the host of a base URL, and the one table of their hosts. The host
// names and domains below are settings of the build, kept here in one place: the wire clients
// detect their vendor's dialect by them, and the configuration's presets, upgrades and prices
// build and recognise their URLs with them.
#pragma once

#include <string_view>

namespace kestovan::provider {

namespace vendorhost {
// The default vendor: its API host (the host of config::OfficialAPIBaseURL) and its domain.
inline constexpr std::string_view OrcaLumeAPI = "api.orcalume.com";
inline constexpr std::string_view OrcaLumeDomain = "orcalume.com";
// MiniMax, China (API host and domain) and international.
inline constexpr std::string_view MiniMaxCNAPI = "api.minimaxi.com";
inline constexpr std::string_view MiniMaxCNDomain = "minimaxi.com";
inline constexpr std::string_view MiniMaxGlobalAPI = "api.minimax.io";
// Zhipu, China and international.
inline constexpr std::string_view ZhipuCNAPI = "open.bigmodel.cn";
inline constexpr std::string_view ZhipuCNDomain = "bigmodel.cn";
inline constexpr std::string_view ZhipuGlobalAPI = "api.z.ai";
inline constexpr std::string_view ZhipuGlobalDomain = "z.ai";
// LongCat.
inline constexpr std::string_view LongCatAPI = "api.longcat.chat";
inline constexpr std::string_view LongCatDomain = "longcat.chat";
// Ollama Cloud: the host and everything under it.
inline constexpr std::string_view OllamaCloud = "ollama.com";
// Moonshot's Kimi API, international and China (exact hosts only), and the Kimi coding plan.
inline constexpr std::string_view KimiGlobalAPI = "api.moonshot.ai";
inline constexpr std::string_view KimiCNAPI = "api.moonshot.cn";
inline constexpr std::string_view KimiCodingAPI = "api.kimi.com";
// Google's Gemini API (exact host, any letter case).
inline constexpr std::string_view GeminiAPI = "generativelanguage.googleapis.com";
// Xiaomi MiMo: the domain its API hosts live under, the direct API and the token-plan regions.
inline constexpr std::string_view MimoDomain = "xiaomimimo.com";
inline constexpr std::string_view MimoDirect = "api.xiaomimimo.com";
inline constexpr std::string_view MimoTokenPlanCN = "token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view MimoTokenPlanSGP = "token-plan-sgp.xiaomimimo.com";
inline constexpr std::string_view MimoTokenPlanAMS = "token-plan-ams.xiaomimimo.com";
// Alibaba: DashScope, China and international, the Qwen coding plan, and the domain suffix of the
// regional model-service hosts.
inline constexpr std::string_view DashScopeCNAPI = "dashscope.aliyuncs.com";
inline constexpr std::string_view DashScopeGlobalAPI = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view QwenCodingCN = "coding.dashscope.aliyuncs.com";
inline constexpr std::string_view QwenCodingGlobal = "coding-intl.dashscope.aliyuncs.com";
inline constexpr std::string_view ModelStudioRegionalSuffix = "maas.aliyuncs.com";
// Gateways and other vendors of the curated presets.
inline constexpr std::string_view OpenCode = "opencode.ai";
inline constexpr std::string_view StepFun = "api.stepfun.com";
inline constexpr std::string_view Novita = "api.novita.ai";
inline constexpr std::string_view GMI = "api.gmi-serving.com";
inline constexpr std::string_view VercelAIGateway = "ai-gateway.vercel.sh";
inline constexpr std::string_view HuggingFaceRouter = "router.huggingface.co";
inline constexpr std::string_view NvidiaNIM = "integrate.api.nvidia.com";
inline constexpr std::string_view KiloCode = "api.kilocode.ai";
}  // namespace vendorhost

// Each takes a base URL. A URL that does not parse is no vendor's. Hosts compare lower-cased and
// without port; "under a domain" means ending with "." and the domain (the bare domain counts only
// when it is the listed API host).
bool IsOrcaLume(std::string_view base_url);
bool IsMiniMax(std::string_view base_url);
bool IsZhipu(std::string_view base_url);
bool IsLongCat(std::string_view base_url);
bool IsOllamaCloud(std::string_view base_url);
// Exactly one of the two Kimi API hosts.
bool IsKimiAPI(std::string_view base_url);
// A host under Xiaomi MiMo's domain: the host ends with "." + MimoDomain (the bare domain does
// not count).
bool IsMiMoEndpoint(std::string_view base_url);
inline bool IsMiMo(std::string_view base_url) { return IsMiMoEndpoint(base_url); }
// Exactly Google's Gemini API host.
bool IsGeminiAPI(std::string_view base_url);

}  // namespace kestovan::provider
