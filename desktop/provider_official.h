// Whether a provider entry is the default vendor's official provider, as the desktop's provider
// views, access list and effort writes tell it apart from a user's own entry of the same name.
#pragma once

#include <string>

namespace kestovan::config {
struct ProviderEntry;
}

namespace kestovan::desktop {

// "orcalume" for the official entry: its name is one of the vendor's official names (the
// desktop's "orcalume", or "orcalume-flash" / "orcalume-pro") and its base URL is on the
// vendor's API host; "" for any other entry, also one named "orcalume" that points elsewhere.
std::string officialProviderKindFromEntry(const config::ProviderEntry& entry);

}  // namespace kestovan::desktop
