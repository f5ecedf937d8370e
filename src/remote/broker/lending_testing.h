// A client end that lends a model provider to a broker host, for tests: it answers
// "broker/catalog" with a catalogue the test sets and "broker/stream/open" from a local provider
// (the OpenAI-compatible one against a scripted vendor on 127.0.0.1, say), one streaming task per
// accepted stream numbering the chunks it sends, and "broker/stream/cancel" by cancelling the
// stream. A runtime built on the host then streams the vendor's scripted replies through the
// broker.
//
//   testing::LendingClient lender(local_provider);
//   lender.Install(conn);   // on the client's connection, before it serves
//
// The streaming tasks stop sending once the connection's Serve has ended (the end of its context
// waits for a send in progress), so the connection may go as soon as Serve returned; the lender
// itself cancels and joins its tasks when it goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "remote/protocol/records_broker.h"
#include "remote/protocol/validate.h"
#include "rpcwire/conn.h"
#include "rpcwire/value.h"

namespace kestovan::remote::broker::testing {

// The catalogue entry of a lent model: ref "acme/m1", model "m1" unless given.
inline protocol::BrokerProviderDescriptor LentModel(std::string ref = "acme/m1",
                                                    std::string model = "m1",
                                                    std::string default_effort = "") {
  protocol::BrokerProviderDescriptor d;
  d.Ref = std::move(ref);
  d.Model = std::move(model);
  d.DefaultEffort = std::move(default_effort);
  return d;
}

// The OpenAI-compatible provider "acme" with model "m1" against a scripted vendor at vendor_url
// (testvendor::Vendor::URL()): what the tests lend.
inline base::Result<std::shared_ptr<provider::Provider>> VendorProvider(
    const std::string& vendor_url) {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = vendor_url + "/v1";
  cfg.Model = "m1";
  return provider::openai::New(cfg);
}

class LendingClient {
 public:
  explicit LendingClient(std::shared_ptr<provider::Provider> local,
                         std::vector<protocol::BrokerProviderDescriptor> catalog = {LentModel()})
      : local_(std::move(local)), catalog_(std::move(catalog)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  ~LendingClient() {
    cancel_();
    std::vector<std::jthread> tasks;
    {
      std::lock_guard l(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();  // joins
  }
  LendingClient(const LendingClient&) = delete;
  LendingClient& operator=(const LendingClient&) = delete;

  // What the next "broker/catalog" answers.
  void SetCatalog(std::vector<protocol::BrokerProviderDescriptor> catalog) {
    std::lock_guard l(mu_);
    catalog_ = std::move(catalog);
  }
  // The streams opened so far, as their open requests named them.
  std::vector<protocol::BrokerStreamOpenParams> Opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }
  int CatalogRequests() const {
    std::lock_guard l(mu_);
    return catalogRequests_;
  }

  // Registers the three methods on conn; before conn serves.
  void Install(rpcwire::Conn& conn) {
    auto link = std::make_shared<connLink>();
    link->conn = &conn;
    std::tie(link->ctx, link->cancel) = base::WithCancel(ctx_);
    conn.Handle(
        "broker/catalog",
        [this](const base::Context&, std::string_view) -> base::Result<rpcwire::HandlerResponse> {
          protocol::BrokerCatalogResult r;
          {
            std::lock_guard l(mu_);
            ++catalogRequests_;
            r.Providers = catalog_;
          }
          auto text = protocol::Encode(r);
          if (!text) return base::Fail(text.error());
          return rpcwire::HandlerResponse(rpcwire::Value::Raw(std::move(*text)));
        });
    conn.Handle("broker/stream/open",
                [this, link](const base::Context& ctx,
                             std::string_view raw) -> base::Result<rpcwire::HandlerResponse> {
                  link->watch(ctx);
                  auto params = protocol::decodeAndValidate<protocol::BrokerStreamOpenParams>(raw);
                  if (!params) return base::Fail(params.error());
                  return open(link, *params);
                });
    conn.Handle("broker/stream/cancel",
                [this](const base::Context&,
                       std::string_view raw) -> base::Result<rpcwire::HandlerResponse> {
                  auto params =
                      protocol::decodeAndValidate<protocol::BrokerStreamCancelParams>(raw);
                  if (!params) return base::Fail(params.error());
                  base::CancelFunc stop;
                  bool known = false;
                  {
                    std::lock_guard l(mu_);
                    auto it = streams_.find(params->StreamID);
                    known = it != streams_.end();
                    if (known) stop = it->second;
                  }
                  stop();
                  return rpcwire::HandlerResponse(base::Json{{"cancelled", known}});
                });
  }

 private:
  // The lender's hold on one connection: sends go through it until the connection's Serve ends.
  struct connLink : std::enable_shared_from_this<connLink> {
    std::mutex mu;
    rpcwire::Conn* conn = nullptr;  // null once the connection ended
    base::Context ctx;              // the streams of this connection
    base::CancelFunc cancel;
    std::once_flag watched;
    base::CancelRegistration registration;

    // Once: when serve_ctx (the connection's context) ends, no send starts any more and the one
    // in progress has returned.
    void watch(const base::Context& serve_ctx) {
      std::call_once(watched, [&] {
        std::weak_ptr<connLink> weak = weak_from_this();
        auto reg = serve_ctx.OnCancel([weak] {
          if (auto self = weak.lock()) self->drop();
        });
        std::lock_guard l(mu);
        registration = std::move(reg);
      });
    }
    void drop() {
      {
        std::lock_guard l(mu);
        conn = nullptr;
      }
      cancel();
    }
    base::Error notify(std::string_view method, const rpcwire::Value& params) {
      std::lock_guard l(mu);
      if (conn == nullptr) return base::NewError("lending client: connection ended");
      return conn->Notify(method, params);
    }
  };

  base::Result<rpcwire::HandlerResponse> open(const std::shared_ptr<connLink>& link,
                                              const protocol::BrokerStreamOpenParams& params) {
    auto [sctx, scancel] = base::WithCancel(link->ctx);
    auto ch = local_->Stream(sctx, params.Request.ProviderRequest());
    if (!ch) {
      scancel();
      return rpcwire::HandlerResponse(base::Json{{"accepted", false}});
    }
    std::lock_guard l(mu_);
    opened_.push_back(params);
    streams_[params.StreamID] = scancel;
    tasks_.emplace_back([link, id = params.StreamID, ch = *ch] {
      int64_t seq = 0;
      while (auto c = ch->Recv()) {
        protocol::BrokerStreamChunkParams p;
        p.StreamID = id;
        p.Seq = ++seq;
        p.Chunk = protocol::BrokerProviderChunkFromProvider(*c);
        auto text = protocol::Encode(p);
        if (!text || link->notify("broker/stream/chunk", rpcwire::Value::Raw(std::move(*text)))) {
          return;
        }
      }
      (void)link->notify("broker/stream/end", base::Json{{"streamId", id}, {"lastSeq", seq}});
    });
    return rpcwire::HandlerResponse(base::Json{{"accepted", true}});
  }

  std::shared_ptr<provider::Provider> local_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<protocol::BrokerProviderDescriptor> catalog_;
  std::vector<protocol::BrokerStreamOpenParams> opened_;
  std::map<std::string, base::CancelFunc> streams_;
  int catalogRequests_ = 0;
  std::vector<std::jthread> tasks_;
};

}  // namespace kestovan::remote::broker::testing
