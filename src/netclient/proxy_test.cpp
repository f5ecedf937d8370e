// Proxy modes, custom-proxy validation and the diagnostic summary.
#include <gtest/gtest.h>

#include "base/env.h"
#include "netclient/netclient.h"

namespace kestovan::netclient {
namespace {

// The chooser's answer for url as text: the proxy URL, "direct", or "error: <message>".
std::string choose(const ProxyChooser& chooser, std::string_view url) {
  auto r = chooser(url);
  if (!r) return "error: " + r.error().Message();
  return *r ? **r : "direct";
}

TEST(ProxyMode, Normalize) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"env", "env"},
                                                                          {" OFF ", "off"},
                                                                          {"Custom", "custom"},
                                                                          {"Auto ", "auto"},
                                                                          {"", "auto"},
                                                                          {"system", "auto"}}) {
    EXPECT_EQ(NormalizeMode(in), want) << in;
  }
}

TEST(ProxyMode, CustomProxyErrors) {
  struct Case {
    ProxySpec spec;
    std::string message;
  };
  for (const Case& c : {
           Case{{.URL = "ftp://p:21"},
                "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
           Case{{.URL = "http://"}, "network proxy_url host is required"},
           Case{
               {.URL = "http://u:pw@p:8x"},
               "network proxy_url: parse \"http://u:xxxxx@p:8x\": invalid port \":8x\" after host"},
           Case{{.Type = " Gopher "},
                "network proxy type \" Gopher \": must be http|https|socks5|socks5h"},
           Case{{.Type = "socks5", .Server = "  "},
                "network proxy server is required when proxy_mode = custom"},
           Case{{.Server = "p", .Port = 0}, "network proxy port must be 1..65535"},
           Case{{.Server = "p", .Port = 65536}, "network proxy port must be 1..65535"},
       }) {
    ProxySpec spec = c.spec;
    spec.Mode = "custom";
    base::Error err = Validate(spec);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(Summary(spec), "custom (invalid)");
    EXPECT_FALSE(ProxyFunc(spec));
  }
  // Other modes never fail, whatever the custom fields hold.
  for (std::string mode : {"env", "off", "auto"}) {
    EXPECT_FALSE(Validate(ProxySpec{.Mode = mode, .URL = "ftp://x"}));
    EXPECT_TRUE(ProxyFunc(ProxySpec{.Mode = mode, .URL = "ftp://x"}));
  }
}

TEST(ProxyMode, CustomProxyURLFromParts) {
  struct Case {
    ProxySpec spec;
    std::string url;
    std::string summary;
  };
  for (const Case& c : {
           Case{{.Server = "proxy.corp", .Port = 3128},
                "http://proxy.corp:3128",
                "custom (http://proxy.corp:3128)"},
           Case{{.Type = "SOCKS5",
           .Server = "2001:db8::1",
           .Port = 8080,
           .Username = "me",
           .Password = "pw"},
                "socks5://me:pw@[2001:db8::1]:8080",
                "custom (socks5://me@[2001:db8::1]:8080)"},
           Case{{.Server = "[::1]", .Port = 8080},
                "http://[::1]:8080",
                "custom (http://[::1]:8080)"},
           Case{{.Server = "p", .Port = 1, .Username = "", .Password = "ignored"},
                "http://p:1",
                "custom (http://p:1)"},
           Case{{.URL = " https://u:s3cret@p.corp:443 "},
                "https://u:s3cret@p.corp:443",
                "custom (https://u@p.corp:443)"},
           Case{{.URL = "socks5h://:pw@p:1080"},
                "socks5h://:pw@p:1080",
                "custom (socks5h://p:1080)"},
       }) {
    ProxySpec spec = c.spec;
    spec.Mode = "custom";
    auto url = CustomProxyURL(spec);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.url);
    EXPECT_EQ(Summary(spec), c.summary);
  }
}

TEST(ProxyMode, Summary) {
  EXPECT_EQ(Summary({.Mode = "env"}), "env");
  EXPECT_EQ(Summary({.Mode = "off"}), "off (direct)");
  for (std::string mode : {"Auto ", "", "whatever"})
    EXPECT_EQ(Summary({.Mode = mode}), "auto (env)");
}

TEST(ProxyMode, OffHasNoChooser) {
  auto chooser = ProxyFunc({.Mode = "off", .DirectHosts = {"x"}});
  ASSERT_TRUE(chooser);
  EXPECT_FALSE(*chooser);
}

