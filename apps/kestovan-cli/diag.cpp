// The developer diagnostics: a GET through the configured proxy, the workspace configuration's
// providers, and a provider's model list. The network, configuration and provider code is linked
// in but only these touch it; libcurl is loaded when a diagnostic first sends a request.
#include "diag.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/load/load.h"
#include "config/modellist/modellist_urls.h"
#include "netclient/netclient.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/registry.h"
#include "provider/responses/responses.h"

namespace {

namespace config = kestovan::config;
namespace netclient = kestovan::netclient;
namespace provider = kestovan::provider;

// Matches the words after "diag" to one of three handlers, by name and exact argument count. A
// handler runs its steps in order and stops at the first failure, which fail() prints and turns
// into exit status 1; success gives 0 and a command line that fits no handler gives 2. Results go
// to standard output, while errors, load warnings and the usage go to standard error, so output
// can be piped.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  diag net <url>       send a GET through the configured proxy and print the status\n"
    "  diag config          load the workspace configuration; list its providers\n"
    "  diag models <name>   fetch the model list of the configured provider <name>\n";

int fail(const std::string& what) {
  std::fprintf(stderr, "kestovan: %s\n", what.c_str());
  return 1;
}

// The response is printed, not judged: whatever status Do brings back, the command returns 0, and
// only a missing response counts as failure.
int diagNet(const std::string& url) {
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
  if (!client) return fail(client.error().Message());
  auto ctx = kestovan::base::Background();
  auto resp = client->WithTimeout(std::chrono::seconds(15)).Do(ctx, netclient::Request{.url = url});
  if (!resp) return fail(resp.error().Message());
  std::printf("%s %s\n", resp->proto.c_str(), resp->status_text.c_str());  // "HTTP/2 200 OK"
  return 0;
}

int diagConfig() {
  // The clients must be registered before Kinds() is asked below, or configured providers of these
  // kinds would be shown as "no client".
  provider::openai::Register();
  provider::anthropic::Register();
  provider::responses::Register();
  auto cfg = config::LoadForRootReadOnly(".");
  if (!cfg) return fail(cfg.error().Message());
  auto kinds = provider::Kinds();
  for (const auto& p : cfg->providers) {
    bool known = std::ranges::find(kinds, p.kind) != kinds.end();
    std::printf("%s\t%s\t%s\n", p.name.c_str(), p.kind.c_str(), known ? "client" : "no client");
  }
  for (const auto& w : cfg->load_warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  return 0;
}

int diagModels(std::string_view name) {
  auto cfg = config::LoadForRootReadOnly(".");
  if (!cfg) return fail(cfg.error().Message());
  // The name must match exactly, and the first of several equal names wins. The iterator points
  // into cfg, which therefore has to live until FetchModels returns.
  auto entry = std::ranges::find(cfg->providers, name, &config::ProviderEntry::name);
  if (entry == cfg->providers.end()) return fail("no provider named " + std::string(name));
  auto models = config::FetchModels(kestovan::base::Background(), *entry);
  if (!models) return fail(models.error().Message());
  for (const auto& m : *models) std::printf("%s\n", m.c_str());
  return 0;
}

}  // namespace

int kestovan::app::diagCommand(const std::vector<std::string>& args) {
  // args[0] may only be read when there is one; without arguments nothing below matches and the
  // usage is printed.
  std::string_view what = args.empty() ? "" : std::string_view(args[0]);
  if (what == "net" && args.size() == 2) return diagNet(args[1]);
  if (what == "config" && args.size() == 1) return diagConfig();
  if (what == "models" && args.size() == 2) return diagModels(args[1]);
  // fputs needs a terminating null, which a string_view does not promise; it holds here because
  // kUsage views a whole string literal.
  std::fputs(kUsage.data(), stderr);
  return 2;
}
