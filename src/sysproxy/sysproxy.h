// The operating system's proxy for a request URL (proxy mode "auto"). The settings are read
// through a small platform layer with the operations of the Windows proxy API: the current user's
// proxy configuration (static proxy list, bypass list, automatic detection, configuration script)
// and automatic resolution for one URL. On Linux the layer reads the desktop's proxy settings:
// GNOME's org.gnome.system.proxy (through `gsettings`) or KDE's kioslaverc; with neither, there is
// no proxy. The answer is always an HTTP proxy URL or nothing; a failed lookup means "direct".
//
// Why not libproxy, which also evaluates configuration scripts and WPAD: it decides which desktop
// is running, and reads the proxy variables, from the real process environment rather than the
// environment facade; its GNOME module starts a settings helper through `/bin/sh -c` that
// inherits the whole environment (credentials included) and outlives the lookup; script
// evaluation needs a JavaScript engine plug-in and fetches the script with an HTTP client of its
// own, outside the configured proxy and time limits; and automatic detection looks up "wpad" names
// on the network. So configuration scripts and automatic detection answer no proxy here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestovan::sysproxy {

// The current user's proxy configuration.
struct ProxyConfig {
  bool AutoDetect = false;
  std::string AutoConfigUrl;  // configuration (PAC) script URL
  std::string Proxy;          // static proxy list: "host:port" or "scheme=host:port;..."
  std::string ProxyBypass;    // bypass list: "<local>;*.corp;host"
};

// Options of automatic proxy resolution.
inline constexpr uint32_t kAutoProxyAutoDetect = 1;
inline constexpr uint32_t kAutoProxyConfigURL = 2;
inline constexpr uint32_t kAutoDetectTypeDHCP = 1;
inline constexpr uint32_t kAutoDetectTypeDNSA = 2;
struct AutoProxyOptions {
  uint32_t Flags = 0;
  uint32_t AutoDetectFlags = 0;
  std::string AutoConfigUrl;
  bool AutoLogonIfChallenged = false;
};

// The proxy resolved for one URL.
struct ProxyInfo {
  uint32_t AccessType = 0;
  std::string Proxy;  // proxy list, as in ProxyConfig
  std::string ProxyBypass;
};

inline constexpr uint32_t kAccessTypeNoProxy = 1;

// An open resolution session; destroying it closes it.
class Session {
 public:
  virtual ~Session() = default;
  // Resolves the proxy for url; nullopt when resolution fails.
  virtual std::optional<ProxyInfo> GetProxyForUrl(std::string_view url,
                                                  const AutoProxyOptions& options) = 0;
};

// The platform's proxy settings.
class Platform {
 public:
  virtual ~Platform() = default;
  // nullopt when the configuration cannot be read, also when ctx ends first. Reading it may run a
  // settings program, which ctx ends.
  virtual std::optional<ProxyConfig> GetProxyConfigForCurrentUser(const base::Context& ctx) = 0;
  // Opens a resolution session with direct access; null on failure.
  virtual std::unique_ptr<Session> Open(uint32_t access_type) = 0;
};

// The platform of this machine. On Linux: the desktop's settings, chosen by XDG_CURRENT_DESKTOP
// (read through the environment facade): KDE reads kioslaverc, any other desktop runs
// `gsettings list-recursively org.gnome.system.proxy` through the process layer, found in the
// absolute directories of PATH, with only the settings, bus and locale variables of the
// environment, for at most 5 s; no desktop means no configuration. Configuration scripts and
// automatic detection are not evaluated here (Open fails), so they answer no proxy.
Platform& DefaultPlatform();

// The proxy for url ("http://host:port"), or nullopt for a direct connection. Never fails: a
// lookup cut short by ctx answers direct. Reads the settings afresh on every call; safe from many
// threads at once.
std::optional<std::string> ForURL(const base::Context& ctx, std::string_view url);
std::optional<std::string> ForURL(const base::Context& ctx, Platform& platform,
                                  std::string_view url);

// Picks the entry of a proxy list for scheme and turns it into a proxy URL (exposed for tests).
std::optional<std::string> ParseProxyList(std::string_view list, std::string_view scheme);
// Whether host is bypassed by a bypass list (exposed for tests).
bool Bypassed(std::string_view host, std::string_view bypass_list);

// Linux readers of the desktop settings, on the text they read (exposed for tests).
// The output of `gsettings list-recursively org.gnome.system.proxy`.
std::optional<ProxyConfig> ConfigFromGSettings(std::string_view output);
// A kioslaverc file. Its proxy type "from the environment" gives an empty configuration: mode
// "auto" has read the environment already.
std::optional<ProxyConfig> ConfigFromKioslaverc(std::string_view text);

}  // namespace kestovan::sysproxy
