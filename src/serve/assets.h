// The files compiled into the server: the page ("index.html", with its "__LANG__" placeholder)
// and its logo ("logo-wordmark.svg"). Generated from src/serve/assets by cmake/embed.cmake.
#pragma once

#include <string_view>
#include <vector>

namespace kestovan::serve::assets {

// The bytes of the embedded file of that name; empty for a name not embedded.
std::string_view File(std::string_view name);
std::vector<std::string_view> FileNames();

}  // namespace kestovan::serve::assets
