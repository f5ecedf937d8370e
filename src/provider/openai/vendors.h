// Vendors the OpenAI-compatible client recognises by the host of a base URL. The host names and
// domains below are settings of the build, kept here in one place; the configuration package's
// presets use the same hosts.
#pragma once

#include <string_view>

namespace kestovan::provider::openai {

namespace vendorhost {
// The default vendor: its API host (the host of config::OfficialAPIBaseURL) and its domain.
inline constexpr std::string_view OrcaLumeAPI = "api.orcalume.com";
inline constexpr std::string_view OrcaLumeDomain = "orcalume.com";
// MiniMax, China.
inline constexpr std::string_view MiniMaxCNAPI = "api.minimaxi.com";
inline constexpr std::string_view MiniMaxCNDomain = "minimaxi.com";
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
// Moonshot's Kimi API, international and China (exact hosts only).
inline constexpr std::string_view KimiGlobalAPI = "api.moonshot.ai";
inline constexpr std::string_view KimiCNAPI = "api.moonshot.cn";
// Google's Gemini API (exact host, any letter case).
inline constexpr std::string_view GeminiAPI = "generativelanguage.googleapis.com";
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
// A host under Xiaomi MiMo's domain (provider::IsMiMoEndpoint).
bool IsMiMo(std::string_view base_url);
// Exactly Google's Gemini API host.
bool IsGeminiAPI(std::string_view base_url);

}  // namespace kestovan::provider::openai