TEST(ProxyMode, CustomHonoursNoProxyAndLoopback) {
  auto chooser =
      ProxyFunc({.Mode = "custom",
                 .URL = "http://p.corp:3128",
                 .NoProxy = "internal.corp, .svc, 10.0.0.0/8, build.corp:8443, [fd00::1]"});
  ASSERT_TRUE(chooser);
  struct Case {
    std::string url;
    std::string want;
  };
  for (const Case& c : {
           Case{"https://api.example.com/v1", "http://p.corp:3128"},
           Case{"http://api.example.com/", "http://p.corp:3128"},
           Case{"https://internal.corp/", "direct"},
           Case{"https://a.internal.corp/", "direct"},
           Case{"https://svc/", "http://p.corp:3128"},
           Case{"https://x.svc/", "direct"},
           Case{"http://10.1.2.3/", "direct"},
           Case{"http://11.1.2.3/", "http://p.corp:3128"},
           Case{"https://build.corp:8443/", "direct"},
           Case{"https://build.corp/", "http://p.corp:3128"},
           Case{"http://[fd00::1]:80/", "direct"},
           Case{"http://localhost:8080/", "direct"},
           Case{"http://127.0.0.1/", "direct"},
           Case{"http://[::1]/", "direct"},
           Case{"ftp://api.example.com/", "direct"},
       }) {
    EXPECT_EQ(choose(*chooser, c.url), c.want) << c.url;
  }
  auto all = ProxyFunc({.Mode = "custom", .URL = "http://p:1", .NoProxy = "*"});
  EXPECT_EQ(choose(*all, "https://anything.example/"), "direct");
}

TEST(ProxyMode, DirectHostsGoDirectInEveryModeButOff) {
  base::env::ScopedOverride env(
      std::map<std::string, std::string>{{"HTTPS_PROXY", "http://envproxy:1"}});
  ProxySpec spec{.URL = "http://p:1", .DirectHosts = {" Models.Example.COM ", ""}};
  for (std::string mode : {"custom", "env", "auto"}) {
    spec.Mode = mode;
    auto chooser = ProxyFunc(spec, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(chooser);
    EXPECT_EQ(choose(*chooser, "https://models.example.com/v1"), "direct") << mode;
    EXPECT_EQ(choose(*chooser, "https://eu.MODELS.example.com:443/"), "direct") << mode;
    EXPECT_NE(choose(*chooser, "https://othermodels.example.com/"), "direct") << mode;
  }
}

TEST(ProxyMode, EnvReadsTheFacadeOnce) {
  auto chooser = [] {
    base::env::ScopedOverride env({{"HTTP_PROXY", "proxy.corp:3128"},
                                   {"http_proxy", "http://lower:1"},
                                   {"https_proxy", "socks5://s.corp:1080"},
                                   {"no_proxy", "skip.example"}});
    auto c = ProxyFunc({.Mode = "env"});
    EXPECT_TRUE(c);
    return *c;
  }();
  // The variables are gone now; the chooser keeps what it read.
  EXPECT_EQ(choose(chooser, "http://a.example/"), "http://proxy.corp:3128");
  EXPECT_EQ(choose(chooser, "https://a.example/"), "socks5://s.corp:1080");
  EXPECT_EQ(choose(chooser, "https://skip.example/"), "direct");
  EXPECT_EQ(choose(chooser, "https://localhost/"), "direct");

  base::env::ScopedOverride none({});
  auto empty = ProxyFunc({.Mode = "env"});
  EXPECT_EQ(choose(*empty, "https://a.example/"), "direct");
}

TEST(ProxyMode, EnvRejectsAnUnusableProxyValueAtRequestTime) {
  base::env::ScopedOverride env(
      std::map<std::string, std::string>{{"HTTPS_PROXY", "http://u:pw@bad host"}});
  auto chooser = ProxyFunc({.Mode = "env"});
  ASSERT_TRUE(chooser);
  std::string got = choose(*chooser, "https://a.example/");
  EXPECT_EQ(got.rfind("error: invalid proxy address \"http://u:xxxxx@bad host\"", 0), 0u) << got;
}

TEST(ProxyMode, AutoAsksTheSystemWhenTheEnvironmentNamesNoProxy) {
  base::env::ScopedOverride env(
      {{"HTTPS_PROXY", "http://envproxy:1"}, {"NO_PROXY", "corp.example"}});
  std::vector<std::string> asked;
  auto chooser = ProxyFunc({.Mode = "auto"}, [&](std::string_view url) {
    asked.emplace_back(url);
    return std::optional<std::string>("http://sysproxy:8080");
  });
  ASSERT_TRUE(chooser);
  EXPECT_EQ(choose(*chooser, "https://api.example/"), "http://envproxy:1");
  EXPECT_EQ(choose(*chooser, "https://git.corp.example/"), "http://sysproxy:8080");
  EXPECT_EQ(choose(*chooser, "http://api.example/"), "http://sysproxy:8080");
  EXPECT_EQ(choose(*chooser, "http://127.0.0.1:9/"), "http://sysproxy:8080");
  EXPECT_EQ(asked, (std::vector<std::string>{"https://git.corp.example/", "http://api.example/",
                                             "http://127.0.0.1:9/"}));
}

}  // namespace
}  // namespace kestovan::netclient
