// The client record behind anthropic::New. Internal to the anthropic package.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "netclient/http.h"
#include "provider/anthropic/request.h"
#include "provider/types.h"

namespace kestovan::provider::anthropic {

struct ClientSettings {
  std::string name;  // "anthropic" when the configuration gives none
  std::string api_key;
  std::string key_env;       // for AuthError
  std::string key_source;    // for AuthError
  std::string base_url;      // without trailing "/" and "/v1"
  bool auth_header = false;  // "Authorization: Bearer" instead of "x-api-key"
  // Cleaned custom headers, names in canonical form, sorted by name.
  std::vector<std::pair<std::string, std::string>> headers;
  RequestSettings request;
  base::Duration idle_timeout{0};
};

class Client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy {
 public:
  Client(ClientSettings s, netclient::HTTPClient http, base::Clock* clock);
  ~Client() override = default;

  std::string Name() const override { return s_.name; }
  base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context& ctx,
                                                          const Request& req) override;
  bool RequiresToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;

  const ClientSettings& settings() const { return s_; }

 private:
  netclient::Request HTTPRequest(const netclient::Body& body) const;

  const ClientSettings s_;
  const netclient::HTTPClient http_;
  base::Clock* const clock_;
  std::atomic<bool> authed_{false};
};

}  // namespace kestovan::provider::anthropic
