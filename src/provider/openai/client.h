// The client record behind openai::New. Internal to the openai package (and its tests).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "netclient/http.h"
#include "provider/openai/settings.h"
#include "provider/types.h"

namespace kestovan::provider::openai {

class Client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public ReasoningRoundTripPolicy,
                     public MissingToolCallReasoningWarningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(Settings s, netclient::HTTPClient http, base::Clock* clock);

  std::string Name() const override { return s_.name; }
  base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context& ctx,
                                                          const Request& req) override;

  bool RequiresToolCallReasoning() const override;
  bool RequiresReasoningRoundTrip() const override;
  bool WarnOnMissingToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;

  const Settings& settings() const { return s_; }
  base::Clock& clock() const { return *clock_; }
  bool authed() const { return authed_.load(); }

  // Posts body to url through the retry loop; a 200 response (body unread) marks the client as
  // having been answered.
  base::Result<netclient::Response> send(const base::Context& ctx, const std::string& url,
                                         const netclient::Body& body);

 private:
  const Settings s_;
  const netclient::HTTPClient http_;
  base::Clock* const clock_;
  std::atomic<bool> authed_{false};
};

// Whether the default vendor's tool-call reasoning is expected for this thinking setting and model.
bool expectsOrcaLumeToolCallReasoning(std::string_view thinking_type, std::string_view model);

}  // namespace kestovan::provider::openai
